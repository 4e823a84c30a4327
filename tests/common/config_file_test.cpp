// Tests of the configuration file handler: the reader's rules, the rewrite,
// replaced and missing files, and concurrent lookups during rewrites.
#include "utils/common/config_file.h"

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "support/config_fixture.h"
#include "utils/common/error_log.h"
#include "utils/common/identity.h"
#include "utils/common/paths.h"
#include "utils/common/system_log.h"

namespace {

// A value too long for one line, so setConfigValue must refuse it rather than write a line the
// reader could not read back whole.
const std::string kLongValue(1100, 'x');
// Fills the first 1023-byte piece of "long=...": the rest of that line starts
// exactly where a line of its own would.
const std::string kFirstPieceFill(1023 - 5, 'x');

// Each line of the fixture exercises one reader rule, checked by the lookup tables below. The
// reader works in 1023-byte pieces: "injected=evil" starts the second piece of the long= line and
// "hidden=1" follows '#' plus 1022 bytes, so each begins a piece that must not be read as an
// entry.
std::string readerFixture() {
  return std::string("# a comment line\n"
                     "   \t# an indented comment\n"
                     "\n"
                     "dup=\n"
                     "dup=  # only a comment\n"
                     "dup=second\n"
                     "Connector_mg/transportPort = 21800   # trailing comment\n"
                     "  indented=yes it is\n"
                     "tabbed=ab\tcd\n"
                     "UPPER/Key=upper value\n"
                     "keyonly\n"
                     "noequals value\n"
                     "digits=abc\n"
                     "garbage=218x0\n"
                     "huge=99999999999\n"
                     "word=2155872256\n"
                     "allbits=4294967295\n"
                     "pastword=4294967296\n"
                     "belowint=-2147483649\n"
                     "negative=-42\n"
                     "yes1=yes\n"
                     "yes2=YES # comment\n"
                     "yes3=YES\n"
                     "on=ON\n"
                     "off=OFF\n"
                     "crlf=value\r\n"
                     "ctl=a\x01"
                     "b\n"
                     "=emptykey\n"
                     "long=") +
         kFirstPieceFill + "injected=evil\n" + "#" + std::string(1022, 'c') + "hidden=1\n" +
         "last=no newline";
}

// The handler keeps one open configuration file between calls, so each test loads the fixture with
// the second argument 0, which skips the owner and mode checks that 1 applies, and closes it again
// so no open file passes to the next test.
class ConfigFileTest : public ::testing::Test {
protected:
  void SetUp() override {
    path_ = dir_.file("Kestil.conf");
    writeFileText(path_, readerFixture());
    ASSERT_EQ(loadConfigFile(path_.c_str(), 0), 0);
  }
  void TearDown() override { closeConfigFile(); }

  TempDir dir_;
  std::string path_;
};

struct StringCase {
  const char *key;
  int found;
  std::string value;
};

TEST_F(ConfigFileTest, StringLookups) {
  const StringCase cases[] = {
      {"dup", 1, "second"},                          // empty values are skipped
      {"connector_mg/TRANSPORTPORT", 1, "21800   "}, // case ignored; blanks kept
      {"indented", 1, "yes it is"},                  // leading blanks, inner blanks
      {"tabbed", 1, "ab"},                           // a TAB ends the value
      {"upper/key", 1, "upper value"},               // capitals in the file
      {"keyonly", 0, ""},                            // no '='
      {"noequals", 0, ""},                           // no '='
      {"crlf", 1, "value\r"},                        // the CR belongs to the value
      {"ctl", 1,
       "a\x01"
       "b"},                        // a control byte belongs to the value
      {"", 1, "emptykey"},          // a line starting with '='
      {"long", 1, kFirstPieceFill}, // first piece of a long line
      {"injected", 0, ""},          // rest of a long line is no entry
      {"hidden", 0, ""},            // rest of a long comment
      {"last", 1, "no newline"},    // last line without LF
      {"absent", 0, ""},
  };
  // Filling the buffer with '@' shows whether a lookup that reports no match wrote anything at
  // all.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.key);
    char buffer[1200];
    std::memset(buffer, '@', sizeof buffer);
    buffer[sizeof buffer - 1] = '\0';
    ASSERT_EQ(getConfigStringValue(c.key, buffer, sizeof buffer, 0), c.found);
    if (c.found) {
      EXPECT_EQ(std::string(buffer), c.value);
    } else {
      EXPECT_EQ(buffer[0], '@'); // untouched when absent
    }
  }
}

// Four bytes hold three characters and the NUL, so "second" comes back as "sec"; a last argument
// of 1 turns the value into capitals, and a size of 0 yields no value and 0.
TEST_F(ConfigFileTest, StringBufferAndUpperCase) {
  char small[4] = {'z', 'z', 'z', 'z'};
  ASSERT_EQ(getConfigStringValue("dup", small, sizeof small, 0), 1);
  EXPECT_STREQ(small, "sec");
  char upper[32];
  ASSERT_EQ(getConfigStringValue("upper/key", upper, sizeof upper, 1), 1);
  EXPECT_STREQ(upper, "UPPER VALUE");
  EXPECT_EQ(getConfigStringValue("dup", upper, 0, 0), 0);
}

struct NumberCase {
  const char *key;
  int found;
  int value;
};

// The leading decimal digits are read, 0 when there are none. A value from 2^31 to 2^32-1 keeps
// the bit pattern of the 32-bit word, so 2155872256 gives 0x80800000 and 4294967295 gives -1; past
// 32 bits or below INT_MIN the lookup returns 0 and the default 7 stays.
TEST_F(ConfigFileTest, IntegerLookups) {
  const NumberCase cases[] = {
      {"connector_mg/transportPort", 1, 21800},
      {"digits", 1, 0},              // no digits read 0 and count as found
      {"garbage", 1, 218},           // the leading number
      {"negative", 1, -42},          //
      {"huge", 0, 7},                // past 32 bits: refused, default stays
      {"word", 1, int(0x80800000u)}, // bit 31 set: the word's 32 bits
      {"allbits", 1, -1},
      {"pastword", 0, 7},
      {"belowint", 0, 7},
      {"absent", 0, 7},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.key);
    int value = 7;
    EXPECT_EQ(getConfigIntValue(c.key, &value), c.found);
    EXPECT_EQ(value, c.value);
  }
}

// Only exact capital words are taken: YES and ON give 1, OFF gives 0; small letters, a trailing
// blank or a trailing CR make the lookup return 0 and leave the default 5.
TEST_F(ConfigFileTest, YesNoLookups) {
  const NumberCase cases[] = {
      {"yes1", 0, 5}, // small letters are no yes/no value
      {"yes2", 0, 5}, // the blank before '#' belongs to the value
      {"yes3", 1, 1}, {"on", 1, 1}, {"off", 1, 0}, {"crlf", 0, 5}, {"absent", 0, 5},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.key);
    int value = 5;
    EXPECT_EQ(getConfigBoolValue(c.key, &value), c.found);
    EXPECT_EQ(value, c.value);
  }
}

// One rewrite: the file text before, the key and text passed to setConfigValue, its result, and
// the whole file text expected after.
struct WriteCase {
  const char *name;
  std::string before;
  const char *key;
  const char *text;
  int result;
  std::string after;
};

// The first line whose key matches exactly, case included, is replaced by a fresh key=value line
// without its blanks or trailing comment; with no match a line is appended, after the missing LF
// if needed. A value with LF, CR or '#', a key with '=', an empty key or a line too long is
// refused with 0 and the file left unchanged.
TEST(ConfigFileWriteTest, RewritesOneEntry) {
  const std::string longLine = "b=" + std::string(1500, 'x') + "\n";
  const WriteCase cases[] = {
      {"replace", "a=1\nb=2\nc=3\n", "b", "9", 1, "a=1\nb=9\nc=3\n"},
      {"replace keeps comments", "# c\n  b = 2 # x\nd=4\n", "b", "9", 1, "# c\nb=9\nd=4\n"},
      {"append", "a=1\n", "c", "5", 1, "a=1\nc=5\n"},
      {"append after last line without LF", "a=1", "c", "5", 1, "a=1\nc=5\n"},
      {"capital key is another key", "B=2\n", "b", "3", 1, "B=2\nb=3\n"},
      {"key without '=' is replaced", "b\nc=1\n", "b", "3", 1, "b=3\nc=1\n"},
      {"whole long line replaced", longLine + "c=1\n", "b", "3", 1, "b=3\nc=1\n"},
      {"value with LF refused", "a=1\n", "a", "2\nevil=1", 0, "a=1\n"},
      {"value with CR refused", "a=1\n", "a", "2\r", 0, "a=1\n"},
      {"value with '#' refused", "a=1\n", "a", "x#y", 0, "a=1\n"},
      {"key with '=' refused", "a=1\n", "a=b", "2", 0, "a=1\n"},
      {"empty key refused", "a=1\n", "", "2", 0, "a=1\n"},
      {"over-long line refused", "a=1\n", "a", kLongValue.c_str(), 0, "a=1\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.file("Kestil.conf");
    writeFileText(path, c.before);
    ::chmod(path.c_str(), 0600);
    ASSERT_EQ(loadConfigFile(path.c_str(), 0), 0);
    EXPECT_EQ(setConfigValue(c.key, c.text), c.result);
    EXPECT_EQ(readFileText(path), c.after);
    if (c.result == 1) {
      // The file was set to 0600 before loading, so the 0644 here comes from the rewrite itself.
      EXPECT_EQ(modeOf(path), 0644u);
      // The reader takes the first line whose key matches without regard to
      // case, so after the capital-key append it still reads the old line.
      char value[64] = {};
      ASSERT_EQ(getConfigStringValue(c.key, value, sizeof value, 0), 1);
      EXPECT_STREQ(value, std::strcmp(c.before.c_str(), "B=2\n") == 0 ? "2" : c.text);
    }
    // No temporary file is left beside the configuration.
    size_t entries = 0;
    for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator(dir.path()))
      ++entries;
    EXPECT_EQ(entries, 1u);
    closeConfigFile();
  }
}

// A value the line already holds returns 1 without a rewrite, as the unchanged inode shows.
// Numbers are written in decimal and flags as YES or NO, and setConfigFileValue accepts only the
// stream the handler holds.
TEST(ConfigFileWriteTest, SameLineChangesNothingAndNumbersAndFlags) {
  TempDir dir;
  std::string path = dir.file("Kestil.conf");
  writeFileText(path, "a=1\n");
  ASSERT_EQ(loadConfigFile(path.c_str(), 0), 0);
  ino_t before = inodeOf(path);
  EXPECT_EQ(setConfigValue("a", "1"), 1);
  EXPECT_EQ(inodeOf(path), before);
  EXPECT_EQ(setConfigIntValue("n", -12), 1);
  EXPECT_EQ(setConfigBool("f", 1), 1);
  EXPECT_EQ(setConfigBool("g", 0), 1);
  EXPECT_EQ(readFileText(path), "a=1\nn=-12\nf=YES\ng=NO\n");
  int flag = -1;
  EXPECT_EQ(getConfigBoolValue("f", &flag), 1);
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(setConfigFileValue(getConfigFileHandle(), "a", "2"), 1);
  FILE *other = std::fopen(path.c_str(), "r");
  EXPECT_EQ(setConfigFileValue(other, "a", "3"), 0); // not the handler's stream
  std::fclose(other);
  closeConfigFile();
  EXPECT_EQ(setConfigValue("a", "4"), 1); // a closed stream is reopened first
  EXPECT_EQ(readFileText(path), "a=4\nn=-12\nf=YES\ng=NO\n");
  closeConfigFile();
}

// A missing file makes loadConfigFile return -2 and lookups and rewrites fail, yet the name is
// kept: each lookup looks at the file again, so it finds the created file, reads an in-place
// change, follows a new file under the name, and after removal returns 0 with the caller's value
// untouched.
TEST(ConfigFileLifecycleTest, MissingThenCreatedThenReplacedThenDeleted) {
  TempDir dir;
  std::string path = dir.file("Kestil.conf");
  EXPECT_EQ(loadConfigFile(path.c_str(), 0), -2);
  int value = 3;
  EXPECT_EQ(getConfigIntValue("a", &value), 0);
  EXPECT_EQ(setConfigValue("a", "1"), 0); // nothing to rewrite
  writeFileText(path, "a=1\n");
  EXPECT_EQ(getConfigIntValue("a", &value), 1);
  EXPECT_EQ(value, 1);
  writeFileText(path, "a=2\n"); // in place: same inode, read through a rewind
  EXPECT_EQ(getConfigIntValue("a", &value), 1);
  EXPECT_EQ(value, 2);
  replaceFile(path, "a=3\n"); // a new file under the name
  EXPECT_EQ(getConfigIntValue("a", &value), 1);
  EXPECT_EQ(value, 3);
  std::filesystem::remove(path);
  value = 9;
  EXPECT_EQ(getConfigIntValue("a", &value), 0);
  EXPECT_EQ(value, 9);
  EXPECT_EQ(getConfigFileName(), path);
  closeConfigFile();
}

// setConfigFilePath takes the length with the NUL; initConfigHandler returns -3 while the file
// cannot be opened and 0 once it can, and closeConfigFileWrap leaves no stream held.
TEST(ConfigFileLifecycleTest, InitConfigHandlerReportsAnUnopenableFile) {
  TempDir dir;
  std::string missing = dir.file("none.conf");
  setConfigFilePath(missing.c_str(), missing.size() + 1);
  EXPECT_EQ(initConfigHandler(), -3);
  std::string present = dir.file("Kestil.conf");
  writeFileText(present, "k=v\n");
  setConfigFilePath(present.c_str(), present.size() + 1);
  EXPECT_EQ(initConfigHandler(), 0);
  char value[8];
  EXPECT_EQ(getConfigStringValue("k", value, sizeof value, 0), 1);
  closeConfigFileWrap();
  EXPECT_EQ(getConfigFileHandle(), nullptr);
}

// A file that cannot be opened is logged with its path and cause, and a
// directory is refused; opening a file logs nothing, whatever its lines hold.
TEST(ConfigFileLifecycleTest, OpenFailuresNameTheFileAndOpeningLogsNothing) {
  // The error log is reopened in a directory of its own, after closing any log left open, so its
  // file holds only this test's entries; each failure entry gives the function, the path and the
  // system's error text.
  TempDir dir;
  TempDir logDir;
  std::string logPath = logDir.path();
  closeErrorLog();
  ASSERT_EQ(initErrorLog(logPath.data()), 1);
  const std::string log = logDir.file("Tolvasen.log");
  struct Case {
    std::string path;
    int want;
    std::string entry;
  };
  const Case cases[] = {
      {dir.file("none.conf"), -3,
       "initConfigHandler:Unable to open/load configuration file! (" + dir.file("none.conf") +
           ": No such file or directory)\n"},
      {dir.path(), -3,
       "initConfigHandler:Unable to open/load configuration file! (" + dir.path() +
           ": Is a directory)\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    setConfigFilePath(c.path.c_str(), c.path.size() + 1);
    EXPECT_EQ(initConfigHandler(), c.want);
    EXPECT_EQ(getConfigFileHandle(), nullptr);
    EXPECT_NE(readFileText(log).find(c.entry), std::string::npos) << readFileText(log);
  }
  const std::string present = dir.file("Kestil.conf");
  writeFileText(present, readerFixture());
  setConfigFilePath(present.c_str(), present.size() + 1);
  // Taking the size first lets the check read only what the successful open added, which must be
  // nothing.
  const size_t before = readFileText(log).size();
  EXPECT_EQ(initConfigHandler(), 0);
  char value[8];
  EXPECT_EQ(getConfigStringValue("dup", value, sizeof value, 0), 1);
  EXPECT_EQ(readFileText(log).substr(before), "");
  closeConfigFileWrap();
  closeErrorLog();
}

// With the check on, loadConfigFile returns -1 for a file of mode 0666. isConfigFileSecure refuses
// a file anyone may write, a directory anyone may write, an owner other than the uid set, and a
// name that is a symbolic link; isSecureFileStat returns -1 for null.
TEST(ConfigFileSecurityTest, OwnerAndModes) {
  TempDir dir;
  std::string path = dir.file("Kestil.conf");
  writeFileText(path, "a=1\n");
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(path.c_str(), 0644);
  setConfigFileOwnerUid(::getuid());
  EXPECT_EQ(loadConfigFile(path.c_str(), 1), 0);
  EXPECT_EQ(isConfigFileSecure(), 1);
  ::chmod(path.c_str(), 0666);
  EXPECT_EQ(isConfigFileSecure(), 0);
  EXPECT_EQ(loadConfigFile(path.c_str(), 1), -1);
  ::chmod(path.c_str(), 0644);
  ::chmod(dir.path().c_str(), 0777);
  EXPECT_EQ(isConfigFileSecure(), 0);
  ::chmod(dir.path().c_str(), 0755);
  setConfigFileOwnerUid(::getuid() + 1);
  EXPECT_EQ(isConfigFileSecure(), 0);
  std::string link = dir.file("link.conf");
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  setConfigFileOwnerUid(::getuid());
  setConfigFileName(link.c_str());
  EXPECT_EQ(isConfigFileSecure(), 0);
  EXPECT_EQ(isSecureFileStat(nullptr), -1);
  setConfigFileOwnerUid(0);
  closeConfigFile();
}

// A name that cannot be looked up, here an unknown user or an empty group, leaves the id set
// before in place, while root resolves to 0 for both.
TEST(ConfigFileSecurityTest, OwnerByName) {
  setConfigFileOwnerUid(4242);
  setConfigFileOwnerByName("no-such-user-here");
  EXPECT_EQ(getConfigFileOwnerUid(), 4242u);
  setConfigFileOwnerByName("root");
  EXPECT_EQ(getConfigFileOwnerUid(), 0u);
  setConfigFileOwnerGid(4242);
  setConfigFileGroupByName("");
  EXPECT_EQ(getConfigFileOwnerGid(), 4242u);
  setConfigFileGroupByName("root");
  EXPECT_EQ(getConfigFileOwnerGid(), 0u);
}

// getConfigLineKey skips leading blanks, trims blanks and TABs before '=' and returns a pointer to
// the '=', or null for blanks only; endsWithBackslash ignores trailing blanks; readNextConfigLine
// skips empty lines, comment lines and leading blanks, and returns null at the end.
TEST(ConfigFileLineTest, LineHelpers) {
  char key[kConfigLineSize];
  const char *end = getConfigLineKey("=value", key);
  ASSERT_NE(end, nullptr);
  EXPECT_STREQ(key, "");
  EXPECT_EQ(*end, '=');
  end = getConfigLineKey("  name \t= v", key);
  ASSERT_NE(end, nullptr);
  EXPECT_STREQ(key, "name");
  EXPECT_EQ(getConfigLineKey("   ", key), nullptr);
  EXPECT_EQ(endsWithBackslash("a\\  "), 1);
  EXPECT_EQ(endsWithBackslash("a\\b"), 0);
  EXPECT_EQ(endsWithBackslash(nullptr), 0);

  std::string text = "\n# c\n  x=1\n";
  FILE *f = ::fmemopen(text.data(), text.size(), "r");
  char line[kConfigLineSize];
  const char *p = readNextConfigLine(f, line);
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p, "x=1");
  EXPECT_EQ(readNextConfigLine(f, line), nullptr);
  std::fclose(f);
}

// Readers on several threads while one thread rewrites: every lookup sees a
// whole file, the old value or the new one, and the file is never missing.
TEST(ConfigFileConcurrencyTest, LookupsDuringRewrites) {
  // Four readers look up value and pad2 while this thread rewrites value 100 times; pad2 follows
  // value, so finding it every time shows no reader saw a cut-off file.
  TempDir dir;
  std::string path = dir.file("Kestil.conf");
  writeFileText(path, "pad1=x\nvalue=0\npad2=y\n");
  ASSERT_EQ(loadConfigFile(path.c_str(), 0), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> misses{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      while (!stop.load()) {
        int v = -1;
        if (getConfigIntValue("value", &v) != 1 || v < 0)
          misses.fetch_add(1);
        char pad[8];
        if (getConfigStringValue("pad2", pad, sizeof pad, 0) != 1)
          misses.fetch_add(1);
      }
    });
  for (int i = 1; i <= 100; ++i)
    ASSERT_EQ(setConfigIntValue("value", i), 1);
  stop.store(true);
  for (auto &t : readers)
    t.join();
  EXPECT_EQ(misses.load(), 0);
  // The final text shows each rewrite replaced only its own line and kept the others in order.
  EXPECT_EQ(readFileText(path), "pad1=x\nvalue=100\npad2=y\n");
  closeConfigFile();
}

} // namespace
