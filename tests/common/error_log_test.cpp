// Tests of the shared error log: block format, header, rotation, the reset
// wait, the stderr fallbacks and concurrent writers.
#include "utils/common/error_log.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/runtime_fixtures.h"
#include "utils/common/identity.h"

namespace {

// The line of 76 '#' characters that opens every block and the file header.
const std::string kSep(76, '#');

// The error log is one per process, so each test closes any log left open before it and after it,
// and the wait is set back to its normal value.
class ErrorLogTest : public ::testing::Test {
protected:
  void SetUp() override { closeErrorLog(); }
  void TearDown() override {
    closeErrorLog();
    setErrorLogRotationWaitForTest(0, 0);
  }
  // Opens the log in the temp directory and returns the log file's path.
  std::string openLog() {
    std::string dir = tmp.path();
    EXPECT_EQ(initErrorLog(dir.data()), 1);
    return tmp.file("Tolvasen.log");
  }
  TempDir tmp;
};

// Counts matches that may overlap, since each search resumes one character after the last match.
size_t countOf(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

struct FormatCase {
  const char *program;
  const char *user;
  int code;
  const char *wantLine2; // expected "From program:" line
  const char *wantLine3; // expected start of the kind/code line
};

// A null or empty user drops the "by" part of the first line. A named program is followed by the
// process id in parentheses; an empty name is replaced by one that depends on the code, a null one
// by a fixed name. Negative codes read Error, zero and positive ones Message, then code, function
// and text.
TEST_F(ErrorLogTest, EntryLinesFollowTheBlockFormat) {
  std::string pid = std::to_string(::getpid());
  const FormatCase cases[] = {
      {"prog", "alice", -1, "From program:  prog (", "Error -1:fn:text\n"},
      {"prog", "", 0, "From program:  prog (", "Message 0:fn:text\n"},
      {"prog", nullptr, 5, "From program:  prog (", "Message 5:fn:text\n"},
      {"", "bob", -10016, "From program:  ZEVK Pro Shared Utils\n", "Error -10016:fn:text\n"},
      {"", "bob", 1400, "From program:  Connector\n", "Message 1400:fn:text\n"},
      {nullptr, "bob", -1, "From program:  External Module\n", "Error -1:fn:text\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "code=" << c.code);
    char out[1024];
    formatErrorLogEntry(c.program, "fn", c.user, "text", c.code, out, sizeof out);
    std::string entry(out);
    bool withUser = c.user != nullptr && c.user[0] != '\0';
    std::string first = withUser ? std::string("Message added by : ") + c.user + " on "
                                 : std::string("Message added on : ");
    EXPECT_EQ(entry.rfind(first, 0), 0u) << entry;
    size_t line2 = entry.find('\n') + 1; // the time stamp ends with its own LF
    EXPECT_EQ(entry.compare(line2, std::strlen(c.wantLine2), c.wantLine2), 0) << entry;
    if (c.program != nullptr && c.program[0] != '\0') {
      EXPECT_NE(entry.find("(" + pid + ")\n"), std::string::npos);
    }
    EXPECT_TRUE(
        entry.size() >= std::strlen(c.wantLine3) &&
        entry.compare(entry.size() - std::strlen(c.wantLine3), std::string::npos, c.wantLine3) == 0)
        << entry;
  }
}

// The entry is cut to the buffer given: 1023 characters and the NUL for 1024 bytes; the file shows
// the same cut.
TEST_F(ErrorLogTest, LongTextIsCutAt1023Characters) {
  std::string text(5000, 'x');
  char out[1024];
  formatErrorLogEntry("prog", "fn", "user", text.c_str(), -1, out, sizeof out);
  EXPECT_EQ(std::strlen(out), 1023u);

  std::string path = openLog();
  writeErrorLog("prog", "fn", "user", text.c_str(), -1);
  std::string file = readFileText(path);
  // The last separator in the file opens this entry's block, since it was written last.
  size_t start = file.rfind(kSep + "\n");
  ASSERT_NE(start, std::string::npos);
  std::string block = file.substr(start + kSep.size() + 1);
  EXPECT_EQ(block.size(), 1023u + 2) << "entry plus the closing two line feeds";
}

// The umask is cleared while the log opens, so the 0644 checked below comes from the log's own
// code; a reopened file gets no second header, so the creation line appears once.
TEST_F(ErrorLogTest, NewFileGetsHeaderAndMode0644AndReopenAddsNoHeader) {
  mode_t old = ::umask(0);
  std::string path = openLog();
  ::umask(old);
  writeErrorLog("prog", "fn", "user", "first", 1);
  std::string file = readFileText(path);
  EXPECT_EQ(file.rfind("\n" + kSep + "\n\nLog file created on ", 0), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The whole block: LF, separator, entry, two LFs.
  EXPECT_NE(file.find("\n" + kSep + "\nMessage added by : user on "), std::string::npos);
  EXPECT_NE(file.find("Message 1:fn:first\n\n\n"), std::string::npos);

  closeErrorLog();
  openLog();
  writeErrorLog("prog", "fn", "user", "second", 1);
  EXPECT_EQ(countOf(readFileText(path), "Log file created on"), 1u);
}

// initErrorLog strips trailing slashes by writing into the caller's buffer, hence dir.data().
TEST_F(ErrorLogTest, DirectoryWithTrailingSlashesNamesOneFile) {
  std::string dir = tmp.path() + "///";
  ASSERT_EQ(initErrorLog(dir.data()), 1);
  EXPECT_STREQ(dir.c_str(), tmp.path().c_str()) << "slashes are removed in place";
  EXPECT_STREQ(getErrorLogPath(), tmp.file("Tolvasen.log").c_str());
}

TEST_F(ErrorLogTest, EntryBeforeInitDoesNotPinTheLogToStderr) {
  writeErrorLog("prog", "early", "user", "before init", -1);
  std::string path = openLog();
  writeErrorLog("prog", "late", "user", "after init", -1);
  std::string file = readFileText(path);
  EXPECT_NE(file.find("Error -1:late:after init"), std::string::npos);
  EXPECT_EQ(file.find("before init"), std::string::npos);
}

// A missing directory leaves the log on stderr, reported as "stderr"; cycleErrorLog(0, 0) opens
// the file once the directory exists, and that name never becomes a file name.
TEST_F(ErrorLogTest, FailedOpenUsesStderrAndACycleOpensTheFileLater) {
  std::string dir = tmp.file("missing");
  ASSERT_EQ(initErrorLog(dir.data()), 1);
  EXPECT_STREQ(getErrorLogPath(), "stderr");
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  EXPECT_EQ(cycleErrorLog(0, 0), 1);
  writeErrorLog("prog", "fn", "user", "now in the file", -2);
  EXPECT_NE(readFileText(dir + "/Tolvasen.log").find("now in the file"), std::string::npos);
  EXPECT_EQ(::access("stderr", F_OK), -1) << "no file named after the stream";
}

// Both writers restore errno, so a caller can log a failure and still read its cause afterwards.
TEST_F(ErrorLogTest, ErrnoSurvivesLogging) {
  openLog();
  errno = ECONNRESET;
  writeErrorLog("prog", "fn", "user", "text", -1);
  logMessage("fn", -1, "formatted %d", 7);
  EXPECT_EQ(errno, ECONNRESET);
}

// cycleErrorLog(1, 0) moves .2 to .3 and .1 to .2, then the current file to .1, and opens a new
// file with its own header.
TEST_F(ErrorLogTest, RotationShiftsNamesAndReopensWithHeader) {
  std::string path = openLog();
  writeErrorLog("prog", "fn", "user", "current log", -1);
  ASSERT_TRUE(writeFileText(path + ".1", "older\n"));
  ASSERT_TRUE(writeFileText(path + ".2", "oldest\n"));

  ASSERT_EQ(cycleErrorLog(1, 0), 1);
  EXPECT_NE(readFileText(path + ".1").find("current log"), std::string::npos);
  EXPECT_EQ(readFileText(path + ".2"), "older\n");
  EXPECT_EQ(readFileText(path + ".3"), "oldest\n");
  writeErrorLog("prog", "fn", "user", "after rotation", -1);
  std::string fresh = readFileText(path);
  EXPECT_EQ(fresh.rfind("\n" + kSep + "\n\nLog file created on ", 0), 0u);
  EXPECT_NE(fresh.find("after rotation"), std::string::npos);
}

// A log file that another process removed leaves nothing to rotate: that is
// no failure (the caller would try again and again), nothing is renamed, no
// failure entry is written, and the reopen starts a new file.
TEST_F(ErrorLogTest, RotationOfAMissingFileRenamesNothingAndSucceeds) {
  std::string path = openLog();
  ASSERT_TRUE(writeFileText(path + ".1", "older\n"));
  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_EQ(cycleErrorLog(1, 0), 1);
  EXPECT_EQ(readFileText(path + ".1"), "older\n");
  EXPECT_NE(::access((path + ".2").c_str(), F_OK), 0);
  writeErrorLog("prog", "fn", "user", "after rotation", -1);
  std::string fresh = readFileText(path);
  EXPECT_EQ(fresh.rfind("\n" + kSep + "\n\nLog file created on ", 0), 0u);
  EXPECT_NE(fresh.find("after rotation"), std::string::npos);
  EXPECT_EQ(fresh.find("rotation failed"), std::string::npos);
}

// With .1 to .1022 all taken no name is free, so the rotation returns 0, renames nothing and
// entries still go to the same file.
TEST_F(ErrorLogTest, RotationWithAll1022NamesTakenRenamesNothing) {
  std::string path = openLog();
  for (int n = 1; n <= 1022; ++n) {
    int fd = ::open((path + "." + std::to_string(n)).c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  writeErrorLog("prog", "fn", "user", "kept", -1);
  EXPECT_EQ(cycleErrorLog(1, 0), 0);
  writeErrorLog("prog", "fn", "user", "appended", -1);
  std::string file = readFileText(path);
  EXPECT_NE(file.find("kept"), std::string::npos);
  EXPECT_NE(file.find("appended"), std::string::npos);
  EXPECT_EQ(readFileText(path + ".1"), "");
}

// cycleErrorLog(0, 1) renames nothing and waits for the .1 another rotation leaves; one already
// present ends the wait at once, while the shortened wait runs out without it, returning 0 with
// the log still taking entries.
TEST_F(ErrorLogTest, ResetWaitsForTheRotatedFile) {
  std::string path = openLog();
  // Left by an earlier rotation: the wait ends at once.
  ASSERT_TRUE(writeFileText(path + ".1", "rotated by someone\n"));
  EXPECT_EQ(cycleErrorLog(0, 1), 1);
  ASSERT_EQ(::unlink((path + ".1").c_str()), 0);

  setErrorLogRotationWaitForTest(20, 1);
  EXPECT_EQ(cycleErrorLog(0, 1), 0);
  writeErrorLog("prog", "fn", "user", "still logging", -1);
  EXPECT_NE(readFileText(path).find("still logging"), std::string::npos);
}

// While the cycle waits up to 3 s, this thread writes for at most 1 s and keeps the slowest entry,
// which must stay under 250 ms; creating .1 then ends the wait with 1.
TEST_F(ErrorLogTest, ResetWaitHoldsNoLockWhileItWaits) {
  std::string path = openLog();
  setErrorLogRotationWaitForTest(600, 5); // up to 3 s
  std::atomic<bool> done{false};
  std::atomic<int> result{-1};
  std::thread cycle([&] {
    result = cycleErrorLog(0, 1);
    done = true;
  });
  // Entries written while the cycle waits go through at once.
  const auto start = std::chrono::steady_clock::now();
  int64_t worstMs = 0;
  while (!done && std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1000)) {
    const auto before = std::chrono::steady_clock::now();
    writeErrorLog("prog", "fn", "user", "during the wait", -1);
    worstMs = std::max<int64_t>(worstMs, std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now() - before)
                                             .count());
  }
  ASSERT_TRUE(writeFileText(path + ".1", "rotated by someone\n"));
  cycle.join();
  EXPECT_EQ(result.load(), 1);
  EXPECT_LT(worstMs, 250);
  writeErrorLog("prog", "fn", "user", "after the reopen", -1);
  EXPECT_NE(readFileText(path).find("after the reopen"), std::string::npos);
  setErrorLogRotationWaitForTest(0, 0);
}

// initErrorLog(nullptr) puts the log on stderr by choice, where a cycle has nothing to do and
// returns 1; with no stream open it returns 0.
TEST_F(ErrorLogTest, LogOnStderrByChoiceHasNothingToCycle) {
  ASSERT_EQ(initErrorLog(nullptr), 1);
  EXPECT_EQ(getErrorLogFile(), stderr);
  EXPECT_EQ(cycleErrorLog(1, 0), 1);
  closeErrorLog();
  EXPECT_EQ(cycleErrorLog(1, 0), 0) << "no stream open";
}

// In a child, with the stderr stream and descriptor closed, writing, opening with an empty
// directory and closing must not crash; exit code 7 shows the child reached its end.
TEST_F(ErrorLogTest, ClosedStderrIsTolerated) {
  int status = runInChild(
                   [] {
                     std::fclose(stderr);
                     ::close(STDERR_FILENO);
                     writeErrorLog("prog", "fn", "user", "nowhere to go", -1);
                     char none[] = "";
                     initErrorLog(none);
                     writeErrorLog("prog", "fn", "user", "still nowhere", -1);
                     closeErrorLog();
                     return 7;
                   },
                   10000)
                   .code();
  EXPECT_EQ(status, 7);
}

// Eight writers add 300 entries each while another thread rotates up to 30 times. Each function
// name gets 8 entries, one per writer, all texts differing, so no limit holds any back and all
// 2400 must be found, each block with one separator, one From line and one text end.
TEST_F(ErrorLogTest, ConcurrentWritersAndRotationNeverTearEntries) {
  std::string path = openLog();
  constexpr int kThreads = 8;
  constexpr int kEntries = 300;
  std::atomic<bool> stop{false};
  std::thread rotator([&] {
    for (int i = 0; i < 30 && !stop.load(); ++i) {
      cycleErrorLog(1, 0);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([t] {
      for (int i = 0; i < kEntries; ++i) {
        char text[64];
        std::snprintf(text, sizeof text, "writer %d entry %d end", t, i);
        // A function of its own per entry number: every entry is written.
        char function[16];
        std::snprintf(function, sizeof function, "fn%d", i);
        writeErrorLog("prog", function, "user", text, -1);
      }
    });
  for (auto &w : writers)
    w.join();
  stop.store(true);
  rotator.join();
  closeErrorLog();

  // Numbered files are read from .1 up to the first missing name.
  std::vector<std::string> files = {path};
  for (int n = 1; n <= 1022; ++n) {
    std::string name = path + "." + std::to_string(n);
    if (::access(name.c_str(), F_OK) != 0)
      break;
    files.push_back(name);
  }
  int entries = 0;
  for (const auto &name : files) {
    std::string text = readFileText(name);
    // Every block is "\n" + separator + "\n" + three lines + "\n\n".
    for (size_t at = text.find("\n" + kSep + "\nMessage"); at != std::string::npos;
         at = text.find("\n" + kSep + "\nMessage", at + 1)) {
      size_t end = text.find("\n\n\n", at + 1);
      ASSERT_NE(end, std::string::npos);
      std::string block = text.substr(at, end - at);
      EXPECT_EQ(countOf(block, kSep), 1u) << block;
      EXPECT_EQ(countOf(block, "From program:"), 1u) << block;
      EXPECT_EQ(countOf(block, " end"), 1u) << block;
      ++entries;
    }
  }
  EXPECT_EQ(entries, kThreads * kEntries);
}

// A clock in milliseconds that the tests set by hand, installed with setErrorLogClockForTest.
int64_t gNowMs = 0;
int64_t testClock() { return gNowMs; }

// The same entry again and again is written ten times a minute; the rest are
// counted and the count is written once the minute has passed and the entry
// comes again, or when the log closes. Other entries are not held back.
TEST_F(ErrorLogTest, RepeatedEntriesAreLimitedWithACountOfTheRest) {
  // Of 25 identical entries 10 are written and 15 counted, while the 25 differing texts stay under
  // the per-function limit and are all written. At 59999 ms the 16th is counted; at 60000 ms the
  // minute is over, so the count goes out as its own block before the entry, the 11th written. In
  // the new minute 9 more are written and 3 counted, which closeErrorLog writes.
  setErrorLogClockForTest(testClock);
  gNowMs = 5000;
  std::string path = openLog();
  for (int i = 0; i < 25; ++i) {
    writeErrorLog("prog", "accept", "", "the same failure", -1320);
    const std::string differing = "failure " + std::to_string(i);
    writeErrorLog("prog", "accept", "", differing.c_str(), -1320);
  }
  writeErrorLog("prog", "other", "", "the same failure", -1320); // another function
  std::string text = readFileText(path);
  EXPECT_EQ(countOf(text, "Error -1320:accept:the same failure\n"), 10u);
  EXPECT_EQ(countOf(text, "Error -1320:accept:failure "), 25u);
  EXPECT_EQ(countOf(text, "Error -1320:other:the same failure\n"), 1u);
  EXPECT_EQ(countOf(text, "more time"), 0u);

  gNowMs += 59999; // still within the minute
  writeErrorLog("prog", "accept", "", "the same failure", -1320);
  gNowMs += 1;
  writeErrorLog("prog", "accept", "", "the same failure", -1320);
  text = readFileText(path);
  EXPECT_NE(text.find("Error -1320:accept:The entry above came 16 more times in 60 s; those "
                      "were not written, to keep the log from growing without bound.\n\n\n\n" +
                      kSep + "\nMessage added on : "),
            std::string::npos)
      << text;
  EXPECT_EQ(countOf(text, "Error -1320:accept:the same failure\n"), 11u);

  for (int i = 0; i < 12; ++i)
    writeErrorLog("prog", "accept", "", "the same failure", -1320);
  closeErrorLog();
  text = readFileText(path);
  EXPECT_EQ(countOf(text, "Error -1320:accept:the same failure\n"), 20u);
  EXPECT_NE(text.find("Error -1320:accept:The entry above came 3 more times in 1 s;"),
            std::string::npos)
      << text;
  setErrorLogClockForTest(nullptr);
}

// Entries of one code and function whose texts all differ (a peer that
// changes one value each time) are limited too, with a count of the rest.
TEST_F(ErrorLogTest, EntriesOfOneCodeAndFunctionAreLimitedWhateverTheirTexts) {
  // The limit per code and function is 50 a minute: owners 0 to 49 are written, 19950 counted.
  // Next minute: the count, then owner 20000 opening a new allowance, so 49 of the next 60 are
  // written and 11 counted. Separators: header, 50, 2 others, count, owner 20000, 49, closing
  // count, 105 in all.
  setErrorLogClockForTest(testClock);
  gNowMs = 5000;
  std::string path = openLog();
  for (int i = 0; i < 20000; ++i) {
    const std::string text = "refused (owner " + std::to_string(i) + ")";
    writeErrorLog("prog", "announce", "", text.c_str(), -1510);
  }
  writeErrorLog("prog", "announce", "", "refused (owner 1)", -1511); // another code
  writeErrorLog("prog", "other", "", "refused (owner 1)", -1510);    // another function
  std::string text = readFileText(path);
  EXPECT_EQ(countOf(text, "Error -1510:announce:refused (owner "), 50u);
  EXPECT_NE(text.find("Error -1510:announce:refused (owner 49)\n"), std::string::npos);
  EXPECT_EQ(countOf(text, "Error -1511:announce:refused"), 1u);
  EXPECT_EQ(countOf(text, "Error -1510:other:refused"), 1u);
  EXPECT_EQ(countOf(text, "more entr"), 0u);

  gNowMs += 60000; // the next minute: the count, then a new allowance
  writeErrorLog("prog", "announce", "", "refused (owner 20000)", -1510);
  text = readFileText(path);
  EXPECT_NE(text.find("Error -1510:announce:19950 more entries of this code from this function "
                      "came in 60 s; those were not written, to keep the log from growing "
                      "without bound.\n"),
            std::string::npos)
      << text.substr(text.size() - std::min<size_t>(text.size(), 2000));
  EXPECT_NE(text.find("Error -1510:announce:refused (owner 20000)\n"), std::string::npos);

  for (int i = 0; i < 60; ++i) {
    const std::string again = "refused again (owner " + std::to_string(i) + ")";
    writeErrorLog("prog", "announce", "", again.c_str(), -1510);
  }
  closeErrorLog();
  text = readFileText(path);
  EXPECT_EQ(countOf(text, "Error -1510:announce:refused again"), 49u);
  EXPECT_NE(text.find("Error -1510:announce:11 more entries of this code from this function "
                      "came in 1 s;"),
            std::string::npos);
  EXPECT_EQ(countOf(text, kSep), 105u); // the header and 104 entries
  setErrorLogClockForTest(nullptr);
}

// An account whose writer bounds its own rate (a sum of lost notices) is
// written whatever the limits have seen, and counts against none of them.
TEST_F(ErrorLogTest, UnlimitedEntriesAreWrittenWhateverTheLimitsHaveSeen) {
  // Of 60 fillers 50 are written and 10 counted. All 15 unlimited entries are written though their
  // text repeats past 10 and the function is at its limit; the closing count of 11 is the 10
  // fillers plus "one more".
  setErrorLogClockForTest(testClock);
  gNowMs = 5000;
  std::string path = openLog();
  for (int i = 0; i < 60; ++i)
    logMessage("account", -10017, "filler %d", i);
  for (int i = 0; i < 15; ++i)
    logMessageUnlimited("account", -10017, "notices dropped: %d", 7);
  logMessage("account", -10017, "one more");
  std::string text = readFileText(path);
  EXPECT_EQ(countOf(text, ":account:filler "), 50u);
  EXPECT_EQ(countOf(text, ":account:notices dropped: 7\n"), 15u);
  EXPECT_EQ(countOf(text, ":account:one more"), 0u) << "the limit still holds for the rest";
  closeErrorLog();
  text = readFileText(path);
  EXPECT_NE(text.find(":account:11 more entries of this code from this function"),
            std::string::npos)
      << "the unlimited entries were counted against the limit";
  setErrorLogClockForTest(nullptr);
}

std::vector<std::string> gNotices;
// Keeps each notice given to the test sink, so the child can count what reached it.
void keepNotice(const char *text) { gNotices.push_back(text); }

// A log on a full disk: the loss is said once, on standard error when that
// leads somewhere, else in the system log; the device itself is left alone.
TEST_F(ErrorLogTest, FullDiskIsSaidOnce) {
  // The log name links to /dev/full, so every write fails for lack of space. With stderr on a file
  // the sink gets nothing; with stderr on /dev/null it gets one notice naming the cause, though
  // three writes failed.
  struct stat before {};
  ASSERT_EQ(::stat("/dev/full", &before), 0);
  ASSERT_EQ(::symlink("/dev/full", tmp.file("Tolvasen.log").c_str()), 0);
  const std::string errPath = tmp.file("stderr.txt");
  for (bool toNull : {false, true}) {
    SCOPED_TRACE(toNull ? "stderr on /dev/null" : "stderr on a file");
    std::string dir = tmp.path();
    int status = runInChild(
                     [&] {
                       int fd = ::open(toNull ? "/dev/null" : errPath.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0644);
                       ::dup2(fd, STDERR_FILENO);
                       gNotices.clear();
                       setErrorLogNoticeSinkForTest(keepNotice);
                       if (initErrorLog(dir.data()) != 1)
                         return 1;
                       for (int i = 0; i < 3; ++i)
                         writeErrorLog("prog", "fn", "", ("lost " + std::to_string(i)).c_str(), -1);
                       closeErrorLog();
                       if (!toNull)
                         return gNotices.empty() ? 0 : 2;
                       return gNotices.size() == 1 &&
                                      std::string(gNotices[0]).find("No space left on device") !=
                                          std::string::npos
                                  ? 0
                                  : 3;
                     },
                     10000)
                     .code();
    EXPECT_EQ(status, 0);
  }
  // Only the run with stderr on the file wrote here, one line naming the log and the cause.
  const std::string said = readFileText(errPath);
  EXPECT_EQ(said, "The error log " + tmp.file("Tolvasen.log") +
                      " cannot be written (No space left on device): its entries are lost "
                      "until it can be written again.\n");
  // Matching mode and owner show that opening the log through the link changed neither on the
  // device.
  struct stat after {};
  ASSERT_EQ(::stat("/dev/full", &after), 0);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_uid, before.st_uid);
}

// getProgramNameForCode returns 0 when it is given no buffer to write the name into.
TEST(ProgramNameForCode, NullBufferGivesZero) { EXPECT_EQ(getProgramNameForCode(1, nullptr), 0); }

} // namespace
