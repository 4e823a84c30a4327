// Per-tunnel service tables and local listeners.
#include "connector/engine/tunnel_services.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <sys/resource.h>
#include <vector>

#include "connector/base/process_state.h"
#include "connector/engine/vc.h"
#include "support/engine_fixture.h"
#include "support/ipc_fixtures.h"
#include "utils/common/msg_codes.h"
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

ServiceRec listeningEntry(uint16_t port) {
  ServiceRec entry;
  entry.mode = SERVICE_MODE_LISTEN;
  entry.ipAddress = INADDR_LOOPBACK;
  entry.port = port;
  entry.serviceType = 2;
  return entry;
}

// A listener on 127.0.0.1 at |port|, or -1.
int listenAt(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Every one of the 750 ports the search tries is taken: the end of the
// process names the first and the last port tried.
// A burst of local clients is queued at once, none left to retry its
// connection attempt a second later while the listener is not yet taken.
TEST(TunnelServicesTest, BurstOfClientsIsQueuedAtOnce) {
  ServiceRec taken;
  int port = openTestListener(taken); // a free port to start the search from
  ASSERT_GT(port, 1024);
  closeSocketRef(taken.listenSocket);
  ServiceRec entry = listeningEntry(static_cast<uint16_t>(port));
  TunnelSettingsRec settings = testTunnelSettings(1);
  ASSERT_EQ(initSingleLocalComms(&entry, &settings), 1);
  constexpr int kClients = 32;
  std::vector<pollfd> clients;
  for (int i = 0; i < kClients; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(entry.port);
    int rc = ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    ASSERT_TRUE(rc == 0 || errno == EINPROGRESS) << errno;
    clients.push_back({fd, POLLOUT, 0});
  }
  // Nothing accepts: every handshake must finish well before the first
  // retry of a dropped attempt (one second).
  int connected = 0;
  for (pollfd &c : clients) {
    int r = ::poll(&c, 1, 600);
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (r == 1 && err == 0)
      ++connected;
    c.events = 0;
  }
  EXPECT_EQ(connected, kClients);
  for (pollfd &c : clients)
    ::close(c.fd);
  closeSocketRef(entry.listenSocket);
}

TEST(TunnelServicesDeathTest, ExhaustedPortSearchNamesTheLastPortTried) {
  TempDir dir;
  // Above the kernel's ephemeral ports and the system tests' 20000 to 32000, and
  // apart from the ports the other tests here use.
  const uint16_t first = 62000;
  auto search = [&] {
    logToDir(dir);
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, std::min<rlim_t>(limit.rlim_max, 4096));
    ::setrlimit(RLIMIT_NOFILE, &limit);
    std::vector<int> held;
    // A port that another process holds is taken all the same.
    for (uint16_t p = first; p < first + 750; ++p)
      if (int fd = listenAt(p); fd >= 0)
        held.push_back(fd);
    ServiceRec entry = listeningEntry(first);
    TunnelSettingsRec settings = testTunnelSettings(1);
    (void)initSingleLocalComms(&entry, &settings);
    ::_exit(4);
  };
  EXPECT_EXIT(search(), ::testing::ExitedWithCode(uint8_t(MSG_ENGINE_BIND_EXHAUSTED)), "");
  EXPECT_NE(readLog(dir).find("Error -1202:initSingleLocalComms:Processes already listening, "
                              "could not bind socket to any port in range: 62000 to 62749.\n"),
            std::string::npos)
      << readLog(dir);
}

// With no descriptor left the process ends, naming this component.
TEST(TunnelServicesDeathTest, NoSocketEndsTheProcessInTheComponentsName) {
  TempDir dir;
  auto open = [&] {
    logToDir(dir);
    setComponentIdentity("Orvanta Kestil Connector To QEV"); // as a QEV run names itself
    rlimit none{0, 0};
    ::setrlimit(RLIMIT_NOFILE, &none);
    ServiceRec entry = listeningEntry(21000);
    TunnelSettingsRec settings = testTunnelSettings(1);
    (void)initSingleLocalComms(&entry, &settings);
    ::_exit(4);
  };
  EXPECT_EXIT(open(), ::testing::ExitedWithCode(uint8_t(MSG_ENGINE_SOCKET_FAILED)), "");
  EXPECT_NE(
      readLog(dir).find("Error -1201:initSingleLocalComms:Orvanta Kestil Connector To QEV could "
                        "not create a new socket.\n"),
      std::string::npos)
      << readLog(dir);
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
