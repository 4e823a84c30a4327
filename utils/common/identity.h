// utils/common/identity.h — process-wide identity values: user, program name.
//
// Owns: the stored identity texts, each a fixed buffer behind a setter and a
// getter. Getters clear the caller's buffer and copy at most size - 1 bytes.
#pragma once

#include <cstddef>

/// Login name of the real user (filled from the password database on first use).
void getLocalUserName(char *buffer, size_t size);
void setLocalUserName(const char *name, size_t length);

/// The program's own path as invoked; the pointer is kept, not copied.
void setProgramName(const char *path);
const char *getProgramName();
/// The program name for log entries: the path as invoked, or "" when unset.
const char *getProgramPathName();

/// Gives a file to the product's service account "orvanta"; skipped without an
/// error when that account does not exist. Returns 1 when changed, else 0.
int chownToProductUser(const char *path);
