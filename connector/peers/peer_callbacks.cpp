// connector/peers/peer_callbacks.cpp — this room's entries in the engine's
// callback table.
#include "connector/peers/companions.h"
#include "connector/peers/ipc_loop.h"
#include "connector/peers/peers.h"
#include "connector/peers/service_events.h"

// Fills six entries of the table with this room's functions (the activity report, the companion
// launch and daemon check, and the three IPC notices of ipc_loop.h); every other entry is left as
// it was.
void installPeerCallbacks(EngineCallbacks &callbacks) {
  callbacks.reportServiceActivity = reportServiceActivity;
  callbacks.launchCompanion = launchCompanion;
  callbacks.isDaemonRunning = isCompanionDaemonRunning;
  callbacks.notifyNextSessionPort = notifyNextSessionPort;
  callbacks.sendRemoteUserMessage = sendRemoteUserMessage;
  callbacks.notifyConnectionCount = notifyConnectionCount;
}
