// connector/peers/ipc_loop.h — the connector's IPC message loop (reload,
// stop, session id, log rotation, the global service port table), the daemon
// actions that speak to a running connector over IPC, and the engine's IPC
// notices to the controller.
//
// Owns: ipcLoopRunning (written by the IPC thread only) and ipcShutdownSent
// (set once, by the IPC thread or by the exit path, never cleared); both are
// atomics. The loop runs on the IPC thread; each message's handler runs there
// too, to its end, before the next message is read.
//
// Stop: a stop message from another process runs the shutdown sequence on the
// IPC thread with the cleanup mutex held from start to exit, so an exit path
// that another thread enters meanwhile waits, and the process ends with
// status 0 whatever an earlier tunnel left. The exit path's own stop message
// (sendShutdownIPCOnce) only ends the loop.
#pragma once

#include <cstdint>

#include "utils/messaging/stream_ipc.h"

/// The IPC message loop thread; returns when the loop ends.
void ipcThreadEntry(void *unused);
/// The loop itself: waits for each message and acts on it until the wait
/// fails, the process does not listen, or a stop message arrives. Returns 0.
int doStreamIPCMessages();
/// At shutdown: the stop message to this process's own daemon name, once,
/// and only while this process listens and its loop runs.
void sendShutdownIPCOnce();
/// Whether the loop runs; whether a stop was handled or sent.
int isIPCLoopRunning();
int isIPCShutdownSent();

/// What the loop does after a message.
enum IPCLoopStep : int { IPC_LOOP_GO_ON = 0, IPC_LOOP_END };

/// Acts on one message that the transport has checked (a known type, its
/// integers and texts present). Types without an action are ignored.
IPCLoopStep handleIPCMessage(const IPCPacketHeadRec &head, const void *payload);

/// The effects of the handlers on the rest of the process. By default the
/// real ones; tests and fuzzing put their own in. Changed only while no loop
/// runs.
struct IPCLoopActions {
  void (*reloadConfiguration)();
  void (*setSessionId)(int id);
  int (*rotateLog)(); // shift the names, reopen, tell the other writers
  int (*reopenLog)(); // reopen after another process rotated
  void (*setGlobalServicePort)(int serviceId, int port, uint32_t hostInterface);
  void (*stopProcess)(); // a stop from another process; the real one never returns
};
IPCLoopActions &ipcLoopActions();
/// Puts the real actions back and clears both flags (tests).
/// Waits at most timeoutMs until no reopen of the shared log is waiting for
/// the rotated file (tests only). 1 when none is.
int waitSharedLogReopenForTests(int timeoutMs);
void resetIPCLoopForTests();

/// The actions reloadConfig and rotateErrorLog, run against the host-mode
/// connector that runs. Each returns 0: a message that did not go out shows
/// in the error log.
int requestReloadConfiguration();
int requestRotateErrorLog();
/// The action stopService: stops the named daemon and waits until it has
/// gone, up to 15 s (from the stop's start when the message could not be
/// sent: a daemon already going refuses it). 0 when it has gone or never
/// ran (its lock free, or no lock file or data directory: nothing is sent
/// then). When it still runs after the wait: one line on standard error
/// and MSG_SERVICE_NOT_STOPPED. When its lock cannot be tested: one line
/// saying so and MSG_SERVICE_STATE_UNKNOWN.
int stopServiceAndWait(const char *name);
/// The action stopHostMode: stops the host-mode connector (or, in that
/// connector itself, drops its tunnels), then the controller and the
/// connect-to-QEV connector, waiting for each (stopServiceAndWait). 0 when
/// every daemon that ran has gone; otherwise the first failure.
int runStopHostMode();
/// Stops the connect-to-QEV connector and waits (bounded) until it is gone.
/// Returns what stopServiceAndWait returns.
int stopConnectToQEVConnector();
/// The sleep of the actions' pauses and waits (tests shorten it); null puts
/// the real sleep back.
void setIPCActionSleepForTests(void (*sleep)(int64_t ms));

/// The engine's notices: the source port of the next central-server session,
/// a notice for the remote user, the connection count (sent only by a
/// process that listens for IPC: it is addressed to itself).
void notifyNextSessionPort(int port);
void sendRemoteUserMessage(const char *title, const char *text, uint32_t commandPort, int kind);
void notifyConnectionCount(int newCount, int oldCount);
