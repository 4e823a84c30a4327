// connector/pending_parts.h — calls that start-up, the action list and the
// exit path make into modules that are not in the tree yet.
//
// Each function keeps the name its owning module gives it. The provisional
// bodies in pending_parts.cpp are minimal stand-ins: they keep the start-up
// order and the exit path runnable and testable until the real module lands,
// at which point its definition replaces the one here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "connector/connect_groups.h"
#include "connector/connector_settings.h"
#include "connector/service_table.h"
#include "utils/common/config_file.h"
#include "utils/common/config_runtime_hooks.h"
#include "utils/common/settings.h"
#include "utils/common/sockets.h"
#include "utils/messaging/daemon_ctrl.h"
#include "utils/messaging/stream_ipc.h"

// --- Identity and run mode (shared runtime) -----------------------------------
// setRunMode, getRunMode, setConfigFilePath, getConfigFilePath, setDataDir and
// setSystemLogServer: utils/common/config_runtime_hooks.h.
/// Detaches from the terminal; the parent ends. Negative on failure.
int daemonize(int keepDirectory);

// --- Sockets and stream IPC ----------------------------------------------------
// getLocalIPAddressNum: utils/common/sockets.h. initStreamIPC, termStreamIPC,
// setIPCControlDir: utils/messaging/daemon_ctrl.h. setIPCListenPort,
// setIPCListenHost: utils/messaging/stream_ipc.h.
/// Service control: stop the daemon of that name; 0 whatever happened.
int HaltService(const char *name);
int NotifyServiceResetErrorLog(const char *name);

// --- Configuration (connector settings) -----------------------------------------
// The settings themselves, loadConfiguration, reloadConfiguration,
// checkConfigurationFile and logInitialConfig: connector/connector_settings.h;
// closeConfigFileWrap: utils/common/config_file.h; buildGlobalServiceTable:
// connector/service_table.h; buildDefaultConnectGroup:
// connector/connect_groups.h.

// --- Run action, tunnels, broadcast, IPC loop, companion programs -----------------
/// The run action; returns exitStatus after its shutdown sequence (no exit).
int ConnectorMain();
/// Frees the TLS context at shutdown when one is set.
void releaseSSLContextForExit();
/// Whether the tunnel registry exists (its slot array is allocated).
bool hasTunnelRegistry();
void dropActiveConnections();
void anyThreadBroadcastShutdown();
void sendShutdownIPCOnce();
int requestReloadConfiguration();
int requestRotateErrorLog();
int runStopHostMode();
int startConnectToQEVConnectors();
