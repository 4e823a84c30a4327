// connector/filters/rule_sets.h — substitution rule sets: the text
// replacements a circuit's rewriting filters apply.
//
// Not built yet: no rule set is ever made, so copies are null.
#pragma once

#include "connector/engine/tunnel_records.h"

/// Deep copy of a rule set (null for null) and its release.
FilterRuleSetRec *copyFilterRuleSet(const FilterRuleSetRec *rules);
void freeFilterRuleSet(FilterRuleSetRec *rules);
