// connector/process/run_action.h — roles, modes and the run action.
//
// The transport role comes from the connector type and the swap flag:
//
//   type \ swap     0            1
//   0 (host)        listening    connecting
//   1 (remote)      connecting   listening
#pragma once

#include <cstddef>

enum TransportRole : int { TRANSPORT_ROLE_NONE = 0, TRANSPORT_ROLE_LISTEN, TRANSPORT_ROLE_CONNECT };

/// The role for a connector type and swap flag; NONE for any other values.
TransportRole getTransportRole(int connectorType, int swapTransportRole);

/// What a run does, as decided by the type, the swap flag and the mode flags.
struct RunPlanRec {
  TransportRole role = TRANSPORT_ROLE_NONE;
  bool startsIPCThread = false;       // host type, or any central-server flag
  bool startsBroadcastThread = false; // host type in the listening role
  bool writesStartStopRecords = false;
  int tlsWaitMs = 0;           // 20000 with any central-server flag
  const char *label = nullptr; // first %s of the start and stop records
  int startEventId = 0;
  int stopEventId = 0;
};
RunPlanRec planRun(int connectorType, int swapTransportRole, int connectToQEV, int listenForQEV,
                   int serialTunnelQEV);

/// Formats "Starting %s on %s." or "Stopping %s on %s." into text (1024 bytes).
void formatStartStopRecord(const RunPlanRec &plan, bool starting, const char *hostName, char *text,
                           size_t size);

/// The run action: IPC thread, TLS, the transport in the role's way, the
/// control files, then connecting or listening until the connector stops;
/// then the shutdown sequence without exit. Returns exitStatus.
int ConnectorMain();
/// The listening role's tail: broadcast thread, start record, accept loop,
/// stop record (the thread and records on the host side only).
void doListenMode();
void launchIPCThread();
void launchBroadcastThread();
