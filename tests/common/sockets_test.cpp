// Tests of the socket utilities: options, exact transfers, waits, the
// descriptor limit, addresses and free-port search. Loopback only.
#include "utils/common/sockets.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <regex>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/child_process.h"
#include "support/ipc_fixtures.h"
#include "utils/common/error_log.h"
#include "utils/common/msg_codes.h"
#include "utils/common/tcp_path.h"

namespace {

class SocketsTest : public testing::Test {
protected:
  void SetUp() override {
    logToDir(dir);
    setDebugMode(0);
  }
  void TearDown() override { setDebugMode(0); }
  std::string log() { return readLog(dir); }
  TempDir dir;
};

int intOption(int fd, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  EXPECT_EQ(::getsockopt(fd, level, name, &value, &len), 0);
  return value;
}

timeval timeOption(int fd, int name) {
  timeval tv{};
  socklen_t len = sizeof tv;
  EXPECT_EQ(::getsockopt(fd, SOL_SOCKET, name, &tv, &len), 0);
  return tv;
}

bool isCloseOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// Takes every free descriptor below 1024, so that the next one made is 1024;
// the caller closes what it returns.
std::vector<int> fillBelow1024() {
  std::vector<int> fillers;
  for (int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0;
       fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) {
    if (fd >= 1024) {
      ::close(fd);
      break;
    }
    fillers.push_back(fd);
  }
  return fillers;
}

struct SocketPair {
  int fd[2] = {-1, -1};
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
  ~SocketPair() {
    closeFd(fd[0]);
    closeFd(fd[1]);
  }
};

} // namespace

struct CreateSockCase {
  int timeoutMs, keepAlive, noDelay;
  long wantSec, wantUsec;
};

TEST_F(SocketsTest, CreateSockSetsOptionsAndCloseOnExec) {
  const CreateSockCase cases[] = {
      {-1, 0, 1, 0, 0},
      {15000, 0, 1, 15, 0},
      {2500, 1, 0, 2, 500000},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "timeout=" << c.timeoutMs << " keepAlive=" << c.keepAlive
                                    << " noDelay=" << c.noDelay);
    int s = createSock(c.timeoutMs, c.keepAlive, c.noDelay);
    ASSERT_GT(s, 2);
    EXPECT_TRUE(isCloseOnExec(s));
    EXPECT_EQ(intOption(s, IPPROTO_TCP, TCP_NODELAY) != 0, c.noDelay != 0);
    EXPECT_EQ(intOption(s, SOL_SOCKET, SO_KEEPALIVE) != 0, c.keepAlive != 0);
    EXPECT_NE(intOption(s, SOL_SOCKET, SO_REUSEADDR), 0);
    for (int name : {SO_RCVTIMEO, SO_SNDTIMEO}) {
      timeval tv = timeOption(s, name);
      EXPECT_EQ(tv.tv_sec, c.wantSec);
      // The kernel rounds to its tick; allow for that.
      EXPECT_NEAR(double(tv.tv_usec), double(c.wantUsec), 10000.0);
    }
    EXPECT_EQ(destroySock(s), -1);
    EXPECT_EQ(::fcntl(s, F_GETFD), -1) << "destroySock must close";
  }
}

TEST_F(SocketsTest, CreatePacketSockHasBroadcastAndCloseOnExec) {
  int s = createPacketSock();
  ASSERT_GT(s, 2);
  EXPECT_NE(intOption(s, SOL_SOCKET, SO_BROADCAST), 0);
  EXPECT_TRUE(isCloseOnExec(s));
  EXPECT_EQ(destroyPacketSock(s), -1);
  EXPECT_EQ(destroySock(-1), -1);
  EXPECT_EQ(closeFd(-1), -1);
}

TEST_F(SocketsTest, SendExactDeliversWholeStreamAndReturnsLength) {
  // A small send buffer and a reader that drains in pieces force several
  // partial sends; the result is still the full length.
  SocketPair sp;
  int small = 4096;
  ::setsockopt(sp.fd[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  std::vector<unsigned char> out(200000);
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<unsigned char>(i * 7 + 3);
  std::vector<unsigned char> in(out.size());
  int sent = 0;
  std::thread writer(
      [&] { sent = sendExact(sp.fd[0], out.data(), unsigned(out.size()), "writerFn", -4321); });
  int got = recvExact(sp.fd[1], in.data(), int(in.size()), "readerFn", -4322);
  writer.join();
  EXPECT_EQ(sent, int(out.size()));
  EXPECT_EQ(got, int(in.size()));
  EXPECT_EQ(in, out);
}

TEST_F(SocketsTest, ExactTransferEdgeResults) {
  SocketPair sp;
  char buf[16] = {};
  // Null buffer or function name: -1 and nothing read.
  ASSERT_EQ(::send(sp.fd[0], "abcdefgh", 8, 0), 8);
  EXPECT_EQ(recvExact(sp.fd[1], buf, 8, nullptr, -1), -1);
  EXPECT_EQ(recvExact(sp.fd[1], nullptr, 8, "f", -1), -1);
  EXPECT_EQ(sendExact(sp.fd[0], nullptr, 8, "f", -1), -1);
  EXPECT_EQ(sendExact(sp.fd[0], "x", 1, nullptr, -1), -1);
  // Length 0: 1 and nothing moves.
  EXPECT_EQ(sendExact(sp.fd[0], "x", 0, "f", -1), 1);
  EXPECT_EQ(recvExact(sp.fd[1], buf, 0, "f", -1), 1);
  EXPECT_EQ(recvExact(sp.fd[1], buf, 8, "f", -1), 8);
  EXPECT_EQ(std::string(buf, 8), "abcdefgh");
  // Peer closes after 5 of 8: 0.
  ASSERT_EQ(::send(sp.fd[0], "12345", 5, 0), 5);
  sp.fd[0] = closeFd(sp.fd[0]);
  EXPECT_EQ(recvExact(sp.fd[1], buf, 8, "f", -1), 0);
}

TEST_F(SocketsTest, SendExactToClosedPeerFailsWithCallersEntriesAndNoSignal) {
  SocketPair sp;
  sp.fd[1] = closeFd(sp.fd[1]);
  // No SIGPIPE handler is installed: a send without MSG_NOSIGNAL would kill
  // the test process here.
  int rc = sendExact(sp.fd[0], "hello", 5, "callerFunction", -4242);
  EXPECT_LT(rc, 0);
  std::string text = log();
  EXPECT_NE(text.find("Error -4242:callerFunction:Writing to the local file descriptor in "
                      "sendExact(), errno=32"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Error -4242:callerFunction:Local file descriptor write (send) error "
                      "value=32 ["),
            std::string::npos)
      << text;
}

TEST_F(SocketsTest, WaitsReportReadinessAndTimeOut) {
  SocketPair sp;
  EXPECT_EQ(timedWaitFDViaSelect(sp.fd[1], 1, 0, 0, 20, "wait"), 0);
  EXPECT_EQ(timedWaitFDViaSelect(sp.fd[1], 0, 1, 0, 20, "wait"), 1);
  ASSERT_EQ(::send(sp.fd[0], "z", 1, 0), 1);
  EXPECT_EQ(timedWaitFDViaSelect(sp.fd[1], 1, 0, 0, 20, "wait"), 1);
  EXPECT_EQ(timedWaitFDViaSelect(sp.fd[1], 1, 1, 0, 20, "wait"), 2);
  EXPECT_EQ(awaitFDViaSelect(sp.fd[1], 1, 0, 0, "wait"), 1);
}

namespace {
void ignoreAlarm(int) {}
} // namespace

TEST_F(SocketsTest, InterruptedWaitRunsToItsTimeOut) {
  // SIGALRM without automatic restart is how the program breaks blocking
  // calls; a wait must not take it for a failure or end early.
  struct sigaction sa {};
  sa.sa_handler = ignoreAlarm;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGALRM, &sa, &old), 0);
  itimerval timer{};
  timer.it_value.tv_usec = 30000;    // first after 30 ms
  timer.it_interval.tv_usec = 30000; // then every 30 ms
  ASSERT_EQ(::setitimer(ITIMER_REAL, &timer, nullptr), 0);
  SocketPair sp;
  auto start = std::chrono::steady_clock::now();
  int rc = timedWaitFDViaSelect(sp.fd[1], 1, 0, 0, 250, "wait");
  auto elapsed = std::chrono::steady_clock::now() - start;
  itimerval off{};
  ::setitimer(ITIMER_REAL, &off, nullptr);
  ::sigaction(SIGALRM, &old, nullptr);
  EXPECT_EQ(rc, 0);
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(), 240);
  EXPECT_EQ(log().find("-10205"), std::string::npos);
}

TEST_F(SocketsTest, CheckSockKeepsHealthyAndLeavesReusedNumberAlone) {
  SocketPair sp;
  EXPECT_EQ(checkSock(sp.fd[0], "probe"), sp.fd[0]);
  EXPECT_EQ(checkSock(-1, "probe"), -1);
  int n = ::dup(sp.fd[0]);
  ASSERT_GE(n, 0);
  ::close(n);
  EXPECT_EQ(checkSock(n, "probe"), -1);
  // The number reopened by someone else after the check must still be open.
  int again = ::dup(sp.fd[0]);
  ASSERT_EQ(again, n);
  EXPECT_EQ(checkSock(n + 0, "probe"), n);
  EXPECT_NE(::fcntl(again, F_GETFD), -1);
  ::close(again);
}

TEST_F(SocketsTest, LargeDescriptorsAreRefused) {
  SocketPair sp;
  ASSERT_EQ(::dup2(sp.fd[0], 1500), 1500);
  EXPECT_EQ(awaitFDViaSelect(1500, 1, 0, 0, "big"), -1);
  EXPECT_EQ(timedWaitFDViaSelect(1500, 1, 0, 0, 10, "big"), -1);
  EXPECT_EQ(checkSock(1500, "big"), -1);
  EXPECT_NE(::fcntl(1500, F_GETFD), -1) << "a refused descriptor is not closed";
  ::close(1500);
  EXPECT_NE(log().find("Maximum FD overflow: 1500 greater than 1023"), std::string::npos);
}

TEST_F(SocketsTest, NewDescriptorsAbove1023AreClosedAndRefused) {
  // Occupy every number below 1024 so that the next socket gets 1024.
  unsigned short port = 0;
  int listener = listenOnLoopback(&port);
  ASSERT_GE(listener, 0);
  int client = connectToLoopback(port);
  ASSERT_GE(client, 0);
  std::vector<int> fillers = fillBelow1024();
  EXPECT_EQ(createSock(-1, 0, 1), -1);
  EXPECT_EQ(createPacketSock(), -1);
  SysResult r = acceptSocket(listener, nullptr, "acceptCaller");
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.err, EMFILE);
  // Nothing leaked above the limit.
  int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(probe, 1024);
  ::close(probe);
  for (int fd : fillers)
    ::close(fd);
  ::close(client);
  ::close(listener);
  std::string text = log();
  EXPECT_NE(text.find(":createSock:Maximum FD overflow: 1024 greater than 1023"), std::string::npos)
      << text;
  EXPECT_NE(text.find(":acceptCaller:Maximum FD overflow: 1024 greater than 1023"),
            std::string::npos);
}

// Descriptors that a relief may free, the last first; it frees only one
// below the bound it is given, as the lingering sockets' relief does.
std::vector<int> gSpare;
bool freeSpare(int below) {
  for (auto it = gSpare.rbegin(); it != gSpare.rend(); ++it)
    if (*it < below) {
      ::close(*it);
      gSpare.erase(std::next(it).base());
      return true;
    }
  return false;
}

// With a relief installed (what lets the tunnels' lingering sockets go), a
// socket that finds no descriptor free below the limit takes one that the
// relief frees, whether the process is at its RLIMIT_NOFILE or only numbers
// past 1023 are free; once the relief has none left, the call fails as
// before.
TEST_F(SocketsTest, AShortDescriptorIsTakenFromTheRelief) {
  for (bool atRlimit : {true, false}) {
    SCOPED_TRACE(atRlimit ? "at the process's limit" : "only numbers past 1023 free");
    unsigned short port = 0;
    int listener = listenOnLoopback(&port);
    ASSERT_GE(listener, 0);
    int client = connectToLoopback(port);
    ASSERT_GE(client, 0);
    for (int i = 0; i < 3; ++i)
      gSpare.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    std::vector<int> fillers;
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    if (atRlimit) {
      int lowest = ::dup(0);
      ASSERT_GE(lowest, 0);
      ::close(lowest);
      rlimit tight = saved;
      tight.rlim_cur = static_cast<rlim_t>(lowest);
      ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    } else {
      fillers = fillBelow1024();
    }
    setDescriptorRelief(freeSpare);
    int made = createSock(-1, 0, 1);
    int datagrams = createPacketSock();
    SysResult accepted = acceptSocket(listener, nullptr, "acceptCaller");
    int none = createSock(-1, 0, 1);
    setDescriptorRelief(nullptr);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_GE(made, 0);
    EXPECT_LT(made, 1024);
    EXPECT_GE(datagrams, 0);
    EXPECT_LT(datagrams, 1024);
    EXPECT_GE(accepted.rc, 0);
    EXPECT_LT(accepted.rc, 1024);
    EXPECT_EQ(none, -1) << "the relief had nothing left";
    EXPECT_TRUE(gSpare.empty());
    for (int fd : {made, datagrams, static_cast<int>(accepted.rc), client, listener})
      if (fd >= 0)
        ::close(fd);
    for (int fd : fillers)
      ::close(fd);
  }
}

// Only a want of descriptors counts as one: a want of memory lets no
// lingering socket go, since none that goes would cure it.
TEST_F(SocketsTest, OnlyAWantOfDescriptorsIsDescriptorsShort) {
  const struct {
    int err;
    bool isShort;
  } cases[] = {{EMFILE, true},  {ENFILE, true},        {ENOBUFS, false}, {ENOMEM, false},
               {EAGAIN, false}, {ECONNABORTED, false}, {0, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(strerrorname_np(c.err) != nullptr ? strerrorname_np(c.err) : "0");
    EXPECT_EQ(descriptorsShort(c.err), c.isShort);
  }
}

// A stand-in relief over "lingering" descriptors, the oldest first: it
// frees the oldest one below the bound, and counts what it freed.
std::vector<int> gLingering;
int gRelieved = 0;
bool relieveOldestBelow(int below) {
  for (auto it = gLingering.begin(); it != gLingering.end(); ++it)
    if (*it < below) {
      ::close(*it);
      gLingering.erase(it);
      ++gRelieved;
      return true;
    }
  return false;
}

// How many descriptors this process holds now, counted without opening one
// (openDescriptors reads /proc/self/fd, which a process at its limit cannot).
int heldDescriptors() {
  int n = 0;
  for (int fd = 0; fd < 4096; ++fd)
    n += ::fcntl(fd, F_GETFD) != -1 ? 1 : 0;
  return n;
}

// In a child held to 64 descriptors, every one of them open: the oldest
// "lingering" ones lie at or above the bound (in a reserve), younger ones
// below it. Moving the top descriptor below the bound costs exactly one of
// them, the oldest below the bound; its old number is closed, so the child
// holds one descriptor less than before, and nothing leaks. A descriptor
// free inside the reserve is no place to move to: the move goes below the
// bound all the same.
TEST_F(SocketsTest, MovingADescriptorBelowCostsOneReliefWhereverTheOldestLie) {
  const struct {
    const char *name;
    int free;     // a descriptor that is free already (-1: none)
    int relieved; // what the move must cost
  } cases[] = {{"none free below the bound", -1, 1},
               {"one free below the bound", 45, 0},
               {"one free inside the reserve, none below the bound", 50, 1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ChildResult r = runInChild([&]() -> int {
      rlimit files{64, 64};
      rlimit hard{};
      if (::getrlimit(RLIMIT_NOFILE, &hard) != 0)
        return 2;
      files.rlim_max = hard.rlim_max;
      if (::setrlimit(RLIMIT_NOFILE, &files) != 0)
        return 3;
      for (int fd = 3; fd < 64; ++fd)
        if (::fcntl(fd, F_GETFD) == -1 && ::open("/dev/null", O_RDONLY | O_CLOEXEC) != fd)
          return 4;
      const int bound = 48, top = 63;
      gLingering = {58, 59, 60, 40, 41}; // the oldest first, three of them in the reserve
      if (c.free >= 0)
        ::close(c.free);
      setDescriptorRelief(relieveOldestBelow);
      const int before = heldDescriptors();
      const int moved = moveDescriptorBelow(top, bound);
      const int after = heldDescriptors();
      setDescriptorRelief(nullptr);
      std::printf("%d %d %d %d %d\n", moved, gRelieved, before - after,
                  ::fcntl(top, F_GETFD) == -1 ? 1 : 0, gLingering.empty() ? -1 : gLingering[0]);
      return 0;
    });
    ASSERT_EQ(r.code(), 0) << r.err;
    int moved = -1, relieved = -1, fewer = -1, oldClosed = -1, oldest = -1;
    ASSERT_EQ(std::sscanf(r.out.c_str(), "%d %d %d %d %d", &moved, &relieved, &fewer, &oldClosed,
                          &oldest),
              5)
        << r.out;
    EXPECT_LT(moved, 48);
    EXPECT_EQ(relieved, c.relieved) << "lingering descriptors let go for one move";
    EXPECT_EQ(oldClosed, 1) << "the old number is still open";
    EXPECT_EQ(fewer, c.relieved) << "descriptors leaked by the move";
    EXPECT_EQ(oldest, 58) << "a lingering descriptor in the reserve was let go";
  }
}

// The bound an accept or a new socket gives the relief: below it they land,
// and a bound of 0 asks the relief for nothing (a connection that admission
// refused costs no lingering socket).
TEST_F(SocketsTest, TheReliefFreesOnlyBelowTheBoundItIsGiven) {
  ChildResult r = runInChild([&]() -> int {
    unsigned short port = 0;
    int listener = listenOnLoopback(&port);
    int clients[2] = {connectToLoopback(port), connectToLoopback(port)};
    if (listener < 0 || clients[0] < 0 || clients[1] < 0)
      return 2;
    // Every descriptor up to the limit open; "lingering" ones at 20 and 30.
    int lowest = ::dup(0);
    ::close(lowest);
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0)
      return 3;
    files.rlim_cur = 40;
    if (lowest >= 20 || ::setrlimit(RLIMIT_NOFILE, &files) != 0)
      return 4;
    while (::open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0) {
    }
    gLingering = {30, 20};
    setDescriptorRelief(relieveOldestBelow);
    SysResult refused = acceptSocket(listener, nullptr, "test", 0);
    const int afterRefused = gRelieved;
    SysResult below = acceptSocket(listener, nullptr, "test", 25);
    const int afterBelow = gRelieved;
    SysResult none = openSocket(SOCK_STREAM, 25, "test");
    setDescriptorRelief(nullptr);
    std::printf("%zd %d %d %zd %d %zd %d\n", refused.rc, refused.err, afterRefused, below.rc,
                afterBelow, none.rc, none.err);
    return 0;
  });
  ASSERT_EQ(r.code(), 0) << r.err;
  long refused = 0, below = 0, none = 0;
  int refusedErr = 0, afterRefused = -1, afterBelow = -1, noneErr = 0;
  ASSERT_EQ(std::sscanf(r.out.c_str(), "%ld %d %d %ld %d %ld %d", &refused, &refusedErr,
                        &afterRefused, &below, &afterBelow, &none, &noneErr),
            7)
      << r.out;
  EXPECT_EQ(refused, -1);
  EXPECT_EQ(refusedErr, EMFILE);
  EXPECT_EQ(afterRefused, 0) << "a bound of 0 let a lingering descriptor go";
  EXPECT_EQ(below, 20) << "the accept took the lingering descriptor below its bound";
  EXPECT_EQ(afterBelow, 1);
  EXPECT_EQ(none, -1) << "nothing lingers below 25 any more";
  EXPECT_EQ(noneErr, EMFILE);
}

// A new socket that finds only numbers past 1023 free, with a relief that has
// none left, is closed and fails with EMFILE: it never hands back a number
// that the select() loops cannot carry.
TEST_F(SocketsTest, ANewSocketPast1023WithNoReliefFails) {
  std::vector<int> fillers = fillBelow1024();
  gSpare.clear();
  setDescriptorRelief(freeSpare);
  SysResult made = openSocket(SOCK_STREAM, kAnyDescriptor, "openCaller");
  setDescriptorRelief(nullptr);
  int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(probe, 1024) << "a descriptor leaked past the limit";
  ::close(probe);
  for (int fd : fillers)
    ::close(fd);
  if (made.rc >= 0)
    ::close(static_cast<int>(made.rc));
  EXPECT_EQ(made.rc, -1);
  EXPECT_EQ(made.err, EMFILE);
  EXPECT_NE(log().find(":openCaller:Maximum FD overflow: 1024 greater than 1023"),
            std::string::npos);
}

// What a process whose RLIMIT_NOFILE soft limit is |limit| may use: run in a
// child, which may raise its hard limit (as root) and opens a descriptor at
// the top usable number, as the process would once it holds that many.
struct UsableCase {
  rlim_t limit;
  int usable;
};
constexpr UsableCase kUsableCases[] = {
    {64, 64},     {256, 256},   {1023, 1023},    {1024, 1024},
    {1025, 1024}, {4096, 1024}, {1048576, 1024}, // above: the select() ceiling
};

TEST_F(SocketsTest, UsableDescriptorsFollowTheLimitUpTo1024) {
  for (const auto &c : kUsableCases) {
    SCOPED_TRACE(testing::Message() << "RLIMIT_NOFILE " << c.limit);
    ChildResult r = runInChild([&]() -> int {
      rlimit files{};
      if (::getrlimit(RLIMIT_NOFILE, &files) != 0)
        return 2;
      files.rlim_cur = c.limit;
      if (files.rlim_max != RLIM_INFINITY && files.rlim_max < c.limit)
        files.rlim_max = c.limit;
      if (::setrlimit(RLIMIT_NOFILE, &files) != 0)
        return 3; // a hard limit this process may not raise
      const int usable = usableDescriptorLimit();
      // The top usable number can be opened, and the select() loops take it.
      const bool opens = usable > 0 && ::dup2(1, usable - 1) == usable - 1;
      std::printf("%d %d %d\n", usable, opens ? 1 : 0,
                  opens ? checkFdLimit(usable - 1, "test") : 0);
      return 0;
    });
    if (r.code() == 3) {
      std::printf("RLIMIT_NOFILE %lu: the hard limit may not be raised here\n",
                  static_cast<unsigned long>(c.limit));
      continue;
    }
    ASSERT_EQ(r.code(), 0) << r.err;
    int usable = -1, opens = -1, selectable = -1;
    ASSERT_EQ(std::sscanf(r.out.c_str(), "%d %d %d", &usable, &opens, &selectable), 3) << r.out;
    EXPECT_EQ(usable, c.usable);
    EXPECT_EQ(opens, 1) << "descriptor " << usable - 1 << " is past the limit";
    EXPECT_EQ(selectable, 1) << "descriptor " << usable - 1 << " is refused by select()";
  }
}

// A loopback connection through the library's own calls: the listener, the
// connecting end and the accepted end.
struct LoopbackConnection {
  unsigned short port = 0;
  int listener = -1, client = -1, accepted = -1;
  void open() {
    listener = listenOnLoopback(&port);
    ASSERT_GE(listener, 0);
    client = createSock(-1, 0, 1);
    sockaddr_in a{};
    ASSERT_EQ(fillSockAddrInet(&a, "127.0.0.1", port, 0, 0), 1);
    ASSERT_EQ(connectSocket(client, a).rc, 0);
    sockaddr_in peer{};
    SysResult r = acceptSocket(listener, &peer, "test");
    ASSERT_GT(r.rc, 2);
    accepted = int(r.rc);
  }
  ~LoopbackConnection() {
    destroySock(accepted);
    destroySock(client);
    if (listener >= 0)
      closeFd(listener);
  }
};

TEST_F(SocketsTest, AcceptedSocketsAreCloseOnExecAndAddressesRead) {
  LoopbackConnection c;
  ASSERT_NO_FATAL_FAILURE(c.open());
  int client = c.client, accepted = c.accepted;
  unsigned short port = c.port;
  EXPECT_TRUE(isCloseOnExec(accepted));
  EXPECT_EQ(getSockPeerPort(accepted), getSockLocalPort(client));
  EXPECT_EQ(getSockPeerPort(client), port);
  char text[32] = "unchanged";
  getSockLocalIPStr(client, text, sizeof text);
  EXPECT_STREQ(text, "127.0.0.1");
  getSockPeerIPStr(accepted, text, sizeof text);
  EXPECT_STREQ(text, "127.0.0.1");
  // A message round trip through the seam.
  const std::byte ping[4] = {std::byte{'p'}, std::byte{'i'}, std::byte{'n'}, std::byte{'g'}};
  EXPECT_EQ(writeSocket(client, ping).rc, 4);
  std::byte got[4] = {};
  EXPECT_EQ(readSocket(accepted, got).rc, 4);
  EXPECT_EQ(std::memcmp(got, ping, 4), 0);

  int unconnected = createSock(-1, 0, 0);
  getSockPeerIPStr(unconnected, text, sizeof text);
  EXPECT_STREQ(text, "unknown IP address");
  destroySock(unconnected);
}

// Both ends of a loopback connection know a short lowest round trip from the
// handshake; a socket that is no connected TCP socket gives 0.
TEST_F(SocketsTest, LowestRoundTripOfLoopbackIsShort) {
  LoopbackConnection c;
  ASSERT_NO_FATAL_FAILURE(c.open());
  int listener = c.listener, client = c.client, accepted = c.accepted;
  for (int fd : {client, accepted}) {
    uint32_t rtt = tcpLowestRoundTripUs(fd);
    EXPECT_GT(rtt, 0u);
    EXPECT_LT(rtt, 100000u); // loopback: far below 100 ms even under a sanitizer
  }
  int unconnected = createSock(-1, 0, 0);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  for (int fd : {unconnected, pair[0], listener, -1})
    EXPECT_EQ(tcpLowestRoundTripUs(fd), 0u) << "descriptor " << fd;
  ::close(pair[0]);
  ::close(pair[1]);
  destroySock(unconnected);
}

struct FillCase {
  const char *host;
  uint32_t number;
  int useNumber;
  int want;
  uint32_t wantAddress; // host order
  const char *wantLog;  // substring, or nullptr for "no entry"
};

TEST_F(SocketsTest, FillSockAddrInetCases) {
  const FillCase cases[] = {
      {"127.0.0.1", 0, 0, 1, 0x7F000001u, nullptr},
      {"0.0.0.0", 0, 0, 1, 0, nullptr},
      {"localhost", 0, 0, 1, 0x7F000001u, nullptr},
      {"255.255.255.255", 0, 0, 0, 0,
       "Error -10202:fillSockAddrInet:Could not obtain host address from inet_addr() for "
       "255.255.255.255."},
      {"1.2.3.4.5", 0, 0, 0, 0, "inet_addr() for 1.2.3.4.5."},
      {nullptr, 0x7F000002u, 1, 1, 0x7F000002u, nullptr},
      {"", 0x7F000003u, 1, 1, 0x7F000003u, nullptr},
      {nullptr, 0, 0, 0, 0, "Error -10203:fillSockAddrInet:No remote host system specified."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.host != nullptr ? c.host : "(null)");
    TempDir local;
    logToDir(local);
    sockaddr_in a{};
    std::memset(&a, 0x5A, sizeof a);
    EXPECT_EQ(fillSockAddrInet(&a, c.host, 4567, c.number, c.useNumber), c.want);
    if (c.want == 1) {
      EXPECT_EQ(a.sin_family, AF_INET);
      EXPECT_EQ(ntohs(a.sin_port), 4567);
      EXPECT_EQ(ntohl(a.sin_addr.s_addr), c.wantAddress);
    }
    std::string text = readLog(local);
    if (c.wantLog == nullptr) {
      EXPECT_EQ(text.find("fillSockAddrInet"), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find(c.wantLog), std::string::npos) << text;
    }
  }
  EXPECT_EQ(fillSockAddrInet(nullptr, "127.0.0.1", 1, 0, 0), 0);
}

TEST_F(SocketsTest, CheckListeningAndFindFreePort) {
  unsigned short port = 0;
  int listener = listenOnLoopback(&port);
  ASSERT_GE(listener, 0);
  EXPECT_NE(checkListeningOnPort(kLoopbackAddressNum, port), 0);
  closeFd(listener);
  EXPECT_EQ(checkListeningOnPort(kLoopbackAddressNum, port), 0);

  uint16_t free = findFreePort(kLoopbackAddressNum, 0);
  ASSERT_NE(free, 0);
  EXPECT_GE(free, 49652);
  EXPECT_LE(free, 49652 + 5000 + 20 * 200);
  EXPECT_EQ(checkListeningOnPort(kLoopbackAddressNum, free), 0);

  // A start near the top never wraps into low ports.
  for (int i = 0; i < 20; ++i) {
    uint16_t high = findFreePort(kLoopbackAddressNum, 65530);
    EXPECT_TRUE(high == 0 || high >= 65530) << high;
  }
  // An explicit start that is taken moves upward.
  int taken = listenOnLoopback(&port);
  uint16_t next = findFreePort(kLoopbackAddressNum, port);
  EXPECT_GT(next, port);
  closeFd(taken);
}

TEST_F(SocketsTest, LocalAddressListIsDottedAndMatchesTheNumber) {
  resetSocketCachesForTest();
  char list[255] = {};
  getLocalIPAddresses(list, sizeof list);
  if (list[0] == '\0')
    GTEST_SKIP() << "no address for this host name here";
  std::regex form(R"(\d+\.\d+\.\d+\.\d+(, \d+\.\d+\.\d+\.\d+)*)");
  EXPECT_TRUE(std::regex_match(std::string(list), form)) << list;
  unsigned a, b, c, d;
  ASSERT_EQ(std::sscanf(list, "%u.%u.%u.%u", &a, &b, &c, &d), 4);
  EXPECT_EQ(getLocalIPAddressNum(), (a << 24) | (b << 16) | (c << 8) | d);
  // A short buffer is cut and terminated.
  char small[5];
  std::memset(small, 'x', sizeof small);
  getLocalIPAddresses(small, sizeof small);
  EXPECT_EQ(std::strlen(small), 4u);
}
