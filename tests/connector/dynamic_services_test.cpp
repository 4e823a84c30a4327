// Tests of dynamic services on a tunnel's own service table: the host's
// numbering, refreshes and refusals, and the remote side's listeners (real
// sockets on 127.0.0.1), subsidiaries and rule sets.
#include "connector/filters/dynamic_services.h"

#include <arpa/inet.h>
#include <climits>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "connector/engine/tunnel_services.h"
#include "connector/engine/vc.h"
#include "connector/filters/rule_sets.h"
#include "support/engine_fixture.h"
#include "support/files.h"
#include "support/log_mark.h"
#include "utils/common/sockets.h"

namespace {

// Every registration in these tests passes this as the server address; host entries keep it in
// ipAddress, while remote entries are checked for the loopback address instead.
constexpr uint32_t kServer = 0x0a000005; // 10.0.0.5, never contacted

// One tunnel record holding a test service table of the given mode and a full circuit table; each
// test builds its own, so no entry carries over between tests.
struct Side {
  TunnelRec tunnel;
  explicit Side(int mode) {
    tunnel.serviceTable = makeTestServiceTable(mode);
    tunnel.serviceCount = kServiceTableSize;
    tunnel.vcTable = std::make_unique<VCRec[]>(kVCCount);
    tunnel.vcCount = kVCCount;
    tunnel.settings = testTunnelSettings(mode == SERVICE_MODE_CONNECT ? 0 : 1);
  }
  // Walks only the first kServiceTableSize entries, closing any listener a remote registration
  // opened and freeing any rule set, so no socket outlives its test.
  ~Side() {
    for (int i = 0; i < kServiceTableSize; ++i) {
      closeSocketRef(tunnel.serviceTable[i].listenSocket);
      freeFilterRuleSet(tunnel.serviceTable[i].ruleSet);
    }
  }
  ServiceRec &at(int i) { return tunnel.serviceTable[i]; }
  // Fixes priority 3 and well-known port 80 for every host registration, so the checks below can
  // compare those fields against constants.
  int host(uint32_t owner, int requested, const char *ports, uint32_t port = 8080,
           const char *name = "web") {
    // -99 is a marker: a refused registration must leave the out-parameter untouched, and an
    // accepted one must store the same index it returns.
    int stored = -99;
    int index = registerHostDynamicService(tunnel, owner, port, kServer, requested, 3, 80, name,
                                           ports, &stored);
    EXPECT_EQ(stored, index == -1 ? -99 : index);
    return index;
  }
  // Returns 1 when the announcement is accepted and 0 when it is refused, as the tests below
  // expect.
  int remote(uint32_t owner, int index, uint32_t port, const char *ports, const char *tags,
             uint32_t wellKnown = 80) {
    return registerRemoteDynamicService(tunnel, owner, port, kServer, index, 3, wellKnown, "web",
                                        ports, tags);
  }
};

/// The port |fd| listens on, or -1 when it does not listen.
int listeningPort(int fd) {
  // SO_ACCEPTCONN tells a listener apart from a connected or closed socket; a descriptor of 0 or
  // below, such as an entry's -1, counts as not listening.
  int listening = 0;
  socklen_t size = sizeof listening;
  if (fd <= 0 || ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 ||
      listening == 0)
    return -1;
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
  // getsockname fills the port in network byte order.
  return ntohs(address.sin_port);
}

// The buffer holds kMaxPortListEntries ports, and parsePortList returns how many it filled, so
// only that many are copied out.
std::vector<int> parse(const char *text) {
  int ports[kMaxPortListEntries];
  int n = parsePortList(text, ports);
  return std::vector<int>(ports, ports + n);
}

// ---------------------------------------------------------------- port lists

TEST(DynamicServicesTest, ParsePortList) {
  // Empty items are skipped, but "x" still yields a 0 entry, which the registrations later refuse
  // as port 0.
  EXPECT_EQ(parse("80, 443,,x"), (std::vector<int>{80, 443, 0}));
  EXPECT_EQ(parse(",8081,,8082,"), (std::vector<int>{8081, 8082}));
  // A leading minus sign is kept, and the digits before trailing letters are used.
  EXPECT_EQ(parse("-5,12abc"), (std::vector<int>{-5, 12}));
  EXPECT_EQ(parse(""), std::vector<int>{});
  // Three hundred nines overflow an int and saturate at INT_MAX instead of wrapping around.
  EXPECT_EQ(parse(std::string(300, '9').c_str()), std::vector<int>{INT_MAX});
  std::string many;
  for (int i = 0; i < 120; ++i)
    many += std::to_string(1000 + i) + ",";
  // 120 items are offered, but only the first kMaxPortListEntries are kept, so the last one kept
  // is 1000 + kMaxPortListEntries - 1.
  std::vector<int> first = parse(many.c_str());
  ASSERT_EQ(first.size(), size_t(kMaxPortListEntries));
  EXPECT_EQ(first.back(), 1000 + kMaxPortListEntries - 1);
  int ports[kMaxPortListEntries];
  // A null text or a null output array yields 0 ports and nothing is written.
  EXPECT_EQ(parsePortList(nullptr, ports), 0);
  EXPECT_EQ(parsePortList("80", nullptr), 0);
}

// ---------------------------------------------------------------- host

TEST(DynamicServicesTest, HostRegistersServiceAndSubsidiaries) {
  Side side(SERVICE_MODE_CONNECT);
  // On a fresh connect table, 20 is the first free entry; the service takes it and its two
  // subsidiaries take 21 and 22, in the order of the list.
  EXPECT_EQ(side.host(7, -1, "8081,8082"), 20);
  const struct {
    int index, port;
    const char *name;
    int mainIndex;
  } want[] = {{20, 8080, "web", 0},
              {21, 8081, "Subsidiary of [web] on port [8081]", 20},
              {22, 8082, "Subsidiary of [web] on port [8082]", 20}};
  for (const auto &w : want) {
    SCOPED_TRACE(w.index);
    const ServiceRec &e = side.at(w.index);
    EXPECT_EQ(e.mode, SERVICE_MODE_CONNECT);
    // An entry's service type equals its own index.
    EXPECT_EQ(e.serviceType, w.index);
    EXPECT_EQ(e.ownerId, 7);
    EXPECT_EQ(e.ipAddress, kServer);
    EXPECT_EQ(e.port, w.port);
    EXPECT_EQ(e.priority, 3u);
    EXPECT_EQ(e.wellKnownPort, 80);
    EXPECT_EQ(e.name, w.name);
    // A main entry has mainIndex 0, and each subsidiary points back at its main entry.
    EXPECT_EQ(e.mainIndex, w.mainIndex);
    EXPECT_EQ(e.listenSocket, -1) << "the host opens no listener";
  }
  // Entry 23 is still unowned, which shows that exactly three entries were used.
  EXPECT_EQ(side.at(23).ownerId, 0);

  // The same owner again refreshes its entries.
  EXPECT_EQ(side.host(7, -1, "9091,9092", 9090), 20);
  // The refresh rewrites the same three entries in place and allocates no new ones.
  EXPECT_EQ(side.at(20).port, 9090);
  EXPECT_EQ(side.at(21).port, 9091);
  EXPECT_EQ(side.at(22).port, 9092);
  EXPECT_EQ(side.at(23).ownerId, 0);
  // So does its explicit index.
  EXPECT_EQ(side.host(7, 20, nullptr, 7070), 20);
  EXPECT_EQ(side.at(20).port, 7070);

  // Another owner takes the next free entries; a name-less service's
  // subsidiaries are named by port alone.
  EXPECT_EQ(side.host(8, -1, "5000", 4000, nullptr), 23);
  EXPECT_EQ(side.at(24).name, "Subsidiary on port [5000]");
}

TEST(DynamicServicesTest, HostRefusals) {
  Side side(SERVICE_MODE_CONNECT);
  ASSERT_EQ(side.host(7, -1, "8081"), 20);
  // Entry 25 is made a main entry of owner 9, to stand as another owner's service.
  side.at(25).ownerId = 9;
  side.at(25).serviceType = 25;
  const struct {
    const char *name;
    uint32_t owner;
    int requested;
    const char *ports;
  } cases[] = {
      {"another owner's entry", 7, 25, nullptr},
      {"a free entry", 7, 30, nullptr},
      {"a subsidiary index of the same owner is no service", 7, 21, nullptr},
      {"port 0 in the list", 7, -1, "8081,0"},
      {"an item that is no number", 8, -1, "x"},
      {"a port past 65535", 8, -1, "70000"},
      {"no owner", 0, -1, nullptr},
      {"the connect circuit", 7, 0, nullptr},
      {"the command service", 7, 1, nullptr},
      {"a negative index", 7, -5, nullptr},
      {"a built-in with a port list", 7, 3, "81"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(side.host(c.owner, c.requested, c.ports), -1);
  }
  // The service's own port must lie in the range 1 to 65535, the same as every port in the list.
  EXPECT_EQ(side.host(8, -1, nullptr, 0), -1) << "the service's own port 0";
  EXPECT_EQ(side.host(8, -1, nullptr, 65536), -1) << "the service's own port past 65535";
  EXPECT_EQ(side.at(21).port, 8081) << "the refusals changed nothing";
  // Only entry 25 may carry an owner, so no refused case allocated anything.
  for (int i = 22; i < kServiceTableSize; ++i)
    EXPECT_EQ(side.at(i).ownerId, i == 25 ? 9 : 0) << i;
  EXPECT_EQ(side.at(30).ownerId, 0);
  // Entry 6 is switched to listen mode to show that only connect-mode built-ins can be retargeted.
  side.at(6).mode = SERVICE_MODE_LISTEN;
  EXPECT_EQ(side.host(7, 6, nullptr), -1) << "a built-in that does not connect";
}

TEST(DynamicServicesTest, HostRetargetsBuiltInKeepingItsPriority) {
  Side side(SERVICE_MODE_CONNECT);
  // The priority is read before the call, to show that a retarget keeps the built-in's priority
  // rather than taking the 3 it is given.
  uint32_t priority = side.at(2).priority;
  EXPECT_EQ(side.host(7, 2, nullptr, 5999, "desk"), 2);
  EXPECT_EQ(side.at(2).ownerId, 7);
  EXPECT_EQ(side.at(2).port, 5999);
  EXPECT_EQ(side.at(2).ipAddress, kServer);
  EXPECT_EQ(side.at(2).wellKnownPort, 80);
  EXPECT_EQ(side.at(2).name, "desk");
  EXPECT_EQ(side.at(2).priority, priority);
  EXPECT_EQ(side.at(2).serviceType, 2);
  EXPECT_EQ(side.at(2).mode, SERVICE_MODE_CONNECT);
  // An index past the table counts as "any".
  EXPECT_EQ(side.host(7, 400, nullptr), 20);
}

TEST(DynamicServicesTest, HostAnnouncementAfterReleaseLandsOnAMainEntry) {
  Side side(SERVICE_MODE_CONNECT);
  ASSERT_EQ(side.host(7, -1, "8081,8082"), 20);
  side.at(20).wellKnownPort = 0; // releasable
  // The release frees only the main entry; its subsidiaries at 21 and 22 keep owner 7.
  releaseDynamicService(side.tunnel, 20);
  ASSERT_EQ(side.at(20).ownerId, 0);
  ASSERT_EQ(side.at(21).ownerId, 7) << "the subsidiaries outlive it";
  // The service and its two subsidiaries need three free entries in a row. Entry 20 is free, but
  // 21 after it is still taken, so the new run starts at 23.
  int index = side.host(7, -1, "8081,8082");
  EXPECT_EQ(index, 23) << "never a subsidiary taken for the service";
  EXPECT_EQ(side.at(21).port, 8081);
  EXPECT_EQ(side.at(23).mainIndex, 0);
}

TEST(DynamicServicesTest, HostRefusesWhenNoRunIsFree) {
  Side side(SERVICE_MODE_CONNECT);
  // Every other entry from kFirstDynamicIndex on gets an owner, which leaves only single free
  // entries.
  for (int i = kFirstDynamicIndex; i < kServiceTableSize; i += 2)
    side.at(i).ownerId = 1000 + i;
  // A lone service fits in a single gap, and 21 is the first one.
  EXPECT_EQ(side.host(7, -1, nullptr), 21);
  EXPECT_EQ(side.host(8, -1, "8081"), -1) << "no two free entries in a row";
}

// ---------------------------------------------------------------- remote

TEST(DynamicServicesTest, RemoteListensOnMovedPort) {
  Side side(SERVICE_MODE_LISTEN);
  // Port 80 is not taken as it stands: the listener is opened on a moved port, at least 2080.
  ASSERT_EQ(side.remote(7, 20, 80, nullptr, nullptr), 1);
  const ServiceRec &e = side.at(20);
  EXPECT_EQ(e.mode, SERVICE_MODE_LISTEN);
  EXPECT_EQ(e.serviceType, 20);
  // Remote entries listen on loopback, not on the server address they were given.
  EXPECT_EQ(e.ipAddress, INADDR_LOOPBACK);
  EXPECT_EQ(e.ownerId, 7);
  EXPECT_EQ(e.name, "web");
  EXPECT_GE(e.port, 2080);
  EXPECT_EQ(listeningPort(e.listenSocket), e.port);
  EXPECT_EQ(e.ruleSet, nullptr);
}

TEST(DynamicServicesTest, RemoteSubsidiariesAndTheirRuleSet) {
  Side side(SERVICE_MODE_LISTEN);
  // A four-digit port that is taken here, and one that is free.
  int taken = -1, blocker = -1;
  // Each try asks for port 3000 + 300 * tries. A listener that ended up below 9000 stays open, so
  // that port is known to be taken for the rest of the test; any other is closed.
  for (int tries = 0; tries < 20 && taken == -1; ++tries) {
    ServiceRec probe;
    probe.mode = SERVICE_MODE_LISTEN;
    probe.ipAddress = INADDR_LOOPBACK;
    probe.port = uint16_t(3000 + 300 * tries);
    ASSERT_EQ(initSingleLocalComms(&probe, &side.tunnel.settings, false), 1);
    if (probe.port < 9000) {
      taken = probe.port;
      blocker = probe.listenSocket;
    } else {
      ::close(probe.listenSocket);
    }
  }
  ASSERT_NE(taken, -1);
  std::string ports = std::to_string(taken) + ",9";
  // The list gives one four-digit port that is taken and one low port, and "a" is the tag list.
  ASSERT_EQ(side.remote(7, 20, 8080, ports.c_str(), "a"), 1);
  const ServiceRec &sub = side.at(21);
  EXPECT_EQ(sub.mode, SERVICE_MODE_LISTEN);
  EXPECT_EQ(sub.ownerId, 7);
  EXPECT_EQ(sub.mainIndex, 20);
  EXPECT_EQ(sub.name, "Subsidiary of [web] on port [" + std::to_string(taken) + "]");
  // The subsidiary could not use the taken port, so it listens on another one.
  EXPECT_NE(sub.port, taken);
  EXPECT_EQ(listeningPort(sub.listenSocket), sub.port);
  EXPECT_GE(side.at(22).port, 2009) << "a port up to 1024 moves up by 2000";
  EXPECT_EQ(listeningPort(side.at(22).listenSocket), side.at(22).port);
  // The rule set hangs off the main entry: the four-digit port gets a rule that maps it to the
  // subsidiary's moved port under tag "a", and port 9 gets an everywhere rule.
  const FilterRuleSetRec *rules = side.at(20).ruleSet;
  ASSERT_NE(rules, nullptr);
  ASSERT_EQ(rules->tagRules.size(), 1u);
  EXPECT_STREQ(rules->tagRules[0].from, std::to_string(taken).c_str());
  EXPECT_STREQ(rules->tagRules[0].to, std::to_string(sub.port).c_str());
  EXPECT_STREQ(rules->tagRules[0].tag, "a");
  ASSERT_EQ(rules->everywhereRules.size(), 1u);
  EXPECT_STREQ(rules->everywhereRules[0].from, "9");
  EXPECT_EQ(rules->everywhereRules[0].to, std::to_string(side.at(22).port))
      << "a rule that never applies";
  ::close(blocker);

  // Without a tag list there is no rule set.
  ASSERT_EQ(side.remote(7, 20, 8080, ports.c_str(), nullptr), 1);
  EXPECT_EQ(side.at(20).ruleSet, nullptr);
}

TEST(DynamicServicesTest, RemoteReannouncementReplacesTheListener) {
  Side side(SERVICE_MODE_LISTEN);
  ASSERT_EQ(side.remote(7, 20, 8080, "8081", "a"), 1);
  // The count is taken after the first listener exists. Each re-announcement must close the old
  // listener before it opens the new one, so the count stays the same and the same port can be
  // bound again.
  int before = openDescriptors();
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    int oldPort = side.at(20).port;
    ASSERT_EQ(side.remote(7, 20, 8080, "8081", "a"), 1);
    EXPECT_EQ(openDescriptors(), before) << "no listener is left behind";
    EXPECT_EQ(side.at(20).port, oldPort) << "the port the old listener held is free again";
    EXPECT_EQ(listeningPort(side.at(20).listenSocket), side.at(20).port);
  }
  // The final listener still accepts a real connection.
  int client = connectLocal(side.at(20).port);
  EXPECT_GE(client, 0);
  ::close(client);
}

TEST(DynamicServicesTest, RemoteRefusals) {
  Side side(SERVICE_MODE_LISTEN);
  // A guard entry right past the table's end: nothing may ever reach it.
  auto guarded = std::make_unique<ServiceRec[]>(kServiceTableSize + 1);
  // The entries are copied into a table one entry longer, and the Side destructor still walks only
  // kServiceTableSize of them, so the guard is never touched there.
  for (int i = 0; i < kServiceTableSize; ++i)
    guarded[i] = side.at(i);
  side.tunnel.serviceTable = std::move(guarded);
  const ServiceRec &guard = side.tunnel.serviceTable[kServiceTableSize];
  // Entry 30 becomes another owner's service, which both the plain case and the case of a
  // subsidiary landing on it must refuse.
  side.at(30).ownerId = 9;
  side.at(30).serviceType = 30;
  const struct {
    const char *name;
    int index;
    const char *ports;
  } cases[] = {{"index -1", -1, nullptr},
               {"index 0", 0, nullptr},
               {"index 1", 1, nullptr},
               {"past the table", 256, nullptr},
               {"another owner's entry", 30, nullptr},
               {"a subsidiary on another owner's entry", 29, "81"},
               {"subsidiaries past the table", 250, "1,2,3,4,5,6,7,8,9,10"},
               {"the last subsidiary one past the table", 246, "1,2,3,4,5,6,7,8,9,10"},
               {"port 0 in the list", 40, "8081,0"},
               {"an item that is no number", 40, "http"},
               {"a port past 65535", 40, "65536"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(side.remote(7, c.index, 8080, c.ports, nullptr), 0);
  }
  EXPECT_EQ(side.remote(7, 40, 0, nullptr, nullptr), 0) << "the service's own port 0";
  // Every entry from 14 on must still have no listener and no owner, apart from the preset entry
  // 30.
  for (int i = 14; i < kServiceTableSize; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(side.at(i).listenSocket, -1);
    EXPECT_EQ(side.at(i).ownerId, i == 30 ? 9 : 0);
  }
  EXPECT_EQ(guard.ownerId, 0);
  EXPECT_EQ(guard.mode, SERVICE_MODE_NONE);
  EXPECT_EQ(guard.listenSocket, -1);
  // The last subsidiary on the table's last entry is no refusal.
  ASSERT_EQ(side.remote(7, 245, 8080, "1,2,3,4,5,6,7,8,9,10", nullptr), 1);
  EXPECT_EQ(side.at(255).mainIndex, 245);
  EXPECT_EQ(listeningPort(side.at(255).listenSocket), side.at(255).port);
  EXPECT_EQ(guard.ownerId, 0);
}

TEST(DynamicServicesTest, RemoteBuiltInGetsAListenerOnce) {
  Side side(SERVICE_MODE_LISTEN);
  const int ftpOwner = side.at(4).ownerId;
  const uint16_t ftpPort = side.at(4).port;
  // Built-in 3 is announced with port 23, a list and a tag; its listener moves to a port of at
  // least 2023.
  ASSERT_EQ(side.remote(7, 3, 23, "81", "a"), 1);
  const ServiceRec &telnet = side.at(3);
  EXPECT_EQ(telnet.serviceType, 3);
  EXPECT_EQ(telnet.ownerId, 7);
  EXPECT_GE(telnet.port, 2023);
  int fd = telnet.listenSocket;
  EXPECT_EQ(listeningPort(fd), telnet.port);
  // Entry 4 is left unchanged, so the port list made no subsidiary for the built-in.
  EXPECT_EQ(side.at(4).ownerId, ftpOwner) << "the lists are not used for a built-in";
  EXPECT_EQ(side.at(4).port, ftpPort);
  EXPECT_EQ(telnet.ruleSet, nullptr);
  // A second announcement with another port keeps the same descriptor open.
  ASSERT_EQ(side.remote(7, 3, 24, nullptr, nullptr), 1);
  EXPECT_EQ(telnet.listenSocket, fd) << "a listening built-in keeps its listener";
}

// A peer that announces again and again with a new owner id each time makes
// each refusal's text differ; the log still takes only a bounded number of
// entries, and says how many it left out.
TEST(DynamicServicesTest, ManyRefusedAnnouncementsAddABoundedNumberOfEntries) {
  Side side(SERVICE_MODE_LISTEN);
  side.at(30).ownerId = 9;
  side.at(30).serviceType = 30;
  startLogLimitsAfresh(); // an earlier run in this process filled them
  // The mark captures only the log text written after this point.
  LogMark mark;
  // Each of the 20,000 announcements uses a different owner, and each is refused because entry 30
  // belongs to owner 9.
  for (uint32_t owner = 100; owner < 20100; ++owner)
    ASSERT_EQ(side.remote(owner, 30, 8080, nullptr, nullptr), 0);
  const std::string text = mark.text();
  size_t entries = 0;
  // Counts each logged refusal by the prefix that starts its text.
  for (size_t at = text.find("Error -1510:"); at != std::string::npos;
       at = text.find("Error -1510:", at + 1))
    ++entries;
  EXPECT_GE(entries, 1u);
  EXPECT_LE(entries, 100u) << "20,000 refusals";
  EXPECT_EQ(side.at(30).ownerId, 9);
}

} // namespace
