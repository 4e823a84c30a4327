// connector/run_pending_provisional.cpp — stand-ins for run_pending.h until
// the owning modules land. Settings hold their defaults in relaxed atomics;
// the IPC and broadcast threads end at once; the connecting role waits for the
// shutdown sequence; an accepted tunnel is drained until its peer closes; the
// system-log records go to syslog(3) directly.
//
// XXX: delete each stand-in as its module's definition arrives.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <openssl/err.h>
#include <poll.h>
#include <syslog.h>
#include <unistd.h>

#include "connector/exit_path.h"
#include "connector/run_pending.h"
#include "utils/common/error_log.h"
#include "utils/common/identity.h"
#include "utils/common/sockets.h"

namespace {
std::atomic<int> swapTransportRole{0};
std::atomic<int> listenForQEV{0};
std::atomic<int> serialTunnelQEV{0};
std::atomic<int> transportPort{21800};
std::atomic<int> transportTimeout{90000};
std::atomic<int> startSysLogMask{1};
std::atomic<int> stopSysLogMask{1};
} // namespace

int getSwapTransportRole() { return swapTransportRole.load(std::memory_order_relaxed); }
void setSwapTransportRole(int f) { swapTransportRole.store(f, std::memory_order_relaxed); }
int getListenForQEV() { return listenForQEV.load(std::memory_order_relaxed); }
void setListenForQEV(int f) { listenForQEV.store(f, std::memory_order_relaxed); }
int getSerialTunnelQEV() { return serialTunnelQEV.load(std::memory_order_relaxed); }
void setSerialTunnelQEV(int f) { serialTunnelQEV.store(f, std::memory_order_relaxed); }
int getTransportPort() { return transportPort.load(std::memory_order_relaxed); }
void setTransportPort(int p) { transportPort.store(p, std::memory_order_relaxed); }
int getTransportTimeout() { return transportTimeout.load(std::memory_order_relaxed); }
void setTransportTimeout(int ms) { transportTimeout.store(ms, std::memory_order_relaxed); }
int getDisableNagleEndToEnd() { return 0; }
int getStartSysLogMask() { return startSysLogMask.load(std::memory_order_relaxed); }
void setStartSysLogMask(int m) { startSysLogMask.store(m, std::memory_order_relaxed); }
int getStopSysLogMask() { return stopSysLogMask.load(std::memory_order_relaxed); }
void setStopSysLogMask(int m) { stopSysLogMask.store(m, std::memory_order_relaxed); }
int getMaxHostPermissions() { return 0x3fff; }

void ipcThreadEntry(void *) {}
void broadcastThreadEntry(void *) {}
void publishIPCControlFiles() {}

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

void runAcceptedTunnel(SSL *ssl, int sock, int) {
  char buffer[4096];
  while (getShutdownFlag() == 0 && SSL_read(ssl, buffer, sizeof buffer) > 0) {
  }
  if (SSL_is_init_finished(ssl))
    SSL_shutdown(ssl);
  ERR_clear_error();
  SSL_free(ssl);
  destroySock(sock);
}
