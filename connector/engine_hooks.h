// connector/engine_hooks.h — the tunnel engine's calls into the rest of the
// connector: settings, stream filters, service events, companion programs,
// IPC notices, the system log and the global service tables.
//
// Owns: nothing. Each function stands for an operation that another module of
// the connector provides; engine_hooks.cpp holds the provisional bodies until
// those modules are wired in (see the comment on each). All are called on the
// tunnel's own thread unless noted, and none may call back into the engine
// except through the records it is handed.
#pragma once

#include <cstdint>
#include <string>

#include "connector/tunnel_records.h"

/// Fills |settings| from the process-wide settings and mode flags.
void engineLoadTunnelSettings(TunnelSettingsRec &settings);

/// Installs the stream filters of a circuit that has just opened.
void engineInstallStreamFilters(TunnelRec &tunnel, VCRec &vc);
/// Deep copy of a substitution rule set (null for null) and its release.
FilterRuleSetRec *engineCopyFilterRuleSet(const FilterRuleSetRec *rules);
void engineFreeFilterRuleSet(FilterRuleSetRec *rules);

/// Reports a connecting-end circuit as opened (1) or closed (0): the service
/// event and the activity message.
void engineReportServiceActivity(TunnelRec &tunnel, VCRec &vc, int opened);
/// A tunnel event (101 connected, 102 closed) for the system log.
void engineReportTunnelEvent(TunnelRec &tunnel, uint32_t mask, int eventId, const char *text);

/// Starts the companion program of |service|; negative when it cannot start.
int engineLaunchCompanion(ServiceRec &service);
/// Whether the named local daemon runs (1) or not (0).
int engineIsDaemonRunning(const char *daemonName);
/// Tells the controller the source port of the next central-server session.
void engineNotifyNextSessionPort(int port);
/// A notice for the remote user through the controller.
void engineSendRemoteUserMessage(const char *title, const char *text, uint32_t commandPort,
                                 int kind);
/// The connection-count message to this process's own daemon name. Called
/// with the registry's lock held (from any thread).
void engineNotifyConnectionCount(int newCount, int oldCount);

/// Entry |index| (0..255) of the global service table, or null.
const ServiceRec *engineGlobalServiceEntry(int index);
/// The announced port (0 none) and host address of built-in service |type|.
int engineGlobalServicePort(int type);
uint32_t engineGlobalServiceHost(int type);
/// The configured "qevServerHost" of section "Connector_mg" (empty when absent).
std::string engineQevServerHost();

/// Sleeps the tunnel's thread.
void engineSleepMs(int64_t ms);
