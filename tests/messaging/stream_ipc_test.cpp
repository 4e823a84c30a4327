// Tests of the stream IPC transport: framing, refusals of bad peers, the
// ident exchange, the receive loop, sends to the own name and to absent
// daemons, and a two-process exchange with the stand-in daemon.
#include "utils/messaging/stream_ipc.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/files.h"
#include "support/ipc_fixtures.h"
#include "utils/common/clock.h"
#include "utils/common/error_log.h"
#include "utils/common/msg_codes.h"
#include "utils/common/sockets.h"
#include "utils/messaging/daemon_ctrl.h"
#include "utils/messaging/ipc_messages.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes be32(uint32_t v) {
  return {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
          static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto &p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes text(const char *s, bool withNul = true) {
  Bytes b(s, s + std::strlen(s));
  if (withNul)
    b.push_back(0);
  return b;
}

bool sendRaw(int fd, const Bytes &b) {
  return ::send(fd, b.data(), b.size(), MSG_NOSIGNAL) == ssize_t(b.size());
}

Bytes readRaw(int fd, size_t n) {
  Bytes b(n);
  size_t got = 0;
  while (got < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 3000) != 1)
      break;
    ssize_t r = ::recv(fd, b.data() + got, n - got, 0);
    if (r <= 0)
      break;
    got += size_t(r);
  }
  b.resize(got);
  return b;
}

struct Received {
  IPCPacketHeadRec head;
  std::string source;
  Bytes payload;
};

// Runs the receive loop on its own thread, as the IPC thread does, and
// queues what it returns.
class LoopThread {
public:
  LoopThread() {
    thread_ = std::thread([this] {
      IPCPacketRec packet;
      char source[600];
      while (getNextIPCMessageWSrc(&packet.head, packet.payload.data(), kIPCPayloadCapacity, source,
                                   sizeof source)) {
        Received r{packet.head, source,
                   Bytes(reinterpret_cast<unsigned char *>(packet.payload.data()),
                         reinterpret_cast<unsigned char *>(packet.payload.data()) +
                             std::max(packet.head.length, 0))};
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(r);
        cv_.notify_all();
      }
      std::lock_guard<std::mutex> lock(mutex_);
      ended_ = true;
      cv_.notify_all();
    });
  }
  ~LoopThread() { stop(); }
  void stop() {
    if (thread_.joinable()) {
      termStreamIPC(); // wakes and ends the loop
      thread_.join();
    }
  }
  bool next(Received *out, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                      [this] { return !queue_.empty() || ended_; }))
      return false;
    if (queue_.empty())
      return false;
    *out = queue_.front();
    queue_.pop_front();
    return true;
  }
  pthread_t handle() { return thread_.native_handle(); }

private:
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Received> queue_;
  bool ended_ = false;
};

int64_t msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// While a send to another daemon waits: a send to the own name and a message
// from a connected peer both arrive within a second.
void expectOthersGoOn(LoopThread &loop, const char *ownName, int peer) {
  auto start = std::chrono::steady_clock::now();
  IPCPacketHeadRec style{IPC_ACCESS_STYLE, 4, 1, 1};
  int32_t one = 1;
  EXPECT_EQ(forwardIPCPacket(ownName, &style, &one), 1);
  ASSERT_TRUE(sendRaw(peer, concat({be32(IPC_RELOAD_CONFIG), be32(0), be32(0), be32(0)})));
  // Both arrive, in either order: they come from two connections.
  Received first;
  Received second;
  ASSERT_TRUE(loop.next(&first, 3000));
  ASSERT_TRUE(loop.next(&second, 3000));
  EXPECT_EQ(first.head.type + second.head.type, uint32_t(IPC_ACCESS_STYLE + IPC_RELOAD_CONFIG));
  EXPECT_NE(first.source, second.source);
  EXPECT_LT(msSince(start), 1000) << "held back by the send that waits";
}

// A new-user packet of about a kilobyte, which fills a socket soon.
IPCPacketRec bigPacket() {
  const std::string user(1000, 'u');
  IPCPacketRec big;
  big.head = {IPC_NEW_USER, 0, -1, -1};
  int used = 4;
  EXPECT_EQ(putIPCPacketString(big.payload.data(), kIPCPayloadCapacity, &used, user.c_str()), 1);
  big.head.length = used;
  return big;
}

class StreamIpcTest : public testing::Test {
protected:
  void SetUp() override {
    logToDir(dir);
    setDebugMode(0);
    setIPCControlDir(dir.path().c_str(), dir.path().size() + 1);
    setIPCTimeoutMs(3000);
  }
  void TearDown() override {
    termStreamIPC();
    setDebugMode(0);
  }
  // Sets this process up as a listening daemon on a free port.
  void listenAs(const char *name) {
    setIPCListenPort(freeLoopbackPort());
    ASSERT_EQ(initStreamIPC(0, name, 1), 1);
    publishIPCControlFiles();
  }
  // A raw peer that has done the ident exchange with this process's listener.
  int identifiedPeer(const char *peerName) {
    int fd = connectToLoopback(getIPCListenPort());
    EXPECT_GE(fd, 0);
    IPCPacketRec mine;
    mine.head = {IPC_IDENT, 0, -1, -1};
    int32_t ints[2] = {4242, 1234};
    std::memcpy(mine.payload.data(), ints, 8);
    int used = 8;
    EXPECT_EQ(putIPCPacketString(mine.payload.data(), kIPCPayloadCapacity, &used, peerName), 1);
    EXPECT_EQ(putIPCPacketString(mine.payload.data(), kIPCPayloadCapacity, &used, "127.0.0.1"), 1);
    mine.head.length = used;
    EXPECT_EQ(sendIPCPacket(fd, &mine.head, mine.payload.data()), 1);
    IPCPacketRec theirs;
    EXPECT_EQ(recvIPCPacket(fd, &theirs.head, theirs.payload.data(), kIPCPayloadCapacity), 1);
    EXPECT_EQ(theirs.head.type, IPC_IDENT);
    return fd;
  }
  TempDir dir;
};

} // namespace

TEST_F(StreamIpcTest, WireFormatIsBigEndianAndRoundTrips) {
  int sp[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
  IPCPacketHeadRec head{IPC_GLOBAL_SERV_PORT, 12, 3, 80};
  const int32_t ints[3] = {3, 80, 0x7F000001};
  ASSERT_EQ(sendIPCPacket(sp[0], &head, ints), 1);
  EXPECT_EQ(ints[2], 0x7F000001) << "the caller's payload stays in host order";
  Bytes want = concat({be32(22), be32(12), be32(3), be32(80), be32(3), be32(80), be32(0x7F000001)});
  EXPECT_EQ(readRaw(sp[1], want.size()), want);

  // And back: a receive converts the integers to host order.
  ASSERT_TRUE(sendRaw(sp[0], want));
  IPCPacketRec got;
  ASSERT_EQ(recvIPCPacket(sp[1], &got.head, got.payload.data(), kIPCPayloadCapacity), 1);
  EXPECT_EQ(got.head.type, 22u);
  EXPECT_EQ(got.head.param2, 80);
  int32_t v = 0;
  ASSERT_EQ(getIPCPacketInt(got.head, got.payload.data(), 2, &v), 1);
  EXPECT_EQ(v, 0x7F000001);

  // A head without a payload where one is needed is refused before sending.
  IPCPacketHeadRec needs{IPC_NEW_USER, 8, -1, -1};
  EXPECT_EQ(sendIPCPacket(sp[0], &needs, nullptr), 0);
  EXPECT_NE(readLog(dir).find("Message 10022:sendIPCPacket:Stream IPC protocol logical send "
                              "error, no payload data given when required by the header."),
            std::string::npos);
  ::close(sp[0]);
  EXPECT_EQ(recvIPCPacket(sp[1], &got.head, got.payload.data(), kIPCPayloadCapacity), 0);
  ::close(sp[1]);
}

TEST_F(StreamIpcTest, PacketChecksAndBoundedStrings) {
  struct Case {
    IPCPacketHeadRec head;
    Bytes payload;
    const char *why; // nullptr: sound
  };
  const Case cases[] = {
      {{IPC_SHUTDOWN, 0, -1, -1}, {}, nullptr},
      {{IPC_NEW_USER, 8, -1, 5}, concat({be32(5), text("bob")}), nullptr},
      {{19, 0, -1, -1}, {}, "unknown message type"},
      {{0, 0, -1, -1}, {}, "unknown message type"},
      {{IPC_GLOBAL_SERV_PORT, 4, 1, 1}, be32(1), "payload shorter than its integers"},
      {{IPC_NEW_USER, 8, -1, 5},
       concat({be32(5), text("abcd", false)}),
       "string without its terminating NUL"},
      {{IPC_REMOTE_USER_MSG, 12, 1, 1},
       concat({be32(1), be32(2), text("one")}),
       "string without its terminating NUL"}, // two strings needed, one given
      {{IPC_NEW_USER, -4, -1, -1}, {}, "bad length"},
      // Enough NULs for the type, but bytes after the last one: the last
      // byte of a payload with texts must be a NUL.
      {{IPC_NEW_USER, 10, -1, 5},
       concat({be32(5), text("bob"), text("xy", false)}),
       "string without its terminating NUL"},
      {{IPC_REMOTE_USER_MSG, 15, 1, 1},
       concat({be32(1), be32(2), text("a"), text("b"), text("c", false)}),
       "string without its terminating NUL"},
      // Types without texts have exactly the length of their integers.
      {{IPC_SHUTDOWN, 4, -1, -1}, be32(0), "length does not match its type"},
      {{IPC_GLOBAL_SERV_PORT, 16, 1, 1},
       concat({be32(1), be32(2), be32(3), be32(4)}),
       "length does not match its type"},
      {{IPC_GLOBAL_SERV_PORT, 12, 1, 1}, concat({be32(1), be32(2), be32(3)}), nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "type=" << c.head.type << " length=" << c.head.length);
    std::vector<unsigned char> buf(kIPCPayloadCapacity, 0xEE);
    std::copy(c.payload.begin(), c.payload.end(), buf.begin());
    const char *why = "unset";
    EXPECT_EQ(checkIPCPacket(c.head, buf.data(), &why), c.why == nullptr ? 1 : 0);
    if (c.why == nullptr) {
      EXPECT_EQ(why, nullptr);
    } else {
      EXPECT_STREQ(why, c.why);
    }
  }
  // Strings are found only inside the length and with their NUL.
  Bytes p = concat({be32(1), text("alpha"), text("beta")});
  IPCPacketHeadRec h{IPC_QEV_INFO, int32_t(p.size()), 1, 1};
  EXPECT_STREQ(getIPCPacketString(h, p.data(), 0), "alpha");
  EXPECT_STREQ(getIPCPacketString(h, p.data(), 1), "beta");
  EXPECT_EQ(getIPCPacketString(h, p.data(), 2), nullptr);
  h.length -= 1; // cut the last NUL
  EXPECT_EQ(getIPCPacketString(h, p.data(), 1), nullptr);
  // A string that does not fit is refused and nothing is written.
  char small[8] = {};
  int used = 0;
  EXPECT_EQ(putIPCPacketString(small, sizeof small, &used, "1234567"), 1);
  EXPECT_EQ(putIPCPacketString(small, sizeof small, &used, "x"), 0);
  EXPECT_EQ(used, 8);
}

TEST_F(StreamIpcTest, IdentExchangeNamesAndRefusals) {
  ASSERT_EQ(initStreamIPC(0, "IdentClient", 0), 1);
  const std::string myIdent = "IdentClient_127.0.0.1_" + std::to_string(::getpid());
  struct Case {
    Bytes reply; // the peer's ident payload
    int want;
    const char *wantLog;
  };
  const Case cases[] = {
      {concat({be32(777), be32(13800), text("PeerX"), text("127.0.0.1")}), 1, nullptr},
      {concat({be32(777), be32(13800), text("Impostor"), text("127.0.0.1")}), 0,
       "Error -10017:establishStreamIPCProtocol:Failed to contact correct daemon, wanted PeerX "
       "and got Impostor."},
      {concat({be32(777), be32(13800), text("PeerX", false)}), 0,
       "Error -10017:establishStreamIPCProtocol:Did not receive ident packet from PeerX."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.want);
    TempDir local;
    logToDir(local);
    int sp[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
    // The peer sends first as well: both ends send before they receive.
    ASSERT_TRUE(sendRaw(sp[1], concat({be32(IPC_IDENT), be32(uint32_t(c.reply.size())),
                                       be32(uint32_t(-1)), be32(uint32_t(-1)), c.reply})));
    DaemonCtrlRec record;
    record.name = "PeerX";
    record.socket = sp[0];
    record.connected = 1;
    EXPECT_EQ(establishStreamIPCProtocol(&record), c.want);
    IPCPacketRec sent;
    ASSERT_EQ(recvIPCPacket(sp[1], &sent.head, sent.payload.data(), kIPCPayloadCapacity), 1);
    EXPECT_EQ(sent.head.type, IPC_IDENT);
    EXPECT_STREQ(getIPCPacketString(sent.head, sent.payload.data(), 0), myIdent.c_str());
    EXPECT_STREQ(getIPCPacketString(sent.head, sent.payload.data(), 1), "127.0.0.1");
    if (c.want == 1) {
      EXPECT_EQ(record.pid, 777);
      EXPECT_EQ(record.port, 13800);
      EXPECT_EQ(record.socket, sp[0]);
      closeFd(record.socket);
    } else {
      EXPECT_EQ(record.socket, -1) << "a refused peer is disconnected";
      EXPECT_EQ(record.connected, 0);
      EXPECT_NE(readLog(local).find(c.wantLog), std::string::npos) << readLog(local);
    }
    ::close(sp[1]);
  }
  // An accepted connection (an unnamed record) is named after its peer; a
  // peer that idents with this process's own ident name is this process
  // itself, recorded as "internal_" and that name.
  const std::string selfIdent = myIdent;
  for (const std::string &peer : {std::string("Stranger"), selfIdent}) {
    SCOPED_TRACE(peer);
    int ap[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ap), 0);
    const Bytes ident = concat({be32(321), be32(11795), text(peer.c_str()), text("127.0.0.1")});
    ASSERT_TRUE(sendRaw(ap[1], concat({be32(IPC_IDENT), be32(uint32_t(ident.size())),
                                       be32(uint32_t(-1)), be32(uint32_t(-1)), ident})));
    DaemonCtrlRec accepted;
    accepted.socket = ap[0];
    accepted.connected = 1;
    EXPECT_EQ(establishStreamIPCProtocol(&accepted), 1);
    EXPECT_EQ(accepted.name, peer == selfIdent ? "internal_" + selfIdent : peer);
    EXPECT_EQ(accepted.pid, 321);
    closeFd(accepted.socket);
    ::close(ap[1]);
  }
  // A peer that takes the connection and never answers: the entry names the
  // time-out, not whatever errno held before.
  setIPCTimeoutMs(300);
  TempDir local;
  logToDir(local);
  int sp[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
  DaemonCtrlRec record;
  record.name = "PeerX";
  record.socket = sp[0];
  record.connected = 1;
  errno = ENOENT;
  EXPECT_EQ(establishStreamIPCProtocol(&record), 0);
  EXPECT_EQ(record.socket, -1);
  const std::string log = readLog(local);
  EXPECT_NE(log.find("Error -10017:establishStreamIPCProtocol:Did not receive ident packet from "
                     "PeerX within 300 ms.\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("errno=2"), std::string::npos) << log;
  ::close(sp[1]);
}

TEST_F(StreamIpcTest, BadPeersAreDroppedAndOthersServed) {
  listenAs("LoopDaemon");
  setIPCTimeoutMs(300); // bounds the stalled peer below
  LoopThread loop;
  int good = identifiedPeer("GoodPeer");
  struct Case {
    const char *label;
    Bytes bytes;
    bool closeAfter;
    bool kept;           // the connection stays, in step: its next message arrives
    const char *wantLog; // nullptr: no entry at all
  };
  const Case cases[] = {
      {"short head", Bytes{0, 0, 0, 3, 0}, true, false,
       "Socket connection closed after 5 of 16 bytes of a packet head."},
      {"negative length", concat({be32(3), be32(uint32_t(-4)), be32(0), be32(0)}), false, false,
       "recvIPCPacket() error, negative packet data length=-4."},
      {"oversized length", concat({be32(3), be32(5000), be32(0), be32(0)}), false, false,
       "recvIPCPacket() error, size=1234 too small for incoming packet data length=5000."},
      {"string without NUL",
       concat({be32(3), be32(8), be32(0), be32(0), be32(1), text("abcd", false)}), false, true,
       "(string without its terminating NUL: type=3 length=8); packet dropped."},
      {"length that does not match its type",
       concat({be32(IPC_SHUTDOWN), be32(4), be32(0), be32(0), be32(9)}), false, true,
       "(length does not match its type: type=10 length=4); packet dropped."},
      {"type outside the catalogue", concat({be32(19), be32(0), be32(0), be32(0)}), false, true,
       nullptr},
      {"type outside the catalogue with a payload",
       concat({be32(21), be32(6), be32(0), be32(0), text("hello")}), false, true, nullptr},
      {"trickle then stop", Bytes{0, 0, 0, 3, 0, 0, 0, 0, 0, 0}, false, false,
       "Socket connection stalled after 10 of 16 bytes of a packet head; dropped."},
      {"body cut short", concat({be32(3), be32(20), be32(0), be32(0), be32(1)}), true, false,
       "Socket connection closed after 4 of 20 bytes of a packet body."},
  };
  int round = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    const std::string badName = "BadPeer" + std::to_string(round);
    const size_t logBefore = readLog(dir).size();
    int bad = identifiedPeer(badName.c_str());
    const Bytes next = concat({be32(IPC_ACCESS_STYLE), be32(4), be32(uint32_t(100 + round)),
                               be32(uint32_t(round)), be32(uint32_t(round))});
    if (c.kept) {
      // The refused packet and a sound one in one write.
      ASSERT_TRUE(sendRaw(bad, concat({c.bytes, next})));
      Received r;
      ASSERT_TRUE(loop.next(&r, 3000));
      EXPECT_EQ(r.source, badName);
      EXPECT_EQ(r.head.type, IPC_ACCESS_STYLE);
      EXPECT_EQ(r.head.param1, 100 + round);
      EXPECT_FALSE(peerClosed(bad, 50));
    } else {
      ASSERT_TRUE(sendRaw(bad, c.bytes));
      if (c.closeAfter)
        ::shutdown(bad, SHUT_WR);
      EXPECT_TRUE(peerClosed(bad, 3000)) << "the receiver drops the bad peer";
    }
    ::close(bad);
    const std::string added = readLog(dir).substr(logBefore);
    if (c.wantLog != nullptr)
      EXPECT_NE(added.find(c.wantLog), std::string::npos) << added;
    else
      EXPECT_EQ(added, "") << "skipped without a trace";

    // The good peer is still served.
    ASSERT_TRUE(sendRaw(good, concat({be32(IPC_ACCESS_STYLE), be32(4), be32(uint32_t(round)),
                                      be32(uint32_t(round)), be32(uint32_t(round))})));
    Received r;
    ASSERT_TRUE(loop.next(&r, 3000));
    EXPECT_EQ(r.head.type, IPC_ACCESS_STYLE);
    EXPECT_EQ(r.head.param1, round);
    EXPECT_EQ(r.source, "GoodPeer");
    ++round;
  }
  // A null message never reaches the caller.
  ASSERT_TRUE(sendRaw(good, concat({be32(IPC_NULL), be32(0), be32(0), be32(0)})));
  ASSERT_TRUE(sendRaw(good, concat({be32(IPC_RELOAD_CONFIG), be32(0), be32(0), be32(0)})));
  Received r;
  ASSERT_TRUE(loop.next(&r, 3000));
  EXPECT_EQ(r.head.type, IPC_RELOAD_CONFIG);
  ::close(good);
}

TEST_F(StreamIpcTest, SendToOwnNameNeedsNoRunningLoop) {
  // Nobody serves the receive loop yet (as when the IPC thread is busy in a
  // handler): the send must still complete at once.
  setIPCTimeoutMs(kIPCDefaultTimeoutMs);
  listenAs("SelfDaemon");
  IPCPacketHeadRec head{IPC_ACCESS_STYLE, 4, 5, 5};
  int32_t style = 5;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(forwardIPCPacket("SelfDaemon", &head, &style), 1);
  head.param1 = 6;
  EXPECT_EQ(forwardIPCPacket("SelfDaemon", &head, &style), 1);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), 1000);

  LoopThread loop;
  Received r;
  ASSERT_TRUE(loop.next(&r, 3000));
  EXPECT_EQ(r.source, "internal_SelfDaemon");
  EXPECT_EQ(r.head.param1, 5);
  ASSERT_TRUE(loop.next(&r, 3000));
  EXPECT_EQ(r.head.param1, 6);
  // The loop thread's own sends to itself do not block either; a further
  // message from here arrives too.
  head.param1 = 7;
  EXPECT_EQ(forwardIPCPacket("SelfDaemon", &head, &style), 1);
  ASSERT_TRUE(loop.next(&r, 3000));
  EXPECT_EQ(r.head.param1, 7);
  loop.stop();
  // After the loop has ended, a send to the own name still does not stall.
  start = std::chrono::steady_clock::now();
  (void)forwardIPCPacket("SelfDaemon", &head, &style);
  took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), 1000);
}

TEST_F(StreamIpcTest, SendToAbsentDaemonFailsAtOnceWithEntries) {
  setDebugMode(1);
  setIPCTimeoutMs(kIPCDefaultTimeoutMs);
  ASSERT_EQ(initStreamIPC(0, "Sender", 0), 1);
  // Held, not merely found free: a test running beside this one could take a
  // free port before the send.
  HeldPort refusing(SOCK_STREAM, kLoopbackAddressNum);
  ASSERT_NE(refusing.port, 0);
  const uint16_t port = refusing.port;
  ASSERT_TRUE(writeFileText(dir.file("GhostDaemon_ctrl.port"), std::to_string(port)));
  IPCPacketHeadRec head{IPC_SHUTDOWN, 0, -1, -1};
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(forwardIPCPacket("GhostDaemon", &head, nullptr), 0);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), 1000);
  EXPECT_EQ(findDaemonCtrlRec("GhostDaemon"), nullptr);
  std::string want = "Error -10018:connectDaemonCtrlRec:Could not connect to the daemon "
                     "GhostDaemon at host:port 127.0.0.1:" +
                     std::to_string(port) + " for stream IPC., errno=111 (connection refused";
  EXPECT_NE(readLog(dir).find(want), std::string::npos) << readLog(dir);
}

TEST_F(StreamIpcTest, ClientProcessHasNoLoopAndSendsNoWakeUp) {
  ASSERT_EQ(initStreamIPC(0, "PlainClient", 0), 1);
  EXPECT_EQ(isIPCListening(), 0);
  IPCPacketRec p;
  EXPECT_EQ(getNextIPCMessage(&p.head, p.payload.data(), kIPCPayloadCapacity), 0);
  // A daemon of the same name runs elsewhere; the wake-up must not reach it.
  unsigned short port = 0;
  int listener = listenOnLoopback(&port);
  ASSERT_TRUE(writeFileText(dir.file("PlainClient_ctrl.port"), std::to_string(port)));
  sendNullMessageToMe();
  pollfd pfd{listener, POLLIN, 0};
  EXPECT_EQ(::poll(&pfd, 1, 100), 0) << "no connection was attempted";
  EXPECT_EQ(findDaemonCtrlRec("PlainClient"), nullptr);
  closeFd(listener);
}

namespace {
void noOpAlarm(int) {}
} // namespace

TEST_F(StreamIpcTest, SignalsDoNotEndTheLoop) {
  struct sigaction sa {};
  sa.sa_handler = noOpAlarm;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0; // no automatic restart: poll() sees EINTR
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGALRM, &sa, &old), 0);
  listenAs("SignalDaemon");
  LoopThread loop;
  int peer = identifiedPeer("SignalPeer");
  for (int i = 0; i < 5; ++i)
    ::pthread_kill(loop.handle(), SIGALRM);
  Received r;
  EXPECT_FALSE(loop.next(&r, 50)) << "the loop did not return on a signal";
  ASSERT_TRUE(sendRaw(peer, concat({be32(IPC_ROTATE_ERROR_LOG), be32(0), be32(0), be32(0)})));
  ASSERT_TRUE(loop.next(&r, 3000));
  EXPECT_EQ(r.head.type, IPC_ROTATE_ERROR_LOG);
  ::close(peer);
  loop.stop();
  ::sigaction(SIGALRM, &old, nullptr);
}

TEST_F(StreamIpcTest, TwoProcessesExchangeBothWays) {
  listenAs("EchoPeerA");
  LoopThread loop;
  ChildProcess b;
  const std::string record = dir.file("echo.txt");
  ASSERT_TRUE(b.start({standinPath("ipc_daemon_standin"), "--name", "EchoPeerB", "--dir",
                       dir.path(), "--log", dir.path(), "--record", record, "--port",
                       std::to_string(freeLoopbackPort()), "--echo"}));
  ASSERT_EQ(b.readLine(5000).rfind("ready ", 0), 0u);

  IPCPacketRec out;
  out.head = {IPC_REMOTE_USER_MSG, 0, 21, 21};
  const int32_t ints[2] = {21, 3};
  std::memcpy(out.payload.data(), ints, 8);
  int used = 8;
  ASSERT_EQ(putIPCPacketString(out.payload.data(), kIPCPayloadCapacity, &used, "Title"), 1);
  ASSERT_EQ(putIPCPacketString(out.payload.data(), kIPCPayloadCapacity, &used, "Body text"), 1);
  out.head.length = used;
  ASSERT_EQ(forwardIPCPacket("EchoPeerB", &out.head, out.payload.data()), 1);
  EXPECT_EQ(b.readLine(5000),
            "got from=EchoPeerA type=23 p1=21 p2=21 len=24 ints=21,3 strs=Title|Body text");

  Received r;
  ASSERT_TRUE(loop.next(&r, 5000));
  EXPECT_EQ(r.source, "EchoPeerB");
  EXPECT_EQ(r.head.type, IPC_REMOTE_USER_MSG);
  int32_t kind = 0;
  ASSERT_EQ(getIPCPacketInt(r.head, r.payload.data(), 1, &kind), 1);
  EXPECT_EQ(kind, 3);
  EXPECT_STREQ(getIPCPacketString(r.head, r.payload.data(), 1), "Body text");

  IPCPacketHeadRec stop{IPC_SHUTDOWN, 0, -1, -1};
  ASSERT_EQ(forwardIPCPacket("EchoPeerB", &stop, nullptr), 1);
  int status = b.wait(5000);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(readFileText(record).find("type=23"), std::string::npos);
}

TEST_F(StreamIpcTest, IpcDescriptorsAreCloseOnExec) {
  listenAs("CloexecDaemon");
  LoopThread loop;
  int peer = identifiedPeer("CloexecPeer");
  IPCPacketHeadRec head{IPC_ACCESS_STYLE, 4, 1, 1};
  int32_t style = 1;
  ASSERT_EQ(forwardIPCPacket("CloexecDaemon", &head, &style), 1);
  Received r;
  ASSERT_TRUE(loop.next(&r, 3000));
  int sockets = 0;
  DIR *d = ::opendir("/proc/self/fd");
  ASSERT_NE(d, nullptr);
  while (dirent *e = ::readdir(d)) {
    int fd = std::atoi(e->d_name);
    if (e->d_name[0] == '.' || fd == ::dirfd(d))
      continue;
    char target[256] = {};
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    if (::readlink(link.c_str(), target, sizeof target - 1) <= 0)
      continue;
    std::string t = target;
    if (t.rfind("socket:", 0) == 0 || t.find("eventfd") != std::string::npos) {
      ++sockets;
      EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << fd << " " << t;
    }
  }
  ::closedir(d);
  // listener, wake descriptor, accepted peer, own pair (2) and the test's peer
  EXPECT_GE(sockets, 6);
  ::close(peer);
}

TEST_F(StreamIpcTest, FullTableClosesNewcomerAndKeepsServing) {
  setIPCListenPort(freeLoopbackPort());
  ASSERT_EQ(initStreamIPC(2, "TinyTable", 1), 1); // the own record and one peer
  LoopThread loop;
  int first = identifiedPeer("FirstPeer");
  int second = identifiedPeer("SecondPeer");
  EXPECT_TRUE(peerClosed(second, 3000)) << "no free slot: the newcomer is closed";
  ::close(second);
  ASSERT_TRUE(sendRaw(first, concat({be32(IPC_SHOW_HELP_DIAG), be32(0), be32(0), be32(0)})));
  Received r;
  ASSERT_TRUE(loop.next(&r, 3000));
  EXPECT_EQ(r.source, "FirstPeer");
  EXPECT_EQ(r.head.type, IPC_SHOW_HELP_DIAG);
  ::close(first);
}

// Local processes that connect and say nothing, or stop half-way through a
// packet, delay neither the ident of another nor its messages.
TEST_F(StreamIpcTest, SilentAndStalledClientsDelayNobody) {
  setIPCTimeoutMs(5000);
  listenAs("HostDaemon");
  LoopThread loop;
  int silent1 = connectToLoopback(getIPCListenPort());
  int silent2 = connectToLoopback(getIPCListenPort());
  ASSERT_GE(silent1, 0);
  ASSERT_GE(silent2, 0);
  int stalled = identifiedPeer("Stalled");
  ASSERT_TRUE(sendRaw(stalled, Bytes{0})); // one byte of a head, then nothing
  auto start = std::chrono::steady_clock::now();
  int stopper = identifiedPeer("OrvantaRCConnector_127.0.0.1_4242");
  ASSERT_TRUE(sendRaw(stopper, concat({be32(IPC_SHUTDOWN), be32(0), be32(0), be32(0)})));
  Received r;
  ASSERT_TRUE(loop.next(&r, 5000));
  EXPECT_EQ(r.head.type, IPC_SHUTDOWN);
  EXPECT_EQ(r.source, "OrvantaRCConnector_127.0.0.1_4242");
  // A send to the own name, as a tunnel's notice is, does not wait either.
  IPCPacketHeadRec style{IPC_ACCESS_STYLE, 4, 3, 3};
  int32_t three = 3;
  EXPECT_EQ(forwardIPCPacket("HostDaemon", &style, &three), 1);
  ASSERT_TRUE(loop.next(&r, 5000));
  EXPECT_EQ(r.head.type, IPC_ACCESS_STYLE);
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start)
                .count(),
            1000);
  for (int fd : {silent1, silent2, stalled, stopper})
    ::close(fd);
}

// Silent connections are closed after a short ident wait, whatever the
// (longer) IPC time-out.
TEST_F(StreamIpcTest, SilentConnectionIsClosedAfterTheIdentWait) {
  setIPCTimeoutMs(kIPCDefaultTimeoutMs);
  listenAs("HostDaemon");
  LoopThread loop;
  int silent = connectToLoopback(getIPCListenPort());
  ASSERT_GE(silent, 0);
  EXPECT_TRUE(peerClosed(silent, 5000)) << "closed well before the 15 s IPC time-out";
  ::close(silent);
  EXPECT_NE(readLog(dir).find("Did not receive ident packet from incoming daemon connection "
                              "within 2000 ms."),
            std::string::npos)
      << readLog(dir);
}

// Fourteen quiet clients fill the fifteen slots: a daemon of the product
// still gets in and is heard, and a stranger gives way.
TEST_F(StreamIpcTest, IdleClientsGiveWayToTheProductsDaemons) {
  setIPCListenPort(freeLoopbackPort());
  ASSERT_EQ(initStreamIPC(15, "HostDaemon", 1), 1);
  LoopThread loop;
  std::vector<int> idle;
  for (int i = 0; i < 14; ++i)
    idle.push_back(identifiedPeer(("Idle" + std::to_string(i)).c_str()));
  int stopper = identifiedPeer("OrvantaRCConnector_127.0.0.1_4242");
  ASSERT_TRUE(sendRaw(stopper, concat({be32(IPC_SHUTDOWN), be32(0), be32(0), be32(0)})));
  Received r;
  ASSERT_TRUE(loop.next(&r, 3000)) << readLog(dir);
  EXPECT_EQ(r.head.type, IPC_SHUTDOWN);
  EXPECT_EQ(r.source, "OrvantaRCConnector_127.0.0.1_4242");
  int closed = 0;
  for (int fd : idle)
    closed += peerClosed(fd, 100) ? 1 : 0;
  EXPECT_EQ(closed, 1);
  EXPECT_NE(readLog(dir).find("Stream IPC table full: the connection of Idle"), std::string::npos);
  for (int fd : idle)
    ::close(fd);
  ::close(stopper);
}

// A sender that waits for a daemon that never answers holds no lock: sends
// to others and the receive loop go on meanwhile.
TEST_F(StreamIpcTest, WaitForAHungDaemonHoldsNoLock) {
  setIPCTimeoutMs(3000);
  listenAs("LockDaemon");
  LoopThread loop;
  int peer = identifiedPeer("Peer");
  unsigned short hungPort = 0;
  int hung = listenOnLoopback(&hungPort); // never accepts, never answers
  ASSERT_GE(hung, 0);
  ASSERT_TRUE(writeFileText(dir.file("HungDaemon_ctrl.port"), std::to_string(hungPort)));
  std::thread waiting([] {
    IPCPacketHeadRec stop{IPC_SHUTDOWN, 0, -1, -1};
    EXPECT_EQ(forwardIPCPacket("HungDaemon", &stop, nullptr), 0);
  });
  pollfd connected{hung, POLLIN, 0};
  ASSERT_EQ(::poll(&connected, 1, 3000), 1) << "the sender is waiting for the ident";
  expectOthersGoOn(loop, "LockDaemon", peer);
  waiting.join();
  ::close(hung);
  ::close(peer);
}

// A daemon that stops reading holds back nobody: while a send to it waits
// for room, sends to others, the receive loop and lookups in the table go on
// at once. Each send to it ends within the IPC time-out of its own start,
// however the kernel lets a little more through now and then, and so does
// one that comes while another waits; the connection that failed is dropped.
TEST_F(StreamIpcTest, ADaemonThatStopsReadingHoldsBackNobody) {
  constexpr int kTimeoutMs = 3000;
  setDebugMode(1); // the send errors' entries
  setIPCTimeoutMs(kTimeoutMs);
  listenAs("LockDaemon");
  LoopThread loop;
  int peer = identifiedPeer("Peer");
  DeafDaemon deaf(dir, "DeafDaemon");

  // Big packets until one fails; the longest send is kept.
  const IPCPacketRec big = bigPacket();
  std::atomic<int> sent{0};
  std::atomic<bool> firstEnded{false};
  int64_t longest = 0;
  std::thread first([&] {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
      const auto one = std::chrono::steady_clock::now();
      const int ok = forwardIPCPacket("DeafDaemon", &big.head, big.payload.data());
      longest = std::max(longest, msSince(one));
      if (ok != 1 || msSince(start) > 30000)
        break;
      ++sent;
    }
    firstEnded = true;
  });
  int last = -1;
  auto steady = std::chrono::steady_clock::now();
  for (auto start = steady; msSince(start) < 30000 && !firstEnded;) {
    if (sent.load() != last) {
      last = sent.load();
      steady = std::chrono::steady_clock::now();
    } else if (msSince(steady) >= 300) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(firstEnded) << "the daemon took everything";
  ASSERT_GT(sent.load(), 0);

  // A second send to the deaf daemon, from another thread.
  int64_t secondTook = -1;
  std::thread second([&] {
    auto start = std::chrono::steady_clock::now();
    (void)forwardIPCPacket("DeafDaemon", &big.head, big.payload.data());
    secondTook = msSince(start);
  });

  // Meanwhile everything else goes on at once.
  expectOthersGoOn(loop, "LockDaemon", peer);
  EXPECT_NE(findDaemonCtrlRec("DeafDaemon"), nullptr) << "a lookup does not wait either";

  second.join();
  first.join();
  EXPECT_LT(longest, kTimeoutMs + 1000) << "one deadline for the whole send";
  EXPECT_LT(secondTook, kTimeoutMs + 1000) << "the wait for its turn is part of its time";
  EXPECT_EQ(findDaemonCtrlRec("DeafDaemon"), nullptr) << "the broken connection is dropped";
  const std::string log = readLog(dir);
  EXPECT_NE(log.find("Socket connection send() error (packet "), std::string::npos) << log;
  EXPECT_NE(log.find("Could not send stream IPC packet to DeafDaemon with type=3."),
            std::string::npos)
      << log;
  ::close(peer);
}

// A send that failed drops its daemon's record, so the next send connects
// afresh and is delivered; it does not fail at once on the broken connection.
TEST_F(StreamIpcTest, AFailedSendDropsTheRecordAndTheNextSendConnectsAgain) {
  setDebugMode(1); // the send errors' entries
  ASSERT_EQ(initStreamIPC(0, "Sender", 0), 1);
  unsigned short port = 0;
  int listener = listenOnLoopback(&port);
  ASSERT_GE(listener, 0);
  ASSERT_TRUE(writeFileText(dir.file("ResetDaemon_ctrl.port"), std::to_string(port)));
  // The daemon resets its first connection after one packet, then serves a
  // second one and reads one packet from it.
  std::atomic<bool> reset{false};
  std::atomic<int> accepts{0};
  std::atomic<int> typeOnSecond{-1};
  std::thread daemon([&] {
    for (int n = 1; n <= 2; ++n) {
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, 5000) != 1)
        return;
      int c = ::accept(listener, nullptr, nullptr);
      ++accepts;
      if (!answerIdent(c, "ResetDaemon")) {
        ::close(c);
        return;
      }
      IPCPacketRec got;
      const bool read = recvIPCPacket(c, &got.head, got.payload.data(), kIPCPayloadCapacity) == 1;
      if (n == 1) {
        linger hard{1, 0};
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(c);
        reset = true;
        continue;
      }
      if (read)
        typeOnSecond = int(got.head.type);
      ::close(c);
    }
  });
  IPCPacketHeadRec reload{IPC_RELOAD_CONFIG, 0, -1, -1};
  ASSERT_EQ(forwardIPCPacket("ResetDaemon", &reload, nullptr), 1) << readLog(dir);
  for (int i = 0; i < 500 && !reset; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(reset);
  // The kernel may take one more packet before it reports the reset.
  int failedAt = 0;
  for (int i = 1; i <= 3 && failedAt == 0; ++i)
    if (forwardIPCPacket("ResetDaemon", &reload, nullptr) == 0)
      failedAt = i;
  ASSERT_NE(failedAt, 0) << "no send met the reset";
  EXPECT_EQ(findDaemonCtrlRec("ResetDaemon"), nullptr) << "the failed record stays";

  IPCPacketHeadRec style{IPC_ACCESS_STYLE, 4, 2, 2};
  int32_t two = 2;
  EXPECT_EQ(forwardIPCPacket("ResetDaemon", &style, &two), 1)
      << "the send after the failure failed too";
  daemon.join();
  EXPECT_EQ(accepts.load(), 2) << "no new connection after the failure";
  EXPECT_EQ(typeOnSecond.load(), int(IPC_ACCESS_STYLE));
  EXPECT_NE(readLog(dir).find("Could not send stream IPC packet to ResetDaemon with type=8."),
            std::string::npos)
      << readLog(dir);
  ::close(listener);
}

// A send to the own name that failed (nobody read the loop's end while it
// filled) disconnects the own record with its broken lane: the sends after it
// go out on a new connection, and the loop gets them.
TEST_F(StreamIpcTest, SendsToTheOwnNameGoOnAfterOneFailed) {
  setIPCTimeoutMs(300);
  listenAs("SelfDaemon");
  const IPCPacketRec big = bigPacket();
  int sent = 0;
  while (sent < 100000 && forwardIPCPacket("SelfDaemon", &big.head, big.payload.data()) == 1)
    ++sent;
  ASSERT_LT(sent, 100000) << "the loop's end never filled";

  IPCPacketHeadRec style{IPC_ACCESS_STYLE, 4, 0, 0};
  int32_t value = 0;
  int accepted = 0;
  for (int i = 1; i <= 5; ++i) {
    style.param1 = style.param2 = value = 9000 + i;
    accepted += forwardIPCPacket("SelfDaemon", &style, &value);
  }
  EXPECT_EQ(accepted, 5) << "sends to the own name accepted after the failure";
  LoopThread loop;
  std::vector<int> marks;
  Received r;
  while (marks.size() < 5 && loop.next(&r, 3000))
    if (r.head.type == IPC_ACCESS_STYLE)
      marks.push_back(r.head.param1);
  EXPECT_EQ(marks, (std::vector<int>{9001, 9002, 9003, 9004, 9005}));
}

// A daemon that stops reading past the IPC time-out and then reads again
// gets every packet it receives in the order they were sent, whatever order
// it reads its connections in: no packet of the connection given up reaches
// it after one of a newer connection. It reads again at the worst moment,
// when a newer connection waits for its ident, if one is ever opened.
TEST_F(StreamIpcTest, ADaemonThatStalledGetsItsPacketsInOrderAcrossReconnections) {
  constexpr int kTimeoutMs = 300;
  setIPCTimeoutMs(kTimeoutMs);
  ASSERT_EQ(initStreamIPC(0, "Poster", 0), 1);
  StallingDaemon daemon(dir, "StallDaemon", IPC_NEW_USER, 5, 4 * kTimeoutMs, 20, 20000);
  IPCPacketRec big = bigPacket();
  int failed = 0;
  std::thread poster([&] {
    for (int mark = 1; !daemon.done(); ++mark) {
      big.head.param1 = mark;
      failed += forwardIPCPacket("StallDaemon", &big.head, big.payload.data()) == 0 ? 1 : 0;
    }
  });
  const std::vector<StallingDaemon::Arrival> got = daemon.finish();
  poster.join();
  ASSERT_TRUE(daemon.done()) << "no newer connection carried the packets: " << readLog(dir);
  EXPECT_GT(failed, 0) << "no send ran out of its time";
  int olderAfterNewer = 0;
  int newest = 0;
  int wrongOrder = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    olderAfterNewer += got[i].connection < newest ? 1 : 0;
    newest = std::max(newest, got[i].connection);
    wrongOrder += i > 0 && got[i].mark <= got[i - 1].mark ? 1 : 0;
  }
  EXPECT_EQ(olderAfterNewer, 0) << "packets of an older connection after one of a newer";
  EXPECT_EQ(wrongOrder, 0) << "packets read out of the order sent";
  EXPECT_GT(newest, 0);
  // The connection given up was kept until the daemon closed it: its
  // packets all came, up to the one cut by the time-out.
  const std::string log = readLog(dir);
  EXPECT_NE(log.find("Stream IPC connection to StallDaemon given up with "), std::string::npos)
      << log;
}

namespace {

// Sends big packets to the daemon until one fails; the daemon does not read.
int sendUntilOneFails(const char *name, IPCPacketRec &big) {
  for (int mark = 1; mark < 100000; ++mark) {
    big.head.param1 = mark;
    if (forwardIPCPacket(name, &big.head, big.payload.data()) == 0)
      return mark;
  }
  return 0;
}

// The daemon |name| behind |listener| accepts and identifies one connection
// (into |first|), takes one packet on it and then reads nothing, until a send
// fails on it: the bytes sent on the given-up connection after the first
// packet, or -1.
long giveUpOneConnection(int listener, const std::string &name, IPCPacketRec &big, int &first) {
  std::thread daemon([&] {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 3000) != 1)
      return;
    first = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_TRUE(answerIdent(first, name));
  });
  big.head.param1 = 1;
  EXPECT_EQ(forwardIPCPacket(name.c_str(), &big.head, big.payload.data()), 1);
  daemon.join();
  if (first < 0)
    return -1;
  const int failedAt = sendUntilOneFails(name.c_str(), big);
  EXPECT_GT(failedAt, 1);
  return long(kIPCHeadSize + big.head.length) * (failedAt - 1);
}

// Reads the connection to its end within timeoutMs; the bytes read, or -1
// when it did not end.
long readToTheEnd(int fd, int timeoutMs) {
  long total = 0;
  std::vector<char> buf(1 << 16);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1)
      return -1;
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n == 0)
      return total;
    if (n < 0)
      return -1;
    total += n;
  }
}

} // namespace

// While a daemon has not read a connection that was given up, nothing goes
// to it on a new one: each send ends within the IPC time-out with an entry,
// and no connection is opened. The given-up connection loses nothing: the
// daemon reads all of it, then its end. Once the daemon has closed it, the
// next send opens a new connection and is delivered. The end of stream IPC
// lets go of a given-up connection: no descriptor stays behind.
TEST_F(StreamIpcTest, NothingGoesOnANewConnectionUntilTheDaemonHasReadTheGivenUpOne) {
  constexpr int kTimeoutMs = 300;
  setIPCTimeoutMs(kTimeoutMs);
  ASSERT_EQ(initStreamIPC(0, "Poster", 0), 1);
  unsigned short port = 0;
  int listener = listenOnLoopback(&port);
  ASSERT_GE(listener, 0);
  ASSERT_TRUE(writeFileText(dir.file("SlowDaemon_ctrl.port"), std::to_string(port)));
  const int descriptors = openDescriptors();
  // The daemon's side of one connection: accepted and identified; with
  // readOne, one packet is read from it too.
  auto serve = [&](int *connection, bool readOne, int *mark) {
    return std::thread([=] {
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, 3000) != 1)
        return;
      *connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      EXPECT_TRUE(answerIdent(*connection, "SlowDaemon"));
      IPCPacketRec got;
      if (readOne &&
          recvIPCPacket(*connection, &got.head, got.payload.data(), kIPCPayloadCapacity) == 1)
        *mark = got.head.param1;
    });
  };
  IPCPacketRec big = bigPacket();
  const long packetBytes = kIPCHeadSize + big.head.length;
  // Sends until one fails on the daemon's connection, which it does not
  // read; then a send fails within its bound and opens no connection.
  // Returns the bytes sent on the connection given up, at least.
  auto giveUp = [&] {
    const int failedAt = sendUntilOneFails("SlowDaemon", big);
    EXPECT_GT(failedAt, 1);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(forwardIPCPacket("SlowDaemon", &big.head, big.payload.data()), 0);
    EXPECT_LT(msSince(start), kTimeoutMs + 700) << "one bound for the wait and the send";
    pollfd waiting{listener, POLLIN, 0};
    EXPECT_EQ(::poll(&waiting, 1, 0), 0) << "a new connection while the old one is unread";
    EXPECT_NE(readLog(dir).find("Could not send stream IPC packet to SlowDaemon with type=3: the "
                                "daemon has not read what an earlier connection to it carried."),
              std::string::npos)
        << readLog(dir);
    return packetBytes * (failedAt - 1);
  };

  int first = -1;
  int mark = 0;
  std::thread daemon = serve(&first, false, &mark);
  big.head.param1 = 1;
  ASSERT_EQ(forwardIPCPacket("SlowDaemon", &big.head, big.payload.data()), 1);
  daemon.join();
  ASSERT_GE(first, 0);
  long sent = giveUp();
  EXPECT_GE(readToTheEnd(first, 5000), sent) << "the given-up connection lost bytes";
  ::close(first);

  // Read and closed: the next send opens a new connection and is delivered.
  int second = -1;
  daemon = serve(&second, true, &mark);
  big.head.param1 = 777777;
  EXPECT_EQ(forwardIPCPacket("SlowDaemon", &big.head, big.payload.data()), 1) << readLog(dir);
  daemon.join();
  ASSERT_GE(second, 0);
  EXPECT_EQ(mark, 777777);

  // Given up again, and the end of stream IPC comes first: it lets the
  // connection go, and what it carried still reaches the daemon.
  sent = giveUp();
  termStreamIPC();
  EXPECT_EQ(openDescriptors(), descriptors + 1) << "only the daemon's side is left";
  EXPECT_GE(readToTheEnd(second, 5000), sent);
  ::close(second);
  EXPECT_EQ(openDescriptors(), descriptors);
  ::close(listener);
}

// A given-up connection goes once it holds nothing more for its daemon, and
// a send waits for it as long as the daemon makes progress:
// - a daemon that reads it to its end and never closes it gets the next
//   packet on a new connection after the short grace, not never;
// - a daemon that drains it slowly, for several IPC time-outs, gets the next
//   packet once it has read it, not a failure at the first time-out;
// - a daemon that reads every byte but never reads the end is not held up
//   (the end is not a byte it owes);
// - a daemon that shuts its own sending side and then reads on is not gone:
//   the next packet comes on a new connection only once it has read the
//   old one (it answers the new one's ident only then).
// Either way every byte of the old connection arrives and then its clean
// end, never a reset.
TEST_F(StreamIpcTest, AGivenUpConnectionGoesOnceItHoldsNothingMoreForItsDaemon) {
  constexpr int kTimeoutMs = 500;
  setIPCTimeoutMs(kTimeoutMs);
  ASSERT_EQ(initStreamIPC(0, "Poster", 0), 1);
  struct DrainCase {
    const char *name;
    bool slow;       // reads in small pieces over several time-outs
    bool closes;     // closes the old connection at its end
    bool readsEnd;   // reads the old connection's end, not only its bytes
    bool shutsFirst; // shuts its own sending side first, and reads on
  };
  const DrainCase cases[] = {
      {"ReadsToTheEndNeverCloses", false, false, true, false},
      {"DrainsSlowlyThenCloses", true, true, true, false},
      {"DrainsSlowlyNeverCloses", true, false, true, false},
      {"ReadsEveryByteNotTheEnd", false, false, false, false},
      {"ShutsItsSendingSideThenDrainsSlowly", true, false, true, true},
  };
  for (const DrainCase &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string("Drain") + c.name;
    unsigned short port = 0;
    int listener = listenOnLoopback(&port);
    ASSERT_GE(listener, 0);
    const int small = 32 * 1024; // the accepted connection inherits it
    ASSERT_EQ(::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    ASSERT_TRUE(writeFileText(dir.file(name + "_ctrl.port"), std::to_string(port)));
    auto acceptOne = [&](int *connection) {
      pollfd p{listener, POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 3000), 1);
      *connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      ASSERT_TRUE(answerIdent(*connection, name));
    };
    IPCPacketRec big = bigPacket();
    int first = -1;
    const long sent = giveUpOneConnection(listener, name, big, first);
    ASSERT_GT(sent, 0);
    std::thread daemon;

    // The daemon reads the old connection (slowly: about three time-outs in
    // all, a piece at least every 50 ms); then it takes the new one.
    std::atomic<long> oldBytes{-1};
    std::atomic<bool> cleanEnd{false};
    int second = -1;
    int mark = 0;
    daemon = std::thread([&] {
      std::vector<char> buf(c.slow ? 8192 : 1 << 16);
      const long pieces = std::max(1L, sent / long(buf.size()));
      const int pauseMs = c.slow ? int(std::clamp(3L * kTimeoutMs / pieces, 1L, 50L)) : 0;
      long total = 0;
      if (c.shutsFirst)
        ::shutdown(first, SHUT_WR);
      for (;;) {
        pollfd p{first, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1)
          return;
        int waiting = 0;
        if (!c.readsEnd && ::ioctl(first, FIONREAD, &waiting) == 0 && waiting == 0)
          break; // only the end is left: it stays unread
        ssize_t n = ::recv(first, buf.data(), buf.size(), 0);
        if (n <= 0) {
          cleanEnd = n == 0;
          break;
        }
        total += n;
        if (pauseMs > 0)
          std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs)); // the daemon's pace
      }
      oldBytes = total;
      if (c.closes)
        first = (::close(first), -1);
      acceptOne(&second);
      IPCPacketRec got;
      if (recvIPCPacket(second, &got.head, got.payload.data(), kIPCPayloadCapacity) == 1)
        mark = got.head.param1;
    });
    big.head.param1 = 777777;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(forwardIPCPacket(name.c_str(), &big.head, big.payload.data()), 1) << readLog(dir);
    const int64_t took = msSince(start);
    daemon.join();
    EXPECT_EQ(mark, 777777) << "the packet did not come on a new connection";
    EXPECT_GE(oldBytes.load(), sent) << "the given-up connection lost bytes";
    if (c.readsEnd) {
      EXPECT_TRUE(cleanEnd.load()) << "the given-up connection ended with a reset";
    }
    if (c.slow) {
      EXPECT_GT(took, kTimeoutMs) << "the drain was not slower than the time-out";
    }
    EXPECT_LT(took, 10000);
    std::printf("%s: %ld bytes given up, next packet sent after %lld ms\n", c.name, sent,
                static_cast<long long>(took));
    if (first != -1) {
      // Kept open by the daemon: still no reset once this end has let go.
      EXPECT_EQ(peerClosed(first, 3000), true);
      ::close(first);
    }
    ::close(second);
    ::close(listener);
  }
}

// A daemon reads all its connections in one loop, so a new connection's
// packets may be read before what an older one still holds. Its kernel
// acknowledges what lands in its large receive buffer long before the daemon
// reads it: no new connection opens until it has read every byte of the
// given-up one, however long after its kernel took them.
TEST_F(StreamIpcTest, ANewConnectionWaitsUntilTheDaemonHasReadTheOldOne) {
  constexpr int kTimeoutMs = 500;
  setIPCTimeoutMs(kTimeoutMs);
  ASSERT_EQ(initStreamIPC(0, "Poster", 0), 1);
  const std::string name = "WideDaemon";
  unsigned short port = 0;
  int listener = listenOnLoopback(&port);
  ASSERT_GE(listener, 0);
  const int wide = 1 << 20; // the accepted connection inherits it
  ASSERT_EQ(::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &wide, sizeof wide), 0);
  ASSERT_TRUE(writeFileText(dir.file(name + "_ctrl.port"), std::to_string(port)));
  IPCPacketRec big = bigPacket();
  int first = -1;
  const long sent = giveUpOneConnection(listener, name, big, first);
  ASSERT_GT(sent, 0);
  // The daemon reads about 1 MB/s from the old connection (several times
  // the grace for what its kernel holds) and accepts a new one at once.
  long readAtAccept = -1;
  int second = -1;
  int mark = 0;
  std::thread daemon([&] {
    std::vector<char> buf(32 * 1024);
    long total = 0;
    for (int64_t until = monotonicMs() + 20000; monotonicMs() < until && second == -1;) {
      pollfd p[2] = {{listener, POLLIN, 0}, {first, POLLIN, 0}};
      if (::poll(p, first == -1 ? 1 : 2, 1000) <= 0)
        continue;
      if ((p[0].revents & POLLIN) != 0) {
        readAtAccept = total;
        second = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        break;
      }
      ssize_t n = ::recv(first, buf.data(), buf.size(), 0);
      if (n <= 0) {
        first = (::close(first), -1);
        continue;
      }
      total += n;
      std::this_thread::sleep_for(std::chrono::milliseconds(30)); // the daemon's pace
    }
    if (second >= 0 && answerIdent(second, name)) {
      IPCPacketRec got;
      if (recvIPCPacket(second, &got.head, got.payload.data(), kIPCPayloadCapacity) == 1)
        mark = got.head.param1;
    }
  });
  big.head.param1 = 777777;
  EXPECT_EQ(forwardIPCPacket(name.c_str(), &big.head, big.payload.data()), 1) << readLog(dir);
  daemon.join();
  EXPECT_EQ(mark, 777777) << "the packet did not come on a new connection";
  EXPECT_GE(readAtAccept, sent) << "a new connection opened while the daemon had not read "
                                << sent - readAtAccept << " bytes of the old one";
  if (first != -1)
    ::close(first);
  if (second != -1)
    ::close(second);
  ::close(listener);
}

namespace {

// A daemon that answers the ident of one connection and then reads nothing,
// with a receive buffer so small that what it is sent soon waits in the
// sender's kernel.
struct HeldDaemon {
  std::string name;
  int listener = -1;
  int connection = -1;
  ~HeldDaemon() {
    if (connection != -1)
      ::close(connection);
    if (listener != -1)
      ::close(listener);
  }
};

// Connects to a new held daemon, sends it packets that its kernel cannot all
// take, then stops it as -stopService does: the connection is given up with
// bytes the daemon has not taken. false when a step failed.
bool giveUpAHeldDaemon(const TempDir &dir, const std::string &name, HeldDaemon *d,
                       const std::function<void()> &beforeStop = {}) {
  d->name = name;
  unsigned short port = 0;
  d->listener = listenOnLoopback(&port);
  const int small = 2048;
  if (d->listener < 0 ||
      ::setsockopt(d->listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small) != 0 ||
      !writeFileText(dir.file(name + "_ctrl.port"), std::to_string(port)))
    return false;
  std::thread daemon([d] {
    pollfd p{d->listener, POLLIN, 0};
    if (::poll(&p, 1, 3000) == 1)
      d->connection = ::accept4(d->listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (!answerIdent(d->connection, d->name))
      d->connection = (::close(d->connection), -1);
  });
  IPCPacketRec big = bigPacket();
  bool ok = forwardIPCPacket(name.c_str(), &big.head, big.payload.data()) == 1;
  daemon.join();
  for (int i = 0; ok && i < 8; ++i)
    ok = forwardIPCPacket(name.c_str(), &big.head, big.payload.data()) == 1;
  if (beforeStop)
    beforeStop();
  return ok && d->connection != -1 && sendIPCMessageShutdown(name.c_str()) == 1;
}

// Reads what the daemon's kernel holds now and what follows within
// timeoutMs: 0 at a clean end, ECONNRESET at a reset, EAGAIN when the
// connection is still open and quiet.
int readsTo(int fd, int timeoutMs) {
  std::vector<char> buf(1 << 16);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1)
      return EAGAIN;
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n == 0)
      return 0;
    if (n < 0)
      return errno;
  }
}

} // namespace

// The given-up connections are bounded, and only the bound resets one:
// - a stop that worked is no give-up: no entry;
// - a 17th given-up connection, while an older one's daemon has closed its
//   own, resets nobody: the closed one makes room;
// - past the bound of 16 live ones the oldest is reset (one entry), and no
//   more than 16 descriptors are held;
// - the end of stream IPC waits on none of them, and every one left ends
//   cleanly at its daemon.
TEST_F(StreamIpcTest, GivenUpConnectionsAreBoundedAndTheEndWaitsOnNone) {
  constexpr int kBound = 16; // the README's bound
  setIPCTimeoutMs(2000);
  ASSERT_EQ(initStreamIPC(0, "Poster", 0), 1);
  std::vector<std::unique_ptr<HeldDaemon>> held;
  auto giveUp = [&](int i, const std::function<void()> &beforeStop = {}) {
    held.push_back(std::make_unique<HeldDaemon>());
    return giveUpAHeldDaemon(dir, "Held" + std::to_string(i), held.back().get(), beforeStop);
  };
  for (int i = 0; i < kBound; ++i)
    ASSERT_TRUE(giveUp(i)) << i << readLog(dir);
  EXPECT_EQ(readLog(dir).find("given up with"), std::string::npos)
      << "a stop that worked logged a give-up: " << readLog(dir);

  // One daemon closes its side just before the next give-up, which takes its
  // place.
  ASSERT_TRUE(giveUp(kBound, [&] { held[5]->connection = (::close(held[5]->connection), -1); }));
  EXPECT_EQ(readLog(dir).find("reset with"), std::string::npos)
      << "a live connection was reset while a closed one held a place: " << readLog(dir);

  // All 16 live: one more resets the oldest, and the count stays at 16.
  held.push_back(std::make_unique<HeldDaemon>());
  HeldDaemon &last = *held.back();
  last.name = "HeldLast";
  unsigned short port = 0;
  last.listener = listenOnLoopback(&port);
  ASSERT_TRUE(writeFileText(dir.file("HeldLast_ctrl.port"), std::to_string(port)));
  std::thread daemon([&] {
    pollfd p{last.listener, POLLIN, 0};
    if (::poll(&p, 1, 3000) == 1)
      last.connection = ::accept4(last.listener, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_TRUE(answerIdent(last.connection, "HeldLast"));
  });
  IPCPacketRec big = bigPacket();
  ASSERT_EQ(forwardIPCPacket("HeldLast", &big.head, big.payload.data()), 1);
  daemon.join();
  const int before = openDescriptors();
  ASSERT_EQ(sendIPCMessageShutdown("HeldLast"), 1);
  EXPECT_EQ(openDescriptors(), before - 1) << "more given-up connections held than the bound";
  const std::string log = readLog(dir);
  EXPECT_NE(log.find("Stream IPC connection to Held0 reset with"), std::string::npos) << log;
  EXPECT_EQ(log.find("reset with"), log.rfind("reset with")) << "more than one reset: " << log;
  EXPECT_EQ(readsTo(held[0]->connection, 2000), ECONNRESET) << "the oldest was not reset";
  EXPECT_EQ(readsTo(held[1]->connection, 2000), 0) << "a newer one was reset";

  const auto start = std::chrono::steady_clock::now();
  termStreamIPC();
  EXPECT_LT(msSince(start), 500) << "the end waited on given-up connections";
  for (size_t i = 1; i < held.size(); ++i) {
    if (held[i]->connection == -1)
      continue;
    SCOPED_TRACE(held[i]->name);
    EXPECT_EQ(readsTo(held[i]->connection, 2000), 0) << "not a clean end";
  }
}

// A send on an open connection needs no descriptor of its own: with the
// descriptor table full, the packet still reaches the daemon.
TEST_F(StreamIpcTest, ASendNeedsNoFreeDescriptor) {
  ASSERT_EQ(initStreamIPC(0, "Poster", 0), 1);
  unsigned short port = 0;
  int listener = listenOnLoopback(&port);
  ASSERT_GE(listener, 0);
  ASSERT_TRUE(writeFileText(dir.file("FullTable_ctrl.port"), std::to_string(port)));
  int connection = -1;
  std::thread daemon([&] {
    pollfd p{listener, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 3000), 1);
    connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_TRUE(answerIdent(connection, "FullTable"));
  });
  IPCPacketRec big = bigPacket();
  big.head.param1 = 1;
  ASSERT_EQ(forwardIPCPacket("FullTable", &big.head, big.payload.data()), 1);
  daemon.join();
  ASSERT_GE(connection, 0);

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = rlim_t(openDescriptors() + 16);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int fd; (fd = ::fcntl(0, F_DUPFD_CLOEXEC, 3)) != -1;)
    fillers.push_back(fd);
  const int err = errno;
  big.head.param1 = 2;
  const int sent = forwardIPCPacket("FullTable", &big.head, big.payload.data());
  for (int fd : fillers)
    ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_EQ(err, EMFILE);
  EXPECT_EQ(sent, 1) << readLog(dir);
  IPCPacketRec got;
  for (int mark : {1, 2}) {
    ASSERT_EQ(recvIPCPacket(connection, &got.head, got.payload.data(), kIPCPayloadCapacity), 1);
    EXPECT_EQ(got.head.param1, mark);
  }
  ::close(connection);
  ::close(listener);
}

// A record that the receive loop drops while a send runs on its connection
// (its daemon stopped half-way through a packet of its own for the IPC
// time-out) is shut for sending only once that send's packet is whole: the
// daemon, reading on, gets whole packets and then the end, never half a
// packet. The send itself, on a daemon that takes a byte now and then, waits
// as long as the daemon makes progress.
TEST_F(StreamIpcTest, ADropDuringASendNeverCutsItsPacket) {
  constexpr int kTimeoutMs = 1000;
  setIPCTimeoutMs(kTimeoutMs);
  listenAs("HostDaemon");
  LoopThread loop;
  int daemon = identifiedPeer("Trickler");
  ASSERT_GE(daemon, 0);
  IPCPacketRec big = bigPacket();
  const long packet = long(kIPCHeadSize + big.head.length);
  ASSERT_TRUE(sendRaw(daemon, Bytes{0, 0})); // half-way through a head of its own
  std::atomic<long> sent{0};
  std::thread sender([&] {
    for (int mark = 1; mark < 100000; ++mark) {
      big.head.param1 = mark;
      if (forwardIPCPacket("Trickler", &big.head, big.payload.data()) == 0)
        return;
      ++sent;
    }
  });
  // The daemon takes a byte now and then until the loop has dropped it.
  long total = 0;
  const auto start = std::chrono::steady_clock::now();
  const std::string dropped = "Socket connection stalled after 2 of 16 bytes of a packet head";
  while (readLog(dir).find(dropped) == std::string::npos && msSince(start) < 20 * kTimeoutMs) {
    pollfd p{daemon, POLLIN, 0};
    char byte;
    if (::poll(&p, 1, 100) == 1 && ::recv(daemon, &byte, 1, 0) == 1)
      ++total;
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // the daemon's pace
  }
  ASSERT_NE(readLog(dir).find(dropped), std::string::npos) << readLog(dir);
  // Then it reads on, to the end.
  const long rest = readToTheEnd(daemon, 10000);
  sender.join();
  ASSERT_GE(rest, 0) << "no end";
  total += rest;
  std::printf("%ld bytes read, %ld packets sent whole\n", total, sent.load());
  EXPECT_EQ(total % packet, 0) << "half a packet, then the end";
  EXPECT_EQ(total / packet, sent.load());
  ::close(daemon);
}

// The given-up connections of daemons that are gone hold no descriptors: a
// send to any daemon lets them go.
TEST_F(StreamIpcTest, GivenUpConnectionsOfGoneDaemonsAreLetGo) {
  setIPCTimeoutMs(300);
  ASSERT_EQ(initStreamIPC(0, "Poster", 0), 1);
  unsigned short port = 0;
  int listener = listenOnLoopback(&port);
  ASSERT_GE(listener, 0);
  ASSERT_TRUE(writeFileText(dir.file("GoneDaemon_ctrl.port"), std::to_string(port)));
  IPCPacketRec big = bigPacket();
  int first = -1;
  ASSERT_GT(giveUpOneConnection(listener, "GoneDaemon", big, first), 0);
  ::close(first); // the daemon is gone, its unread bytes with it
  ::close(listener);
  auto descriptors = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                         std::filesystem::directory_iterator{});
  };
  unsigned short otherPort = 0;
  int otherListener = listenOnLoopback(&otherPort);
  ASSERT_GE(otherListener, 0);
  ASSERT_TRUE(writeFileText(dir.file("OtherDaemon_ctrl.port"), std::to_string(otherPort)));
  const auto before = descriptors();
  int other = -1;
  std::thread daemon([&] {
    pollfd p{otherListener, POLLIN, 0};
    if (::poll(&p, 1, 3000) != 1)
      return;
    other = ::accept4(otherListener, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_TRUE(answerIdent(other, "OtherDaemon"));
  });
  IPCPacketHeadRec style{IPC_ACCESS_STYLE, 4, 1, 1};
  int32_t one = 1;
  EXPECT_EQ(forwardIPCPacket("OtherDaemon", &style, &one), 1);
  daemon.join();
  // The new connection's two ends came, the gone daemon's went.
  EXPECT_EQ(descriptors(), before + 1) << "a gone daemon's connection still holds a descriptor";
  ::close(other);
  ::close(otherListener);
}

namespace {

// A daemon named |name| (its port file in dir) with one connection: it
// answers the ident, then reads, at most |chunk| bytes each |paceMs| (all
// it can when |chunk| is 0), until the end or |fast| is set, after which it
// reads all at once to the end. It counts the packets' bytes and whether
// the end came.
class PacedReader {
public:
  PacedReader(const TempDir &dir, const char *name, int rcvbuf, size_t chunk, int paceMs) {
    unsigned short port = 0;
    listener_ = listenOnLoopback(&port);
    if (rcvbuf > 0)
      (void)::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    writeFileText(dir.file(std::string(name) + "_ctrl.port"), std::to_string(port));
    thread_ = std::thread([this, n = std::string(name), chunk, paceMs] {
      const int connection = ::accept(listener_, nullptr, nullptr);
      connection_ = connection;
      if (connection == -1 || !answerIdent(connection, n))
        return;
      std::vector<char> buf(1 << 16);
      for (;;) {
        const bool quick = fast.load() || chunk == 0;
        pollfd p{connection, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1)
          break;
        const ssize_t r = ::recv(connection, buf.data(), quick ? buf.size() : chunk, 0);
        if (r <= 0) {
          ended = r == 0;
          break;
        }
        read += r;
        if (!quick)
          std::this_thread::sleep_for(std::chrono::milliseconds(paceMs));
      }
      ::close(connection);
    });
  }
  ~PacedReader() {
    fast = true;
    if (connection_ != -1)
      (void)::shutdown(connection_, SHUT_RDWR); // its wait ends at once
    if (thread_.joinable())
      thread_.join();
    ::close(listener_);
  }
  void join() { thread_.join(); }
  std::atomic<bool> fast{false};
  std::atomic<long> read{0};
  std::atomic<bool> ended{false};

private:
  int listener_ = -1;
  std::atomic<int> connection_{-1};
  std::thread thread_;
};

} // namespace

// A connection given up while a sender holds its turn, before that sender
// has written, is not shut under it: the packet goes out whole, then the
// end, and the send succeeds.
TEST_F(StreamIpcTest, AGiveUpNeverShutsAConnectionUnderASenderThatHoldsItsTurn) {
  ASSERT_EQ(initStreamIPC(0, "TurnTaker", 0), 1);
  PacedReader reader(dir, "Reader", 0, 0, 0);
  IPCPacketHeadRec head{IPC_ACCESS_STYLE, 4, 1, 1};
  int32_t style = 1;
  const long packet = kIPCHeadSize + 4;
  ASSERT_EQ(forwardIPCPacket("Reader", &head, &style), 1);
  for (int i = 0; i < 500 && reader.read.load() < packet; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(reader.read.load(), packet) << "the daemon read the first packet";
  // ... and its kernel acknowledged it: the connection holds nothing more.
  const int fd = findDaemonCtrlRec("Reader")->socket;
  int unacknowledged = -1;
  for (int i = 0; i < 500 && unacknowledged != 0; ++i) {
    if (::ioctl(fd, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged != 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(unacknowledged, 0);
  // The give-up comes between the taking of the turn and the write.
  setIPCSendTurnHookForTests([] { disconnectDaemonCtrlRec(findDaemonCtrlRec("Reader")); });
  head.param1 = 2;
  const int sent = forwardIPCPacket("Reader", &head, &style);
  setIPCSendTurnHookForTests(nullptr);
  EXPECT_EQ(sent, 1) << "the give-up shut the connection under the sender";
  reader.join();
  EXPECT_EQ(reader.read.load(), 2 * packet);
  EXPECT_TRUE(reader.ended.load()) << "the given-up connection was not ended after the packet";
}

// Two senders to one daemon that drains slowly, each packet taking longer
// than the IPC time-out while the daemon takes bytes all along: the one that
// waits for its turn counts the other's progress as the daemon's, and
// neither gives up.
TEST_F(StreamIpcTest, ASenderWaitingForItsTurnCountsTheOthersProgress) {
  constexpr int kTimeoutMs = 800;
  setIPCTimeoutMs(kTimeoutMs);
  ASSERT_EQ(initStreamIPC(0, "TwoSenders", 0), 1);
  // 25 bytes each 25 ms: a packet of about 1 kB takes some 1.2 s, and
  // the daemon makes progress every 25 ms.
  PacedReader reader(dir, "Drainer", 4096, 25, 25);
  std::atomic<bool> stop{false};
  std::atomic<int> failed{0};
  std::atomic<int> sent{0};
  auto sender = [&](int first) {
    IPCPacketRec big = bigPacket();
    for (int mark = first; !stop.load(); mark += 2) {
      big.head.param1 = mark;
      if (forwardIPCPacket("Drainer", &big.head, big.payload.data()) == 0) {
        ++failed;
        return;
      }
      ++sent;
    }
  };
  // The connection is made first: the daemon answers one connection only.
  IPCPacketHeadRec head{IPC_ACCESS_STYLE, 4, 1, 1};
  int32_t style = 1;
  ASSERT_EQ(forwardIPCPacket("Drainer", &head, &style), 1);
  std::thread one(sender, 0);
  std::thread two(sender, 1);
  // Long enough for the buffers to fill and each sender to wait for the
  // other's turn at least twice.
  const auto start = std::chrono::steady_clock::now();
  while (msSince(start) < 6 * kTimeoutMs && failed.load() == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  stop = true;
  reader.fast = true;
  one.join();
  two.join();
  EXPECT_EQ(failed.load(), 0) << "a sender gave up while the daemon took bytes: "
                              << readLog(dir).substr(0, 2000);
  EXPECT_EQ(readLog(dir).find("the daemon took nothing"), std::string::npos);
  EXPECT_GT(sent.load(), 0);
}
