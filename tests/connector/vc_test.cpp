// Virtual circuits on their own: binding, socket options, close payloads,
// close texts and dynamic entries.
#include "connector/engine/vc.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <span>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "connector/base/process_state.h"
#include "connector/engine/descriptor_reserve.h"
#include "connector/engine/forwarding.h"
#include "connector/engine/hose.h"
#include "connector/engine/tunnel_registry.h"
#include "support/engine_fixture.h"
#include "support/log_mark.h"
#include "utils/common/clock.h"

namespace {

struct Options {
  int linger, lingerSeconds, noDelay, nonBlocking;
};
Options optionsOf(int fd) {
  linger lg{};
  socklen_t len = sizeof lg;
  ::getsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, &len);
  int nd = 0;
  len = sizeof nd;
  ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nd, &len);
  return {lg.l_onoff, lg.l_linger, nd, (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0};
}

// Everything the client receives up to the end, which must be an orderly
// one, not a reset.
std::string readToEnd(int client) {
  std::string got;
  std::vector<char> in(65536);
  pollfd p{client, POLLIN, 0};
  while (::poll(&p, 1, 5000) == 1) {
    ssize_t r = ::recv(client, in.data(), in.size(), 0);
    if (r <= 0) {
      EXPECT_EQ(r, 0);
      break;
    }
    got.append(in.data(), static_cast<size_t>(r));
  }
  return got;
}

// How the client's stream ends within |ms|: 0 for an orderly end, else the
// error it sees; -1 for data or no end.
int endOf(int client, int ms) {
  char in[64];
  pollfd p{client, POLLIN, 0};
  if (::poll(&p, 1, ms) != 1)
    return -1;
  ssize_t r = ::recv(client, in, sizeof in, 0);
  return r == 0 ? 0 : r < 0 ? errno : -1;
}

// Whether the peer of |fd| has ended its sending side (what it sent read).
bool peerEnded(int fd) {
  char c;
  return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// The TCP state of |fd|; -1 when the kernel does not say.
int tcpStateOf(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 ? info.tcpi_state : -1;
}

// The linger time of these tests' tunnels: short, so that a case that waits
// it out stays short, and long beside the keeper's looks.
constexpr int64_t kTestLingerMs = 2000;

class VcTest : public testing::Test {
protected:
  void SetUp() override {
    settings = testTunnelSettings(1);
    tunnel = initConnectTunnel(nullptr, makeTestServiceTable(SERVICE_MODE_LISTEN),
                               kServiceTableSize, &settings, peer.engineFd());
    tunnel->lingerMs = kTestLingerMs;
  }
  void TearDown() override {
    destroyTunnel(tunnel);
    letGoAllLingering(); // the next test counts only its own
  }
  // A local client with a small window, accepted on circuit 2; -1 on failure.
  int acceptSlowClient() {
    int port = openTestListener(tunnel->serviceTable[13]);
    int client = connectLocal(port, 4096);
    if (client >= 0) {
      EXPECT_EQ(allocVC(tunnel->vcTable[2], *tunnel, 2, tunnel->serviceTable[13]), 1);
    }
    return client;
  }
  // A circuit whose client has a small window, stopped with that window and
  // the socket's buffer full and |inHose| more bytes in its out-hose, with
  // close code |code|: the client, or -1; |owed| is what it is owed.
  int stopWithOwed(size_t inHose, std::string &owed, int code = VC_CLOSE_LOCAL_END) {
    int client = acceptSlowClient();
    if (client < 0)
      return -1;
    VCRec &vc = tunnel->vcTable[2];
    drainTransportOutput(tunnel->conn, 1000); // buffered since an earlier stop
    EXPECT_TRUE(peer.expect(TP_OPEN_VC, 2));
    // A small send buffer keeps what the kernel takes, and so the test, short.
    int small = 16384;
    ::setsockopt(vc.localSocket, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::vector<char> chunk(65536);
    while (true) {
      for (size_t i = 0; i < chunk.size(); ++i)
        chunk[i] = static_cast<char>('a' + (owed.size() + i) % 26);
      ssize_t r = ::send(vc.localSocket, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (r > 0)
        owed.append(chunk.data(), static_cast<size_t>(r));
      if (r < static_cast<ssize_t>(chunk.size()))
        break;
    }
    size_t queued = owed.size();
    while (owed.size() < queued + inHose)
      owed += static_cast<char>('a' + owed.size() % 26);
    if (inHose > 0) {
      std::string_view hoseBytes = std::string_view(owed).substr(queued);
      EXPECT_EQ(growHose(vc.outHose, hoseBytes.size()), 1);
      std::span<std::byte> region = getHoseWriteRegion(vc.outHose, hoseBytes.size());
      EXPECT_EQ(region.size(), hoseBytes.size());
      std::memcpy(region.data(), hoseBytes.data(), region.size());
      EXPECT_EQ(occupyHoseSpace(vc.outHose, region.size()), 1);
    }
    // The close comes from the tunnel's loop, whose output is buffered.
    startBufferedOutput(tunnel->conn);
    int64_t before = monotonicMs();
    EXPECT_EQ(stopVC(vc, tunnel->conn, 1, code, "x"), 1);
    EXPECT_LT(monotonicMs() - before, 200) << "the close waited for the application";
    drainTransportOutput(tunnel->conn, 1000);
    EXPECT_TRUE(peer.expect(TP_CLOSE_VC, 2));
    // A normal end we asked for keeps its socket until the answer (here the
    // free), a cut one leaves at once; either way it lingers after the free.
    EXPECT_EQ(vc.localSocket == -1, closeCodeCutsStream(code));
    freeVC(vc);
    EXPECT_EQ(vc.localSocket, -1);
    EXPECT_EQ(lingeringCountInProcess(), 1u);
    return client;
  }
  // Serves the tunnel's lingering sockets as its loop does until none is
  // left, at most |limitMs|; how long that took.
  int64_t serveLingering(int64_t limitMs) {
    int64_t from = monotonicMs();
    while ((lingeringCountInProcess() != 0) && monotonicMs() < from + limitMs)
      serveLingeringOnce();
    return monotonicMs() - from;
  }
  // A client of service 13's listener (opened on first use) accepted on
  // circuit 2, whose open the peer has seen; -1 on failure.
  int openCircuit() {
    if (listenPort == 0)
      listenPort = openTestListener(tunnel->serviceTable[13]);
    int client = connectLocal(listenPort);
    if (client < 0)
      return -1;
    EXPECT_EQ(allocVC(tunnel->vcTable[2], *tunnel, 2, tunnel->serviceTable[13]), 1);
    EXPECT_TRUE(peer.expect(TP_OPEN_VC, 2));
    return client;
  }
  // Takes in the peer's packets until |done| holds, for at most 3 s.
  void receiveUntil(const std::function<bool()> &done) {
    for (int64_t until = monotonicMs() + 3000; !done() && monotonicMs() < until;)
      if (receiveArrived(*tunnel) == 0)
        break;
  }
  ScriptedPeer peer;
  TunnelSettingsRec settings;
  TunnelRec *tunnel = nullptr;
  int listenPort = 0;
};

TEST_F(VcTest, AcceptedAndConnectedSocketsGetTheirOptions) {
  int port = openTestListener(tunnel->serviceTable[13]);
  int client = connectLocal(port);
  ASSERT_GE(client, 0);
  VCRec &accepted = tunnel->vcTable[2];
  ASSERT_EQ(allocVC(accepted, *tunnel, 2, tunnel->serviceTable[13]), 1);
  Options a = optionsOf(accepted.localSocket);
  // A resetting close until the circuit's clean end is decided.
  EXPECT_EQ(a.linger, 1);
  EXPECT_EQ(a.lingerSeconds, 0);
  EXPECT_EQ(a.noDelay, 1);
  EXPECT_EQ(a.nonBlocking, 1);
  // The listening end announced the circuit.
  std::vector<std::byte> payload;
  ASSERT_TRUE(peer.expect(TP_OPEN_VC, 2, &payload));
  ASSERT_EQ(payload.size(), 1u);
  EXPECT_EQ(payload[0], std::byte{13});
  // A bound circuit is left alone.
  EXPECT_EQ(allocVC(accepted, *tunnel, 2, tunnel->serviceTable[13]), 0);
  EXPECT_EQ(accepted.state, VC_STATE_OPENING);

  EchoServer echo;
  ServiceRec server = tunnel->serviceTable[11];
  server.mode = SERVICE_MODE_CONNECT;
  server.port = static_cast<uint16_t>(echo.port());
  VCRec &connected = tunnel->vcTable[3];
  ASSERT_EQ(allocVC(connected, *tunnel, 3, server), 1);
  Options c = optionsOf(connected.localSocket);
  EXPECT_EQ(c.linger, 1);
  EXPECT_EQ(c.lingerSeconds, 0);
  EXPECT_EQ(c.noDelay, 1);
  EXPECT_EQ(c.nonBlocking, 1);
  freeVC(connected);
  freeVC(accepted);
  ::close(client);
}

// Closing an accepted client's socket never waits for the client to take
// what is left, and what is left still reaches it, followed by the end.
TEST_F(VcTest, ClosingAnAcceptedClientDoesNotWaitForIt) {
  int client = acceptSlowClient();
  ASSERT_GE(client, 0);
  VCRec &vc = tunnel->vcTable[2];
  ASSERT_EQ(optionsOf(vc.localSocket).linger, 1);
  // Fill the client's window and our send queue: nothing of it is taken.
  size_t written = fillSocket(vc.localSocket);
  ASSERT_GT(written, 0u);
  int64_t before = monotonicMs();
  closeVCSocket(vc);
  EXPECT_LT(monotonicMs() - before, 1000); // a lingering close waits 5 s
  EXPECT_EQ(vc.localSocket, -1);
  EXPECT_EQ(readToEnd(client).size(), written);
  ::close(client);
  freeVC(vc);
}

// A circuit that ends while its local reader is slow hands what is left to
// the tunnel's lingering sockets and goes on at once; the reader still gets
// every byte, then the end, as the tunnel serves the socket. Before, the whole
// tunnel waited up to five seconds for the reader, and then cut it short.
TEST_F(VcTest, StoppingForASlowReaderDoesNotWaitForIt) {
  std::string owed;
  int client = stopWithOwed(600 * 1024, owed);
  ASSERT_GE(client, 0);
  std::string got;
  std::thread reader([&] { got = readToEnd(client); });
  serveLingering(10000);
  reader.join();
  EXPECT_TRUE((lingeringCountInProcess() == 0));
  EXPECT_EQ(got.size(), owed.size());
  EXPECT_TRUE(got == owed);
  ::close(client);
}

// How the application behind an ended circuit takes what it is owed.
struct TakerCase {
  const char *name;
  size_t inHose;       // bytes the out-hose holds beyond the full socket
  int firstReadMs;     // when it starts reading, after the close (-1: never)
  int readEveryMs;     // then 4 KiB every this many ms (0: as fast as it comes)
  int sendEveryMs;     // it sends 1 KiB this often meanwhile (0: never), which cuts the stream
  bool endsItsSide;    // it shuts its sending side down at once
  int code;            // the close's code: VC_CLOSE_PROTOCOL_ERROR cuts the stream
  bool mayBeCut;       // a reset is the right outcome (it took nothing too long)
  int64_t minLingerMs; // the socket lingers at least this long
  int64_t maxLingerMs; // and is let go by then
};

class VcLingerTest : public VcTest, public testing::WithParamInterface<TakerCase> {};

// CPU time of the calling thread, in ms.
int64_t threadCpuMs() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return int64_t{usage.ru_utime.tv_sec + usage.ru_stime.tv_sec} * 1000 +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
}

// Whatever the application does, it gets every byte and then the end, or an
// error that it sees: never a short stream with a clean end. A cut stream
// gives every byte and then the reset; what the application sends while its
// socket lingers goes nowhere, which cuts the stream. The socket lingers
// while the application takes bytes, however long that is, and goes once it
// has them all, once it ends its side with nothing owed, or once it has
// taken nothing for the linger time; serving it meanwhile costs the tunnel's
// thread little.
TEST_P(VcLingerTest, TheApplicationGetsEveryByteOrSeesTheCut) {
  const TakerCase &c = GetParam();
  std::string owed;
  int client = stopWithOwed(c.inHose, owed, c.code);
  ASSERT_GE(client, 0);
  bool cut = closeCodeCutsStream(c.code) || c.sendEveryMs > 0;
  int64_t closed = monotonicMs();
  if (c.endsItsSide) {
    ASSERT_EQ(::shutdown(client, SHUT_WR), 0);
  }
  std::string got;
  bool ended = false; // an orderly end came, before any error
  int error = 0;      // the first call that failed, a send or a read
  std::thread app([&] {
    std::vector<char> in(4096);
    std::string chatter(1024, 'c');
    int64_t nextSend = monotonicMs();
    int64_t until = closed + c.maxLingerMs + 1000 + std::max(c.firstReadMs, 0);
    while (monotonicMs() < until) {
      if (c.sendEveryMs > 0 && error == 0 && monotonicMs() >= nextSend) {
        // A send reports a reset even while bytes wait unread in the
        // application's kernel: it reads them still, and then a read gives
        // 0, which after the reset is no end of the stream.
        ssize_t sent = ::send(client, chatter.data(), chatter.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0 && errno != EAGAIN && errno != EINTR)
          error = errno;
        nextSend += c.sendEveryMs;
      }
      if (c.firstReadMs < 0 || monotonicMs() < closed + c.firstReadMs) {
        ::poll(nullptr, 0, 5);
        continue;
      }
      ::poll(nullptr, 0, c.readEveryMs > 0 ? c.readEveryMs : 1);
      ssize_t r = ::recv(client, in.data(), in.size(), MSG_DONTWAIT);
      if (r == 0) {
        ended = error == 0;
        break;
      }
      if (r < 0 && errno != EAGAIN && errno != EINTR) {
        error = error != 0 ? error : errno;
        break;
      }
      if (r > 0)
        got.append(in.data(), static_cast<size_t>(r));
    }
  });
  int64_t cpuBefore = threadCpuMs();
  int64_t lingered = serveLingering(c.maxLingerMs + 2000);
  int64_t cpu = threadCpuMs() - cpuBefore;
  app.join();
  // One that never read takes what its kernel holds now, and its end.
  std::vector<char> in(65536);
  pollfd p{client, POLLIN, 0};
  while (!ended && error == 0 && ::poll(&p, 1, 1000) == 1) {
    ssize_t r = ::recv(client, in.data(), in.size(), MSG_DONTWAIT);
    if (r > 0)
      got.append(in.data(), static_cast<size_t>(r));
    ended = r == 0;
    error = r < 0 ? errno : 0;
  }
  EXPECT_TRUE(owed.compare(0, got.size(), got) == 0) << "a byte arrived wrong";
  if (ended) {
    EXPECT_FALSE(cut) << "a cut stream ended cleanly";
    EXPECT_EQ(got.size(), owed.size()) << "a short stream ended cleanly";
  }
  if (cut && !c.mayBeCut) {
    EXPECT_EQ(error, ECONNRESET) << std::strerror(error);
    EXPECT_EQ(got.size(), owed.size()) << "the reset came before the last bytes";
  } else if (c.mayBeCut) {
    EXPECT_TRUE(ended || error == ECONNRESET || error == EPIPE) << std::strerror(error);
  } else {
    EXPECT_TRUE(ended) << "no end of the stream: " << std::strerror(error);
  }
  EXPECT_GE(lingered, c.minLingerMs);
  EXPECT_LE(lingered, c.maxLingerMs);
  EXPECT_LE(cpu, 100 + lingered / 5) << "the tunnel's thread spun while the socket lingered";
  ::close(client);
}

INSTANTIATE_TEST_SUITE_P(
    Takers, VcLingerTest,
    testing::Values(TakerCase{"TakesEverythingAtOnce", 600 * 1024, 0, 0, 0, false,
                              VC_CLOSE_LOCAL_END, false, 0, 2000},
                    TakerCase{"TakesSlowlyForLongerThanTheLingerTimeWhileItSends", 600 * 1024, 0,
                              40, 50, false, VC_CLOSE_LOCAL_END, false, kTestLingerMs + 500, 30000},
                    TakerCase{"TakesNothingPastTheLingerTime", 64 * 1024, kTestLingerMs + 2000, 0,
                              50, false, VC_CLOSE_LOCAL_END, true, kTestLingerMs - 100,
                              kTestLingerMs + 1000},
                    // Nothing wakes the wait for this one: no byte is taken, none sent.
                    TakerCase{"NeverReadsNorSendsWhileOwedMoreThanItsKernelTakes", 2 * 1024 * 1024,
                              -1, 0, 0, false, VC_CLOSE_LOCAL_END, true, kTestLingerMs - 100,
                              kTestLingerMs + 1000},
                    TakerCase{"EndsItsSideWithEverythingHandedToTheKernel", 0, 2000, 0, 0, true,
                              VC_CLOSE_LOCAL_END, false, 0, 500},
                    // Ends its side at once, then reads slowly what it is owed.
                    TakerCase{"EndsItsSideAndTakesItsBytesSlowly", 200 * 1024, 0, 20, 0, true,
                              VC_CLOSE_LOCAL_END, false, 500, 30000},
                    TakerCase{"TakesACutStreamSlowly", 200 * 1024, 0, 20, 0, false,
                              VC_CLOSE_PROTOCOL_ERROR, false, 500, 30000},
                    TakerCase{"TakesACutStreamAtOnce", 0, 0, 0, 0, false, VC_CLOSE_TUNNEL_CLOSED,
                              false, 0, 500}),
    [](const testing::TestParamInfo<TakerCase> &param) { return param.param.name; });

// At most kMaxLingering sockets linger in one tunnel: past them the one that
// has lingered longest is let go, with a reset, since it was owed bytes; but
// only for one that stays.
TEST_F(VcTest, AtMostTheCapLingerAndTheOldestGoesFirst) {
  VCRec &vc = tunnel->vcTable[5];
  vc.tunnel = tunnel;
  vc.vcNumber = 5;
  ASSERT_EQ(initHose(vc.outHose, kHoseInitialSize, 5), 1);
  std::vector<int> apps;
  for (size_t i = 0; i < kMaxLingering + 20; ++i) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
    int small = 4096;
    ::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    fillSocket(pair[0]);
    std::span<std::byte> region = getHoseWriteRegion(vc.outHose, 1);
    ASSERT_EQ(region.size(), 1u);
    ASSERT_EQ(occupyHoseSpace(vc.outHose, 1), 1);
    vc.localSocket = pair[0];
    closeVCSocket(vc);
    EXPECT_EQ(vc.localSocket, -1);
    apps.push_back(pair[1]);
  }
  EXPECT_EQ(lingeringCountInProcess(), kMaxLingering);
  // A close that owes nothing goes at once, and costs no other its place.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
  startBufferedOutput(tunnel->conn); // closes in the loop linger first
  vc.localSocket = pair[0];
  closeVCSocket(vc);
  EXPECT_EQ(lingeringCountInProcess(), kMaxLingering);
  char in[16];
  EXPECT_EQ(::recv(pair[1], in, sizeof in, MSG_DONTWAIT), 0) << "no end at once";
  ::close(pair[1]);
  // The first 20 were let go: their peers see the end of the connection. A
  // socket that the keeper's wait holds ends only once that wait returns (it
  // is woken), which a loaded machine may run late, after later let-gos.
  auto hungUp = [](int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0;
  };
  EXPECT_TRUE(
      waitUntil([&] { return std::all_of(apps.begin(), apps.begin() + 20, hungUp); }, 10000));
  for (size_t i = 0; i < apps.size(); ++i)
    EXPECT_EQ(hungUp(apps[i]), i < 20) << "app " << i;
  letGoAllLingering();
  for (int fd : apps)
    ::close(fd);
  vc.tunnel = nullptr;
  destroyHose(&vc.outHose);
}

// A new circuit that finds no descriptor free takes a lingering socket's, and
// one whose descriptor lies in the reserve kept for authorized sessions gives
// the reserve back the same way, whichever tunnel the socket lingers in and
// whether the circuit accepts its client or connects to its server:
// lingering never costs a circuit or a tunnel.
TEST_F(VcTest, ANewCircuitTakesTheDescriptorOfALingeringSocket) {
  struct Case {
    const char *name;
    bool connects;    // the new circuit connects to its server (else it accepts)
    bool otherTunnel; // the new circuit is another tunnel's
    bool reserve;     // one descriptor free, in the reserve (else none)
    rlim_t limit;     // for the reserve: the process's limit (0: just above the lowest free)
  } cases[] = {
      {"accepts, none free", false, false, false, 0},
      {"accepts, in the reserve", false, false, true, 0},
      {"connects in another tunnel, none free", true, true, false, 0},
      {"connects in another tunnel, in the reserve of a limit above 1024", true, true, true, 4096},
  };
  int port = openTestListener(tunnel->serviceTable[12]);
  EchoServer echo;
  ScriptedPeer otherPeer;
  TunnelSettingsRec otherSettings = testTunnelSettings(1);
  TunnelRec *other = initConnectTunnel(nullptr, makeTestServiceTable(SERVICE_MODE_LISTEN),
                                       kServiceTableSize, &otherSettings, otherPeer.engineFd());
  // An authorized session's: a tunnel not yet authorized may not take the
  // reserve at all (descriptor_reserve.h).
  other->authorized = 1;
  tunnel->authorized = 1;
  // The lingering socket stays until a new circuit needs its descriptor, however
  // long a loaded machine takes to get there.
  tunnel->lingerMs = kLingerMs;
  int echoClients = 0; // the circuits that connected to the echo server so far
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The echo server accepts the last case's client and closes it by itself
    // (on a loaded machine well after that case): once it has, no
    // descriptor comes free under the fill below.
    EXPECT_TRUE(
        waitUntil([&] { return echo.accepted() == echoClients && echo.open() == 0; }, 10000));
    // Sockets that earlier tests left lingering would go by themselves and
    // free a descriptor under the fill below, or give way first, being
    // older: only this case's lingers.
    letGoAllLingering();
    std::string owed;
    int lingeringClient = stopWithOwed(64 * 1024, owed);
    ASSERT_GE(lingeringClient, 0);
    ASSERT_EQ(lingeringCountInProcess(), 1u);
    int waiting = connectLocal(port);
    ASSERT_GE(waiting, 0);
    // On a loaded machine the kernel may queue the client for accept a little
    // after its connect returned.
    pollfd queued{tunnel->serviceTable[12].listenSocket, POLLIN, 0};
    ASSERT_EQ(::poll(&queued, 1, 5000), 1);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit tight = saved;
    std::vector<int> filler; // takes the free descriptors below the limit
    int keptFree = INT_MAX;  // the one descriptor left free, if any
    if (c.limit != 0) {
      tight.rlim_cur = std::min(c.limit, saved.rlim_max);
      ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
      int reserveFrom = descriptorReserveLine();
      ASSERT_EQ(reserveFrom, 1024 - 192) << "the usable limit is capped at 1024";
      keptFree = reserveFrom;
    } else {
      // Every descriptor up to the highest open one is taken (another thread
      // may have closed one below it), so the lowest free one lies above the
      // lingering socket's.
      int highest = 0;
      for (int fd = 0; fd < 4096; ++fd)
        highest = ::fcntl(fd, F_GETFD) != -1 ? fd : highest;
      int lowest = ::dup(0);
      for (; lowest >= 0 && lowest < highest; lowest = ::dup(0))
        filler.push_back(lowest);
      ASSERT_GE(lowest, 0);
      ::close(lowest);
      tight.rlim_cur = static_cast<rlim_t>(lowest + (c.reserve ? 1 : 0));
      ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
      if (c.reserve)
        keptFree = lowest;
    }
    // Right before the new circuit: every descriptor free below the one kept
    // free is taken, those another thread closed meanwhile included.
    for (int fd = ::dup(0); fd >= 0; fd = ::dup(0)) {
      if (fd >= keptFree) {
        ::close(fd);
        break;
      }
      filler.push_back(fd);
    }
    TunnelRec &owner = c.otherTunnel ? *other : *tunnel;
    VCRec &vc = owner.vcTable[3];
    ServiceRec server = owner.serviceTable[11];
    server.mode = SERVICE_MODE_CONNECT;
    server.port = static_cast<uint16_t>(echo.port());
    int opened =
        c.connects ? allocVC(vc, owner, 3, server) : allocVC(vc, owner, 3, owner.serviceTable[12]);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    for (int fd : filler)
      ::close(fd);
    EXPECT_EQ(opened, 1);
    echoClients += c.connects && opened == 1 ? 1 : 0;
    EXPECT_TRUE(isSocket(vc.localSocket));
    EXPECT_TRUE((lingeringCountInProcess() == 0));
    // The one let go was owed bytes: its application sees a reset.
    char in[65536];
    ssize_t r = -1;
    pollfd p{lingeringClient, POLLIN, 0};
    while (::poll(&p, 1, 2000) == 1 && (r = ::recv(lingeringClient, in, sizeof in, 0)) > 0) {
    }
    EXPECT_EQ(r, -1) << "no reset";
    EXPECT_EQ(errno, ECONNRESET);
    freeVC(vc);
    ::close(waiting);
    ::close(lingeringClient);
  }
  destroyTunnel(other);
  ::close(tunnel->serviceTable[12].listenSocket);
  tunnel->serviceTable[12].listenSocket = -1;
}

TEST_F(VcTest, EntryInNeitherModeFailsWithoutSocket) {
  ServiceRec empty;
  empty.serviceType = 30;
  VCRec &vc = tunnel->vcTable[4];
  EXPECT_EQ(allocVC(vc, *tunnel, 4, empty), 0);
  EXPECT_EQ(vc.localSocket, -1);
  EXPECT_EQ(freeVC(vc), 1);
  EXPECT_EQ(freeVC(vc), 0);
}

TEST_F(VcTest, StopSendsCloseWithLittleEndianCodeAndText) {
  VCRec &vc = tunnel->vcTable[0];
  ASSERT_EQ(allocVC(vc, *tunnel, 0, tunnel->serviceTable[0]), 1);
  ASSERT_TRUE(peer.expect(TP_OPEN_VC, 0));
  EXPECT_EQ(stopVC(vc, tunnel->conn, 1, 1, "x"), 1);
  std::vector<std::byte> payload;
  ASSERT_TRUE(peer.expect(TP_CLOSE_VC, 0, &payload));
  EXPECT_EQ(toString(payload), std::string("\x01\0\0\0x\0", 6));
  EXPECT_EQ(stopVC(vc, tunnel->conn, 0, 0, nullptr), 1);
  ASSERT_TRUE(peer.expect(TP_VC_CLOSED, 0, &payload));
  EXPECT_TRUE(payload.empty());
  EXPECT_EQ(startVC(vc, *tunnel), 0); // CLOSING does not open
}

TEST_F(VcTest, DynamicEntryReleasedUnlessWellKnown) {
  for (int wellKnown : {0, 443}) {
    SCOPED_TRACE(wellKnown);
    ServiceRec &entry = tunnel->serviceTable[40];
    entry.mode = SERVICE_MODE_CONNECT;
    entry.serviceType = 40;
    entry.port = 1234;
    entry.wellKnownPort = wellKnown;
    entry.name = "dyn";
    VCRec &vc = tunnel->vcTable[5];
    vc.service = &entry;
    vc.tunnel = tunnel;
    vc.state = VC_STATE_OPEN;
    EXPECT_EQ(clearVC(vc), 1);
    EXPECT_EQ(entry.port, wellKnown == 0 ? 0 : 1234);
    EXPECT_EQ(entry.name.empty(), wellKnown == 0);
  }
}

TEST(VcCloseTextTest, CloseMessages) {
  ServiceRec vnc;
  vnc.displayName = "VNC";
  ServiceRec named = vnc;
  named.name = "Web";
  // A registered name may be 256 characters long; a close text carries the
  // first 64 of a name, one character past that is already cut.
  ServiceRec longName;
  longName.name = std::string(64, 'a') + std::string(192, 'b');
  ServiceRec longDisplay;
  longDisplay.displayName = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-*/!";
  struct Case {
    int connectorType, connectToQEV, listenForQEV;
    const ServiceRec *service;
    int reading, error;
    std::string want;
  } cases[] = {
      {1, 0, 0, &vnc, 1, 0,
       "Connection closed (reading from) by the VNC remote access client application."},
      {0, 0, 0, &vnc, 0, 1, "Error writing to the VNC remote access server application."},
      {1, 1, 0, &named, 1, 1, "Error reading from the Web Orvanta Unattended Kestil service."},
      {1, 0, 1, nullptr, 0, 0,
       "Connection closed (writing to) by the (type unknown) Orvanta Dumaren service."},
      {1, 0, 0, &longName, 1, 0,
       "Connection closed (reading from) by the " + std::string(64, 'a') +
           " remote access client application."},
      {0, 0, 0, &longDisplay, 0, 1,
       "Error writing to the ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-"
       " remote access server application."},
  };
  for (const auto &c : cases) {
    TunnelRec t;
    t.settings.connectorType = c.connectorType;
    t.settings.connectToQEV = c.connectToQEV;
    t.settings.listenForQEV = c.listenForQEV;
    char text[256];
    formatCloseMessage(&t, c.service, text, c.reading, c.error);
    EXPECT_EQ(std::string(text), c.want);
  }
}

} // namespace

// What happens after our close decides how the application's stream ends:
// the peer's plain answer or its own normal end crossing ours is a clean end;
// a cutting close crossing ours, bytes that arrive for the closing circuit
// (dropped: the application never gets them) and the tunnel's end before the
// answer are a cut, told by a reset. Until then the application sees no end.
// Our close is decided by what follows it: the peer's answer (a cutting code
// in it says the peer dropped what our application sent), a close of its own
// crossing ours (answered by us, then its answer to ours decides), bytes that
// come for the closing circuit, or the tunnel's end.
TEST_F(VcTest, WhatFollowsOurCloseDecidesTheEnd) {
  constexpr int kNoAnswer = -2;
  constexpr int kBare = -1; // an answer without payload
  struct Case {
    const char *name;
    const char *late; // data the peer sent before its answer, or null
    int crossing;     // the peer's own close code crossing ours; -1: none
    bool tunnelEnds;  // the tunnel ends before any answer
    int answer;       // the peer's answer: kBare, a code, or kNoAnswer
    int end;          // 0: a clean end, else the error the application sees
  } cases[] = {
      {"the peer answers", nullptr, -1, false, kBare, 0},
      {"the peer answers that it dropped bytes", nullptr, -1, false, kDroppedCloseCode, ECONNRESET},
      {"its normal end crosses ours", nullptr, VC_CLOSE_LOCAL_END, false, kBare, 0},
      {"its normal end crosses ours, and it dropped bytes", nullptr, VC_CLOSE_LOCAL_END, false,
       kDroppedCloseCode, ECONNRESET},
      // The decisions' codes, first to last, end cleanly; the tunnel's closing cuts.
      {"a refusal crosses ours", nullptr, VC_CLOSE_NOT_AUTHENTICATED, false, kBare, 0},
      {"the last denial crosses ours", nullptr, VC_CLOSE_DENY_SSH, false, kBare, 0},
      {"the tunnel's closing crosses ours", nullptr, VC_CLOSE_TUNNEL_CLOSED, false, kBare,
       ECONNRESET},
      {"a cut crosses ours", nullptr, VC_CLOSE_LOCAL_ERROR, false, kBare, ECONNRESET},
      // What the peer sent before it learnt of our close reaches the
      // application, which may read on after ending its side.
      {"bytes come for the closing circuit", "late bytes", -1, false, kBare, 0},
      {"bytes come, then the peer says it dropped some", "late bytes", -1, false, kDroppedCloseCode,
       ECONNRESET},
      {"the tunnel ends first", nullptr, -1, true, kNoAnswer, ECONNRESET},
      {"a crossing close, then the tunnel ends", nullptr, VC_CLOSE_LOCAL_END, true, kNoAnswer,
       ECONNRESET},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    int client = openCircuit();
    ASSERT_GE(client, 0);
    VCRec &vc = tunnel->vcTable[2];
    EXPECT_EQ(stopVC(vc, tunnel->conn, 1, VC_CLOSE_LOCAL_END, "x"), 1);
    ASSERT_TRUE(peer.expect(TP_CLOSE_VC, 2));
    EXPECT_EQ(endOf(client, 300), -1) << "an end before the peer answered";
    if (c.late != nullptr)
      peer.sendData(2, c.late);
    if (c.crossing >= 0) {
      tunnel->lastReceivedType = 0;
      peer.sendClose(TP_CLOSE_VC, 2, c.crossing, "y");
      receiveUntil([&] { return tunnel->lastReceivedType == TP_CLOSE_VC; });
      drainTransportOutput(tunnel->conn, 1000);
      std::vector<std::byte> payload;
      ASSERT_TRUE(peer.expect(TP_VC_CLOSED, 2, &payload)) << "the crossing close got no answer";
      EXPECT_TRUE(payload.empty()) << "nothing was dropped, yet the answer carries a code";
      EXPECT_NE(vc.service, nullptr) << "freed before the answer to its own close";
      EXPECT_EQ(endOf(client, 100), -1) << "an end before the answer to our close";
    }
    if (c.tunnelEnds)
      freeAllVCs(*tunnel);
    else if (c.answer == kBare)
      peer.send(TP_VC_CLOSED, 2);
    else
      peer.sendClose(TP_VC_CLOSED, 2, c.answer, "dropped");
    receiveUntil([&] { return vc.service == nullptr; });
    EXPECT_EQ(vc.service, nullptr) << "the circuit was not freed";
    if (c.late != nullptr) {
      std::string late(std::strlen(c.late), '\0');
      EXPECT_TRUE(readExactFd(client, late.data(), late.size(), 3000));
      EXPECT_EQ(late, c.late);
    }
    int end = endOf(client, 2000);
    EXPECT_EQ(end, c.end) << "no end, or not the one expected: " << std::strerror(end);
    ::close(client);
  }
}

// The end that answers a close drops what its own application sent and has
// not gone out: its in-hose, and what waits unread in its socket (a paused
// circuit is never read). Its answer then carries a cutting code, so that the
// far application is told, and its own application sees a reset; an answer
// with nothing dropped carries no payload and the end stays clean. When the
// closes cross, bytes that came for our closing circuit are dropped, and our
// answer tells the peer the same way.
TEST_F(VcTest, AnAnswerTellsWhatItDropped) {
  constexpr const char *kLate = "under way when our close went";
  struct Case {
    const char *name;
    size_t inHose;  // bytes our application sent, read into the in-hose
    size_t unread;  // bytes it sent that wait unread in its socket
    bool crossing;  // we closed first, then data and the peer's close came
    bool appResets; // ... our application reset its connection before the data
    int ourCode;    // ... with this code: a cutting one lets our socket go at once
    bool told;      // the answer carries a cutting code, the application a reset
  } cases[] = {
      {"nothing dropped", 0, 0, false, false, VC_CLOSE_LOCAL_END, false},
      {"bytes in the in-hose", 3000, 0, false, false, VC_CLOSE_LOCAL_END, true},
      {"bytes unread in the socket", 0, 5000, false, false, VC_CLOSE_LOCAL_END, true},
      {"both", 1000, 1000, false, false, VC_CLOSE_LOCAL_END, true},
      // What the peer sent before it learnt of our close still reaches our
      // application, which may read on after ending its side.
      {"closes cross, data came for our closing circuit", 0, 0, true, false, VC_CLOSE_LOCAL_END,
       false},
      {"closes cross, data came after our application reset", 0, 0, true, true, VC_CLOSE_LOCAL_END,
       true},
      {"closes cross, data came after our cut close let the socket go", 0, 0, true, false,
       VC_CLOSE_LOCAL_ERROR, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    int client = openCircuit();
    ASSERT_GE(client, 0);
    VCRec &vc = tunnel->vcTable[2];
    if (c.inHose > 0) {
      std::string bytes(c.inHose, 'i');
      ASSERT_TRUE(writeAllFd(client, bytes.data(), bytes.size()));
      ASSERT_TRUE(waitUntil([&] { return unreadLocalBytes(vc) == bytes.size(); }, 2000));
      readAppLocalData(vc, tunnel->conn);
      ASSERT_EQ(vc.inHose.amount, c.inHose);
    }
    if (c.unread > 0) {
      std::string bytes(c.unread, 'u');
      ASSERT_TRUE(writeAllFd(client, bytes.data(), bytes.size()));
      ASSERT_TRUE(waitUntil([&] { return unreadLocalBytes(vc) == c.unread; }, 2000));
    }
    tunnel->lastReceivedType = 0;
    const bool lateDropped = c.appResets || closeCodeCutsStream(c.ourCode);
    if (c.crossing) {
      EXPECT_EQ(stopVC(vc, tunnel->conn, 1, c.ourCode, "x"), 1);
      ASSERT_TRUE(peer.expect(TP_CLOSE_VC, 2));
      if (c.appResets) {
        linger abort{1, 0};
        ::setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(client);
        client = -1;
        ASSERT_TRUE(waitUntil([&] { return tcpStateOf(vc.localSocket) == TCP_CLOSE; }, 2000));
      }
      peer.sendData(2, kLate);
      // The write meets the reset, or there is no socket: the bytes are dropped.
      if (lateDropped)
        receiveUntil([&] { return vc.dropped > 0; });
    }
    peer.sendClose(TP_CLOSE_VC, 2, VC_CLOSE_LOCAL_END, "y");
    receiveUntil([&] { return tunnel->lastReceivedType == TP_CLOSE_VC; });
    drainTransportOutput(tunnel->conn, 1000);
    std::vector<std::byte> payload;
    ASSERT_TRUE(peer.expect(TP_VC_CLOSED, 2, &payload));
    if (c.told) {
      ASSERT_GE(payload.size(), 5u);
      EXPECT_TRUE(closeCodeCutsStream(parseClosePayload(payload).code))
          << "code " << parseClosePayload(payload).code;
    } else {
      EXPECT_TRUE(payload.empty()) << "an answer with nothing dropped carries a code";
    }
    if (c.crossing) {
      EXPECT_NE(vc.service, nullptr);
      peer.send(TP_VC_CLOSED, 2);
      receiveUntil([&] { return vc.service == nullptr; });
    }
    EXPECT_EQ(vc.service, nullptr) << "the circuit was not freed";
    if (client < 0)
      continue;
    if (c.crossing && !lateDropped) {
      std::string late(std::strlen(kLate), '\0');
      EXPECT_TRUE(readExactFd(client, late.data(), late.size(), 3000));
      EXPECT_EQ(late, kLate);
    }
    // The application's end: a reset when its bytes (or the far ones) were
    // dropped, else the orderly end.
    int end = endOf(client, 3000);
    EXPECT_EQ(end, c.told ? ECONNRESET : 0)
        << "no end, or not the one expected: " << std::strerror(end);
    ::close(client);
  }
}

// The peer's close after its application's normal end, with nothing of our
// application's waiting: the answer waits until this end knows what its
// application does. The far end reaches the application at once (its
// out-hose is empty); then its own end answers cleanly, its first byte is
// dropped and answered with a cutting code, its reset too, and when it does
// nothing for the quiet bound the answer is clean. A byte it sends after a
// clean answer still ends it with a reset; so does a dropped one.
TEST_F(VcTest, AnOwedAnswerWaitsForWhatTheApplicationDoes) {
  enum Act { Ends, Closes, SendsAByte, Resets, StaysQuiet, SendsAfterTheQuietAnswer };
  struct Case {
    const char *name;
    Act act;
    bool cutting; // the answer's code cuts; the application is told by a reset
  } cases[] = {
      {"it ends its side", Ends, false},
      {"it closes", Closes, false},
      {"it sends a byte", SendsAByte, true},
      {"it resets its connection", Resets, true},
      {"it stays quiet", StaysQuiet, false},
      {"it sends after the quiet bound's clean answer", SendsAfterTheQuietAnswer, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    int client = openCircuit();
    ASSERT_GE(client, 0);
    VCRec &vc = tunnel->vcTable[2];
    ASSERT_EQ(startVC(vc, *tunnel), 1);
    tunnel->lastReceivedType = 0;
    peer.sendClose(TP_CLOSE_VC, 2, VC_CLOSE_LOCAL_END, "y");
    receiveUntil([&] { return tunnel->lastReceivedType == TP_CLOSE_VC; });
    EXPECT_NE(vc.answerOwedMs, 0);
    drainTransportOutput(tunnel->conn, 1000);
    PacketHead head;
    std::vector<std::byte> early;
    EXPECT_FALSE(peer.next(head, early, 200)) << "answered before knowing";
    EXPECT_EQ(endOf(client, 2000), 0) << "the far end did not reach the application";
    const int64_t quietEnd = vc.quietFromMs + kAnswerQuietMs;
    EXPECT_EQ(followOwedAnswer(vc, tunnel->conn, quietEnd - 1), quietEnd);
    EXPECT_NE(vc.service, nullptr) << "answered before the quiet bound";
    switch (c.act) {
    case Ends:
      ASSERT_EQ(::shutdown(client, SHUT_WR), 0);
      ASSERT_TRUE(waitUntil([&] { return peerEnded(vc.localSocket); }, 2000));
      takeLocalEndAfterClose(vc, tunnel->conn);
      break;
    case Closes:
      ::close(client);
      client = -1;
      ASSERT_TRUE(waitUntil([&] { return peerEnded(vc.localSocket); }, 2000));
      takeLocalEndAfterClose(vc, tunnel->conn);
      break;
    case SendsAByte:
      ASSERT_TRUE(writeAllFd(client, "z", 1));
      ASSERT_TRUE(waitUntil([&] { return unreadLocalBytes(vc) == 1; }, 2000));
      takeLocalEndAfterClose(vc, tunnel->conn);
      break;
    case Resets: {
      linger abort{1, 0};
      ::setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      ::close(client);
      client = -1;
      ASSERT_TRUE(waitUntil([&] { return tcpStateOf(vc.localSocket) == TCP_CLOSE; }, 2000));
      takeLocalEndAfterClose(vc, tunnel->conn);
      break;
    }
    case StaysQuiet:
    case SendsAfterTheQuietAnswer:
      takeLocalEndAfterClose(vc, tunnel->conn); // nothing to see: no answer
      EXPECT_NE(vc.service, nullptr) << "answered with nothing to go by";
      EXPECT_EQ(followOwedAnswer(vc, tunnel->conn, quietEnd), 0);
      break;
    }
    EXPECT_EQ(vc.service, nullptr) << "the circuit was not freed with its answer";
    std::vector<std::byte> payload;
    ASSERT_TRUE(peer.expect(TP_VC_CLOSED, 2, &payload));
    if (c.cutting) {
      ASSERT_GE(payload.size(), 5u);
      EXPECT_TRUE(closeCodeCutsStream(parseClosePayload(payload).code))
          << "code " << parseClosePayload(payload).code;
    } else {
      EXPECT_TRUE(payload.empty()) << "nothing was dropped, yet the answer carries a code";
    }
    if (c.act == SendsAfterTheQuietAnswer)
      (void)::send(client, "late", 4, MSG_NOSIGNAL);
    if (client < 0)
      continue;
    // The application has had its end already; a cut shows on its sends (it
    // has not ended its own side), a clean end leaves no error behind.
    if (c.cutting || c.act == SendsAfterTheQuietAnswer) {
      EXPECT_TRUE(waitUntil(
          [&] {
            serveLingeringOnce();
            return ::send(client, "?", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
                   (errno == ECONNRESET || errno == EPIPE);
          },
          3000))
          << "its bytes were dropped, yet it was not told";
    } else {
      ASSERT_TRUE(waitUntil([&] { return lingeringCountInProcess() == 0; }, 3000));
      int error = 0;
      socklen_t len = sizeof error;
      ::getsockopt(client, SOL_SOCKET, SO_ERROR, &error, &len);
      EXPECT_EQ(error, 0) << "a clean end was cut: " << std::strerror(error);
    }
    ::close(client);
    ASSERT_TRUE(waitUntil([&] { return lingeringCountInProcess() == 0; }, 3000));
  }
}

// A clean answer leaves the application what it is still owed, with the
// keeper; what the application sends after it goes nowhere, so it gets
// every byte and then a reset, not the clean end.
TEST_F(VcTest, BytesSentAfterACleanAnswerEndTheApplicationWithAReset) {
  int client = acceptSlowClient();
  ASSERT_GE(client, 0);
  VCRec &vc = tunnel->vcTable[2];
  ASSERT_TRUE(peer.expect(TP_OPEN_VC, 2));
  ASSERT_EQ(startVC(vc, *tunnel), 1);
  startBufferedOutput(tunnel->conn);       // as in the loop
  const std::string owed(256 * 1024, 'o'); // more than the client's kernel takes
  ASSERT_EQ(growHose(vc.outHose, owed.size()), 1);
  std::span<std::byte> region = getHoseWriteRegion(vc.outHose, owed.size());
  ASSERT_EQ(region.size(), owed.size());
  std::memcpy(region.data(), owed.data(), region.size());
  ASSERT_EQ(occupyHoseSpace(vc.outHose, region.size()), 1);
  tunnel->lastReceivedType = 0;
  peer.sendClose(TP_CLOSE_VC, 2, VC_CLOSE_LOCAL_END, "y");
  receiveUntil([&] { return tunnel->lastReceivedType == TP_CLOSE_VC; });
  ASSERT_NE(vc.answerOwedMs, 0);
  EXPECT_EQ(followOwedAnswer(vc, tunnel->conn, vc.quietFromMs + kAnswerQuietMs), 0);
  drainTransportOutput(tunnel->conn, 1000);
  std::vector<std::byte> payload;
  ASSERT_TRUE(peer.expect(TP_VC_CLOSED, 2, &payload));
  EXPECT_TRUE(payload.empty()) << "nothing was dropped, yet the answer carries a code";
  EXPECT_EQ(lingeringCountInProcess(), 1u) << "its bytes did not go to the keeper";
  ASSERT_TRUE(writeAllFd(client, "late", 4));
  size_t got = 0;
  int end = -1;
  std::vector<char> in(65536);
  for (int64_t until = monotonicMs() + 10000; end < 0 && monotonicMs() < until;) {
    pollfd p{client, POLLIN, 0};
    if (::poll(&p, 1, 100) != 1)
      continue;
    ssize_t r = ::recv(client, in.data(), in.size(), 0);
    if (r > 0)
      got += static_cast<size_t>(r);
    else
      end = r == 0 ? 0 : errno;
  }
  EXPECT_EQ(got, owed.size());
  if (end == 0) {
    // The keeper had passed the clean end on before the bytes came: the
    // reset follows it, and shows on the socket (and on the next send).
    EXPECT_TRUE(waitUntil([&] { return tcpStateOf(client) == TCP_CLOSE; }, 3000))
        << "the clean end stayed";
    int error = 0;
    socklen_t len = sizeof error;
    ::getsockopt(client, SOL_SOCKET, SO_ERROR, &error, &len);
    // The kernel gives a reset after the end as EPIPE.
    end = error == EPIPE ? ECONNRESET : error;
  }
  EXPECT_EQ(end, ECONNRESET) << "not the end expected: " << std::strerror(end);
  ::close(client);
}

// A close the peer never answers holds its socket until the tunnel's end,
// which resets the application after its bytes, with an entry that says so.
TEST_F(VcTest, ATunnelsEndTellsOfClosesNeverAnswered) {
  int client = openCircuit();
  ASSERT_GE(client, 0);
  VCRec &vc = tunnel->vcTable[2];
  ASSERT_EQ(startVC(vc, *tunnel), 1);
  EXPECT_EQ(stopVC(vc, tunnel->conn, 1, VC_CLOSE_LOCAL_END, "x"), 1);
  ASSERT_TRUE(peer.expect(TP_CLOSE_VC, 2));
  peer.sendData(2, "last");
  receiveUntil([&] { return vc.outHose.amount == 0 && tunnel->lastReceivedType == TP_APP_DATA; });
  LogMark mark;
  ASSERT_TRUE(isSocket(vc.localSocket));
  ASSERT_EQ(vc.state, VC_STATE_CLOSING);
  ASSERT_NE(vc.closeSentMs, 0);
  deliverHeldData(*tunnel);
  freeAllVCs(*tunnel);
  std::string log = mark.text();
  EXPECT_NE(log.find("The tunnel ended before the peer answered the close of 1 circuit(s)"),
            std::string::npos)
      << log;
  char last[4];
  EXPECT_TRUE(readExactFd(client, last, sizeof last, 3000));
  int end = endOf(client, 3000);
  EXPECT_EQ(end, ECONNRESET) << "not the end expected: " << std::strerror(end);
  ::close(client);
}

// A peer that opens a number whose circuit is still closing breaks the
// protocol: the socket that circuit holds for the answer ends with a reset,
// not as a clean end. A close we ask for tells a stop at once when its
// answer is due, before the loop's next pass.
TEST_F(VcTest, AnOpenOnAClosingNumberCutsItsHeldSocket) {
  int client = openCircuit();
  ASSERT_GE(client, 0);
  VCRec &vc = tunnel->vcTable[2];
  ASSERT_EQ(startVC(vc, *tunnel), 1);
  tunnel->answersDueMs.store(0);
  EXPECT_EQ(stopVC(vc, tunnel->conn, 1, VC_CLOSE_LOCAL_END, "x"), 1);
  ASSERT_TRUE(peer.expect(TP_CLOSE_VC, 2));
  EXPECT_EQ(tunnel->answersDueMs.load(), closeAnswerDueMs(*tunnel, vc.closeSentMs))
      << "a stop now would not wait for the answer";
  EXPECT_EQ(closeAnswerDueMs(*tunnel, vc.closeSentMs),
            vc.closeSentMs + kAnswerQuietMs + kUnknownRoundTripMs);
  ASSERT_TRUE(isSocket(vc.localSocket)) << "the socket was not held for the answer";
  tunnel->lastReceivedType = 0;
  peer.send(TP_OPEN_VC, 2, {std::byte{13}});
  receiveUntil([&] { return tunnel->lastReceivedType == TP_OPEN_VC; });
  int end = endOf(client, 3000);
  EXPECT_EQ(end, ECONNRESET) << "not the end expected: " << std::strerror(end);
  ::close(client);
}

// A closing circuit is never paused: when its application takes too little
// of what came before the close and the hose meets its limit, the entry says
// so (not that the peer ignored flow control), and everything thrown away
// counts as dropped, so that the answer to a crossing close tells the far
// application.
TEST_F(VcTest, AClosingCircuitsFullHoseCountsWhatItDrops) {
  int client = connectLocal(openTestListener(tunnel->serviceTable[13]), 4096);
  ASSERT_GE(client, 0);
  VCRec &vc = tunnel->vcTable[2];
  ASSERT_EQ(allocVC(vc, *tunnel, 2, tunnel->serviceTable[13]), 1);
  ASSERT_TRUE(peer.expect(TP_OPEN_VC, 2));
  ASSERT_EQ(startVC(vc, *tunnel), 1);
  EXPECT_EQ(stopVC(vc, tunnel->conn, 1, VC_CLOSE_LOCAL_END, "x"), 1);
  ASSERT_TRUE(peer.expect(TP_CLOSE_VC, 2));
  tunnel->outHoseBound = 1; // the hose cannot grow past its first buffer
  LogMark mark;
  const std::string packet(kMaxDataPayload, 'd');
  size_t sent = 0;
  for (; sent < 2 * kHoseInitialSize; sent += packet.size())
    peer.sendData(2, packet);
  tunnel->lastReceivedType = 0;
  peer.sendClose(TP_CLOSE_VC, 2, VC_CLOSE_LOCAL_END, "y");
  receiveUntil([&] { return tunnel->lastReceivedType == TP_CLOSE_VC; });
  std::vector<std::byte> payload;
  ASSERT_TRUE(peer.expect(TP_VC_CLOSED, 2, &payload));
  ASSERT_GE(payload.size(), 5u) << "bytes were dropped, yet the answer carries no code";
  EXPECT_TRUE(closeCodeCutsStream(parseClosePayload(payload).code));
  // At least the hose's first buffer and the packet that met its limit.
  EXPECT_GE(vc.dropped, kHoseInitialSize);
  EXPECT_TRUE(vc.cut);
  std::string log = mark.text();
  EXPECT_NE(log.find("VC 2 is closing and its local application takes too little"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("ignored flow control"), std::string::npos) << log;
  peer.send(TP_VC_CLOSED, 2);
  receiveUntil([&] { return vc.service == nullptr; });
  EXPECT_EQ(vc.service, nullptr);
  ::close(client);
}

// A stop waits about a round trip for the answers to the closes already
// sent, so that a clean end whose answer is on its way stays clean; when no
// answer comes in time the stop goes on and the end is a reset. The engine
// runs in its own thread against a peer of the test, which answers late or
// never.
TEST(VcStopTest, AStopWaitsForTheAnswersToClosesSent) {
  struct Case {
    const char *name;
    int answerAfterMs; // -1: never
  } cases[] = {{"the answer comes 150 ms later", 150}, {"no answer comes", -1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer;
    TunnelSettingsRec settings = testTunnelSettings(1);
    TunnelRec *tunnel = initConnectTunnel(nullptr, makeTestServiceTable(SERVICE_MODE_LISTEN),
                                          kServiceTableSize, &settings, peer.engineFd());
    int port = openTestListener(tunnel->serviceTable[13]);
    EngineThread engine(tunnel);
    ASSERT_TRUE(peer.expect(TP_OPEN_VC, 0));
    // Two circuits: one stays open, so that the tunnel outlives the other.
    int clients[2];
    uint8_t numbers[2];
    for (int i = 0; i < 2; ++i) {
      clients[i] = connectLocal(port);
      ASSERT_GE(clients[i], 0);
      PacketHead head;
      std::vector<std::byte> payload;
      ASSERT_TRUE(peer.next(head, payload));
      ASSERT_EQ(head.type, TP_OPEN_VC);
      numbers[i] = head.vcNumber;
      peer.send(TP_VC_OPENED, numbers[i]);
    }
    // The closer sends its last bytes and ends its side; it reads on.
    ASSERT_TRUE(writeAllFd(clients[1], "last", 4));
    ASSERT_EQ(::shutdown(clients[1], SHUT_WR), 0);
    std::string data;
    ASSERT_TRUE(peer.expect(TP_CLOSE_VC, numbers[1], nullptr, &data));
    EXPECT_EQ(data, "last");
    int64_t from = monotonicMs(), waitEnd = -1, answeredAt = -1;
    std::thread stop([&] {
      awaitCloseAnswers(from + kStopAnswerWaitMs);
      waitEnd = monotonicMs();
    });
    if (c.answerAfterMs >= 0) {
      ::poll(nullptr, 0, c.answerAfterMs); // the answer is on its way meanwhile
      answeredAt = monotonicMs();
      peer.send(TP_VC_CLOSED, numbers[1]);
    }
    stop.join(); // as the stop does, before its flag and its drops
    int64_t waited = waitEnd - from;
    if (c.answerAfterMs >= 0) {
      EXPECT_GE(waitEnd, answeredAt) << "the stop did not wait for the answer";
      EXPECT_LT(waited, kStopAnswerWaitMs) << "the stop waited past the answer";
    } else {
      EXPECT_GE(waited, kStopAnswerWaitMs - 50);
      EXPECT_LT(waited, kStopAnswerWaitMs + 500) << "the stop's wait is not bounded";
    }
    setShutdownFlag(1);
    ::shutdown(peer.fd(), SHUT_RDWR); // the stop drops the tunnel
    EXPECT_TRUE(engine.waitEnded(5000));
    int end = endOf(clients[1], 3000);
    EXPECT_EQ(end, c.answerAfterMs >= 0 ? 0 : ECONNRESET)
        << "not the end expected: " << std::strerror(end);
    setShutdownFlag(0);
    for (int fd : clients)
      ::close(fd);
  }
}

// An idle tunnel answers the close it owes when the quiet bound ends: the
// loop's wait ends for it, not at some later wake-up. The application has
// the far end by then, and the clean end after it.
TEST(VcOwedAnswerTest, AnIdleTunnelAnswersAtTheQuietBound) {
  ScriptedPeer peer;
  TunnelSettingsRec settings = testTunnelSettings(1);
  TunnelRec *tunnel = initConnectTunnel(nullptr, makeTestServiceTable(SERVICE_MODE_LISTEN),
                                        kServiceTableSize, &settings, peer.engineFd());
  int port = openTestListener(tunnel->serviceTable[13]);
  EngineThread engine(tunnel);
  ASSERT_TRUE(peer.expect(TP_OPEN_VC, 0));
  int client = connectLocal(port);
  ASSERT_GE(client, 0);
  PacketHead head;
  std::vector<std::byte> payload;
  ASSERT_TRUE(peer.next(head, payload));
  ASSERT_EQ(head.type, TP_OPEN_VC);
  const uint8_t number = head.vcNumber;
  peer.send(TP_VC_OPENED, number);
  ASSERT_TRUE(peer.sync()); // the circuit is open
  const int64_t closed = monotonicMs();
  peer.sendClose(TP_CLOSE_VC, number, VC_CLOSE_LOCAL_END, "y");
  EXPECT_EQ(endOf(client, 3000), 0) << "the far end did not reach the application";
  ASSERT_TRUE(peer.expect(TP_VC_CLOSED, number, &payload, nullptr, 5000))
      << "no answer: the wait did not end for the quiet bound";
  EXPECT_GE(monotonicMs() - closed, kAnswerQuietMs) << "answered before the quiet bound";
  EXPECT_TRUE(payload.empty());
  int error = 0;
  socklen_t len = sizeof error;
  ::getsockopt(client, SOL_SOCKET, SO_ERROR, &error, &len);
  EXPECT_EQ(error, 0) << std::strerror(error);
  setShutdownFlag(1);
  ::shutdown(peer.fd(), SHUT_RDWR);
  EXPECT_TRUE(engine.waitEnded(5000));
  setShutdownFlag(0);
  ::close(client);
}

// A reset or a broken pipe met while writing to the application is its
// socket failing, as on a read: the far application is told by code 2, not
// given the normal end (code 1) of a short stream. An application that ended
// its sending side first and then reset makes the write fail with EPIPE, not
// ECONNRESET: a cut all the same.
TEST_F(VcTest, AResetMetOnAWriteIsACut) {
  struct Case {
    const char *name;
    bool halfClosedFirst;
  } cases[] = {{"the application resets (the write meets ECONNRESET)", false},
               {"the application ends its side, then resets (EPIPE)", true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    int client = openCircuit();
    ASSERT_GE(client, 0);
    VCRec &vc = tunnel->vcTable[2];
    if (c.halfClosedFirst) {
      ASSERT_EQ(::shutdown(client, SHUT_WR), 0);
      ASSERT_TRUE(waitUntil([&] { return peerEnded(vc.localSocket); }, 2000));
    }
    linger abort{1, 0};
    ::setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(client); // the application resets its connection
    ASSERT_TRUE(waitUntil([&] { return tcpStateOf(vc.localSocket) == TCP_CLOSE; }, 2000))
        << "the reset did not arrive";
    std::string bytes(4096, 'w');
    ASSERT_EQ(growHose(vc.outHose, bytes.size()), 1);
    std::span<std::byte> region = getHoseWriteRegion(vc.outHose, bytes.size());
    std::memcpy(region.data(), bytes.data(), region.size());
    ASSERT_EQ(occupyHoseSpace(vc.outHose, region.size()), 1);
    (void)writeAppLocalData(vc, tunnel->conn);
    EXPECT_EQ(vc.state, VC_STATE_CLOSING);
    std::vector<std::byte> payload;
    ASSERT_TRUE(peer.expect(TP_CLOSE_VC, 2, &payload));
    EXPECT_EQ(parseClosePayload(payload).code, VC_CLOSE_LOCAL_ERROR);
    freeVC(vc);
  }
}
