// A host-type engine driven by a scripted peer over a socketpair: admission
// and refusals, stream alignment after bad input, flow control, priority,
// keepalive and the authorization time-out, all checked on the wire.
#include <algorithm>
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "connector/base/connector_settings.h"
#include "connector/base/process_state.h"
#include "connector/engine/forwarding.h"
#include "connector/engine/tunnel_registry.h"
#include "connector/process/exit_path.h"
#include "support/engine_fixture.h"
#include "utils/common/error_log.h"
#include "utils/common/msg_codes.h"
#include "utils/common/system_log.h"

namespace {

struct HostOptions {
  int authorized = 1;
  uint32_t permissions = 0x3fff;
  int echoReceiveBuffer = 0;
  bool fromProcess = false;  // the tunnel takes the process's settings, as in service
  size_t outHoseBound = 0;   // what all out-hoses may hold together; 0: the default
  int transportTimeout = 0;  // ms; 0 keeps the test settings' own
  bool tcp = false;          // the transport is a TCP connection, not a socketpair
  int peerReceiveBuffer = 0; // the TCP peer's receive buffer, when positive
  void (*adjust)(ServiceRec *table, TunnelSettingsRec &settings) = nullptr;
};

class HostEngine {
public:
  explicit HostEngine(const HostOptions &options = {}, bool openCircuitZero = true)
      : echo(options.echoReceiveBuffer), peer(options.tcp, options.peerReceiveBuffer) {
    auto table = makeTestServiceTable(SERVICE_MODE_CONNECT);
    for (int i = 1; i < kBuiltInServiceCount; ++i)
      table[i].port = static_cast<uint16_t>(echo.port());
    TunnelSettingsRec settings = testTunnelSettings(0);
    if (options.transportTimeout != 0)
      settings.transportTimeout = options.transportTimeout;
    if (options.adjust != nullptr)
      options.adjust(table.get(), settings);
    tunnel = initConnectTunnel(nullptr, std::move(table), kServiceTableSize,
                               options.fromProcess ? nullptr : &settings, peer.engineFd());
    tunnel->authorized = options.authorized;
    tunnel->hostPermissions = options.permissions;
    if (options.outHoseBound != 0)
      tunnel->outHoseBound = options.outHoseBound;
    // An application that reads nothing when the tunnel ends holds up its
    // end for the linger time: short here, so that a failed case ends soon.
    tunnel->lingerMs = 3000;
    engine = std::make_unique<EngineThread>(tunnel); // the tunnel is the thread's now
    if (openCircuitZero) {
      peer.send(TP_OPEN_VC, 0, {std::byte{0}});
      EXPECT_TRUE(peer.expect(TP_VC_OPENED, 0));
    }
  }
  ~HostEngine() { ::shutdown(peer.fd(), SHUT_RDWR); }
  void open(uint8_t vc, uint8_t type) {
    peer.send(TP_OPEN_VC, vc, {std::byte{type}});
    ASSERT_TRUE(peer.expect(TP_VC_OPENED, vc)) << "vc " << int(vc);
  }
  EchoServer echo;
  ScriptedPeer peer;
  TunnelRec *tunnel = nullptr;
  std::unique_ptr<EngineThread> engine;
};

// A remote-type engine with one listening service (type 13) for local
// clients; the scripted peer plays the host and has answered circuit 0.
class RemoteEngine {
public:
  RemoteEngine() {
    auto table = makeTestServiceTable(SERVICE_MODE_LISTEN);
    port = openTestListener(table[13]);
    TunnelSettingsRec settings = testTunnelSettings(1);
    tunnel =
        initConnectTunnel(nullptr, std::move(table), kServiceTableSize, &settings, peer.engineFd());
    engine = std::make_unique<EngineThread>(tunnel);
    EXPECT_TRUE(peer.expect(TP_OPEN_VC, 0));
    peer.send(TP_VC_OPENED, 0);
  }
  ~RemoteEngine() { ::shutdown(peer.fd(), SHUT_RDWR); }
  // Waits for the engine's open of a local client's circuit; its number, or 0.
  int takeOpen(int timeoutMs = 5000) {
    PacketHead head;
    std::vector<std::byte> payload;
    while (peer.next(head, payload, timeoutMs))
      if (head.type == TP_OPEN_VC && head.vcNumber != 0)
        return head.vcNumber;
    return 0;
  }
  ScriptedPeer peer;
  int port = 0;
  TunnelRec *tunnel = nullptr;
  std::unique_ptr<EngineThread> engine;
};

struct RefusalCase {
  uint8_t vc;
  std::vector<std::byte> payload;
  int code;
  const char *text;
};

void expectRefusals(HostEngine &h, const std::vector<RefusalCase> &cases) {
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "vc " << int(c.vc) << " code " << c.code);
    h.peer.send(TP_OPEN_VC, c.vc, c.payload);
    std::vector<std::byte> payload;
    ASSERT_TRUE(h.peer.expect(TP_VC_CLOSED, c.vc, &payload));
    ClosePayload close = parseClosePayload(payload);
    EXPECT_EQ(close.code, c.code);
    EXPECT_EQ(close.text, c.text);
    EXPECT_EQ(payload.size(), close.text.size() + 5);
  }
}

std::vector<std::byte> typeByte(int t) { return {std::byte(t)}; }

TEST(EngineWireTest, PermissionWordRefusesEachServiceWithItsCode) {
  HostOptions options;
  options.permissions = PERM_VIMBO;
  options.adjust = [](ServiceRec *table, TunnelSettingsRec &) {
    table[12].mode = SERVICE_MODE_LISTEN; // one of our own listening services
  };
  HostEngine h(options);
  h.open(1, 1); // the command service needs no bit and keeps the tunnel alive
  expectRefusals(
      h,
      {
          {3, typeByte(2), 8, "The host user or system does not permit viewing on this session."},
          {5, typeByte(3), 9,
           "The host user or system does not permit telnet access on this session."},
          {7, typeByte(4), 10,
           "The host user or system does not permit file transfer service on this session."},
          {9, typeByte(5), 10,
           "The host user or system does not permit file transfer service on this session."},
          {11, typeByte(6), 11,
           "The host user or system does not permit session forwarding (bastion-host) on this "
           "session."},
          {13, typeByte(7), 14,
           "The host user or system does not permit chat service on this session."},
          {15, typeByte(8), 15,
           "The host user or system does not permit terminal RC service on this session."},
          {17, typeByte(9), 16,
           "The host user or system does not permit tty listing service on this session."},
          {19, typeByte(10), 17,
           "The host user or system does not permit rdp service on this session."},
          {21, typeByte(11), 21,
           "The host user or system does not permit ssh service on this session."},
          {23, typeByte(13), 19,
           "The host user or system does not permit echo service on this session."},
          {25, typeByte(30), 20,
           "The host user or system does not permit dynamic services on this session."},
          // A listening entry is never opened by the peer.
          {27, typeByte(12), 6, "The server program is not running and not startable."},
          // Service 0 belongs to circuit 0 alone.
          {29, typeByte(0), 4, "Protocol error: unknown service type."},
          {31, {}, 4, "Protocol error: failed to read open VC packet buffer completely."},
      });
  ASSERT_TRUE(h.peer.sync());
}

TEST(EngineWireTest, UnauthorizedTunnelAdmitsOnlyConnectAndCommand) {
  HostOptions options;
  options.authorized = 0;
  HostEngine h(options);
  h.open(1, 1);
  const char *text =
      "Connection setup failed due to lack of Orvanta Unattended Kestil authentication.";
  expectRefusals(h, {{3, typeByte(2), 5, text}, {5, typeByte(13), 5, text}});
}

// Each command circuit costs this end a connection to its command service:
// before the session is authorized a tunnel holds only a few, and one more is
// refused until one closes or the session is authorized.
TEST(EngineWireTest, UnauthorizedTunnelHoldsFewCommandCircuits) {
  HostOptions options;
  options.authorized = 0;
  HostEngine h(options);
  for (uint8_t vc = 1; vc <= 4; ++vc)
    h.open(vc, 1);
  const char *text =
      "Connection setup failed due to lack of Orvanta Unattended Kestil authentication.";
  expectRefusals(h, {{5, typeByte(1), 5, text}, {200, typeByte(1), 5, text}});
  h.peer.send(TP_CLOSE_VC, 2);
  ASSERT_TRUE(h.peer.expect(TP_VC_CLOSED, 2));
  h.open(5, 1);
  expectRefusals(h, {{6, typeByte(1), 5, text}});
  h.tunnel->authorized = 1; // the session decision, as the command filter makes it
  for (uint8_t vc = 6; vc <= 9; ++vc)
    h.open(vc, 1);
  h.open(10, 13);
  ASSERT_TRUE(h.peer.sync());
}

TEST(EngineWireTest, FirstPacketOtherThanCircuitZeroEndsTheTunnel) {
  HostEngine h({}, false);
  h.peer.send(TP_VERIFY, 0); // for a circuit that is not bound yet: dropped unanswered
  EXPECT_TRUE(h.engine->waitEnded(5000));
  EXPECT_EQ(h.peer.seen(TP_VERIFY_REPLY), 0);
  EXPECT_TRUE(waitEof(h.peer.fd(), 5000));
}

TEST(EngineWireTest, DeclaredLengthsAreAlwaysConsumed) {
  HostEngine h;
  h.open(1, 13);
  std::vector<std::byte> junk(10, std::byte{0x41});
  h.peer.send(7, 1, junk); // unused type with a payload
  h.peer.send(TP_PAUSE, 1, {std::byte{1}, std::byte{2}, std::byte{3}}); // payload on PAUSE
  h.peer.send(TP_RESUME, 1, {std::byte{9}});
  h.peer.send(TP_APP_DATA, 77, toBytes("for a free circuit"));
  h.peer.send(TP_VC_OPENED, 1, junk); // not OPENING: ignored, payload consumed
  h.peer.send(TP_VC_CLOSED, 1);       // an open circuit stays open
  h.peer.sendData(1, "still aligned");
  std::vector<std::byte> echoed;
  ASSERT_TRUE(h.peer.expect(TP_APP_DATA, 1, &echoed));
  EXPECT_EQ(toString(echoed), "still aligned");
  // A close payload shorter than its code is read whole and answered plainly.
  h.peer.send(TP_CLOSE_VC, 1, {std::byte{1}, std::byte{0}, std::byte{0}});
  std::vector<std::byte> payload;
  ASSERT_TRUE(h.peer.expect(TP_VC_CLOSED, 1, &payload));
  EXPECT_TRUE(payload.empty());
  // That was the last application circuit.
  EXPECT_TRUE(h.engine->waitEnded(5000));
}

// The out-hose behind a local end that does not read asks the peer to pause
// once past 32 KiB and to resume once back at 16 KiB or below, each once per
// episode. What the peer sent before the pause reached it still comes in, and
// on a loaded machine the kernel may take part of the hose meanwhile: the hose
// may fall to 16 KiB and pass 32 KiB again, so a second episode is right as
// long as it is one (a resume between two pauses) and something came in to
// start it. Once the engine has everything, the hose only drains: no pause.
TEST(EngineWireTest, ReceiverPausesPast32KAndResumesAtOrBelow16K) {
  HostOptions options;
  options.echoReceiveBuffer = 4096;
  HostEngine h(options);
  h.echo.setPaused(true);
  h.open(1, 13);
  std::string sent, echoed;
  std::string flow; // the circuit's pauses (P) and resumes (R), in order
  PacketHead head;
  std::vector<std::byte> payload;
  auto note = [&] {
    if (head.type == TP_APP_DATA && head.vcNumber == 1)
      echoed += toString(payload);
    else if (head.type == TP_VERIFY)
      h.peer.send(TP_VERIFY_REPLY, 0);
    else if ((head.type == TP_PAUSE || head.type == TP_RESUME) && head.vcNumber == 1)
      flow += head.type == TP_PAUSE ? 'P' : 'R';
  };
  // Asks for a verify reply and notes every packet up to it.
  auto sync = [&] {
    h.peer.send(TP_VERIFY, 0);
    while (h.peer.next(head, payload, 10000)) {
      note();
      if (head.type == TP_VERIFY_REPLY && head.vcNumber == 0)
        return true;
    }
    return false;
  };
  // Send until the engine's out-hose passes 32 KiB behind the kernel's
  // socket buffers and it asks us to pause.
  for (int i = 0; flow.empty() && sent.size() < (64u << 20); ++i) {
    std::string chunk(1446, static_cast<char>('a' + i % 26));
    h.peer.sendData(1, chunk);
    sent += chunk;
    pollfd p{h.peer.fd(), POLLIN, 0};
    while (flow.empty() && ::poll(&p, 1, 0) == 1 && h.peer.next(head, payload))
      note();
  }
  ASSERT_EQ(flow, "P");
  EXPECT_EQ(echoed, "") << "the local end read while paused";
  // Every byte sent is taken in (the first answer), and the engine's flow
  // control has seen all of it (the second, asked after the first came).
  ASSERT_TRUE(sync());
  ASSERT_TRUE(sync());
  size_t pauses = std::count(flow.begin(), flow.end(), 'P');
  std::string beforeTheDrain = flow;
  h.echo.setPaused(false);
  int64_t until = monotonicMs() + 20000;
  while ((echoed.size() < sent.size() || flow.back() != 'R') && monotonicMs() < until)
    ASSERT_TRUE(sync());
  EXPECT_EQ(echoed.size(), sent.size());
  EXPECT_TRUE(echoed == sent);
  // Pauses and resumes alternate, the last a resume.
  std::string episodes;
  for (size_t i = 0; i < pauses; ++i)
    episodes += "PR";
  EXPECT_EQ(flow, episodes) << "before the local end read again: " << beforeTheDrain;
  // Each episode after the first needs more than 16 KiB that came in after
  // the resume before it.
  EXPECT_GT(sent.size(), kPauseThreshold + (pauses - 1) * (kPauseThreshold - kResumeThreshold))
      << pauses << " pauses for " << sent.size() << " bytes";
}

TEST(EngineWireTest, PausedSenderStopsReadingItsLocalSocket) {
  HostEngine h;
  h.open(1, 13);
  h.peer.send(TP_PAUSE, 1);
  ASSERT_TRUE(h.peer.sync());
  h.peer.sendData(1, "held back");
  PacketHead head;
  std::vector<std::byte> payload;
  // The echo comes back to the engine but is not read while paused.
  h.peer.send(TP_VERIFY, 0);
  ASSERT_TRUE(h.peer.next(head, payload));
  EXPECT_EQ(head.type, TP_VERIFY_REPLY);
  EXPECT_FALSE(h.peer.next(head, payload, 300));
  h.peer.send(TP_RESUME, 1);
  std::vector<std::byte> data;
  ASSERT_TRUE(h.peer.expect(TP_APP_DATA, 1, &data));
  EXPECT_EQ(toString(data), "held back");
}

TEST(EngineWireTest, PriorityTenIsNeverServedAndCostsNoCpu) {
  HostOptions options;
  options.adjust = [](ServiceRec *table, TunnelSettingsRec &) { table[13].priority = 10; };
  HostEngine h(options);
  h.open(1, 1);
  h.open(3, 13);
  h.peer.sendData(3, "never echoed");
  ASSERT_TRUE(h.peer.sync());
  int64_t before = h.engine->cpuMicros();
  PacketHead head;
  std::vector<std::byte> payload;
  EXPECT_FALSE(h.peer.next(head, payload, 500));
  int64_t used = h.engine->cpuMicros() - before;
  EXPECT_LT(used, 50000) << "engine busy while nothing can be served";
  EXPECT_EQ(h.peer.seen(TP_APP_DATA), 0);
}

TEST(EngineWireTest, IdleAuthorizedTunnelVerifiesOnEachTimeOut) {
  HostOptions options;
  options.adjust = [](ServiceRec *, TunnelSettingsRec &s) { s.directVerifySessionTimeout = 1; };
  HostEngine h(options);
  h.open(1, 1);
  for (int i = 0; i < 2; ++i) {
    int64_t before = h.engine->cpuMicros();
    ASSERT_TRUE(h.peer.expect(TP_VERIFY, 0, nullptr, nullptr, 3000));
    EXPECT_LT(h.engine->cpuMicros() - before, 50000);
    h.peer.send(TP_VERIFY_REPLY, 0);
  }
}

TEST(EngineWireTest, AuthorizationTimeOutEndsTheTunnel) {
  setExitStatus(0);
  HostOptions options;
  options.authorized = 0;
  options.adjust = [](ServiceRec *, TunnelSettingsRec &s) { s.authorizationTimeout = 1; };
  HostEngine h(options);
  h.open(1, 1);
  ASSERT_TRUE(h.peer.expect(TP_VERIFY, 0, nullptr, nullptr, 3000));
  EXPECT_TRUE(h.engine->waitEnded(3000));
  EXPECT_EQ(getExitStatus(), MSG_AUTHORIZATION_TIMEOUT);
  setExitStatus(0);
}

TEST(EngineWireTest, PeerCloseIsFlushedAnsweredAndEndsTheTunnel) {
  char dir[] = "/tmp/engine_log.XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  ASSERT_EQ(initErrorLog(dir), 1);
  setDebugMode(1);
  HostEngine h;
  h.open(1, 13);
  h.peer.sendData(1, "last words");
  // The echo is taken before the close: an answer to a close that drops what
  // the service sent would carry a cutting code instead.
  std::vector<std::byte> echoed;
  ASSERT_TRUE(h.peer.expect(TP_APP_DATA, 1, &echoed));
  EXPECT_EQ(toString(echoed), "last words");
  h.peer.sendClose(TP_CLOSE_VC, 1, VC_CLOSE_LOCAL_END, "bye");
  std::vector<std::byte> payload;
  ASSERT_TRUE(h.peer.expect(TP_VC_CLOSED, 1, &payload));
  EXPECT_TRUE(payload.empty());
  EXPECT_TRUE(h.engine->waitEnded(5000));
  EXPECT_TRUE(waitEof(h.peer.fd(), 5000));
  setDebugMode(0);
  closeErrorLog();
  std::string path = std::string(dir) + "/Tolvasen.log";
  std::ifstream in(path);
  std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(log.find("Message 1406:continueForwarding:All application VCs closed in "
                     "continueForwarding(), connector exiting."),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("closeCode=1"), std::string::npos);
  ::unlink(path.c_str());
  ::rmdir(dir);
}

// The listening side records a tunnel's start and end in the system log, each
// with its own mask; the records are read back from a log socket of the test.
TEST(EngineWireTest, TunnelStartAndEndGoToTheSystemLog) {
  char dir[] = "/tmp/engine_syslog.XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/log";
  int logFd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_NE(logFd, -1);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(logFd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  setSystemLogPathsForTest(path.c_str(), (std::string(dir) + "/console").c_str());
  HostOptions options;
  options.adjust = [](ServiceRec *, TunnelSettingsRec &settings) {
    settings.connectSysLogMask = 1;
    settings.disconnSysLogMask = 6; // two destinations: two records
  };
  {
    HostEngine h(options);
    h.open(1, 13);
    h.peer.sendClose(TP_CLOSE_VC, 1, VC_CLOSE_LOCAL_END, "bye");
    ASSERT_TRUE(h.peer.expect(TP_VC_CLOSED, 1));
    EXPECT_TRUE(h.engine->waitEnded(5000));
  }
  std::vector<std::string> records;
  pollfd ready{logFd, POLLIN, 0};
  // Three records, then nothing more within a short look.
  for (int wait = 2000; ::poll(&ready, 1, wait) == 1; wait = records.size() < 3 ? 2000 : 100) {
    char buf[2048] = {};
    ssize_t n = ::recv(logFd, buf, sizeof buf - 1, 0);
    if (n <= 0)
      break;
    records.emplace_back(buf, static_cast<size_t>(n));
  }
  setSystemLogPathsForTest(nullptr, nullptr);
  ::close(logFd);
  ::unlink(path.c_str());
  ::rmdir(dir);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_NE(records[0].find("New connection accepted from remote unknown on port 0."),
            std::string::npos)
      << records[0];
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_NE(records[i].find("Connection closed from remote unknown on port 0."),
              std::string::npos)
        << records[i];
  }
}

// The port of the current LocalServer, for HostOptions::adjust.
int gLocalServerPort = 0;

// A local server of the test for service |kService|: accepts |clients| clients
// in turn and hands each to |serve| on a thread of its own.
class LocalServer {
public:
  static constexpr int kService = 11;
  LocalServer(int clients, std::function<void(int fd)> serve) {
    gLocalServerPort = openTestListener(listener_);
    acceptor_ = std::thread([this, clients, serve] {
      for (int i = 0; i < clients; ++i) {
        pollfd p{listener_.listenSocket, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1)
          return;
        int fd = ::accept(listener_.listenSocket, nullptr, nullptr);
        served_.emplace_back(serve, fd);
      }
    });
  }
  ~LocalServer() {
    join();
    ::close(listener_.listenSocket);
  }
  // Waits until every client has been accepted and served.
  void join() {
    if (acceptor_.joinable())
      acceptor_.join();
    for (std::thread &t : served_)
      if (t.joinable())
        t.join();
  }
  static void adjust(ServiceRec *table, TunnelSettingsRec &) {
    table[kService].port = static_cast<uint16_t>(gLocalServerPort);
  }

private:
  ServiceRec listener_;
  std::thread acceptor_;
  std::vector<std::thread> served_;
};

// A host engine whose circuit 3 reaches the LocalServer's service, beside a
// command circuit.
struct LocalServerEngine : HostEngine {
  static HostOptions options() {
    HostOptions o;
    o.adjust = LocalServer::adjust;
    return o;
  }
  LocalServerEngine() : HostEngine(options()) {
    open(1, 1);
    open(3, LocalServer::kService);
  }
};

// Closes a client's connection with a reset.
void resetConnection(int fd) {
  linger lg{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(fd);
}

TEST(EngineWireTest, LocalWriteErrorClosesTheCircuitWithoutSpinning) {
  LocalServer resetter(1, resetConnection);
  LocalServerEngine h;
  resetter.join();
  h.peer.send(TP_PAUSE, 3); // the engine does not read the reset socket
  for (int i = 0; i < 4; ++i)
    h.peer.sendData(3, std::string(1446, 'w'));
  std::vector<std::byte> payload;
  int64_t before = h.engine->cpuMicros();
  ASSERT_TRUE(h.peer.expect(TP_CLOSE_VC, 3, &payload));
  // Whichever of the local read or write meets the reset first closes it.
  int code = parseClosePayload(payload).code;
  EXPECT_TRUE(code == VC_CLOSE_LOCAL_END || code == VC_CLOSE_LOCAL_ERROR) << code;
  h.peer.send(TP_VC_CLOSED, 3);
  ASSERT_TRUE(h.peer.sync());
  EXPECT_LT(h.engine->cpuMicros() - before, 100000);
}

void ignoreAlarm(int) {}

TEST(EngineWireTest, InterruptedWaitsDoNotEndTheTunnel) {
  struct sigaction sa {};
  sa.sa_handler = ignoreAlarm; // no automatic restart: every wait sees EINTR
  struct sigaction old {};
  ::sigaction(SIGALRM, &sa, &old);
  HostEngine h;
  h.open(1, 13);
  for (int i = 0; i < 20; ++i) {
    pthread_kill(h.engine->nativeHandle(), SIGALRM);
    h.peer.sendData(1, "ping");
    std::vector<std::byte> data;
    ASSERT_TRUE(h.peer.expect(TP_APP_DATA, 1, &data)) << i;
    EXPECT_EQ(toString(data), "ping");
  }
  EXPECT_FALSE(h.engine->ended());
  ::sigaction(SIGALRM, &old, nullptr);
}

TEST(EngineWireTest, OpenOnABoundCircuitTearsItDown) {
  HostEngine h;
  h.open(1, 1);
  h.open(3, 13);
  h.peer.send(TP_OPEN_VC, 3, typeByte(13));
  std::vector<std::byte> payload;
  ASSERT_TRUE(h.peer.expect(TP_VC_CLOSED, 3, &payload));
  EXPECT_EQ(parseClosePayload(payload).code, VC_CLOSE_SERVER_UNAVAILABLE);
  h.peer.sendData(3, "dropped");
  ASSERT_TRUE(h.peer.sync());
  EXPECT_EQ(h.peer.seen(TP_APP_DATA), 0);
}

// The scheduling rule on a table of circuits.
// Equal priorities take turns after the circuit served last, so a busy
// circuit cannot starve another of the same service.
TEST(EngineScheduleTest, LowestPriorityThenTurnsBelowTen) {
  struct Case {
    std::vector<std::pair<int, uint32_t>> circuits; // number, priority (all ready)
    uint32_t after;
    int want;
  } cases[] = {
      {{{5, 1}, {3, 2}}, 0, 5},         {{{7, 1}, {3, 1}}, 0, 3},
      {{{7, 1}, {3, 1}}, 3, 7},         {{{7, 1}, {3, 1}}, 7, 3},
      {{{7, 1}, {3, 1}, {9, 1}}, 7, 9}, {{{5, 1}, {3, 2}}, 5, 5},
      {{{7, 2}, {3, 1}}, 3, 3},         {{{4, 10}, {9, 12}}, 0, 0},
      {{{4, 10}, {200, 9}}, 0, 200},    {{}, 0, 0},
  };
  for (const auto &c : cases) {
    TunnelRec t;
    t.vcTable = std::make_unique<VCRec[]>(kVCCount);
    t.vcCount = kVCCount;
    ServiceRec services[8];
    bool ready[kVCCount] = {};
    int i = 0;
    for (auto [number, priority] : c.circuits) {
      services[i].priority = priority;
      t.vcTable[number].service = &services[i++];
      t.vcTable[number].localSocket = 100 + number;
      ready[number] = true;
    }
    EXPECT_EQ(chooseCandidate(t, ready, c.after), c.want);
    for (auto [number, priority] : c.circuits)
      t.vcTable[number].localSocket = -1; // not real descriptors
  }
}

TEST(EngineScheduleTest, CircuitNumberSearch) {
  struct Case {
    int connectorType;
    uint32_t last;
    std::vector<int> taken;
    int want;
  } cases[] = {
      {1, 0, {}, 2},  {1, 128, {}, 130}, {1, 129, {}, 2}, {0, 0, {}, 1},
      {0, 5, {7}, 9}, {1, 254, {}, 2},   {0, 0, {}, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.connectorType << " last " << c.last);
    TunnelRec t;
    t.settings.connectorType = c.connectorType;
    t.vcTable = std::make_unique<VCRec[]>(kVCCount);
    t.vcCount = kVCCount;
    t.lastVCNumber = c.last;
    ServiceRec s;
    for (int n : c.taken)
      t.vcTable[n].service = &s;
    EXPECT_EQ(chooseVCNumber(t), c.want);
    EXPECT_EQ(t.lastVCNumber, static_cast<uint32_t>(c.want));
  }
  // A host whose odd numbers are all taken hands out an even one; a full
  // table hands out none.
  TunnelRec t;
  t.vcTable = std::make_unique<VCRec[]>(kVCCount);
  t.vcCount = kVCCount;
  t.settings.connectorType = 0;
  ServiceRec s;
  for (int n = 1; n < kVCCount; n += 2)
    t.vcTable[n].service = &s;
  EXPECT_EQ(chooseVCNumber(t), 2);
  for (int n = 1; n < kVCCount; ++n)
    t.vcTable[n].service = &s;
  EXPECT_EQ(chooseVCNumber(t), 0);
}

// Reads the error log of a test directory.
std::string readLog(const std::string &dir) {
  std::ifstream in(dir + "/Tolvasen.log");
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(EngineWireTest, CloseEntriesNameTheirHandlers) {
  char dir[] = "/tmp/engine_close_log.XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  ASSERT_EQ(initErrorLog(dir), 1);
  setDebugMode(1);
  {
    HostEngine h;
    h.open(1, 1);
    h.open(3, 13);
    h.peer.sendClose(TP_VC_CLOSED, 3, VC_CLOSE_DENY_TELNET, "not now"); // circuit stays open
    h.peer.sendClose(TP_CLOSE_VC, 3, VC_CLOSE_LOCAL_ERROR, "gone");
    ASSERT_TRUE(h.peer.expect(TP_VC_CLOSED, 3));
  }
  setDebugMode(0);
  closeErrorLog();
  std::string log = readLog(dir);
  EXPECT_NE(log.find("Message 1406:handleVCClosed:Foreign (remote) connector sent VC closed, "
                     "closeCode=9\n\tcloseMsg=not now"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Message 1406:handleCloseVC:Foreign (remote) connector sent close VC, "
                     "closeCode=2\n\tcloseMsg=gone"),
            std::string::npos)
      << log;
  ::unlink((std::string(dir) + "/Tolvasen.log").c_str());
  ::rmdir(dir);
}

// A reload changes the verify and end-to-end timers of a tunnel that is
// already running; the new values apply from the next pass.
TEST(EngineWireTest, ReloadedTimersApplyToRunningTunnels) {
  struct Case {
    const char *name;
    void (*reload)();
    bool ends; // with the end-to-end time-out; else a verify packet comes
  } cases[] = {
      {"verify period", [] { setDirectVerifySessionTimeout(1); }, false},
      {"end-to-end", [] { setEndToEndCircuitPresent(1); }, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    setConnectorType(0);
    setDirectVerifySessionFlag(1);
    setDirectVerifySessionTimeout(1200);
    setEndToEndCircuitPresent(0);
    setExitStatus(0);
    HostOptions options;
    options.fromProcess = true;
    {
      HostEngine h(options);
      h.open(1, 1);
      PacketHead head;
      std::vector<std::byte> payload;
      EXPECT_FALSE(h.peer.next(head, payload, 300)); // idle: nothing due for 20 minutes
      c.reload();
      ASSERT_TRUE(h.peer.sync()); // a pass after the reload
      if (c.ends) {
        EXPECT_TRUE(h.engine->waitEnded(5000));
        EXPECT_EQ(getExitStatus(), MSG_END_TO_END_TIMEOUT);
      } else {
        EXPECT_TRUE(h.peer.expect(TP_VERIFY, 0, nullptr, nullptr, 3000));
      }
    }
    setDirectVerifySessionTimeout(1200);
    setEndToEndCircuitPresent(0);
    setConnectorType(1);
    setExitStatus(0);
  }
}

// The socket of this process bound to local port |port|, or -1.
int socketOnPort(int port) {
  for (int fd = 0; fd < 1024; ++fd) {
    sockaddr_in a{};
    socklen_t length = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length) == 0 &&
        a.sin_family == AF_INET && ntohs(a.sin_port) == port)
      return fd;
  }
  return -1;
}

// Fills the engine's output towards a peer that does not read: |bytes| of
// data on |vc| that the echo service sends back. Returns what was sent.
std::string flood(HostEngine &h, uint8_t vc, size_t bytes) {
  int small = 4096;
  ::setsockopt(h.peer.engineFd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  std::string sent;
  for (int i = 0; sent.size() < bytes; ++i) {
    std::string chunk(1446, static_cast<char>('A' + i % 26));
    h.peer.sendData(vc, chunk);
    sent += chunk;
  }
  return sent;
}

// A peer that stops reading for a while (less than the transport time-out)
// and goes on sending: the tunnel keeps receiving, the circuit whose local end
// stops too is paused, and once the peer reads again every byte arrives.
TEST(EngineWireTest, PeerThatStopsReadingPausesTheCircuitNotTheTunnel) {
  setExitStatus(0);
  HostOptions options;
  options.echoReceiveBuffer = 4096;
  options.transportTimeout = 30000;
  HostEngine h(options);
  h.open(1, 13);
  std::string sent = flood(h, 1, 400000);
  h.echo.setPaused(true); // the local end stops reading as well
  // The kernel takes for the local end what the engine's socket may queue,
  // which it grows up to megabytes as the flood goes, and the local end's
  // receive buffer; the local end may finish one read of 64 KiB.
  ASSERT_TRUE(waitUntil([&] { return h.echo.clientPort(0) != 0; }, 10000));
  int local = socketOnPort(h.echo.clientPort(0));
  ASSERT_GE(local, 0);
  auto kernelTakes = [&] {
    int queue = 0;
    socklen_t length = sizeof queue;
    EXPECT_EQ(::getsockopt(local, SOL_SOCKET, SO_SNDBUF, &queue, &length), 0);
    return static_cast<size_t>(queue) + 2 * options.echoReceiveBuffer + 65536;
  };
  // For a second at least, and until it has sent more than the kernel takes
  // and the pause threshold, the peer only sends, a part at a time, and
  // keepalives that the engine answers.
  const size_t before = sent.size();
  int64_t until = monotonicMs() + 1000;
  for (int i = 0; monotonicMs() < until || sent.size() - before <= kernelTakes() + kPauseThreshold;
       ++i) {
    h.peer.send(TP_VERIFY, 0);
    for (int j = 0; j < 100; ++j) {
      std::string chunk(1446, static_cast<char>('a' + (i + j) % 26));
      h.peer.sendData(1, chunk);
      sent += chunk;
    }
    ::poll(nullptr, 0, 40); // the pace of a slow sender, not a synchronisation
  }
  ASSERT_FALSE(h.engine->ended());
  std::string echoed;
  ASSERT_TRUE(h.peer.expect(TP_PAUSE, 1, nullptr, &echoed, 10000));
  h.echo.setPaused(false);
  ASSERT_TRUE(h.peer.expect(TP_RESUME, 1, nullptr, &echoed, 10000));
  while (echoed.size() < sent.size() && h.peer.sync(&echoed)) {
  }
  EXPECT_EQ(echoed.size(), sent.size());
  EXPECT_TRUE(echoed == sent);
  EXPECT_FALSE(h.engine->ended());
  EXPECT_EQ(getExitStatus(), 0);
}

// A peer that neither reads nor sends for the transport time-out while output
// waits for it is gone: the tunnel ends with -1309, not before the time-out.
TEST(EngineWireTest, PeerThatTakesNothingAndSendsNothingEndsTheTunnel) {
  setExitStatus(0);
  HostOptions options;
  options.transportTimeout = 500;
  // The engine's output cannot move before it starts.
  int64_t lastMoved = monotonicMs();
  HostEngine h(options);
  h.open(1, 13);
  flood(h, 1, 400000);
  // The engine's output moves when its socket takes more of it, which on
  // this pair is when what waits unread at the peer grows. A change met at
  // one look happened after the look before it began, so the time from that
  // earlier look to the end is never shorter than the engine waited, however
  // late a loaded machine runs a look.
  int unread = -1;
  int64_t lookBegan = monotonicMs();
  for (int64_t until = lookBegan + 10000; !h.engine->ended() && monotonicMs() < until;) {
    int64_t begins = monotonicMs();
    int now = 0;
    if (::ioctl(h.peer.fd(), FIONREAD, &now) == 0 && now != unread) {
      if (unread >= 0)
        lastMoved = lookBegan;
      unread = now;
    }
    lookBegan = begins;
    ::poll(nullptr, 0, 2);
  }
  ASSERT_TRUE(h.engine->waitEnded(10000));
  EXPECT_GE(monotonicMs() - lastMoved, 500);
  EXPECT_EQ(getExitStatus(), MSG_TRANSPORT_WRITE_FAILED);
  setExitStatus(0);
}

// Bytes that wait to be read on |fd|.
size_t unread(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 ? static_cast<size_t>(n) : 0;
}

// Polls |done| every few ms until it holds or |timeoutMs| have passed.
template <class Done> bool within(int timeoutMs, Done done) {
  int64_t until = monotonicMs() + timeoutMs;
  while (!done()) {
    if (monotonicMs() >= until)
      return false;
    ::poll(nullptr, 0, 2);
  }
  return true;
}

// A small message of one circuit beside another circuit's bulk, on a tunnel
// whose socket is full: the engine takes the message in at once and frames it
// at the next record, ahead of the bulk it has read but not framed yet. Ahead
// of it reach the peer only what the socket held, one record and one packet
// of the bulk circuit's turn, not the kilobytes that wait in the bulk
// circuit's in-hose.
TEST(EngineWireTest, SmallMessageLeavesAheadOfBulkWaitingForTheSlowTunnel) {
  setExitStatus(0);
  HostEngine h;
  h.open(1, 13);
  h.open(2, 13); // the same service: the two circuits take turns
  flood(h, 1, 400000);
  // The engine has filled the socket once it takes no more.
  ASSERT_TRUE(within(10000, [&] {
    pollfd p{h.peer.engineFd(), POLLOUT, 0};
    return ::poll(&p, 1, 0) == 0;
  }));
  h.peer.sendData(2, "ping");
  ASSERT_TRUE(within(10000, [&] { return h.echo.echoedTo(1) >= 4; }));
  int engineSide = socketOnPort(h.echo.clientPort(1));
  ASSERT_GE(engineSide, 0);
  // The engine takes the message in although its output is full, so that it
  // has its turn at the next record.
  EXPECT_TRUE(within(2000, [&] { return unread(engineSide) == 0; }));
  size_t held = unread(h.peer.fd());
  size_t ahead = 0;
  std::string message;
  PacketHead head;
  std::vector<std::byte> payload;
  while (message.empty() && h.peer.next(head, payload, 10000)) {
    if (head.type == TP_APP_DATA && head.vcNumber == 2)
      message = toString(payload);
    else
      ahead += kTransportHeadSize + head.length;
  }
  EXPECT_EQ(message, "ping");
  EXPECT_LE(ahead, held + kOutputWriteChunk + kTransportHeadSize + kMaxDataPayload + 64)
      << "held in the socket: " << held;
  EXPECT_FALSE(h.engine->ended());
}

// Circuit 0 carries the connect service and nothing else: an open of another
// service on it is refused, whether or not the session is authorized, and
// binds nothing (the tunnel then has no connect circuit and ends).
TEST(EngineWireTest, CircuitZeroCarriesOnlyTheConnectService) {
  struct Case {
    int authorized;
    uint8_t type;
  } cases[] = {{0, 1}, {1, 1}, {1, 13}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "authorized " << c.authorized << " type " << int(c.type));
    HostOptions options;
    options.authorized = c.authorized;
    HostEngine h(options, false);
    expectRefusals(h, {{0, typeByte(c.type), 4, "Protocol error: unknown service type."}});
    EXPECT_EQ(h.peer.seen(TP_VC_OPENED), 0);
    EXPECT_TRUE(h.engine->waitEnded(5000));
  }
}

// Error log of a test in a directory of its own, at a debug level.
class TestLog {
public:
  explicit TestLog(int debug) {
    EXPECT_NE(::mkdtemp(dir_), nullptr);
    EXPECT_EQ(initErrorLog(dir_), 1);
    setDebugMode(debug);
  }
  ~TestLog() {
    finish();
    ::unlink((std::string(dir_) + "/Tolvasen.log").c_str());
    ::rmdir(dir_);
  }
  // Closes the log and returns what it holds.
  std::string finish() {
    if (open_) {
      setDebugMode(0);
      closeErrorLog();
      open_ = false;
    }
    return readLog(dir_);
  }

private:
  char dir_[32] = "/tmp/engine_wire_log.XXXXXX";
  bool open_ = true;
};

// A peer that takes nothing more of what the tunnel sends is gone after the
// transport time-out, whatever it sends meanwhile and wherever the bytes
// wait: a peer that trickles keepalives while it reads nothing (over a
// socketpair and over TCP), and a silent peer on TCP whose kernel stopped
// taking bytes when the kernel had already taken all the tunnel's output
// (nothing waits in the tunnel itself, so only what the kernel holds
// unacknowledged tells). The tunnel ends with -1309 within the time-out and
// a little slack after the peer stopped taking.
TEST(EngineWireTest, PeerThatTakesNothingIsEndedInTimeWhateverItSends) {
  struct Case {
    const char *name;
    bool tcp;
    int peerReceiveBuffer;
    size_t echoed; // bytes the echo service sends towards the peer
    bool trickle;  // the peer sends a keepalive every 150 ms
  } cases[] = {
      {"trickling peer over a socketpair", false, 0, 400000, true},
      {"trickling peer over TCP", true, 0, 400000, true},
      {"silent peer over TCP, all output in the kernel", true, 4096, 20000, false},
  };
  constexpr int kTimeout = 1000;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    setExitStatus(0);
    TestLog log(1);
    HostOptions options;
    options.transportTimeout = kTimeout;
    options.tcp = c.tcp;
    options.peerReceiveBuffer = c.peerReceiveBuffer;
    HostEngine h(options);
    h.open(1, 13);
    for (size_t sent = 0; sent < c.echoed; sent += kMaxDataPayload)
      h.peer.sendData(1, std::string(std::min(kMaxDataPayload, c.echoed - sent), 'e'));
    int64_t stoppedTaking = monotonicMs(); // at the latest, as the peer reads nothing
    while (!h.engine->ended() && monotonicMs() - stoppedTaking < 10 * kTimeout) {
      if (c.trickle)
        h.peer.send(TP_VERIFY, 0);
      ::poll(nullptr, 0, 150); // the pace of the trickle
    }
    ASSERT_TRUE(h.engine->waitEnded(1000));
    EXPECT_LT(monotonicMs() - stoppedTaking, kTimeout + 3000);
    EXPECT_EQ(getExitStatus(), MSG_TRANSPORT_WRITE_FAILED);
    std::string text = log.finish();
    EXPECT_NE(text.find("Writing to ssl connection made no progress for 1000 ms"),
              std::string::npos)
        << text;
    setExitStatus(0);
  }
}

// A verify reply that answers no verify of ours does not count below zero:
// the lost-connection entry reports the true number of unanswered verifies.
TEST(EngineWireTest, UnsolicitedVerifyRepliesLeaveTheCountAtZero) {
  TestLog testLog(1);
  setExitStatus(0);
  {
    HostEngine h;
    h.open(1, 1);
    for (int i = 0; i < 3; ++i)
      h.peer.send(TP_VERIFY_REPLY, 0);
    ASSERT_TRUE(h.peer.sync());
    ::shutdown(h.peer.fd(), SHUT_RDWR);
    EXPECT_TRUE(h.engine->waitEnded(5000));
  }
  setExitStatus(0);
  std::string log = testLog.finish();
  EXPECT_NE(log.find("Lost connection, could not read next packet, (0 unack verify packets)."),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("(-"), std::string::npos) << log;
}

// The peer opens a circuit whose local server does not answer at once; its
// own TP_VC_OPENED for that circuit, while this end still connects, opens
// nothing: the circuit is answered once, here with a refusal when the
// connect fails.
TEST(EngineWireTest, PeersOpenedAnswerToItsOwnOpenChangesNothing) {
  ServiceRec closed;
  int port = openTestListener(closed);
  ::close(closed.listenSocket); // nothing listens there now
  gLocalServerPort = port;
  HostOptions options;
  options.adjust = [](ServiceRec *table, TunnelSettingsRec &) {
    table[11].port = static_cast<uint16_t>(gLocalServerPort);
    table[11].connectDelay = 500; // the connect stays in progress this long
  };
  HostEngine h(options);
  h.open(1, 1);
  int openedBefore = h.peer.seen(TP_VC_OPENED);
  h.peer.send(TP_OPEN_VC, 3, typeByte(11));
  h.peer.send(TP_VC_OPENED, 3);
  h.peer.sendData(3, "for no socket");
  ASSERT_TRUE(h.peer.sync());
  EXPECT_EQ(h.peer.seen(TP_VC_OPENED), openedBefore);
  std::vector<std::byte> payload;
  ASSERT_TRUE(h.peer.expect(TP_VC_CLOSED, 3, &payload, nullptr, 10000));
  EXPECT_EQ(parseClosePayload(payload).code, VC_CLOSE_SERVER_UNAVAILABLE);
  EXPECT_EQ(h.peer.seen(TP_VC_OPENED), openedBefore);
  ASSERT_TRUE(h.peer.sync());
}

// A pause changes only an OPEN circuit. On a circuit this end opened and the
// peer has not answered yet, it changes nothing: the answer opens it. On a
// circuit this end is closing, it changes nothing: the peer's answer frees
// the circuit and its number can be opened again.
TEST(EngineWireTest, PauseOnAnOpeningCircuitChangesNothing) {
  RemoteEngine r;
  int client = connectLocal(r.port);
  ASSERT_GE(client, 0);
  int vc = r.takeOpen();
  ASSERT_NE(vc, 0);
  r.peer.send(TP_PAUSE, static_cast<uint8_t>(vc));
  r.peer.send(TP_VC_OPENED, static_cast<uint8_t>(vc));
  ASSERT_TRUE(writeAllFd(client, "hello", 5));
  std::vector<std::byte> data;
  ASSERT_TRUE(r.peer.expect(TP_APP_DATA, static_cast<uint8_t>(vc), &data));
  EXPECT_EQ(toString(data), "hello");
  ::close(client);
}

int gClosingPort = 0;

TEST(EngineWireTest, PauseCrossingOurCloseLeavesTheNumberFree) {
  ServiceRec server;
  gClosingPort = openTestListener(server);
  std::thread closer([&] { // the local server ends its connection at once
    pollfd p{server.listenSocket, POLLIN, 0};
    if (::poll(&p, 1, 5000) == 1)
      ::close(::accept(server.listenSocket, nullptr, nullptr));
  });
  HostOptions options;
  options.adjust = [](ServiceRec *table, TunnelSettingsRec &) {
    table[11].port = static_cast<uint16_t>(gClosingPort);
  };
  HostEngine h(options);
  h.open(1, 1);
  h.open(3, 11);
  closer.join();
  ::close(server.listenSocket);
  std::vector<std::byte> payload;
  ASSERT_TRUE(h.peer.expect(TP_CLOSE_VC, 3, &payload));
  EXPECT_EQ(parseClosePayload(payload).code, VC_CLOSE_LOCAL_END);
  h.peer.send(TP_PAUSE, 3); // sent before our close reached the peer
  h.peer.send(TP_VC_CLOSED, 3);
  h.open(3, 13); // free again
  h.peer.sendData(3, "echo");
  std::vector<std::byte> data;
  ASSERT_TRUE(h.peer.expect(TP_APP_DATA, 3, &data));
  EXPECT_EQ(toString(data), "echo");
}

// Out of descriptors at accept: the listener stays, the loop rests instead of
// spinning, and once descriptors come free the waiting client is accepted.
TEST(EngineWireTest, ListenerOutlivesAFullDescriptorTable) {
  RemoteEngine r;
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 512);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
    fillers.push_back(fd);
  int fillError = errno;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(r.port));
  int connected = ::connect(client, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
  int64_t before = r.engine->cpuMicros();
  PacketHead head;
  std::vector<std::byte> payload;
  bool packet = r.peer.next(head, payload, 800); // nothing can be opened meanwhile
  int64_t used = r.engine->cpuMicros() - before;
  for (int fd : fillers)
    ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_EQ(fillError, EMFILE);
  ASSERT_EQ(connected, 0);
  EXPECT_FALSE(packet) << "packet type " << int(head.type);
  EXPECT_LT(used, 100000) << "engine busy while it cannot accept";
  int vc = r.takeOpen();
  ASSERT_NE(vc, 0) << "the waiting client was never accepted";
  r.peer.send(TP_VC_OPENED, static_cast<uint8_t>(vc));
  ASSERT_TRUE(writeAllFd(client, "ping", 4));
  std::vector<std::byte> data;
  ASSERT_TRUE(r.peer.expect(TP_APP_DATA, static_cast<uint8_t>(vc), &data));
  EXPECT_EQ(toString(data), "ping");
  ::close(client);
  EXPECT_FALSE(r.engine->ended());
}

// Byte i of the stream each circuit carries towards a checking sink.
uint8_t streamByte(size_t i) { return static_cast<uint8_t>(i * 7 + i / 251); }

// A local application that reads slowly, kSlowRate bytes a second per client
// at most, whatever the build's speed, until told to read all it can; it
// accepts clients and checks every byte against streamByte. The slow rate is
// far below what a peer floods a circuit with, even under ThreadSanitizer, so
// that the circuits meet their limits; the fast one takes a cut circuit's
// whole ceiling (64 MiB) in a few seconds, in any build.
class CheckingSink {
public:
  CheckingSink() {
    ServiceRec entry;
    port_ = openTestListener(entry);
    listenFd_ = entry.listenSocket;
    EXPECT_EQ(::pipe2(stopFd_, O_CLOEXEC), 0);
    thread_ = std::thread([this] { run(); });
  }
  ~CheckingSink() {
    (void)!::write(stopFd_[1], "x", 1);
    thread_.join();
    ::close(listenFd_);
    ::close(stopFd_[0]);
    ::close(stopFd_[1]);
  }
  int port() const { return port_; }
  // Clients whose connection ended so far, those of them that ended with a
  // reset, and wrong bytes received.
  int ended() const { return ended_; }
  int resets() const { return resets_; }
  size_t wrongBytes() const { return wrong_; }
  size_t received() const { return received_; }
  // From now on the sink reads all it can.
  void readFast() { fast_ = true; }

private:
  static constexpr int64_t kSlowRate = 256 * 1024;
  struct Client {
    size_t received = 0;
    int64_t sinceMs = 0; // accepted
  };
  // How much a client may take now.
  size_t allowance(const Client &c, size_t most) const {
    if (fast_)
      return most;
    int64_t owed = kSlowRate * (monotonicMs() - c.sinceMs) / 1000;
    int64_t left = owed - static_cast<int64_t>(c.received);
    return left <= 0 ? 0 : std::min(most, static_cast<size_t>(left));
  }
  void run() {
    std::map<int, Client> clients; // by descriptor
    std::vector<unsigned char> buf(256 * 1024);
    while (true) {
      std::vector<pollfd> fds{{stopFd_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}};
      for (auto &[fd, c] : clients)
        fds.push_back({fd, POLLIN, 0});
      ::poll(fds.data(), fds.size(), 1000);
      if (fds[0].revents != 0)
        break;
      if (fds[1].revents != 0) {
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0)
          clients[fd] = Client{0, monotonicMs()};
      }
      for (size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents == 0)
          continue;
        Client &c = clients[fds[i].fd];
        size_t most = allowance(c, buf.size());
        if (most == 0)
          continue;
        ssize_t got = ::recv(fds[i].fd, buf.data(), most, 0);
        size_t &n = c.received;
        size_t wrong = 0; // counted here: one atomic add per read, not per byte
        for (ssize_t k = 0; k < got; ++k)
          wrong += buf[static_cast<size_t>(k)] != streamByte(n + static_cast<size_t>(k)) ? 1 : 0;
        wrong_ += wrong;
        if (got > 0) {
          n += static_cast<size_t>(got);
          received_ += static_cast<size_t>(got);
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
          resets_ += got < 0 && errno == ECONNRESET ? 1 : 0;
          ::close(fds[i].fd);
          clients.erase(fds[i].fd);
          ended_++;
        }
      }
      if (!fast_)
        ::poll(nullptr, 0, 1); // the pace of a slow reader, not a synchronisation
    }
    for (auto &[fd, c] : clients)
      ::close(fd);
  }
  int listenFd_ = -1, stopFd_[2] = {-1, -1}, port_ = 0;
  std::atomic<int> ended_{0}, resets_{0};
  std::atomic<size_t> wrong_{0}, received_{0};
  std::atomic<bool> fast_{false};
  std::thread thread_;
};

int gSinkPort = 0;

// A peer that ignores TP_PAUSE on some circuits, into a local application
// that reads slowly: each such circuit is closed once it meets its own limit
// or the tunnel's bound on all its circuits, with an entry that names the
// cause; its local connection ends with a reset after the bytes that arrived,
// so the application sees the cut; it never receives a wrong byte; the peer's stream stays aligned
// and the other circuits go on.
TEST(EngineWireTest, PeerThatIgnoresPauseLosesOnlyThoseCircuits) {
  struct Case {
    const char *name;
    std::vector<uint8_t> circuits;
    size_t bound;    // the tunnel's bound on its out-hoses; 0: the default
    size_t sendCap;  // the peer gives up past this many bytes sent
    const char *why; // in the entry
  } cases[] = {
      {"one circuit meets its ceiling", {3}, 0, kHoseMaxSize + (48u << 20), "the circuit's limit"},
      {"four circuits meet the tunnel's bound",
       {3, 5, 7, 9},
       8u << 20,
       48u << 20,
       "the tunnel's bound on what its circuits hold"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TestLog testLog(0);
    CheckingSink sink;
    gSinkPort = sink.port();
    HostOptions options;
    options.outHoseBound = c.bound;
    options.adjust = [](ServiceRec *table, TunnelSettingsRec &) {
      table[11].port = static_cast<uint16_t>(gSinkPort);
    };
    {
      HostEngine h(options);
      h.open(1, 1); // an honest circuit beside them
      for (uint8_t vc : c.circuits)
        h.open(vc, 11);
      std::map<uint8_t, size_t> sent; // per open circuit
      for (uint8_t vc : c.circuits)
        sent[vc] = 0;
      size_t total = 0;
      std::string chunk(kMaxDataPayload, '\0');
      PacketHead head;
      std::vector<std::byte> payload;
      while (!sent.empty() && total < c.sendCap) {
        for (auto &[vc, offset] : sent) {
          for (size_t i = 0; i < chunk.size(); ++i)
            chunk[i] = static_cast<char>(streamByte(offset + i));
          h.peer.sendData(vc, chunk);
          offset += chunk.size();
          total += chunk.size();
        }
        pollfd p{h.peer.fd(), POLLIN, 0};
        while (::poll(&p, 1, 0) == 1 && h.peer.next(head, payload)) {
          if (head.type != TP_CLOSE_VC || sent.count(head.vcNumber) == 0)
            continue; // pauses are ignored
          ClosePayload close = parseClosePayload(payload);
          EXPECT_EQ(close.code, VC_CLOSE_PROTOCOL_ERROR);
          EXPECT_EQ(close.text, "Protocol error: flow control ignored, the output to the local "
                                "application is over its limit.");
          h.peer.send(TP_VC_CLOSED, head.vcNumber);
          sent.erase(head.vcNumber);
        }
      }
      EXPECT_TRUE(sent.empty()) << "circuits still open after " << total << " bytes";
      ASSERT_TRUE(h.peer.sync(nullptr, 20000)); // aligned after every dropped payload
      h.peer.sendData(1, "still here");
      std::vector<std::byte> echoed;
      ASSERT_TRUE(h.peer.expect(TP_APP_DATA, 1, &echoed));
      EXPECT_EQ(toString(echoed), "still here");
      // The flood is over: what each cut circuit still holds (up to its whole
      // ceiling) must now reach the application before its reset.
      sink.readFast();
      int64_t until = monotonicMs() + 30000;
      while (sink.ended() < static_cast<int>(c.circuits.size()) && monotonicMs() < until)
        ::poll(nullptr, 0, 10);
      EXPECT_EQ(sink.ended(), static_cast<int>(c.circuits.size())) << "local connections end";
      EXPECT_EQ(sink.resets(), sink.ended()) << "a cut stream ended cleanly";
      EXPECT_GT(sink.received(), 0u);
      EXPECT_EQ(sink.wrongBytes(), 0u);
      EXPECT_FALSE(h.engine->ended());
    }
    std::string log = testLog.finish();
    EXPECT_NE(log.find("Error -1504:recvAppData:The peer ignored flow control on VC 3: "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(c.why), std::string::npos) << log;
  }
}

// A peer that sends packets that each owe a reply and never reads: once the
// tunnel holds its bound of output for the peer it stops taking packets in,
// so the peer can push no more than the buffers on the way hold, the engine
// idles meanwhile, and once its output has taken nothing for the transport
// time-out the tunnel ends with -1309, whatever the peer sends.
TEST(EngineWireTest, PeerThatSendsWithoutReadingIsBoundedAndEnded) {
  struct Case {
    const char *name;
    PacketHead packet;
  } cases[] = {
      {"verify packets", {TP_VERIFY, 0, 0}},
      {"opens refused with a text", {TP_OPEN_VC, 1, 0}},
  };
  constexpr size_t kCap = 8u << 20; // what the peer tries to send at most
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    setExitStatus(0);
    HostOptions options;
    options.transportTimeout = 1000;
    HostEngine h(options);
    std::vector<std::byte> chunk(64 * 1024);
    for (size_t i = 0; i < chunk.size(); i += kTransportHeadSize)
      encodeTransportHead(std::span<std::byte>(chunk).subspan(i), c.packet);
    size_t sent = 0;
    int64_t start = monotonicMs(); // no output can be pending before
    int64_t lastSent = start;
    int64_t heldSince = -1, cpuWhenHeld = 0; // the peer has been held back since
    int64_t giveUp = monotonicMs() + 20000;
    while (sent < kCap && !h.engine->ended() && monotonicMs() < giveUp) {
      ssize_t n = ::send(h.peer.fd(), chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        lastSent = monotonicMs();
        heldSince = -1;
        continue;
      }
      if (n < 0 && errno != EAGAIN)
        break; // the engine's end is gone
      if (heldSince < 0 && monotonicMs() - lastSent >= 200) {
        heldSince = monotonicMs();
        cpuWhenHeld = h.engine->cpuMicros();
      }
      pollfd p{h.peer.fd(), POLLOUT, 0};
      ::poll(&p, 1, 50);
    }
    ASSERT_TRUE(h.engine->waitEnded(10000));
    int64_t ended = monotonicMs();
    EXPECT_LT(sent, 4u << 20) << "bytes the peer could send";
    EXPECT_EQ(getExitStatus(), MSG_TRANSPORT_WRITE_FAILED);
    // The engine ended only once its output had not moved for the time-out
    // (the peer's last send may come later: the kernel takes bytes after the
    // engine has stopped reading), and meanwhile it waited instead of going
    // round.
    EXPECT_GE(ended - start, 1000);
    // On a loaded machine the engine may end before the peer was held back
    // for 200 ms: then there is no held stretch to measure.
    if (heldSince >= 0) {
      EXPECT_LT(h.engine->cpuMicros() - cpuWhenHeld, (ended - heldSince) * 1000 / 4);
    }
    setExitStatus(0);
  }
}

// A peer that reads nothing can make many circuits close with their last
// data: it opens circuit after circuit to a local service that sends a burst
// and hangs up, and sends each circuit data that the gone local end cannot
// take, so the circuit closes with the burst still in its in-hose. That data
// goes into the output with the close and does not stop the intake; but once
// the whole output holds more than kPendingOutputLimit no local socket is
// read any more, so the next circuits close with nothing: the output stays
// bounded. The peer then reads what it was sent.
TEST(EngineWireTest, ClosingDataForAPeerThatDoesNotReadIsBounded) {
  constexpr size_t kBurst = 30000; // one local read of the engine
  constexpr int kCircuits = 100;   // about three times the limit in bursts
  setExitStatus(0);
  std::vector<char> burst(kBurst, 'b');
  std::atomic<int> served{0}, accepted{0};
  std::vector<std::atomic<int>> enginePorts(kCircuits + 1); // of the engine's sockets, in turn
  LocalServer server(kCircuits + 1, [&](int fd) {
    sockaddr_in engineEnd{};
    socklen_t length = sizeof engineEnd;
    EXPECT_EQ(::getpeername(fd, reinterpret_cast<sockaddr *>(&engineEnd), &length), 0);
    enginePorts[static_cast<size_t>(accepted++)] = ntohs(engineEnd.sin_port); // never 0
    EXPECT_TRUE(writeAllFd(fd, burst.data(), burst.size()));
    if (++served > kCircuits) // the last one stays a while with its bytes unread
      ::poll(nullptr, 0, 1500);
    ::close(fd);
  });
  HostOptions options;
  options.transportTimeout = 10000;
  options.adjust = LocalServer::adjust;
  HostEngine h(options);
  int small = 4096; // the kernel holds little of the output on the way
  ::setsockopt(h.peer.engineFd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  for (int n = 1; n <= kCircuits; ++n) {
    uint8_t vc = static_cast<uint8_t>(n);
    h.peer.send(TP_OPEN_VC, vc, {std::byte{LocalServer::kService}});
    ASSERT_TRUE(within(10000, [&] { return enginePorts[static_cast<size_t>(n - 1)] != 0; }))
        << "circuit " << n;
    const int port = enginePorts[static_cast<size_t>(n - 1)];
    // Data until the circuit has closed (the engine holds no socket on its
    // port any more), and only then the next circuit: however a loaded
    // machine runs the engine, at most one circuit holds a burst read while
    // the output is under its limit and closes once it is over.
    ASSERT_TRUE(within(10000,
                       [&] {
                         h.peer.sendData(vc, "x");
                         ::poll(nullptr, 0, 8);
                         return socketOnPort(port) < 0;
                       }))
        << "circuit " << n;
  }
  // One more circuit opens while the output is over its limit: its local
  // end's bytes wait unread, and its socket is not waited on either, or the
  // loop would spin on it.
  h.peer.send(TP_OPEN_VC, kCircuits + 1, {std::byte{LocalServer::kService}});
  ::poll(nullptr, 0, 200);
  int64_t cpuBefore = h.engine->cpuMicros();
  int64_t from = monotonicMs();
  ::poll(nullptr, 0, 1000);
  EXPECT_LT(h.engine->cpuMicros() - cpuBefore, (monotonicMs() - from) * 1000 / 4)
      << "the engine spun while its output was over its limit";
  server.join(); // every client was served
  size_t data = 0;
  int closes = 0;
  PacketHead head;
  std::vector<std::byte> payload;
  while (h.peer.next(head, payload, 2000)) {
    if (head.type == TP_APP_DATA && head.vcNumber != 0)
      data += payload.size();
    if (head.type == TP_CLOSE_VC)
      ++closes;
  }
  EXPECT_EQ(closes, kCircuits + 1);
  EXPECT_GE(data, kPendingOutputLimit - kBurst) << "bytes of closing data";
  EXPECT_LE(data, kPendingOutputLimit + kOutputWriteChunk + 3 * kBurst) << "bytes of closing data";
  EXPECT_FALSE(h.engine->ended());
  EXPECT_EQ(getExitStatus(), 0);
}

// The host waits for the peer's opening of circuit 0 for the transport
// time-out; then the read of it has failed: the lost transport is logged and
// the exit status is -1306. Half a head does not extend the wait.
TEST(EngineWireTest, FirstPacketWaitEndsWithLostTransport) {
  struct Case {
    const char *name;
    std::vector<std::byte> sent;
  } cases[] = {
      {"nothing", {}},
      {"half a head", {std::byte{TP_OPEN_VC}, std::byte{0}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    setExitStatus(0);
    TestLog log(1);
    HostOptions options;
    options.transportTimeout = 500;
    int64_t start = monotonicMs();
    HostEngine h(options, false);
    if (!c.sent.empty())
      h.peer.sendRaw(c.sent);
    ASSERT_TRUE(h.engine->waitEnded(5000));
    EXPECT_GE(monotonicMs() - start, 450);
    EXPECT_EQ(getExitStatus(), MSG_TRANSPORT_LOST);
    std::string text = log.finish();
    EXPECT_NE(text.find("Error -1306:recvZevkProData:Lost connection, could not read next "
                        "packet, (0 unack verify packets)."),
              std::string::npos)
        << text;
    setExitStatus(0);
  }
}

// A transport time-out of 0 means none, as -1 does and as the sockets make
// of it: no wait of the engine ends the tunnel then, neither the wait for
// the first packet nor a started packet's rest nor output that the peer does
// not take; a positive time-out ends the first wait.
TEST(EngineWireTest, TransportTimeOutOfZeroOrMinusOneIsNone) {
  struct Case {
    int timeout;
    void (*adjust)(ServiceRec *, TunnelSettingsRec &);
    bool ends;
  } cases[] = {
      {0, [](ServiceRec *, TunnelSettingsRec &s) { s.transportTimeout = 0; }, false},
      {-1, [](ServiceRec *, TunnelSettingsRec &s) { s.transportTimeout = -1; }, false},
      {300, [](ServiceRec *, TunnelSettingsRec &s) { s.transportTimeout = 300; }, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "transportTimeout " << c.timeout);
    setExitStatus(0);
    HostOptions options;
    options.adjust = c.adjust;
    HostEngine h(options, false);
    EXPECT_EQ(h.engine->waitEnded(1000), c.ends);
    if (c.ends) {
      EXPECT_EQ(getExitStatus(), MSG_TRANSPORT_LOST);
      setExitStatus(0);
      continue;
    }
    h.peer.send(TP_OPEN_VC, 0, {std::byte{0}});
    ASSERT_TRUE(h.peer.expect(TP_VC_OPENED, 0));
    h.open(1, 13);
    flood(h, 1, 400000); // echoed towards a peer that does not read
    h.peer.sendRaw({std::byte{TP_VERIFY}, std::byte{0}}); // half a head
    EXPECT_FALSE(h.engine->waitEnded(1000));
    EXPECT_EQ(getExitStatus(), 0);
  }
}

// Part of a packet, then silence: the read of the rest times out after the
// transport time-out, with the lost-transport entry of the reader that needed
// it, and the tunnel ends with -1306.
TEST(EngineWireTest, StartedPacketTimesOut) {
  auto part = [](PacketHead head, size_t payloadBytes) {
    std::vector<std::byte> bytes(kTransportHeadSize + payloadBytes, std::byte{'p'});
    encodeTransportHead(bytes, head);
    return bytes;
  };
  struct Case {
    const char *name;
    std::vector<std::byte> sent;
    const char *entry; // "" for none
  } cases[] = {
      {"half a head",
       {std::byte{TP_APP_DATA}, std::byte{1}},
       "Error -1306:recvZevkProData:Lost connection, could not read next packet, (0 unack "
       "verify packets)."},
      {"half a data payload", part({TP_APP_DATA, 1, 100}, 50),
       "Error -1306:recvAppData:Lost connection, could not read next packet buffer, (0 unack "
       "verify packets)."},
      {"half a close payload", part({TP_CLOSE_VC, 1, 40}, 10), ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    setExitStatus(0);
    TestLog log(1);
    HostOptions options;
    options.transportTimeout = 500;
    HostEngine h(options);
    h.open(1, 13);
    ASSERT_TRUE(h.peer.sync());
    int64_t sentAt = monotonicMs();
    h.peer.sendRaw(c.sent);
    ASSERT_TRUE(h.engine->waitEnded(5000));
    EXPECT_GE(monotonicMs() - sentAt, 450);
    EXPECT_EQ(getExitStatus(), MSG_TRANSPORT_LOST);
    std::string text = log.finish();
    if (*c.entry != '\0') {
      EXPECT_NE(text.find(c.entry), std::string::npos) << text;
    }
    setExitStatus(0);
  }
}

// What is framed in the last pass still leaves: the verify packet sent on the
// idle time-out after which the end-to-end time-out ends the tunnel.
TEST(EngineWireTest, LastVerifyLeavesBeforeTheEndToEndTimeOut) {
  setExitStatus(0);
  HostOptions options;
  options.adjust = [](ServiceRec *, TunnelSettingsRec &s) { s.endToEndCircuitPresent = 1; };
  HostEngine h(options);
  h.open(1, 1); // the command circuit: no application circuit
  EXPECT_TRUE(h.peer.expect(TP_VERIFY, 0, nullptr, nullptr, 5000));
  ASSERT_TRUE(h.engine->waitEnded(5000));
  EXPECT_EQ(getExitStatus(), MSG_END_TO_END_TIMEOUT);
  setExitStatus(0);
}

// The local end of a circuit ends it: an orderly close with code 1 (after
// what it sent), a failed read with code 2.
TEST(EngineWireTest, LocalEndClosesTheCircuitWithItsCode) {
  struct Case {
    const char *name;
    bool reset;
    int code;
    const char *textStart;
  } cases[] = {
      {"orderly close", false, VC_CLOSE_LOCAL_END, "Connection closed (reading from) by the"},
      {"reset", true, VC_CLOSE_LOCAL_ERROR, "Error reading from the"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    LocalServer local(
        1, c.reset ? resetConnection : [](int fd) {
          EXPECT_TRUE(writeAllFd(fd, "greeting", 8));
          ::close(fd);
        });
    LocalServerEngine h;
    local.join();
    std::vector<std::byte> payload;
    std::string data;
    ASSERT_TRUE(h.peer.expect(TP_CLOSE_VC, 3, &payload, &data));
    EXPECT_EQ(data, c.reset ? "" : "greeting");
    ClosePayload close = parseClosePayload(payload);
    EXPECT_EQ(close.code, c.code);
    EXPECT_EQ(close.text.rfind(c.textStart, 0), 0u) << close.text;
  }
}

// Two bulk circuits of the same priority take turns in the tunnel: neither
// keeps it while the other has data.
TEST(EngineWireTest, BulkCircuitsOfEqualPriorityTakeTurns) {
  int started[2]; // a byte from each stream once its first part is out
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, started), 0);
  int mark = started[1];
  LocalServer source(2, [mark](int fd) {
    std::string bulk(1u << 20, 'b');
    constexpr size_t kFirst = 64 * 1024; // fits in the sockets' buffers
    if (writeAllFd(fd, bulk.data(), kFirst, 5000)) {
      EXPECT_EQ(::write(mark, "s", 1), 1);
    }
    (void)writeAllFd(fd, bulk.data() + kFirst, bulk.size() - kFirst, 20000); // until the end
    ::close(fd);
  });
  HostOptions options;
  options.adjust = LocalServer::adjust;
  {
    HostEngine h(options);
    // Little of either stream waits in the socket before the peer reads: what
    // it reads shows the framer's choices.
    int small = 4096;
    ASSERT_EQ(::setsockopt(h.peer.engineFd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    h.open(1, LocalServer::kService);
    // Circuit 3 opens while circuit 1's bulk waits for the peer to read.
    h.peer.send(TP_OPEN_VC, 3, typeByte(LocalServer::kService));
    char marks[2];
    ASSERT_TRUE(readExactFd(started[0], marks, 2, 10000)) << "both streams under way";
    ASSERT_TRUE(h.peer.expect(TP_VC_OPENED, 3));
    std::vector<int> order;
    PacketHead head;
    std::vector<std::byte> payload;
    while (order.size() < 80 && h.peer.next(head, payload))
      if (head.type == TP_APP_DATA)
        order.push_back(head.vcNumber);
    ASSERT_EQ(order.size(), 80u);
    int switches = 0;
    std::string seen;
    for (size_t i = 0; i < order.size(); ++i) {
      switches += i > 0 && order[i] != order[i - 1] ? 1 : 0;
      seen += std::to_string(order[i]);
    }
    EXPECT_GE(switches, 25) << "turns between the two circuits in 80 data packets: " << seen;
  }
  source.join();
  ::close(started[0]);
  ::close(started[1]);
}

} // namespace

// A close received ends the local application's stream as the far end's
// stream ended: cleanly after the far application's normal end, without a
// code, or for a decision (a refusal, a denial, a rejection); with a reset,
// after every byte that arrived, when its code says the stream was cut.
TEST(EngineWireTest, ReceivedCloseEndsTheStreamAsItsCodeSays) {
  struct Case {
    int code; // -1: a close without a payload
    bool cut;
  } cases[] = {
      {-1, false},
      {VC_CLOSE_LOCAL_END, false},
      {VC_CLOSE_SERVER_UNAVAILABLE, false},
      {VC_CLOSE_HOST_REJECTED, false},
      {VC_CLOSE_DENY_SSH, false},
      {VC_CLOSE_LOCAL_ERROR, true},
      {VC_CLOSE_PROTOCOL_ERROR, true},
      {VC_CLOSE_TUNNEL_CLOSED, true},
      {3, true},
      {40, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.code);
    std::atomic<size_t> got{0};
    std::atomic<int> end{-1}; // 0: a clean end, else the error
    LocalServer local(1, [&](int fd) {
      char in[4096];
      pollfd p{fd, POLLIN, 0};
      while (::poll(&p, 1, 5000) == 1) {
        ssize_t r = ::recv(fd, in, sizeof in, 0);
        if (r <= 0) {
          end = r == 0 ? 0 : errno;
          break;
        }
        got += static_cast<size_t>(r);
      }
      ::close(fd);
    });
    LocalServerEngine h;
    h.peer.sendData(3, std::string(3000, 'd'));
    std::vector<std::byte> payload;
    if (c.code >= 0) {
      payload.resize(64);
      payload.resize(encodeClosePayload(payload, c.code, "far end"));
    }
    h.peer.send(TP_CLOSE_VC, 3, payload);
    EXPECT_TRUE(h.peer.expect(TP_VC_CLOSED, 3));
    local.join();
    EXPECT_EQ(got.load(), 3000u);
    EXPECT_EQ(end.load(), c.cut ? ECONNRESET : 0);
  }
}
