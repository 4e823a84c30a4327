// connector/filters/stream_filters.cpp — the filters a circuit gets as it
// opens, and the room's entries in the engine's callback table.
#include "connector/filters/filters.h"

#include "connector/filters/cmd_filters.h"
#include "connector/filters/rewrite_filters.h"
#include "connector/filters/rule_sets.h"

namespace {

void installStreamFilters(TunnelRec &tunnel, VCRec &vc) {
  startCommandStreamFilters(tunnel, vc);
  startRewriteFilters(tunnel, vc);
}

void releaseRuleSet(FilterRuleSetRec *rules) { freeFilterRuleSet(rules); }

} // namespace

void installFilterCallbacks(EngineCallbacks &callbacks) {
  callbacks.installStreamFilters = installStreamFilters;
  callbacks.copyFilterRuleSet = copyFilterRuleSet;
  callbacks.freeFilterRuleSet = releaseRuleSet;
}
