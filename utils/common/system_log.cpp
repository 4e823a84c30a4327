// utils/common/system_log.cpp — see system_log.h.
#include "utils/common/system_log.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include "utils/common/error_log.h"
#include "utils/common/identity.h"
#include "utils/common/msg_codes.h"
#include "utils/common/text.h"

namespace {
constexpr char kIdent[] = "Orvanta";
// Each record is built in a buffer of this size. snprintf cuts any message that does not fit after
// the header. writeConsole's line is four bytes larger to hold CR LF and the terminator.
constexpr size_t kRecordSize = 2048;
// Longest single wait, in milliseconds, for a full log socket to accept a record. After it runs
// out, the record counts as undelivered.
constexpr int kSendWaitMs = 500;

// syslogMutex: guards the paths below and serialises records. Innermost.
std::mutex &syslogMutex() {
  // The mutex is allocated and never freed, so it still exists during static destruction. A record
  // written while the process exits still finds a live lock.
  static auto *m = new std::mutex; // never destroyed
  return *m;
}
// Sized like sun_path, so copying it into addr.sun_path cuts nothing that fits here. It changes
// only in setSystemLogPathsForTest, under syslogMutex.
char socketPath[sizeof(sockaddr_un::sun_path)] = "/dev/log";
char consolePath[256] = "/dev/console";

struct KindRow {
  int level;
  int facility;
  bool console;
};

// Example: kind 9 gives LOG_AUTHPRIV with LOG_NOTICE and no console fallback. Kind 6, 0 or any
// unlisted value falls to the default of daemon notice.
KindRow kindRow(int kind) {
  switch (kind) {
  case 1:
    return {LOG_EMERG, LOG_DAEMON, true};
  case 2:
    return {LOG_ALERT, LOG_DAEMON, true};
  case 3:
    return {LOG_CRIT, LOG_DAEMON, true};
  case 4:
    return {LOG_ERR, LOG_DAEMON, false};
  case 5:
    return {LOG_WARNING, LOG_DAEMON, false};
  case 7:
  case 9:
  case 11:
    return {LOG_NOTICE, LOG_AUTHPRIV, false};
  case 8:
    return {LOG_INFO, LOG_DAEMON, false};
  case 10:
    return {LOG_DEBUG, LOG_DAEMON, false};
  default:
    return {LOG_NOTICE, LOG_DAEMON, false};
  }
}

// Sends one record to the log socket; 0 with errno on failure. Waits a bounded
// time when the log's queue is full rather than stalling the caller's tunnel.
int sendRecord(const char *record, size_t len) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  copyText(addr.sun_path, socketPath);
  // A datagram socket is tried first. Connecting one to a stream-type log socket fails with
  // EPROTOTYPE, and only then is a stream socket tried, so the loop runs at most twice.
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    // The socket is non-blocking, so a full log queue makes send return EAGAIN instead of stalling
    // while syslogMutex is held.
    int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
      return 0;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
      int err = errno;
      ::close(fd);
      if (err == EPROTOTYPE)
        continue; // a stream-type log socket
      errno = err;
      return 0;
    }
    // A stream log reads records up to a NUL.
    size_t sendLen = type == SOCK_STREAM ? len + 1 : len;
    ssize_t n = ::send(fd, record, sendLen, MSG_NOSIGNAL);
    // On EAGAIN it waits once, up to kSendWaitMs, for POLLOUT and retries once. A failed or short
    // second send leaves the record undelivered.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, kSendWaitMs) == 1)
        n = ::send(fd, record, sendLen, MSG_NOSIGNAL);
    }
    // close may change errno, so the send's errno is saved and put back for the caller.
    int err = errno;
    ::close(fd);
    errno = err;
    // A partial send is a failure: the result is 1 only when the whole record went out, plus the
    // NUL for a stream socket.
    return n == static_cast<ssize_t>(sendLen) ? 1 : 0;
  }
  // Reached only when both socket types failed to connect with EPROTOTYPE.
  errno = EPROTOTYPE;
  return 0;
}

void writeConsole(const char *text) {
  int fd = ::open(consolePath, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return;
  char line[kRecordSize + 4];
  int n = std::snprintf(line, sizeof line, "%s\r\n", text);
  if (n > 0 && ::write(fd, line, std::strlen(line)) < 0) {
    // The console is a last resort; nothing further to tell.
  }
  ::close(fd);
}
} // namespace

int systemLogPriorityForKind(int kind) {
  KindRow row = kindRow(kind);
  // Same value as the <PRI> field of the record; kind 4, for example, gives LOG_DAEMON | LOG_ERR.
  return row.facility | row.level;
}

int WriteEventToSystemLog(const char *, int mask, int kind, int, const char *message, int,
                          const char *, const char *, const char *, const char *) {
  KindRow row = kindRow(kind);
  int delivered = 0;
  int failedErrno = 0;
  {
    std::lock_guard lock(syslogMutex());
    // Each set bit among 1, 2 and 4 sends its own copy and other bits are ignored. So mask 0 or 8
    // sends nothing and returns 0.
    for (int bit : {1, 2, 4}) {
      if ((mask & bit) == 0)
        continue;
      // The time stamp is taken per record. When localtime_r fails the stamp stays empty and the
      // record reads "<PRI> " followed by the tagged text.
      time_t now = ::time(nullptr);
      struct tm local {};
      char stamp[32] = "";
      if (::localtime_r(&now, &local) != nullptr)
        std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &local);
      // The tagged text comes after the priority and the time stamp.
      char record[kRecordSize];
      int head = std::snprintf(record, sizeof record, "<%d>%s ", row.facility | row.level, stamp);
      // tagged points past the header, so the console fallback shows only "ident[pid]: message",
      // without priority or stamp.
      char *tagged = record + head;
      std::snprintf(tagged, sizeof record - static_cast<size_t>(head), "%s[%d]: %s", kIdent,
                    static_cast<int>(::getpid()), message != nullptr ? message : "");
      if (sendRecord(record, std::strlen(record)) != 0) {
        ++delivered;
        continue;
      }
      // Only the errno of the last failed destination is kept for the trace below.
      failedErrno = errno;
      if (row.console)
        writeConsole(tagged);
    }
  }
  // Logged only after the record lock is released: that lock is innermost.
  if (failedErrno != 0)
    LOG_TRACE(0, MSG_SYSTEM_LOG_WRITE_FAILED, "System log record not delivered, errno=%d.",
              failedErrno);
  // Count of mask bits whose record the log socket took, from 0 to 3; console writes are not
  // counted.
  return delivered;
}

int ReportEventToSystemLog(const char *source, int mask, int kind, int eventId, const char *message,
                           int eventData, const char *text1, const char *text2) {
  // The host and user names only pass through; WriteEventToSystemLog does not put them in the
  // record.
  char host[255];
  char user[255];
  getLocalHostName(host, sizeof host);
  getLocalUserName(user, sizeof user);
  return WriteEventToSystemLog(source, mask, kind, eventId, message, eventData, text1, text2, host,
                               user);
}

void setSystemLogPathsForTest(const char *socket, const char *console) {
  // Taken so that a record being built under the same mutex never reads a half-copied path.
  std::lock_guard lock(syslogMutex());
  copyText(socketPath, socket != nullptr ? socket : "/dev/log");
  copyText(consolePath, console != nullptr ? console : "/dev/console");
}
