// Two engines, a host-type and a remote-type one, each in its own thread over
// a real TLS connection on 127.0.0.1: data integrity, many circuits, and the
// close handshake started by either end.
#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <random>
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
    hostTable[13].port = static_cast<uint16_t>(echo.port());
    hostTable[1].port =
        static_cast<uint16_t>(commandServerPort != 0 ? commandServerPort : echo.port());
    auto remoteTable = makeTestServiceTable(SERVICE_MODE_LISTEN);
    echoPort = openTestListener(remoteTable[13]);
    commandPort = openTestListener(remoteTable[1]);
    TunnelSettingsRec hostSettings = testTunnelSettings(0);
    TunnelSettingsRec remoteSettings = testTunnelSettings(1);
    hostFd = SSL_get_fd(server);
    host = initConnectTunnel(server, std::move(hostTable), kServiceTableSize, &hostSettings);
    remote = initConnectTunnel(client, std::move(remoteTable), kServiceTableSize, &remoteSettings);
    // The session decision is not made here: the test grants it.
    host->authorized = 1;
    host->hostPermissions = hostPermissions;
    hostThread = std::make_unique<EngineThread>(host);
    remoteThread = std::make_unique<EngineThread>(remote);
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
