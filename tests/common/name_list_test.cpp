// Tests of name lists: suffix matches and non-matches (case, dots, blanks,
// empty entries, more items than a list keeps, a text longer than its
// buffer), the merge against a brute-force model, normalising, the stored
// match list, the list and line helpers, and random identifiers.
#include "utils/common/name_list.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <set>
#include <string>
#include <strings.h>
#include <vector>

#include "support/ipc_fixtures.h"
#include "utils/common/error_log.h"
#include "utils/common/identity.h"

namespace {

/// A parsed list freed at the end of the scope.
struct ParsedList {
  explicit ParsedList(const char *text) : list(parseNameList(text)) {}
  ~ParsedList() { freeNameList(list); }
  ParsedList(const ParsedList &) = delete;
  ParsedList &operator=(const ParsedList &) = delete;
  NameListRec *list;
};

int match(const char *given, const char *stored) {
  ParsedList g(given);
  ParsedList s(stored);
  return nameListsMatch(g.list, s.list);
}

/// "n01,n02,...": count items of the form prefix + two digits.
std::string numberedList(int count, const char *prefix) {
  std::string text;
  for (int i = 1; i <= count; ++i) {
    char item[32];
    std::snprintf(item, sizeof item, "%s%02d", prefix, i);
    text += (i > 1 ? "," : "") + std::string(item);
  }
  return text;
}

struct MatchCase {
  const char *given;
  const char *stored;
  int want;
};

const MatchCase kMatchCases[] = {
    {"example.com", "www.example.com", 1},              // a plain suffix
    {"EXAMPLE.COM", "www.Example.com", 1},              // case does not count
    {" Example.Com , other.org", "www.example.com", 1}, // trimmed, second item unrelated
    {"other.org", "www.example.com", 0},                // unrelated
    {"ample.com", "www.example.com", 1},                // no label boundary
    {"www.example.com", "www.example.com", 1},          // the whole name
    {".example.com", "www.example.com", 1},             // a leading dot is a character
    {".example.com", "example.com", 0},                 // longer than every stored item
    {"example.com.", "www.example.com", 0},             // a trailing dot is not the end
    {"example.co", "www.example.com", 0},               // a prefix of the ending is no suffix
    {"www.example", "www.example.com", 0},              // a beginning is no suffix
    {"c", "a,,b, ,c", 1},                               // empty entries in the stored list
    {",,, ,", "a,b", 1},                                // only empty entries: the empty list
    {"", "a,b", 1},                                     // the empty list matches
    {"x", "", 0},                                       // nothing stored
    {"x", " , ,", 0},                                   // nothing but empty entries stored
    {"zz,yy,b.lab", "host.a.lab,other", 0},             // several items, none a suffix
    {"zz,a.lab,aa", "other,host.A.LAB", 1},             // several items on both sides
    {"mid", "amid,bmid,cmid", 1},                       // equal endings in the stored list
    {"\tlab\t", "host.lab", 1},                         // TABs count as blanks
};

TEST(NameListTest, MatchTable) {
  for (const auto &c : kMatchCases) {
    SCOPED_TRACE(testing::Message() << "given=\"" << c.given << "\" stored=\"" << c.stored << "\"");
    EXPECT_EQ(match(c.given, c.stored), c.want);
  }
}

TEST(NameListTest, NullListsAndNullTexts) {
  ParsedList some("a");
  ParsedList none(nullptr);
  EXPECT_EQ(nameListsMatch(nullptr, some.list), 0);
  EXPECT_EQ(nameListsMatch(some.list, nullptr), 0);
  EXPECT_EQ(none.list->empty, 1);
  EXPECT_EQ(none.list->itemCount, 0u);
  EXPECT_EQ(nameListsMatch(none.list, some.list), 1);
  EXPECT_EQ(nameListsMatch(some.list, none.list), 0);
}

TEST(NameListTest, KeepsTheFirstSixteenItems) {
  std::string stored = numberedList(20, "name");
  ParsedList s(stored.c_str());
  EXPECT_EQ(s.list->itemCount, kNameListMaxItems);
  for (int i = 1; i <= 20; ++i) {
    char given[16];
    std::snprintf(given, sizeof given, "name%02d", i);
    SCOPED_TRACE(given);
    ParsedList g(given);
    EXPECT_EQ(nameListsMatch(g.list, s.list), i <= 16 ? 1 : 0);
  }
}

TEST(NameListTest, TextLongerThanItsBufferIsCut) {
  // Twelve items of 24 characters and their commas: 299 characters. Only
  // 255 are kept, so the eleventh item is cut to its first five characters
  // and the twelfth is gone.
  std::vector<std::string> items;
  std::string stored;
  for (char c = 'a'; c < 'a' + 12; ++c) {
    items.push_back(std::string(23, c) + "Z");
    stored += (stored.empty() ? "" : ",") + items.back();
  }
  ASSERT_GT(stored.size(), kNameListTextSize);
  ParsedList s(stored.c_str());
  EXPECT_EQ(s.list->textLength, int32_t(kNameListTextSize - 1));
  EXPECT_EQ(std::string(s.list->text), stored.substr(0, kNameListTextSize - 1));
  EXPECT_EQ(match(items[9].c_str(), stored.c_str()), 1);
  EXPECT_EQ(match(items[10].c_str(), stored.c_str()), 0);
  EXPECT_EQ(match(items[10].substr(0, 5).c_str(), stored.c_str()), 1);
  EXPECT_EQ(match(items[11].c_str(), stored.c_str()), 0);
  // A given list too long for the buffer is cut the same way.
  std::string given = std::string(300, 'q') + ",b";
  EXPECT_EQ(match(given.c_str(), "b"), 0);
}

TEST(NameListTest, ItemsAreReversedSortedAndMeasured) {
  ParsedList l(" Beta.lab ,, a ,alpha.LAB,Zed ");
  const NameListRec &r = *l.list;
  EXPECT_EQ(std::string(r.text), "Beta.lab,a,alpha.LAB,Zed");
  EXPECT_EQ(r.ownsText, 1);
  ASSERT_EQ(r.itemCount, 4u);
  std::vector<std::string> got;
  for (uint32_t i = 0; i < r.itemCount; ++i) {
    EXPECT_EQ(std::strlen(r.items[i]), r.itemLengths[i]);
    got.push_back(r.items[i]);
  }
  // Reversed, then ordered without regard to case.
  EXPECT_EQ(got, (std::vector<std::string>{"a", "BAL.ahpla", "bal.ateB", "deZ"}));
  EXPECT_EQ(r.shortest, 1u);
  EXPECT_EQ(r.longest, 9u);
}

// The merge against the obvious definition: some given item is a suffix of
// some stored item, ignoring case. Names come from a tiny alphabet so that
// shared endings, equal items and items that differ only in case are common.
TEST(NameListTest, MergeAgreesWithBruteForce) {
  const unsigned seed = 20261212;
  SCOPED_TRACE(testing::Message() << "seed=" << seed);
  std::mt19937 rng(seed);
  const char alphabet[] = "aAb.";
  auto randomItems = [&](std::vector<std::string> &items) {
    items.clear();
    size_t count = 1 + rng() % 20;
    for (size_t i = 0; i < count; ++i) {
      std::string item;
      size_t length = 1 + rng() % 5;
      for (size_t k = 0; k < length; ++k)
        item += alphabet[rng() % 4];
      items.push_back(item);
    }
  };
  auto join = [](const std::vector<std::string> &items) {
    std::string text;
    for (const auto &item : items)
      text += (text.empty() ? "" : ",") + item;
    return text;
  };
  auto isSuffix = [](const std::string &end, const std::string &name) {
    return end.size() <= name.size() &&
           ::strcasecmp(end.c_str(), name.c_str() + name.size() - end.size()) == 0;
  };
  std::vector<std::string> given;
  std::vector<std::string> stored;
  for (int round = 0; round < 3000; ++round) {
    randomItems(given);
    randomItems(stored);
    int want = 0;
    for (size_t i = 0; i < std::min(given.size(), kNameListMaxItems); ++i)
      for (size_t j = 0; j < std::min(stored.size(), kNameListMaxItems); ++j)
        if (isSuffix(given[i], stored[j]))
          want = 1;
    std::string g = join(given);
    std::string s = join(stored);
    SCOPED_TRACE(testing::Message() << "round " << round << " given=" << g << " stored=" << s);
    ASSERT_EQ(match(g.c_str(), s.c_str()), want);
  }
}

struct NormaliseCase {
  const char *text;
  size_t size;
  const char *want;
  int changed;
};

const NormaliseCase kNormaliseCases[] = {
    {"a,b", 256, "a,b", 0}, {" a , b ,, c ", 256, "a,b,c", 1},
    {",a,", 256, "a", 1},   {"\t \t", 256, "", 1},
    {"", 256, "", 0},       {"abcdef", 4, "abc", 1}, // cut to size - 1 characters
    {"ab,cd", 4, "ab", 1},                           // cut after a comma: the empty rest is dropped
    {"a b", 256, "a b", 0},                          // inner blanks stay
};

TEST(NameListTest, NormaliseCommaList) {
  for (const auto &c : kNormaliseCases) {
    SCOPED_TRACE(testing::Message() << "text=\"" << c.text << "\" size=" << c.size);
    char out[300];
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(normaliseCommaList(out, c.text, c.size), c.changed);
    EXPECT_STREQ(out, c.want);
    for (size_t i = std::strlen(c.want); i < c.size; ++i) {
      SCOPED_TRACE(i);
      ASSERT_EQ(out[i], '\0'); // size bytes cleared
    }
    EXPECT_EQ(out[c.size], 'x'); // nothing written past size
  }
  std::string longText(300, 'n');
  char out[kNameListTextSize];
  EXPECT_EQ(normaliseCommaList(out, longText.c_str(), sizeof out), 1);
  EXPECT_EQ(std::strlen(out), kNameListTextSize - 1);
  EXPECT_EQ(normaliseCommaList(nullptr, "a", 4), 0);
  EXPECT_EQ(normaliseCommaList(out, nullptr, 4), 0);
}

TEST(NameListTest, ReverseCopyWritesNoTerminator) {
  char out[8];
  std::memset(out, '*', sizeof out);
  reverseCopy("abcdef", out, 4);
  EXPECT_EQ(std::string(out, 8), "dcba****");
}

class ConfiguredNameListTest : public testing::Test {
protected:
  void SetUp() override {
    logToDir(dir);
    resetConfiguredNameListForTest();
  }
  void TearDown() override {
    setMatchList("", 1);
    resetConfiguredNameListForTest();
  }
  void store(const char *list) { setMatchList(list, std::strlen(list) + 1); }
  TempDir dir;
};

TEST_F(ConfiguredNameListTest, MatchesAgainstTheStoredList) {
  store("xyz.host.example");
  EXPECT_EQ(matchConfiguredNameList(" HOST.EXAMPLE , unrelated"), 1);
  EXPECT_EQ(matchConfiguredNameList("unrelated"), 0);
  EXPECT_EQ(matchConfiguredNameList(nullptr), 1);
}

TEST_F(ConfiguredNameListTest, EmptyStoredList) {
  EXPECT_EQ(matchConfiguredNameList("anything"), 0);
  EXPECT_EQ(matchConfiguredNameList(""), 1);
  EXPECT_EQ(matchConfiguredNameList(nullptr), 1);
}

TEST_F(ConfiguredNameListTest, StoredListIsParsedOnceAndOutlivesItsSource) {
  store("one.lab");
  EXPECT_EQ(matchConfiguredNameList("lab"), 1);
  // The kept list holds its own text: matching again after the first call's
  // buffers are gone reads only what the list owns (ASan checks), and a
  // later change of the setting is not seen until the list is read again.
  store("two.net");
  EXPECT_EQ(matchConfiguredNameList("one.lab"), 1);
  EXPECT_EQ(matchConfiguredNameList("net"), 0);
  resetConfiguredNameListForTest();
  EXPECT_EQ(matchConfiguredNameList("net"), 1);
}

struct ItemsInTextCase {
  const char *list;
  const char *text;
  int want;
};

const ItemsInTextCase kItemsInTextCases[] = {
    {"ab,cd", "xxabyycdzz", 1},
    {"ab,cd", "xxabyy", 0},
    {"ab", "xAByy", 0},    // case counts
    {"ab,,cd", "abcd", 0}, // an empty item
    {"ab,", "ab", 0},      // a trailing empty item
    {"ab", "", 1},         // empty text
    {"", "abc", 0},        // empty list
};

TEST(NameListTest, AllListItemsInText) {
  for (const auto &c : kItemsInTextCases) {
    SCOPED_TRACE(testing::Message() << "list=\"" << c.list << "\" text=\"" << c.text << "\"");
    EXPECT_EQ(allListItemsInText(c.list, c.text), c.want);
  }
  EXPECT_EQ(allListItemsInText(nullptr, "a"), 0);
  EXPECT_EQ(allListItemsInText("a", nullptr), 0);
  // An item longer than 255 characters is looked for by its first 255.
  std::string item(300, 'k');
  std::string text = std::string(255, 'k') + "-";
  EXPECT_EQ(allListItemsInText(item.c_str(), text.c_str()), 1);
}

TEST(NameListTest, SameOptionalString) {
  ParsedList a1("a,b");
  ParsedList a2(" a , b ");
  ParsedList c("c");
  EXPECT_EQ(sameOptionalString(a1.list, a2.list), 1);
  EXPECT_EQ(sameOptionalString(a1.list, c.list), 0);
  EXPECT_EQ(sameOptionalString(nullptr, c.list), 0);
  EXPECT_EQ(sameOptionalString(c.list, nullptr), 0);
  NameListRec noText1;
  NameListRec noText2;
  EXPECT_EQ(sameOptionalString(&noText1, &noText2), 1);
  EXPECT_EQ(sameOptionalString(&noText1, c.list), 0);
  EXPECT_EQ(sameOptionalString(c.list, &noText1), 0);
}

TEST(NameListTest, ReadsTrimmedAndDataLines) {
  std::string longLine(100, 'L');
  std::string text = "  first \t\n\n# comment\n \t \n\tsecond\n" + longLine + "\nlast";
  FILE *stream = ::fmemopen(text.data(), text.size(), "r");
  ASSERT_NE(stream, nullptr);
  char buffer[kTrimmedLineSize];
  const char *line = readTrimmedLine(stream, buffer);
  ASSERT_NE(line, nullptr);
  EXPECT_STREQ(line, "first");
  line = readTrimmedLine(stream, buffer);
  ASSERT_NE(line, nullptr);
  EXPECT_STREQ(line, "");
  line = readNextDataLine(stream, buffer); // skips the comment and the blank line
  ASSERT_NE(line, nullptr);
  EXPECT_STREQ(line, "second");
  line = readNextDataLine(stream, buffer); // a long line comes in 79-character pieces
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(std::string(line), longLine.substr(0, kTrimmedLineSize - 1));
  line = readNextDataLine(stream, buffer);
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(std::string(line), longLine.substr(kTrimmedLineSize - 1));
  line = readNextDataLine(stream, buffer);
  ASSERT_NE(line, nullptr);
  EXPECT_STREQ(line, "last");
  EXPECT_EQ(readNextDataLine(stream, buffer), nullptr);
  EXPECT_EQ(readTrimmedLine(stream, buffer), nullptr);
  EXPECT_EQ(readTrimmedLine(nullptr, buffer), nullptr);
  EXPECT_EQ(readTrimmedLine(stream, nullptr), nullptr);
  std::fclose(stream);
}

// ---------------------------------------------------------------------------
// Random identifiers.

/// A byte source that hands out a fixed script of 3-byte draws, then fails.
std::vector<std::vector<unsigned char>> scriptedDraws;
size_t nextDraw = 0;
int scriptedBytes(unsigned char *buffer, int count) {
  if (nextDraw >= scriptedDraws.size() || size_t(count) != scriptedDraws[nextDraw].size())
    return 0;
  std::memcpy(buffer, scriptedDraws[nextDraw++].data(), size_t(count));
  return 1;
}

class RandomIdTest : public testing::Test {
protected:
  void SetUp() override {
    logToDir(dir);
    nextDraw = 0;
    scriptedDraws.clear();
  }
  void TearDown() override { setRandomBytesSourceForTest(nullptr); }
  TempDir dir;
};

TEST_F(RandomIdTest, ValueComesFromTheGeneratorAndSkipsReservedValues) {
  scriptedDraws = {{0x00, 0x00, 0x00},
                   {0xFF, 0xFF, 0xFF},
                   {0x12, 0x34, 0x56},
                   {0x12, 0x34, 0x56},
                   {0x00, 0x00, 0x01}};
  setRandomBytesSourceForTest(scriptedBytes);
  uint32_t last = 7;
  EXPECT_EQ(nextRandomId(&last, 0xAB), 0xAB123456u);
  EXPECT_EQ(last, 0x123456u);
  // The same value as last time is drawn again.
  EXPECT_EQ(nextRandomId(&last, 0x01), 0x01000001u);
  EXPECT_EQ(last, 1u);
  EXPECT_EQ(readLog(dir).find("nextRandomId"), std::string::npos);
}

TEST_F(RandomIdTest, GeneratorFailureFallsBackToTheNextValueAndIsLogged) {
  setRandomBytesSourceForTest(scriptedBytes); // no draws: every call fails
  uint32_t last = 0xFFFFFD;
  EXPECT_EQ(nextRandomId(&last, 0x80), 0x80FFFFFEu);
  EXPECT_EQ(nextRandomId(&last, 0x80), 0x80000001u); // 0xFFFFFF and 0 are skipped
  EXPECT_EQ(last, 1u);
  std::string log = readLog(dir);
  EXPECT_NE(log.find("Error -10050:nextRandomId:"), std::string::npos) << log;
}

TEST_F(RandomIdTest, TlsGeneratorValues) {
  uint32_t last = 0;
  uint32_t seenOr = 0;
  uint32_t seenAnd = 0xFFFFFF;
  std::set<uint32_t> distinct;
  for (int i = 0; i < 20000; ++i) {
    uint32_t previous = last;
    uint32_t id = nextRandomId(&last, 0xC3);
    uint32_t value = id & 0xFFFFFF;
    ASSERT_EQ(id >> 24, 0xC3u);
    ASSERT_EQ(value, last);
    ASSERT_NE(value, 0u);
    ASSERT_NE(value, 0xFFFFFFu);
    ASSERT_NE(value, previous);
    seenOr |= value;
    seenAnd &= value;
    distinct.insert(value);
  }
  EXPECT_EQ(seenOr, 0xFFFFFFu);
  EXPECT_EQ(seenAnd, 0u);
  EXPECT_GT(distinct.size(), 19900u); // 24 random bits: a handful of repeats at most
  // Not the C library's generator: seeding it the same way twice does not
  // repeat the identifiers.
  std::vector<uint32_t> first;
  std::vector<uint32_t> second;
  std::srand(42);
  for (int i = 0; i < 4; ++i)
    first.push_back(nextRandomId(&last, 0));
  std::srand(42);
  for (int i = 0; i < 4; ++i)
    second.push_back(nextRandomId(&last, 0));
  EXPECT_NE(first, second);
  EXPECT_EQ(readLog(dir).find("nextRandomId"), std::string::npos);
}

TEST_F(RandomIdTest, NullLastIsAllowed) {
  uint32_t id = nextRandomId(nullptr, 0x05);
  EXPECT_EQ(id >> 24, 0x05u);
  EXPECT_NE(id & 0xFFFFFF, 0u);
  EXPECT_NE(id & 0xFFFFFF, 0xFFFFFFu);
}

} // namespace
