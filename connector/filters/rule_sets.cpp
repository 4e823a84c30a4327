// connector/filters/rule_sets.cpp — substitution rule sets (see rule_sets.h).
#include "connector/filters/rule_sets.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>

#include "utils/common/text.h"

namespace {

/// A cursor over one comma list: the current item runs to the next ',' or to
/// the end; past the last item the list is exhausted.
struct ListCursor {
  const char *at;
  bool exhausted = false;

  std::string_view item() const {
    if (exhausted)
      return {};
    const char *comma = std::strchr(at, ',');
    return {at, comma != nullptr ? size_t(comma - at) : std::strlen(at)};
  }
  void next() {
    if (exhausted)
      return;
    const char *comma = std::strchr(at, ',');
    if (comma != nullptr)
      at = comma + 1;
    else
      exhausted = true;
  }
};

} // namespace

FilterRuleSetRec *buildFilterRuleSet(const char *fromList, const char *tagList,
                                     const char *toList) {
  if (fromList == nullptr || tagList == nullptr || toList == nullptr)
    return nullptr;
  auto *set = new FilterRuleSetRec;
  ListCursor from{fromList}, tag{tagList}, to{toList};
  while (!from.exhausted && *from.at != '\0' && !to.exhausted) {
    std::string_view tagItem = tag.item();
    FilterRuleRec rule;
    copyText(rule.from, from.item());
    rule.fromLength = std::strlen(rule.from);
    copyText(rule.to, to.item());
    if (!tagItem.empty()) {
      copyText(rule.tag, tagItem);
      strToLower(rule.tag);
      set->tagRules.push_back(rule);
    } else {
      set->everywhereRules.push_back(rule);
    }
    from.next();
    tag.next();
    to.next();
  }
  return set;
}

FilterRuleSetRec *copyFilterRuleSet(const FilterRuleSetRec *rules) {
  return rules == nullptr ? nullptr : new FilterRuleSetRec(*rules);
}

FilterRuleSetRec *freeFilterRuleSet(FilterRuleSetRec *rules) {
  delete rules;
  return nullptr;
}

int doPortStringReplace(const char *searchText, std::byte *target, const char *from,
                        const char *to) {
  if (searchText == nullptr || target == nullptr || from == nullptr || to == nullptr)
    return 0;
  size_t n = std::strlen(from);
  // An empty from text would match everywhere without moving on.
  if (n == 0 || std::strlen(to) != n)
    return 0;
  int replaced = 0;
  for (const char *hit = std::strstr(searchText, from); hit != nullptr;
       hit = std::strstr(hit + n, from)) {
    std::memcpy(target + (hit - searchText), to, n);
    replaced = 1;
  }
  return replaced;
}

void doRemapPorts(std::byte *region, size_t length, const FilterRuleSetRec *rules) {
  if (region == nullptr || rules == nullptr || length == 0 ||
      (rules->everywhereRules.empty() && rules->tagRules.empty()))
    return;
  // The pieces of a data packet fit the stack copy; only larger ones (a
  // hostile peer's oversized payload) take the heap.
  char local[512];
  std::vector<char> heap;
  char *copy = local;
  if (length > sizeof local - 2) {
    heap.assign(length + 2, '\0');
    copy = heap.data();
  }
  std::memcpy(copy, region, length);
  copy[length] = '\0';
  // Most pieces of markup are shorter than a port number.
  for (const FilterRuleRec &rule : rules->everywhereRules)
    if (rule.fromLength <= length)
      doPortStringReplace(copy, region, rule.from, rule.to);
  for (const FilterRuleRec &rule : rules->tagRules)
    if (rule.active != 0 && rule.fromLength <= length)
      doPortStringReplace(copy, region, rule.from, rule.to);
}
