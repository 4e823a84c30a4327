// connector/peers/companions.h — companion programs: the local programs that
// serve a service when its server does not answer, the central-server
// connectors of startConnectQEV, and whether a local daemon runs.
#pragma once

#include "connector/base/service_rec.h"

/// Starts the companion program of |service|; negative when it cannot start.
int launchCompanion(ServiceRec &service);
/// Whether the named local daemon runs (1) or not (0).
int isCompanionDaemonRunning(const char *daemonName);
/// The action startConnectQEV.
int startConnectToQEVConnectors();
