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
#include <unistd.h>

#include "connector/engine/hose.h"
#include "connector/process/exit_path.h"
#include "support/test_certs.h"
#include "utils/common/clock.h"
#include "utils/common/msg_codes.h"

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
