// Tests of the substitution rule sets: how the three comma lists become
// rules, and how rules rewrite a region in place without changing its length.
#include "connector/filters/rule_sets.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// A comparable copy of a parsed rule. The defaulted operator== compares from, tag and to in that
// order, so whole vectors of rules can be checked with one EXPECT_EQ.
struct Rule {
  std::string from, tag, to;
  bool operator==(const Rule &) const = default;
};

// Keeps only the three texts of each rule and drops the active flag, so the tests check that flag
// on its own.
std::vector<Rule> rulesOf(const std::vector<FilterRuleRec> &rules) {
  std::vector<Rule> out;
  for (const auto &r : rules)
    out.push_back({r.from, r.tag, r.to});
  return out;
}

// Takes the text by value, so the caller's string is untouched. doRemapPorts rewrites this copy's
// bytes in place over text.size() bytes. Because replacements keep their length, the returned
// string has the same size as the input.
std::string remap(std::string text, const FilterRuleSetRec *set) {
  doRemapPorts(reinterpret_cast<std::byte *>(text.data()), text.size(), set);
  return text;
}

// One build case: the three comma lists passed in, and the rules expected in the everywhere list
// and in the tag list.
struct BuildCase {
  const char *name;
  const char *from, *tag, *to;
  std::vector<Rule> everywhere, tagged;
};

// Items are paired by position. In the short-tag-list case, 1 pairs with tag A and goes to
// tagRules, stored as "a". Items 2 and 3 have no tag item, so they go to the everywhere list. The
// IMG case shows the same lowercasing.
TEST(RuleSetsTest, BuildWalksTheThreeListsInStep) {
  // A 300-character item, which the last case expects to be cut to its first 255 characters.
  const std::string longItem(300, '7');
  const BuildCase cases[] = {
      {"everywhere", "80,443", "", "180,444", {{"80", "", "180"}, {"443", "", "444"}}, {}},
      {"tags", "80,443", "a,img", "90,543", {}, {{"80", "a", "90"}, {"443", "img", "543"}}},
      {"empty item in the middle is a rule",
       "a,,b",
       "",
       "x,y,z",
       {{"a", "", "x"}, {"", "", "y"}, {"b", "", "z"}},
       {}},
      {"trailing comma ends the walk", "80,", "", "90,91", {{"80", "", "90"}}, {}},
      {"short tag list: the rest apply everywhere",
       "1,2,3",
       "A",
       "4,5,6",
       {{"2", "", "5"}, {"3", "", "6"}},
       {{"1", "a", "4"}}},
      {"empty tag item applies everywhere",
       "1,2",
       ",IMG",
       "3,4",
       {{"1", "", "3"}},
       {{"2", "img", "4"}}},
      {"short to list ends the walk", "1,2,3", "", "4", {{"1", "", "4"}}, {}},
      {"empty from list", "", "a", "1", {}, {}},
      {"texts are cut to 255", longItem.c_str(), "", "1", {{std::string(255, '7'), "", "1"}}, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    FilterRuleSetRec *set = buildFilterRuleSet(c.from, c.tag, c.to);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(rulesOf(set->everywhereRules), c.everywhere);
    EXPECT_EQ(rulesOf(set->tagRules), c.tagged);
    // Every tag rule starts inactive, and a new set starts outside any tag.
    for (const auto &r : set->tagRules)
      EXPECT_EQ(r.active, 0);
    EXPECT_EQ(set->insideTag, 0);
    // freeFilterRuleSet returns nullptr, so a caller can assign its result back to the pointer it
    // freed.
    EXPECT_EQ(freeFilterRuleSet(set), nullptr);
  }
}

// A null list in any of the three positions gives no set. Copying or freeing a null set also
// returns nullptr.
TEST(RuleSetsTest, NullListGivesNoSet) {
  EXPECT_EQ(buildFilterRuleSet(nullptr, "", "1"), nullptr);
  EXPECT_EQ(buildFilterRuleSet("1", nullptr, "1"), nullptr);
  EXPECT_EQ(buildFilterRuleSet("1", "", nullptr), nullptr);
  EXPECT_EQ(copyFilterRuleSet(nullptr), nullptr);
  EXPECT_EQ(freeFilterRuleSet(nullptr), nullptr);
}

TEST(RuleSetsTest, CopyIsDeepAndKeepsItsOwnFlags) {
  // Tag list "a,": 80 becomes a rule tagged a, and 443 has an empty tag item, so it becomes an
  // everywhere rule.
  FilterRuleSetRec *set = buildFilterRuleSet("80,443", "a,", "90,543");
  set->tagRules[0].active = 1;
  set->insideTag = 1;
  // The copy takes the flags as they stand at copy time, not as freshly built.
  FilterRuleSetRec *copy = copyFilterRuleSet(set);
  ASSERT_NE(copy, nullptr);
  ASSERT_NE(copy, set);
  EXPECT_EQ(rulesOf(copy->tagRules), rulesOf(set->tagRules));
  EXPECT_EQ(rulesOf(copy->everywhereRules), rulesOf(set->everywhereRules));
  EXPECT_EQ(copy->tagRules[0].active, 1);
  EXPECT_EQ(copy->insideTag, 1);
  // Clearing the copy's flags must leave the original's flags set, which shows each set holds its
  // own flags.
  copy->tagRules[0].active = 0;
  copy->insideTag = 0;
  EXPECT_EQ(set->tagRules[0].active, 1);
  EXPECT_EQ(set->insideTag, 1);
  // The original is freed before the copy is used, so the copy must own its rule texts.
  freeFilterRuleSet(set);
  // The copy outlives the original (a circuit outlives a released entry).
  EXPECT_EQ(remap("x:443", copy), "x:543");
  freeFilterRuleSet(copy);
}

// The result field is the expected return value: 1 when at least one replacement was made, 0
// otherwise.
struct ReplaceCase {
  const char *name;
  const char *text, *from, *to;
  int result;
  const char *want;
};

// In "matches do not overlap", "aa" matches at 0, and the search resumes at 2, where only one "a"
// is left, giving "bca". In "8080", the matches at 0 and 2 are found in the source text, so a
// written "08" cannot create or hide a match.
TEST(RuleSetsTest, PortStringReplace) {
  const ReplaceCase cases[] = {
      {"every occurrence", "80 x80 80", "80", "90", 1, "90 x90 90"},
      {"matches do not overlap", "aaa", "aa", "bc", 1, "bca"},
      {"found in the unchanged text", "8080", "80", "08", 1, "0808"},
      {"lengths differ", "80 80", "80", "180", 0, "80 80"},
      {"no occurrence", "81", "80", "90", 0, "81"},
      {"empty from and to end at once", "abc", "", "", 0, "abc"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The search reads c.text, and the writes go to target at the same offsets, so both start out
    // equal.
    std::string target = c.text;
    EXPECT_EQ(
        doPortStringReplace(c.text, reinterpret_cast<std::byte *>(target.data()), c.from, c.to),
        c.result);
    EXPECT_EQ(target, c.want);
  }
  // A null source, target, from or to returns 0 and writes nothing, as the final check on target
  // shows.
  std::string target = "80";
  auto *bytes = reinterpret_cast<std::byte *>(target.data());
  EXPECT_EQ(doPortStringReplace(nullptr, bytes, "80", "90"), 0);
  EXPECT_EQ(doPortStringReplace("80", nullptr, "80", "90"), 0);
  EXPECT_EQ(doPortStringReplace("80", bytes, nullptr, "90"), 0);
  EXPECT_EQ(doPortStringReplace("80", bytes, "80", nullptr), 0);
  EXPECT_EQ(target, "80");
}

TEST(RuleSetsTest, RemapAppliesRulesToTheUnchangedRegion) {
  // Each rule sees the region as it came: 80 -> 81 does not feed 81 -> 82.
  FilterRuleSetRec *chain = buildFilterRuleSet("80,81", "", "81,82");
  EXPECT_EQ(remap("80 81", chain), "81 82");
  freeFilterRuleSet(chain);
  // Where replacements overlap, the later rule's bytes stand.
  FilterRuleSetRec *overlap = buildFilterRuleSet("8081,081", "", "1111,222");
  EXPECT_EQ(remap("x8081y", overlap), "x1222y");
  freeFilterRuleSet(overlap);
  // A NUL byte ends the search.
  FilterRuleSetRec *set = buildFilterRuleSet("80", "", "90");
  // Only the 80 before the NUL becomes 90. The 80 after the NUL stays as it is.
  EXPECT_EQ(remap(std::string("80\0 80", 6), set), std::string("90\0 80", 6));
  // Larger than the stack copy: the whole region is still searched.
  std::string big(4000, '.');
  // Matches near both ends of the 4000-byte region, at offsets 5 and 3990, must both be replaced.
  big.replace(5, 2, "80");
  big.replace(3990, 2, "80");
  std::string want = big;
  want.replace(5, 2, "90");
  want.replace(3990, 2, "90");
  EXPECT_EQ(remap(big, set), want);
  // Nothing to do.
  doRemapPorts(nullptr, 4, set);
  // A null set leaves the text as it came.
  EXPECT_EQ(remap("80", nullptr), "80");
  freeFilterRuleSet(set);
}

// The rule 80->90 is tagged a, so it applies only while that rule's active flag is 1. The rule
// 443->444 is an everywhere rule, so it applies in both calls.
TEST(RuleSetsTest, TagRulesApplyOnlyWhileActive) {
  FilterRuleSetRec *set = buildFilterRuleSet("80,443", "a,", "90,444");
  EXPECT_EQ(remap("80 443", set), "80 444");
  set->tagRules[0].active = 1;
  EXPECT_EQ(remap("80 443", set), "90 444");
  freeFilterRuleSet(set);
}

} // namespace
