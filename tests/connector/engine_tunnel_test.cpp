// Two engines, a host-type and a remote-type one, each in its own thread over
// a real TLS connection on 127.0.0.1: data integrity, many circuits, and the
// close handshake started by either end.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <random>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

#include "connector/base/process_state.h"
#include "connector/engine/forwarding.h"
#include "connector/engine/tunnel_registry.h"
#include "connector/engine/vc.h"
#include "connector/process/exit_path.h"
#include "connector/transport/tls_context.h"
#include "support/engine_fixture.h"
#include "support/test_certs.h"
#include "utils/common/clock.h"
#include "utils/common/msg_codes.h"

namespace {

// The linger time of these tests' tunnels: short, so that a case that waits
// it out stays short, and long beside the loop's looks.
constexpr int64_t kTestLingerMs = 3000;

class EngineTunnelTest : public testing::Test {
protected:
  // Host side: echo service (type 13) and command service (type 1) connect to
  // the echo server. Remote side: listeners for both.
  void start(int circuitsExpected = 1) {
    (void)circuitsExpected;
    sctx = makeTestServerCtx(getTestCerts());
    cctx = makeTestClientCtx(getTestCerts());
    // Both ends read ahead, as the connector's own connections do, so that
    // records wait in the TLS library while the socket is empty.
    for (SSL_CTX *ctx : {sctx, cctx}) {
      SSL_CTX_set_read_ahead(ctx, 1);
      SSL_CTX_set_default_read_buffer_len(ctx, kTunnelReadBufferSize);
    }
    SSL *server = nullptr, *client = nullptr;
    ASSERT_TRUE(makeTlsPair(sctx, cctx, &server, &client));
    auto hostTable = makeTestServiceTable(SERVICE_MODE_CONNECT);
    hostTable[13].port = static_cast<uint16_t>(echoServerPort != 0 ? echoServerPort : echo.port());
    hostTable[1].port =
        static_cast<uint16_t>(commandServerPort != 0 ? commandServerPort : echo.port());
    auto remoteTable = makeTestServiceTable(SERVICE_MODE_LISTEN);
    echoPort = openTestListener(remoteTable[13]);
    commandPort = openTestListener(remoteTable[1]);
    TunnelSettingsRec hostSettings = testTunnelSettings(0);
    TunnelSettingsRec remoteSettings = testTunnelSettings(1);
    if (transportTimeout != 0)
      hostSettings.transportTimeout = remoteSettings.transportTimeout = transportTimeout;
    hostFd = SSL_get_fd(server);
    host = initConnectTunnel(server, std::move(hostTable), kServiceTableSize, &hostSettings);
    remote = initConnectTunnel(client, std::move(remoteTable), kServiceTableSize, &remoteSettings);
    host->lingerMs = remote->lingerMs = kTestLingerMs;
    // The session decision is not made here: the test grants it.
    host->authorized = 1;
    host->hostPermissions = hostPermissions;
    hostThread = std::make_unique<EngineThread>(host);
    remoteThread = std::make_unique<EngineThread>(remote);
  }
  // Starts both ends with the host's server for type 13 behind |serverEntry|,
  // a listener of the test whose clients have a small receive buffer; returns
  // a client of the command service that keeps the session up, or -1.
  int startBehindTestServer(ServiceRec &serverEntry) {
    setExitStatus(0);
    echoServerPort = openTestListener(serverEntry, 4096);
    start();
    int keep = connectLocal(commandPort);
    if (keep >= 0 && !echoesPing(commandPort))
      ADD_FAILURE() << "the session does not echo";
    return keep;
  }
  void TearDown() override {
    hostThread.reset();
    remoteThread.reset();
    SSL_CTX_free(sctx);
    SSL_CTX_free(cctx);
  }
  EchoServer echo;
  SSL_CTX *sctx = nullptr, *cctx = nullptr;
  TunnelRec *host = nullptr, *remote = nullptr;
  int echoPort = 0, commandPort = 0, commandServerPort = 0, hostFd = -1;
  int echoServerPort = 0;   // the host's server for type 13; 0: the echo server
  int transportTimeout = 0; // ms, both ends; 0 keeps the test settings' own
  uint32_t hostPermissions = PERM_ECHO;
  std::unique_ptr<EngineThread> hostThread, remoteThread;
};

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char &c : s)
    c = static_cast<char>(rng());
  return s;
}

TEST_F(EngineTunnelTest, BulkBothWaysArrivesByteExact) {
  start();
  int fd = connectLocal(echoPort);
  ASSERT_GE(fd, 0);
  const size_t total = 16u << 20;
  std::string out = randomBytes(total, 7);
  std::string in(total, '\0');
  std::thread writer([&] { EXPECT_TRUE(writeAllFd(fd, out.data(), out.size(), 60000)); });
  EXPECT_TRUE(readExactFd(fd, in.data(), in.size(), 60000));
  writer.join();
  EXPECT_TRUE(in == out);
  ::close(fd);
  // The last application circuit ended: both tunnels end.
  EXPECT_TRUE(remoteThread->waitEnded(10000));
  EXPECT_TRUE(hostThread->waitEnded(10000));
}

// The kernel keeps at most one record's worth of the tunnel's output unsent,
// and on a short path little of the peer's, so that a small packet does not
// queue behind a deep socket buffer at either end.
TEST_F(EngineTunnelTest, TunnelSocketQueuesLittle) {
  start();
  int fd = connectLocal(echoPort);
  ASSERT_GE(fd, 0);
  char reply[4] = {};
  ASSERT_TRUE(writeAllFd(fd, "ping", 4)); // once it comes back, both loops run
  ASSERT_TRUE(readExactFd(fd, reply, 4, 10000));
  int unsent = 0;
  socklen_t length = sizeof unsent;
  ASSERT_EQ(::getsockopt(hostFd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent, &length), 0);
  EXPECT_EQ(unsent, static_cast<int>(kSendBufferBound));
  // Loopback is a short path: the receive buffer is bounded too. The kernel
  // holds a size set to its own ceiling and reports twice the size, its
  // bookkeeping share included.
  size_t ceiling = kReceiveQueueBound;
  if (std::ifstream limit("/proc/sys/net/core/rmem_max"); limit >> ceiling)
    ceiling = std::min(ceiling, kReceiveQueueBound);
  int received = 0;
  length = sizeof received;
  ASSERT_EQ(::getsockopt(hostFd, SOL_SOCKET, SO_RCVBUF, &received, &length), 0);
  EXPECT_EQ(received, static_cast<int>(2 * ceiling));
  ::close(fd);
}

TEST_F(EngineTunnelTest, ThirtyTwoCircuitsCarryTheirOwnData) {
  start();
  constexpr int kCircuits = 32;
  constexpr size_t kBytes = 256 * 1024;
  std::vector<int> fds;
  for (int i = 0; i < kCircuits; ++i) {
    fds.push_back(connectLocal(echoPort));
    ASSERT_GE(fds.back(), 0);
  }
  std::vector<std::thread> clients;
  std::atomic<int> good{0};
  for (int i = 0; i < kCircuits; ++i)
    clients.emplace_back([&, i] {
      std::string out = randomBytes(kBytes, 100 + static_cast<unsigned>(i));
      std::string in(kBytes, '\0');
      std::thread writer([&] { EXPECT_TRUE(writeAllFd(fds[i], out.data(), out.size(), 60000)); });
      bool read = readExactFd(fds[i], in.data(), in.size(), 60000);
      writer.join();
      if (read && in == out)
        good++;
    });
  for (auto &c : clients)
    c.join();
  EXPECT_EQ(good, kCircuits);
  EXPECT_EQ(echo.accepted(), kCircuits);
  for (int fd : fds)
    ::close(fd);
  EXPECT_TRUE(remoteThread->waitEnded(10000));
  EXPECT_TRUE(hostThread->waitEnded(10000));
}

TEST_F(EngineTunnelTest, RefusedOpenHangsUpTheLocalClient) {
  hostPermissions = 0;
  start();
  int fd = connectLocal(echoPort);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(waitEof(fd, 5000));
  ::close(fd);
  EXPECT_EQ(echo.accepted(), 0);
  EXPECT_TRUE(remoteThread->waitEnded(10000));
  EXPECT_TRUE(hostThread->waitEnded(10000));
}

TEST_F(EngineTunnelTest, HostSideLocalCloseReachesTheClient) {
  // The host's command service is a server that greets and hangs up.
  int port = 0;
  ServiceRec scratch;
  port = openTestListener(scratch);
  std::thread server([&] {
    pollfd p{scratch.listenSocket, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1)
      return;
    int fd = ::accept(scratch.listenSocket, nullptr, nullptr);
    EXPECT_TRUE(writeAllFd(fd, "greeting", 8));
    ::close(fd);
  });
  commandServerPort = port;
  start();
  int fd = connectLocal(commandPort);
  ASSERT_GE(fd, 0);
  char buf[8];
  EXPECT_TRUE(readExactFd(fd, buf, 8));
  EXPECT_EQ(std::string(buf, 8), "greeting");
  EXPECT_TRUE(waitEof(fd, 10000));
  server.join();
  ::close(fd);
  ::close(scratch.listenSocket);
  EXPECT_TRUE(remoteThread->waitEnded(10000));
  EXPECT_TRUE(hostThread->waitEnded(10000));
}

// The stream that circuit |id| carries in direction |dir| (0: from the
// remote's local client, 1: from the host's local server): a stretch of
// random bytes that repeats only every kStreamPeriod bytes, with a start of
// its own per circuit and direction, so that a byte of another circuit, or
// one out of place, never matches. Made and checked a slice at a time.
constexpr size_t kStreamPeriod = 65521;
constexpr size_t kStreamSlice = 65536;
const uint8_t *streamSlice(uint32_t id, uint32_t dir, uint64_t offset) {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> b(kStreamPeriod + kStreamSlice);
    std::mt19937 rng(99);
    for (size_t i = 0; i < kStreamPeriod; ++i)
      b[i] = static_cast<uint8_t>(rng());
    for (size_t i = kStreamPeriod; i < b.size(); ++i)
      b[i] = b[i - kStreamPeriod];
    return b;
  }();
  return bytes.data() + (offset + id * 7919 + dir * 104729) % kStreamPeriod;
}

// The local ends of many circuits on one side of the tunnel, all served by
// one thread: each sends its stream and checks every byte it receives
// against the other end's stream. The phases, set by the test: 1 bulk both
// ways; 2 every end stops sending (and goes on reading); 3 the closing ends
// send a last burst, which their engine reads in one go with the end of the
// stream, and shut their sending side down at once: the circuit closes from
// their side with that data still to go. Every end reads until its end.
class BulkEnds {
public:
  static constexpr uint32_t kNone = ~0u;
  static constexpr uint64_t kLastBurst = 24 * 1024; // one local read of the engine
  struct End {
    int fd = -1;
    uint32_t id = kNone; // the host side learns it from the first 4 bytes
    uint8_t idBytes[4] = {};
    size_t idDone = 0; // id bytes sent (remote side) or received (host side)
    bool closer = false;
    uint64_t burstEnd = 0;                // where the closing end's stream ends
    std::atomic<uint32_t> knownId{kNone}; // |id|, for the test's thread
    std::atomic<uint64_t> sent{0}, received{0};
    std::atomic<bool> stopped{false}, finished{false}, wrong{false}, failed{false};
  };
  // |dir| is the direction this side sends in; |listener| (or -1) where the
  // host side's ends come from.
  BulkEnds(uint32_t dir, uint32_t circuits, int listener)
      : dir_(dir), listener_(listener), ends_(circuits) {
    EXPECT_EQ(::pipe2(wake_, O_CLOEXEC | O_NONBLOCK), 0);
  }
  ~BulkEnds() {
    stop_ = true;
    if (thread_.joinable())
      thread_.join();
    for (End &e : ends_)
      if (e.fd >= 0)
        ::close(e.fd);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  // Moves both sides to phase |n| together: their threads wake at once.
  static void setPhase(BulkEnds &a, BulkEnds &b, int n) {
    a.phase = b.phase = n;
    for (BulkEnds *side : {&a, &b})
      (void)!::write(side->wake_[1], "w", 1);
  }
  // Remote side: the clients, one per circuit, in id order.
  void addClient(uint32_t id, int fd) {
    End &e = ends_[id];
    e.fd = fd;
    e.id = id;
    std::memcpy(e.idBytes, &id, 4);
    e.closer = closes(id);
    e.knownId = id;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  void start() {
    thread_ = std::thread([this] { run(); });
  }
  End &end(uint32_t n) { return ends_[n]; }
  // Whether this side closes circuit |id|: the host the odd ones, the remote
  // the even ones.
  bool closes(uint32_t id) const { return (id % 2 == 1) == (dir_ == 1); }
  std::atomic<int> phase{1};

private:
  int wake_[2] = {-1, -1};
  void finish(End &e) {
    ::close(e.fd);
    e.fd = -1;
    e.finished = true;
  }
  void receive(End &e) {
    uint8_t buffer[kStreamSlice];
    ssize_t n = ::recv(e.fd, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
      return;
    if (n <= 0) {
      e.failed = n < 0;
      finish(e);
      return;
    }
    size_t i = 0;
    if (dir_ == 1) { // the host side: the id comes first
      for (; i < static_cast<size_t>(n) && e.idDone < 4; ++i)
        e.idBytes[e.idDone++] = buffer[i];
      if (e.idDone < 4)
        return;
      if (e.id == kNone) {
        std::memcpy(&e.id, e.idBytes, 4);
        if (e.id >= ends_.size()) {
          e.wrong = true;
          finish(e);
          return;
        }
        e.closer = closes(e.id);
        e.knownId = e.id;
      }
    }
    size_t length = static_cast<size_t>(n) - i;
    if (std::memcmp(buffer + i, streamSlice(e.id, 1 - dir_, e.received), length) != 0)
      e.wrong = true;
    e.received += length;
  }
  void send(End &e, uint64_t upTo) {
    if (dir_ == 0 && e.idDone < 4) {
      ssize_t n = ::send(e.fd, e.idBytes + e.idDone, 4 - e.idDone, MSG_NOSIGNAL);
      if (n > 0)
        e.idDone += static_cast<size_t>(n);
      return;
    }
    size_t length = static_cast<size_t>(std::min<uint64_t>(kStreamSlice, upTo - e.sent));
    ssize_t n = ::send(e.fd, streamSlice(e.id, dir_, e.sent), length, MSG_NOSIGNAL);
    if (n > 0)
      e.sent += static_cast<uint64_t>(n);
    else if (n < 0 && errno != EAGAIN && errno != EINTR)
      e.failed = true;
  }
  // How far |e| sends in |phase|; its sent count when it sends no more.
  uint64_t sendsUpTo(End &e, int now) {
    if (now == 1)
      return ~0ull;
    if (now == 2 || !e.closer)
      return e.sent;
    if (e.burstEnd == 0)
      e.burstEnd = e.sent + kLastBurst;
    return e.burstEnd;
  }
  void run() {
    std::vector<pollfd> fds;
    std::vector<End *> of;
    while (!stop_) {
      fds.clear();
      of.clear();
      fds.push_back({wake_[0], POLLIN, 0});
      of.push_back(nullptr);
      if (listener_ >= 0) {
        fds.push_back({listener_, POLLIN, 0});
        of.push_back(nullptr);
      }
      int now = phase;
      for (End &e : ends_) {
        if (e.fd < 0)
          continue;
        short events = POLLIN;
        if (e.id != kNone && !e.stopped) {
          if (e.sent < sendsUpTo(e, now))
            events |= POLLOUT;
          else if (now >= 2) {
            if (e.closer && now >= 3)
              ::shutdown(e.fd, SHUT_WR);
            if (now >= 3 || !e.closer)
              e.stopped = true;
          }
        }
        fds.push_back({e.fd, events, 0});
        of.push_back(&e);
      }
      if (::poll(fds.data(), fds.size(), 20) <= 0)
        continue;
      for (size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents == 0)
          continue;
        if (fds[i].fd == wake_[0]) {
          char c[16];
          (void)!::read(wake_[0], c, sizeof c);
          continue;
        }
        if (of[i] == nullptr) {
          int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
          if (fd >= 0 && accepted_ < ends_.size())
            ends_[accepted_++].fd = fd;
          else if (fd >= 0)
            ::close(fd);
          continue;
        }
        End &e = *of[i];
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR))
          receive(e);
        if (e.fd >= 0 && (fds[i].revents & POLLOUT))
          send(e, sendsUpTo(e, now));
      }
    }
  }
  uint32_t dir_;
  int listener_;
  std::vector<End> ends_; // remote side: by id; host side: in accept order
  size_t accepted_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Two honest ends never stop each other. After two-way bulk on many
// circuits, each end closes half of them at the same moment (the host's
// local server the odd ones, the remote's local client the even ones), each
// closing circuit with its last data still to go: at both ends the tunnel
// holds far more than its bound on what it owes the peer, all of it data.
// Neither end may stop reading its transport for that, or each waits on the
// other until the time-out ends both. Every byte arrives, in order, and the
// session goes on serving new circuits.
TEST_F(EngineTunnelTest, BothEndsClosingManyCircuitsAtOnceNeverStall) {
  constexpr uint32_t kCircuits = 128;
  constexpr uint64_t kBulkFirst = 256 * 1024; // each way, before the closes
  setExitStatus(0);
  ServiceRec serverEntry;
  echoServerPort = openTestListener(serverEntry);
  ::listen(serverEntry.listenSocket, kCircuits);
  transportTimeout = 5000;
  start();
  // A circuit of its own keeps the session up once the others are closed.
  int keep = connectLocal(commandPort);
  ASSERT_GE(keep, 0);
  char reply[4];
  ASSERT_TRUE(writeAllFd(keep, "ping", 4));
  ASSERT_TRUE(readExactFd(keep, reply, 4, 10000));
  BulkEnds remoteEnds(0, kCircuits, -1);
  BulkEnds hostEnds(1, kCircuits, serverEntry.listenSocket);
  for (uint32_t id = 0; id < kCircuits; ++id) {
    int fd = connectLocal(echoPort);
    ASSERT_GE(fd, 0);
    remoteEnds.addClient(id, fd);
  }
  hostEnds.start();
  remoteEnds.start();
  // The host side's ends by circuit id, once each has said which it is.
  std::vector<BulkEnds::End *> hostById(kCircuits, nullptr);
  auto allHost = [&] {
    for (uint32_t n = 0; n < kCircuits; ++n) {
      BulkEnds::End &e = hostEnds.end(n);
      if (uint32_t id = e.knownId; id < kCircuits)
        hostById[id] = &e;
    }
    return std::all_of(hostById.begin(), hostById.end(), [](auto *e) { return e != nullptr; });
  };
  auto waitFor = [&](auto done) {
    int64_t until = monotonicMs() + 120000;
    while (!done() && monotonicMs() < until && !hostThread->ended() && !remoteThread->ended())
      ::poll(nullptr, 0, 10);
    return done();
  };
  auto closerOf = [&](uint32_t id) -> BulkEnds::End & {
    return remoteEnds.closes(id) ? remoteEnds.end(id) : *hostById[id];
  };
  auto otherOf = [&](uint32_t id) -> BulkEnds::End & {
    return remoteEnds.closes(id) ? *hostById[id] : remoteEnds.end(id);
  };
  ASSERT_TRUE(waitFor([&] {
    if (!allHost())
      return false;
    for (uint32_t id = 0; id < kCircuits; ++id)
      if (remoteEnds.end(id).received < kBulkFirst || hostById[id]->received < kBulkFirst)
        return false;
    return true;
  })) << "bulk did not flow on every circuit";
  BulkEnds::setPhase(hostEnds, remoteEnds, 2);
  ASSERT_TRUE(waitFor([&] {
    for (uint32_t id = 0; id < kCircuits; ++id) {
      BulkEnds::End &c = closerOf(id), &o = otherOf(id);
      if (!o.stopped || c.received != o.sent || o.received != c.sent)
        return false;
    }
    return true;
  })) << "the bulk did not drain";
  BulkEnds::setPhase(hostEnds, remoteEnds, 3);
  bool allFinished = waitFor([&] {
    for (uint32_t id = 0; id < kCircuits; ++id)
      if (!closerOf(id).finished || !otherOf(id).finished)
        return false;
    return true;
  });
  EXPECT_TRUE(allFinished) << "circuits still open after the closes";
  EXPECT_FALSE(hostThread->ended());
  EXPECT_FALSE(remoteThread->ended());
  EXPECT_EQ(getExitStatus(), 0);
  for (uint32_t id = 0; id < kCircuits; ++id) {
    SCOPED_TRACE(testing::Message() << "circuit " << id);
    BulkEnds::End &closer = closerOf(id), &other = otherOf(id);
    EXPECT_FALSE(closer.wrong || other.wrong) << "a byte arrived wrong";
    EXPECT_FALSE(closer.failed || other.failed);
    EXPECT_GE(closer.sent, kBulkFirst + BulkEnds::kLastBurst);
    EXPECT_EQ(other.received, closer.sent);
    EXPECT_EQ(closer.received, other.sent);
  }
  // The session still serves new circuits.
  EXPECT_TRUE(echoesPing(commandPort));
  ::close(keep);
  ::close(serverEntry.listenSocket);
  setExitStatus(0);
}

// ---------------------------------------------------------------- lingering

// The circuit ends of one test circuit: the remote's local client and the
// host's local server, and which of them is the application that takes its
// bytes slowly (the other one writes a known amount and closes).
struct CircuitEnds {
  int client = -1, server = -1;
  ~CircuitEnds() {
    for (int fd : {client, server})
      if (fd >= 0)
        ::close(fd);
  }
};

// Opens a circuit from the remote's local client to the host's local server
// behind |listener|; the client gets |clientReceiveBuffer| (when positive).
bool openCircuit(int echoPort, int listener, int clientReceiveBuffer, CircuitEnds &ends) {
  ends.client = connectLocal(echoPort, clientReceiveBuffer);
  if (ends.client < 0)
    return false;
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, 10000) != 1)
    return false;
  ends.server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  return ends.server >= 0;
}

int localPort(int fd, bool peer) {
  sockaddr_in addr{};
  socklen_t length = sizeof addr;
  int r = peer ? ::getpeername(fd, reinterpret_cast<sockaddr *>(&addr), &length)
               : ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &length);
  return r == 0 ? ntohs(addr.sin_port) : -1;
}

// The inode of the engine's socket on the other side of the application's
// connection |appFd| (0 when not found): the TCP socket whose ports are the
// application's, swapped.
unsigned long engineSocketInode(int appFd) {
  int ours = localPort(appFd, false), theirs = localPort(appFd, true);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line); // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, skip;
    unsigned long inode = 0;
    fields >> slot >> local >> remote;
    for (int i = 0; i < 6; ++i)
      fields >> skip;
    fields >> inode;
    auto port = [](const std::string &address) {
      return static_cast<int>(std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
    };
    if (port(local) == theirs && port(remote) == ours && inode != 0)
      return inode;
  }
  return 0;
}

// Whether a descriptor of this process still refers to socket |inode|.
bool descriptorHolds(unsigned long inode) {
  std::string wanted = "socket:[" + std::to_string(inode) + "]";
  DIR *dir = ::opendir("/proc/self/fd");
  if (dir == nullptr)
    return true;
  bool held = false;
  while (dirent *entry = ::readdir(dir)) {
    char target[64] = {};
    std::string path = std::string("/proc/self/fd/") + entry->d_name;
    if (::readlink(path.c_str(), target, sizeof target - 1) > 0 && wanted == target)
      held = true;
  }
  ::closedir(dir);
  return held;
}

// Writes |bytes| of the stream of direction |dir| to |fd|, shuts its sending
// side down and drops what arrives until the end: the closing end of a
// circuit.
void writeAndClose(int fd, uint32_t dir, uint64_t bytes) {
  for (uint64_t done = 0; done < bytes;) {
    size_t length = static_cast<size_t>(std::min<uint64_t>(kStreamSlice, bytes - done));
    if (!writeAllFd(fd, streamSlice(1, dir, done), length, 30000)) {
      ADD_FAILURE() << "the closing end could not write its bytes";
      break;
    }
    done += length;
  }
  ::shutdown(fd, SHUT_WR);
  char sink[65536];
  for (int64_t until = monotonicMs() + 30000; monotonicMs() < until;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) == 1 && ::recv(fd, sink, sizeof sink, 0) <= 0)
      break;
  }
}

// What an application that takes its bytes slowly got: checked against the
// stream of direction |dir|.
struct Taken {
  uint64_t bytes = 0;
  bool wrong = false;
  bool ended = false; // the end of the stream came after them
  int error = 0;      // the read that failed instead (a reset)
  int64_t endedMs = 0;
};

// The application: sends its own stream toward the tunnel without pause (as
// fast as the connection takes it) and reads at most 2 KiB a millisecond,
// stopping for |pauseMs| once it has 16 KiB, until the end of the stream or
// a failed read.
Taken takeSlowly(int fd, uint32_t dir, int pauseMs) {
  Taken taken;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  uint8_t buffer[2048];
  uint64_t sent = 0;
  bool sending = true;
  int64_t pausedUntil = 0;
  bool pausedOnce = pauseMs == 0;
  for (int64_t until = monotonicMs() + 30000; monotonicMs() < until;) {
    if (sending) {
      ssize_t n = ::send(fd, streamSlice(2, 1 - dir, sent), 4096, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0)
        sent += static_cast<uint64_t>(n);
      else if (n < 0 && errno != EAGAIN && errno != EINTR)
        sending = false; // the far end is gone; its bytes are what counts
    }
    ::poll(nullptr, 0, 1);
    if (monotonicMs() < pausedUntil)
      continue;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0) {
      taken.ended = true;
      taken.endedMs = monotonicMs();
      break;
    }
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR)
        continue;
      taken.error = errno;
      break;
    }
    if (std::memcmp(buffer, streamSlice(1, dir, taken.bytes), static_cast<size_t>(n)) != 0)
      taken.wrong = true;
    taken.bytes += static_cast<uint64_t>(n);
    if (!pausedOnce && taken.bytes >= 16384) {
      pausedOnce = true;
      pausedUntil = monotonicMs() + pauseMs;
    }
  }
  return taken;
}

struct SlowTakerCase {
  const char *name;
  bool closerOnHost; // the host's local server writes and closes; else the remote's client
  int pauseMs;       // the application stops reading this long once it has 16 KiB
  bool keepSession;  // another circuit keeps the tunnel up once this one has ended
};

class EngineTunnelLingerTest : public EngineTunnelTest,
                               public testing::WithParamInterface<SlowTakerCase> {};

// A circuit ends from one end while the application at the other end still
// sends, and takes what comes to it slowly through a small receive buffer:
// at the moment of the close most of the closing end's bytes wait in the
// engine's socket for room in the application's window. A close of that
// socket with the application's bytes unread (or arriving after it) resets
// the connection and throws away everything the application has not taken:
// the application must get every byte the closing end wrote, in order, and
// then the end of the stream, not a reset; and the engine gives the socket
// back once the application has taken it all, not at the linger bound.
TEST_P(EngineTunnelLingerTest, SlowApplicationStillSendingGetsEveryByteAndTheEnd) {
  const SlowTakerCase &c = GetParam();
  constexpr uint64_t kBytes = 256 * 1024;
  constexpr int kSmallBuffer = 4096;
  setExitStatus(0);
  ServiceRec serverEntry;
  echoServerPort = openTestListener(serverEntry, c.closerOnHost ? 0 : kSmallBuffer);
  start();
  int keep = -1;
  if (c.keepSession) {
    keep = connectLocal(commandPort);
    ASSERT_GE(keep, 0);
    ASSERT_TRUE(echoesPing(commandPort));
  }
  CircuitEnds ends;
  ASSERT_TRUE(
      openCircuit(echoPort, serverEntry.listenSocket, c.closerOnHost ? kSmallBuffer : 0, ends));
  int closer = c.closerOnHost ? ends.server : ends.client;
  int app = c.closerOnHost ? ends.client : ends.server;
  uint32_t dir = c.closerOnHost ? 1 : 0; // the direction the closing end writes in
  unsigned long engineSocket = engineSocketInode(app);
  ASSERT_NE(engineSocket, 0u);
  std::thread closing([&] { writeAndClose(closer, dir, kBytes); });
  Taken taken = takeSlowly(app, dir, c.pauseMs);
  closing.join();
  EXPECT_EQ(taken.bytes, kBytes) << "the application lost bytes";
  EXPECT_FALSE(taken.wrong) << "a byte arrived wrong";
  EXPECT_TRUE(taken.ended) << "no end of the stream; read failed: " << std::strerror(taken.error);
  // Everything taken: the engine lets the socket go well before the bound.
  bool givenBack = false;
  while (!(givenBack = !descriptorHolds(engineSocket)) &&
         monotonicMs() < taken.endedMs + kTestLingerMs / 2)
    ::poll(nullptr, 0, 10);
  EXPECT_TRUE(givenBack) << "the engine still holds the circuit's socket";
  if (c.keepSession) {
    EXPECT_TRUE(echoesPing(commandPort));
    EXPECT_FALSE(hostThread->ended());
    EXPECT_FALSE(remoteThread->ended());
    ::close(keep);
  }
  EXPECT_TRUE(remoteThread->waitEnded(10000));
  EXPECT_TRUE(hostThread->waitEnded(10000));
  ::close(serverEntry.listenSocket);
  setExitStatus(0);
}

INSTANTIATE_TEST_SUITE_P(
    Closes, EngineTunnelLingerTest,
    testing::Values(SlowTakerCase{"RemoteClientClosesHostServerTakesSlowly", false, 0, true},
                    SlowTakerCase{"HostServerClosesRemoteClientTakesSlowly", true, 0, true},
                    SlowTakerCase{"HostServerStopsReadingForAMoment", false, 1000, true},
                    SlowTakerCase{"RemoteClientStopsReadingForAMoment", true, 1000, true},
                    SlowTakerCase{"LastCircuitOfTheSession", false, 0, false}),
    [](const testing::TestParamInfo<SlowTakerCase> &param) { return param.param.name; });

// What an application that never reads got once it reads after its socket
// was let go: every byte and then the end, or a reset; never a short stream
// with a clean end. The end may reach it a moment after the descriptor went
// (a loaded machine runs the keeper's close late): it is waited for.
void expectEverythingOrTheCut(int fd, uint64_t owed) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  uint64_t got = 0;
  char in[65536];
  ssize_t r = -1;
  errno = EAGAIN;
  for (int64_t until = monotonicMs() + 10000; monotonicMs() < until;) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 100) != 1)
      continue;
    if ((r = ::recv(fd, in, sizeof in, 0)) > 0)
      got += static_cast<uint64_t>(r);
    else if (r == 0 || errno != EAGAIN)
      break;
  }
  if (r == 0)
    EXPECT_EQ(got, owed) << "a short stream ended cleanly";
  else
    EXPECT_EQ(errno, ECONNRESET) << std::strerror(errno);
}

// An application that neither reads nor closes cannot keep its ended
// circuit's socket: the engine lets it go once it has taken nothing for the
// linger time and gives the descriptor back, whether other circuits keep the
// loop busy or the tunnel is idle (the wait's own timer must end it), and
// meanwhile the tunnel's other circuits flow as before (the loop neither
// waits on the socket nor spins on it). The application sees the cut.
TEST_F(EngineTunnelTest, ApplicationThatNeverTakesItsBytesIsLetGoAtTheLingerBound) {
  constexpr uint64_t kBytes = 16 * 1024; // the host side takes it all without a pause
  ServiceRec serverEntry;
  int keep = startBehindTestServer(serverEntry);
  ASSERT_GE(keep, 0);
  for (bool busy : {true, false}) {
    SCOPED_TRACE(busy ? "other circuits busy" : "tunnel idle");
    CircuitEnds ends;
    ASSERT_TRUE(openCircuit(echoPort, serverEntry.listenSocket, 0, ends));
    unsigned long engineSocket = engineSocketInode(ends.server);
    ASSERT_NE(engineSocket, 0u);
    int64_t closedFrom = monotonicMs(); // before the close reaches the host
    std::thread closing([&] { writeAndClose(ends.client, 0, kBytes); });
    int64_t cpuBefore = hostThread->cpuMicros();
    int pings = 0, longestPingMs = 0;
    int64_t givenBackMs = -1;
    while (monotonicMs() < closedFrom + kTestLingerMs + 5000) {
      if (!descriptorHolds(engineSocket)) {
        givenBackMs = monotonicMs() - closedFrom;
        break;
      }
      if (!busy) {
        ::poll(nullptr, 0, 50);
        continue;
      }
      int64_t sent = monotonicMs();
      char reply[4];
      ASSERT_TRUE(writeAllFd(keep, "ping", 4));
      ASSERT_TRUE(readExactFd(keep, reply, 4, 10000)) << "the other circuit stopped";
      longestPingMs = std::max(longestPingMs, static_cast<int>(monotonicMs() - sent));
      ++pings;
      ::poll(nullptr, 0, 20);
    }
    int64_t cpuUsed = hostThread->cpuMicros() - cpuBefore;
    int64_t wall = monotonicMs() - closedFrom;
    closing.join();
    EXPECT_GE(givenBackMs, kTestLingerMs) << "closed before the bound with bytes untaken";
    EXPECT_LE(givenBackMs, kTestLingerMs + 3000) << "the socket outlived its bound";
    if (busy) {
      EXPECT_GE(pings, 20);
      EXPECT_LT(longestPingMs, 2000) << "the loop waited on the lingering socket";
    }
    EXPECT_LT(cpuUsed, wall * 1000 / 4) << "the engine spun while the socket lingered";
    EXPECT_FALSE(hostThread->ended());
    expectEverythingOrTheCut(ends.server, kBytes);
  }
  ::close(keep);
  EXPECT_TRUE(remoteThread->waitEnded(10000));
  EXPECT_TRUE(hostThread->waitEnded(10000));
  ::close(serverEntry.listenSocket);
  setExitStatus(0);
}

// A tunnel's end never waits for its tails: its thread is free and its
// listeners are closed at once (a new client is refused, not left waiting),
// while the closed circuit's application still takes its bytes and then the
// clean end that its far application gave.
TEST_F(EngineTunnelTest, ATunnelsEndDoesNotWaitForItsTails) {
  constexpr uint64_t kBytes = 30 * 1024; // under the pause: the close follows at once
  ServiceRec serverEntry;
  int keep = startBehindTestServer(serverEntry);
  ASSERT_GE(keep, 0);
  CircuitEnds ends;
  ASSERT_TRUE(openCircuit(echoPort, serverEntry.listenSocket, 4096, ends));
  // The host's server sends its bytes and ends its stream; the remote's client
  // reads nothing yet, so the remote's closed circuit lingers with them.
  std::thread closing([&] { writeAndClose(ends.server, 1, kBytes); });
  closing.join();
  // The host's own tail goes once its server has the end; the remote's stays.
  ASSERT_TRUE(waitUntil([&] { return lingeringCountInProcess() == 1; }, 5000))
      << "no tail on the remote";
  int64_t cut = monotonicMs();
  ::shutdown(hostFd, SHUT_RDWR); // the tunnel ends
  EXPECT_TRUE(remoteThread->waitEnded(1000)) << "the tunnel's end waited for its tail";
  EXPECT_LT(monotonicMs() - cut, 1500);
  int late = connectLocal(echoPort);
  EXPECT_LT(late, 0) << "the ended tunnel's listener still took a client";
  if (late >= 0)
    ::close(late);
  // The tail outlived its tunnel: its application still gets every byte.
  std::string got(kBytes, '\0');
  EXPECT_TRUE(readExactFd(ends.client, got.data(), got.size(), 5000));
  EXPECT_EQ(std::memcmp(got.data(), streamSlice(1, 1, 0), got.size()), 0);
  EXPECT_TRUE(waitEof(ends.client, 5000)) << "not the clean end its far application gave";
  ::close(keep);
  EXPECT_TRUE(hostThread->waitEnded(10000));
  ::close(serverEntry.listenSocket);
  setExitStatus(0);
}

// A stop never waits for a lingering socket: the tunnel ends at once, and
// the application that had not taken its bytes sees the cut.
TEST_F(EngineTunnelTest, AStopDoesNotWaitForLingeringSockets) {
  constexpr uint64_t kBytes = 1024 * 1024;
  ServiceRec serverEntry;
  int keep = startBehindTestServer(serverEntry);
  ASSERT_GE(keep, 0);
  CircuitEnds ends;
  ASSERT_TRUE(openCircuit(echoPort, serverEntry.listenSocket, 0, ends));
  unsigned long engineSocket = engineSocketInode(ends.server);
  ASSERT_NE(engineSocket, 0u);
  // The remote's client writes its bytes and closes while the host's server
  // reads nothing: the host's circuit ends with its bytes untaken.
  std::thread closing([&] { writeAndClose(ends.client, 0, kBytes / 8); });
  ::poll(nullptr, 0, 1000);
  ASSERT_TRUE(descriptorHolds(engineSocket)) << "the socket did not linger";
  setShutdownFlag(1);
  int64_t stopped = monotonicMs();
  ::shutdown(hostFd, SHUT_RDWR);
  EXPECT_TRUE(hostThread->waitEnded(3000));
  EXPECT_LT(monotonicMs() - stopped, 1000) << "the stop waited for the lingering socket";
  EXPECT_FALSE(descriptorHolds(engineSocket));
  EXPECT_TRUE(remoteThread->waitEnded(10000));
  closing.join();
  expectEverythingOrTheCut(ends.server, kBytes / 8);
  setShutdownFlag(0);
  ::close(keep);
  ::close(serverEntry.listenSocket);
  setExitStatus(0);
}

// A host-side tunnel over TLS whose peer is the test, writing its records by
// hand so that one can arrive in pieces.
class TlsPeerTest : public testing::Test {
protected:
  void SetUp() override {
    sctx = makeTestServerCtx(getTestCerts());
    cctx = makeTestClientCtx(getTestCerts());
    SSL_CTX_set_read_ahead(sctx, 1);
    SSL_CTX_set_default_read_buffer_len(sctx, kTunnelReadBufferSize);
    SSL *server = nullptr;
    ASSERT_TRUE(makeTlsPair(sctx, cctx, &server, &client));
    auto table = makeTestServiceTable(SERVICE_MODE_CONNECT);
    for (int i = 1; i < kBuiltInServiceCount; ++i)
      table[i].port = static_cast<uint16_t>(echo.port());
    TunnelSettingsRec settings = testTunnelSettings(0);
    if (transportTimeout != 0)
      settings.transportTimeout = transportTimeout;
    TunnelRec *host = initConnectTunnel(server, std::move(table), kServiceTableSize, &settings);
    host->authorized = 1;
    host->hostPermissions = PERM_ECHO;
    engine = std::make_unique<EngineThread>(host);
    // From now on the peer's records are made in memory and written by hand;
    // it still reads the engine's records from the socket.
    records = BIO_new(BIO_s_mem());
    SSL_set0_wbio(client, records);
  }
  void TearDown() override {
    if (client != nullptr)
      ::shutdown(SSL_get_fd(client), SHUT_RDWR);
    engine.reset();
    if (client != nullptr)
      freeTlsEnd(client);
    SSL_CTX_free(sctx);
    SSL_CTX_free(cctx);
  }
  // The TLS record of one packet, as it would go on the wire.
  std::vector<char> record(uint8_t type, uint8_t vc, std::vector<std::byte> payload = {}) {
    std::vector<std::byte> packet(kTransportHeadSize);
    EXPECT_EQ(encodeTransportHead(packet, PacketHead{type, vc, uint16_t(payload.size())}), 1);
    packet.insert(packet.end(), payload.begin(), payload.end());
    EXPECT_EQ(SSL_write(client, packet.data(), int(packet.size())), int(packet.size()));
    std::vector<char> bytes(size_t(BIO_pending(records)));
    EXPECT_EQ(BIO_read(records, bytes.data(), int(bytes.size())), int(bytes.size()));
    return bytes;
  }
  bool sendBytes(const char *bytes, size_t n) { return writeAllFd(SSL_get_fd(client), bytes, n); }
  // Reads packets until one of |type| on |vc| comes.
  bool expect(uint8_t type, uint8_t vc) {
    std::vector<std::byte> got;
    while (true) {
      while (got.size() >= kTransportHeadSize) {
        PacketHead head;
        decodeTransportHead(got, head);
        if (got.size() < kTransportHeadSize + head.length)
          break;
        got.erase(got.begin(), got.begin() + long(kTransportHeadSize + head.length));
        if (head.type == type && head.vcNumber == vc)
          return true;
      }
      pollfd p{SSL_get_fd(client), POLLIN, 0};
      if (SSL_pending(client) == 0 && ::poll(&p, 1, 5000) != 1)
        return false;
      std::byte buffer[16384];
      int n = SSL_read(client, buffer, sizeof buffer);
      if (n <= 0 && SSL_get_error(client, n) != SSL_ERROR_WANT_READ)
        return false;
      if (n > 0)
        got.insert(got.end(), buffer, buffer + n);
    }
  }
  int transportTimeout = 0; // ms, set before SetUp; 0 keeps the test settings' own
  EchoServer echo;
  SSL_CTX *sctx = nullptr, *cctx = nullptr;
  SSL *client = nullptr;
  BIO *records = nullptr; // owned by |client|
  std::unique_ptr<EngineThread> engine;
};

// While the rest of a record is on its way, the loop waits for the socket:
// the library holding part of a record is no reason to go round again.
TEST_F(TlsPeerTest, PartOfARecordIsWaitedForWithoutSpinning) {
  std::vector<char> open = record(TP_OPEN_VC, 0, {std::byte{0}});
  ASSERT_TRUE(sendBytes(open.data(), open.size()));
  ASSERT_TRUE(expect(TP_VC_OPENED, 0));
  std::vector<char> verify = record(TP_VERIFY, 0);
  size_t half = verify.size() / 2;
  int64_t before = engine->cpuMicros();
  ASSERT_TRUE(sendBytes(verify.data(), half));
  ::poll(nullptr, 0, 300); // the rest of the record is late
  int64_t spent = engine->cpuMicros() - before;
  ASSERT_TRUE(sendBytes(verify.data() + half, verify.size() - half));
  EXPECT_TRUE(expect(TP_VERIFY_REPLY, 0));
  EXPECT_LT(spent, 100000) << "microseconds of CPU while half a record waited";
}

// The same with a short transport time-out.
class TlsPeerShortTimeOutTest : public TlsPeerTest {
protected:
  void SetUp() override {
    transportTimeout = 500;
    TlsPeerTest::SetUp();
  }
};

// Part of a record, then silence: the read of the rest times out and the
// tunnel ends as a lost transport.
TEST_F(TlsPeerShortTimeOutTest, PartOfARecordTimesOut) {
  setExitStatus(0);
  std::vector<char> open = record(TP_OPEN_VC, 0, {std::byte{0}});
  ASSERT_TRUE(sendBytes(open.data(), open.size()));
  ASSERT_TRUE(expect(TP_VC_OPENED, 0));
  std::vector<char> verify = record(TP_VERIFY, 0);
  int64_t sentAt = monotonicMs();
  ASSERT_TRUE(sendBytes(verify.data(), verify.size() / 2));
  ASSERT_TRUE(engine->waitEnded(5000));
  EXPECT_GE(monotonicMs() - sentAt, 400);
  EXPECT_EQ(getExitStatus(), MSG_TRANSPORT_LOST);
  setExitStatus(0);
}

// Read system calls made so far, by the process or by the calling thread.
long readCalls(const char *file) {
  std::ifstream in(file);
  std::string key;
  long value = 0;
  while (in >> key >> value)
    if (key == "syscr:")
      return value;
  return -1;
}

// One record that arrives costs the engine one read: none that can only meet
// "would block" before the next wait.
TEST_F(TlsPeerTest, EachArrivingRecordCostsOneRead) {
  for (auto [vc, service] : {std::pair{0, 0}, std::pair{1, 13}}) {
    std::vector<char> open = record(TP_OPEN_VC, uint8_t(vc), {std::byte(service)});
    ASSERT_TRUE(sendBytes(open.data(), open.size()));
    ASSERT_TRUE(expect(TP_VC_OPENED, uint8_t(vc)));
  }
  // Local sockets are read and written with recv and send, which these
  // counts leave out: what is counted is the engine's reads of the tunnel.
  auto othersReads = [] { return readCalls("/proc/self/io") - readCalls("/proc/thread-self/io"); };
  long before = othersReads();
  ASSERT_GE(before, 0);
  constexpr int kRecords = 50;
  for (int i = 0; i < kRecords; ++i) {
    std::vector<char> data = record(TP_APP_DATA, 1, toBytes("ping"));
    ASSERT_TRUE(sendBytes(data.data(), data.size()));
    ASSERT_TRUE(expect(TP_APP_DATA, 1)); // the echo
  }
  long reads = othersReads() - before;
  EXPECT_GE(reads, kRecords);
  EXPECT_LE(reads, kRecords + 5) << "reads by the engine for " << kRecords << " records";
}

} // namespace
