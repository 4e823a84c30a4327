// connector/peers/ipc_loop.h — the connector's IPC message loop (reload,
// stop, session id, log rotation, the global service port table), the daemon
// actions that speak to a running connector over IPC, and the engine's IPC
// notices to the controller.
#pragma once

#include <cstdint>

/// The IPC message loop thread; returns at shutdown.
void ipcThreadEntry(void *unused);
/// At shutdown: the stop message to this process's own daemon name, once.
void sendShutdownIPCOnce();

/// The actions reloadConfig, rotateErrorLog and stopHostMode, run against
/// the host-mode connector that runs.
int requestReloadConfiguration();
int requestRotateErrorLog();
int runStopHostMode();

/// The engine's notices: the source port of the next central-server session,
/// a notice for the remote user, the connection count.
void notifyNextSessionPort(int port);
void sendRemoteUserMessage(const char *title, const char *text, uint32_t commandPort, int kind);
void notifyConnectionCount(int newCount, int oldCount);
