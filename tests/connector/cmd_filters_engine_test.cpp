// The session decision end to end: a host-type and a remote-type engine over
// TLS on 127.0.0.1, the controller stand-in on the host's command service and
// the manager stand-in on the remote side's command listener.
#include <csignal>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/wait.h>
#include <unistd.h>

#include "connector/base/connector_settings.h"
#include "connector/engine/tunnel_registry.h"
#include "connector/filters/cmd_filters.h"
#include "connector/filters/filters.h"
#include "support/engine_fixture.h"
#include "support/ipc_fixtures.h"
#include "support/test_certs.h"
#include "utils/common/error_log.h"

namespace {

std::mutex eventsMutex;
std::vector<std::pair<int, std::string>> events; // guarded by eventsMutex

void recordEvent(int eventId, const char *text) {
  std::lock_guard lock(eventsMutex);
  events.emplace_back(eventId, text);
}

/// All output lines of a stand-in until it ends (bounded), then its status.
int finish(ChildProcess &child, std::vector<std::string> &lines) {
  for (std::string line; !(line = child.readLine(15000)).empty();)
    lines.push_back(line);
  int status = child.wait(15000);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool hasLine(const std::vector<std::string> &lines, const std::string &want) {
  return std::find(lines.begin(), lines.end(), want) != lines.end();
}

class CmdFiltersEngineTest : public testing::Test {
protected:
  void SetUp() override {
    logToDir(dir);
    setDefaultConnectorSettings();
    setShowAllowSessionDialog(1);
    setAllowSysLogMask(1);
    {
      std::lock_guard lock(eventsMutex);
      events.clear();
    }
    setSessionEventObserverForTest(recordEvent);
    installFilterCallbacks(engineCallbacks());
  }
  void TearDown() override {
    // The engines call the callbacks until they end: reset them only after.
    remoteThread.reset();
    hostThread.reset();
    resetEngineCallbacks();
    setSessionEventObserverForTest(nullptr);
    setDefaultConnectorSettings();
    SSL_CTX_free(sctx);
    SSL_CTX_free(cctx);
  }

  /// Starts the controller with |controllerArgs|, then both engines.
  void start(std::vector<std::string> controllerArgs) {
    controllerArgs.insert(controllerArgs.begin(), standinPath("controller_standin"));
    ASSERT_TRUE(controller.start(controllerArgs));
    std::string line = controller.readLine(10000);
    ASSERT_EQ(line.rfind("listening ", 0), 0u) << line;
    int controllerPort = std::stoi(line.substr(10));
    sctx = makeTestServerCtx(getTestCerts());
    cctx = makeTestClientCtx(getTestCerts());
    SSL *server = nullptr, *client = nullptr;
    ASSERT_TRUE(makeTlsPair(sctx, cctx, &server, &client));
    auto hostTable = makeTestServiceTable(SERVICE_MODE_CONNECT);
    hostTable[1].port = static_cast<uint16_t>(controllerPort);
    auto remoteTable = makeTestServiceTable(SERVICE_MODE_LISTEN);
    commandPort = openTestListener(remoteTable[1]);
    proxyPort = openTestListener(remoteTable[6]);
    TunnelSettingsRec hostSettings = testTunnelSettings(0);
    TunnelSettingsRec remoteSettings = testTunnelSettings(1);
    host = initConnectTunnel(server, std::move(hostTable), kServiceTableSize, &hostSettings);
    remote = initConnectTunnel(client, std::move(remoteTable), kServiceTableSize, &remoteSettings);
    hostThread = std::make_unique<EngineThread>(host);
    remoteThread = std::make_unique<EngineThread>(remote);
  }

  /// The host tunnel's public fields, read the way other threads read them.
  TunnelPublicInfo hostInfo() {
    TunnelPublicInfo info;
    for (int cursor = 0; cursor != -1;) {
      TunnelPublicInfo slot;
      TunnelRec *t = getNextConnectTunnel(cursor, &slot);
      if (t == host)
        info = slot;
    }
    return info;
  }

  TempDir dir;
  EchoServer echo;
  ChildProcess controller, manager;
  SSL_CTX *sctx = nullptr, *cctx = nullptr;
  TunnelRec *host = nullptr, *remote = nullptr;
  int commandPort = 0, proxyPort = 0;
  std::unique_ptr<EngineThread> hostThread, remoteThread;
};

} // namespace

TEST_F(CmdFiltersEngineTest, AcceptedSessionAuthorizesAndRetargetsTheProxy) {
  setNouserHostPermissions(0x0026);
  start({"--proxy", "127.0.0.1:" + std::to_string(echo.port())});
  ASSERT_TRUE(manager.start({standinPath("manager_standin"), "--port", std::to_string(commandPort),
                             "--user", "bob", "--password", "pw", "--reason", "printer"}));
  std::vector<std::string> said;
  const std::string wantAddress =
      "address type=18 port=" + std::to_string(proxyPort) + " ip=127.0.0.1";
  for (std::string line; (line = manager.readLine(15000)) != "";) {
    said.push_back(line);
    if (line.rfind("address ", 0) == 0)
      break;
  }
  EXPECT_TRUE(hasLine(said, "result 1"));
  // The manager learns the remote side's own proxy listener, not the host's.
  ASSERT_TRUE(hasLine(said, wantAddress));
  // The command circuit is still open: the host tunnel is live and decided.
  TunnelPublicInfo info = hostInfo();
  EXPECT_EQ(info.hostPermissions, 0x0026u);
  EXPECT_EQ(info.remoteUser, "bob");
  {
    std::lock_guard lock(eventsMutex);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, 204);
    EXPECT_NE(events[0].second.find("by Orvanta Manager Remote user bob for reason \"printer\" "
                                    "with permissions = 38 (0x26)."),
              std::string::npos);
  }
  // The host's proxy entry now points where the controller said: a client of
  // the remote proxy listener reaches the echo server through the tunnel.
  EXPECT_TRUE(echoesPing(proxyPort));
  // The manager hangs up: the controller's connection ends, then the tunnels.
  ::kill(manager.pid(), SIGTERM);
  std::vector<std::string> heard;
  EXPECT_EQ(finish(controller, heard), 0);
  EXPECT_TRUE(hasLine(heard, "recv type=42 length=" + std::to_string(28 + 10 + 11)));
  EXPECT_TRUE(hasLine(heard, "user bob"));
  EXPECT_TRUE(hasLine(heard, "closed"));
  EXPECT_TRUE(remoteThread->waitEnded(10000));
  EXPECT_TRUE(hostThread->waitEnded(10000));
}

TEST_F(CmdFiltersEngineTest, RejectedSessionClosesTheCommandCircuit) {
  setNouserHostPermissions(0);
  start({});
  ASSERT_TRUE(manager.start({standinPath("manager_standin"), "--port", std::to_string(commandPort),
                             "--user", "bob", "--password", "pw"}));
  std::vector<std::string> said;
  finish(manager, said);
  // The answer still arrives, then the circuit closes and the tunnels end.
  EXPECT_TRUE(hasLine(said, "result 1"));
  EXPECT_TRUE(hasLine(said, "closed"));
  std::vector<std::string> heard;
  EXPECT_EQ(finish(controller, heard), 0);
  EXPECT_TRUE(hasLine(heard, "closed"));
  EXPECT_TRUE(remoteThread->waitEnded(10000));
  EXPECT_TRUE(hostThread->waitEnded(10000));
  std::lock_guard lock(eventsMutex);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, 205);
  EXPECT_NE(events[0].second.find("REJECTED session request by Orvanta Manager Remote user bob."),
            std::string::npos);
}

TEST_F(CmdFiltersEngineTest, AuthenticateOnlyClosesAfterTheReply) {
  setAuthenticateOnly(1);
  start({});
  ASSERT_TRUE(manager.start({standinPath("manager_standin"), "--port", std::to_string(commandPort),
                             "--user", "bob", "--password", "pw"}));
  std::vector<std::string> said;
  EXPECT_EQ(finish(manager, said), 3) << "no result before the close";
  std::vector<std::string> heard;
  finish(controller, heard);
  EXPECT_TRUE(hasLine(heard, "user bob")) << "the reply reached the controller first";
  EXPECT_TRUE(remoteThread->waitEnded(10000));
  EXPECT_TRUE(hostThread->waitEnded(10000));
  std::lock_guard lock(eventsMutex);
  EXPECT_TRUE(events.empty()) << "no session was decided";
}

TEST_F(CmdFiltersEngineTest, RequestSessionReturnsOnceAcceptedAndTheSessionStaysOpen) {
  // The way scripts use the stand-ins: a controller that accepts every
  // request, and a manager that returns as soon as the session is open.
  start({"--accept-all"});
  ASSERT_TRUE(manager.start({standinPath("manager_standin"), "--port", std::to_string(commandPort),
                             "--request-session"}));
  int status = manager.wait(15000);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Its child still holds the command circuit: the tunnel lives, authorized.
  TunnelPublicInfo info = hostInfo();
  EXPECT_EQ(info.hostPermissions, 0x3fffu);
  EXPECT_EQ(info.remoteUser, "support");
  EXPECT_FALSE(hostThread->ended());
  EXPECT_EQ(::kill(controller.pid(), 0), 0) << "an accept-all controller keeps serving";
  // End the tunnels from outside, as a shutdown does; the manager's child
  // then sees its connection close and ends too.
  dropActiveConnections();
  EXPECT_TRUE(remoteThread->waitEnded(10000));
  EXPECT_TRUE(hostThread->waitEnded(10000));
}
