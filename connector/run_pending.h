// connector/run_pending.h — what the run action and the accept loop call in
// modules that other work builds: connector settings, the IPC and broadcast
// threads, the connecting role, the system event log and the errno logger.
//
// Each function keeps the name its owning module gives it (the settings their
// getter names). run_pending_provisional.cpp holds minimal stand-ins; each is
// replaced by the owning module's definition when that lands.
#pragma once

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
/// The connecting role; returns when the connector stops.
void doConnectMode();

// --- Shared runtime -------------------------------------------------------------
/// The local host name (at most size - 1 characters).
void getLocalHostName(char *buffer, size_t size);
/// One system-log record per destination bit 1, 2, 4 of mask.
void ReportEventToSystemLog(const char *source, int mask, int kind, int eventId,
                            const char *message, int eventData, const char *text1,
                            const char *text2);
/// Logs "<text>, errno=<n> (<short> - <text of n>)." under function with code,
/// reading errno first; transient errors only in debug mode.
void logErrnoText(const char *function, const char *text, int code);
