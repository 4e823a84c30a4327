// Two engines, a host-type and a remote-type one, each in its own thread over
// a real TLS connection on 127.0.0.1: data integrity, many circuits, and the
// close handshake started by either end.
#include <gtest/gtest.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

#include "connector/exit_path.h"
#include "connector/tunnel_registry.h"
#include "connector/vc.h"
#include "support/engine_fixture.h"
#include "support/test_certs.h"

namespace {

class EngineTunnelTest : public testing::Test {
protected:
  // Host side: echo service (type 13) and command service (type 1) connect to
  // the echo server. Remote side: listeners for both.
  void start(int circuitsExpected = 1) {
    (void)circuitsExpected;
    sctx = makeTestServerCtx(getTestCerts());
    cctx = makeTestClientCtx(getTestCerts());
    SSL *server = nullptr, *client = nullptr;
    ASSERT_TRUE(makeTlsPair(sctx, cctx, &server, &client));
    auto hostTable = makeTestServiceTable(SERVICE_MODE_CONNECT);
    hostTable[13].port = static_cast<uint16_t>(echo.port());
    hostTable[1].port = static_cast<uint16_t>(echo.port());
    auto remoteTable = makeTestServiceTable(SERVICE_MODE_LISTEN);
    echoPort = openTestListener(remoteTable[13]);
    commandPort = openTestListener(remoteTable[1]);
    TunnelSettingsRec hostSettings = testTunnelSettings(0);
    TunnelSettingsRec remoteSettings = testTunnelSettings(1);
    host = initConnectTunnel(server, std::move(hostTable), kServiceTableSize, &hostSettings);
    remote = initConnectTunnel(client, std::move(remoteTable), kServiceTableSize, &remoteSettings);
    // The session decision is not made here: the test grants it.
    host->authorized = 1;
    host->hostPermissions = PERM_ECHO;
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
  int echoPort = 0, commandPort = 0;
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

} // namespace
