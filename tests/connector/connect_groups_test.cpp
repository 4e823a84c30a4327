// Tests of connect groups: list parsing, updates in place, the default group,
// the duplicate check, and list replacement while another thread walks.
#include "connector/base/connect_groups.h"

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "connector/base/connector_settings.h"
#include "support/config_fixture.h"
#include "utils/common/config_file.h"

namespace {

class ConnectGroupsTest : public ::testing::Test {
protected:
  // Every test starts from the default connector settings and an empty group table, and TearDown
  // clears anything a test stored with setConnectGroup or loaded as a config file, so no case sees
  // another's groups or flags.
  void SetUp() override {
    setDefaultConnectorSettings();
    resetConnectGroups();
  }
  void TearDown() override {
    resetConnectGroups();
    setDefaultConnectorSettings();
    closeConfigFile();
  }
};

TEST_F(ConnectGroupsTest, HostLists) {
  // Builds "h0,h1,...,h19," (twenty entries and a trailing comma); the case expects only the first
  // sixteen to be kept.
  std::string twenty;
  for (int i = 0; i < 20; ++i)
    twenty += "h" + std::to_string(i) + ",";
  struct Case {
    const char *hostList;
    std::vector<std::string> hosts;
  };
  // Hosts split on commas, with spaces and tabs trimmed at each end but kept inside ("a b"), and
  // empty entries dropped; a list of only separators gives zero hosts.
  const Case cases[] = {
      {" a , b,,c\t", {"a", "b", "c"}},
      {"a b", {"a b"}},
      {",,, \t", {}},
      {"solo", {"solo"}},
      {twenty.c_str(),
       {"h0", "h1", "h2", "h3", "h4", "h5", "h6", "h7", "h8", "h9", "h10", "h11", "h12", "h13",
        "h14", "h15"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.hostList);
    ConnectGroupRec *g = createOrUpdateConnectGroupWithGlobalProxy(nullptr, "n", c.hostList, "1");
    ASSERT_NE(g, nullptr);
    ConnectGroupConfig cfg = snapshotConnectGroup(*g);
    ASSERT_EQ(cfg.hostCount, c.hosts.size());
    for (size_t i = 0; i < c.hosts.size(); ++i)
      EXPECT_EQ(cfg.hosts[i], c.hosts[i]);
    // The raw text is kept exactly as given, even when parsing trims, drops or cuts entries.
    EXPECT_EQ(cfg.hostListText, c.hostList);
    freeConnectGroup(g);
  }
}

TEST_F(ConnectGroupsTest, PortLists) {
  struct Case {
    const char *portList; // null: none given
    int qevServerPort;
    int count;
    std::vector<uint16_t> ports;
    const char *text;
  };
  // Ports keep their list positions: an unparsable or empty entry holds 0 in its slot but is not
  // counted, so "1,2,,4" counts 3. A missing or empty list falls back to the QEV server port, or
  // 23800 when that is 0, and the text then shows the fallback. 70000 becomes 70000 - 65536 =
  // 4464.
  const Case cases[] = {
      {"abc,23800", 0, 1, {0, 23800}, "abc,23800"}, // by position: the first holds 0
      {"", 0, 1, {23800}, "23800"},
      {nullptr, 0, 1, {23800}, "23800"},
      {nullptr, 24100, 1, {24100}, "24100"},
      {" 443", 0, 1, {443}, " 443"},
      {"70000", 0, 1, {4464}, "70000"}, // modulo 65536
      {"1,2,,4", 0, 3, {1, 2, 0, 4}, "1,2,,4"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.portList != nullptr ? c.portList : "(none)");
    // Set before creation, because the fallback port is taken when the list is parsed.
    setQEVServerPort(c.qevServerPort);
    ConnectGroupRec *g = createOrUpdateConnectGroupWithGlobalProxy(nullptr, "n", "h", c.portList);
    ConnectGroupConfig cfg = snapshotConnectGroup(*g);
    EXPECT_EQ(cfg.portCount, c.count);
    for (size_t i = 0; i < c.ports.size(); ++i)
      EXPECT_EQ(cfg.ports[i], c.ports[i]) << "position " << i;
    EXPECT_EQ(cfg.portListText, c.text);
    freeConnectGroup(g);
  }
}

TEST_F(ConnectGroupsTest, NewGroupAndUpdateInPlace) {
  setConnectToQEVCycleTime(1000);
  setConnectToQEVMaxRetries(5);
  setConnectToQEVIntervalRetries(3);
  // A null group name or a null host list creates nothing.
  EXPECT_EQ(createOrUpdateConnectGroupWithGlobalProxy(nullptr, nullptr, "h", "1"), nullptr);
  EXPECT_EQ(createOrUpdateConnectGroupWithGlobalProxy(nullptr, "n", nullptr, "1"), nullptr);
  ConnectGroupProxyRec proxy;
  proxy.socksMode = 2;
  proxy.socksHost = std::string(300, 's');
  ConnectGroupRec *g = createOrUpdateConnectGroup(nullptr, "n", "a,b", "443", proxy);
  ASSERT_NE(g, nullptr);
  // A new group has no socket and no last host, and takes its backoff and retry counts from the
  // connect-to-QEV settings; a 300-character SOCKS host is cut to 255.
  EXPECT_EQ(g->socket.load(), -1);
  EXPECT_EQ(g->lastHostIndex, -1);
  EXPECT_EQ(g->backoffDelay, 1000u);
  EXPECT_EQ(g->maxRetries, 5);
  EXPECT_EQ(g->intervalRetries, 3);
  EXPECT_EQ(snapshotConnectGroup(*g).proxy.socksHost.size(), 255u);

  // Updating an existing group returns the same pointer and replaces names, lists and proxy, but
  // keeps the runtime state: failedAttempts, lastHostIndex, and a backoffDelay that ignores the
  // new cycle time of 9.
  g->failedAttempts = 7;
  g->lastHostIndex = 1;
  g->lastPortIndex = 0;
  setConnectToQEVCycleTime(9);
  ConnectGroupRec *same = createOrUpdateConnectGroup(g, "renamed", "a,b", "443", {});
  EXPECT_EQ(same, g);
  ConnectGroupConfig cfg = snapshotConnectGroup(*g);
  EXPECT_EQ(cfg.groupName, "renamed");
  EXPECT_EQ(cfg.hostCount, 2u);
  EXPECT_EQ(cfg.proxy.socksHost, "");
  // An empty proxy record gives mode 1 and no host.
  EXPECT_EQ(cfg.proxy.socksMode, 1);
  EXPECT_EQ(g->failedAttempts, 7);
  EXPECT_EQ(g->lastHostIndex, 1);
  EXPECT_EQ(g->backoffDelay, 1000u);

  createOrUpdateConnectGroup(g, "renamed", "c", "80,81", {});
  cfg = snapshotConnectGroup(*g);
  EXPECT_EQ(cfg.hostCount, 1u);
  EXPECT_EQ(cfg.hosts[0], "c");
  // A shorter host list clears the slots it no longer fills, so "c" leaves hosts[1] empty.
  EXPECT_EQ(cfg.hosts[1], "");
  EXPECT_EQ(cfg.portCount, 2);
  EXPECT_EQ(g->failedAttempts, 7);
  freeConnectGroup(g);
}

TEST_F(ConnectGroupsTest, DefaultGroup) {
  struct Case {
    const char *name;
    int type, swapped, qev;
    const char *transportHost, *serverHost;
    int transportPort, serverPort;
    bool made;
    const char *host;
    uint16_t port;
  };
  // Only a direct connector (type 1) or a central-server setup (swapped role plus QEV) makes a
  // default group, named after its host. Direct uses the transport host, else the server host, and
  // the transport port, else 25800. Central server uses the server host, else the transport host,
  // and the server port, else 23800.
  const Case cases[] = {
      {"listening role", 0, 0, 0, "t", "s", 21800, 0, false, "", 0},
      {"direct", 1, 0, 0, "t", "s", 21900, 0, true, "t", 21900},
      {"direct, port 0", 1, 0, 0, "t", nullptr, 0, 0, true, "t", 25800},
      {"direct, server host only", 1, 0, 0, nullptr, "s", 21800, 0, true, "s", 21800},
      {"central server", 0, 1, 1, "t", "s", 21800, 24000, true, "s", 24000},
      {"central server, port 0", 0, 1, 1, "t", "s", 21800, 0, true, "s", 23800},
      {"central server, transport host only", 0, 1, 1, "t", nullptr, 1, 0, true, "t", 23800},
      {"no host", 1, 0, 0, nullptr, nullptr, 21800, 0, false, "", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case rebuilds slot 0 from fresh settings, so no case can reuse an earlier case's group.
    resetConnectGroups();
    setDefaultConnectorSettings();
    setConnectorType(c.type);
    setSwapTransportRole(c.swapped);
    setConnectToQEV(c.qev);
    // The length passed counts the terminating null.
    if (c.transportHost != nullptr)
      setTransportHost(c.transportHost, std::strlen(c.transportHost) + 1);
    if (c.serverHost != nullptr)
      setQEVServerHost(c.serverHost, std::strlen(c.serverHost) + 1);
    setTransportPort(c.transportPort);
    setQEVServerPort(c.serverPort);
    buildDefaultConnectGroup();
    ConnectGroupRec *g = getConnectGroup(0);
    ASSERT_EQ(g != nullptr, c.made);
    if (g != nullptr) {
      ConnectGroupConfig cfg = snapshotConnectGroup(*g);
      EXPECT_EQ(cfg.groupName, c.host);
      EXPECT_EQ(cfg.hosts[0], c.host);
      EXPECT_EQ(cfg.ports[0], c.port);
      EXPECT_EQ(g->groupIndex, 0);
    }
  }
  // In central-server mode configured groups take the default's place.
  resetConnectGroups();
  setConnectToQEV(1);
  // A configured group in slot 4, with QEV on, is enough to suppress the default.
  setConnectGroup(4, createOrUpdateConnectGroupWithGlobalProxy(nullptr, "g", "g", "1"));
  buildDefaultConnectGroup();
  EXPECT_EQ(getConnectGroup(0), nullptr);
}

TEST_F(ConnectGroupsTest, DuplicateCheck) {
  TempDir dir;
  std::string path = dir.file("Kestil.conf");
  // Each group is named after its host list and stored at its index, so the check can compare it
  // with every other stored group.
  auto make = [](int index, const char *hosts, const char *ports) {
    ConnectGroupRec *g = createOrUpdateConnectGroupWithGlobalProxy(nullptr, hosts, hosts, ports);
    g->groupIndex = index;
    setConnectGroup(index, g);
  };
  make(0, "qev.example", "23800");
  make(1, "a.example,QEV.Example", "443");
  make(2, "x.example", "1,23800");
  make(3, "other.example", "23800");
  make(4, "abc.example", "abc,23800"); // 23800 stands after a 0: never used

  // Both flags present and 0 turn the check on, as the rewritten files below show.
  writeFileText(path, "Connector_mg/customvnchostflag=0\ncustomvnchostflag=0\n");
  ASSERT_EQ(loadConfigFile(path.c_str(), 0), 0);
  // Result 1 needs another group sharing both a host, compared without case, and a usable port;
  // groups 0 to 4 never share both.
  EXPECT_EQ(checkConnectGroupDuplicate(0), 0);
  EXPECT_EQ(checkConnectGroupDuplicate(1), 0); // host shared, port not
  EXPECT_EQ(checkConnectGroupDuplicate(2), 0); // port shared, host not
  EXPECT_EQ(checkConnectGroupDuplicate(3), 0);
  EXPECT_EQ(checkConnectGroupDuplicate(4), 0);
  make(5, "x.example , other.example", "23800"); // host of 2 and port of 0 and 3
  EXPECT_EQ(checkConnectGroupDuplicate(5), 1);
  make(6, "Qev.Example", "443,23800"); // case ignored; host and port of group 0
  EXPECT_EQ(checkConnectGroupDuplicate(6), 1);
  // Indices 16 and 9 hold no group here and give 0.
  EXPECT_EQ(checkConnectGroupDuplicate(16), 0);
  EXPECT_EQ(checkConnectGroupDuplicate(9), 0);

  // The check runs only when both flags are present and 0.
  replaceFile(path, "Connector_mg/customvnchostflag=0\n");
  EXPECT_EQ(checkConnectGroupDuplicate(6), 0);
  replaceFile(path, "Connector_mg/customvnchostflag=1\ncustomvnchostflag=0\n");
  EXPECT_EQ(checkConnectGroupDuplicate(6), 0);
}

// A reload replaces a group's lists while its connect thread walks copies of
// them; the walker must never see a freed or half-built list.
TEST_F(ConnectGroupsTest, ListsReplacedWhileWalked) {
  // The walker accepts only a whole snapshot of one list pair or the other; a count from one list
  // with entries from the other counts as bad.
  ConnectGroupRec *g = createOrUpdateConnectGroupWithGlobalProxy(nullptr, "g", "a,b,c", "1,2,3");
  setConnectGroup(1, g);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread walker([&] {
    while (!stop.load()) {
      ConnectGroupConfig cfg = snapshotConnectGroup(*g);
      // The last entry of each list is checked, so a count of 3 with the two-entry list's
      // contents, or a count of 2 with the three-entry list's contents, fails.
      bool three = cfg.hostCount == 3 && cfg.hosts[2] == "c" && cfg.ports[2] == 3;
      bool two = cfg.hostCount == 2 && cfg.hosts[1] == "long-host-name-y" && cfg.ports[1] == 5;
      if (!three && !two)
        bad.fetch_add(1);
    }
  });
  // 2000 alternating replacements while the walker snapshots; the group ends on the "a,b,c" lists.
  for (int i = 0; i < 2000; ++i) {
    if (i % 2 == 0)
      createOrUpdateConnectGroupWithGlobalProxy(g, "g", "long-host-name-x,long-host-name-y", "4,5");
    else
      createOrUpdateConnectGroupWithGlobalProxy(g, "g", "a,b,c", "1,2,3");
  }
  stop.store(true);
  walker.join();
  EXPECT_EQ(bad.load(), 0);
}

} // namespace
