// utils/common/runtime_settings.cpp — the runtime's own settings read, through
// a settings-section handle (scope 0, access flags 25).
#include "utils/common/runtime_settings.h"

#include <cstring>

#include "utils/common/settings.h"

int lookupSettingsText(const char *section, const char *key, char *buffer, size_t size) {
  if (key == nullptr || buffer == nullptr || size == 0)
    return 0;
  SettingsSectionPtr handle(
      openSettingsSection(0, (section != nullptr && section[0] != '\0') ? section : nullptr, 25));
  return getSettingsStr(handle.get(), nullptr, key, buffer, size) != nullptr ? 1 : 0;
}
