// connector/process/exit_path.cpp — the shutdown sequence, the signal reactions, the
// exit line and the connector's log file.
//
// Standard streams are never really closed: "closing" one flushes it and puts
// /dev/null under its descriptor. The FILE objects stay valid for any thread
// that still writes, the parent still sees end-of-file on its pipe, and
// descriptors 0 to 2 can never be reused by a socket that another thread opens
// while the process ends.
#include "connector/process/exit_path.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include "connector/base/connect_groups.h"
#include "connector/base/connector_log.h"
#include "connector/base/connector_settings.h"
#include "connector/base/process_state.h"
#include "connector/base/service_table.h"
#include "connector/engine/lingering.h"
#include "connector/engine/tunnel_registry.h"
#include "connector/peers/broadcast.h"
#include "connector/peers/ipc_loop.h"
#include "connector/transport/tls_context.h"
#include "utils/common/clock.h"
#include "utils/common/config_file.h"
#include "utils/common/error_log.h"
#include "utils/common/identity.h"
#include "utils/common/msg_codes.h"
#include "utils/common/os_utils.h"
#include "utils/common/paths.h"
#include "utils/common/settings.h"
#include "utils/common/sockets.h"
#include "utils/common/system_log.h"
#include "utils/messaging/daemon_ctrl.h"
#include "utils/messaging/ipc_notices.h"
#include "utils/messaging/service_control.h"
#include "utils/messaging/stream_ipc.h"

namespace {
// Set once each standard stream has been put on /dev/null.
std::atomic<bool> standardStreamClosed[3] = {false, false, false};

constexpr char kShutdownText[] = "Orvanta Tolvasen Connector shutting down.";

void lockCleanupMutex() {
  if (!connectorMutexesExist())
    return;
  int rc = ::pthread_mutex_lock(getCleanupMutex().native_handle());
  if (rc != 0 && getDebugMode() > 8) {
    int saved = errno;
    logMessage("cleanupForExit", MSG_CLEANUP_MUTEX_LOCK_FAILED, "pthread_mutex_lock() = %d", rc);
    errno = saved;
  }
}

void unlockCleanupMutex() {
  if (!connectorMutexesExist())
    return;
  int rc = ::pthread_mutex_unlock(getCleanupMutex().native_handle());
  if (rc != 0 && getDebugMode() > 8) {
    int saved = errno;
    logMessage("cleanupForExit", MSG_CLEANUP_MUTEX_UNLOCK_FAILED, "pthread_mutex_unlock() = %d",
               rc);
    errno = saved;
  }
}

bool standardStreamOpen(int fd) {
  return !standardStreamClosed[fd].load(std::memory_order_relaxed) && ::fcntl(fd, F_GETFD) != -1;
}

// Flushes a standard stream and puts /dev/null under its descriptor.
void closeStandardStream(FILE *stream, int fd) {
  if (!standardStreamOpen(fd))
    return;
  std::fflush(stream);
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null != -1) {
    ::dup2(null, fd);
    if (null != fd)
      ::close(null);
  }
  standardStreamClosed[fd].store(true, std::memory_order_relaxed);
}

} // namespace

bool isStandardOutputClosed() { return !standardStreamOpen(1); }

void cleanupForExit(int exitNow, int status) {
  anyThreadBroadcastShutdown();
  lockCleanupMutex();
  // A close already sent is decided by its answer: a clean end whose answer
  // is on its way is not turned into a reset by the stop. The tunnels, and
  // the keeper of their closed circuits' sockets, run on meanwhile as usual,
  // for about a round trip at most; the flag ends that.
  if (hasTunnelRegistry() && getShutdownFlag() == 0)
    awaitCloseAnswers(monotonicMs() + kStopAnswerWaitMs);
  setShutdownFlag(1);
  // Give the accept loop time to see the flag before its socket goes.
  if (getListenSocket() != -1) {
    sleepMs(50);
    if (getListenSocket() != -1)
      sleepMs(250);
  }
  shutdownListenSocket();
  releaseSSLContextForExit();
  if (hasTunnelRegistry()) {
    dropActiveConnections();
    sleepMs(150);
  }
  // The closed circuits' sockets go now, each cut one with a reset; a socket
  // that a tunnel has not reached yet closes with a reset at the exit (its
  // end is not decided).
  letGoAllLingering();
  sendShutdownIPCOnce();
  if (exitNow == 0) {
    unlockCleanupMutex();
    ::sched_yield();
    return;
  }
  if (standardStreamOpen(1))
    printExitReason(status);
  closeConfigFileWrap();
  closeStandardStream(stdin, 0);
  closeStandardStream(stdout, 1);
  closeStandardStream(stderr, 2);
  // The notices still waiting get their chance before the log closes, so
  // that what is not delivered is counted there.
  (void)endIPCNotices(kNoticeFlushAtStopMs);
  logConnectorError(MSG_CONNECTOR_SHUTTING_DOWN, "cleanupForExit", kShutdownText);
  closeConnectorLog();
  termStreamIPC();
  reportDaemonReadiness(status);
  // The three process-wide mutexes are never destroyed: detached threads may
  // still take them while the process ends.
  std::fflush(nullptr);
  ::_exit(status);
}

const char *exitReasonFor(int status) {
  switch (status) {
  case 0:
    return "normal";
  case -1200:
  case -1201:
  case -1202:
  case -1203:
    return "network_setup";
  case -1204:
  case -1304:
    return "connection_failed";
  case -1306:
  case -1307:
  case -1309:
    return "connection_lost";
  case -1407:
    return "invalid_parameter";
  case -1424:
    return "invalid_configuration";
  case -1427:
    return "auth_timeout";
  case -1428:
    return "activity_timeout";
  case -1486:
    return "signal_exit";
  case -1606:
    return "proxy_auth";
  default:
    return "failure";
  }
}

void printExitReason(int status) {
  if (getRunMode() == 0 || !standardStreamOpen(1))
    return;
  char line[1024] = {};
  std::snprintf(line, sizeof line, "exit:%s %d\n", exitReasonFor(status), status);
  std::fputs(line, stdout);
  std::fflush(stdout);
}

SignalReaction signalReactionFor(int sig, int connectorType, int runMode, int connectToQEV,
                                 bool fault) {
  // A per-user remote connector that is not a central-server client is an
  // interactive tool: hang-up, interrupt and quit end it.
  if (connectorType == 1 && runMode != 0 && connectToQEV == 0 &&
      (sig == SIGHUP || sig == SIGINT || sig == SIGQUIT))
    return SIGNAL_REACTION_EXIT;
  switch (sig) {
  case SIGHUP:
    return SIGNAL_REACTION_RELOAD;
  case SIGPIPE:
    return SIGNAL_REACTION_LOG_ONLY;
  case SIGTERM:
  case SIGILL:
  case SIGTRAP:
  case SIGABRT:
  case SIGBUS:
  case SIGSEGV:
    return SIGNAL_REACTION_EXIT;
  case SIGPWR:
    return SIGNAL_REACTION_POWER_EXIT;
  case SIGFPE:
    // A user-sent SIGFPE is ignored; a real arithmetic fault would only
    // repeat if the handler returned to the faulting instruction.
    return fault ? SIGNAL_REACTION_EXIT : SIGNAL_REACTION_NONE;
  default:
    return SIGNAL_REACTION_NONE;
  }
}

void SigCatchFault(int sig, bool fault) noexcept {
  switch (signalReactionFor(sig, getConnectorType(), getRunMode(), getConnectToQEV(), fault)) {
  case SIGNAL_REACTION_NONE:
    return;
  case SIGNAL_REACTION_RELOAD:
    reloadConfiguration();
    return;
  case SIGNAL_REACTION_LOG_ONLY:
    logConnectorErrorF(MSG_SIGNAL_EXIT, "SigCatch", "SIGPIPE received, number = %d", sig);
    return;
  case SIGNAL_REACTION_POWER_EXIT:
    logConnectorErrorF(MSG_SIGNAL_EXIT, "SigCatch", "Program exiting. Signal received = %d", sig);
    std::fflush(nullptr);
    ::_exit(1);
  case SIGNAL_REACTION_EXIT:
    logConnectorErrorF(MSG_SIGNAL_EXIT, "SigCatch", "Program exiting. Signal received = %d", sig);
    cleanupForExit(1, MSG_SIGNAL_EXIT);
    return;
  }
}

void SigCatch(int sig) noexcept { SigCatchFault(sig, false); }
