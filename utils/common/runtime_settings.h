// utils/common/runtime_settings.h — the settings reads the shared runtime
// itself makes (Programdir, DataDir) and the program directories they give,
// kept behind a small interface so that path code need not know the
// configuration handler.
//
// Owns: the reader (replaceable in tests). It forwards to getSettingsStr with
// a handle on the section (scope 0, access flags 25).
#pragma once

#include <cstddef>

/// Reads the text setting key of section (NULL or "" for the top level) into
/// buffer: when found the buffer is cleared over size bytes, receives at most
/// size - 1 characters and the result is 1; when absent the buffer is left
/// untouched and the result is 0.
int lookupSettingsText(const char *section, const char *key, char *buffer, size_t size);

/// Test seam: the settings reader used for Programdir/DataDir. NULL restores
/// the default.
using SettingsTextFn = int (*)(const char *section, const char *key, char *buffer, size_t size);
void setSettingsTextReaderForTest(SettingsTextFn fn);
/// Reads a runtime setting through the current reader.
int readRuntimeSetting(const char *section, const char *key, char *buffer, size_t size);

/// "/usr/lib/Orvanta/Kestil", replaced by a top-level Programdir, replaced in
/// turn by Connector_mg's. NULL for a NULL buffer.
char *getProgramDirRaw(char *buffer, size_t size);
char *getProgramDir(char *buffer, size_t size);
/// The program directory without trailing '/', then "/bin/scripts". Empty
/// when the program directory is empty, or (logged) when the whole does not
/// fit in size - 1 characters. NULL for a NULL buffer.
char *getScriptsDir(char *buffer, size_t size);
