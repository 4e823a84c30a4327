// connector/filters/stream_filters.cpp — the filters a circuit gets as it
// opens, and the room's entries in the engine's callback table.
//
// Only the command service's filters exist; the substitution and
// port-rewriting filters are not built yet, so other circuits carry their
// bytes unchanged.
#include "connector/filters/filters.h"

#include "connector/filters/cmd_filters.h"
#include "connector/filters/rule_sets.h"

namespace {
void installStreamFilters(TunnelRec &tunnel, VCRec &vc) { startCommandStreamFilters(tunnel, vc); }
} // namespace

void installFilterCallbacks(EngineCallbacks &callbacks) {
  callbacks.installStreamFilters = installStreamFilters;
  callbacks.copyFilterRuleSet = copyFilterRuleSet;
  callbacks.freeFilterRuleSet = freeFilterRuleSet;
}
