// utils/common/tls_runtime_hooks.h — the runtime values that the TLS set-up,
// the certificate code and the thread launcher read: data directory, program
// directory, host and user identity, the texts mixed into the random seed.
//
// Owns: nothing. Each hook forwards to the runtime module that owns the value;
// until those modules stand, tls_runtime_hooks_provisional.cpp gives minimal
// stand-ins (see there). Every text hook clears the caller's buffer and copies
// at most size - 1 characters.
#pragma once

#include <cstddef>
#include <cstdint>

/// Path of the named file in the data directory ("" names the directory itself
/// followed by "/").
void tlsDatadirFilename(const char *name, char *buffer, size_t size);
/// The program directory; empty when it is not known.
void tlsProgramDir(char *buffer, size_t size);
/// The local host name; empty when it cannot be found.
void tlsLocalHostName(char *buffer, size_t size);
/// The host's IPv4 addresses as dotted texts joined by ", ".
void tlsLocalIPAddresses(char *buffer, size_t size);
/// The first address of tlsLocalIPAddresses as a number in host order, or -1.
int64_t tlsLocalIPAddressNum();
/// The home directory of the running user.
void tlsHomeDir(char *buffer, size_t size);
/// The configured match list.
void tlsMatchList(char *buffer, size_t size);
/// The configured system-log server.
void tlsSysLogServer(char *buffer, size_t size);
/// The local date and time as text.
void tlsLocalDateTimeStr(char *buffer, size_t size);
/// The path of the configuration file in use; empty when none.
void tlsConfigFilePath(char *buffer, size_t size);
