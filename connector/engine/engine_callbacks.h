// connector/engine/engine_callbacks.h — the tunnel engine's calls out of the
// engine: into the settings and global service tables below it (direct
// calls), and into the rooms above it (stream filters, service events,
// companion programs, IPC notices) through one table of callbacks.
//
// All are called on the tunnel's own thread unless noted, and none may call
// back into the engine except through the records it is handed.
// launchCompanion and sendRemoteUserMessage are also called on the helper
// thread of a circuit's local connect in progress (vc.h), with a copy of the
// service entry: they must be safe on any thread.
#pragma once

#include <cstdint>
#include <string>

#include "connector/engine/tunnel_records.h"

/// Fills |settings| from the process-wide settings and mode flags.
void engineLoadTunnelSettings(TunnelSettingsRec &settings);
/// Refreshes only the verify and end-to-end timers from the process's current
/// settings, which a reload may have changed.
void engineLoadSessionTimers(TunnelSettingsRec &settings);

/// The engine's calls into the rooms above it: stream filters, service
/// events, companion programs and IPC notices. One table, filled by start-up
/// before the first tunnel and not changed while tunnels run; every entry that
/// is left empty does nothing (the defaults below). Tests install fakes.
struct EngineCallbacks {
  /// Installs the stream filters of a circuit that has just opened.
  void (*installStreamFilters)(TunnelRec &tunnel, VCRec &vc) = nullptr;
  /// Deep copy of a substitution rule set (null for null) and its release.
  FilterRuleSetRec *(*copyFilterRuleSet)(const FilterRuleSetRec *rules) = nullptr;
  void (*freeFilterRuleSet)(FilterRuleSetRec *rules) = nullptr;
  /// Reports a connecting-end circuit as opened (1) or closed (0): the service
  /// event and the activity message.
  void (*reportServiceActivity)(TunnelRec &tunnel, VCRec &vc, int opened) = nullptr;
  /// Starts the companion program of |service|; negative when it cannot start.
  int (*launchCompanion)(ServiceRec &service) = nullptr;
  /// Whether the named local daemon runs (1) or not (0).
  int (*isDaemonRunning)(const char *daemonName) = nullptr;
  /// Tells the controller the source port of the next central-server session.
  void (*notifyNextSessionPort)(int port) = nullptr;
  /// A notice for the remote user through the controller.
  void (*sendRemoteUserMessage)(const char *title, const char *text, uint32_t commandPort,
                                int kind) = nullptr;
  /// The connection-count message to this process's own daemon name. Called
  /// with the registry's lock held (from any thread).
  void (*notifyConnectionCount)(int newCount, int oldCount) = nullptr;
};

/// The table. Filled before any tunnel thread starts; read without a lock.
EngineCallbacks &engineCallbacks();
/// Empties the table again (tests).
void resetEngineCallbacks();

// The engine's own calls go through these; each runs the table's entry, or
// does nothing (returns null, -1 for a launch, 0 for a running daemon) when
// the entry is empty.
void engineInstallStreamFilters(TunnelRec &tunnel, VCRec &vc);
FilterRuleSetRec *engineCopyFilterRuleSet(const FilterRuleSetRec *rules);
void engineFreeFilterRuleSet(FilterRuleSetRec *rules);
void engineReportServiceActivity(TunnelRec &tunnel, VCRec &vc, int opened);
int engineLaunchCompanion(ServiceRec &service);
int engineIsDaemonRunning(const char *daemonName);
void engineNotifyNextSessionPort(int port);
void engineSendRemoteUserMessage(const char *title, const char *text, uint32_t commandPort,
                                 int kind);
void engineNotifyConnectionCount(int newCount, int oldCount);

/// A tunnel event (101 connected, 102 closed) for the system log.
void engineReportTunnelEvent(TunnelRec &tunnel, uint32_t mask, int eventId, const char *text);

/// Entry |index| (0..255) of the global service table, or null.
const ServiceRec *engineGlobalServiceEntry(int index);
/// The announced port (0 none) and host address of built-in service |type|.
int engineGlobalServicePort(int type);
uint32_t engineGlobalServiceHost(int type);
/// The announced port (0 none) of built-in service |type| with the host that
/// came with it, read together.
int engineGlobalServiceAddress(int type, uint32_t *host);
/// The configured "qevServerHost" of section "Connector_mg" (empty when absent).
std::string engineQevServerHost();

/// Sleeps the tunnel's thread.
void engineSleepMs(int64_t ms);
