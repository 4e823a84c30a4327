// Tests of bit sets, character classes and validation.
#include "utils/common/char_class.h"

#include <gtest/gtest.h>
#include <string>

#include "support/runtime_fixtures.h"

namespace {

// One row of the notation table: every byte of in must belong to the class written as classText
// and every byte of out must not; each string stops at its NUL, so a NUL byte is never tried this
// way.
struct ClassCase {
  const char *classText;
  const char *in;
  const char *out;
};

// The rows cover ranges, a class followed by more text, escapes, a leading dash, an unclosed
// bracket and a reversed range; membership is asked of the class text itself through charInClass,
// with no parsed set.
TEST(CharClass, NotationTable) {
  const ClassCase cases[] = {
      {"[a-c]+[x]", "abcx", "dwy-"},
      {"[a-z]-[b]", "acz", "bB"},
      {"[%-z]", "%-z", "ay&"},
      {"\\101-Z", "A2Z9M@", "1[a"},
      {"[\\s\\T\\N\\r\\b]", " \t\n\r\b", "sTN"},
      {"[\\7\\101\\0101\\400]", "\7AA", "\1 0"},
      {"[-a]", "-a", "b"},
      {"[ab\\", "ab\\", "c"},
      {"[z-a]", "za-", "b"},
      {"[a]x[b]", "a", "bx"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.classText);
    for (const char *p = c.in; *p != '\0'; ++p)
      EXPECT_EQ(charInClass(static_cast<unsigned char>(*p), c.classText), 1) << "'" << *p << "'";
    for (const char *p = c.out; *p != '\0'; ++p)
      EXPECT_EQ(charInClass(static_cast<unsigned char>(*p), c.classText), 0) << "'" << *p << "'";
  }
}

// Both validation classes must accept exactly bytes 32 through 127 and reject the other 224,
// whether asked through the parsed bit set or through the class text.
TEST(CharClass, ValidationClassesHoldPrintableAsciiAndDelOnly) {
  for (const char *classText : {kTextClass, kPathClass}) {
    // The set returned here belongs to the caller, which releases it with freeBitSet once the byte
    // loop ends.
    BitSetRec *set = parseCharClass(classText);
    for (int ch = 0; ch < 256; ++ch) {
      bool want = ch >= 32 && ch <= 127;
      EXPECT_EQ(testBit(static_cast<uint32_t>(ch), set), want ? 1 : 0)
          << classText << " byte " << ch;
      EXPECT_EQ(charInClass(static_cast<unsigned char>(ch), classText), want ? 1 : 0);
    }
    freeBitSet(set);
  }
}

// newBitSet(10) gives bits 0 to 9: setBit returns 1 inside that range and 0 for index 10, testBit
// reports 0 past the end, and a null set is refused by setBit and accepted by freeBitSet.
TEST(BitSet, BoundsAreChecked) {
  BitSetRec *set = newBitSet(10);
  EXPECT_EQ(setBit(9, set, 1), 1);
  EXPECT_EQ(setBit(10, set, 1), 0);
  EXPECT_EQ(testBit(9, set), 1);
  EXPECT_EQ(testBit(10, set), 0);
  EXPECT_EQ(setBit(9, set, 0), 1);
  EXPECT_EQ(testBit(9, set), 0);
  const int list[] = {1, 3, 0};
  setBitsFromList(list, set);
  EXPECT_EQ(testBit(3, set), 1);
  EXPECT_EQ(setBit(0, nullptr, 1), 0);
  freeBitSet(set);
  freeBitSet(nullptr);
}

// Both validators return -1 for null or empty, -3 when too long, -4 for a byte outside their class
// and 0 otherwise; text allows 254 characters but not 255, a path 271 but not 272.
TEST(Validate, CodesTable) {
  std::string text254(254, 'a');
  std::string text255(255, 'a');
  std::string path271(271, 'p');
  std::string path272(272, 'p');
  struct Case {
    const char *text;
    int wantText;
    int wantPath;
  } cases[] = {
      {nullptr, -1, -1},        {"", -1, -1},
      {text254.c_str(), 0, 0},  {text255.c_str(), -3, 0},
      {path271.c_str(), -3, 0}, {path272.c_str(), -3, -3},
      {"tab\there", -4, -4},    {"caf\xc3\xa9", -4, -4},
      {"line\n", -4, -4},       {"ok ~!\"'{}[]\\", 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text != nullptr ? std::string(c.text).substr(0, 20) : "NULL");
    EXPECT_EQ(validateText(c.text), c.wantText);
    EXPECT_EQ(validatePathText(c.text), c.wantPath);
  }
  EXPECT_EQ(validateString("anything\t", 0, ""), 0) << "no class, no limit";
}

TEST(Validate, EnvironmentValues) {
  // The error starts at 99 so each check shows the call wrote its code: -2 unset, 0 with the
  // value, -4 control byte, -3 for 300 bytes, -1 empty name.
  int error = 99;
  {
    EnvGuard env("RUNTIME_TEST_VALUE", nullptr);
    EXPECT_EQ(getValidatedEnvText("RUNTIME_TEST_VALUE", &error), nullptr);
    EXPECT_EQ(error, -2);
  }
  {
    EnvGuard env("RUNTIME_TEST_VALUE", "xterm-256color");
    EXPECT_STREQ(getValidatedEnvText("RUNTIME_TEST_VALUE", &error), "xterm-256color");
    EXPECT_EQ(error, 0);
  }
  {
    EnvGuard env("RUNTIME_TEST_VALUE", "bad\x01value");
    EXPECT_EQ(getValidatedEnvPath("RUNTIME_TEST_VALUE", &error), nullptr);
    EXPECT_EQ(error, -4);
  }
  {
    std::string longValue(300, 'v');
    EnvGuard env("RUNTIME_TEST_VALUE", longValue.c_str());
    EXPECT_EQ(getValidatedEnvPath("RUNTIME_TEST_VALUE", &error), nullptr);
    EXPECT_EQ(error, -3);
  }
  EXPECT_EQ(getValidatedEnv("", 10, kTextClass, &error), nullptr);
  EXPECT_EQ(error, -1);
}

} // namespace
