// Per-tunnel service tables and local listeners.
#include "connector/engine/tunnel_services.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "connector/engine/vc.h"
#include "support/engine_fixture.h"
#include "utils/common/sockets.h"

namespace {

TEST(TunnelServicesTest, NextPortWrapsAndNeverReachesZero) {
  struct Case {
    uint16_t port, wrap, want;
  } cases[] = {{9800, 10000, 9801},
               {9999, 10000, 1047},
               {65535, 65000, 6547},
               {64999, 65000, 6547},
               {2023, 10000, 2024}};
  for (const auto &c : cases)
    EXPECT_EQ(nextListenPort(c.port, c.wrap), c.want) << c.port;
}

TEST(TunnelServicesTest, PortLines) {
  struct Case {
    uint8_t type;
    uint16_t port;
    const char *want;
  } cases[] = {{1, 9800, "commandSvc: 9800\n"},
               {13, 1707, "echoSvc: 1707\n"},
               {20, 8080, "service(20): 8080\n"}};
  for (const auto &c : cases) {
    ServiceRec s;
    s.serviceType = c.type;
    s.port = c.port;
    char line[64];
    formatPortLine(s, line);
    EXPECT_STREQ(line, c.want);
  }
}

TEST(TunnelServicesTest, TakenPortMovesToTheNextFreeOne) {
  ServiceRec taken;
  int port = openTestListener(taken);
  ASSERT_GT(port, 1024);
  ServiceRec entry;
  entry.mode = SERVICE_MODE_LISTEN;
  entry.ipAddress = INADDR_LOOPBACK;
  entry.port = static_cast<uint16_t>(port);
  entry.serviceType = 2;
  TunnelSettingsRec settings = testTunnelSettings(1);
  ASSERT_EQ(initSingleLocalComms(&entry, &settings), 1);
  EXPECT_NE(entry.port, port);
  EXPECT_GT(entry.listenSocket, 0);
  EXPECT_NE(::fcntl(entry.listenSocket, F_GETFL) & O_NONBLOCK, 0);
  closeSocketRef(entry.listenSocket);
  closeSocketRef(taken.listenSocket);
}

TEST(TunnelServicesTest, NothingToOpenForConnectingOrPortlessEntries) {
  auto table = makeTestServiceTable(SERVICE_MODE_CONNECT);
  table[2].port = 5900;
  TunnelSettingsRec settings = testTunnelSettings(0);
  EXPECT_EQ(initLocalComms(table.get(), kBuiltInServiceCount, &settings), 1);
  EXPECT_EQ(table[2].listenSocket, -1);
  auto remote = makeTestServiceTable(SERVICE_MODE_LISTEN); // all ports 0
  EXPECT_EQ(initLocalComms(remote.get(), kBuiltInServiceCount, &settings), 1);
  EXPECT_EQ(remote[0].listenSocket, -1);
  EXPECT_EQ(initLocalComms(remote.get(), 0, &settings), 1);
  EXPECT_EQ(initSingleLocalComms(nullptr, &settings), 0);
}

TEST(TunnelServicesTest, NewTableHasEmptyDynamicEntries) {
  auto table = newServiceTable();
  for (int i = kBuiltInServiceCount; i < kServiceTableSize; ++i) {
    EXPECT_EQ(table[i].listenSocket, -1);
    EXPECT_EQ(table[i].programId, -1);
    EXPECT_EQ(table[i].mode, SERVICE_MODE_NONE);
  }
}

} // namespace
