// The outbound connection walk: proxy modes, host order, failure reporting.
// Targets and proxies are loopback listeners of the test.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "connector/base/connect_groups.h"
#include "connector/base/connector_settings.h"
#include "connector/transport/outbound.h"
#include "support/ipc_fixtures.h"
#include "support/proxy_fixtures.h"
#include "utils/common/error_log.h"
#include "utils/common/sockets.h"

namespace {

// Scripted replies that the test proxies send back; the SOCKS refusal is two replies, which
// matches the two SOCKS connections that the refused SOCKS cases in ProxyModeTable expect.
const std::string kSocksGrant = hexBytes("05 00 05 00 00 01 7f000001 0000");
const std::string kSocksRefuseV5 = hexBytes("05 00 05 05 00 01 00000000 0000");
const std::string kSocksRefuseV4 = hexBytes("00 5b 0000 00000000");
const std::string kHttpGrant = "HTTP/1.0 200 Connection established\r\n\r\n";
const std::string kHttpRefuse = "HTTP/1.0 403 Forbidden\r\n\r\n";

// Returns the remote port of a connected socket in host byte order, or 0 when getpeername fails. A
// failed walk's socket of -1 therefore never matches a real listener port.
uint16_t peerPort(int sock) {
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  if (::getpeername(sock, reinterpret_cast<sockaddr *>(&peer), &length) != 0)
    return 0;
  return ntohs(peer.sin_port);
}

ConnectWalkRec loopbackWalk(uint16_t port) {
  ConnectWalkRec walk;
  walk.name = "test group";
  walk.hosts = {"127.0.0.1"};
  walk.ports[0] = port;
  walk.settings.transportTimeout = 2000;
  walk.settings.componentIdentity = "RC Connector";
  return walk;
}

// Each test gets its own TempDir and its own log target, so readLog sees only that test's entries.
class TransportTest : public ::testing::Test {
protected:
  void SetUp() override {
    setDebugMode(0);
    // Set before any EXPECT_EXIT, so the forked death-test child writes into dir_, and the parent
    // can read that log after the child exits.
    logToDir(dir_);
  }
  TempDir dir_;
};

// The table puts the report boundaries next to each other. For example, 10 reports and 11 does
// not; 288 itself stays silent, and 289 is the first count that reports every time.
TEST(ShouldReportAttempt, ThinsRetriesByCount) {
  // Interval retries 288: 0-4 always, then every tenth, then all above 288.
  const std::pair<int, int> cases[] = {{0, 1},   {4, 1},   {5, 0},   {9, 0},   {10, 1},
                                       {11, 0},  {19, 0},  {20, 1},  {287, 0}, {288, 0},
                                       {289, 1}, {290, 1}, {1000, 1}};
  for (const auto &[count, want] : cases) {
    SCOPED_TRACE(count);
    ConnectWalkRec walk;
    walk.failedAttempts = count;
    EXPECT_EQ(shouldReportAttempt(&walk), want);
  }
  // With no walk at all, the attempt is always reported.
  EXPECT_EQ(shouldReportAttempt(nullptr), 1);
}

TEST(SystemLabel, FirstNineCharactersDecide) {
  const std::pair<const char *, const char *> cases[] = {
      {"localhost", "Orvanta Unattended Kestil"},
      {"localhost.localdomain", "Orvanta Unattended Kestil"},
      {"127.0.0.1", "Orvanta Unattended Kestil"},
      {"127.0.0.12", "Orvanta Unattended Kestil"},
      {"localhos", "Orvanta Dumaren"},
      {"server.example", "Orvanta Dumaren"},
      {nullptr, "Orvanta Dumaren"},
  };
  for (const auto &[host, want] : cases) {
    SCOPED_TRACE(host != nullptr ? host : "(null)");
    EXPECT_STREQ(systemLabelForHost(host), want);
  }
}

// A scripted generator for the starting host.
int scripted[8];
// The index wraps modulo 8, so a generator that keeps drawing cycles through the same eight values
// instead of reading past the array.
int scriptedAt = 0;
int drawScripted() { return scripted[scriptedAt++ % 8]; }

// The expected results fit each draw taken modulo the host count. For 3 hosts with last 1, the
// draws 4 and 7 both give 1, so the walk draws again until 2 gives 2. Two hosts alternate whatever
// the draw is. A generator stuck on 3 (giving 0, the last host) ends on host 1.
TEST(ChooseStartHost, Table) {
  struct Case {
    int hosts;
    int last;
    std::array<int, 8> draws;
    int want;
  };
  const Case cases[] = {
      {0, -1, {5}, 0},                     // nothing to choose
      {1, 0, {5}, 0},                      // one host: always 0
      {2, 0, {0}, 1},                      // two hosts alternate
      {2, 1, {1}, 0},                      //
      {2, -1, {7}, 1},                     // two hosts, no success yet: the draw
      {3, -1, {4}, 1},                     // first draw stands
      {3, 1, {4, 7, 2}, 2},                // draws again until it differs
      {3, 5, {5}, 2},                      // an index past a shortened list names nothing
      {3, 0, {3, 3, 3, 3, 3, 3, 3, 3}, 1}, // a generator stuck on the last host
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "hosts=" << c.hosts << " last=" << c.last);
    ConnectWalkRec walk;
    walk.hosts.assign(size_t(c.hosts), "h");
    walk.lastHostIndex = c.last;
    std::copy(c.draws.begin(), c.draws.end(), scripted);
    scriptedAt = 0;
    EXPECT_EQ(chooseStartHost(walk, drawScripted), c.want);
  }
}

// Which paths an attempt tries, in which order, and whose socket it keeps.
struct ModeCase {
  const char *name;
  int socksMode, hProxyMode;
  bool directAlive, socksAlive, httpAlive;
  int perUserRun;
  // The number of connections each proxy is expected to accept, which shows which paths the walk
  // tried.
  int socksAccepts, httpAccepts;
  char result; // 'T' target, 'S' SOCKS proxy, 'H' HTTP proxy, '-' none
};

// With both proxies set, the HTTP proxy decides the result. A granted SOCKS connection is made but
// not kept, and an HTTP refusal leaves no socket even after a SOCKS grant.
TEST_F(TransportTest, ProxyModeTable) {
  const ModeCase cases[] = {
      {"direct", 1, 1, true, false, false, 0, 0, 0, 'T'},
      {"direct, dead", 1, 1, false, false, false, 0, 0, 0, '-'},
      {"SOCKS only", 2, 1, true, true, false, 0, 1, 0, 'S'},
      {"SOCKS only, refused (V5 then V4)", 2, 1, true, false, false, 0, 2, 0, '-'},
      {"direct first", 3, 1, true, true, false, 0, 0, 0, 'T'},
      {"direct first, direct dead", 3, 1, false, true, false, 0, 1, 0, 'S'},
      {"SOCKS first", 4, 1, true, true, false, 0, 1, 0, 'S'},
      {"SOCKS first, refused", 4, 1, true, false, false, 0, 2, 0, 'T'},
      {"SOCKS first, refused, per user in QEV", 4, 1, true, false, false, 1, 2, 0, 'T'},
      {"other SOCKS mode: direct", 9, 1, true, true, false, 0, 0, 0, 'T'},
      {"other SOCKS mode, dead", 0, 1, false, true, false, 0, 0, 0, '-'},
      {"HTTP only", 1, 2, true, false, true, 0, 0, 1, 'H'},
      {"HTTP only, refused", 1, 2, true, false, false, 0, 0, 1, '-'},
      {"HTTP direct first", 1, 3, true, false, true, 0, 0, 0, 'T'},
      {"HTTP direct first, direct dead", 1, 3, false, false, true, 0, 0, 1, 'H'},
      {"HTTP first, refused", 1, 4, true, false, false, 0, 0, 1, 'T'},
      {"other HTTP mode: direct", 1, 0, true, false, true, 0, 0, 0, 'T'},
      {"both: HTTP replaces SOCKS", 2, 2, true, true, true, 0, 1, 1, 'H'},
      {"both: SOCKS refused, HTTP grants", 2, 2, false, false, true, 0, 2, 1, 'H'},
      {"both: SOCKS grants, HTTP refused", 2, 2, true, true, false, 0, 1, 1, '-'},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The target listener always exists. For a dead direct path, the walk is simply pointed at a
    // refused port instead.
    auto target = std::make_unique<ScriptedServer>(std::vector<std::string>{"", "", ""});
    const uint16_t targetPort = c.directAlive ? target->port() : refusedLoopbackPort();
    ScriptedServer socks(c.socksAlive ? std::vector<std::string>{kSocksGrant}
                                      : std::vector<std::string>{kSocksRefuseV5, kSocksRefuseV4});
    ScriptedServer http({c.httpAlive ? kHttpGrant : kHttpRefuse});

    ConnectWalkRec walk = loopbackWalk(targetPort);
    // Outside QEV mode, a failed walk ends the process (see
    // RefusedDirectEndsTheProcessOutsideQEV). QEV mode lets the '-' cases return with socket -1.
    walk.settings.connectToQEV = 1;
    walk.settings.perUserRun = c.perUserRun;
    // The proxy records are filled as mode, host, port, user, password, with no credentials given.
    walk.socks = {c.socksMode, "127.0.0.1", socks.port(), std::nullopt, std::nullopt};
    walk.hProxy = {c.hProxyMode, "127.0.0.1", http.port(), std::nullopt, std::nullopt};
    endToEndConnect(walk);

    EXPECT_EQ(socks.accepted(), c.socksAccepts);
    EXPECT_EQ(http.accepted(), c.httpAccepts);
    // The peer port of the kept socket shows which listener ended up owning the connection.
    switch (c.result) {
    case '-':
      EXPECT_EQ(walk.socket, -1);
      // A failed walk resets the recorded host index to -1.
      EXPECT_EQ(walk.lastHostIndex, -1);
      break;
    case 'T':
      EXPECT_EQ(peerPort(walk.socket), targetPort);
      break;
    case 'S':
      EXPECT_EQ(peerPort(walk.socket), socks.port());
      break;
    case 'H':
      EXPECT_EQ(peerPort(walk.socket), http.port());
      break;
    }
    // Any success records the only host-port pair, index 0 and index 0.
    if (c.result != '-') {
      EXPECT_EQ(walk.lastHostIndex, 0);
      EXPECT_EQ(walk.lastPortIndex, 0);
    }
    // closeSocketRef also resets the variable to -1, and it is also called in the failed cases
    // where the socket is already -1.
    closeSocketRef(walk.socket);
    EXPECT_EQ(walk.socket, -1);
  }
}

// Runs inside the death-test child. Only perUserRun and a proxy-first SOCKS record are set;
// connectToQEV is left as loopbackWalk makes it.
void walkProxyFirstPerUser(uint16_t targetPort, uint16_t socksPort) {
  ConnectWalkRec walk = loopbackWalk(targetPort);
  walk.settings.perUserRun = 1;
  walk.socks = {PROXY_MODE_PROXY_FIRST, "127.0.0.1", socksPort, std::nullopt, std::nullopt};
  endToEndConnect(walk);
}

// In per-user mode outside the central-server mode, "proxy first" never goes
// around the proxy: the refused attempt ends the process.
TEST_F(TransportTest, ProxyFirstPerUserHasNoDirectFallback) {
  uint16_t targetPort = 0;
  const int target = listenOnLoopback(&targetPort);
  ASSERT_NE(target, -1);
  const uint16_t socksPort = refusedLoopbackPort();
  EXPECT_EXIT(walkProxyFirstPerUser(targetPort, socksPort),
              ::testing::ExitedWithCode(uint8_t(-1204)), "");
  pollfd p{target, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "the target was connected directly";
  ::close(target);
  EXPECT_NE(readLog(dir_).find("-1204:endToEndConnect:The connection attempt(s) failed.  The "
                               "selected Orvanta Unattended Kestil system at host (port): "
                               "127.0.0.1 (" +
                               std::to_string(targetPort) +
                               ") was unreachable.\nWith SOCKS proxy mode: 4, proxy host: "
                               "127.0.0.1 and proxy port: " +
                               std::to_string(socksPort)),
            std::string::npos)
      << readLog(dir_);
}

// connectToQEV is left unset here. Because the host is "localhost", the entry uses the label that
// systemLabelForHost gives to local hosts.
TEST_F(TransportTest, RefusedDirectEndsTheProcessOutsideQEV) {
  const uint16_t port = refusedLoopbackPort();
  EXPECT_EXIT(
      {
        setDebugMode(1); // even then the refusal is one entry, not two
        ConnectWalkRec walk = loopbackWalk(port);
        walk.hosts = {"localhost"};
        setupConnectTransportComms(walk);
      },
      ::testing::ExitedWithCode(uint8_t(-1204)), "");
  const std::string text = readLog(dir_);
  EXPECT_NE(text.find("-1204:endToEndConnectDirect:The connection attempt failed.\nThe selected "
                      "Orvanta Unattended Kestil system (port): localhost (" +
                      std::to_string(port) + ") was unreachable."),
            std::string::npos)
      << text;
  // The text "Connecting the transport socket" must not appear even with debug mode on.
  EXPECT_EQ(text.find("Connecting the transport socket"), std::string::npos) << text;
}

// A first port of 0 leaves no pair to try. Setup then exits with -1200, not with the -1204 of a
// refused attempt.
TEST_F(TransportTest, EmptyGroupFailsSetupOutsideQEV) {
  EXPECT_EXIT(
      {
        ConnectWalkRec walk = loopbackWalk(0);
        setupConnectTransportComms(walk);
      },
      ::testing::ExitedWithCode(uint8_t(-1200)), "");
  EXPECT_NE(readLog(dir_).find("-1200:setupConnectTransportComms:Failed to setup transport "
                               "communications."),
            std::string::npos);
}

// A group of two hosts whose first is refused: the second is used, and the
// next walk starts with the first again.
TEST_F(TransportTest, SecondHostAfterTheFirstIsRefused) {
  ScriptedServer http({kHttpRefuse, kHttpGrant, kHttpGrant});
  ConnectWalkRec walk = loopbackWalk(23800);
  walk.hosts = {"localhost", "127.0.0.1"};
  walk.lastHostIndex = 1; // so the walk starts with host 0
  walk.settings.connectToQEV = 1;
  walk.hProxy = {PROXY_MODE_ONLY, "127.0.0.1", http.port(), std::nullopt, std::nullopt};
  endToEndConnect(walk);
  ASSERT_GT(walk.socket, 0);
  // The walk keeps the index of the host that answered. Following the two-host alternation in
  // ChooseStartHost, the next walk starts at host 0.
  EXPECT_EQ(walk.lastHostIndex, 1);
  EXPECT_EQ(walk.lastPortIndex, 0);
  closeSocketRef(walk.socket);
  // rfind with a start position of 0 tests for a prefix. The CONNECT line carries the host name
  // exactly as it is configured.
  EXPECT_EQ(http.received(0).rfind("CONNECT localhost:23800 HTTP/1.1\r\n", 0), 0u);
  EXPECT_EQ(http.received(1).rfind("CONNECT 127.0.0.1:23800 HTTP/1.1\r\n", 0), 0u);

  endToEndConnect(walk);
  ASSERT_GT(walk.socket, 0);
  EXPECT_EQ(walk.lastHostIndex, 0);
  closeSocketRef(walk.socket);
  EXPECT_EQ(http.received(2).rfind("CONNECT localhost:23800 HTTP/1.1\r\n", 0), 0u);
}

// Ports are tried in list order; a zero ends the list.
TEST_F(TransportTest, PortsInOrderUntilZero) {
  uint16_t targetPort = 0;
  const int target = listenOnLoopback(&targetPort);
  ASSERT_NE(target, -1);
  // The first port is refused and the second is listening, so the walk has to move on to ports[1].
  ConnectWalkRec walk = loopbackWalk(refusedLoopbackPort());
  walk.ports[1] = targetPort;
  walk.settings.connectToQEV = 1;
  endToEndConnect(walk);
  EXPECT_EQ(peerPort(walk.socket), targetPort);
  EXPECT_EQ(walk.lastPortIndex, 1);
  closeSocketRef(walk.socket);
  const int served = ::accept(target, nullptr, nullptr);
  ASSERT_NE(served, -1);
  ::close(served);

  // A zero first port skips the host: nothing is tried.
  ConnectWalkRec skipped = loopbackWalk(0);
  skipped.ports[1] = targetPort;
  skipped.settings.connectToQEV = 1;
  endToEndConnect(skipped);
  // Even though ports[1] is set, the zero in ports[0] ends the port list before it.
  EXPECT_EQ(skipped.socket, -1);
  pollfd p{target, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  ::close(target);
}

// In the central-server mode failures are thinned out and logged with the
// attempt count.
TEST_F(TransportTest, QevFailureEntries) {
  const uint16_t port = refusedLoopbackPort();
  // Under shouldReportAttempt, counts 3 and 10 are reported and 7 is thinned out. The log numbers
  // the attempt with the count given.
  for (int failed : {3, 7, 10}) {
    ConnectWalkRec walk = loopbackWalk(port);
    walk.settings.connectToQEV = 1;
    walk.failedAttempts = failed;
    setupConnectTransportComms(walk);
    EXPECT_EQ(walk.socket, -1);
  }
  const std::string text = readLog(dir_);
  EXPECT_NE(text.find("-1204:endToEndConnect:Connection attempt (3) failed.  The selected Orvanta "
                      "Dumaren host (port): 127.0.0.1 (" +
                      std::to_string(port) + ") was unreachable."),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("Connection attempt (7)"), std::string::npos);
  EXPECT_NE(text.find("Connection attempt (10)"), std::string::npos);
  // Not silent: the failed walk itself is not logged.
  EXPECT_EQ(text.find("-1200:"), std::string::npos);
}

// A walk over a configured group works on a copy of it and writes the socket
// and the pair that answered back into the group.
TEST_F(TransportTest, WalkOverAConnectGroup) {
  // The group's host string is trimmed, and its comma-separated ports fill ports[0] and ports[1]
  // in order.
  uint16_t targetPort = 0;
  const int target = listenOnLoopback(&targetPort);
  ASSERT_NE(target, -1);
  ConnectGroupProxyRec proxy;
  proxy.socksHost = "127.0.0.1";
  proxy.socksPwd = "pw";
  const std::string ports =
      std::to_string(refusedLoopbackPort()) + "," + std::to_string(targetPort);
  // The group comes from createOrUpdateConnectGroup with no existing group passed in, and it is
  // owned here.
  std::unique_ptr<ConnectGroupRec> group(
      createOrUpdateConnectGroup(nullptr, "group one", " 127.0.0.1 ", ports.c_str(), proxy));
  ASSERT_NE(group, nullptr);

  const ConnectWalkRec walk = beginConnectWalk(*group);
  EXPECT_EQ(walk.name, "group one");
  EXPECT_EQ(walk.hosts, std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(walk.ports[1], targetPort);
  // A SOCKS proxy given only a host and password keeps the not-used mode.
  EXPECT_EQ(walk.socks.mode, PROXY_MODE_NOT_USED);
  EXPECT_EQ(walk.socks.host, std::optional<std::string>("127.0.0.1"));
  EXPECT_EQ(walk.socks.user, std::nullopt); // empty means not configured
  EXPECT_EQ(walk.socks.pwd, std::optional<std::string>("pw"));
  EXPECT_EQ(walk.settings.transportTimeout, getTransportTimeout());

  // This overload is given the group instead of a walk and reads the global QEV setting. The
  // setting is restored to 0 right after, so it does not carry over.
  setConnectToQEV(1);
  endToEndConnect(group.get());
  setConnectToQEV(0);
  int sock = group->socket.load();
  EXPECT_EQ(peerPort(sock), targetPort);
  EXPECT_EQ(group->lastHostIndex, 0);
  EXPECT_EQ(group->lastPortIndex, 1);
  closeSocketRef(sock);
  group->socket = -1;
  ::close(target);
}

} // namespace
