// tests/connector/lingering_test.cpp — the keeper of closed circuits' sockets:
// real loopback TCP connections with the kernel's default buffers, the
// application's end played by the test.
#include "connector/engine/lingering.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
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
#include "utils/common/peer_queue.h"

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

// Whether the keeper has shut |fd| for sending while bytes are still queued
// before the end.
bool sendingShut(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
         info.tcpi_state == TCP_FIN_WAIT1;
}

int64_t processCpuMs() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000 +
         (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000;
}

class LingeringTest : public testing::Test {
protected:
  // The entries a test looks for are written whatever earlier tests wrote.
  void SetUp() override {
    tunnel.lingerMs = kTestBoundMs;
    startLogLimitsAfresh();
  }
  void TearDown() override { letGoAllLingering(); }
  static constexpr int64_t kTestBoundMs = 1500;
  TunnelRec tunnel;
};

// Where the application runs on this machine its reads are seen as they
// happen: a reader far slower than its kernel's window steps, with the
// kernel's default buffers, is served for twice the bound and gets every
// byte, then the clean end. The bound is long enough for a loaded machine
// to schedule reader and keeper within it; a read once a second is far
// slower than a window step of the kernel's default buffer.
TEST_F(LingeringTest, AReaderOnThisMachineIsServedAtAnyRate) {
  tunnel.lingerMs = 5000;
  Connection c;
  HoseRec hose;
  std::string owed = owe(c.engine, hose, 16 * 1024);
  ASSERT_NE(lingerSocket(c.engine, hose, true, false, tunnel), 0u);
  int64_t handed = monotonicMs();
  Ending slow = readAt(c.app, 300, handed + 2 * tunnel.lingerMs);
  EXPECT_EQ(slow.end, -1) << "cut after " << slow.got.size()
                          << " bytes: " << std::strerror(slow.end);
  EXPECT_EQ(lingeringCountInProcess(), 1u);
  Ending rest = readAt(c.app, 0, monotonicMs() + 30000);
  EXPECT_EQ(rest.end, 0) << std::strerror(rest.end);
  EXPECT_TRUE(slow.got + rest.got == owed)
      << "got " << slow.got.size() + rest.got.size() << " of " << owed.size();
  EXPECT_TRUE(waitUntil([&] { return lingeringCountInProcess() == 0; }, 10000));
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
  ASSERT_TRUE(waitUntil([&] { return lingeringCountInProcess() == 0; }, kTestBoundMs + 2000));
  int64_t lingered = monotonicMs() - handed;
  EXPECT_GE(lingered, kTestBoundMs);
  EXPECT_LE(lingered, kTestBoundMs + 600); // a loaded machine wakes the keeper late
  Ending e = readAt(c.app, 0, monotonicMs() + 3000);
  EXPECT_EQ(e.end, ECONNRESET);
  EXPECT_LT(e.got.size(), owed.size());
  std::string log;
  EXPECT_TRUE(waitUntil(
      [&] { return (log = mark.text()).find("took nothing for 1 s") != std::string::npos; }, 5000))
      << log;
  EXPECT_NE(log.find("with " + std::to_string(owed.size()) + " bytes not taken by the application"),
            std::string::npos)
      << log;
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
  EXPECT_EQ(lingeringCountInProcess(), 1u);
  int64_t closed = monotonicMs();
  ::close(c.app); // bytes unread: the application's kernel resets the connection
  c.app = -1;
  ASSERT_TRUE(waitUntil([&] { return lingeringCountInProcess() == 0; }, 2000));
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
    EXPECT_TRUE(waitUntil([&] { return lingeringCountInProcess() == 0; }, 1000));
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
  ASSERT_TRUE(letGoLingeringBelow(kAnyDescriptor));
  EXPECT_TRUE(waitUntil([&] { return hungUp(first.app); }, 1000)) << "not the oldest";
  EXPECT_FALSE(hungUp(second.app));
  EXPECT_FALSE(hungUp(third.app));
  // Below the second's descriptor only the third's may be (or none).
  bool went = letGoLingeringBelow(secondFd);
  EXPECT_FALSE(hungUp(second.app));
  EXPECT_EQ(lingeringCountInProcess(), went ? 1u : 2u);
  letGoAllLingering();
  EXPECT_FALSE(letGoLingeringBelow(kAnyDescriptor)) << "relief reported with none left";
}

// A clean end already queued behind bytes its application has not taken is
// still told by a reset when the socket is let go for a descriptor or a stop:
// left to the kernel, it would reach an application that does not read only
// minutes later, and a short stream must never look complete.
TEST_F(LingeringTest, ALetGoOfAQueuedCleanEndWithBytesUntakenIsAReset) {
  Connection c;
  std::string sent;
  // What the application's kernel and ours hold, unread: sent until its
  // kernel offers no window and ours holds bytes it has not acknowledged
  // (its window may still grow a while after a send is refused). Its
  // receive buffer is small, so that no reordering of its own queue (which
  // a kernel short of memory does) makes room for all that ours holds.
  int small = 4096;
  ASSERT_EQ(::setsockopt(c.app, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  PeerWindowRec window;
  ASSERT_TRUE(waitUntil(
      [&] {
        for (;;) {
          std::string chunk = pattern(sent.size(), 65536);
          ssize_t r = ::send(c.engine, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
          if (r <= 0)
            break;
          sent.append(chunk, 0, static_cast<size_t>(r));
        }
        int unacknowledged = 0;
        return peerWindowOf(c.engine, window) && window.window == 0 &&
               ::ioctl(c.engine, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged > 0;
      },
      10000));
  HoseRec none;
  int fd = c.engine;
  ASSERT_NE(lingerSocket(c.engine, none, true, false, tunnel), 0u);
  // The keeper shuts it for sending behind the bytes (the clean end queued).
  ASSERT_TRUE(waitUntil([&] { return sendingShut(fd); }, 10000));
  ASSERT_EQ(lingeringCountInProcess(), 1u);
  ASSERT_TRUE(letGoLingeringBelow(kAnyDescriptor));
  Ending e = readAt(c.app, 0, monotonicMs() + 10000);
  EXPECT_EQ(e.end, ECONNRESET) << std::strerror(e.end);
  EXPECT_TRUE(sent.compare(0, e.got.size(), e.got) == 0) << "a wrong byte before the reset";
}

// An application whose kernel already has every byte when the far side's
// end is decided: a cut is told by a reset, at once or once decided, and only
// a clean end looks complete.
TEST_F(LingeringTest, AnApplicationWithEveryByteSeesTheEndAsDecided) {
  struct Case {
    const char *name;
    bool decidedAtHandOver;
    bool cut;
  };
  for (Case k :
       {Case{"cut at the hand-over", true, true}, Case{"cut once decided", false, true},
        Case{"clean at the hand-over", true, false}, Case{"clean once decided", false, false}}) {
    SCOPED_TRACE(k.name);
    Connection c;
    std::string sent = pattern(0, 3000);
    ASSERT_EQ(::send(c.engine, sent.data(), sent.size(), MSG_NOSIGNAL), 3000);
    Ending before = readAt(c.app, 0, monotonicMs() + 300);
    ASSERT_EQ(before.got, sent); // taken: nothing is owed or unacknowledged
    HoseRec none;
    uint64_t ticket = lingerSocket(c.engine, none, k.decidedAtHandOver, k.cut, tunnel);
    if (!k.decidedAtHandOver) {
      ASSERT_NE(ticket, 0u);
      decideLingering(ticket, k.cut);
    }
    Ending e = readAt(c.app, 0, monotonicMs() + 5000);
    EXPECT_EQ(e.got.size(), 0u);
    EXPECT_EQ(e.end, k.cut ? ECONNRESET : 0) << std::strerror(e.end);
    EXPECT_TRUE(waitUntil([&] { return lingeringCountInProcess() == 0; }, 5000));
  }
}

// A socket whose end is not decided, let go before its time with every byte
// taken by its application, is reset (the end may be a cut: it must never
// look complete), with one entry that gives the cause; at the bound that
// cause is the far end's missing answer, not an application that took
// nothing.
TEST_F(LingeringTest, ALetGoOfAnUndecidedEndIsAResetWithItsEntry) {
  struct Case {
    const char *name;
    const char *cause;
  };
  for (Case k : {Case{"stop", "at the connector's stop"},
                 Case{"relief", "for a descriptor that the process needs"},
                 Case{"cap", "at its tunnel's cap on lingering sockets"},
                 Case{"bound", "whose close the far end left unanswered for 1 s"}}) {
    SCOPED_TRACE(k.name);
    startLogLimitsAfresh(); // the cap case lets go of a tunnel's worth at its end
    TunnelRec own;
    own.lingerMs = std::string(k.name) == "bound" ? kTestBoundMs : 60000;
    std::vector<std::unique_ptr<Connection>> others;
    if (std::string(k.name) == "cap")
      others.resize(kMaxLingering);
    Connection c;
    std::string sent = pattern(0, 1000);
    ASSERT_EQ(::send(c.engine, sent.data(), sent.size(), MSG_NOSIGNAL), 1000);
    ASSERT_EQ(readAt(c.app, 0, monotonicMs() + 300).got, sent);
    LogMark mark;
    HoseRec none;
    ASSERT_NE(lingerSocket(c.engine, none, false, false, own), 0u);
    if (std::string(k.name) == "stop") {
      letGoAllLingering();
    } else if (std::string(k.name) == "relief") {
      ASSERT_TRUE(letGoLingeringBelow(kAnyDescriptor));
    } else if (std::string(k.name) == "cap") {
      for (auto &other : others) { // the tunnel's cap: the oldest gives way
        other = std::make_unique<Connection>();
        HoseRec empty;
        ASSERT_NE(lingerSocket(other->engine, empty, false, false, own), 0u);
      }
      EXPECT_EQ(lingeringCountInProcess(), kMaxLingering);
    }
    Ending e = readAt(c.app, 0, monotonicMs() + own.lingerMs + 5000);
    EXPECT_EQ(e.got.size(), 0u);
    EXPECT_EQ(e.end, ECONNRESET) << "an undecided end let go as " << std::strerror(e.end);
    std::string log;
    EXPECT_TRUE(
        waitUntil([&] { return (log = mark.text()).find(k.cause) != std::string::npos; }, 5000))
        << log;
    EXPECT_NE(log.find("with 0 bytes not taken by the application"), std::string::npos) << log;
    EXPECT_EQ(log.find("took nothing"), std::string::npos) << log;
    letGoAllLingering();
  }
}

// Bytes that the application sends after the hand-over, before the end is
// decided, go nowhere: the keeper drops them, and the end, though decided
// clean, is a reset, so that the application learns its bytes were lost.
TEST_F(LingeringTest, BytesDroppedBeforeTheDecisionMakeTheEndACut) {
  for (size_t dropped : {size_t{0}, size_t{5000}}) {
    SCOPED_TRACE(dropped);
    Connection c;
    HoseRec none;
    uint64_t ticket = lingerSocket(c.engine, none, false, false, tunnel);
    ASSERT_NE(ticket, 0u);
    if (dropped > 0) {
      std::string bytes = pattern(0, dropped);
      ASSERT_EQ(::send(c.app, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(dropped));
      // Decided once the keeper has read them all.
      PeerQueueRec engineSide;
      ASSERT_TRUE(waitUntil(
          [&] { return peerQueueOf(c.app, engineSide) && engineSide.unread == 0; }, 5000));
    }
    decideLingering(ticket, false);
    Ending e = readAt(c.app, 0, monotonicMs() + 5000);
    EXPECT_EQ(e.end, dropped > 0 ? ECONNRESET : 0) << std::strerror(e.end);
    EXPECT_TRUE(waitUntil([&] { return lingeringCountInProcess() == 0; }, 5000));
  }
}

// What the lingering sockets of all tunnels hold is bounded: past the bound
// the longest-lingering that holds bytes gives way, whatever its tunnel, and
// it is reset since its application did not take them.
TEST_F(LingeringTest, LingeringBytesAreBoundedForTheProcess) {
  constexpr size_t kEach = kLingeringBytesBound / 3 + 1024;
  std::vector<std::unique_ptr<TunnelRec>> tunnels;
  std::vector<std::unique_ptr<Connection>> apps;
  LogMark mark;
  for (int i = 0; i < 3; ++i) {
    tunnels.push_back(std::make_unique<TunnelRec>());
    apps.push_back(std::make_unique<Connection>());
    HoseRec hose;
    (void)owe(apps.back()->engine, hose, kEach);
    ASSERT_NE(lingerSocket(apps.back()->engine, hose, true, false, *tunnels.back()), 0u);
  }
  EXPECT_EQ(lingeringCountInProcess(), 2u);
  EXPECT_EQ(lingeringHeld(*tunnels[0]), 0u); // the longest-lingering gave way
  EXPECT_GT(lingeringHeld(*tunnels[1]), 0u);
  EXPECT_GT(lingeringHeld(*tunnels[2]), 0u);
  EXPECT_LE(lingeringHeld(*tunnels[1]) + lingeringHeld(*tunnels[2]), kLingeringBytesBound);
  Ending e = readAt(apps[0]->app, 0, monotonicMs() + 3000);
  EXPECT_EQ(e.end, ECONNRESET);
  // A tunnel's own bound takes its longest-lingering socket that holds bytes.
  ASSERT_TRUE(letGoLingeringBytes(*tunnels[2]));
  EXPECT_EQ(lingeringHeld(*tunnels[2]), 0u);
  EXPECT_EQ(lingeringCountInProcess(), 1u);
  EXPECT_EQ(readAt(apps[2]->app, 0, monotonicMs() + 3000).end, ECONNRESET);
  // Each reset has its entry, with its cause and the bytes left.
  for (const char *cause :
       {"at the process's bound on lingering bytes",
        "for its tunnel's open circuits, at its tunnel's bound on held bytes"}) {
    std::string log;
    ASSERT_TRUE(
        waitUntil([&] { return (log = mark.text()).find(cause) != std::string::npos; }, 5000))
        << log;
    EXPECT_NE(log.find("bytes not taken by the application", log.find(cause)), std::string::npos)
        << log;
  }
}

// How many resets the keeper's entries in |log| account for.
size_t resetsIn(const std::string &log) {
  size_t count = 0;
  const std::string one = "reset by the keeper (reset ", some = "reset by the keeper (resets ";
  for (size_t at = log.find(one); at != std::string::npos; at = log.find(one, at + 1))
    ++count;
  for (size_t at = log.find(some); at != std::string::npos; at = log.find(some, at + 1)) {
    unsigned long long first = 0, last = 0;
    if (std::sscanf(log.c_str() + at + some.size(), "%llu to %llu", &first, &last) == 2)
      count += static_cast<size_t>(last - first + 1);
  }
  return count;
}

// The bytes left that an entry gives are what the application has not
// taken, its stream's end not counted, and what its kernel holds (received
// but not yet acknowledged, say) counted once: a 64 KiB stream, part of it
// still in our kernel behind the queued end, its application reading
// nothing, is let go with 65536 bytes left.
TEST_F(LingeringTest, AnEntryCountsTheBytesLeftWithoutTheEnd) {
  Connection c;
  int small = 4096; // the application's kernel cannot take the whole stream
  ASSERT_EQ(::setsockopt(c.app, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  std::string stream = pattern(0, 65536);
  size_t sent = 0;
  ASSERT_TRUE(waitUntil(
      [&] {
        ssize_t r = ::send(c.engine, stream.data() + sent, stream.size() - sent,
                           MSG_DONTWAIT | MSG_NOSIGNAL);
        sent += r > 0 ? static_cast<size_t>(r) : 0;
        return sent == stream.size();
      },
      5000));
  int fd = c.engine;
  HoseRec none;
  LogMark mark;
  ASSERT_NE(lingerSocket(c.engine, none, true, false, tunnel), 0u);
  // The keeper shuts it for sending: the end queued behind the bytes.
  ASSERT_TRUE(waitUntil([&] { return sendingShut(fd); }, 10000));
  ASSERT_TRUE(letGoLingeringBelow(kAnyDescriptor));
  std::string log;
  EXPECT_TRUE(waitUntil(
      [&] { return (log = mark.text()).find("let go for a descriptor") != std::string::npos; },
      5000))
      << log;
  EXPECT_NE(log.find("with 65536 bytes not taken by the application"), std::string::npos) << log;
}

// Many resets at once (more than the log writes of one code and function in
// a minute) are each accounted for in entries written now, gathered, none
// left to a count that the log writes only later.
TEST_F(LingeringTest, EveryResetIsInAnEntryHoweverManyComeAtOnce) {
  constexpr size_t kMany = 80;
  std::vector<std::unique_ptr<Connection>> apps;
  LogMark mark;
  for (size_t i = 0; i < kMany; ++i) {
    apps.push_back(std::make_unique<Connection>());
    HoseRec none;
    ASSERT_NE(lingerSocket(apps.back()->engine, none, false, false, tunnel), 0u);
  }
  for (size_t i = 0; i < kMany; ++i)
    ASSERT_TRUE(letGoLingeringBelow(kAnyDescriptor));
  std::string log;
  EXPECT_TRUE(waitUntil([&] { return resetsIn(log = mark.text()) >= kMany; }, 10000))
      << resetsIn(log) << " resets accounted for:\n"
      << log;
  EXPECT_EQ(resetsIn(log), kMany) << log;
  EXPECT_EQ(log.find("were not written"), std::string::npos) << log;
}

// In a process of its own, whose keeper has not started: the first
// hand-over meets a full descriptor table, so the keeper cannot make its
// wake-up; that socket goes (with a reset and an entry), and the next
// hand-over, with descriptors free again, starts the keeper and is served.
// Exits 0 when all held.
[[noreturn]] void startAfterAFailedStart() {
  TunnelRec tunnel;
  LogMark mark;
  auto first = std::make_unique<Connection>();
  auto second = std::make_unique<Connection>();
  HoseRec a, b;
  std::string owedFirst = owe(first->engine, a, 1000);
  std::string owedSecond = owe(second->engine, b, 1000);
  // The kernel's channel was opened earlier (as the process's start does), so
  // that the entry can tell what the application has taken.
  if (!preparePeerQueue()) {
    std::fprintf(stderr, "FAILED: no channel to the kernel\n");
    std::_Exit(1);
  }
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  rlimit tight = saved;
  tight.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 128);
  ::setrlimit(RLIMIT_NOFILE, &tight);
  std::vector<int> filler;
  for (int fd = ::dup(0); fd >= 0; fd = ::dup(0))
    filler.push_back(fd);
  uint64_t failed = lingerSocket(first->engine, a, true, false, tunnel);
  for (int fd : filler)
    ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  uint64_t served = lingerSocket(second->engine, b, true, false, tunnel);
  Ending firstEnd = readAt(first->app, 0, monotonicMs() + 10000);
  Ending secondEnd = readAt(second->app, 0, monotonicMs() + 10000);
  std::string log;
  bool logged = waitUntil(
      [&] { return (log = mark.text()).find("could not start") != std::string::npos; }, 5000);
  bool ok = true;
  auto check = [&](bool held, const char *what) {
    if (!held)
      std::fprintf(stderr, "FAILED: %s\n", what);
    ok = ok && held;
  };
  check(failed == 0, "the first hand-over was kept without a keeper");
  check(firstEnd.end == ECONNRESET, "the socket let go for want of a keeper was not reset");
  check(served != 0, "the next hand-over found no keeper: its start was not tried again");
  check(secondEnd.end == 0 && secondEnd.got == owedSecond,
        "the next hand-over's application did not get every byte and the end");
  check(logged, "no entry for the keeper's failed start");
  check(log.find("let go with no keeper to serve it, with " + std::to_string(owedFirst.size()) +
                 " bytes not taken by the application") != std::string::npos,
        ("the entry of the socket let go for want of a keeper does not count what it was owed: " +
         log)
            .c_str());
  std::fflush(stderr);
  std::_Exit(ok ? 0 : 1);
}

TEST(LingeringStartTest, AKeeperThatCouldNotStartStartsAtTheNextHandOver) {
  GTEST_FLAG_SET(death_test_style, "threadsafe"); // a fresh process: no keeper yet
  EXPECT_EXIT(startAfterAFailedStart(), testing::ExitedWithCode(0), "");
}

} // namespace
