// connector/peers/peers.h — the peers room: how the connector talks to what
// runs beside it on this host and on the LAN. The IPC message loop with the
// sibling daemons (ipc_loop.h), broadcast discovery (broadcast.h), companion
// programs (companions.h) and the service events and activity reports of
// circuits (service_events.h).
//
// May call: filters, transport, the engine, base and the shared runtime and
// messaging libraries; never process. The engine reaches this room only
// through its callback table, which installPeerCallbacks fills.
#pragma once

#include "connector/engine/engine_callbacks.h"

/// Puts this room's companion, event and IPC-notice operations into
/// |callbacks|.
void installPeerCallbacks(EngineCallbacks &callbacks);
