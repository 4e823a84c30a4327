// tests/connector/lingering_test.cpp — the keeper of closed circuits' sockets:
// real loopback TCP connections with the kernel's default buffers, the
// application's end played by the test.
#include "connector/engine/lingering.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "connector/engine/hose.h"
#include "support/engine_fixture.h"
#include "support/log_mark.h"
#include "support/loopback.h"
#include "utils/common/clock.h"

namespace {

// A connection on loopback: |engine| is the connector's side (the circuit's
// socket, the keeper's once handed over), |app| the application's; both keep
// the kernel's default buffers.
struct Connection {
  LoopbackPair pair;
  int &engine = pair.accepted;
  int &app = pair.connected;
  Connection() {
    ::fcntl(engine, F_SETFL, ::fcntl(engine, F_GETFL) | O_NONBLOCK);
    // As a circuit's socket: a resetting close until its clean end is decided.
    linger resetting{1, 0};
    ::setsockopt(engine, SOL_SOCKET, SO_LINGER, &resetting, sizeof resetting);
  }
  ~Connection() { engine = -1; } // the keeper's once handed over
};

// |n| bytes of a known pattern, from offset |from|.
std::string pattern(size_t from, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>('a' + (from + i) % 26);
  return s;
}

// Fills |engine|'s socket as far as it takes, then puts |more| bytes in a
// hose: what the application is owed at the close.
std::string owe(int engine, HoseRec &hose, size_t more) {
  std::string owed;
  for (;;) {
    std::string chunk = pattern(owed.size(), 65536);
    ssize_t r = ::send(engine, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r > 0)
      owed.append(chunk, 0, static_cast<size_t>(r));
    if (r < static_cast<ssize_t>(chunk.size()))
      break;
  }
  std::string rest = pattern(owed.size(), more);
  EXPECT_EQ(initHose(hose, more + 2, 1), 1);
  std::span<std::byte> region = getHoseWriteRegion(hose, more);
  EXPECT_EQ(region.size(), more);
  std::memcpy(region.data(), rest.data(), more);
  EXPECT_EQ(occupyHoseSpace(hose, more), 1);
  return owed + rest;
}

// How the application's stream ended: 0 for a clean end, else the error;
// -1 when it had not ended by |untilMs|.
struct Ending {
  std::string got;
  int end = -1;
  int64_t atMs = 0;
};

// Reads |fd| at about |rate| bytes a second (0: as fast as it comes) until
// the stream ends or |untilMs|.
Ending readAt(int fd, size_t rate, int64_t untilMs) {
  Ending e;
  std::vector<char> in(65536);
  int64_t start = monotonicMs();
  while (monotonicMs() < untilMs) {
    size_t want = in.size();
    if (rate > 0) {
      size_t allowed =
          static_cast<size_t>((monotonicMs() - start) * static_cast<int64_t>(rate) / 1000) + 1;
      if (allowed <= e.got.size()) {
        ::poll(nullptr, 0, 10);
        continue;
      }
      want = std::min(want, allowed - e.got.size());
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) != 1)
      continue;
    ssize_t r = ::recv(fd, in.data(), want, 0);
    if (r > 0) {
      e.got.append(in.data(), static_cast<size_t>(r));
      continue;
    }
    e.end = r == 0 ? 0 : errno;
    e.atMs = monotonicMs();
    break;
  }
  return e;
}

int64_t processCpuMs() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000 +
         (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000;
}

class LingeringTest : public testing::Test {
protected:
  void SetUp() override { tunnel.lingerMs = kTestBoundMs; }
  void TearDown() override { letGoAllLingering(); }
  static constexpr int64_t kTestBoundMs = 1500;
  TunnelRec tunnel;
};

// Where the application runs on this machine its reads are seen as they
// happen: a reader far slower than its kernel's window steps, with the
// kernel's default buffers, is served for many times the bound and gets
// every byte, then the clean end.
TEST_F(LingeringTest, AReaderOnThisMachineIsServedAtAnyRate) {
  Connection c;
  HoseRec hose;
  std::string owed = owe(c.engine, hose, 16 * 1024);
  ASSERT_NE(lingerSocket(c.engine, hose, true, false, tunnel), 0u);
  int64_t handed = monotonicMs();
  // 300 bytes a second for three bounds: a window step of the kernel's
  // default buffer takes minutes at that rate.
  Ending slow = readAt(c.app, 300, handed + 3 * kTestBoundMs);
  EXPECT_EQ(slow.end, -1) << "cut after " << slow.got.size()
                          << " bytes: " << std::strerror(slow.end);
  EXPECT_EQ(lingeringCount(&tunnel), 1u);
  Ending rest = readAt(c.app, 0, monotonicMs() + 5000);
  EXPECT_EQ(rest.end, 0) << std::strerror(rest.end);
  EXPECT_TRUE(slow.got + rest.got == owed)
      << "got " << slow.got.size() + rest.got.size() << " of " << owed.size();
  EXPECT_TRUE(waitUntil([&] { return lingeringCount(&tunnel) == 0; }, 1000));
}

// An application that takes nothing is reset at the bound, not before and not
// much after, with one entry that says how much it had not taken.
TEST_F(LingeringTest, AReaderThatTakesNothingIsResetAtTheBound) {
  Connection c;
  HoseRec hose;
  LogMark mark;
  std::string owed = owe(c.engine, hose, 4096);
  int64_t handed = monotonicMs(); // the bound counts from within the hand-over
  ASSERT_NE(lingerSocket(c.engine, hose, true, false, tunnel), 0u);
  ASSERT_TRUE(waitUntil([&] { return lingeringCount(&tunnel) == 0; }, kTestBoundMs + 2000));
  int64_t lingered = monotonicMs() - handed;
  EXPECT_GE(lingered, kTestBoundMs);
  EXPECT_LE(lingered, kTestBoundMs + 600); // a loaded machine wakes the keeper late
  Ending e = readAt(c.app, 0, monotonicMs() + 3000);
  EXPECT_EQ(e.end, ECONNRESET);
  EXPECT_LT(e.got.size(), owed.size());
  std::string log = mark.text();
  EXPECT_NE(log.find("took nothing for 1 s"), std::string::npos) << log;
  EXPECT_NE(log.find("bytes it has not taken"), std::string::npos) << log;
}

// A cut stream whose application ended its side and then closed with bytes
// unread: the connection is gone (a reset, while the kernel still reports
// the bytes it never got acknowledged). The socket goes at once, and while
// the application only ended its side the keeper does not spin.
TEST_F(LingeringTest, ASocketWhoseConnectionIsGoneGoesAtOnceAndNothingSpins) {
  Connection c;
  HoseRec hose;
  (void)owe(c.engine, hose, 256 * 1024);
  ASSERT_EQ(::shutdown(c.app, SHUT_WR), 0);
  ASSERT_NE(lingerSocket(c.engine, hose, true, true, tunnel), 0u);
  int64_t cpuBefore = processCpuMs();
  ::poll(nullptr, 0, 1000);
  int64_t cpu = processCpuMs() - cpuBefore;
  EXPECT_LT(cpu, 50) << "the keeper spun while the application had only ended its side";
  EXPECT_EQ(lingeringCount(&tunnel), 1u);
  int64_t closed = monotonicMs();
  ::close(c.app); // bytes unread: the application's kernel resets the connection
  c.app = -1;
  ASSERT_TRUE(waitUntil([&] { return lingeringCount(&tunnel) == 0; }, 2000));
  EXPECT_LT(monotonicMs() - closed, 400);
}

// An end not yet decided holds the socket (no end reaches the application,
// which may still be owed the far side's bytes); the decision then ends it:
// cleanly, or with a reset after every byte when the stream was cut after
// the hand-off.
TEST_F(LingeringTest, TheDecisionEndsTheStreamCleanlyOrWithAReset) {
  for (bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "cut after the hand-off" : "decided clean");
    Connection c;
    HoseRec hose;
    std::string owed = pattern(0, 1000);
    ASSERT_EQ(initHose(hose, 2000, 1), 1);
    std::memcpy(getHoseWriteRegion(hose, owed.size()).data(), owed.data(), owed.size());
    ASSERT_EQ(occupyHoseSpace(hose, owed.size()), 1);
    uint64_t ticket = lingerSocket(c.engine, hose, false, false, tunnel);
    ASSERT_NE(ticket, 0u);
    Ending before = readAt(c.app, 0, monotonicMs() + 500);
    EXPECT_EQ(before.end, -1) << "an end before it was decided";
    EXPECT_EQ(before.got, owed);
    decideLingering(ticket, cut);
    Ending after = readAt(c.app, 0, monotonicMs() + 2000);
    EXPECT_EQ(after.end, cut ? ECONNRESET : 0) << std::strerror(after.end);
    EXPECT_TRUE(waitUntil([&] { return lingeringCount(&tunnel) == 0; }, 1000));
  }
}

// A descriptor short anywhere takes the longest-lingering socket of any
// tunnel, or the longest-lingering one below a bound; and only a socket that
// went counts as relief.
TEST_F(LingeringTest, TheReliefTakesTheLongestLingeringSocketOfAnyTunnel) {
  TunnelRec other;
  other.lingerMs = kTestBoundMs;
  Connection first, second, third;
  HoseRec a, b, d;
  (void)owe(first.engine, a, 1000);
  (void)owe(second.engine, b, 1000);
  (void)owe(third.engine, d, 1000);
  int secondFd = second.engine;
  ASSERT_NE(lingerSocket(first.engine, a, true, false, tunnel), 0u);
  ASSERT_NE(lingerSocket(second.engine, b, true, false, other), 0u);
  ASSERT_NE(lingerSocket(third.engine, d, true, false, tunnel), 0u);
  auto hungUp = [](int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR)) != 0;
  };
  ASSERT_TRUE(letGoLingeringAnywhere(kAnyDescriptor));
  EXPECT_TRUE(waitUntil([&] { return hungUp(first.app); }, 1000)) << "not the oldest";
  EXPECT_FALSE(hungUp(second.app));
  EXPECT_FALSE(hungUp(third.app));
  // Below the second's descriptor only the third's may be (or none).
  bool went = letGoLingeringAnywhere(secondFd);
  EXPECT_FALSE(hungUp(second.app));
  EXPECT_EQ(lingeringCount(nullptr), went ? 1u : 2u);
  letGoAllLingering();
  EXPECT_FALSE(letGoLingeringAnywhere(kAnyDescriptor)) << "relief reported with none left";
}

// A clean end already queued behind bytes its application has not taken is
// still told by a reset when the socket is let go for a descriptor or a stop:
// left to the kernel, it would reach an application that does not read only
// minutes later, and a short stream must never look complete.
TEST_F(LingeringTest, ALetGoOfAQueuedCleanEndWithBytesUntakenIsAReset) {
  Connection c;
  std::string sent;
  for (;;) { // what the application's kernel and ours hold, unread
    std::string chunk = pattern(sent.size(), 65536);
    ssize_t r = ::send(c.engine, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r <= 0)
      break;
    sent.append(chunk, 0, static_cast<size_t>(r));
  }
  HoseRec none;
  ASSERT_NE(lingerSocket(c.engine, none, true, false, tunnel), 0u);
  ::poll(nullptr, 0, 200); // the keeper has shut it for sending behind the bytes
  ASSERT_EQ(lingeringCount(&tunnel), 1u);
  ASSERT_TRUE(letGoLingeringAnywhere(kAnyDescriptor));
  Ending e = readAt(c.app, 0, monotonicMs() + 5000);
  EXPECT_EQ(e.end, ECONNRESET) << std::strerror(e.end);
  EXPECT_TRUE(sent.compare(0, e.got.size(), e.got) == 0) << "a wrong byte before the reset";
}

// What the lingering sockets of all tunnels hold is bounded: past the bound
// the longest-lingering that holds bytes gives way, whatever its tunnel, and
// it is reset since its application did not take them.
TEST_F(LingeringTest, LingeringBytesAreBoundedForTheProcess) {
  constexpr size_t kEach = kLingeringBytesBound / 3 + 1024;
  std::vector<std::unique_ptr<TunnelRec>> tunnels;
  std::vector<std::unique_ptr<Connection>> apps;
  for (int i = 0; i < 3; ++i) {
    tunnels.push_back(std::make_unique<TunnelRec>());
    apps.push_back(std::make_unique<Connection>());
    HoseRec hose;
    (void)owe(apps.back()->engine, hose, kEach);
    ASSERT_NE(lingerSocket(apps.back()->engine, hose, true, false, *tunnels.back()), 0u);
  }
  EXPECT_EQ(lingeringCount(tunnels[0].get()), 0u);
  EXPECT_EQ(lingeringCount(tunnels[1].get()), 1u);
  EXPECT_EQ(lingeringCount(tunnels[2].get()), 1u);
  EXPECT_LE(lingeringHeld(*tunnels[1]) + lingeringHeld(*tunnels[2]), kLingeringBytesBound);
  Ending e = readAt(apps[0]->app, 0, monotonicMs() + 3000);
  EXPECT_EQ(e.end, ECONNRESET);
}

} // namespace
