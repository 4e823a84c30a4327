// TLS client tunnels and connect threads: a tunnel made by the client to a
// listening test engine carries data, the walk's second host is used when the
// first is refused, the retry schedule with an injected sleep and draw, a
// prompt end at shutdown, and failed or stalled handshakes as failed attempts.
// Everything stays on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "connector/base/connect_groups.h"
#include "connector/base/connector_settings.h"
#include "connector/base/process_state.h"
#include "connector/base/service_table.h"
#include "connector/engine/forwarding.h"
#include "connector/engine/tunnel_registry.h"
#include "connector/peers/broadcast.h"
#include "connector/process/exit_path.h"
#include "connector/transport/connect_threads.h"
#include "connector/transport/listen_transport.h"
#include "connector/transport/tls_context.h"
#include "support/engine_fixture.h"
#include "support/ipc_fixtures.h"
#include "support/proxy_fixtures.h"
#include "support/test_certs.h"
#include "utils/common/error_log.h"
#include "utils/common/identity.h"
#include "utils/common/paths.h"
#include "utils/common/system_log.h"

namespace {

// --- Injected sleep, draw and tunnel observer --------------------------------

std::mutex gSleepMutex;
std::vector<int64_t> gSleeps;    // every sleep asked for, in microseconds
bool gStopOnSleep = false;       // the first sleep sets shutdownFlag
int gReadyPipe[2] = {-1, -1};    // the client tunnel's echo listener port
int gReadyTunnelFd = -1;         // the client tunnel's transport descriptor
int gSleepingPipe[2] = {-1, -1}; // written when a real sleep begins
int gDrawValue = 0;

void recordSleep(int64_t micros) {
  std::lock_guard<std::mutex> lock(gSleepMutex);
  gSleeps.push_back(micros);
  if (gStopOnSleep)
    setShutdownFlag(1);
}

void announceThenSleep(int64_t micros) {
  const char byte = 's';
  EXPECT_EQ(::write(gSleepingPipe[1], &byte, 1), 1);
  sleepMicrosUntilShutdown(micros);
}

int scriptedDraw() { return gDrawValue; }

void reportEchoPort(TunnelRec &tunnel) {
  gReadyTunnelFd = tunnel.conn.fd;
  const uint16_t port = tunnel.serviceTable[13].port;
  EXPECT_EQ(::write(gReadyPipe[1], &port, sizeof port), ssize_t(sizeof port));
}

bool waitReadable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeoutMs) == 1;
}

// --- A listening test engine --------------------------------------------------

// Accepts one connection on 127.0.0.1, runs the TLS server handshake with
// |ctx| and then a host-side tunnel whose echo service reaches |echoPort|.
// The session decision is granted here, as it would be by the host user.
class TlsTunnelServer {
public:
  TlsTunnelServer(SSL_CTX *ctx, int echoPort) : ctx_(ctx), echoPort_(echoPort) {
    listen_ = listenOnLoopback(&port_);
    EXPECT_NE(listen_, -1);
    thread_ = std::thread([this] { run(); });
  }
  ~TlsTunnelServer() {
    finish();
    ::close(listen_);
  }
  uint16_t port() const { return port_; }
  // Waits for the server's tunnel to end (the client's end does not wait for
  // it) and tells whether it ran to its end.
  bool finish() {
    if (thread_.joinable())
      thread_.join();
    return ran_;
  }

private:
  void run() {
    if (!waitReadable(listen_, 10000))
      return;
    const int fd = ::accept(listen_, nullptr, nullptr);
    if (fd < 0)
      return;
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL *ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      ::close(fd);
      return;
    }
    auto table = makeTestServiceTable(SERVICE_MODE_CONNECT);
    table[13].port = uint16_t(echoPort_);
    TunnelSettingsRec settings = testTunnelSettings(0);
    TunnelRec *tunnel = initConnectTunnel(ssl, std::move(table), kServiceTableSize, &settings);
    tunnel->authorized = 1;
    setTunnelHostPermissions(*tunnel, PERM_ECHO); // discovery may read it now
    doForwarding(tunnel);
    ran_ = true;
  }
  SSL_CTX *ctx_;
  int echoPort_;
  uint16_t port_ = 0;
  int listen_ = -1;
  bool ran_ = false;
  std::thread thread_;
};

// A small HTTP CONNECT proxy: refuses requests for |refusedHost| (403) and
// relays the others to 127.0.0.1 at the requested port, one at a time.
class ConnectRelay {
public:
  ConnectRelay(std::string refusedHost, int connections)
      : refusedHost_(std::move(refusedHost)), connections_(connections) {
    listen_ = listenOnLoopback(&port_);
    EXPECT_NE(listen_, -1);
    thread_ = std::thread([this] { run(); });
  }
  ~ConnectRelay() {
    thread_.join();
    ::close(listen_);
  }
  uint16_t port() const { return port_; }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

private:
  void run() {
    for (int n = 0; n < connections_ && waitReadable(listen_, 10000); ++n) {
      const int client = ::accept(listen_, nullptr, nullptr);
      if (client >= 0)
        serve(client);
    }
  }
  void serve(int client) {
    std::string request;
    char c = 0;
    while (request.find("\r\n\r\n") == std::string::npos && waitReadable(client, 5000) &&
           ::read(client, &c, 1) == 1)
      request += c;
    const std::string line = request.substr(0, request.find("\r\n"));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(line);
    }
    char host[256] = "";
    int port = 0;
    if (std::sscanf(line.c_str(), "CONNECT %255[^:]:%d", host, &port) != 2 ||
        refusedHost_ == host) {
      (void)writeAllFd(client, "HTTP/1.0 403 Forbidden\r\n\r\n", 26);
      ::close(client);
      return;
    }
    const int target = connectLocal(port);
    const char granted[] = "HTTP/1.0 200 Connection established\r\n\r\n";
    if (target < 0 || !writeAllFd(client, granted, sizeof granted - 1)) {
      ::close(client);
      return;
    }
    pollfd fds[2] = {{client, POLLIN, 0}, {target, POLLIN, 0}};
    char buffer[16384];
    for (bool open = true; open && ::poll(fds, 2, 15000) > 0;) {
      for (int i = 0; i < 2 && open; ++i) {
        if (fds[i].revents == 0)
          continue;
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        open = n > 0 && writeAllFd(fds[1 - i].fd, buffer, size_t(n));
      }
    }
    ::close(target);
    ::close(client);
  }
  std::string refusedHost_;
  int connections_;
  uint16_t port_ = 0;
  int listen_ = -1;
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

class ConnectThreadsTest : public ::testing::Test {
protected:
  void SetUp() override {
    setDefaultConnectorSettings();
    setDebugMode(0);
    setRunMode(0);
    setShutdownFlag(0);
    setExitStatus(0);
    logToDir(dir_);
    resetConnectGroups();
    buildGlobalServiceTable(0);
    {
      std::lock_guard<std::mutex> lock(gSleepMutex);
      gSleeps.clear();
      gStopOnSleep = false;
    }
    gDrawValue = 0;
    gReadyTunnelFd = -1;
    ASSERT_EQ(::pipe(gReadyPipe), 0);
    ASSERT_EQ(::pipe(gSleepingPipe), 0);
    ConnectThreadHooksRec hooks;
    hooks.sleepMicros = recordSleep;
    hooks.draw = scriptedDraw;
    hooks.tunnelReady = reportEchoPort;
    setConnectThreadHooks(hooks);
    clientCtx_ = makeTestClientCtx(getTestCerts());
    serverCtx_ = makeTestServerCtx(getTestCerts());
    setSSLContext(clientCtx_);
  }
  void TearDown() override {
    setConnectThreadHooks({});
    setSSLContext(nullptr);
    SSL_CTX_free(clientCtx_);
    SSL_CTX_free(serverCtx_);
    resetConnectGroups();
    for (int *p : {gReadyPipe, gSleepingPipe}) {
      ::close(p[0]);
      ::close(p[1]);
    }
    setShutdownFlag(0);
  }

  // The only group, in slot 0, with the given lists, direct unless a proxy is given.
  ConnectGroupRec *makeGroup(const std::string &hosts, const std::string &ports,
                             const ConnectGroupProxyRec &proxy = {}) {
    resetConnectGroups(); // frees the group of an earlier case
    ConnectGroupRec *group =
        createOrUpdateConnectGroup(nullptr, "test group", hosts.c_str(), ports.c_str(), proxy);
    EXPECT_NE(group, nullptr);
    setConnectGroup(0, group);
    return group;
  }

  // The only group, reached through the HTTP proxy on 127.0.0.1 at proxyPort only.
  ConnectGroupRec *makeProxiedGroup(const std::string &hosts, uint16_t port, uint16_t proxyPort) {
    ConnectGroupProxyRec proxy;
    proxy.hProxyMode = 2;
    proxy.hProxyHost = "127.0.0.1";
    proxy.hProxyPort = proxyPort;
    return makeGroup(hosts, std::to_string(port), proxy);
  }

  // Through the client tunnel's echo listener: one round trip, then the
  // local client closes, which ends both tunnels.
  void roundTripThroughTunnel() {
    ASSERT_TRUE(waitReadable(gReadyPipe[0], 10000)) << "no client tunnel";
    uint16_t port = 0;
    ASSERT_EQ(::read(gReadyPipe[0], &port, sizeof port), ssize_t(sizeof port));
    ASSERT_NE(port, 0);
    const int fd = connectLocal(port);
    ASSERT_GE(fd, 0);
    const std::string out(70000, 'x');
    std::string in(out.size(), '\0');
    std::thread writer([&] { EXPECT_TRUE(writeAllFd(fd, out.data(), out.size())); });
    EXPECT_TRUE(readExactFd(fd, in.data(), in.size()));
    writer.join();
    EXPECT_EQ(in, out);
    ::close(fd);
  }

  std::vector<int64_t> sleeps() {
    std::lock_guard<std::mutex> lock(gSleepMutex);
    return gSleeps;
  }

  TempDir dir_;
  SSL_CTX *clientCtx_ = nullptr;
  SSL_CTX *serverCtx_ = nullptr;
  EchoServer echo_;
};

// A tunnel's connection reads ahead: one read of the socket takes in every
// record that has arrived, not a record's head and then its body. (The size
// of its read buffer has no getter; the engine tests run with it.)
TEST(TunnelConnectionTest, ReadsAhead) {
  SSL_CTX *context = makeTestClientCtx(getTestCerts());
  setSSLContext(context);
  SslPtr ssl(newTunnelConnection());
  ASSERT_NE(ssl, nullptr);
  EXPECT_EQ(SSL_get_read_ahead(ssl.get()), 1);
  ssl.reset();
  setSSLContext(nullptr);
  SSL_CTX_free(context);
}

// Outside the central-server mode the calling thread walks group 0, makes the
// TLS client tunnel and runs it until it ends.
TEST_F(ConnectThreadsTest, ClientTunnelCarriesData) {
  TlsTunnelServer server(serverCtx_, echo_.port());
  ConnectGroupRec *group = makeGroup("127.0.0.1", std::to_string(server.port()));
  std::thread connector([] { doConnectMode(); });
  roundTripThroughTunnel();
  connector.join();
  EXPECT_EQ(echo_.accepted(), 1);
  // The tunnel closed its own socket; the group keeps no stale number of it.
  EXPECT_EQ(group->socket.load(), -1);
  EXPECT_EQ(getExitStatus(), 0);
}

// Two hosts behind a proxy that refuses the first: the second carries the
// tunnel, TLS passes the proxy untouched, and the attempt counts as a success.
TEST_F(ConnectThreadsTest, SecondHostWhenTheFirstRefuses) {
  setConnectToQEV(1);
  TlsTunnelServer server(serverCtx_, echo_.port());
  ConnectRelay relay("localhost", 2);
  ConnectGroupRec *group = makeProxiedGroup("localhost,127.0.0.1", server.port(), relay.port());
  group->lastHostIndex = 1; // the walk starts with the other host, "localhost"
  gStopOnSleep = true;      // end the thread at its pause after the tunnel
  std::thread connector([group] { doConnectThread(group); });
  roundTripThroughTunnel();
  connector.join();
  EXPECT_TRUE(server.finish());
  const auto requests = relay.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].rfind("CONNECT localhost:", 0), 0u) << requests[0];
  EXPECT_EQ(requests[1].rfind("CONNECT 127.0.0.1:", 0), 0u) << requests[1];
  EXPECT_EQ(group->lastHostIndex, 1);
  EXPECT_EQ(group->failedAttempts, 0);
  EXPECT_EQ(group->socket.load(), -1);
  EXPECT_EQ(sleeps(), std::vector<int64_t>{15000000});
}

// --- Peer details of a tunnel made through a proxy ----------------------------

struct SeenPeer {
  std::string host;
  int port = 0;
  std::string address;
  std::vector<std::string> discoveryTexts; // of the type-28 reply, in order
};
SeenPeer gSeenPeer;
uint16_t gDiscoveryPort = 0;

void udpPut(std::string &b, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    b += char(v >> shift);
}

// The tunnel's thread, right before its loop: what the tunnel holds, and what
// a connection query on the discovery port reports about it.
void recordPeerThenReport(TunnelRec &tunnel) {
  gSeenPeer.host = tunnel.peerHost;
  gSeenPeer.port = tunnel.peerPort;
  gSeenPeer.address = tunnel.peerAddress;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(gDiscoveryPort);
  std::string query;
  udpPut(query, 26);
  udpPut(query, 0);
  EXPECT_EQ(
      ::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
      ssize_t(query.size()));
  // The test's server end of the tunnel is registered in this process too,
  // without peer details: the reply about this tunnel is the one naming an
  // address.
  char reply[1250];
  for (int wait = 5000; waitReadable(fd, wait); wait = 300) {
    const ssize_t n = ::recv(fd, reply, sizeof reply, 0);
    std::vector<std::string> texts(1);
    for (ssize_t i = 48; i < n; ++i) {
      if (reply[i] == '\0')
        texts.emplace_back();
      else
        texts.back() += reply[i];
    }
    texts.pop_back(); // what followed the last NUL
    if (texts.size() == 11 && !texts[7].empty())
      gSeenPeer.discoveryTexts = texts;
  }
  ::close(fd);
  reportEchoPort(tunnel);
}

// Through a proxy the socket's peer is the proxy; the tunnel and the
// discovery reply about it name the host and port the group connected to:
// the group's second host, after the proxy refused its first.
TEST_F(ConnectThreadsTest, TunnelThroughAProxyIsNamedAfterTheGroupTarget) {
  setConnectToQEV(1);
  // Discovery, to ask about the tunnel; its announcements stay on loopback.
  HeldPort announcements(SOCK_DGRAM, INADDR_ANY);
  gDiscoveryPort = HeldPort(SOCK_DGRAM, INADDR_ANY).port; // free once the probe closes
  setTransportPort(gDiscoveryPort);
  resetBroadcastForTest();
  setBroadcastTargetForTest(INADDR_LOOPBACK, announcements.port);
  std::thread broadcaster([] { doBroadcastPackets(); });
  ASSERT_TRUE(waitReadable(announcements.fd, 5000)) << "discovery did not start";
  gSeenPeer = {};
  ConnectThreadHooksRec hooks;
  hooks.sleepMicros = recordSleep;
  hooks.tunnelReady = recordPeerThenReport;
  setConnectThreadHooks(hooks);

  TlsTunnelServer server(serverCtx_, echo_.port());
  ConnectRelay relay("localhost", 2);
  ConnectGroupRec *group = makeProxiedGroup("localhost,127.0.0.1", server.port(), relay.port());
  group->lastHostIndex = 1; // the walk starts with "localhost"
  gStopOnSleep = true;
  std::thread connector([group] { doConnectThread(group); });
  roundTripThroughTunnel();
  connector.join();
  anyThreadBroadcastShutdown();
  broadcaster.join();
  setBroadcastTargetForTest(INADDR_BROADCAST, 0);

  EXPECT_EQ(gSeenPeer.host, "127.0.0.1");
  EXPECT_EQ(gSeenPeer.port, server.port());
  EXPECT_EQ(gSeenPeer.address, "127.0.0.1");
  ASSERT_EQ(gSeenPeer.discoveryTexts.size(), 11u);
  EXPECT_EQ(gSeenPeer.discoveryTexts[6], "127.0.0.1"); // peer host
  EXPECT_EQ(gSeenPeer.discoveryTexts[7], "127.0.0.1"); // peer address
  EXPECT_EQ(relay.requests().size(), 2u);
  EXPECT_EQ(group->lastHostIndex, 1);
}

// The extra wait after the pause, and the back-off it leaves in the group.
TEST(ConnectExtraWait, JitterAndBackoff) {
  struct Case {
    int failed, interval;
    uint32_t backoff;
    int cycle, draw;
    int64_t wantWait;
    uint32_t wantBackoff;
  };
  const Case cases[] = {
      {0, 288, 300000, 300000, 0, 0, 300000},          // first failures: no extra wait
      {2, 288, 300000, 300000, 0, 0, 300000},          //
      {3, 288, 300000, 300000, 0, 270000, 300000},     // jitter, lowest draw
      {3, 288, 300000, 300000, 600, 330000, 300000},   // jitter, highest draw
      {3, 288, 300000, 300000, 601, 270000, 300000},   // the draw is taken modulo b
      {288, 288, 300000, 300000, 300, 300000, 300000}, // at the interval: still jitter
      {289, 288, 300000, 300000, 0, 600000, 600000},   // back-off doubles
      {300, 288, 600000, 300000, 0, 1200000, 1200000}, //
      {289, 288, 500, 500, 0, 1000, 1000},             // floor of the back-off
      {3, 288, 500, 500, 0, 400, 500},                 // ...but not of the jitter
      {289, 288, 1073741822, 300000, 0, 2147483644, 2147483644u},
      {289, 288, 1073741823, 300000, 0, 2147483647, 2147483647u}, // cap
      {289, 288, 2147483647, 300000, 0, 2147483647, 2147483647u}, // stays at the cap
      {3, 288, 50, 50, 0, 0, 50},                                 // negative jitter waits nothing
      {3, 288, 0, 2147483647, 4294967, 2362231947, 0},            // no 32-bit overflow
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "failed=" << c.failed << " backoff=" << c.backoff
                                    << " cycle=" << c.cycle << " draw=" << c.draw);
    ConnectGroupRec group;
    group.failedAttempts = c.failed;
    group.intervalRetries = c.interval;
    group.backoffDelay = c.backoff;
    gDrawValue = c.draw;
    EXPECT_EQ(nextConnectExtraWaitMs(group, c.cycle, scriptedDraw), c.wantWait);
    EXPECT_EQ(group.backoffDelay, c.wantBackoff);
  }
}

// Waits above 45 s are slept in whole seconds, shorter ones to the ms.
TEST_F(ConnectThreadsTest, WaitsAboveFortyFiveSecondsInWholeSeconds) {
  const std::pair<int64_t, std::vector<int64_t>> cases[] = {
      {0, {}},
      {-5, {}},
      {1, {1000}},
      {15000, {15000000}},
      {45000, {45000000}},
      {45999, {45000000}},
      {600500, {600000000}},
  };
  for (const auto &[ms, want] : cases) {
    SCOPED_TRACE(ms);
    {
      std::lock_guard<std::mutex> lock(gSleepMutex);
      gSleeps.clear();
    }
    EXPECT_EQ(sleepConnectWait(ms), 1);
    EXPECT_EQ(sleeps(), want);
  }
}

// A server that cannot be reached, in the central-server mode: the pauses and
// extra waits of the whole run, until the max retries end the thread.
TEST_F(ConnectThreadsTest, RetryScheduleUntilMaxRetries) {
  struct Case {
    const char *name;
    int cycle, interval, maxRetries, draw;
    std::vector<int64_t> want;
  };
  const int64_t pause = 15000000;
  const Case cases[] = {
      {"jitter after the third failure", 300000, 288, 3, 0, {pause, pause, pause, 270000000}},
      {"back-off above the interval retries",
       2000,
       1,
       4,
       0,
       {pause, pause, 4000000, pause, 8000000, pause, 16000000}},
  };
  setConnectToQEV(1);
  const std::string port = std::to_string(refusedLoopbackPort());
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(gSleepMutex);
      gSleeps.clear();
    }
    setConnectToQEVCycleTime(c.cycle);
    gDrawValue = c.draw;
    ConnectGroupRec *group = makeGroup("127.0.0.1", port);
    group->intervalRetries = c.interval;
    group->maxRetries = c.maxRetries;
    doConnectThread(group);
    EXPECT_EQ(sleeps(), c.want);
    EXPECT_EQ(group->failedAttempts, c.maxRetries);
    EXPECT_EQ(group->socket.load(), -1);
    const std::string text = readLog(dir_);
    EXPECT_NE(text.find("-1204:doConnectThread:The Orvanta Unattended Kestil registration to "
                        "Orvanta Dumaren has failed after " +
                        std::to_string(c.maxRetries) +
                        " retries.\nCurrently unable to reach any Orvanta Dumaren on hosts "
                        "(ports): 127.0.0.1 (" +
                        port + ").\nThe Orvanta Kestil Connect thread is now exiting."),
              std::string::npos)
        << text;
  }
}

// A shutdown during the pause ends the connect thread at once, not after the
// 15 s.
TEST_F(ConnectThreadsTest, ShutdownEndsTheThreadPromptly) {
  setConnectToQEV(1);
  ConnectThreadHooksRec hooks;
  hooks.sleepMicros = announceThenSleep;
  setConnectThreadHooks(hooks);
  ConnectGroupRec *group = makeGroup("127.0.0.1", std::to_string(refusedLoopbackPort()));
  int done[2];
  ASSERT_EQ(::pipe(done), 0);
  std::thread connector([group, &done] {
    doConnectThread(group);
    EXPECT_EQ(::write(done[1], "d", 1), 1);
  });
  ASSERT_TRUE(waitReadable(gSleepingPipe[0], 10000));
  const auto start = std::chrono::steady_clock::now();
  setShutdownFlag(1);
  EXPECT_TRUE(waitReadable(done[0], 2000)) << "the thread still sleeps";
  connector.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(group->failedAttempts, 1);
  ::close(done[0]);
  ::close(done[1]);
}

// Handshakes that fail or stall: each ends within the transport time-out, is
// logged with its class's text and the attempt line, and counts as a failed
// attempt whose socket is closed.
TEST_F(ConnectThreadsTest, FailedHandshakeIsAFailedAttempt) {
  setConnectToQEV(1);
  setTransportTimeout(500);
  setDebugMode(1); // a reset peer is a transient error, logged in debug mode only
  gStopOnSleep = true;
  enum Peer { CLOSES, UNKNOWN_CERT, SILENT };
  struct Case {
    const char *name;
    Peer peer;
    const char *wantText;
  };
  // The peer may reset rather than close, after which its address is gone.
  const Case cases[] = {
      {"peer closes at once", CLOSES,
       "A network error blocked the Kestil for Red Hat Linux 2.6 connection setup to [127.0.0.1/"},
      {"certificate not trusted", UNKNOWN_CERT,
       "An encryption problem blocked the Kestil for Red Hat Linux 2.6 connection setup to "
       "[127.0.0.1/127.0.0.1].  Please check your encryption settings.\n"},
      {"peer stays silent", SILENT,
       "The Kestil for Red Hat Linux 2.6 connection setup to [127.0.0.1/127.0.0.1] failed in "
       "SSL_connect with SSL_ERROR_WANT_READ.\n"},
  };
  const TestCerts &certs = getTestCerts();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    setShutdownFlag(0);
    {
      std::lock_guard<std::mutex> lock(gSleepMutex);
      gSleeps.clear();
    }
    std::unique_ptr<ScriptedServer> scripted;
    std::unique_ptr<TlsTunnelServer> tls;
    SSL_CTX *unknownCtx = nullptr;
    uint16_t port = 0;
    if (c.peer == UNKNOWN_CERT) {
      unknownCtx = makeTestServerCtx(certs, false, certs.unknownCert, certs.unknownKey);
      tls = std::make_unique<TlsTunnelServer>(unknownCtx, echo_.port());
      port = tls->port();
    } else {
      scripted = std::make_unique<ScriptedServer>(c.peer == SILENT ? std::vector<std::string>{""}
                                                                   : std::vector<std::string>{});
      port = scripted->port();
    }
    ConnectGroupRec *group = makeGroup("127.0.0.1", std::to_string(port));
    const auto start = std::chrono::steady_clock::now();
    doConnectThread(group);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(group->failedAttempts, 1);
    EXPECT_EQ(group->socket.load(), -1);
    EXPECT_EQ(sleeps(), std::vector<int64_t>{15000000});
    const std::string text = readLog(dir_);
    EXPECT_NE(text.find(std::string("-1304:tunnelOnceSSLClient:") + c.wantText), std::string::npos)
        << text;
    EXPECT_NE(text.find("Attempt 0 connecting to host [127.0.0.1] and port [" +
                        std::to_string(port) + "] in group [test group].\n\nDetails:\n"),
              std::string::npos)
        << text;
    if (c.peer == SILENT) {
      EXPECT_EQ(scripted->received(0).substr(0, 1), "\x16") << "no ClientHello was sent";
    }
    tls.reset();
    SSL_CTX_free(unknownCtx);
  }
}

// Without a TLS connection object the attempt fails quietly: nothing was
// sent, the caller closes the socket, and nothing is logged.
TEST_F(ConnectThreadsTest, NoConnectionObjectFailsWithoutAnEntry) {
  setSSLContext(nullptr);
  ConnectGroupRec *group = makeGroup("127.0.0.1", "1");
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  group->socket.store(pair[0]);
  EXPECT_EQ(tunnelOnceSSLClient(group), 0);
  EXPECT_EQ(readLog(dir_).find("-1304"), std::string::npos) << readLog(dir_);
  char byte;
  EXPECT_EQ(::recv(pair[1], &byte, 1, MSG_DONTWAIT), -1) << "something was sent";
  group->socket.store(-1);
  ::close(pair[0]);
  ::close(pair[1]);
}

// Outside the central-server mode a failed handshake ends the process.
TEST_F(ConnectThreadsTest, FailedHandshakeIsFatalOutsideQEV) {
  ScriptedServer closes({});
  makeGroup("127.0.0.1", std::to_string(closes.port()));
  EXPECT_EXIT(doConnectMode(), ::testing::ExitedWithCode(uint8_t(-1304)), "");
  const std::string text = readLog(dir_);
  EXPECT_NE(text.find("-1304:tunnelOnceSSLClient:Failed to establish Orvanta Unattended Kestil "
                      "connection."),
            std::string::npos)
      << text;
}

// Without a group 0 nothing can be reached: the run says so and fails rather
// than end as if a tunnel had run.
TEST_F(ConnectThreadsTest, NoDefaultGroupIsAFailure) {
  doConnectMode();
  EXPECT_EQ(getExitStatus(), -1200);
  EXPECT_NE(readLog(dir_).find("-1200:doConnectMode:Failed to setup transport communications."),
            std::string::npos);
}

} // namespace
