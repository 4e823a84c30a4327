// connector/base/process_state.cpp — the process-wide run state.
#include "connector/base/process_state.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

#include "connector/base/connector_log.h"

namespace {
constexpr char kDefaultProgramName[] = "OrvantaRCConnector";
constexpr char kDefaultComponentIdentity[] = "Orvanta Tolvasen Connector";

// shutdownFlag and exitStatus are relaxed atomics. Relaxed order makes each value itself safe to
// read across threads, but a thread that sees the flag set cannot count on also seeing other
// writes made before it.
std::atomic<int> shutdownFlag{0};
std::atomic<int> exitStatus{0};
// Only the pointer is stored; the text is not copied, so whatever is set must outlive every
// reader. The defaults are static arrays.
std::atomic<const char *> connectorProgramName{kDefaultProgramName};
std::atomic<const char *> componentIdentity{kDefaultComponentIdentity};
std::atomic<int> explicitRunMode{0};
std::atomic<int> noDaemonMode{0};
std::atomic<int> useHostTemplate{0};
std::atomic<bool> mutexesExist{false};
// getListenSocket reads this without the lock, but every write takes listenSocketMutex, so a
// release and a shutdown never interleave.
std::atomic<int> listenSocketFd{-1}; // listenSocket
std::atomic<int> daemonReadinessFd{-1};
// Null until setProcessExitHandler runs; until then exitConnector only flushes stdio and exits,
// and runShutdownSequence does nothing.
std::atomic<ProcessExitHandler> exitHandler{nullptr};

std::recursive_mutex &launchMutex() {
  // Allocated with new and never deleted, so the mutex survives static destruction at exit. The
  // function-local static makes first construction thread-safe.
  static auto *m = new std::recursive_mutex;
  return *m;
}
std::recursive_mutex &cleanupMutex() {
  static auto *m = new std::recursive_mutex;
  return *m;
}
std::recursive_mutex &registryMutex() {
  static auto *m = new std::recursive_mutex;
  return *m;
}

// listenSocketMutex: guards listenSocket between the shutdown sequence (which
// shuts it down) and its owner (which closes it), so neither touches a
// descriptor number after the other may have freed it.
std::mutex &listenSocketMutex() {
  static auto *m = new std::mutex; // never destroyed
  return *m;
}
} // namespace

int getShutdownFlag() { return shutdownFlag.load(std::memory_order_relaxed); }
void setShutdownFlag(int value) { shutdownFlag.store(value, std::memory_order_relaxed); }
int getExitStatus() { return exitStatus.load(std::memory_order_relaxed); }
void setExitStatus(int status) { exitStatus.store(status, std::memory_order_relaxed); }

const char *getConnectorProgramName() { return connectorProgramName.load(); }
void setConnectorProgramName(const char *name) { connectorProgramName.store(name); }
const char *getComponentIdentity() { return componentIdentity.load(); }
void setComponentIdentity(const char *identity) { componentIdentity.store(identity); }

const char *getVersionString() {
  static const char version[] = "7.0.00";
  return version;
}

int getExplicitRunMode() { return explicitRunMode.load(std::memory_order_relaxed); }
void setExplicitRunMode(int flag) { explicitRunMode.store(flag, std::memory_order_relaxed); }
int getNoDaemonMode() { return noDaemonMode.load(std::memory_order_relaxed); }
void setNoDaemonMode(int flag) { noDaemonMode.store(flag, std::memory_order_relaxed); }
int getUseHostTemplate() { return useHostTemplate.load(std::memory_order_relaxed); }
void setUseHostTemplate(int host) { useHostTemplate.store(host, std::memory_order_relaxed); }

// Calling each accessor constructs all three mutexes before mutexesExist becomes true, so a thread
// that sees connectorMutexesExist return true finds them already built.
void createConnectorMutexes() {
  launchMutex();
  cleanupMutex();
  registryMutex();
  mutexesExist.store(true);
}
bool connectorMutexesExist() { return mutexesExist.load(); }
std::recursive_mutex &getLaunchMutex() { return launchMutex(); }
std::recursive_mutex &getCleanupMutex() { return cleanupMutex(); }
std::recursive_mutex &getRegistryMutex() { return registryMutex(); }

int getListenSocket() { return listenSocketFd.load(std::memory_order_relaxed); }

void setListenSocket(int fd) {
  std::lock_guard lock(listenSocketMutex());
  listenSocketFd.store(fd, std::memory_order_relaxed);
}

// fd is closed even when it is no longer the stored socket, for example after shutdownListenSocket
// has already stored -1. The stored value is cleared only when it still equals fd, so a different
// descriptor stored since is kept.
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
  // The exchange takes the descriptor and leaves -1 in one step, so a second call finds -1 and
  // does nothing. shutdown wakes the accept loop's wait while the number stays allocated until the
  // owner closes it.
  int fd = listenSocketFd.exchange(-1, std::memory_order_relaxed);
  if (fd != -1)
    ::shutdown(fd, SHUT_RDWR);
}

void setDaemonReadinessFd(int fd) { daemonReadinessFd.store(fd); }

void reportDaemonReadiness(int status) {
  // The exchange makes the report one-shot: among racing callers only the first gets the
  // descriptor.
  int fd = daemonReadinessFd.exchange(-1);
  if (fd == -1)
    return;
  // The status goes out as 4 bytes in native byte order. A write interrupted by a signal is
  // retried; any other failure is ignored and the pipe is closed anyway.
  int32_t word = status;
  ssize_t done;
  do {
    done = ::write(fd, &word, sizeof word);
  } while (done == -1 && errno == EINTR);
  ::close(fd);
}

void setProcessExitHandler(ProcessExitHandler handler) { exitHandler.store(handler); }

void exitConnector(int status) {
  ProcessExitHandler handler = exitHandler.load();
  // The handler gets exitNow 1. If it returns, stdio is flushed and _exit ends the process without
  // running atexit handlers or static destructors.
  if (handler != nullptr)
    handler(1, status);
  std::fflush(nullptr);
  ::_exit(status);
}

void runShutdownSequence(int status) {
  ProcessExitHandler handler = exitHandler.load();
  if (handler != nullptr)
    handler(0, status);
}

void fatalConnectorError(int code, const char *functionName, const char *text) {
  logConnectorError(code, functionName, text);
  logConnectorError(code, functionName, "unrecoverable error");
  // A negative code passes through, so -5 exits with -5; zero or a positive code such as 12 exits
  // with -1.
  exitConnector(code < 0 ? code : -1);
}

// Mutexes, the listening socket, the readiness descriptor and the exit handler keep their current
// values.
void resetProcessStateForTests() {
  connectorProgramName.store(kDefaultProgramName);
  componentIdentity.store(kDefaultComponentIdentity);
  explicitRunMode.store(0);
  noDaemonMode.store(0);
  useHostTemplate.store(0);
  setShutdownFlag(0);
  setExitStatus(0);
}
