// Tests of starting companion programs by program id and of the port-line
// scan, with real child programs (stand-in scripts) and pipes.
#include "utils/common/process_launch.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/companion_fixtures.h"
#include "support/engine_fixture.h"
#include "support/log_mark.h"

namespace {

int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The value after "<key> " on the first line that starts with it.
std::string field(const std::vector<std::string> &lines, const std::string &key) {
  for (const auto &l : lines)
    if (l.rfind(key, 0) == 0 && l.size() > key.size() &&
        (l[key.size()] == ' ' || l[key.size()] == '\t'))
      return l.substr(key.size() + 1);
  return "";
}

// Launches program |id| with its standard output on a pipe, as a companion
// whose port lines are to be read. Returns the read end as a stream.
FILE *launchWithOutput(unsigned id, const char *const *argv, int &result) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0)
    return nullptr;
  int saved = ::dup(1);
  ::dup2(p[1], 1); // dup2 clears close-on-exec: the child keeps it as 1
  result = launchProcess(id, argv);
  ::dup2(saved, 1);
  ::close(saved);
  ::close(p[1]);
  return ::fdopen(p[0], "r");
}

class ProcessLaunchTest : public ::testing::Test {
protected:
  CompanionDir dir;
};

TEST_F(ProcessLaunchTest, ProgramWithoutFileStartsNothingAndWritesNothing) {
  LogMark mark;
  const char *argv[] = {"x", "-P", "8800", nullptr};
  EXPECT_EQ(launchProcess(1105, argv), -1) << "chatd is not installed";
  EXPECT_EQ(launchProcess(1106, argv), -1) << "id without a file name";
  EXPECT_EQ(mark.text(), "");
}

TEST_F(ProcessLaunchTest, ProgramThatCannotRunIsReportedAsNotStarted) {
  dir.install("chatd", "record_args.sh", 0644);
  LogMark mark;
  const char *argv[] = {"x", nullptr};
  EXPECT_EQ(launchProcess(1105, argv), -1);
  std::string log = mark.text();
  EXPECT_NE(log.find("exec() failed: errno=13 [Permission denied]."), std::string::npos) << log;
  EXPECT_NE(log.find("-10006"), std::string::npos) << log;
}

// The child gets the path first and the caller's arguments after it, no
// descriptor of ours beyond 0-2, default signal dispositions and an empty
// mask, although this process ignores SIGCHLD and SIGPIPE and blocks SIGUSR2
// and holds a listener and a pipe open without close-on-exec.
TEST_F(ProcessLaunchTest, ChildStartsCleanWithPathAndArguments) {
  std::string path = dir.install("chatd", "report_state.sh");
  RecordFifo record(dir.file("record"));
  int leakPipe[2];
  ASSERT_EQ(::pipe(leakPipe), 0);
  int leakListener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(leakListener, 0);
  struct stat pipeStat {
  }, sockStat{};
  ::fstat(leakPipe[1], &pipeStat);
  ::fstat(leakListener, &sockStat);

  struct sigaction ignore {
  }, oldChld{}, oldPipe{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGCHLD, &ignore, &oldChld);
  ::sigaction(SIGPIPE, &ignore, &oldPipe);
  sigset_t block, oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  ::pthread_sigmask(SIG_BLOCK, &block, &oldMask);
  const char *argv[] = {"caller's own first word", "-P", "8800", "-perMachine", nullptr};
  int64_t before = nowMs();
  int r = launchProcess(1105, argv);
  int64_t took = nowMs() - before;
  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGCHLD, &oldChld, nullptr);
  ::sigaction(SIGPIPE, &oldPipe, nullptr);
  ::close(leakPipe[1]);

  ASSERT_EQ(r, 0);
  EXPECT_LT(took, 1000) << "the starter does not wait for the child";
  EXPECT_STREQ(argv[0], "caller's own first word") << "the caller's vector is left alone";
  auto lines = record.linesUntil("end");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(field(lines, "argv"), path + "|-P|8800|-perMachine");
  // The standard signals (1-31); the C library keeps its own two real-time
  // signals ignored across a spawn, which no program sees.
  auto standardSignals = [&](const std::string &key) {
    std::string v = field(lines, key);
    return v.empty() ? ~0ull : std::stoull(v, nullptr, 16) & 0x7fffffffull;
  };
  EXPECT_EQ(standardSignals("SigIgn:"), 0u) << testing::PrintToString(lines);
  EXPECT_EQ(standardSignals("SigBlk:"), 0u) << testing::PrintToString(lines);
  std::string pipeName = "pipe:[" + std::to_string(pipeStat.st_ino) + "]";
  std::string sockName = "socket:[" + std::to_string(sockStat.st_ino) + "]";
  int fdLines = 0;
  for (const auto &l : lines) {
    if (l.rfind("fd ", 0) != 0)
      continue;
    ++fdLines;
    EXPECT_EQ(l.find(pipeName), std::string::npos) << l;
    EXPECT_EQ(l.find(sockName), std::string::npos) << l;
  }
  EXPECT_GE(fdLines, 3) << "the report lists the child's descriptors";
  // The child holds no copy of the pipe's write end: it reads as ended.
  pollfd p{leakPipe[0], POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 1);
  char c;
  EXPECT_EQ(::read(leakPipe[0], &c, 1), 0);
  ::close(leakPipe[0]);
  ::close(leakListener);
  EXPECT_TRUE(killAndWait(std::stoi(field(lines, "pid"))));
}

// Starts |script| as the Xvnc companion with its standard output on a pipe
// (as a companion whose port lines are read) and learns its pid through the
// record.
struct OutputCompanion {
  OutputCompanion(CompanionDir &dir, const char *script) : record(dir.file("record")) {
    dir.install("Xvnc", script);
    const char *argv[] = {"Xvnc", nullptr};
    out = launchWithOutput(1000, argv, result);
    auto lines = record.lines(1);
    if (!lines.empty() && lines[0].rfind("pid ", 0) == 0)
      pid = std::stoi(lines[0].substr(4));
  }
  ~OutputCompanion() {
    if (out != nullptr)
      ::fclose(out);
    killAndWait(pid);
  }
  RecordFifo record;
  FILE *out = nullptr;
  int result = -1;
  pid_t pid = -1;
};

// A companion that starts a server reports its port on standard output; the
// scan reads it and the server answers there.
TEST_F(ProcessLaunchTest, ScanReadsThePortOfAServerTheCompanionStarted) {
  OutputCompanion companion(dir, "echo_server.sh");
  ASSERT_EQ(companion.result, 0);
  ASSERT_NE(companion.out, nullptr);
  ASSERT_GT(companion.pid, 0);
  uint16_t port = scanServicePort(companion.out, "rfb", 5900);
  ASSERT_NE(port, 5900);
  EXPECT_TRUE(echoesPing(port));
}

// A companion that keeps its output open and never prints its port line
// cannot hold the scanner: the deadline ends the scan with the default.
TEST_F(ProcessLaunchTest, ScanOfACompanionThatNeverAnswersEndsAtTheDeadline) {
  OutputCompanion companion(dir, "silent.sh");
  ASSERT_EQ(companion.result, 0);
  ASSERT_NE(companion.out, nullptr);
  ASSERT_GT(companion.pid, 0) << "it runs, silent";
  LogMark mark;
  const char *names[] = {"rfb"};
  uint16_t port = 5900;
  int64_t before = nowMs();
  EXPECT_EQ(scanServicePorts(companion.out, names, &port, 1, 400), 0);
  int64_t took = nowMs() - before;
  EXPECT_GE(took, 400);
  EXPECT_LT(took, 3000);
  EXPECT_EQ(port, 5900) << "the default stays";
  EXPECT_NE(mark.text().find("Timeout reading and scanning stdout for service port rfb."),
            std::string::npos)
      << mark.text();
}

// The line format on a stream the test writes itself.
TEST(ServicePortScan, LineTable) {
  struct Case {
    const char *text;
    bool closeAfter; // the writer ends the stream after the text
    int wantResult;
    uint16_t wantFirst, wantSecond;
  } cases[] = {
      {"rfb 5901\ntelnet 2323\n", false, 1, 5901, 2323},
      {"telnet 2323\nrfb 5901\n", false, 1, 5901, 2323},
      {"Xvnc: started rfb   5902\ntelnet 23\n", false, 1, 5902, 23},
      {"noise\nrfb 5903\nmore noise\ntelnet 24\n", false, 1, 5903, 24},
      {"rfb 5904\nrfb 5905\n", true, 0, 5905, 7}, // a repeated name counts once
      {"rfb notanumber\ntelnet 25\n", true, 0, 5900, 25},
      {"rfb 70000\nrfb 0\ntelnet 26", true, 0, 5900, 26}, // no port; end without a feed
      {"", true, 0, 5900, 7},
      {"rfbx 5906\ntelnet 27\n", false, 1, 5906, 27}, // the word runs to the blank
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    ASSERT_EQ(::write(p[1], c.text, std::strlen(c.text)),
              static_cast<ssize_t>(std::strlen(c.text)));
    if (c.closeAfter)
      ::close(p[1]);
    FILE *in = ::fdopen(p[0], "r");
    const char *names[] = {"rfb", "telnet"};
    uint16_t ports[] = {5900, 7};
    int64_t before = nowMs();
    EXPECT_EQ(scanServicePorts(in, names, ports, 2, 5000), c.wantResult);
    EXPECT_LT(nowMs() - before, 2000) << "an ended stream ends the scan at once";
    EXPECT_EQ(ports[0], c.wantFirst);
    EXPECT_EQ(ports[1], c.wantSecond);
    ::fclose(in);
    if (!c.closeAfter)
      ::close(p[1]);
  }
}

// Scans of one stream lose nothing: the lines after the one a scan needed,
// whether the stream already buffered them or the pipe still holds them, are
// read by the next scan, also with no time to wait; a line begun before a
// deadline is read whole once it ends.
TEST(ServicePortScan, ScansOfOneStreamLoseNothing) {
  struct Scan {
    const char *write; // written to the pipe before the scan
    const char *name;
    int32_t timeoutMs;
    int wantResult;
    uint16_t wantPort;
  };
  const struct {
    const char *title;
    std::vector<Scan> scans;
  } cases[] = {
      {"two lines, two scans",
       {{"rfb 5901\ntelnet 2323\n", "rfb", 5000, 1, 5901}, {"", "telnet", 5000, 1, 2323}}},
      {"no time to wait",
       {{"rfb 5901\ntelnet 2323\n", "rfb", 0, 1, 5901}, {"", "telnet", 0, 1, 2323}}},
      {"a negative limit", {{"rfb 5901\n", "rfb", -1, 1, 5901}}},
      {"a line ended after the deadline",
       {{"noise\nrfb 59", "rfb", 100, 0, 1},
        {"01\ntelnet 2323\n", "rfb", 100, 1, 5901},
        {"", "telnet", 0, 1, 2323}}},
      {"a line past the first scan's need, then more",
       {{"telnet 2323\nrfb 5901\n", "telnet", 5000, 1, 2323},
        {"ftp 2121\n", "rfb", 5000, 1, 5901},
        {"", "ftp", 5000, 1, 2121}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.title);
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    FILE *in = ::fdopen(p[0], "r");
    ASSERT_NE(in, nullptr);
    for (size_t i = 0; i < c.scans.size(); ++i) {
      const Scan &scan = c.scans[i];
      SCOPED_TRACE(i);
      const size_t n = std::strlen(scan.write);
      ASSERT_EQ(::write(p[1], scan.write, n), static_cast<ssize_t>(n));
      const char *names[] = {scan.name};
      uint16_t port = 1;
      int64_t before = nowMs();
      EXPECT_EQ(scanServicePorts(in, names, &port, 1, scan.timeoutMs), scan.wantResult);
      EXPECT_EQ(port, scan.wantPort);
      if (scan.wantResult == 1) {
        EXPECT_LT(nowMs() - before, 2000) << "a line that is there is taken at once";
      }
      EXPECT_EQ(::fcntl(p[0], F_GETFL) & O_NONBLOCK, 0) << "the descriptor blocks again";
    }
    ::fclose(in);
    ::close(p[1]);
  }
}

TEST(ServicePortScan, LongLinesAreReadInPiecesAndNothingIsOverrun) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  std::string text(300, 'x');
  text += " rfb 6001\n";
  ASSERT_EQ(::write(p[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(p[1]);
  FILE *in = ::fdopen(p[0], "r");
  EXPECT_EQ(scanServicePort(in, "rfb", 5900), 6001);
  ::fclose(in);
  // A name that begins a new piece of a long line is found there.
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  text = std::string(127, 'y') + "rfb 6002\n";
  ASSERT_EQ(::write(p[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(p[1]);
  in = ::fdopen(p[0], "r");
  EXPECT_EQ(scanServicePort(in, "rfb", 5900), 6002);
  ::fclose(in);
}

TEST(ServicePortScan, SinglePortGivesTheDefaultWhenTheStreamEnds) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  ::close(p[1]);
  FILE *in = ::fdopen(p[0], "r");
  LogMark mark;
  EXPECT_EQ(scanServicePort(in, "rfb", 5900), 5900);
  EXPECT_EQ(mark.text().find("Timeout"), std::string::npos) << "an end is not a time-out";
  ::fclose(in);
  const char *none[] = {nullptr};
  uint16_t port = 1;
  EXPECT_EQ(scanServicePorts(nullptr, none, &port, 0, 0), 1) << "nothing to find";
}

} // namespace
