// Transport packets: encoding, single-write framing, and how transport
// failures map to results and exit statuses.
#include "connector/base/process_state.h"
#include "connector/engine/transport_packet.h"
#include "connector/engine/transport_receive.h"

#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "connector/engine/hose.h"
#include "connector/process/exit_path.h"
#include "support/engine_fixture.h"
#include "support/test_certs.h"
#include "utils/common/clock.h"
#include "utils/common/msg_codes.h"
#include "utils/common/tcp_path.h"

namespace {

std::vector<std::byte> bytesOf(std::initializer_list<int> values) {
  std::vector<std::byte> out;
  for (int v : values)
    out.push_back(std::byte(v));
  return out;
}

TEST(TransportPacketTest, HeadEncodingIsBigEndian) {
  std::byte out[4];
  ASSERT_EQ(encodeTransportHead(out, {TP_APP_DATA, 17, 1446}), 1);
  EXPECT_EQ(std::vector<std::byte>(out, out + 4), bytesOf({5, 17, 0x05, 0xA6}));
  PacketHead head;
  ASSERT_EQ(decodeTransportHead(out, head), 1);
  EXPECT_EQ(head.type, TP_APP_DATA);
  EXPECT_EQ(head.vcNumber, 17);
  EXPECT_EQ(head.length, 1446);
  EXPECT_EQ(decodeTransportHead(std::span<const std::byte>(out, 3), head), 0);
  EXPECT_EQ(encodeTransportHead(std::span<std::byte>(out, 2), head), 0);
}

TEST(TransportPacketTest, ClosePayloadEncoding) {
  std::byte out[128];
  ASSERT_EQ(encodeClosePayload(out, 1, "x"), 6u);
  EXPECT_EQ(std::vector<std::byte>(out, out + 6), bytesOf({1, 0, 0, 0, 'x', 0}));
  const char *view = "The host user or system does not permit viewing on this session.";
  size_t n = encodeClosePayload(out, VC_CLOSE_DENY_VIEW, view);
  EXPECT_EQ(n, 69u);
  EXPECT_EQ(std::vector<std::byte>(out, out + 4), bytesOf({8, 0, 0, 0}));
  EXPECT_EQ(encodeClosePayload(std::span<std::byte>(out, 5), 1, "x"), 0u);
}

TEST(TransportPacketTest, ClosePayloadParsing) {
  struct Case {
    std::vector<std::byte> payload;
    int code;
    std::string text;
  } cases[] = {
      {{}, 0, "no reason given"},
      {bytesOf({12, 0, 0}), 12, "no reason given"}, // short code: missing bytes count 0
      {bytesOf({12, 0, 0, 0}), 12, "no reason given"},
      {bytesOf({2, 1, 0, 0, 'h', 'i', 0}), 0x102, "hi"},
      {bytesOf({1, 0, 0, 0, 'n', 'o', 'n', 'u', 'l'}), 1, "nonul"}, // text without a NUL
      {bytesOf({0xfe, 0xff, 0xff, 0xff, 'a', 0, 'b'}), -2, "a"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    ClosePayload parsed = parseClosePayload(c.payload);
    EXPECT_EQ(parsed.code, c.code);
    EXPECT_EQ(parsed.text, c.text);
  }
}

// A SOCK_SEQPACKET pair keeps the boundaries of every write.
struct PlainPair {
  int fds[2] = {-1, -1};
  PlainPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0); }
  ~PlainPair() {
    for (int fd : fds)
      if (fd >= 0)
        ::close(fd);
  }
  ssize_t nextMessage(std::vector<std::byte> &out) {
    out.assign(70000, std::byte{0});
    ssize_t n = ::recv(fds[1], out.data(), out.size(), MSG_DONTWAIT);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return n;
  }
};

TEST(TransportPacketTest, PacketsLeaveInOneWriteUpTo1989Bytes) {
  struct Case {
    size_t length;
    std::vector<size_t> writes;
  } cases[] = {{0, {4}}, {1446, {1450}}, {1989, {1993}}, {2000, {4, 2000}}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.length);
    PlainPair pair;
    TransportConn conn;
    conn.fd = pair.fds[0];
    std::vector<std::byte> payload(c.length, std::byte{0x42});
    PacketHead head{TP_APP_DATA, 3, static_cast<uint16_t>(c.length)};
    ASSERT_EQ(sendTransportPacket(conn, head, payload.data()), 1);
    EXPECT_EQ(head.length, c.length); // the caller's head is untouched
    for (size_t want : c.writes) {
      std::vector<std::byte> msg;
      ASSERT_EQ(pair.nextMessage(msg), static_cast<ssize_t>(want));
    }
    std::vector<std::byte> msg;
    EXPECT_EQ(pair.nextMessage(msg), -1); // nothing more
  }
}

TEST(TransportPacketTest, LengthWithoutPayloadWritesNothing) {
  for (uint16_t length : {uint16_t{5}, uint16_t{3000}}) {
    PlainPair pair;
    TransportConn conn;
    conn.fd = pair.fds[0];
    EXPECT_EQ(sendTransportPacket(conn, {TP_APP_DATA, 1, length}, nullptr), 0);
    std::vector<std::byte> msg;
    EXPECT_EQ(pair.nextMessage(msg), -1);
  }
}

TEST(TransportPacketTest, PauseAndResumeComeFromTheInHoseHead) {
  PlainPair pair;
  TransportConn conn;
  conn.fd = pair.fds[0];
  VCRec vc;
  ASSERT_EQ(initHose(vc.inHose, 64, 9), 1);
  ASSERT_EQ(blockStreamAtRemote(vc, conn), 1);
  ASSERT_EQ(unblockStreamAtRemote(vc, conn), 1);
  std::vector<std::byte> msg;
  ASSERT_EQ(pair.nextMessage(msg), 4);
  EXPECT_EQ(msg, bytesOf({TP_PAUSE, 9, 0, 0}));
  ASSERT_EQ(pair.nextMessage(msg), 4);
  EXPECT_EQ(msg, bytesOf({TP_RESUME, 9, 0, 0}));
}

// A stream pair whose first end (the engine's) is non-blocking, as the
// transport is in the loop.
struct StreamPair {
  int fds[2] = {-1, -1};
  explicit StreamPair(int sendBuffer = 0) {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    if (sendBuffer > 0)
      ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
  }
  ~StreamPair() {
    for (int fd : fds)
      if (fd >= 0)
        ::close(fd);
  }
};

// A time-out of 0 or -1 is none: a direct write that meets a full socket (a
// first reply to a peer that reads late) and a started read whose rest comes
// late both wait for as long as it takes, and nothing fails.
TEST(TransportPacketTest, NoTimeOutLetsAWriteAndAStartedReadWait) {
  constexpr int kLateMs = 300;
  for (int timeout : {0, -1}) {
    for (bool write : {true, false}) {
      SCOPED_TRACE(testing::Message() << "time-out " << timeout << (write ? " write" : " read"));
      setExitStatus(0);
      StreamPair pair;
      TunnelRec tunnel;
      tunnel.conn.fd = pair.fds[0];
      tunnel.conn.timeoutMs = timeout;
      if (write) {
        size_t filled = fillSocket(pair.fds[0]);
        ASSERT_GT(filled, 0u);
        std::vector<std::byte> got(filled + kTransportHeadSize);
        std::thread late([&] {
          sleepMs(kLateMs);
          EXPECT_TRUE(readExactFd(pair.fds[1], got.data(), got.size()));
        });
        EXPECT_EQ(sendTransportPacket(tunnel.conn, {TP_VERIFY_REPLY, 0, 0}, nullptr), 1);
        late.join();
        EXPECT_EQ(std::vector<std::byte>(got.end() - kTransportHeadSize, got.end()),
                  bytesOf({TP_VERIFY_REPLY, 0, 0, 0}));
      } else {
        ASSERT_TRUE(writeAllFd(pair.fds[1], "\x0a\x00", 2)); // half a verify head
        std::thread late([&] {
          sleepMs(kLateMs);
          EXPECT_TRUE(writeAllFd(pair.fds[1], "\x00\x00", 2));
        });
        PacketHead head;
        EXPECT_EQ(readTransportPacketHead(tunnel, head), HEAD_READ_OK);
        late.join();
        EXPECT_EQ(head.type, TP_VERIFY);
        EXPECT_EQ(head.length, 0);
      }
      EXPECT_EQ(getExitStatus(), 0);
    }
  }
}

// What the kernel holds is looked at every quarter of the time-out, at most
// every kSentLookMaxMs, from the write on: a peer whose window shuts as it
// takes the bytes is found once the first look has seen them taken and the
// time-out has run from there, never up to a whole time-out later. The looks
// run on a clock of the test's own from the write on, so the bound holds to
// the millisecond on a loaded machine.
TEST(TransportPacketTest, PeerThatStopsTakingIsFoundWithinALookOfTheTimeOut) {
  struct Case {
    int timeoutMs;
    int64_t lookMs;
  } cases[] = {{800, 200}, {2000, 500}, {8000, kSentLookMaxMs}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "time-out " << c.timeoutMs);
    ScriptedPeer peer(true, 4096); // never reads: its window shuts at once
    TransportConn conn;
    conn.fd = peer.engineFd();
    conn.timeoutMs = c.timeoutMs;
    ::fcntl(conn.fd, F_SETFL, ::fcntl(conn.fd, F_GETFL) | O_NONBLOCK);
    startBufferedOutput(conn);
    ASSERT_TRUE(conn.sentWatched);
    lookAtSentBytes(conn, monotonicMs(), true); // nothing sent yet: no look due
    ASSERT_EQ(nextSentLook(conn), -1);
    std::vector<std::byte> payload(kMaxDataPayload, std::byte{'s'});
    while (pendingTransportOutput(conn) < 512 * 1024)
      ASSERT_EQ(sendTransportPacket(conn, {TP_APP_DATA, 1, kMaxDataPayload}, payload.data()), 1);
    int64_t written = monotonicMs();
    ASSERT_EQ(flushTransportOutput(conn), 1);
    // The peer's kernel acknowledges what fits its window within moments;
    // from then on nothing the peer acknowledges changes.
    TcpSentState before, after;
    ASSERT_TRUE(tcpSentState(conn.fd, before));
    for (int i = 0; i < 200; ++i) {
      sleepMs(10);
      ASSERT_TRUE(tcpSentState(conn.fd, after));
      if (after.bytesAcked == before.bytesAcked)
        break;
      before = after;
    }
    ASSERT_TRUE(after.holds);
    int64_t found = -1;
    for (int64_t now = written; now <= written + 3 * c.timeoutMs && found < 0; ++now) {
      lookAtSentBytes(conn, now);
      if (transportStalled(conn, now) != 0)
        found = now;
    }
    ASSERT_GE(found, 0);
    EXPECT_GE(found - written, c.timeoutMs);
    EXPECT_LE(found - written, c.timeoutMs + c.lookMs + 20);
    ::close(conn.fd);
  }
}

// The output counts what it owes the peer besides data, packet by packet:
// data never counts, and each packet stops counting once its last byte is
// written, also when a write takes only part of the output.
TEST(TransportPacketTest, OwedCountHoldsExactlyTheUnwrittenPacketsOtherThanData) {
  StreamPair pair(8192);
  TransportConn conn;
  conn.fd = pair.fds[0];
  startBufferedOutput(conn);
  struct Framed {
    size_t end, owed;
  };
  std::vector<Framed> framed;
  size_t total = 0;
  std::vector<std::byte> payload(kMaxDataPayload, std::byte{'d'});
  auto frame = [&](uint8_t type, uint16_t length) {
    ASSERT_EQ(sendTransportPacket(conn, {type, 7, length}, payload.data()), 1);
    total += kTransportHeadSize + length;
    framed.push_back({total, type == TP_APP_DATA ? 0 : kTransportHeadSize + length});
  };
  for (int i = 0; i < 200; ++i) {
    frame(TP_APP_DATA, kMaxDataPayload);
    frame(i % 2 == 0 ? TP_PAUSE : TP_RESUME, 0);
    frame(TP_APP_DATA, static_cast<uint16_t>(1 + i));
    frame(TP_CLOSE_VC, static_cast<uint16_t>(5 + i % 60));
  }
  auto expectedOwed = [&] {
    size_t written = total - pendingTransportOutput(conn), owed = 0;
    for (const Framed &f : framed)
      if (f.end > written)
        owed += f.owed;
    return owed;
  };
  ASSERT_EQ(pendingTransportOutput(conn), total);
  EXPECT_EQ(owedTransportOutput(conn), expectedOwed());
  // The peer takes a little at a time: every write leaves part of the output.
  std::vector<std::byte> sink(3000);
  int partial = 0;
  for (int rounds = 0; pendingTransportOutput(conn) > 0 && rounds < 10000; ++rounds) {
    ASSERT_EQ(flushTransportOutput(conn), 1);
    if (pendingTransportOutput(conn) > 0) {
      ++partial;
      ASSERT_EQ(owedTransportOutput(conn), expectedOwed())
          << "after " << total - pendingTransportOutput(conn) << " of " << total << " bytes";
    }
    ASSERT_GT(::recv(pair.fds[1], sink.data(), sink.size(), 0), 0);
  }
  EXPECT_GT(partial, 10);
  EXPECT_EQ(pendingTransportOutput(conn), 0u);
  EXPECT_EQ(owedTransportOutput(conn), 0u);
}

class TlsFailureTest : public testing::Test {
protected:
  void SetUp() override {
    blockPipeSignal();
    sctx = makeTestServerCtx(getTestCerts());
    cctx = makeTestClientCtx(getTestCerts());
    ASSERT_TRUE(makeTlsPair(sctx, cctx, &server, &client));
    for (SSL *s : {server, client}) {
      int fd = SSL_get_fd(s);
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    tunnel.conn.ssl = server;
    tunnel.conn.fd = SSL_get_fd(server);
    tunnel.conn.timeoutMs = 2000;
    setExitStatus(0);
  }
  void TearDown() override {
    freeTlsEnd(server);
    freeTlsEnd(client);
    SSL_CTX_free(sctx);
    SSL_CTX_free(cctx);
    setExitStatus(0);
  }
  void clientWrite(std::initializer_list<int> bytes) {
    auto b = bytesOf(bytes);
    ASSERT_EQ(SSL_write(client, b.data(), static_cast<int>(b.size())), static_cast<int>(b.size()));
  }
  void clientVanishes() { ::shutdown(SSL_get_fd(client), SHUT_RDWR); }
  SSL_CTX *sctx = nullptr, *cctx = nullptr;
  SSL *server = nullptr, *client = nullptr;
  TunnelRec tunnel;
};

TEST_F(TlsFailureTest, NothingYetIsNotAFailure) {
  PacketHead head;
  EXPECT_EQ(readTransportPacketHead(tunnel, head), HEAD_READ_NONE);
  EXPECT_EQ(getExitStatus(), 0);
}

TEST_F(TlsFailureTest, OneRecordCarriesOneDataPacket) {
  TransportConn conn;
  conn.ssl = client;
  conn.fd = SSL_get_fd(client);
  std::vector<std::byte> payload(1446, std::byte{7});
  ASSERT_EQ(sendTransportPacket(conn, {TP_APP_DATA, 2, 1446}, payload.data()), 1);
  std::vector<std::byte> in(4000);
  pollfd p{tunnel.conn.fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  int n = 0;
  for (int tries = 0; tries < 100 && n <= 0; ++tries) {
    n = SSL_read(server, in.data(), static_cast<int>(in.size()));
    if (n <= 0)
      ::poll(&p, 1, 100);
  }
  EXPECT_EQ(n, 1450); // the whole packet came in one record
}

TEST_F(TlsFailureTest, CleanCloseIsLostTransport) {
  SSL_shutdown(client);
  PacketHead head;
  pollfd p{tunnel.conn.fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  EXPECT_EQ(readTransportPacketHead(tunnel, head), HEAD_READ_FAILED);
  EXPECT_EQ(getExitStatus(), MSG_TRANSPORT_LOST);
}

TEST_F(TlsFailureTest, VanishedPeerOnHeadLeavesStatusOnPayloadSetsReadError) {
  clientWrite({TP_APP_DATA, 1, 0, 10, 'a', 'b'}); // head promises 10, only 2 come
  clientVanishes();
  PacketHead head;
  pollfd p{tunnel.conn.fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  ASSERT_EQ(readTransportPacketHead(tunnel, head), HEAD_READ_OK);
  EXPECT_EQ(head.length, 10);
  std::byte buf[10];
  EXPECT_EQ(readTransportPacketBuffer(tunnel.conn, 10, buf), 0);
  EXPECT_EQ(getExitStatus(), MSG_TRANSPORT_READ_FAILED);
  setExitStatus(0);
  EXPECT_EQ(readTransportPacketHead(tunnel, head), HEAD_READ_FAILED);
  EXPECT_EQ(getExitStatus(), 0);
}

TEST_F(TlsFailureTest, StalledPayloadTimesOutWithoutStatus) {
  tunnel.conn.timeoutMs = 200;
  clientWrite({TP_APP_DATA, 1, 0, 10, 'a'});
  PacketHead head;
  pollfd p{tunnel.conn.fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  ASSERT_EQ(readTransportPacketHead(tunnel, head), HEAD_READ_OK);
  std::byte buf[10];
  int64_t start = monotonicMs();
  EXPECT_EQ(readTransportPacketBuffer(tunnel.conn, 10, buf), 0);
  EXPECT_GE(monotonicMs() - start, 200);
  EXPECT_EQ(getExitStatus(), 0);
}

TEST_F(TlsFailureTest, WriteToVanishedPeerFails) {
  ::shutdown(SSL_get_fd(client), SHUT_RDWR);
  ::shutdown(tunnel.conn.fd, SHUT_WR);
  std::vector<std::byte> payload(1000, std::byte{1});
  EXPECT_EQ(sendTransportPacket(tunnel.conn, {TP_APP_DATA, 1, 1000}, payload.data()), 0);
  EXPECT_TRUE(getExitStatus() == MSG_TRANSPORT_WRITE_FAILED ||
              getExitStatus() == MSG_TRANSPORT_LOST)
      << getExitStatus();
}

TEST_F(TlsFailureTest, WriteWithoutProgressEndsAtTheTimeOut) {
  tunnel.conn.timeoutMs = 300;
  // The client never reads: the socket buffers fill and then nothing moves.
  std::vector<std::byte> payload(1446, std::byte{1});
  int sent = 0, result = 1;
  int64_t start = monotonicMs();
  while (result == 1 && sent < 100000) {
    result = sendTransportPacket(tunnel.conn, {TP_APP_DATA, 1, 1446}, payload.data());
    ++sent;
  }
  EXPECT_EQ(result, 0);
  EXPECT_EQ(getExitStatus(), MSG_TRANSPORT_WRITE_FAILED);
  EXPECT_LT(monotonicMs() - start, 20000);
}

// A write that the socket left unfinished is retried at least as long as it
// was, even when the record size shrank meanwhile (a slow link measured): the
// TLS library holds the rest of that record, and a shorter retry would fail.
// Every byte arrives, in order.
TEST_F(TlsFailureTest, BlockedWriteIsRetriedWholeAfterTheRecordSizeShrinks) {
  TransportConn &conn = tunnel.conn;
  startBufferedOutput(conn);
  std::vector<std::byte> framed, payload(kMaxDataPayload);
  for (uint32_t i = 0; framed.size() < (4u << 20); ++i) {
    for (size_t j = 0; j < payload.size(); ++j)
      payload[j] = std::byte(static_cast<uint8_t>(i * 7 + j));
    PacketHead head{TP_APP_DATA, 1, static_cast<uint16_t>(payload.size())};
    ASSERT_EQ(sendTransportPacket(conn, head, payload.data()), 1);
    std::byte encoded[kTransportHeadSize];
    encodeTransportHead(encoded, head);
    framed.insert(framed.end(), encoded, encoded + kTransportHeadSize);
    framed.insert(framed.end(), payload.begin(), payload.end());
  }
  // The client reads nothing yet: a write of a whole record is left unfinished.
  ASSERT_EQ(flushTransportOutput(conn), 1);
  ASSERT_GT(pendingTransportOutput(conn), 0u);
  ASSERT_EQ(conn.blockedWrite, kOutputWriteChunk);
  conn.recordSize = 1000;
  std::vector<std::byte> received;
  std::vector<std::byte> buffer(65536);
  int64_t until = monotonicMs() + 20000;
  while (received.size() < framed.size() && monotonicMs() < until) {
    ASSERT_EQ(flushTransportOutput(conn), 1) << "after " << received.size() << " bytes";
    int n = SSL_read(client, buffer.data(), static_cast<int>(buffer.size()));
    if (n > 0) {
      received.insert(received.end(), buffer.begin(), buffer.begin() + n);
    } else {
      pollfd p{SSL_get_fd(client), POLLIN, 0};
      ::poll(&p, 1, 10);
    }
  }
  EXPECT_EQ(pendingTransportOutput(conn), 0u);
  ASSERT_EQ(received.size(), framed.size());
  EXPECT_TRUE(received == framed);
}

// The exit status keeps the first failure's code: a lost transport found
// afterwards does not replace it.
TEST_F(TlsFailureTest, ReadFailureKeepsAnEarlierExitStatus) {
  setExitStatus(MSG_END_TO_END_TIMEOUT);
  clientVanishes();
  pollfd p{tunnel.conn.fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  int handled = 0;
  EXPECT_EQ(recvZevkProData(tunnel, &handled), 0);
  EXPECT_EQ(getExitStatus(), MSG_END_TO_END_TIMEOUT);
}

} // namespace
