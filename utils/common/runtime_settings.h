// utils/common/runtime_settings.h — the one settings read the shared runtime
// itself makes (Programdir, DataDir), kept behind a small interface so that
// identity and path code need not know the configuration handler.
//
// Owns: nothing. It forwards to getSettingsStr with a handle on the section
// (scope 0, access flags 25).
#pragma once

#include <cstddef>

/// Reads the text setting key of section (NULL or "" for the top level) into
/// buffer: when found the buffer is cleared over size bytes, receives at most
/// size - 1 characters and the result is 1; when absent the buffer is left
/// untouched and the result is 0.
int lookupSettingsText(const char *section, const char *key, char *buffer, size_t size);
