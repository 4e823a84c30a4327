// utils/common/errno_text.cpp — see errno_text.h.
#include "utils/common/errno_text.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "utils/common/error_log.h"
#include "utils/common/identity.h"

namespace {
// One errno number with its short log text and whether it is logged only while debugMode is not 0.
struct ErrnoRow {
  int number;
  const char *shortText;
  bool debugOnly;
};
constexpr ErrnoRow kErrnoRows[] = {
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

// Linear scan of the table where the first equal number wins. Null for an unlisted number, which
// the callers turn into "default" and into "not debug-only".
const ErrnoRow *findRow(int number) {
  for (const auto &row : kErrnoRows)
    if (row.number == number)
      return &row;
  return nullptr;
}
} // namespace

void clearErrno() { errno = 0; }
int readErrno() { return errno; }
int getErrno() { return errno; }

const char *errnoText(int number) {
  // strerrordesc_np returns null for a number it does not know, so the fallback keeps the result
  // non-null.
  const char *text = strerrordesc_np(number);
  return text != nullptr ? text : "Unknown error";
}

const char *errnoShortText(int number) {
  const ErrnoRow *row = findRow(number);
  return row != nullptr ? row->shortText : "default";
}

int isDebugOnlyErrno(int number) {
  const ErrnoRow *row = findRow(number);
  return row != nullptr && row->debugOnly ? 1 : 0;
}

void logErrnoText(const char *function, const char *text, int code) {
  // errno is saved first because the formatting, user lookup and log write below may change it. It
  // is restored at the end.
  int saved = errno;
  // For example, EAGAIN with debugMode 0 writes nothing, while ENOENT is always written.
  if (isDebugOnlyErrno(saved) != 0 && getDebugMode() == 0)
    return;
  char entry[1024];
  // The text is cut at 1023 bytes by snprintf.
  std::snprintf(entry, sizeof entry, "%s, errno=%d (%s - %s).", text != nullptr ? text : "", saved,
                errnoShortText(saved), errnoText(saved));
  char user[255];
  getLocalUserName(user, sizeof user);
  writeErrorLog(getProgramPathName(), function, user, entry, code);
  errno = saved;
}
