// Tests of the text and path helpers.
#include "utils/common/text.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include "support/runtime_fixtures.h"
#include "utils/common/error_log.h"
#include "utils/common/memory.h"

namespace {

TEST(CopyText, ClearsCutsAndTerminates) {
  char buf[8];
  std::memset(buf, 'z', sizeof buf);
  // copyText takes the whole array as a span and fills all 8 bytes, so the 'z' bytes past "abc"
  // are zeroed too.
  copyText(buf, "abc");
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(buf[7], '\0') << "cleared over the whole size";
  std::string longText(5000, 'q');
  // A text longer than the buffer is cut to the size minus one, here 7 characters, plus the
  // terminator.
  copyText(buf, longText);
  EXPECT_EQ(std::string(buf), std::string(7, 'q'));
  // An empty span has nowhere to write, and the call must simply return.
  copyText(std::span<char>(), "nothing to write into");
}

TEST(BoundedCopy, SafeStrncpyAndSafeStrcat) {
  char buf[16];
  std::memset(buf, 'z', sizeof buf);
  // The count is the number of characters copied before the terminator is added: 5 gives "01234".
  // A negative count gives an empty string.
  safeStrncpy(buf, "0123456789", 5);
  EXPECT_STREQ(buf, "01234");
  safeStrncpy(buf, "abc", -3);
  EXPECT_STREQ(buf, "");

  char cat[8] = "abcde";
  // The limit 7 covers the whole result: "abcde" already has 5, so only "XY" of "XYZ" fits.
  safeStrcat(cat, "XYZ", 7);
  EXPECT_STREQ(cat, "abcdeXY");
  // With 7 characters already present, nothing more is appended.
  safeStrcat(cat, "more", 7);
  EXPECT_STREQ(cat, "abcdeXY") << "full: unchanged";
}

TEST(Duplicate, StrDupLenCopiesAShortTextSafely) {
  char *copy = strDupLen("ab", 10);
  EXPECT_STREQ(copy, "ab");
  // Copies from strDupLen and connStrDup are released with connFree.
  connFree(copy);
  // strDup passes null through, while connStrDup below turns null into an empty string.
  EXPECT_EQ(strDup(nullptr), nullptr);
  char *cut = connStrDup("abcdef", 3);
  EXPECT_STREQ(cut, "abc");
  connFree(cut);
  char *empty = connStrDup(nullptr, 10);
  EXPECT_STREQ(empty, "");
  connFree(empty);
}

struct TokenCase {
  const char *text;
  const char *separators;
  int max;
  const char *wantToken; // nullptr: NULL result
  const char *wantRest;
};

TEST(GetTokenUntil, Table) {
  // A null wantToken means the call must return null; otherwise out holds the token and the
  // returned pointer is the rest. Leading blanks that are separators are skipped, a separator at
  // the start gives an empty token, a token longer than max fails, and a blank that is not a
  // separator stays in the token.
  const TokenCase cases[] = {
      {"=value", " \t#=", 100, "", "=value"},
      {"  key = v", " \t#=", 100, "key", " = v"},
      {"   \t ", " \t#=", 100, nullptr, nullptr},
      {"longtoken=1", "=", 4, nullptr, nullptr},
      {"word", "=", 100, "word", ""},
      {"value  #c", "#\t", 100, "value  ", "#c"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    // 101 bytes hold the largest max used, 100, plus its terminator.
    char out[101];
    const char *rest = getTokenUntil(out, c.text, c.max, c.separators);
    if (c.wantToken == nullptr) {
      EXPECT_EQ(rest, nullptr);
    } else {
      ASSERT_NE(rest, nullptr);
      EXPECT_STREQ(out, c.wantToken);
      EXPECT_STREQ(rest, c.wantRest);
    }
  }
}

TEST(Paths, Table) {
  char out[64];
  // A name without a slash is returned as it is, and "/etc" gives the root; an out of 8 bytes, too
  // small for the directory, gives null.
  EXPECT_STREQ(getDirName("name", out, sizeof out), "name");
  EXPECT_STREQ(getDirName("/etc", out, sizeof out), "/");
  EXPECT_STREQ(getDirName("/etc/x", out, sizeof out), "/etc");
  EXPECT_EQ(getDirName("/a/very/long/directory/name/x", out, 8), nullptr);
  EXPECT_STREQ(getBaseName("/a/b/c"), "c");
  EXPECT_STREQ(getBaseName("c"), "c");
  // The leading slash and the first component are dropped; a path with one component gives that
  // component without its slash.
  EXPECT_STREQ(skipFirstPathComponent("/a/b/c", out, sizeof out), "b/c");
  EXPECT_STREQ(skipFirstPathComponent("/a", out, sizeof out), "a");
  EXPECT_STREQ(stripDevPrefix("/dev/tty1"), "tty1");
  EXPECT_STREQ(stripDevPrefix("tty1"), "tty1");
  EXPECT_STREQ(addDevPrefix("tty1", out, sizeof out), "/dev/tty1");
  // A path already under /dev is kept rather than prefixed again, then cut to fit in 7 bytes.
  EXPECT_STREQ(addDevPrefix("/dev/tty1", out, 7), "/dev/t");

  // A path made only of slashes becomes empty, while "/x", which has none at its end, stays as it
  // is.
  for (auto [in, want] : {std::pair{"a/b///", "a/b"}, {"///", ""}, {"/x", "/x"}}) {
    char path[16];
    std::strcpy(path, in);
    stripTrailingSlashes(path);
    EXPECT_STREQ(path, want);
  }
}

TEST(Edit, InsertDeleteTrimCenter) {
  char text[12] = "abcdef";
  // Deleting at the text's length is refused with 0; a count past the end deletes up to the end
  // and returns 1.
  EXPECT_EQ(deleteChars(text, 6, 1), 0) << "at the length";
  EXPECT_EQ(deleteChars(text, 4, 9), 1);
  EXPECT_STREQ(text, "abcd");
  // Inserts three '-' at index 2; the refusals below (too long for the 12-byte buffer, or a
  // position past the length) return null and leave the text unchanged.
  EXPECT_NE(insertChars(text, sizeof text, '-', 2, 3), nullptr);
  EXPECT_STREQ(text, "ab---cd");
  EXPECT_EQ(insertChars(text, sizeof text, '-', 2, 5), nullptr) << "would not fit";
  EXPECT_EQ(insertChars(text, sizeof text, '-', 9, 1), nullptr) << "past the end";
  EXPECT_STREQ(text, "ab---cd");

  char padded[10] = "ab \t";
  trimTrailingBlanks(padded, sizeof padded);
  EXPECT_STREQ(padded, "ab");

  char centered[8];
  // The padding is split evenly, two '.' on each side of "ab" for width 6; a text wider than the
  // width is cut to it.
  EXPECT_STREQ(centerString(centered, "ab", 6, '.'), "..ab..");
  EXPECT_STREQ(centerString(centered, "much too wide", 5, '.'), "much ");
  char escaped[32] = "a b c";
  EXPECT_EQ(escapeBlanks(escaped, sizeof escaped), 1);
  EXPECT_STREQ(escaped, "a\\ b\\ c");
  char tight[8] = "a b c";
  // With only 8 bytes the escaped form is refused: 0 is returned and the text is left unchanged.
  EXPECT_EQ(escapeBlanks(tight, sizeof tight), 0);
  EXPECT_STREQ(tight, "a b c");
}

TEST(MakePathFromEnv, RefusesBadOrLongValues) {
  char out[kEnvPathSize];
  {
    // EnvGuard with nullptr runs the call with the variable unset, so the default directory is
    // used.
    EnvGuard env("RUNTIME_TEST_DIR", nullptr);
    EXPECT_STREQ(makePathFromEnv("RUNTIME_TEST_DIR", "/def", "f.txt", out), "/def/f.txt");
  }
  {
    EnvGuard env("RUNTIME_TEST_DIR", "/env/");
    // A trailing slash on the variable's value is not doubled when the name is added.
    EXPECT_STREQ(makePathFromEnv("RUNTIME_TEST_DIR", "/def", "f.txt", out), "/env/f.txt");
  }
  {
    // A value holding a tab is refused and the default directory is used instead, as it is for the
    // over-long value below.
    EnvGuard env("RUNTIME_TEST_DIR", "/with\ttab");
    EXPECT_STREQ(makePathFromEnv("RUNTIME_TEST_DIR", "/def", "f.txt", out), "/def/f.txt");
  }
  {
    std::string longDir = "/" + std::string(400, 'd');
    EnvGuard env("RUNTIME_TEST_DIR", longDir.c_str());
    EXPECT_STREQ(makePathFromEnv("RUNTIME_TEST_DIR", "/def", "f.txt", out), "/def/f.txt");
    std::string nearlyFull = "/" + std::string(268, 'd');
    // With no variable, a default directory too long to fit together with the name is dropped,
    // leaving "/" and the name.
    EXPECT_STREQ(makePathFromEnv(nullptr, nearlyFull.c_str(), "f.txt", out), "/f.txt")
        << "a directory that does not fit with the name becomes empty";
  }
}

struct DriveCase {
  const char *in;
  int toDrive; // 1: unixPathToDrivePath, 0: drivePathToUnixPath
  int wantResult;
  const char *want;
};

TEST(DrivePaths, Table) {
  // Rows with toDrive 1 turn "/<prefix>/<letter>/..." into drive form: the prefix matches in any
  // case but only as a whole component, the drive must be one letter, a drive path returns 1
  // unchanged, and anything else returns 0 unchanged. Rows with toDrive 0 go the other way and
  // lowercase the letter; a path without a drive only has its backslashes turned into slashes, and
  // an empty path returns 0.
  const DriveCase cases[] = {
      {"/pfx/c/a/b", 1, 1, "c:\\a\\b"},
      {"/PFX/c/a", 1, 1, "c:\\a"},
      {"/pfx/c", 1, 1, "c:\\"},
      {"/pfx", 1, 0, "/pfx"},
      {"/pfxfoo/c/x", 1, 0, "/pfxfoo/c/x"},
      {"/pfx/cd/x", 1, 0, "/pfx/cd/x"},
      {"relative", 1, 0, "relative"},
      {"d:\\x", 1, 1, "d:\\x"},
      {"c:\\a\\b", 0, 1, "/pfx/c/a/b"},
      {"C:", 0, 1, "/pfx/c/"},
      {"/pfx/c/a", 0, 1, "/pfx/c/a"},
      {"a\\b", 0, 1, "a/b"},
      {"", 0, 0, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in);
    char path[64];
    std::strcpy(path, c.in);
    int rc = c.toDrive != 0 ? unixPathToDrivePath(path, sizeof path, "pfx")
                            : drivePathToUnixPath(path, sizeof path, "pfx");
    EXPECT_EQ(rc, c.wantResult);
    EXPECT_STREQ(path, c.want);
  }
  char noPrefix[32] = "c:\\x";
  // With an empty prefix the drive letter becomes the first path component.
  EXPECT_EQ(drivePathToUnixPath(noPrefix, sizeof noPrefix, ""), 1);
  EXPECT_STREQ(noPrefix, "/c/x");
  EXPECT_EQ(unixPathToDrivePath(noPrefix, sizeof noPrefix, ""), 1);
  EXPECT_STREQ(noPrefix, "c:\\x");
}

TEST(Regex, InvalidPatternLogsOneEntry) {
  TempDir tmp;
  std::string dir = tmp.path();
  // Closes any log that is already open, so that entries go to the file in the temporary
  // directory.
  closeErrorLog();
  ASSERT_EQ(initErrorLog(dir.data()), 1);
  // The invalid pattern returns 0 and is logged; a pattern that only fails to match also returns
  // 0, with no entry, as the count below checks.
  EXPECT_EQ(unixSimpleRegexMatch("a(", "a"), 0);
  EXPECT_EQ(unixSimpleRegexMatch("b+", "xyz"), 0);
  EXPECT_EQ(unixSimpleRegexMatch("^ab+c$", "abbc"), 1);
  EXPECT_EQ(matchSimpleRegex("b+", "abbc"), 1);
  closeErrorLog();
  std::string log = readFileText(tmp.file("Tolvasen.log"));
  size_t first = log.find("Error -10034:unixSimpleRegexMatch:");
  EXPECT_NE(first, std::string::npos);
  // A second "Error -100" entry after the first would mean that the matching or non-matching calls
  // were logged too.
  EXPECT_EQ(log.find("Error -100", first + 1), std::string::npos) << "only one entry";
}

TEST(SmallValues, IntToTextAndSwap) {
  EXPECT_STREQ(intToText(-42), "-42");
  int a = 1, b = 2;
  swapInts(&a, &b);
  EXPECT_EQ(a, 2);
  EXPECT_EQ(b, 1);
  // A null second argument makes the swap do nothing.
  swapInts(&a, nullptr);
  const char *hay = "hello";
  EXPECT_EQ(findString("lo", hay), hay + 3);
  // An empty needle or an empty haystack gives null.
  EXPECT_EQ(findString("", hay), nullptr);
  EXPECT_EQ(findString("x", ""), nullptr);
}

} // namespace
