// utils/common/runtime_settings.cpp — the runtime's own settings read, through
// a settings-section handle (scope 0, access flags 25).
#include "utils/common/runtime_settings.h"

#include <atomic>
#include <cstring>
#include <span>

#include <cstring>

#include "utils/common/error_log.h"
#include "utils/common/msg_codes.h"
#include "utils/common/settings.h"
#include "utils/common/text.h"

int lookupSettingsText(const char *section, const char *key, char *buffer, size_t size) {
  if (key == nullptr || buffer == nullptr || size == 0)
    return 0;
  SettingsSectionPtr handle(
      openSettingsSection(0, (section != nullptr && section[0] != '\0') ? section : nullptr, 25));
  return getSettingsStr(handle.get(), nullptr, key, buffer, size) != nullptr ? 1 : 0;
}

namespace {
constexpr char kDefaultProgramDir[] = "/usr/lib/Orvanta/Kestil";
std::atomic<SettingsTextFn> settingsTextFn{lookupSettingsText};
} // namespace

char *getProgramDirRaw(char *buffer, size_t size) {
  if (buffer == nullptr)
    return nullptr;
  if (size == 0)
    return buffer;
  copyText(std::span<char>(buffer, size), kDefaultProgramDir);
  // A lookup writes the buffer only when the key is found, so the later,
  // more specific section wins and the default survives when both are absent.
  readRuntimeSetting(nullptr, "Programdir", buffer, size);
  readRuntimeSetting("Connector_mg", "Programdir", buffer, size);
  return buffer;
}

char *getProgramDir(char *buffer, size_t size) {
  if (buffer == nullptr)
    return nullptr;
  if (size > 0)
    std::memset(buffer, 0, size);
  return getProgramDirRaw(buffer, size);
}

char *getScriptsDir(char *buffer, size_t size) {
  if (buffer == nullptr)
    return nullptr;
  getProgramDir(buffer, size);
  if (size == 0 || buffer[0] == '\0')
    return buffer;
  stripTrailingSlashes(buffer);
  constexpr char kScripts[] = "/bin/scripts";
  if (std::strlen(buffer) + sizeof kScripts > size) {
    // A cut path would name a different directory; no directory is safer.
    LOG_ERROR(MSG_RUNTIME_PATH_TOO_LONG,
              "Program directory too long for the scripts path (%zu bytes): %.64s...", size,
              buffer);
    std::memset(buffer, 0, size);
    return buffer;
  }
  std::strcat(buffer, kScripts);
  return buffer;
}

void setSettingsTextReaderForTest(SettingsTextFn fn) {
  settingsTextFn.store(fn != nullptr ? fn : lookupSettingsText);
}

int readRuntimeSetting(const char *section, const char *key, char *buffer, size_t size) {
  return settingsTextFn.load()(section, key, buffer, size);
}
