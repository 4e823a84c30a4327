// connector/process/run_action.cpp — see run_action.h.
#include "connector/process/run_action.h"

#include <cstdio>
#include <mutex>
#include <sched.h>

#include "connector/base/connect_groups.h"
#include "connector/base/connector_log.h"
#include "connector/base/connector_settings.h"
#include "connector/base/process_state.h"
#include "connector/base/service_table.h"
#include "connector/peers/broadcast.h"
#include "connector/peers/ipc_loop.h"
#include "connector/process/exit_path.h"
#include "connector/transport/connect_threads.h"
#include "connector/transport/listen_transport.h"
#include "connector/transport/tls_context.h"
#include "utils/common/certs.h"
#include "utils/common/config_file.h"
#include "utils/common/errno_text.h"
#include "utils/common/error_log.h"
#include "utils/common/identity.h"
#include "utils/common/msg_codes.h"
#include "utils/common/os_utils.h"
#include "utils/common/paths.h"
#include "utils/common/settings.h"
#include "utils/common/sharedtls.h"
#include "utils/common/sockets.h"
#include "utils/common/system_log.h"
#include "utils/common/threads.h"
#include "utils/messaging/daemon_ctrl.h"
#include "utils/messaging/service_control.h"
#include "utils/messaging/stream_ipc.h"

namespace {

// Passed as plan.tlsWaitMs to initOpenSSLContext whenever any central-server flag is set; other
// runs pass 0.
constexpr int kCentralServerTlsWaitMs = 20000;
constexpr int kEventKindInformation = 6;

// One central-server mode's record label and its start and stop event ids; planRun picks exactly
// one entry.
struct RecordLabelRec {
  const char *label;
  int startId;
  int stopId;
};

void reportStartStopRecord(const RunPlanRec &plan, bool starting) {
  // A zero mask selects no destination, so nothing is formatted or reported.
  int mask = starting ? getStartSysLogMask() : getStopSysLogMask();
  if (mask == 0)
    return;
  char host[1024] = {};
  getLocalHostName(host, sizeof host);
  char text[1024];
  formatStartStopRecord(plan, starting, host, text, sizeof text);
  // The event id follows the direction, so a start uses startEventId and a stop uses stopEventId
  // from the same label entry.
  ReportEventToSystemLog(getConnectorProgramName(), mask, kEventKindInformation,
                         starting ? plan.startEventId : plan.stopEventId, text,
                         getMaxHostPermissions(), "N/A", "N/A");
}

} // namespace

// Only the exact values 0 and 1 are matched: type 1 with swap 1 listens, while type 2 or swap 5
// falls through to NONE.
TransportRole getTransportRole(int connectorType, int swapTransportRole) {
  if ((connectorType == 0 && swapTransportRole == 0) ||
      (connectorType == 1 && swapTransportRole == 1))
    return TRANSPORT_ROLE_LISTEN;
  if ((connectorType == 0 && swapTransportRole == 1) ||
      (connectorType == 1 && swapTransportRole == 0))
    return TRANSPORT_ROLE_CONNECT;
  return TRANSPORT_ROLE_NONE;
}

RunPlanRec planRun(int connectorType, int swapTransportRole, int connectToQEV, int listenForQEV,
                   int serialTunnelQEV) {
  // The first central-server flag that is set names the records.
  static constexpr RecordLabelRec kLabels[] = {
      {"Orvanta Kestil Connect", 105, 106},
      {"Orvanta Listen For Dumaren", 107, 108},
      {"Orvanta Multiplex Dialout", 109, 110},
      {"Orvanta Unattended Kestil", 103, 104},
  };
  bool anyCentral = connectToQEV != 0 || listenForQEV != 0 || serialTunnelQEV != 0;
  // Precedence follows the flag order: with listenForQEV and serialTunnelQEV both set, the label
  // is the listen entry (ids 107/108); with no flag set, the unattended entry (103/104) is used.
  const RecordLabelRec &label = connectToQEV != 0      ? kLabels[0]
                                : listenForQEV != 0    ? kLabels[1]
                                : serialTunnelQEV != 0 ? kLabels[2]
                                                       : kLabels[3];
  RunPlanRec plan;
  plan.role = getTransportRole(connectorType, swapTransportRole);
  plan.startsIPCThread = connectorType == 0 || anyCentral;
  // Only a host type in the listening role (type 0, swap 0) gets the broadcast thread, and the
  // start and stop records follow that same choice.
  plan.startsBroadcastThread = connectorType == 0 && plan.role == TRANSPORT_ROLE_LISTEN;
  plan.writesStartStopRecords = plan.startsBroadcastThread;
  plan.tlsWaitMs = anyCentral ? kCentralServerTlsWaitMs : 0;
  plan.label = label.label;
  plan.startEventId = label.startId;
  plan.stopEventId = label.stopId;
  return plan;
}

void formatStartStopRecord(const RunPlanRec &plan, bool starting, const char *hostName, char *text,
                           size_t size) {
  // snprintf truncates to size, so a long label or host name shortens the record rather than
  // overrunning text.
  std::snprintf(text, size, starting ? "Starting %s on %s." : "Stopping %s on %s.", plan.label,
                hostName);
}

void launchIPCThread() {
  CONN_TRACE(6, MSG_RUN_ACTION_TRACE, "Entering launchIPCThread().");
  int64_t handle = execNewThread(ipcThreadEntry, nullptr);
  // A failed launch is logged but not fatal; the run goes on without the IPC handler.
  if (handle == -1)
    logConnectorError(MSG_THREAD_LAUNCH_FAILED, "launchIPCThread",
                      "execNewThread() failed attempting to start the stream IPC handler.");
  // Yields the processor so the new thread can start running before the caller continues.
  sched_yield();
  CONN_TRACE(6, MSG_RUN_ACTION_TRACE, "Leaving launchIPCThread(), message handle=0x%x.",
             static_cast<unsigned>(handle));
}

void launchBroadcastThread() {
  if (execNewThread(broadcastThreadEntry, nullptr) == -1)
    logConnectorError(MSG_THREAD_LAUNCH_FAILED, "launchBroadcastThread",
                      "execNewThread() failed attempting to start the windows message handler.");
}

void doListenMode() {
  // The plan is rebuilt from the current settings rather than passed in, so it matches what
  // ConnectorMain computed only while those settings are unchanged.
  RunPlanRec plan = planRun(getConnectorType(), getSwapTransportRole(), getConnectToQEV(),
                            getListenForQEV(), getSerialTunnelQEV());
  if (plan.startsBroadcastThread)
    launchBroadcastThread();
  if (plan.writesStartStopRecords)
    reportStartStopRecord(plan, true);
  // The stop record is written only after the accept loop returns, so both records bracket the
  // whole listening period.
  processConnections(getListenSocket());
  if (plan.writesStartStopRecords)
    reportStartStopRecord(plan, false);
}

int ConnectorMain() {
  RunPlanRec plan = planRun(getConnectorType(), getSwapTransportRole(), getConnectToQEV(),
                            getListenForQEV(), getSerialTunnelQEV());
  if (plan.startsIPCThread)
    launchIPCThread();
  // TLS is set up before the listen transport and before either mode starts.
  initOpenSSLContext(plan.role == TRANSPORT_ROLE_LISTEN ? 1 : 0, plan.tlsWaitMs);
  if (plan.role == TRANSPORT_ROLE_LISTEN)
    setupListenTransportComms();
  // The control files are published after the listen transport exists and before either mode runs.
  publishIPCControlFiles();
  // A NONE role runs neither mode and goes straight to the shutdown sequence.
  if (plan.role == TRANSPORT_ROLE_CONNECT)
    doConnectMode();
  else if (plan.role == TRANSPORT_ROLE_LISTEN)
    doListenMode();
  // The first argument 0 runs the shutdown sequence without ending the process, so the exit status
  // is returned to the caller.
  cleanupForExit(0, getExitStatus());
  return getExitStatus();
}
