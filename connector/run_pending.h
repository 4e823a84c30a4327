// connector/run_pending.h — what the run action and the accept loop call in
// modules that other work builds: connector settings, the IPC and broadcast
// threads, the connecting role, the system event log and the errno logger.
//
// Each function keeps the name its owning module gives it (the settings their
// getter names). run_pending_provisional.cpp holds minimal stand-ins; each is
// replaced by the owning module's definition when that lands.
#pragma once

#include "connector/connect_threads.h" // doConnectMode

#include <cstddef>
#include <cstdint>

#include "connector/connector_settings.h"
#include "utils/messaging/daemon_ctrl.h"

// Connector settings (transport port and time-out, swap flag, central-server
// flags, record masks, host permissions): connector/connector_settings.h.
// publishIPCControlFiles: utils/messaging/daemon_ctrl.h.

// --- Threads and files of other modules ------------------------------------------
/// The IPC message loop; returns at shutdown.
void ipcThreadEntry(void *unused);
/// The broadcast discovery loop; returns at shutdown.
void broadcastThreadEntry(void *unused);

// --- Shared runtime -------------------------------------------------------------
#include "utils/common/errno_text.h"
#include "utils/common/identity.h"
#include "utils/common/system_log.h"
