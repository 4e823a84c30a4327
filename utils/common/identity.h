// utils/common/identity.h — process-wide identity values and the few
// settings the shared runtime needs: user and host names, run mode, program
// name and directories, configuration file path, data directory.
//
// Owns: the stored texts, each a fixed buffer with a "set" flag behind a
// setter and a getter, guarded by identityMutex (self-filling values resolve
// under their own lock so a slow resolver never holds up the others).
// Setter rule: NULL does nothing; the value is cleared; length - 1 characters
// (callers pass strlen + 1) are taken, at most the buffer's capacity; a length
// of 1 or less leaves the value empty and unset.
// Getter rule: self-filling values fill first (even for a NULL buffer); the
// buffer is cleared over size bytes and receives at most size - 1 characters.
#pragma once

#include <cstddef>

/// Login name of the real user (filled from the password database on first
/// use; empty but set when the database has no entry).
void getLocalUserName(char *buffer, size_t size);
void setLocalUserName(const char *name, size_t length);
/// Comma-separated name list for suffix matching; empty until set.
void getMatchList(char *buffer, size_t size);
void setMatchList(const char *list, size_t length);
/// The configured system-log server name.
void getSystemLogServer(char *buffer, size_t size);
void setSystemLogServer(const char *name, size_t length);
/// Host name, replaced by the resolver's canonical name when it has one. A
/// failed gethostname leaves it unset, so the next call tries again.
void getLocalHostName(char *buffer, size_t size);
void setLocalHostName(const char *name, size_t length);
/// The local IP address list; copyLocalIPAddresses gives 1 when it is set.
void setLocalIPAddresses(const char *list, size_t length);
int copyLocalIPAddresses(char *buffer, size_t size);
/// Configuration file path: /etc/Orvanta/Kestil.conf per machine,
/// $HOME/.Orvanta/Kestil.conf per user, fixed on the first get. A relative
/// path given to the setter is made absolute against the current directory; a
/// path longer than 511 characters is refused with a log entry.
void getConfigFilePath(char *buffer, size_t size);
void setConfigFilePath(const char *path, size_t length);
/// The data directory (made absolute like the configuration path). getDataDir
/// returns 1 when it is set.
void setDataDir(const char *path, size_t length);
int getDataDir(char *buffer, size_t size);

/// Run mode: 0 per machine, non-zero per user.
void setRunMode(int mode);
int getRunMode();
/// 2 when the run mode is 0, else 1.
int getSettingsScope();

/// $HOME when it is longer than one character, else empty.
void getHomeDir(char *buffer, size_t size);
/// Local time now as "YYYY-MM-DD hh:mm:ss" (buffer of at least 20 bytes).
void getLocalDateTimeStr(char *buffer, size_t size);
/// yes/y/true (any case, as a prefix) 1; no/n/false 0; else the leading
/// integer's truth; the default for NULL or "".
int parseBoolStr(const char *text, int defaultValue);

/// The resolver's canonical name of name into out (size bytes): 1 when it has
/// one, else 0 (out untouched).
int lookupCanonicalHostName(const char *name, char *out, size_t size);

/// Test seam: the canonical-name lookup of getLocalHostName (returns 1 and
/// fills out when the name has a canonical form). NULL restores the default.
using CanonicalNameFn = int (*)(const char *name, char *out, size_t size);
void setCanonicalNameResolverForTest(CanonicalNameFn fn);
