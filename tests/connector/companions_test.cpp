// Tests of companion programs and of the action startConnectQEV, with real
// child programs: stand-in scripts installed under the product's file names
// that record how they were started, and a stand-in that becomes a daemon.
#include "connector/peers/companions.h"

#include <atomic>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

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
  std::string port = std::to_string(findFreePort(kLoopbackAddressNum, 0));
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
  auto lines = record.lines(2);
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
  auto lines = record.lines(2);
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

} // namespace
