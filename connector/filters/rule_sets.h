// connector/filters/rule_sets.h — substitution rule sets: the same-length text
// replacements that the HTML filter applies to a dynamic service's pages.
//
// Owns: nothing global. A ServiceRec may own one set (made by the remote
// side's dynamic registration); each circuit bound to it owns a deep copy,
// whose active flags and inside-tag flag are that circuit's own. Everything
// here runs on the tunnel's own thread.
//
// Contract: a rule replaces its from text by its to text only when the two
// have the same length, so a region never changes its length. Every rule
// searches the region as it was before any rule ran (where replacements
// overlap, the later rule's bytes stand), and the search stops at the
// region's first NUL byte. A rule with an empty from text does nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "connector/engine/tunnel_records.h"

/// Longest text of a rule, NUL excluded.
constexpr size_t kFilterTextMax = 255;

struct FilterRuleRec {
  int32_t active = 0; // a tag rule in force; rules that apply everywhere ignore it
  char from[kFilterTextMax + 1] = {};
  char tag[kFilterTextMax + 1] = {}; // lower case; empty: applies everywhere
  char to[kFilterTextMax + 1] = {};
  size_t fromLength = 0; // of the from text: pieces shorter than it are skipped
};

struct FilterRuleSetRec {
  std::vector<FilterRuleRec> everywhereRules;
  std::vector<FilterRuleRec> tagRules;
  int32_t insideTag = 0; // between a '<' and the '>' that ends it
};

/// Walks the three comma lists in step, one rule per from item: a rule whose
/// tag item is non-empty applies only inside that HTML tag, the others
/// everywhere. The walk ends when the from list ends (a trailing ',' ends
/// it too) or the to list is exhausted; an exhausted tag list makes every
/// further rule apply everywhere. Texts are cut to 255 characters. Null when
/// any list is null.
FilterRuleSetRec *buildFilterRuleSet(const char *fromList, const char *tagList, const char *toList);
/// Deep copy of a rule set (null for null).
FilterRuleSetRec *copyFilterRuleSet(const FilterRuleSetRec *rules);
/// Frees the set; null is allowed. Returns null.
FilterRuleSetRec *freeFilterRuleSet(FilterRuleSetRec *rules);

/// One rule: each occurrence of |from| in the NUL-terminated |searchText|,
/// left to right and not overlapping, is overwritten in |target| (at the same
/// offset) by |to|. 1 when something was replaced; 0 when nothing was, when
/// an argument is null, when |from| is empty or when the lengths differ.
int doPortStringReplace(const char *searchText, std::byte *target, const char *from,
                        const char *to);
/// Applies every everywhere rule, then every active tag rule, to the region
/// in place.
void doRemapPorts(std::byte *region, size_t length, const FilterRuleSetRec *rules);
