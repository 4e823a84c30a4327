// connector/run_pending_provisional.cpp — stand-ins for run_pending.h until
// the owning modules land. The IPC and broadcast threads end at once; the connecting role waits for
// the shutdown sequence; the system-log records go to syslog(3) directly.
//
// XXX: delete each stand-in as its module's definition arrives.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <syslog.h>
#include <unistd.h>

#include "connector/exit_path.h"
#include "connector/run_pending.h"
#include "utils/common/error_log.h"
#include "utils/common/identity.h"

void ipcThreadEntry(void *) {}
void broadcastThreadEntry(void *) {}

void doConnectMode() {
  // Stays in the connecting role until a shutdown sequence starts, so signals
  // and stop requests meet a live process.
  while (getShutdownFlag() == 0)
    ::poll(nullptr, 0, 50);
}

void getLocalHostName(char *buffer, size_t size) {
  if (buffer == nullptr || size == 0)
    return;
  std::memset(buffer, 0, size);
  if (gethostname(buffer, size - 1) != 0)
    buffer[0] = '\0';
}

void ReportEventToSystemLog(const char *, int mask, int, int, const char *message, int,
                            const char *, const char *) {
  for (int bit : {1, 2, 4}) {
    if ((mask & bit) == 0)
      continue;
    openlog("Orvanta", LOG_PID, LOG_DAEMON);
    syslog(LOG_NOTICE, "%s", message);
    closelog();
  }
}

void logErrnoText(const char *function, const char *text, int code) {
  int err = errno;
  const char *shortText = strerrorname_np(err);
  logMessage(function, code, "%s, errno=%d (%s - %s).", text, err,
             shortText != nullptr ? shortText : "unknown", strerror(err));
  errno = err;
}
