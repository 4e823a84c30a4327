// connector/peers/ipc_loop.cpp — the IPC message loop and the actions and
// notices that use stream IPC. See ipc_loop.h.
#include "connector/peers/ipc_loop.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "connector/base/connector_log.h"
#include "connector/base/connector_settings.h"
#include "connector/base/process_state.h"
#include "connector/base/service_table.h"
#include "connector/engine/tunnel_registry.h"
#include "utils/common/clock.h"
#include "utils/common/error_log.h"
#include "utils/common/msg_codes.h"
#include "utils/common/threads.h"
#include "utils/messaging/daemon_ctrl.h"
#include "utils/messaging/ipc_messages.h"
#include "utils/messaging/ipc_notices.h"
#include "utils/messaging/service_control.h"

namespace {

constexpr char kConnectorDaemon[] = "OrvantaRCConnector";
constexpr char kControllerDaemon[] = "OrvantaRCController";
constexpr char kConnectToQEVDaemon[] = "OrvantaRCConnectToQEVConnector";

// A stop from another process waits this long between the shutdown sequence
// and the exit, so the tunnels' last packets leave.
constexpr int kStopGraceMs = 500;
// The waits of the actions: up to 60 checks 250 ms apart, then 250 ms more.
constexpr int kGoneChecks = 60;
constexpr int kGonePauseMs = 250;
constexpr int kGoneWaitMs = kGoneChecks * kGonePauseMs;
// The stop run looks more often within the same bound, so that it ends soon
// after the daemon has gone.
constexpr int kStopRunPauseMs = 50;
constexpr int kRotatePauseMs = 3000;
constexpr int kMessageTraceLevel = 8;
constexpr int kMessageTraceCode = 1406;

std::atomic<int> ipcLoopRunning{0};
std::atomic<int> ipcShutdownSent{0};

std::atomic<void (*)(int64_t)> actionSleep{sleepMs};
void pauseMs(int ms) { actionSleep.load()(ms); }

// Reopening the shared log waits (up to 10 s) until the process that rotated
// it has renamed the file. The IPC thread does not wait with it: the reopen
// runs on a thread of its own, one at a time; a request that comes while one
// waits is served by that one.
struct SharedLogReopen {
  std::mutex mutex;
  std::condition_variable ended;
  bool waiting = false;
};
SharedLogReopen &sharedLogReopen() {
  static auto *state = new SharedLogReopen; // never destroyed: the thread may outlive exit
  return *state;
}

void reopenThreadEntry(void *) {
  (void)cycleErrorLog(0, 1);
  SharedLogReopen &r = sharedLogReopen();
  std::lock_guard lock(r.mutex);
  r.waiting = false;
  r.ended.notify_all();
}

int reopenSharedLog() {
  SharedLogReopen &r = sharedLogReopen();
  {
    std::lock_guard lock(r.mutex);
    if (r.waiting)
      return 1;
    r.waiting = true;
  }
  if (execNewThread(reopenThreadEntry, nullptr) >= 0)
    return 1;
  {
    std::lock_guard lock(r.mutex);
    r.waiting = false;
  }
  return cycleErrorLog(0, 1);
}

// A stop from another process. The cleanup mutex is held from the first step
// to the exit: an exit path that the main thread enters when its accept loop
// ends (or a signal's) waits here instead of ending the process with another
// status in the middle of the grace period.
void stopOnRequest() {
  std::lock_guard lock(getCleanupMutex());
  runShutdownSequence(0);
  sleepMs(kStopGraceMs);
  exitConnector(0);
}

constexpr IPCLoopActions kRealActions = {
    reloadConfiguration, setSessionId,         rotateConnectorLog,
    reopenSharedLog,     setGlobalServicePort, stopOnRequest,
};
IPCLoopActions actions = kRealActions;

int32_t intAt(const IPCPacketHeadRec &head, const void *payload, int index) {
  int32_t value = 0;
  (void)getIPCPacketInt(head, payload, index, &value);
  return value;
}

// Handlers, one per message type that the connector acts on.
using IPCHandlerFn = IPCLoopStep (*)(const IPCPacketHeadRec &head, const void *payload);

IPCLoopStep ignoreMessage(const IPCPacketHeadRec &, const void *) { return IPC_LOOP_GO_ON; }

IPCLoopStep handleReloadConfigMessage(const IPCPacketHeadRec &, const void *) {
  actions.reloadConfiguration();
  return IPC_LOOP_GO_ON;
}

IPCLoopStep handleShutdownMessage(const IPCPacketHeadRec &, const void *) {
  // Already set: the stop is this process's own, sent by its exit path.
  if (ipcShutdownSent.exchange(1) != 0)
    return IPC_LOOP_END;
  actions.stopProcess();
  return IPC_LOOP_END;
}

IPCLoopStep handleQEVInfoMessage(const IPCPacketHeadRec &head, const void *payload) {
  actions.setSessionId(intAt(head, payload, 0));
  return IPC_LOOP_GO_ON;
}

IPCLoopStep handleRotateErrorLogMessage(const IPCPacketHeadRec &, const void *) {
  (void)actions.rotateLog();
  return IPC_LOOP_GO_ON;
}

IPCLoopStep handleResetErrorLogMessage(const IPCPacketHeadRec &, const void *) {
  (void)actions.reopenLog();
  return IPC_LOOP_GO_ON;
}

IPCLoopStep handleGlobalServicePortMessage(const IPCPacketHeadRec &head, const void *payload) {
  const int32_t id = intAt(head, payload, 0);
  const int32_t port = intAt(head, payload, 1);
  const uint32_t host = static_cast<uint32_t>(intAt(head, payload, 2));
  if (getDebugMode() > kMessageTraceLevel)
    logConnectorErrorF(kMessageTraceCode, __func__,
                       "Next global service id: %d port: %d hostInterface: %x.\n", id, port, host);
  actions.setGlobalServicePort(id, port, host);
  return IPC_LOOP_GO_ON;
}

IPCLoopStep handleAccessStyleMessage(const IPCPacketHeadRec &head, const void *payload) {
  if (getDebugMode() > kMessageTraceLevel)
    logConnectorErrorF(kMessageTraceCode, __func__, "Next access style: %d.\n",
                       intAt(head, payload, 0));
  return IPC_LOOP_GO_ON;
}

constexpr size_t kHandlerCount = 27; // types 0 to 26
constexpr std::array<IPCHandlerFn, kHandlerCount> makeHandlers() {
  std::array<IPCHandlerFn, kHandlerCount> table{};
  for (auto &h : table)
    h = ignoreMessage;
  table[IPC_RELOAD_CONFIG] = handleReloadConfigMessage;
  table[IPC_SHUTDOWN] = handleShutdownMessage;
  table[IPC_QEV_INFO] = handleQEVInfoMessage;
  table[IPC_ROTATE_ERROR_LOG] = handleRotateErrorLogMessage;
  table[IPC_RESET_ERROR_LOG] = handleResetErrorLogMessage;
  table[IPC_GLOBAL_SERV_PORT] = handleGlobalServicePortMessage;
  table[IPC_ACCESS_STYLE] = handleAccessStyleMessage;
  return table;
}
constexpr std::array<IPCHandlerFn, kHandlerCount> kHandlers = makeHandlers();

// Halts a daemon and waits until it has gone, looking every pause. 0 when
// it has gone or never ran; otherwise one line on standard error and the
// failure. Nothing is sent where nothing runs (no lock is held there, or
// there is no such lock file or directory): a stop never reaches whatever
// else listens on the daemon's default port. A stop whose message did not go
// out (a daemon that is already going resets it as its listener shuts)
// still waits for the daemon to go, within the same bound counted from the
// start of the stop. Where the lock cannot be tested, the line says so.
int stopAndWait(const char *name, int pause) {
  int err = 0;
  if (getServiceRunState(name, &err) == DAEMON_NOT_RUNNING)
    return 0;
  const int64_t start = monotonicMs();
  const bool delivered = HaltService(name) == 0;
  int64_t budget = kGoneWaitMs;
  if (!delivered)
    budget -= std::clamp<int64_t>(monotonicMs() - start, 0, kGoneWaitMs);
  DaemonRunState state = DAEMON_RUNNING;
  for (int64_t waited = 0;; waited += pause) {
    state = getServiceRunState(name, &err);
    if (state == DAEMON_NOT_RUNNING)
      return 0;
    if (state == DAEMON_RUN_UNKNOWN || waited >= budget)
      break;
    pauseMs(pause);
  }
  int result = MSG_SERVICE_NOT_STOPPED;
  if (state == DAEMON_RUN_UNKNOWN) {
    std::fprintf(stderr,
                 "%s: whether it still runs cannot be told: its lock file %s cannot be tested "
                 "(%s); the stop message %s.\n",
                 name, getIPCLockFileName(name).c_str(), std::strerror(err),
                 delivered ? "was delivered" : "could not be delivered");
    result = MSG_SERVICE_STATE_UNKNOWN;
  } else if (!delivered) {
    std::fprintf(stderr, "%s was not stopped: the stop message could not be delivered.\n", name);
  } else {
    std::fprintf(stderr, "%s was not stopped: it still runs %d s after the stop message.\n", name,
                 kGoneWaitMs / 1000);
  }
  std::fflush(stderr);
  return result;
}

// The actions' stop: the wait, then a pause, whatever the wait found.
int haltAndWait(const char *name) {
  const int result = stopAndWait(name, kGonePauseMs);
  pauseMs(kGonePauseMs);
  return result;
}

} // namespace

int stopServiceAndWait(const char *name) { return stopAndWait(name, kStopRunPauseMs); }

IPCLoopStep handleIPCMessage(const IPCPacketHeadRec &head, const void *payload) {
  if (head.type >= kHandlerCount)
    return IPC_LOOP_GO_ON;
  return kHandlers[head.type](head, payload);
}

IPCLoopActions &ipcLoopActions() { return actions; }

void resetIPCLoopForTests() {
  actions = kRealActions;
  ipcLoopRunning.store(0);
  ipcShutdownSent.store(0);
  actionSleep.store(sleepMs);
}

int isIPCLoopRunning() { return ipcLoopRunning.load(); }

int waitSharedLogReopenForTests(int timeoutMs) {
  SharedLogReopen &r = sharedLogReopen();
  std::unique_lock lock(r.mutex);
  return r.ended.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return !r.waiting; })
             ? 1
             : 0;
}
int isIPCShutdownSent() { return ipcShutdownSent.load(); }

int doStreamIPCMessages() {
  IPCPacketRec *packet = newIPCPacket();
  ipcLoopRunning.store(1);
  for (;;) {
    *packet = IPCPacketRec{};
    if (getNextIPCMessage(&packet->head, packet->payload.data(), kIPCPayloadCapacity) == 0)
      break;
    if (handleIPCMessage(packet->head, packet->payload.data()) == IPC_LOOP_END)
      break;
  }
  ipcLoopRunning.store(0);
  freeIPCPacket(packet);
  return 0;
}

void ipcThreadEntry(void *) { (void)doStreamIPCMessages(); }

void sendShutdownIPCOnce() {
  if (isIPCListening() == 0 || ipcLoopRunning.load() == 0)
    return;
  if (ipcShutdownSent.exchange(1) != 0)
    return;
  (void)sendIPCMessageShutdown(getConnectorProgramName());
}

// Actions -------------------------------------------------------------------

void setIPCActionSleepForTests(void (*sleep)(int64_t ms)) {
  actionSleep.store(sleep != nullptr ? sleep : sleepMs);
}

int requestReloadConfiguration() {
  (void)NotifyServiceReloadConfig(kConnectorDaemon);
  (void)NotifyServiceReloadConfig(kControllerDaemon);
  (void)NotifyServiceReloadConfig(kConnectToQEVDaemon);
  return 0;
}

int requestRotateErrorLog() {
  (void)NotifyServiceRotateErrorLog(kConnectorDaemon);
  pauseMs(kRotatePauseMs);
  return 0;
}

int stopConnectToQEVConnector() { return haltAndWait(kConnectToQEVDaemon); }

int runStopHostMode() {
  const bool connectToQEV = getConnectToQEV() != 0;
  const bool listening = isIPCServiceListening() != 0;
  // The first daemon that runs on after its stop gives the result; the
  // others are still stopped.
  int result = 0;
  auto keep = [&result](int stopped) {
    if (result == 0)
      result = stopped;
  };
  if (!connectToQEV && listening)
    dropActiveConnections(); // this process is the host-mode connector
  else
    keep(haltAndWait(kConnectorDaemon));
  pauseMs(kGonePauseMs);
  keep(haltAndWait(kControllerDaemon));
  keep(stopConnectToQEVConnector());
  // A listening process would now halt its own name. Its stop message would
  // wait in its own queue and end the run that follows this action, and the
  // wait for its own name to go can never end early: both are left out.
  return result;
}

// Notices -------------------------------------------------------------------

void notifyNextSessionPort(int port) {
  (void)NotifyServiceNextQEVSessionPort(kControllerDaemon, "127.0.0.1", port);
}

void sendRemoteUserMessage(const char *title, const char *text, uint32_t commandPort, int kind) {
  if (title == nullptr || text == nullptr)
    return;
  // Sent from a tunnel's thread: handed off, so that it never waits on the
  // controller.
  postIPCNoticeHolding(kControllerDaemon,
                       [title = std::string(title), text = std::string(text),
                        port = static_cast<int>(commandPort), kind] {
                         return sendIPCMessageRemoteUserMsg(kControllerDaemon, title.c_str(),
                                                            text.c_str(), port, kind);
                       },
                       {title, text});
}

void notifyConnectionCount(int newCount, int oldCount) {
  // Addressed to this process's own name: a process that does not listen
  // would reach another daemon of that name, or log a failure per tunnel.
  if (isIPCListening() == 0)
    return;
  (void)NotifyServiceConnCount(getConnectorProgramName(), newCount, oldCount);
}
