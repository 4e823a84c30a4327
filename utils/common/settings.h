// utils/common/settings.h — settings sections: handles on named sections of
// the configuration, getters with a first handle, a fallback handle and a
// default, setters, and the process's feature word AgentFeatures.
//
// Owns: the feature word (loaded once, under its own lock).
// Contract: a handle's scope and access flags are stored and never read;
// every handle reads and writes the one configuration file. Only the section
// name takes part in a lookup: setting K of section S is the key "S/K", and a
// handle without a name (or an empty one) is the top level. The fallback
// handle only lends its name when the first has none; it never causes a
// second lookup. String getters write the caller's buffer only when the
// setting is found, so a default placed there beforehand survives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

/// Size of a composed "section/key" text, terminator included.
constexpr size_t kSectionKeySize = 512;

struct SettingsSectionRec {
  int scope = 0;       // 1 per user, 2 system-wide
  int accessFlags = 0; // as the caller gave them (25, 31 or 63)
  std::string name;    // section name; empty for the top level
};

/// Opens a handle. Scope 1 gives 1, another non-zero scope 2, and 0 the run
/// mode's scope (1 per user, 2 per machine). A null name is the top level.
/// Never fails.
SettingsSectionRec *openSettingsSection(int scope, const char *sectionName, int accessFlags);
SettingsSectionRec *newSectionHandle(int scope, const char *sectionName, int accessFlags);
/// Frees the handle (nothing for null).
void closeSettingsSection(SettingsSectionRec *handle);
void freeSectionHandle(SettingsSectionRec *handle);

struct SettingsSectionClose {
  void operator()(SettingsSectionRec *h) const noexcept { closeSettingsSection(h); }
};
using SettingsSectionPtr = std::unique_ptr<SettingsSectionRec, SettingsSectionClose>;

/// Composes "section/key" into buffer (kSectionKeySize bytes) from the first
/// handle's name, else the second's, and returns buffer; returns key itself
/// when the key is null or empty, the buffer null, or no section is named.
/// Returns null when the composed text does not fit (no lookup may use it).
const char *makeSectionKey(const SettingsSectionRec *first, const SettingsSectionRec *second,
                           const char *key, char *buffer);

int getSectionInt(const SettingsSectionRec *first, const SettingsSectionRec *second,
                  const char *key, int defaultValue);
/// buffer on success, null when not found (the buffer then untouched).
char *getSectionString(const SettingsSectionRec *first, const SettingsSectionRec *second,
                       const char *key, char *buffer, size_t size);
int setSectionInt(const SettingsSectionRec *handle, const char *key, int value);
int setSectionString(const SettingsSectionRec *handle, const char *key, const char *text);
/// The integer of "section/key" (or the bare key for an empty section); -1
/// when the key is absent or null.
int getSectionIntByName(const char *key, const char *sectionName);

/// First handle given: one lookup with first (fallback second); else second
/// given: one lookup with second; else the default without a lookup.
int getSettingsInt(const SettingsSectionRec *first, const SettingsSectionRec *second,
                   const char *key, int defaultValue);
char *getSettingsStr(const SettingsSectionRec *first, const SettingsSectionRec *second,
                     const char *key, char *buffer, size_t size);
/// Null handle: nothing, 0. Else the write's result (1/0).
int setSettingsInt(const SettingsSectionRec *handle, const char *key, int value);
int setSettingsStr(const SettingsSectionRec *handle, const char *key, const char *text);
int getSettingsIntByName(const char *key, const char *sectionName);

/// Bit 30 is always set in the feature word.
constexpr uint32_t kAgentFeatureAlways = 0x40000000u;

/// Loads Processor_mg/AgentFeatures once per process (default and always
/// bit 30); later calls return the stored word.
uint32_t loadAgentFeatures();
int hasAgentFeatureBit23();
int hasAgentFeatureBit22();
int hasAgentFeatureBit21();
/// ORs bits into the word (loading it first); not written to the file.
uint32_t addAgentFeatures(uint32_t bits);
/// Forgets the loaded word, so the next use reads the file again (tests only).
void resetAgentFeaturesForTests();
