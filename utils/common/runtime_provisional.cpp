// utils/common/runtime_provisional.cpp — see runtime_provisional.h.
#include "utils/common/runtime_provisional.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "utils/common/error_log.h"
#include "utils/common/identity.h"

namespace {

// One row per errno value: the short text for the log entry, and whether the entry is written only
// while debug mode is on.
struct ErrnoText {
  int number;
  const char *text;
  bool debugOnly;
};

// Searched from the top, and the first matching row wins. An errno that no row lists gets the text
// "default" and is always written.
constexpr ErrnoText kErrnoTexts[] = {
    {ENOENT, "no such file or directory", false},
    {EINTR, "interrupted function call", true},
    {EBADF, "not socket", true},
    {EAGAIN, "would block", true},
    {EFAULT, "invalid pointer", false},
    {EINVAL, "invalid parameter", false},
    {ENOTSOCK, "not socket", true},
    {EMSGSIZE, "message size", false},
    {ENETDOWN, "network down", false},
    {ENETRESET, "network reset, no keep-alive", true},
    {ECONNABORTED, "connection aborted", true},
    {ECONNRESET, "connection reset", true},
    {ENOTCONN, "not connected", true},
    {ESHUTDOWN, "socket shutdown", true},
    {ETIMEDOUT, "timed out", true},
    {ECONNREFUSED, "connection refused", true},
    {EHOSTUNREACH, "no route to host", true},
    {EINPROGRESS, "in progress", true},
};

// Clears the whole buffer, then copies at most size - 1 bytes, so the result is always terminated.
// For example, size 4 and "myhost" give "myh".
void copyOut(char *buffer, size_t size, const char *text) {
  if (buffer == nullptr || size == 0)
    return;
  std::memset(buffer, 0, size);
  std::memcpy(buffer, text, strnlen(text, size - 1));
}

} // namespace

void provisionalLogErrnoText(const char *function, const char *text, int code) {
  // errno is saved first because getLocalUserName, snprintf and writeErrorLog may all change it.
  // It is put back at the end, so the caller still sees its own value.
  const int err = errno;
  const char *shortText = "default";
  bool debugOnly = false;
  for (const auto &row : kErrnoTexts) {
    if (row.number == err) {
      shortText = row.text;
      debugOnly = row.debugOnly;
      break;
    }
  }
  // An entry is skipped only for a debug-only row while getDebugMode() is 0.
  if (!(debugOnly && getDebugMode() == 0)) {
    char user[256];
    getLocalUserName(user, sizeof user);
    char entry[1024];
    // strerrordesc_np returns null for a number it has no text for, which gives "unknown". The
    // entry is cut to 1023 characters.
    std::snprintf(entry, sizeof entry, "%s, errno=%d (%s - %s).", text != nullptr ? text : "", err,
                  shortText, strerrordesc_np(err) != nullptr ? strerrordesc_np(err) : "unknown");
    writeErrorLog(getProgramPathName(), function != nullptr ? function : "", user, entry, code);
  }
  errno = err;
}

void provisionalGetLocalHostName(char *buffer, size_t size) {
  // The buffer is zeroed and gethostname gets one byte less, so the last byte stays 0 even when
  // the name is cut. On failure the name is empty.
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0)
    name[0] = '\0';
  copyOut(buffer, size, name);
}

void provisionalGetDataDirectory(char *buffer, size_t size) {
  char path[1024];
  const char *env = std::getenv("ORVANTA_DATADIR");
  // An empty ORVANTA_DATADIR counts as unset.
  if (env != nullptr && env[0] != '\0') {
    std::snprintf(path, sizeof path, "%s", env);
  } else {
    // When HOME is unset, the path starts at "/", the root directory.
    const char *home = std::getenv("HOME");
    std::snprintf(path, sizeof path, "%s/orvanta_data/", home != nullptr ? home : "");
  }
  copyOut(buffer, size, path);
}
