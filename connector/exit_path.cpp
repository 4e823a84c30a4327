// connector/exit_path.cpp — the shutdown sequence, the signal reactions, the
// exit line and the connector's log file.
//
// Standard streams are never really closed: "closing" one flushes it and puts
// /dev/null under its descriptor. The FILE objects stay valid for any thread
// that still writes, the parent still sees end-of-file on its pipe, and
// descriptors 0 to 2 can never be reused by a socket that another thread opens
// while the process ends.
#include "connector/exit_path.h"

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

#include "connector/connector_log.h"
#include "connector/connector_settings.h"
#include "connector/pending_parts.h"
#include "connector/startup.h"
#include "utils/common/error_log.h"
#include "utils/common/msg_codes.h"

namespace {
std::atomic<int> shutdownFlag{0};
std::atomic<int> exitStatus{0};
std::atomic<int> listenSocketFd{-1}; // listenSocket
std::atomic<int> daemonReadinessFd{-1};
// Set once each standard stream has been put on /dev/null.
std::atomic<bool> standardStreamClosed[3] = {false, false, false};

// listenSocketMutex: guards listenSocket between the shutdown sequence (which
// shuts it down) and its owner (which closes it), so neither touches a
// descriptor number after the other may have freed it.
std::mutex &listenSocketMutex() {
  static auto *m = new std::mutex; // never destroyed
  return *m;
}

// logDirectoryMutex: guards the log directory text.
std::mutex &logDirectoryMutex() {
  static auto *m = new std::mutex; // never destroyed
  return *m;
}
char logDirectory[1024] = {};
bool logDirectorySet = false;

constexpr char kShutdownText[] = "Orvanta Tolvasen Connector shutting down.";

void waitMilliseconds(int ms) { ::poll(nullptr, 0, ms); }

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

int getShutdownFlag() { return shutdownFlag.load(std::memory_order_relaxed); }
void setShutdownFlag(int value) { shutdownFlag.store(value, std::memory_order_relaxed); }
int getExitStatus() { return exitStatus.load(std::memory_order_relaxed); }
void setExitStatus(int status) { exitStatus.store(status, std::memory_order_relaxed); }

int getListenSocket() { return listenSocketFd.load(std::memory_order_relaxed); }

void setListenSocket(int fd) {
  std::lock_guard lock(listenSocketMutex());
  listenSocketFd.store(fd, std::memory_order_relaxed);
}

void releaseListenSocket(int fd) {
  if (fd < 0)
    return;
  std::lock_guard lock(listenSocketMutex());
  if (listenSocketFd.load(std::memory_order_relaxed) == fd)
    listenSocketFd.store(-1, std::memory_order_relaxed);
  ::close(fd);
}

void shutdownListenSocket() {
  std::lock_guard lock(listenSocketMutex());
  int fd = listenSocketFd.exchange(-1, std::memory_order_relaxed);
  if (fd != -1)
    ::shutdown(fd, SHUT_RDWR);
}

void setDaemonReadinessFd(int fd) { daemonReadinessFd.store(fd); }

void reportDaemonReadiness(int status) {
  int fd = daemonReadinessFd.exchange(-1);
  if (fd == -1)
    return;
  int32_t word = status;
  ssize_t done;
  do {
    done = ::write(fd, &word, sizeof word);
  } while (done == -1 && errno == EINTR);
  ::close(fd);
}

bool isStandardOutputClosed() { return !standardStreamOpen(1); }

void cleanupForExit(int exitNow, int status) {
  anyThreadBroadcastShutdown();
  lockCleanupMutex();
  setShutdownFlag(1);
  // Give the accept loop time to see the flag before its socket goes.
  if (getListenSocket() != -1) {
    waitMilliseconds(50);
    if (getListenSocket() != -1)
      waitMilliseconds(250);
  }
  shutdownListenSocket();
  releaseSSLContextForExit();
  if (hasTunnelRegistry()) {
    dropActiveConnections();
    waitMilliseconds(150);
  }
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

void setLogDirectory(const char *directory) {
  std::lock_guard lock(logDirectoryMutex());
  std::memset(logDirectory, 0, sizeof logDirectory);
  logDirectorySet = directory != nullptr;
  if (directory != nullptr)
    std::snprintf(logDirectory, sizeof logDirectory, "%s", directory);
}

const char *getLogDirectory() {
  std::lock_guard lock(logDirectoryMutex());
  return logDirectorySet ? logDirectory : nullptr;
}

int initLogDirectory() {
  char directory[1024];
  {
    std::lock_guard lock(logDirectoryMutex());
    std::snprintf(directory, sizeof directory, "%s", logDirectorySet ? logDirectory : "/var/log/");
  }
  if (std::strcmp(directory, "-") == 0)
    return openConnectorLog(nullptr);
  return openConnectorLog(directory);
}

int openConnectorLog(const char *directory) {
  if (directory == nullptr || directory[0] == '\0')
    return initErrorLog(nullptr);
  // initErrorLog trims trailing slashes in place: give it a copy.
  char copy[1024];
  std::snprintf(copy, sizeof copy, "%s", directory);
  return initErrorLog(copy);
}

int rotateConnectorLog() {
  int result = cycleErrorLog(1, 0);
  NotifyServiceResetErrorLog("OrvantaRCController");
  NotifyServiceResetErrorLog("OrvantaRCConnectToQEVConnector");
  for (int attempt = 0; result == 0 && attempt < 2000; ++attempt) {
    result = cycleErrorLog(1, 0);
    if (result == 0)
      waitMilliseconds(5);
  }
  return result;
}

void closeConnectorLog() { closeErrorLog(); }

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
