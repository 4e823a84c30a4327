// Virtual circuits on their own: binding, socket options, close payloads,
// close texts and dynamic entries.
#include "connector/engine/vc.h"

#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <span>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "connector/engine/hose.h"
#include "connector/engine/tunnel_registry.h"
#include "support/engine_fixture.h"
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

class VcTest : public testing::Test {
protected:
  void SetUp() override {
    settings = testTunnelSettings(1);
    tunnel = initConnectTunnel(nullptr, makeTestServiceTable(SERVICE_MODE_LISTEN),
                               kServiceTableSize, &settings, peer.engineFd());
  }
  void TearDown() override { destroyTunnel(tunnel); }
  // A local client with a small window, accepted on circuit 2; -1 on failure.
  int acceptSlowClient() {
    int port = openTestListener(tunnel->serviceTable[13]);
    int client = connectLocal(port, 4096);
    if (client >= 0) {
      EXPECT_EQ(allocVC(tunnel->vcTable[2], *tunnel, 2, tunnel->serviceTable[13]), 1);
    }
    return client;
  }
  ScriptedPeer peer;
  TunnelSettingsRec settings;
  TunnelRec *tunnel = nullptr;
};

TEST_F(VcTest, AcceptedAndConnectedSocketsGetTheirOptions) {
  int port = openTestListener(tunnel->serviceTable[13]);
  int client = connectLocal(port);
  ASSERT_GE(client, 0);
  VCRec &accepted = tunnel->vcTable[2];
  ASSERT_EQ(allocVC(accepted, *tunnel, 2, tunnel->serviceTable[13]), 1);
  Options a = optionsOf(accepted.localSocket);
  EXPECT_EQ(a.linger, 1);
  EXPECT_EQ(a.lingerSeconds, 5);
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
  EXPECT_EQ(c.linger, 0);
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
// the socket and goes on at once; the reader still gets every byte, then the
// end. Before, the whole tunnel waited up to five seconds for the reader.
TEST_F(VcTest, StoppingForASlowReaderDoesNotWaitForIt) {
  int client = acceptSlowClient();
  ASSERT_GE(client, 0);
  VCRec &vc = tunnel->vcTable[2];
  ASSERT_TRUE(peer.expect(TP_OPEN_VC, 2));
  // The client's window and our socket's buffer are full, and the out-hose
  // holds more.
  std::string owed;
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
  while (owed.size() < queued + 600 * 1024)
    owed += static_cast<char>('a' + owed.size() % 26);
  std::string_view hoseBytes = std::string_view(owed).substr(queued);
  ASSERT_EQ(growHose(vc.outHose, hoseBytes.size()), 1);
  std::span<std::byte> region = getHoseWriteRegion(vc.outHose, hoseBytes.size());
  ASSERT_EQ(region.size(), hoseBytes.size());
  std::memcpy(region.data(), hoseBytes.data(), hoseBytes.size());
  ASSERT_EQ(occupyHoseSpace(vc.outHose, hoseBytes.size()), 1);
  int64_t before = monotonicMs();
  EXPECT_EQ(stopVC(vc, tunnel->conn, 1, 1, "x"), 1);
  EXPECT_LT(monotonicMs() - before, 1000);
  EXPECT_TRUE(peer.expect(TP_CLOSE_VC, 2));
  std::string got = readToEnd(client);
  EXPECT_EQ(got.size(), owed.size());
  EXPECT_TRUE(got == owed);
  ::close(client);
  freeVC(vc);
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
