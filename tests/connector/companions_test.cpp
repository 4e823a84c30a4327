// Tests of companion programs and of the action startConnectQEV, with real
// child programs: stand-in scripts installed under the product's file names
// that record how they were started, and a stand-in that becomes a daemon.
#include "connector/peers/companions.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "connector/engine/engine_callbacks.h"
#include "connector/engine/transport_packet.h"
#include "connector/engine/tunnel_registry.h"
#include "support/companion_fixtures.h"
#include "support/log_mark.h"
#include "support/peer_fixtures.h"
#include "utils/common/error_log.h"
#include "utils/common/identity.h"
#include "utils/common/sockets.h"

namespace {

std::atomic<int64_t> sleptMs{0};
void countSleep(int64_t ms) { sleptMs += ms; }

class CompanionsTest : public testing::Test {
protected:
  void SetUp() override {
    sleptMs = 0;
    setCompanionSleepForTest(countSleep);
    config = dir.file("Kestil.conf");
    setConfigFilePath(config.c_str(), config.size() + 1);
  }
  void TearDown() override {
    setCompanionSleepForTest(nullptr);
    setRunMode(0);
    setDebugMode(0);
  }
  // The recorded program path and arguments, '|'-separated.
  std::string program(const std::string &file) { return dir.file("bin/scripts/" + file); }
  // The two records of startConnectQEV, host-mode connector first: the two
  // children run side by side, so their records may come in either order.
  std::vector<std::string> connectQEVRecords() {
    auto lines = record.lines(2);
    if (lines.size() == 2 && lines[0].find("|-hostMode|") == std::string::npos)
      std::swap(lines[0], lines[1]);
    return lines;
  }

  CompanionDir dir;
  DaemonStandin ipc{nullptr}; // no daemon runs unless a test starts one
  RecordFifo record{dir.file("record")};
  std::string config;
};

TEST_F(CompanionsTest, ArgumentListsAndWaitsByProgram) {
  struct Case {
    int programId;
    const char *file; // installed as the recording script; null: not installed
    int runMode, debugMode;
    uint16_t port;
    int want;
    std::string args; // after the program path
    int64_t waitMs;
  } cases[] = {
      {1105, "chatd", 0, 0, 8800, 0, "|-P|8800|-perMachine", 250},
      {1105, "chatd", 1, 5, 8801, 0, "|-P|8801|-perUser", 250},
      {3, "processor_rc", 1, 3, 6800, 0, "|-configFile|CONFIG|-perUser|-debugMode|3", 2250},
      {3, "processor_rc", 0, 0, 6800, 0, "|-configFile|CONFIG|-perMachine", 2250},
      {1200, "connector_rc", 0, 9, 21800, 0, "|-configFile|CONFIG|-perMachine|-debugMode|9", 2250},
      {1000, "Xvnc", 1, 2, 5900, 0, "", 250},
      {1101, nullptr, 0, 0, 23, -1, "", 0},
      {0, nullptr, 0, 0, 7, -1, "", 0},
      {-1, nullptr, 0, 0, 7, -1, "", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "program " << c.programId << " mode " << c.runMode << " debug " << c.debugMode);
    if (c.file != nullptr)
      dir.install(c.file, "record_args.sh");
    setRunMode(c.runMode);
    setDebugMode(c.debugMode);
    sleptMs = 0;
    ServiceRec service;
    service.programId = c.programId;
    service.port = c.port;
    LogMark mark;
    EXPECT_EQ(launchCompanion(service), c.want);
    setDebugMode(0);
    EXPECT_EQ(sleptMs, c.waitMs);
    if (c.file == nullptr) {
      EXPECT_FALSE(record.anyWithin(200)) << "nothing was started";
      EXPECT_EQ(mark.text(), "") << "no entry for a program without a file";
      continue;
    }
    std::string want = program(c.file) + c.args;
    size_t at = want.find("CONFIG");
    if (at != std::string::npos)
      want.replace(at, 6, config);
    auto lines = record.lines(1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], want);
  }
}

TEST_F(CompanionsTest, RunningDaemonIsNotStartedAgain) {
  dir.install("connector_rc", "record_args.sh");
  dir.install("processor_rc", "record_args.sh");
  ASSERT_TRUE(ipc.start("OrvantaRCConnector"));
  ServiceRec proxy;
  proxy.programId = 1200;
  EXPECT_EQ(launchCompanion(proxy), 0);
  EXPECT_EQ(sleptMs, 0);
  EXPECT_FALSE(record.anyWithin(300)) << "nothing was started";
  // The controller is another daemon: it is started.
  ServiceRec controller;
  controller.programId = 3;
  EXPECT_EQ(launchCompanion(controller), 0);
  EXPECT_EQ(record.lines(1).size(), 1u);
}

// Two tunnels that need the controller at the same moment: the first starts
// it and waits until it runs; the second waits for the first and then finds
// it running. One controller is started.
TEST_F(CompanionsTest, ConcurrentNeedsStartTheControllerOnce) {
  setCompanionSleepForTest(nullptr); // real waits: the daemon must come up
  dir.install("processor_rc", "ipc_daemon.sh");
  EnvGuard standin("COMPANION_STANDIN", standinPath("ipc_daemon_standin").c_str());
  EnvGuard name("COMPANION_DAEMON_NAME", "OrvantaRCController");
  EnvGuard ipcDir("COMPANION_IPC_DIR", ipc.controlDir().c_str());
  std::string port = std::to_string(freeLoopbackPort());
  EnvGuard daemonPort("COMPANION_DAEMON_PORT", port.c_str());
  ServiceRec a, b;
  a.programId = b.programId = 3;
  int ra = -1, rb = -1;
  std::thread first([&] { ra = launchCompanion(a); });
  std::thread second([&] { rb = launchCompanion(b); });
  first.join();
  second.join();
  EXPECT_EQ(ra, 0);
  EXPECT_EQ(rb, 0);
  EXPECT_EQ(isCompanionDaemonRunning("OrvantaRCController"), 1);
  auto lines = record.lines(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_FALSE(record.anyWithin(300)) << "a second controller was started";
  EXPECT_TRUE(killAndWait(std::stoi(lines[0].substr(4))));
}

TEST_F(CompanionsTest, StartConnectQEVPerMachine) {
  dir.install("connector_rc", "record_args.sh");
  setRunMode(0);
  EXPECT_EQ(startConnectToQEVConnectors(), 0);
  auto lines = connectQEVRecords();
  ASSERT_EQ(lines.size(), 2u);
  std::string path = program("connector_rc");
  EXPECT_EQ(lines[0], path + "|-hostMode|-configFile|" + config + "|-perMachine");
  EXPECT_EQ(lines[1], path + "|-connectInetAccess|-configFile|" + config);
  // Neither daemon comes up: every wait runs out (15 s, 250 ms, 15 s, 30 s).
  EXPECT_EQ(sleptMs, 60 * 250 + 250 + 60 * 250 + 60 * 500);
}

TEST_F(CompanionsTest, StartConnectQEVPerUserSharesTwoFreePorts) {
  dir.install("connector_rc", "record_args.sh");
  setRunMode(1);
  setDebugMode(2);
  int r = startConnectToQEVConnectors();
  setDebugMode(0);
  EXPECT_EQ(r, 0);
  auto lines = connectQEVRecords();
  ASSERT_EQ(lines.size(), 2u);
  auto host = splitText(lines[0], '|');
  auto inet = splitText(lines[1], '|');
  ASSERT_EQ(host.size(), 11u) << lines[0];
  ASSERT_EQ(inet.size(), 11u) << lines[1];
  std::string p2 = host[8], p1 = host[10];
  EXPECT_NE(p1, p2);
  EXPECT_GT(std::stoi(p1), 0);
  EXPECT_GT(std::stoi(p2), 0);
  std::string path = program("connector_rc");
  EXPECT_EQ(lines[0], path + "|-hostMode|-configFile|" + config + "|-debugMode|2|-perUser|" +
                          "-transportPort|" + p2 + "|-commandSvcPort|" + p1);
  EXPECT_EQ(lines[1], path + "|-connectInetAccess|-configFile|" + config + "|-debugMode|2|" +
                          "-perUser|-proxySvcPort|" + p2 + "|-commandSvcPort|" + p1);
}

TEST_F(CompanionsTest, StartConnectQEVWithoutTheProgramFails) {
  setRunMode(0);
  EXPECT_EQ(startConnectToQEVConnectors(), -1);
  EXPECT_FALSE(record.anyWithin(200));
}

// A circuit whose server is missing waits for its companion and its retries
// on a helper thread: the tunnel's other circuits go on meanwhile.
class CompanionCircuitTest : public CompanionsTest {
protected:
  void SetUp() override {
    CompanionsTest::SetUp();
    setCompanionSleepForTest(nullptr); // the launch's own waits are real here
    resetEngineCallbacks();
    engineCallbacks().launchCompanion = launchCompanion;
    engineCallbacks().sendRemoteUserMessage = recordNotice;
    notices = 0;
  }
  void TearDown() override {
    resetEngineCallbacks();
    CompanionsTest::TearDown();
  }
  static void recordNotice(const char *, const char *, uint32_t, int kind) {
    notices += kind == 3 ? 100 : 1;
  }
  static inline std::atomic<int> notices{0};
  EchoServer echo;
};

int64_t nowMs() { return monotonicMs(); }

// A port on 127.0.0.1 that refuses connections for as long as the test
// holds it: bound, never listening, so no other test can take it. A
// companion that binds with SO_REUSEADDR (the stand-in servers do) can still
// listen on it.
struct RefusingPort {
  RefusingPort() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
      port = ntohs(addr.sin_port);
  }
  ~RefusingPort() { ::close(fd); }
  int fd = -1;
  uint16_t port = 0;
};

TEST_F(CompanionCircuitTest, WaitingForAMissingServiceDoesNotHoldUpOtherCircuits) {
  dir.install("telnetd", "record_args.sh"); // starts, but no server comes up
  constexpr int kDelayMs = 500;
  RefusingPort missing;
  EnginePair pair;
  pair.hostTable[13].port = static_cast<uint16_t>(echo.port());
  pair.hostTable[1].port = static_cast<uint16_t>(echo.port());
  pair.hostTable[3].port = missing.port;
  pair.hostTable[3].programId = 1101;
  pair.hostTable[3].connectDelay = kDelayMs;
  int echoPort = pair.listen(13);
  int telnetPort = pair.listen(3);
  pair.listen(1);
  ASSERT_TRUE(pair.start());

  int chat = connectLocal(echoPort);
  ASSERT_GE(chat, 0);
  char buf[16] = "round trip 0123";
  ASSERT_TRUE(writeAllFd(chat, buf, sizeof buf));
  ASSERT_TRUE(readExactFd(chat, buf, sizeof buf)) << "the echo circuit works";

  int64_t opened = nowMs();
  int telnet = connectLocal(telnetPort);
  ASSERT_GE(telnet, 0);
  // Round trips on the echo circuit until the telnet open is refused.
  std::vector<int64_t> trips;
  bool refused = false;
  while (!refused && nowMs() - opened < 20000) {
    int64_t before = nowMs();
    ASSERT_TRUE(writeAllFd(chat, buf, sizeof buf, 2000));
    ASSERT_TRUE(readExactFd(chat, buf, sizeof buf, 2000));
    trips.push_back(nowMs() - before);
    pollfd p{telnet, POLLIN, 0};
    if (::poll(&p, 1, 0) == 1) {
      char c;
      refused = ::read(telnet, &c, 1) <= 0;
    }
  }
  int64_t waited = nowMs() - opened;
  EXPECT_TRUE(refused) << "the open ends in a refusal";
  ASSERT_GT(trips.size(), 100u);
  std::sort(trips.begin(), trips.end());
  RecordProperty("round_trips", static_cast<int>(trips.size()));
  RecordProperty("p99_ms", static_cast<int>(trips[trips.size() * 99 / 100]));
  RecordProperty("max_ms", static_cast<int>(trips.back()));
  RecordProperty("waited_ms", static_cast<int>(waited));
  // A tunnel thread that waited with the circuit would stall a round trip
  // for a whole connect delay; a loaded machine's scheduler only for a few
  // ms now and then.
  EXPECT_LT(trips[trips.size() * 99 / 100], 50) << "over " << trips.size() << " round trips";
  EXPECT_LT(trips.back(), kDelayMs / 2) << "over " << trips.size() << " round trips";
  // The waits were kept for the telnet circuit: one delay after the
  // launch, then five retries each followed by a delay.
  EXPECT_GE(waited, 6 * kDelayMs);
  auto lines = record.lines(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], program("telnetd")) << "the companion was started once, without arguments";
  EXPECT_EQ(notices, 101) << "one problem notice, then one failure notice";
  ::close(telnet);
  ::close(chat);
  EXPECT_TRUE(pair.hostThread->waitEnded(10000));
}

TEST_F(CompanionCircuitTest, CompanionThatStartsTheServerOpensTheCircuit) {
  dir.install("chatd", "echo_server.sh");
  RefusingPort chatPort;
  EnginePair pair;
  pair.hostTable[1].port = static_cast<uint16_t>(echo.port());
  pair.hostTable[7].port = chatPort.port;
  pair.hostTable[7].programId = 1105;
  pair.hostTable[7].connectDelay = 200;
  int port = pair.listen(7);
  pair.listen(1);
  ASSERT_TRUE(pair.start());
  int fd = connectLocal(port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(writeAllFd(fd, "hello chat", 10));
  char back[10];
  ASSERT_TRUE(readExactFd(fd, back, 10, 10000)) << "the circuit opened after the retries";
  EXPECT_EQ(std::string(back, 10), "hello chat");
  EXPECT_EQ(notices, 1) << "only the problem notice";
  auto lines = record.lines(1);
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_EQ(lines[0].rfind("pid ", 0), 0u);
  ::close(fd);
  EXPECT_TRUE(pair.hostThread->waitEnded(10000));
  EXPECT_TRUE(killAndWait(std::stoi(lines[0].substr(4))));
}

// The peer gives up on a circuit while its connect is in progress: the close
// is answered at once, and the abandoned connect never opens it.
TEST_F(CompanionCircuitTest, CircuitClosedWhileConnectingIsAnsweredAtOnce) {
  dir.install("Xvnc", "record_args.sh");
  RefusingPort missing;
  auto table = makeTestServiceTable(SERVICE_MODE_CONNECT);
  table[2].port = missing.port;
  table[2].programId = 1000;
  table[2].connectDelay = 2000;
  ScriptedPeer peer;
  TunnelSettingsRec settings = testTunnelSettings(0);
  TunnelRec *host =
      initConnectTunnel(nullptr, std::move(table), kServiceTableSize, &settings, peer.engineFd());
  ASSERT_NE(host, nullptr);
  host->authorized = 1;
  host->hostPermissions = 0x3fff;
  EngineThread engine(host);
  // However the test ends, the peer hangs up first, so the engine ends.
  std::unique_ptr<ScriptedPeer, void (*)(ScriptedPeer *)> hangUp(
      &peer, [](ScriptedPeer *p) { ::shutdown(p->fd(), SHUT_RDWR); });
  peer.send(TP_OPEN_VC, 0, {std::byte{0}});
  ASSERT_TRUE(peer.expect(TP_VC_OPENED, 0));
  peer.send(TP_OPEN_VC, 3, {std::byte{2}});
  ASSERT_TRUE(peer.sync()) << "the loop answers while the circuit connects";
  ASSERT_EQ(record.lines(1).size(), 1u) << "the companion is being started";
  int64_t before = nowMs();
  peer.sendClose(TP_CLOSE_VC, 3, 1, "client gone");
  ASSERT_TRUE(peer.expect(TP_VC_CLOSED, 3, nullptr, nullptr, 1500));
  EXPECT_LT(nowMs() - before, 1000) << "not after the connect delay";
  EXPECT_FALSE(peer.expect(TP_VC_OPENED, 3, nullptr, nullptr, 2500));
  EXPECT_EQ(peer.seen(TP_VC_CLOSED), 1);
  hangUp.reset();
  EXPECT_TRUE(engine.waitEnded(10000));
}

} // namespace
