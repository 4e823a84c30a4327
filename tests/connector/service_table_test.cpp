// Tests of the service templates, the global service table with its port
// settings and free ports, and the announced-port table.
#include "connector/base/service_table.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "connector/base/connector_settings.h"
#include "utils/common/identity.h"
#include "utils/common/paths.h"
#include "utils/common/system_log.h"

namespace {

// Fixture that resets connector settings to their defaults and run mode to 0 both before and after
// each test, so the settings one test changes cannot leak into the next.
class ServiceTableTest : public ::testing::Test {
protected:
  void SetUp() override {
    setDefaultConnectorSettings();
    setRunMode(0);
  }
  void TearDown() override {
    setDefaultConnectorSettings();
    setRunMode(0);
  }
  // Reads the current global table and returns only the ports of entries 0 to
  // kBuiltInServiceCount-1. A whole built table can then be compared against one expected vector,
  // with the unused entries past the built-ins left out.
  static std::vector<int> ports() {
    std::vector<int> out;
    auto table = getGlobalServiceTable();
    for (int i = 0; i < kBuiltInServiceCount; ++i)
      out.push_back(table[static_cast<size_t>(i)].port);
    return out;
  }
};

// The host and remote templates differ in mode, and at entry 2 in programId. Each pair of entries
// shares its display name, priority and well-known port. Every entry starts with no socket, owner
// or rule set, a 2000 connect delay and the loopback address, and its serviceType equals its
// index.
TEST_F(ServiceTableTest, Templates) {
  const ServiceTemplate &host = hostServiceTemplate();
  const ServiceTemplate &remote = remoteServiceTemplate();
  for (int i = 0; i < kBuiltInServiceCount; ++i) {
    SCOPED_TRACE(i);
    const ServiceRec &h = host[static_cast<size_t>(i)];
    const ServiceRec &r = remote[static_cast<size_t>(i)];
    EXPECT_EQ(h.mode, SERVICE_MODE_CONNECT);
    EXPECT_EQ(r.mode, SERVICE_MODE_LISTEN);
    for (const ServiceRec *e : {&h, &r}) {
      EXPECT_EQ(e->listenSocket, -1);
      EXPECT_EQ(e->connectDelay, 2000u);
      EXPECT_EQ(e->ownerId, -1);
      EXPECT_EQ(e->ipAddress, kLoopbackAddress);
      EXPECT_EQ(e->serviceType, i);
      EXPECT_TRUE(e->name.empty());
      EXPECT_EQ(e->ruleSet, nullptr);
    }
    EXPECT_STREQ(h.displayName, r.displayName);
    EXPECT_EQ(h.priority, r.priority);
    EXPECT_EQ(h.wellKnownPort, r.wellKnownPort);
  }
  EXPECT_STREQ(host[6].displayName, "Orvanta Kestil Proxy");
  EXPECT_EQ(host[2].programId, 1000);
  EXPECT_EQ(remote[2].programId, 1001);
  EXPECT_EQ(remote[13].priority, 9u);
  EXPECT_EQ(host[5].priority, 5u);
}

// Each case starts from default settings, applies its own setting calls, builds the table for one
// side and compares every built-in port. Entry 1's mode must follow the side, and every entry past
// the built-ins must stay unused: no mode, no socket, port 0.
TEST_F(ServiceTableTest, PortsFromTemplatesAndSettings) {
  struct Case {
    const char *name;
    int host;
    void (*settings)();
    std::vector<int> want; // entries 0 to 13
  };
  const Case cases[] = {
      {"remote, defaults",
       0,
       [] {},
       {0, 6800, 5961, 23023, 21021, 20020, 24028, 18800, 18810, 18820, 13389, 22022, 31000, 1707}},
      {"host, defaults",
       1,
       [] {},
       {0, 6800, 5900, 23, 21, 20, 21800, 8800, 7851, 7850, 3389, 22, 5900, 7}},
      {"host, rfb 5961",
       1,
       [] { setRfbSvcPort(5961); },
       {0, 6800, 5961, 23, 21, 20, 21800, 8800, 7851, 7850, 3389, 22, 5900, 7}},
      {"remote, settings at their defaults keep the template",
       0,
       [] {
         // 5900 matches host entry 2's default, so the remote entry keeps its template port 5961.
         // 7000 differs from the default 6800, so entry 1 moves to 7000.
         setRfbSvcPort(5900);
         setCommandSvcPort(7000);
       },
       {0, 7000, 5961, 23023, 21021, 20020, 24028, 18800, 18810, 18820, 13389, 22022, 31000, 1707}},
      {"central-server host side switches services off",
       1,
       [] {
         // With connectToQEV on the host side, a setting of 0 switches its entry off with port 0.
         // The proxy setting 21801 still moves entry 6, and entry 1 keeps 6800 because its setting
         // is untouched.
         setConnectToQEV(1);
         setProxySvcPort(21800 + 1);
         for (auto set : {setRfbSvcPort, setTelnetSvcPort, setFtpCtlSvcPort, setFtpDataSvcPort,
                          setChatSvcPort, setTermRCSvcPort, setTtyListSvcPort, setRdpSvcPort,
                          setSshSvcPort, setEchoSvcPort, setVimboSvcPort})
           set(0);
       },
       {0, 6800, 0, 0, 0, 0, 21801, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    setDefaultConnectorSettings();
    c.settings();
    buildGlobalServiceTable(c.host);
    EXPECT_EQ(ports(), c.want);
    auto table = getGlobalServiceTable();
    EXPECT_EQ(table[1].mode, c.host != 0 ? SERVICE_MODE_CONNECT : SERVICE_MODE_LISTEN);
    for (size_t i = kBuiltInServiceCount; i < table.size(); ++i) {
      ASSERT_EQ(table[i].mode, SERVICE_MODE_NONE) << i;
      ASSERT_EQ(table[i].listenSocket, -1) << i;
      ASSERT_EQ(table[i].port, 0) << i;
    }
  }
}

bool loopbackPortFree(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// On the remote side in run mode 1, entries 2 and 4 take ports from a search in 49652 to 65535,
// and each search yields a distinct, bindable port. Entry 7 takes the non-default chat setting
// 18000, and other entries keep the template.
TEST_F(ServiceTableTest, PerUserModeFindsFreePorts) {
  setRunMode(1);
  setChatSvcPort(18000); // not at its default: the setting wins
  buildGlobalServiceTable(0);
  std::vector<int> got = ports();
  std::set<int> free;
  for (size_t entry : {2u, 4u}) {
    SCOPED_TRACE(entry);
    EXPECT_GE(got[entry], 49652);
    EXPECT_LE(got[entry], 65535);
    EXPECT_TRUE(loopbackPortFree(got[entry]));
    free.insert(got[entry]);
  }
  EXPECT_EQ(free.size(), 2u); // two searches, two ports
  EXPECT_EQ(got[7], 18000);
  EXPECT_EQ(got[3], 23023); // other entries keep the template
  EXPECT_EQ(got[1], 6800);

  // With connectToQEV the template's ports stay.
  setConnectToQEV(1);
  // The rebuild happens after setConnectToQEV(1), so entries 2 and 4 must go back to the template
  // ports 5961 and 21021.
  buildGlobalServiceTable(0);
  got = ports();
  EXPECT_EQ(got[2], 5961);
  EXPECT_EQ(got[4], 21021);
}

TEST_F(ServiceTableTest, FindFreePortSkipsTakenPorts) {
  // The search's first candidate for a known seed, held by a listener: the
  // search must step past it to a higher, bindable port.
  std::srand(12345);
  // Computes the search's first candidate for seed 12345 and holds that port with a listener. The
  // test is skipped when the bind fails, since the held-port premise cannot be set up.
  int first = 49652 + std::rand() % 5000;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(first));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    GTEST_SKIP() << "port " << first << " is in use by another process";
  }
  // Reseeding makes the search draw the same first candidate as above, so it meets the held port
  // and must step up to a bindable port within 200 of it.
  std::srand(12345);
  int port = findFreeLoopbackPort();
  ::close(fd);
  EXPECT_GT(port, first);
  EXPECT_LE(port, first + 200);
  EXPECT_TRUE(loopbackPortFree(port));
}

// Announced ports start at 0 with the loopback host. Setting id 2 stores both its port and its
// host. Sets on ids -1, 14 and 255 are ignored, and reads of those ids still give 0 and loopback.
// Reinitializing clears earlier sets.
TEST_F(ServiceTableTest, AnnouncedPorts) {
  initGlobalServicePortTable();
  for (int id : {0, 5, 13}) {
    EXPECT_EQ(getGlobalServicePort(id), 0);
    EXPECT_EQ(getGlobalServiceHost(id), kLoopbackAddress);
  }
  setGlobalServicePort(2, 5901, 0x0a000001u);
  EXPECT_EQ(getGlobalServicePort(2), 5901);
  EXPECT_EQ(getGlobalServiceHost(2), 0x0a000001u);
  for (int id : {-1, 14, 255}) {
    setGlobalServicePort(id, 9, 0x01020304u);
    EXPECT_EQ(getGlobalServicePort(id), 0);
    EXPECT_EQ(getGlobalServiceHost(id), kLoopbackAddress);
  }
  initGlobalServicePortTable();
  EXPECT_EQ(getGlobalServicePort(2), 0);
}

} // namespace
