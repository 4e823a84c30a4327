// utils/common/config_runtime_hooks.h — the identity, path and system-log
// values that the configuration handler, the settings sections and the
// connector settings read or hand on, and that other runtime modules own.
//
// Owns: nothing. The declarations keep the owning modules' names; until those
// modules stand, config_runtime_hooks_provisional.cpp gives minimal stand-ins
// (a stored run mode and configuration path, and no-op hand-overs). When the
// owning module lands, its definitions replace that file.
#pragma once

#include <cstddef>
#include <cstdint>

/// Run mode: 0 per machine, non-zero per user.
void setRunMode(int mode);
int getRunMode();
/// The configuration file path (an empty text leaves it unset).
void setConfigFilePath(const char *path, size_t length);
/// Copies the path; computed once from the run mode when unset.
void getConfigFilePath(char *buffer, size_t size);
/// The runtime's data directory value.
void setDataDir(const char *path, size_t length);
/// The runtime's system-log server.
void setSystemLogServer(const char *name, size_t length);
/// Path of the named file in the data directory (the directory and "/" for an
/// empty name); at most size - 1 characters.
void generateDatadirFilename(const char *name, char *buffer, size_t size);
/// Writes one event record to the system log.
void WriteEventToSystemLog(const char *source, int mask, int kind, int eventId, const char *message,
                           int eventData, const char *text1, const char *text2, const char *host,
                           const char *user);
