// utils/common/accounts.h — the product's service account "orvanta" and the
// name of the real user. A leaf: it logs nothing and calls nothing of the
// shared runtime, so the error log can stand on it.
#pragma once

#include <cstddef>

/// Gives path to user and group "orvanta". Skipped (result 0) when neither
/// exists; else chown's result. Ids are looked up until they are found.
int chownToServiceAccount(const char *path);
/// 1 when the user or group "orvanta" exists.
int serviceAccountExists();

/// Login name of the real user. With a buffer: cleared over size bytes, then
/// at most size - 1 characters (empty when the database has no entry), and
/// the buffer is returned. Without one: a per-thread copy, NULL when unknown.
char *getCurrentUserName(char *buffer, size_t size);
/// Gives a file to the product's service account "orvanta"; skipped without an
/// error when that account does not exist. Returns 1 when changed, else 0.
int chownToProductUser(const char *path);
