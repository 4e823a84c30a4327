// utils/common/runtime_settings_provisional.cpp — stand-in for the settings
// read of runtime_settings.h until the settings-section getters exist: every
// setting reads as absent, so callers keep their defaults.
#include "utils/common/runtime_settings.h"

int lookupSettingsText(const char *, const char *, char *, size_t) { return 0; }
