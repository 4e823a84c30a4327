// connector/peers/companions.h — companion programs: the local programs that
// serve a service when its server does not answer, the central-server
// connectors of startConnectQEV, and whether a local daemon runs.
//
// Owns: the waits' sleep function (a test seam). Every companion launch of
// the process runs under launchMutex (process_state.h): the running check,
// the launch and the wait for the daemon it starts, so that two tunnels that
// need the controller at once start it once. A launch may take up to 2.25 s
// plus the start itself; callers on a tunnel's thread run it on a helper
// thread (see the engine's local connect).
//
// Program ids treated specially: 3 the controller ("OrvantaRCController"),
// 1200 the connector as the proxy service's companion ("OrvantaRCConnector"),
// 1105 the chat daemon, 4 the connector started by startConnectQEV.
#pragma once

#include <cstdint>

#include "connector/base/service_rec.h"

/// Starts the companion program of |service| (launchProcessFromServicePtr):
/// 0 when started or already running, -1 when it has none or it could not
/// be started.
int launchCompanion(ServiceRec &service);
int launchProcessFromServicePtr(ServiceRec *service);
/// Whether the named local daemon runs (1) or not (0).
int isCompanionDaemonRunning(const char *daemonName);
/// The action startConnectQEV: a host-mode connector and a connect-to-QEV
/// connector, both of program id 4. 0, or -1 when the connect-to-QEV
/// connector could not be started.
int startConnectToQEVConnectors();

/// Replaces the sleep of the waits above (tests); null restores it.
using CompanionSleepFn = void (*)(int64_t ms);
void setCompanionSleepForTest(CompanionSleepFn sleep);
