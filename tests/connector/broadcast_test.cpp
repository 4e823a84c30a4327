// Broadcast discovery with real UDP peers on this host: the host-up datagram
// at start and host-down at exit, every byte of a host reply, one connection
// reply per live tunnel, forwards to the local manager, type-20 delays that
// never hold up other answers or the shutdown, malformed datagrams ignored,
// oversized replies and forwards kept within 1250 bytes, and the reply limit
// per source. Inside the private network namespace (only loopback) host-up
// and host-down go to 255.255.255.255; anywhere else the test aims them at
// 127.0.0.1, so nothing ever leaves this machine.
#include "connector/peers/broadcast.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "connector/base/connector_settings.h"
#include "connector/engine/tunnel_registry.h"
#include "support/config_fixture.h"
#include "support/engine_fixture.h"
#include "support/ipc_fixtures.h"
#include "utils/common/config_file.h"
#include "utils/common/error_log.h"
#include "utils/common/host_identity.h"
#include "utils/common/identity.h"
#include "utils/common/sockets.h"
#include "utils/common/text.h"

namespace {

using Bytes = std::vector<std::byte>;
using Clock = std::chrono::steady_clock;

// --- Wire helpers ----------------------------------------------------------

void putWord(Bytes &b, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    b.push_back(std::byte(v >> shift));
}
void putText(Bytes &b, const std::string &t) {
  for (char c : t)
    b.push_back(std::byte(c));
  b.push_back(std::byte{0});
}
uint32_t wordAt(const Bytes &b, size_t offset) {
  return uint32_t(b[offset]) << 24 | uint32_t(b[offset + 1]) << 16 | uint32_t(b[offset + 2]) << 8 |
         uint32_t(b[offset + 3]);
}
// A packet: head, words, texts; the length field as given (or the true one).
Bytes packet(uint32_t type, const std::vector<uint32_t> &words,
             const std::vector<std::string> &texts, std::optional<uint32_t> length = {}) {
  Bytes body;
  for (uint32_t w : words)
    putWord(body, w);
  for (const std::string &t : texts)
    putText(body, t);
  Bytes b;
  putWord(b, type);
  putWord(b, length.value_or(uint32_t(body.size())));
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

struct Parsed {
  uint32_t type = 0;
  uint32_t length = 0;
  std::vector<uint32_t> words;
  std::vector<std::string> texts;
};
// Splits a received packet of `words` words; every text must end with its NUL.
Parsed parse(const Bytes &b, size_t words) {
  Parsed p;
  EXPECT_GE(b.size(), 8 + 4 * words);
  if (b.size() < 8 + 4 * words)
    return p;
  p.type = wordAt(b, 0);
  p.length = wordAt(b, 4);
  EXPECT_EQ(p.length + 8, b.size()) << "length field of type " << p.type;
  for (size_t i = 0; i < words; ++i)
    p.words.push_back(wordAt(b, 8 + 4 * i));
  std::string current;
  for (size_t i = 8 + 4 * words; i < b.size(); ++i) {
    if (b[i] == std::byte{0}) {
      p.texts.push_back(current);
      current.clear();
    } else {
      current += char(b[i]);
    }
  }
  EXPECT_TRUE(current.empty()) << "a text without its NUL";
  return p;
}

// --- UDP peers -------------------------------------------------------------

class UdpPeer {
public:
  // A foreign peer sends from an address that is not this host's (it can
  // only send): only inside a PrivateNetwork, where nothing leaves.
  explicit UdpPeer(const char *address = "127.0.0.1", bool any = false, bool foreign = false) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_NE(fd_, -1);
    const int on = 1;
    if (foreign) {
      EXPECT_EQ(::setsockopt(fd_, SOL_IP, IP_TRANSPARENT, &on, sizeof on), 0);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = any ? htonl(INADDR_ANY) : ::inet_addr(address);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~UdpPeer() { ::close(fd_); }
  uint16_t port() const { return port_; }
  int fd() const { return fd_; }
  void sendTo(uint16_t port, const Bytes &b) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    ASSERT_EQ(::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
              ssize_t(b.size()));
  }
  // The next datagram within timeoutMs, with its sender.
  std::optional<Bytes> receive(int timeoutMs, sockaddr_in *from = nullptr) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1)
      return std::nullopt;
    Bytes b(4096);
    sockaddr_in source{};
    socklen_t len = sizeof source;
    ssize_t n = ::recvfrom(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr *>(&source), &len);
    if (n < 0)
      return std::nullopt;
    b.resize(size_t(n));
    if (from != nullptr)
      *from = source;
    return b;
  }

private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// The calling thread, and the threads it starts from then on, in a network
// namespace of its own: loopback up with a default route over it (so that
// broadcasts loop back) and `addresses` added to it as this host's own. The
// thread goes back to its old namespace at the end.
class PrivateNetwork {
public:
  explicit PrivateNetwork(const std::vector<std::string> &addresses) {
    saved_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (saved_ == -1 || ::unshare(CLONE_NEWNET) != 0) {
      error_ = std::string("no private network namespace: ") + std::strerror(errno);
      return;
    }
    entered_ = true;
    std::string script = "ip link set lo up && ip route add default dev lo";
    for (const std::string &a : addresses)
      script += " && ip addr add " + a + "/32 dev lo";
    if (std::system(script.c_str()) != 0)
      error_ = "could not set up: " + script;
  }
  ~PrivateNetwork() {
    if (entered_) {
      EXPECT_EQ(::setns(saved_, CLONE_NEWNET), 0);
    }
    if (saved_ != -1)
      ::close(saved_);
  }
  PrivateNetwork(const PrivateNetwork &) = delete;
  PrivateNetwork &operator=(const PrivateNetwork &) = delete;
  const std::string &error() const { return error_; }

private:
  int saved_ = -1;
  bool entered_ = false;
  std::string error_;
};

// An address of this host that is not loopback, and one of another machine
// (documentation ranges: never routed anywhere).
constexpr const char *kOwnAddress = "192.0.2.10";
constexpr uint32_t kOwnAddressNum = 0xC000020Au;
constexpr const char *kForeignAddress = "198.51.100.7";
constexpr uint32_t kForeignAddressNum = 0xC6336407u;

uint16_t freeUdpPort() {
  UdpPeer probe("127.0.0.1", true);
  return probe.port();
}

// Only loopback interfaces: a broadcast cannot leave this machine.
bool onlyLoopback() {
  ifaddrs *list = nullptr;
  if (::getifaddrs(&list) != 0)
    return false;
  bool only = true;
  for (ifaddrs *i = list; i != nullptr; i = i->ifa_next)
    if ((i->ifa_flags & IFF_LOOPBACK) == 0)
      only = false;
  ::freeifaddrs(list);
  return only;
}

// --- Identity the connector reports ----------------------------------------

int fakeUname(utsname *info) {
  *info = utsname{};
  copyText(info->sysname, "Linux");
  copyText(info->nodename, "node1");
  copyText(info->release, "2.6.32");
  copyText(info->version, "#7 SMP");
  copyText(info->machine, "i686");
  return 0;
}
int fakeHostName(char *buffer, size_t size) {
  copyText(std::span<char>(buffer, size), "host1");
  return 0;
}
int noCanonical(const char *, char *, size_t) { return 0; }

std::atomic<int> gDraw{0};
int scriptedDraw() { return gDraw.load(); }

constexpr const char *kIdentifier = "node1,host1";
constexpr const char *kDescription = "Orvanta Unattended Kestil Linux (on i686)";
constexpr const char *kRelease = "2.6.32.#7 SMP";
constexpr const char *kVersion = "7.0.00: full";

std::vector<uint32_t> identityWords() {
  return {2, 15, 1005, 32, 1007, uint32_t(GetNumCpus(0, nullptr))};
}

class BroadcastTest : public ::testing::Test {
protected:
  void SetUp() override {
    logToDir(dir_);
    writeFileText(config_.file("Kestil.conf"), "");
    ASSERT_EQ(loadConfigFile(config_.file("Kestil.conf").c_str(), 0), 0);
    setDefaultConnectorSettings();
    setDebugMode(0);
    HostIdentitySourcesRec sources;
    sources.uname = fakeUname;
    sources.hostName = fakeHostName;
    sources.canonicalName = noCanonical;
    setHostIdentitySourcesForTest(sources);
    resetBroadcastForTest();
    gDraw = 0;
    setBroadcastDrawForTest(scriptedDraw);
    port_ = freeUdpPort();
    setTransportPort(port_);
    broadcastTarget_ = onlyLoopback() ? INADDR_BROADCAST : INADDR_LOOPBACK;
    setBroadcastTargetForTest(broadcastTarget_, announcements_.port());
  }
  void TearDown() override {
    stop();
    setBroadcastTargetForTest(INADDR_BROADCAST, 0);
    setBroadcastDrawForTest(nullptr);
    setHostIdentitySourcesForTest({});
    closeConfigFile();
  }
  // Starts the thread and waits for its host-up, which also means it serves.
  void start() {
    thread_ = std::thread([] { doBroadcastPackets(); });
    hostUp_ = announcements_.receive(5000);
    ASSERT_TRUE(hostUp_.has_value()) << "no host-up";
    ASSERT_NE(getBroadcastSocket(), -1);
  }
  void stop() {
    anyThreadBroadcastShutdown();
    if (thread_.joinable())
      thread_.join();
  }
  // The reply to `query` sent from peer, within timeoutMs.
  std::optional<Bytes> ask(const UdpPeer &peer, const Bytes &query, int timeoutMs = 2000) {
    peer.sendTo(port_, query);
    return peer.receive(timeoutMs);
  }
  void expectQuiet(const UdpPeer &peer, int ms = 200) {
    auto extra = peer.receive(ms);
    EXPECT_FALSE(extra.has_value())
        << "unexpected datagram of type " << (extra && extra->size() >= 4 ? wordAt(*extra, 0) : 0);
  }
  // Makes the local manager known: a type-20 request from this host.
  void registerManager(const UdpPeer &manager) {
    auto reply = ask(manager, packet(20, {0, 0, 0, 0, 0, 0, 0}, {}));
    ASSERT_TRUE(reply.has_value());
    ASSERT_EQ(getBroadcastManagerPort(), manager.port());
  }

  TempDir dir_;
  TempDir config_;
  uint16_t port_ = 0;
  uint32_t broadcastTarget_ = 0;
  UdpPeer announcements_{"0.0.0.0", true};
  std::thread thread_;
  std::optional<Bytes> hostUp_;
};

Bytes expectedIdentityPacket(uint32_t type) {
  Bytes b;
  putWord(b, type);
  const size_t textBytes = std::strlen(kIdentifier) + std::strlen(kDescription) +
                           std::strlen("Linux") + std::strlen(kRelease) + std::strlen(kVersion) + 5;
  putWord(b, uint32_t(28 + textBytes));
  putWord(b, 5);
  for (uint32_t w : identityWords())
    putWord(b, w);
  for (const char *t : {kIdentifier, kDescription, "Linux", kRelease, kVersion})
    putText(b, t);
  return b;
}

TEST_F(BroadcastTest, HostUpAtStartAndHostDownAtExit) {
  start();
  EXPECT_EQ(*hostUp_, expectedIdentityPacket(23));
  auto begin = Clock::now();
  anyThreadBroadcastShutdown();
  auto down = announcements_.receive(2000);
  ASSERT_TRUE(down.has_value()) << "no host-down";
  EXPECT_EQ(*down, expectedIdentityPacket(24));
  // The thread has ended and closed its socket by the time the call returns.
  EXPECT_EQ(getBroadcastSocket(), -1);
  thread_.join();
  EXPECT_LT(Clock::now() - begin, std::chrono::milliseconds(kBroadcastStopWaitMs));
  // A second shutdown sends nothing and closes nothing: a descriptor opened
  // meanwhile (it may have the old number) stays open.
  const int fresh = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  anyThreadBroadcastShutdown();
  EXPECT_NE(::fcntl(fresh, F_GETFD), -1);
  ::close(fresh);
  expectQuiet(announcements_);
}

TEST_F(BroadcastTest, ReplyToConfigQueryByteForByte) {
  start();
  UdpPeer peer;
  sockaddr_in from{};
  peer.sendTo(port_, packet(21, {}, {}));
  auto reply = peer.receive(2000, &from);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, expectedIdentityPacket(22));
  EXPECT_EQ(ntohs(from.sin_port), port_);
  expectQuiet(peer);
  // A query from another host learns no manager port.
  EXPECT_EQ(getBroadcastManagerPort(), 0);
}

// A type-20 request waits its random delay (draw mod 300 steps of 10 ms); a
// burst of them at the longest delay holds up neither a type-21 answer nor
// the shutdown.
TEST_F(BroadcastTest, RequestDelayHoldsUpNothingElse) {
  start();
  UdpPeer asker;
  gDraw = 45; // 450 ms
  auto begin = Clock::now();
  auto reply = ask(asker, packet(20, {1, 2, 3, 4, 5, 6, 7}, {}), 3000);
  auto waited = Clock::now() - begin;
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, expectedIdentityPacket(22));
  EXPECT_GE(waited, std::chrono::milliseconds(440));
  EXPECT_LT(waited, std::chrono::milliseconds(2990));

  gDraw = 299 + 300 * 7; // the longest delay, 2990 ms
  UdpPeer burst("127.0.0.2");
  for (int i = 0; i < 30; ++i)
    burst.sendTo(port_, packet(20, {0, 0, 0, 0, 0, 0, 0}, {}));
  UdpPeer other("127.0.0.3");
  begin = Clock::now();
  reply = ask(other, packet(21, {}, {}), 2990);
  ASSERT_TRUE(reply.has_value()) << "type 21 waited behind the type-20 burst";
  EXPECT_EQ(wordAt(*reply, 0), 22u);
  EXPECT_LT(Clock::now() - begin, std::chrono::milliseconds(1000));

  // Shutdown while the burst's answers wait: prompt, and they are not sent.
  begin = Clock::now();
  stop();
  EXPECT_LT(Clock::now() - begin, std::chrono::milliseconds(500));
  expectQuiet(burst, 100);
}

// The identity is kept between queries and made again by a reload.
TEST_F(BroadcastTest, ReloadRefreshesTheIdentity) {
  start();
  UdpPeer peer;
  replaceFile(config_.file("Kestil.conf"), "vnchostname=Renamed\n");
  auto reply = ask(peer, packet(21, {}, {}));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(parse(*reply, 7).texts.at(0), kIdentifier);
  reloadConfiguration();
  reply = ask(peer, packet(21, {}, {}));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(parse(*reply, 7).texts.at(0), "Renamed,host1");
}

// The bytes of malformed datagrams: each is ignored, and the valid query
// after it is answered once.
TEST_F(BroadcastTest, MalformedDatagramsAreIgnored) {
  start();
  Bytes oversized = packet(21, {}, {}, 1242);
  oversized.resize(2000, std::byte{'A'}); // its first 1250 bytes look whole
  Bytes lyingLong = packet(21, {}, {"abc"}, 100);
  Bytes lyingShort = packet(21, {}, {"abcdefgh"}, 4);
  Bytes negative = packet(21, {}, {"x"}, 0xFFFFFFFFu);
  struct Case {
    const char *name;
    Bytes bytes;
  } cases[] = {
      {"empty", {}},
      {"four bytes", Bytes(4, std::byte{0})},
      {"seven bytes", Bytes{std::byte{0}, std::byte{0}, std::byte{0}, std::byte{21}, std::byte{0},
                            std::byte{0}, std::byte{0}}},
      {"oversized", oversized},
      {"length too long", lyingLong},
      {"length too short", lyingShort},
      {"negative length", negative},
  };
  UdpPeer peer;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    peer.sendTo(port_, c.bytes);
    auto reply = ask(peer, packet(21, {}, {}));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(wordAt(*reply, 0), 22u);
    expectQuiet(peer, 100);
  }
}

TEST_F(BroadcastTest, HostChangesReachTheManager) {
  start();
  UdpPeer manager;
  UdpPeer neighbour("127.0.0.2");
  // No manager known yet: a host-up is not forwarded.
  neighbour.sendTo(port_, packet(23, identityWords(), {"a", "b", "c", "d", "e"}));
  expectQuiet(manager);
  registerManager(manager);
  for (uint32_t type : {23u, 24u}) {
    SCOPED_TRACE(type);
    neighbour.sendTo(port_, packet(type, {5, 2, 15, 0, 0, 0, 1}, {"x", "y", "z", "r", "v"}));
    auto change = manager.receive(2000);
    ASSERT_TRUE(change.has_value());
    EXPECT_EQ(*change, packet(25, {type, 0x7F000002u, neighbour.port()}, {}));
  }
  expectQuiet(neighbour);
}

TEST_F(BroadcastTest, HelpStatusForwardedWithinTheBuffer) {
  start();
  UdpPeer manager;
  UdpPeer helper("127.0.0.2");
  // The help port is learned from a notice sent from this host.
  helper.sendTo(port_, packet(31, {1}, {}));
  // Before the manager is known nothing is forwarded.
  helper.sendTo(port_, packet(33, {1, 2, 3}, {"a", "b", "c", "d", "e", "f"}));
  expectQuiet(manager);
  registerManager(manager);
  EXPECT_EQ(getBroadcastHelpPort(), helper.port());

  // A maximal packet: six texts of at most 256 characters that fill the 1250
  // bytes, so the forward's twelve more bytes must come out of the texts.
  std::vector<std::string> texts;
  for (char c : std::string("abcde"))
    texts.push_back(std::string(205, c));
  texts.push_back(std::string(1230 - 5 * 206 - 1, 'f'));
  Bytes maximal = packet(35, {7, 8, 9}, texts);
  ASSERT_EQ(maximal.size(), 1250u);
  helper.sendTo(port_, maximal);
  auto forward = manager.receive(2000);
  ASSERT_TRUE(forward.has_value());
  EXPECT_LE(forward->size(), 1250u);
  Parsed p = parse(*forward, 6);
  EXPECT_EQ(p.type, 36u);
  EXPECT_EQ(p.words, (std::vector<uint32_t>{7, 8, 9, 35, 0x7F000002u, helper.port()}));
  ASSERT_EQ(p.texts.size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    // Each text is its received one or cut shorter to make room; never
    // another text's bytes.
    EXPECT_EQ(texts[i].compare(0, p.texts[i].size(), p.texts[i]), 0);
  }
  EXPECT_EQ(forward->size(), 1250u);
  EXPECT_EQ(p.texts[0], texts[0]);

  // A small one passes whole; its length grows by the three words.
  Bytes small = packet(33, {1, 2, 3}, {"one", "two", "three", "four", "five", "six"});
  helper.sendTo(port_, small);
  forward = manager.receive(2000);
  ASSERT_TRUE(forward.has_value());
  EXPECT_EQ(*forward, packet(36, {1, 2, 3, 33, 0x7F000002u, helper.port()},
                             {"one", "two", "three", "four", "five", "six"}));
  EXPECT_EQ(forward->size(), small.size() + 12);

  // Missing texts are empty; a payload without its three words is refused.
  helper.sendTo(port_, packet(34, {4, 5, 6}, {"only"}));
  forward = manager.receive(2000);
  ASSERT_TRUE(forward.has_value());
  EXPECT_EQ(*forward,
            packet(36, {4, 5, 6, 34, 0x7F000002u, helper.port()}, {"only", "", "", "", "", ""}));
  helper.sendTo(port_, packet(33, {1, 2}, {}));
  expectQuiet(manager);
}

// The fixture in a network of its own, entered before the fixture's sockets
// are made, in which this host also has a non-loopback address.
struct InOwnNetwork {
  PrivateNetwork net{{kOwnAddress}};
};
class BroadcastOwnNetworkTest : public InOwnNetwork, public BroadcastTest {
protected:
  void SetUp() override {
    ASSERT_EQ(net.error(), "");
    BroadcastTest::SetUp();
  }
  // Every datagram sent before it has been served once a query is answered.
  void sync() {
    UdpPeer marker;
    ASSERT_TRUE(ask(marker, packet(21, {}, {})).has_value());
  }
};

// Only this host's programs register the manager and help ports: from
// another machine's address types 20, 31 and 32 take neither, from this
// host's own non-loopback address they do.
TEST_F(BroadcastOwnNetworkTest, OnlyThisHostTakesTheManagerAndHelpPorts) {
  start();
  UdpPeer foreign(kForeignAddress, false, true);
  foreign.sendTo(port_, packet(20, {0, 0, 0, 0, 0, 0, 0}, {}));
  foreign.sendTo(port_, packet(31, {1}, {}));
  foreign.sendTo(port_, packet(32, {1}, {}));
  sync();
  EXPECT_EQ(getBroadcastManagerPort(), 0);
  EXPECT_EQ(getBroadcastHelpPort(), 0);

  UdpPeer helper(kOwnAddress);
  helper.sendTo(port_, packet(32, {1}, {}));
  sync();
  EXPECT_EQ(getBroadcastHelpPort(), helper.port());
  UdpPeer manager(kOwnAddress);
  registerManager(manager);
  // A foreign request after it leaves the manager where it is.
  foreign.sendTo(port_, packet(20, {0, 0, 0, 0, 0, 0, 0}, {}));
  sync();
  EXPECT_EQ(getBroadcastManagerPort(), manager.port());
  // Host changes reach the manager at its own address.
  UdpPeer neighbour("127.0.0.2");
  neighbour.sendTo(port_, packet(23, identityWords(), {"a", "b", "c", "d", "e"}));
  auto change = manager.receive(2000);
  ASSERT_TRUE(change.has_value());
  EXPECT_EQ(*change, packet(25, {23, 0x7F000002u, neighbour.port()}, {}));
}

// The thread draws its type-20 delays from a generator it seeded itself, not
// from where another thread left it.
TEST_F(BroadcastTest, ThreadReseedsTheGenerator) {
  std::srand(4242);
  const int unseeded = std::rand();
  std::srand(4242);
  start();
  stop();
  EXPECT_NE(std::rand(), unseeded);
}

// A service's packet: the help-status shape with the service's type and
// name, to the service's address and port, on the discovery socket only.
TEST_F(BroadcastTest, PacketFromServiceToItsAddress) {
  UdpPeer receiver;
  ServiceRec service;
  service.serviceType = 23;
  service.displayName = "Display";
  service.name = "web";
  service.ipAddress = INADDR_LOOPBACK;
  service.port = receiver.port();
  EXPECT_EQ(sendCmdPacketFromService(33, &service, 2, 1, "four", "five", "six"), 0)
      << "no socket before the thread runs";
  start();
  EXPECT_EQ(sendCmdPacketFromService(33, nullptr, 2, 1, "four", "five", "six"), 0);
  char matchList[256] = {};
  char user[256] = {};
  getMatchList(matchList, sizeof matchList);
  getLocalUserName(user, sizeof user);
  const std::string longText(300, 'L');
  struct Case {
    const char *name;
    std::string serviceName;
    uint32_t type, word2, word1;
    const char *text4;
    std::vector<std::string> wantTexts;
  } cases[] = {
      {"its own name", "web", 33, 2, 1, "four", {"web", matchList, user, "four", "five", "six"}},
      {"its display name",
       "",
       35,
       0x80000000u,
       7,
       nullptr,
       {"Display", matchList, user, "", "five", "six"}},
      {"a long text cut",
       "web",
       34,
       0,
       0,
       longText.c_str(),
       {"web", matchList, user, longText.substr(0, 256), "five", "six"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    service.name = c.serviceName;
    ASSERT_EQ(sendCmdPacketFromService(c.type, &service, c.word2, c.word1, c.text4, "five", "six"),
              1);
    sockaddr_in from{};
    auto got = receiver.receive(2000, &from);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, packet(c.type, {23, c.word1, c.word2}, c.wantTexts));
    EXPECT_EQ(ntohs(from.sin_port), port_) << "sent from the discovery socket";
  }
  setBroadcastSendHookForTest([](int, const sockaddr_in &, const CmdPacketRec &) { return 0; });
  EXPECT_EQ(sendCmdPacketFromService(33, &service, 2, 1, "four", "five", "six"), 0)
      << "a failed send";
  setBroadcastSendHookForTest(nullptr);
  anyThreadBroadcastShutdown();
  ASSERT_TRUE(announcements_.receive(2000).has_value()) << "no host-down";
  EXPECT_EQ(sendCmdPacketFromService(33, &service, 2, 1, "four", "five", "six"), 0)
      << "nothing after host-down";
  expectQuiet(receiver);
}

// One connection reply per live tunnel, from the tunnel's own fields.
TEST_F(BroadcastTest, OneConnectionReplyPerTunnel) {
  start();
  UdpPeer peer;
  ASSERT_TRUE(ask(peer, packet(26, {}, {}), 0) == std::nullopt);
  expectQuiet(peer);

  TunnelSettingsRec settings = testTunnelSettings(0);
  std::vector<TunnelRec *> tunnels;
  for (int i = 0; i < 3; ++i) {
    TunnelRec *t = initConnectTunnel(nullptr, nullptr, 0, &settings);
    setTunnelPeer(*t, "10.0.0." + std::to_string(i + 1), "peer" + std::to_string(i) + ".test",
                  4000 + i);
    setTunnelRemoteUser(*t, "user" + std::to_string(i));
    setTunnelHostPermissions(*t, 0x100u + uint32_t(i));
    tunnels.push_back(t);
  }
  char user[255] = {}, host[255] = {}, addresses[255] = {};
  getLocalUserName(user, sizeof user);
  getLocalHostName(host, sizeof host);
  getLocalIPAddresses(addresses, sizeof addresses);

  peer.sendTo(port_, packet(27, {}, {}));
  std::vector<Parsed> replies;
  for (int i = 0; i < 3; ++i) {
    auto r = peer.receive(2000);
    ASSERT_TRUE(r.has_value()) << "reply " << i;
    EXPECT_LE(r->size(), 1250u);
    replies.push_back(parse(*r, 10));
  }
  expectQuiet(peer);
  const auto now = uint32_t(::time(nullptr));
  std::vector<bool> seen(3, false);
  for (const Parsed &p : replies) {
    EXPECT_EQ(p.type, 28u);
    ASSERT_EQ(p.words.size(), 10u);
    ASSERT_EQ(p.texts.size(), 11u);
    const size_t i = p.words[1] - 0x100u;
    ASSERT_LT(i, 3u);
    seen[i] = true;
    EXPECT_EQ(p.words[0], 5u);
    EXPECT_EQ(p.words[2], uint32_t(tunnels[i]->creationTime));
    EXPECT_LE(p.words[3], now - p.words[2] + 1);
    EXPECT_EQ(std::vector<uint32_t>(p.words.begin() + 4, p.words.end()), identityWords());
    EXPECT_EQ(p.texts, (std::vector<std::string>{
                           kIdentifier, kDescription, "Linux", kRelease, kVersion,
                           "user" + std::to_string(i), "peer" + std::to_string(i) + ".test",
                           "10.0.0." + std::to_string(i + 1),
                           user[0] != '\0' ? user : "None Logged-In", host, addresses}));
  }
  EXPECT_EQ(seen, std::vector<bool>(3, true));

  for (TunnelRec *t : tunnels)
    freeTunnelRecord(t);
  peer.sendTo(port_, packet(26, {}, {}));
  expectQuiet(peer, 300);
}

// Tunnels start and end, and rename their users, while queries walk the
// registry: every reply is whole and names a live tunnel's fields. One tunnel
// stays for the whole test, so every walk meets at least one.
TEST_F(BroadcastTest, ConnectionRepliesWhileTunnelsComeAndGo) {
  start();
  TunnelSettingsRec settings = testTunnelSettings(0);
  TunnelRec *steady = initConnectTunnel(nullptr, nullptr, 0, &settings);
  setTunnelPeer(*steady, "10.2.2.2", "steady.test", 6000);
  std::atomic<bool> done{false};
  std::thread churn([&done, &settings] {
    while (!done.load()) {
      TunnelRec *t = initConnectTunnel(nullptr, nullptr, 0, &settings);
      setTunnelPeer(*t, "10.1.1.1", "churn.test", 5000);
      for (int k = 0; k < 20; ++k)
        setTunnelRemoteUser(*t, std::string(size_t(k * 13 % 300), char('a' + k % 26)));
      freeTunnelRecord(t);
    }
  });
  UdpPeer peer;
  bool steadySeen = false;
  for (int q = 0; q < 30; ++q) {
    peer.sendTo(port_, packet(26, {}, {}));
    while (auto r = peer.receive(50)) {
      Parsed p = parse(*r, 10);
      ASSERT_EQ(p.type, 28u);
      ASSERT_EQ(p.texts.size(), 11u);
      // A churning tunnel may be met before its peer is set.
      const std::string &host = p.texts[6];
      EXPECT_TRUE(host == "steady.test" || host == "churn.test" || host.empty()) << host;
      steadySeen = steadySeen || host == "steady.test";
    }
  }
  done = true;
  churn.join();
  freeTunnelRecord(steady);
  EXPECT_TRUE(steadySeen);
}

TEST_F(BroadcastTest, RepliesToOneSourceAreBounded) {
  start();
  UdpPeer flooder;
  for (int i = 0; i < 200; ++i)
    flooder.sendTo(port_, packet(21, {}, {}));
  int replies = 0;
  while (flooder.receive(300))
    ++replies;
  EXPECT_GE(replies, 1);
  // At most the limit of the second the flood fell in and of the next.
  EXPECT_LE(replies, 2 * kRepliesPerSourcePerSecond);
  // Another source is still answered.
  UdpPeer other("127.0.0.3");
  auto reply = ask(other, packet(21, {}, {}));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(wordAt(*reply, 0), 22u);
}

std::vector<uint32_t> gSentTypes; // by the send hook of the test below

// Once host-down is on its way nothing else leaves: an answer to a query that
// is served after the stop is dropped, not sent.
TEST(BroadcastStop, NothingButHostDownLeavesAfterTheStop) {
  resetBroadcastForTest();
  gSentTypes.clear();
  setBroadcastSendHookForTest([](int, const sockaddr_in &, const CmdPacketRec &p) {
    gSentTypes.push_back(p.head.type);
    return 1;
  });
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  from.sin_port = htons(40000);
  const Bytes query = packet(21, {}, {});
  BroadcastLoopRec loop;
  handleBroadcastDatagram(loop, query, query.size(), from, 0);
  ASSERT_EQ(gSentTypes, std::vector<uint32_t>{22}); // answered while running
  anyThreadBroadcastShutdown();                     // no loop runs here: only the stop is recorded
  handleBroadcastDatagram(loop, query, query.size(), from, 1);
  EXPECT_EQ(gSentTypes, std::vector<uint32_t>{22});
  setBroadcastSendHookForTest(nullptr);
  resetBroadcastForTest();
}

TEST(ReplyBudget, WindowsPerSourceAndInAll) {
  ReplyBudgetRec budget;
  for (int i = 0; i < kRepliesPerSourcePerSecond; ++i)
    ASSERT_EQ(takeReplyBudget(budget, 1, 1000 + i), 1) << i;
  EXPECT_EQ(takeReplyBudget(budget, 1, 1500), 0);
  EXPECT_EQ(takeReplyBudget(budget, 2, 1500), 1); // another source has its own
  EXPECT_EQ(takeReplyBudget(budget, 1, 2000), 1); // the next second
  // All sources together.
  ReplyBudgetRec all;
  int granted = 0;
  for (uint32_t a = 0; a < 40; ++a)
    for (int i = 0; i < kRepliesPerSourcePerSecond; ++i)
      granted += takeReplyBudget(all, 100 + a, 5000);
  EXPECT_EQ(granted, kRepliesPerSecond);
  // More sources than the table holds: the oldest window gives way and the
  // limit per source still holds for the newcomer.
  ReplyBudgetRec many;
  for (uint32_t a = 0; a < kReplyBudgetSources + 5; ++a)
    EXPECT_EQ(takeReplyBudget(many, a, 10000 + a), 1);
  for (int i = 0; i < kRepliesPerSourcePerSecond; ++i)
    ASSERT_EQ(takeReplyBudget(many, 7777, 20000), 1) << i;
  EXPECT_EQ(takeReplyBudget(many, 7777, 20000), 0);
}

TEST(BroadcastOwnHost, LoopbackAndInterfaceAddresses) {
  PrivateNetwork net({kOwnAddress});
  ASSERT_EQ(net.error(), "");
  EXPECT_EQ(isOwnHostAddress(0x7F000001u), 1);
  EXPECT_EQ(isOwnHostAddress(0x7F010203u), 1);
  EXPECT_EQ(isOwnHostAddress(kOwnAddressNum), 1);
  EXPECT_EQ(isOwnHostAddress(0xC0000201u), 0); // 192.0.2.1, beside the own one
  EXPECT_EQ(isOwnHostAddress(kForeignAddressNum), 0);
  ifaddrs *list = nullptr;
  ASSERT_EQ(::getifaddrs(&list), 0);
  for (ifaddrs *i = list; i != nullptr; i = i->ifa_next)
    if (i->ifa_addr != nullptr && i->ifa_addr->sa_family == AF_INET) {
      uint32_t a = ntohl(reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr);
      EXPECT_EQ(isOwnHostAddress(a), 1) << i->ifa_name;
    }
  ::freeifaddrs(list);
}

// Replies whose texts are long stay within 1250 bytes with every text in its
// place: the five identity texts and the tunnel's.
TEST_F(BroadcastTest, LongTextsAreCutInPlace) {
  writeFileText(config_.file("Kestil.conf"), "vnchostname=" + std::string(300, 'N') +
                                                 "\nvnchostdesc=" + std::string(300, 'D') + "\n");
  ASSERT_EQ(loadConfigFile(config_.file("Kestil.conf").c_str(), 0), 0);
  refreshHostIdentity();
  CmdPacketRec built;
  buildHostIdentityPacket(&built, 22);
  EXPECT_LE(size_t(built.head.length) + 8, 1250u);
  TunnelPublicInfo info;
  info.remoteUser = std::string(1000, 'u');
  info.peerHost = std::string(1000, 'h');
  info.peerAddress = "10.9.8.7";
  info.creationTime = 1000;
  buildActiveConnReply(&built, info, 1010);
  ASSERT_LE(size_t(built.head.length) + 8, 1250u);
  // Through the wire: send to a peer with the real send.
  UdpPeer receiver;
  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(receiver.port());
  ASSERT_EQ(sendToCmdPacket(sock, to, built), 1);
  ::close(sock);
  auto wire = receiver.receive(2000);
  ASSERT_TRUE(wire.has_value());
  Parsed p = parse(*wire, 10);
  EXPECT_EQ(p.words[3], 10u);
  ASSERT_EQ(p.texts.size(), 11u);
  char user[255] = {}, host[255] = {}, addresses[255] = {};
  getLocalUserName(user, sizeof user);
  getLocalHostName(host, sizeof host);
  getLocalIPAddresses(addresses, sizeof addresses);
  const std::vector<std::string> full = {std::string(255, 'N'),
                                         std::string(255, 'D'),
                                         "Linux",
                                         kRelease,
                                         kVersion,
                                         info.remoteUser,
                                         info.peerHost,
                                         info.peerAddress,
                                         user[0] != '\0' ? user : "None Logged-In",
                                         host,
                                         addresses};
  for (size_t i = 0; i < full.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_LE(p.texts[i].size(), 256u);
    EXPECT_EQ(full[i].compare(0, p.texts[i].size(), p.texts[i]), 0) << p.texts[i];
  }
  // The first texts keep their first 256 characters.
  EXPECT_EQ(p.texts[0], full[0]);
  EXPECT_EQ(p.texts[2], "Linux");
}

} // namespace
