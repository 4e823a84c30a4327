// connector/filters/filters.h — the filters room: what runs on a circuit's
// bytes as they pass through the engine's hoses: the command-stream filters
// (the session decision, what the host learns of the session, the remote
// side's rewriting of service addresses), the dynamic services they announce,
// the substitution rule sets, and the FTP and HTML rewriting filters.
//
// May call: the engine, base and the shared runtime and messaging libraries;
// never transport, peers or process. The engine reaches this room only
// through its callback table, which installFilterCallbacks fills.
#pragma once

#include "connector/engine/engine_callbacks.h"

/// Puts this room's stream-filter and rule-set operations into |callbacks|.
void installFilterCallbacks(EngineCallbacks &callbacks);
