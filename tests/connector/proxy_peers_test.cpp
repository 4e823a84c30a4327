// The proxy clients against real proxies started on 127.0.0.1: dante
// (SOCKS V5 and V4), microsocks (SOCKS V5 with user name and password) and
// tinyproxy (HTTP CONNECT with Basic authorization). Each test skips when its
// program is not installed.
#include <gtest/gtest.h>

#include <cstdint>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "connector/transport/http_proxy_client.h"
#include "connector/transport/socks_client.h"
#include "support/ipc_fixtures.h"
#include "support/proxy_fixtures.h"
#include "utils/common/error_log.h"
#include "utils/common/sockets.h"

namespace {

// Given to both authenticating proxies and to their clients. TearDown and the Basic authorization
// test search the logs for it, so any client log line that echoed a credential fails the test.
constexpr char kPassword[] = "s3cret-Pw";

// Each test gets a fresh log directory and a loopback listener that receives every proxied
// connection. The dante and tinyproxy configurations let traffic through to that listener's port
// and to no other.
class ProxyPeersTest : public ::testing::Test {
protected:
  // Logging has to point at dir_ before any client call so that readLog sees every message.
  // listenOnLoopback reports the port it chose through targetPort_.
  void SetUp() override {
    setDebugMode(0);
    logToDir(dir_);
    targetListener_ = listenOnLoopback(&targetPort_);
    ASSERT_NE(targetListener_, -1);
  }
  // Runs after every test, skipped ones included, and requires that no log line ever carried the
  // password.
  void TearDown() override {
    if (targetListener_ != -1)
      ::close(targetListener_);
    EXPECT_EQ(readLog(dir_).find(kPassword), std::string::npos);
  }

  // The pointer-to-member picks which settings block, socks or hProxy, gets the proxy's address,
  // so one helper serves both clients. The other block keeps its defaults, and the transport
  // timeout is 5000.
  ConnectWalkRec walkVia(ProxySettingsRec ConnectWalkRec::*which, unsigned short proxyPort) {
    ConnectWalkRec walk;
    walk.settings.transportTimeout = 5000;
    ProxySettingsRec &proxy = walk.*which;
    proxy.mode = PROXY_MODE_ONLY;
    proxy.host = "127.0.0.1";
    proxy.port = proxyPort;
    return walk;
  }

  // Proves the connection reaches the target and carries bytes both ways
  // untouched: nothing of the proxy's reply is left in front of them.
  void expectTransparent(int sock) {
    // A socket of zero or below stops the check here, and that includes the -1 the clients return
    // on failure.
    ASSERT_GT(sock, 0);
    // Waits at most 5 seconds for the proxy's onward connection, so a proxy that never connects
    // fails the test instead of blocking in accept.
    pollfd p{targetListener_, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    int served = ::accept(targetListener_, nullptr, nullptr);
    ASSERT_NE(served, -1);
    // The receive timeout bounds recvExact on the target side in the same way.
    timeval bound{5, 0};
    ::setsockopt(served, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    // MSG_NOSIGNAL makes a send to a peer that already closed fail, rather than raise a SIGPIPE
    // that would kill the test binary.
    ASSERT_EQ(::send(sock, "ping", 4, MSG_NOSIGNAL), 4);
    char buffer[8] = {};
    ASSERT_EQ(recvExact(served, buffer, 4, "test", -1), 4);
    EXPECT_EQ(std::string(buffer, 4), "ping");
    ASSERT_EQ(::send(served, "pong", 4, MSG_NOSIGNAL), 4);
    // If any byte of the proxy's handshake reply were still unread on the client socket, these
    // four bytes would not be "pong".
    ASSERT_EQ(recvExact(sock, buffer, 4, "test", -1), 4);
    EXPECT_EQ(std::string(buffer, 4), "pong");
    ::close(served);
    ::close(sock);
  }

  // EXPECT rather than ASSERT, so the path comes back even when the write failed.
  std::string writeConfig(const std::string &name, const std::string &text) {
    const std::string path = dir_.file(name);
    EXPECT_TRUE(writeFileText(path, text));
    return path;
  }

  // dante passing CONNECT to the target port only, without authentication.
  std::unique_ptr<RealProxy> startDante(unsigned short port) {
    const std::string conf = writeConfig(
        "danted.conf", "logoutput: " + dir_.file("danted.log") +
                           "\ninternal: 127.0.0.1 port = " + std::to_string(port) +
                           "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n"
                           "user.privileged: root\nuser.unprivileged: nobody\n"
                           "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                           "socks pass { from: 127.0.0.0/8 to: 127.0.0.1/32 port = " +
                           std::to_string(targetPort_) +
                           "\n  command: connect\n  log: error }\n"
                           "socks block { from: 0.0.0.0/0 to: 0.0.0.0/0\n  log: error }\n");
    // Callers check ok() before they use the proxy.
    return std::make_unique<RealProxy>(
        std::vector<std::string>{"danted", "-f", conf, "-p", dir_.file("danted.pid")}, port);
  }

  // ConnectPort confines CONNECT to targetPort_, which is what yields the 403 for targetPort_ + 1.
  // The BasicAuth line for alice is added only when withAuth is set.
  std::unique_ptr<RealProxy> startTinyproxy(unsigned short port, bool withAuth) {
    std::string text = "Port " + std::to_string(port) +
                       "\nListen 127.0.0.1\nAllow 127.0.0.1\nConnectPort " +
                       std::to_string(targetPort_) + "\nLogFile \"" + dir_.file("tp.log") + "\"\n";
    if (withAuth)
      text += std::string("BasicAuth alice ") + kPassword + "\n";
    const std::string conf = writeConfig("tinyproxy.conf", text);
    return std::make_unique<RealProxy>(std::vector<std::string>{"tinyproxy", "-d", "-c", conf},
                                       port);
  }

  // This microsocks requires user bob with kPassword, so a client that offers no credentials is
  // refused.
  std::unique_ptr<RealProxy> startMicrosocks(unsigned short port) {
    return std::make_unique<RealProxy>(std::vector<std::string>{"microsocks", "-i", "127.0.0.1",
                                                                "-p", std::to_string(port), "-u",
                                                                "bob", "-P", kPassword},
                                       port);
  }

  TempDir dir_;
  // Stays -1 until SetUp opens the listener, which is how TearDown knows whether to close it.
  int targetListener_ = -1;
  unsigned short targetPort_ = 0;
};

// The do/while(0) wrapper makes the macro a single statement. GTEST_SKIP returns from the test
// body, so nothing after it runs.
#define SKIP_WITHOUT(program)                                                                      \
  do {                                                                                             \
    if (!haveProgram(program))                                                                     \
      GTEST_SKIP() << program << " is not installed";                                              \
  } while (0)

TEST_F(ProxyPeersTest, DanteSocksV5) {
  SKIP_WITHOUT("danted");
  const unsigned short port = freeLoopbackPort();
  auto dante = startDante(port);
  ASSERT_TRUE(dante->ok());
  // By address (type 01) and by name (type 03, resolved by the proxy).
  for (const char *target : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(target);
    // A fresh walk for each target, so each pass connects anew and walk.socket reflects only this
    // attempt.
    ConnectWalkRec walk = walkVia(&ConnectWalkRec::socks, port);
    const int sock = socksConnect(walk, target, targetPort_);
    // The client records the socket it returns in walk.socket.
    EXPECT_EQ(walk.socket, sock);
    expectTransparent(sock);
  }
  // The whole run, both targets together, must log no error.
  EXPECT_EQ(readLog(dir_).find("Error"), std::string::npos) << readLog(dir_);
}

TEST_F(ProxyPeersTest, DanteSocksV4) {
  SKIP_WITHOUT("danted");
  const unsigned short port = freeLoopbackPort();
  auto dante = startDante(port);
  ASSERT_TRUE(dante->ok());
  // Calling negotiateV4Outbound on a plain connection exercises the V4 exchange alone, whereas
  // socksConnect starts with V5. bob is sent as the V4 user id.
  ProxySettingsRec socks;
  socks.user = "bob";
  const int sock = connectToLoopback(port);
  ASSERT_NE(sock, -1);
  expectTransparent(negotiateV4Outbound(sock, socks, "127.0.0.1", targetPort_));
}

TEST_F(ProxyPeersTest, DanteRefusesABlockedPort) {
  SKIP_WITHOUT("danted");
  const unsigned short port = freeLoopbackPort();
  auto dante = startDante(port);
  ASSERT_TRUE(dante->ok());
  ConnectWalkRec walk = walkVia(&ConnectWalkRec::socks, port);
  // targetPort_ + 1 misses dante's pass rule and hits the block rule.
  EXPECT_EQ(socksConnect(walk, "127.0.0.1", uint16_t(targetPort_ + 1)), -1);
  EXPECT_EQ(walk.socket, -1);
  // V5 refused, then V4 on a new connection refused too.
  const std::string text = readLog(dir_);
  // Cause 2 is the SOCKS V5 reply for a connection the ruleset forbids, and 91 is the SOCKS V4
  // reply for a rejected request.
  EXPECT_NE(text.find("V5 connect request failed with cause code: 2."), std::string::npos) << text;
  EXPECT_NE(text.find("V4 connect request failed with cause code: 91."), std::string::npos) << text;
}

TEST_F(ProxyPeersTest, MicrosocksUserPassword) {
  SKIP_WITHOUT("microsocks");
  const unsigned short port = freeLoopbackPort();
  auto microsocks = startMicrosocks(port);
  ASSERT_TRUE(microsocks->ok());
  ConnectWalkRec walk = walkVia(&ConnectWalkRec::socks, port);
  walk.socks.user = "bob";
  walk.socks.pwd = kPassword;
  expectTransparent(socksConnect(walk, "127.0.0.1", targetPort_));
  EXPECT_EQ(readLog(dir_).find("Error"), std::string::npos) << readLog(dir_);
}

TEST_F(ProxyPeersTest, MicrosocksWithoutCredentialsFallsBackToV4AndFails) {
  SKIP_WITHOUT("microsocks");
  const unsigned short port = freeLoopbackPort();
  auto microsocks = startMicrosocks(port);
  ASSERT_TRUE(microsocks->ok());
  ConnectWalkRec walk = walkVia(&ConnectWalkRec::socks, port);
  EXPECT_EQ(socksConnect(walk, "127.0.0.1", targetPort_), -1);
  // With no credentials offered to this proxy, the exchange has to end with error -1607 from
  // negotiateUserPwdAuth.
  EXPECT_NE(readLog(dir_).find("-1607:negotiateUserPwdAuth"), std::string::npos);
}

TEST_F(ProxyPeersTest, MicrosocksWrongPasswordEndsTheProcess) {
  SKIP_WITHOUT("microsocks");
  const unsigned short port = freeLoopbackPort();
  auto microsocks = startMicrosocks(port);
  ASSERT_TRUE(microsocks->ok());
  // EXPECT_EXIT runs the block in a child process because a rejected password ends the process.
  // The exit status keeps only the low byte of -1606, so the expected code is uint8_t(-1606) =
  // 186.
  EXPECT_EXIT(
      {
        ConnectWalkRec walk = walkVia(&ConnectWalkRec::socks, port);
        walk.socks.user = "bob";
        walk.socks.pwd = "wrong";
        socksConnect(walk, "127.0.0.1", targetPort_);
      },
      ::testing::ExitedWithCode(uint8_t(-1606)), "");
  // The child's message is still there after it exits because it was written to a file in dir_.
  EXPECT_NE(readLog(dir_).find("rejected authentication for: bob."), std::string::npos);
}

TEST_F(ProxyPeersTest, TinyproxyWithoutAuthorization) {
  SKIP_WITHOUT("tinyproxy");
  const unsigned short port = freeLoopbackPort();
  auto tinyproxy = startTinyproxy(port, false);
  ASSERT_TRUE(tinyproxy->ok());
  ConnectWalkRec walk = walkVia(&ConnectWalkRec::hProxy, port);
  const int sock = httpProxyConnect(walk, "127.0.0.1", targetPort_);
  EXPECT_EQ(walk.socket, sock);
  expectTransparent(sock);
}

TEST_F(ProxyPeersTest, TinyproxyBasicAuthorization) {
  SKIP_WITHOUT("tinyproxy");
  const unsigned short port = freeLoopbackPort();
  auto tinyproxy = startTinyproxy(port, true);
  ASSERT_TRUE(tinyproxy->ok());
  // wantStatus is searched for as a substring of the log, with spaces around the code so that the
  // same digits elsewhere in the log cannot match.
  struct Case {
    const char *name;
    std::optional<std::string> user, pwd;
    uint16_t targetOffset;
    const char *wantStatus; // "" for a granted connection
  };
  // Missing credentials draw 407, a wrong password draws 401, and targetPort_ + 1 draws the 403
  // that ConnectPort causes.
  const Case cases[] = {
      {"right password", "alice", kPassword, 0, ""},
      {"no credentials", std::nullopt, std::nullopt, 0, " 407 "},
      {"wrong password", "alice", "wrong", 0, " 401 "},
      {"port not allowed", "alice", kPassword, 1, " 403 "},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A separate log directory for each case keeps one case's status line from satisfying the next
    // case's search.
    TempDir caseDir;
    logToDir(caseDir);
    ConnectWalkRec walk = walkVia(&ConnectWalkRec::hProxy, port);
    walk.hProxy.user = c.user;
    walk.hProxy.pwd = c.pwd;
    const int sock = httpProxyConnect(walk, "127.0.0.1", uint16_t(targetPort_ + c.targetOffset));
    const std::string text = readLog(caseDir);
    // Checked for every case, including the ones that sent the password.
    EXPECT_EQ(text.find(kPassword), std::string::npos);
    if (std::string(c.wantStatus).empty()) {
      expectTransparent(sock);
    } else {
      EXPECT_EQ(sock, -1);
      EXPECT_NE(text.find(c.wantStatus), std::string::npos) << text;
    }
  }
}

TEST_F(ProxyPeersTest, ProxyNotListening) {
  for (auto which : {&ConnectWalkRec::socks, &ConnectWalkRec::hProxy}) {
    // Nothing listens on this port, so each client must fail while connecting to the proxy and
    // leave walk.socket at -1.
    ConnectWalkRec walk = walkVia(which, refusedLoopbackPort());
    const int sock = which == &ConnectWalkRec::socks
                         ? socksConnect(walk, "127.0.0.1", targetPort_)
                         : httpProxyConnect(walk, "127.0.0.1", targetPort_);
    EXPECT_EQ(sock, -1);
    EXPECT_EQ(walk.socket, -1);
  }
  const std::string text = readLog(dir_);
  // Each client logs its own error code and the proxy host it tried.
  EXPECT_NE(text.find("-1604:socksInternalConnectToProxyServer:Could not connect to SOCKS V4 or V5 "
                      "proxy server at host port: 127.0.0.1"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("-1624:hproxyInternalConnectToProxyServer:Could not connect to HTTP proxy "
                      "server at host port: 127.0.0.1"),
            std::string::npos)
      << text;
}

} // namespace
