// connector/filters/rule_sets.cpp — substitution rule sets (not built yet).
#include "connector/filters/rule_sets.h"

FilterRuleSetRec *copyFilterRuleSet(const FilterRuleSetRec *) { return nullptr; }
void freeFilterRuleSet(FilterRuleSetRec *) {}
