// connector/settings_hooks.h — calls that the connector settings make into
// local messaging, which owns the values.
//
// Owns: nothing. settings_hooks_provisional.cpp gives a do-nothing stand-in
// until the stream IPC control files module lands; its definition then
// replaces that file.
#pragma once

#include <cstddef>

/// The directory of the IPC lock, pid and port files.
void setIPCControlDir(const char *path, size_t length);
