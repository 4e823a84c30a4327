// utils/common/settings.cpp — settings sections over the configuration file.
#include "utils/common/settings.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "utils/common/config_file.h"
#include "utils/common/error_log.h"
#include "utils/common/identity.h"
#include "utils/common/msg_codes.h"

namespace {

constexpr char kProcessorSection[] = "Processor_mg";
constexpr int kReadAccessFlags = 25;

// featureMutex: guards featureWord and featureLoaded. The first use may come
// from any thread; the file is read once.
std::mutex &featureMutex() {
  // Allocated once and never freed, so any thread still running while static objects are destroyed
  // at exit can lock it.
  static auto *m = new std::mutex; // never destroyed
  return *m;
}
// Only valid once featureLoaded is true. Both fields are read and written only under
// featureMutex().
uint32_t featureWord = 0;
bool featureLoaded = false;

// The caller must hold featureMutex(). Only the first call reads the configuration, through the
// key "Processor_mg/AgentFeatures", and the handle is closed when this block ends. Bit 30 is ORed
// in even when the stored value lacks it: a stored 0x00800000 becomes 0x40800000.
uint32_t loadFeaturesLocked() {
  if (!featureLoaded) {
    SettingsSectionPtr handle(openSettingsSection(0, kProcessorSection, kReadAccessFlags));
    auto word = static_cast<uint32_t>(getSettingsInt(handle.get(), nullptr, "AgentFeatures",
                                                     static_cast<int>(kAgentFeatureAlways)));
    featureWord = word | kAgentFeatureAlways;
    featureLoaded = true;
  }
  return featureWord;
}

// Takes the lock through loadAgentFeatures, so the first check may be the call that reads the
// file.
int hasFeatureBit(uint32_t bit) { return (loadAgentFeatures() & bit) != 0 ? 1 : 0; }

// Returns null for a missing handle or an empty name, which makeSectionKey treats as the top
// level.
const char *sectionOf(const SettingsSectionRec *handle) {
  return handle != nullptr && !handle->name.empty() ? handle->name.c_str() : nullptr;
}

} // namespace

// Scope 1 stays 1, and any other non-zero scope, such as 5, becomes 2. Scope 0 becomes 1 when
// getRunMode() is non-zero, else 2. Access flags are stored as given.
SettingsSectionRec *newSectionHandle(int scope, const char *sectionName, int accessFlags) {
  auto *handle = new SettingsSectionRec;
  if (scope == 1)
    handle->scope = 1;
  else if (scope != 0)
    handle->scope = 2;
  else
    handle->scope = getRunMode() != 0 ? 1 : 2;
  handle->accessFlags = accessFlags;
  handle->name = sectionName != nullptr ? sectionName : "";
  return handle;
}

SettingsSectionRec *openSettingsSection(int scope, const char *sectionName, int accessFlags) {
  return newSectionHandle(scope, sectionName, accessFlags);
}

void freeSectionHandle(SettingsSectionRec *handle) { delete handle; }

void closeSettingsSection(SettingsSectionRec *handle) {
  if (handle != nullptr)
    freeSectionHandle(handle);
}

// buffer must hold kSectionKeySize bytes. Tracing a case: a section "Processor_mg" with key
// "AgentFeatures" writes "Processor_mg/AgentFeatures" and returns buffer. With no section name
// anywhere, key comes back unchanged and is looked up at the top level.
const char *makeSectionKey(const SettingsSectionRec *first, const SettingsSectionRec *second,
                           const char *key, char *buffer) {
  if (key == nullptr || key[0] == '\0' || buffer == nullptr)
    return key;
  const char *section = first != nullptr ? sectionOf(first) : nullptr;
  if (section == nullptr && second != nullptr)
    section = sectionOf(second);
  if (section == nullptr)
    return key;
  // snprintf reports the full length it wanted. A 300-character section plus a 220-character key
  // needs 521 characters, more than the 511 that fit, so the text was cut.
  int n = std::snprintf(buffer, kSectionKeySize, "%s%s%s", section, "/", key);
  if (n < 0 || static_cast<size_t>(n) >= kSectionKeySize) {
    // A cut key would name another setting; look nothing up instead.
    LOG_ERROR(MSG_CONFIG_VALUE_TOO_LONG, "Settings key %.64s/%.64s... is too long.", section, key);
    return nullptr;
  }
  return buffer;
}

int getSectionInt(const SettingsSectionRec *first, const SettingsSectionRec *second,
                  const char *key, int defaultValue) {
  char composed[kSectionKeySize];
  const char *fullKey = makeSectionKey(first, second, key, composed);
  // A null fullKey (too long) or a failed lookup both give defaultValue. A null or empty key
  // passes through makeSectionKey unchanged, so it reaches getConfigIntValue as is.
  int value = defaultValue;
  if (fullKey == nullptr || getConfigIntValue(fullKey, &value) == 0)
    return defaultValue;
  return value;
}

char *getSectionString(const SettingsSectionRec *first, const SettingsSectionRec *second,
                       const char *key, char *buffer, size_t size) {
  char composed[kSectionKeySize];
  const char *fullKey = makeSectionKey(first, second, key, composed);
  // The buffer is written only when the setting is found, so a default the caller placed there
  // survives a miss.
  if (fullKey == nullptr || buffer == nullptr ||
      getConfigStringValue(fullKey, buffer, size, 0) == 0)
    return nullptr;
  return buffer;
}

int setSectionInt(const SettingsSectionRec *handle, const char *key, int value) {
  char composed[kSectionKeySize];
  // Only the handle's own name is used; setters have no fallback handle. A handle with an empty
  // name writes the bare top-level key.
  const char *fullKey = makeSectionKey(handle, nullptr, key, composed);
  return fullKey != nullptr ? setConfigIntValue(fullKey, value) : 0;
}

int setSectionString(const SettingsSectionRec *handle, const char *key, const char *text) {
  char composed[kSectionKeySize];
  const char *fullKey = makeSectionKey(handle, nullptr, key, composed);
  return fullKey != nullptr ? setConfigValue(fullKey, text) : 0;
}

int getSectionIntByName(const char *key, const char *sectionName) {
  if (key == nullptr)
    return -1;
  // A temporary record on the stack stands in for a handle, so no open or close is needed. Only
  // its name takes part.
  SettingsSectionRec section;
  section.name = sectionName != nullptr ? sectionName : "";
  char composed[kSectionKeySize];
  const char *fullKey = makeSectionKey(&section, nullptr, key, composed);
  int value = -1;
  // -1 covers both a missing key and a key that is too long, so a stored -1 reads the same as an
  // absent one.
  if (fullKey == nullptr || getConfigIntValue(fullKey, &value) == 0)
    return -1;
  return value;
}

int getSettingsInt(const SettingsSectionRec *first, const SettingsSectionRec *second,
                   const char *key, int defaultValue) {
  // When first is null, second becomes the only handle and lends its own name.
  if (first != nullptr)
    return getSectionInt(first, second, key, defaultValue);
  if (second != nullptr)
    return getSectionInt(second, nullptr, key, defaultValue);
  return defaultValue;
}

char *getSettingsStr(const SettingsSectionRec *first, const SettingsSectionRec *second,
                     const char *key, char *buffer, size_t size) {
  if (first != nullptr)
    return getSectionString(first, second, key, buffer, size);
  if (second != nullptr)
    return getSectionString(second, nullptr, key, buffer, size);
  return nullptr;
}

int setSettingsInt(const SettingsSectionRec *handle, const char *key, int value) {
  return handle != nullptr ? setSectionInt(handle, key, value) : 0;
}

int setSettingsStr(const SettingsSectionRec *handle, const char *key, const char *text) {
  return handle != nullptr ? setSectionString(handle, key, text) : 0;
}

int getSettingsIntByName(const char *key, const char *sectionName) {
  return getSectionIntByName(key, sectionName);
}

uint32_t loadAgentFeatures() {
  std::lock_guard lock(featureMutex());
  return loadFeaturesLocked();
}

// The masks select bits 23, 22 and 21 of the word.
int hasAgentFeatureBit23() { return hasFeatureBit(0x00800000u); }
int hasAgentFeatureBit22() { return hasFeatureBit(0x00400000u); }
int hasAgentFeatureBit21() { return hasFeatureBit(0x00200000u); }

uint32_t addAgentFeatures(uint32_t bits) {
  std::lock_guard lock(featureMutex());
  // Loading first marks the word as loaded, so a later loadAgentFeatures cannot replace the added
  // bits with the file's value.
  featureWord = loadFeaturesLocked() | bits;
  return featureWord;
}

void resetAgentFeaturesForTests() {
  std::lock_guard lock(featureMutex());
  // Bits added with addAgentFeatures are lost as well. The next use reads the file again.
  featureWord = 0;
  featureLoaded = false;
}
