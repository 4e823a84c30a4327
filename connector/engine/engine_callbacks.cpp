// connector/engine/engine_callbacks.cpp — the engine's outward calls: the table
// of callbacks into the rooms above, and the direct calls into settings, the
// global service tables, the system log and sleeping.
#include "connector/engine/engine_callbacks.h"

#include <cerrno>
#include <ctime>

#include "connector/base/connector_settings.h"
#include "connector/base/process_state.h"
#include "connector/base/service_table.h"
#include "utils/common/clock.h"
#include "utils/common/identity.h"
#include "utils/common/paths.h"
#include "utils/common/system_log.h"

namespace {
// Default member initialisers leave every entry null; resetEngineCallbacks returns the table to
// this state.
EngineCallbacks callbacks;
} // namespace

EngineCallbacks &engineCallbacks() { return callbacks; }
void resetEngineCallbacks() { callbacks = EngineCallbacks{}; }

void engineInstallStreamFilters(TunnelRec &tunnel, VCRec &vc) {
  if (callbacks.installStreamFilters != nullptr)
    callbacks.installStreamFilters(tunnel, vc);
}

FilterRuleSetRec *engineCopyFilterRuleSet(const FilterRuleSetRec *rules) {
  return callbacks.copyFilterRuleSet != nullptr ? callbacks.copyFilterRuleSet(rules) : nullptr;
}

void engineFreeFilterRuleSet(FilterRuleSetRec *rules) {
  if (callbacks.freeFilterRuleSet != nullptr)
    callbacks.freeFilterRuleSet(rules);
}

void engineReportServiceActivity(TunnelRec &tunnel, VCRec &vc, int opened) {
  if (callbacks.reportServiceActivity != nullptr)
    callbacks.reportServiceActivity(tunnel, vc, opened);
}

int engineLaunchCompanion(ServiceRec &service) {
  return callbacks.launchCompanion != nullptr ? callbacks.launchCompanion(service) : -1;
}

int engineIsDaemonRunning(const char *daemonName) {
  return callbacks.isDaemonRunning != nullptr ? callbacks.isDaemonRunning(daemonName) : 0;
}

void engineNotifyNextSessionPort(int port) {
  if (callbacks.notifyNextSessionPort != nullptr)
    callbacks.notifyNextSessionPort(port);
}

void engineSendRemoteUserMessage(const char *title, const char *text, uint32_t commandPort,
                                 int kind) {
  if (callbacks.sendRemoteUserMessage != nullptr)
    callbacks.sendRemoteUserMessage(title, text, commandPort, kind);
}

void engineNotifyConnectionCount(int newCount, int oldCount) {
  if (callbacks.notifyConnectionCount != nullptr)
    callbacks.notifyConnectionCount(newCount, oldCount);
}

// Copies the process settings into the tunnel's own record, so the tunnel keeps the values it
// started with. Only engineLoadSessionTimers refreshes a part of them later, which
// continueForwarding does on each pass while followsReloads is set.
void engineLoadTunnelSettings(TunnelSettingsRec &s) {
  s.connectorType = getConnectorType();
  s.swapTransportRole = getSwapTransportRole();
  s.connectToQEV = getConnectToQEV();
  s.listenForQEV = getListenForQEV();
  s.serialTunnelQEV = getSerialTunnelQEV();
  // Any non-zero run mode counts as per-user, so the field holds only 0 or 1.
  s.perUserRunMode = getRunMode() != 0 ? 1 : 0;
  // The timer fields are filled by the same function as the refresh, so both paths set them in the
  // same way.
  engineLoadSessionTimers(s);
  s.connectSysLogMask = getConnectSysLogMask();
  s.disconnSysLogMask = getDisconnSysLogMask();
  s.serviceTimeout = getServiceTimeout();
  s.transportTimeout = getTransportTimeout();
  s.disableNagleLocal = getDisableNagleLocal();
  s.disableSessionDNSLookup = getDisableSessionDNSLookup();
  s.maxHostPermissions = static_cast<uint32_t>(getMaxHostPermissions());
}

void engineLoadSessionTimers(TunnelSettingsRec &s) {
  s.directVerifySessionFlag = getDirectVerifySessionFlag();
  s.directVerifySessionTimeout = getDirectVerifySessionTimeout();
  s.qevVerifySessionFlag = getQevVerifySessionFlag();
  s.qevVerifySessionTimeout = getQevVerifySessionTimeout();
  s.endToEndCircuitPresent = getEndToEndCircuitPresent();
}

// Gives null for -1 or for kServiceTableSize instead of indexing outside the table.
const ServiceRec *engineGlobalServiceEntry(int index) {
  if (index < 0 || index >= kServiceTableSize)
    return nullptr;
  return &getGlobalServiceTable()[static_cast<size_t>(index)];
}

int engineGlobalServicePort(int type) { return getGlobalServicePort(type); }
uint32_t engineGlobalServiceHost(int type) { return getGlobalServiceHost(type); }
int engineGlobalServiceAddress(int type, uint32_t *host) {
  // A single entry supplies both the port and the host, unlike separate calls to
  // engineGlobalServicePort and engineGlobalServiceHost.
  GlobalServicePortRec entry = getGlobalServicePortEntry(type);
  // A null host asks for the port alone.
  if (host != nullptr)
    *host = entry.host;
  return entry.port;
}

// An absent setting becomes an empty string, so callers cannot tell it from a setting that is set
// but empty.
std::string engineQevServerHost() { return getQEVServerHostCopy().value_or(std::string()); }

void engineSleepMs(int64_t ms) { sleepMs(ms); }

// forwarding's logEnd calls this only in the listening role and only with a non-zero mask. The
// peer host and remote user are passed as their current strings, which are empty when unknown.
void engineReportTunnelEvent(TunnelRec &tunnel, uint32_t mask, int eventId, const char *text) {
  // Kind 6 (information); the permission word, peer host and remote user go
  // with the record for a structured log.
  ReportEventToSystemLog(getConnectorProgramName(), static_cast<int>(mask), 6, eventId, text,
                         static_cast<int>(tunnel.hostPermissions), tunnel.peerHost.c_str(),
                         tunnel.remoteUser.c_str());
}
