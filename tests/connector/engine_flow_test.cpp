// The flow-control and framing rules that the peer sees, pinned at their exact
// edges on a tunnel driven one step at a time (no engine thread): the pause
// and resume thresholds, the packet size with and without congestion, a packet
// head that arrives in two pieces, and the refusal of an open that names one
// of our listening services.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "connector/engine/forwarding.h"
#include "connector/engine/hose.h"
#include "connector/engine/transport_receive.h"
#include "connector/engine/tunnel_registry.h"
#include "connector/engine/vc.h"
#include "support/engine_fixture.h"

namespace {

// A SOCK_SEQPACKET pair keeps the boundary of every write: one packet, one
// message.
struct PacketPair {
  int fds[2] = {-1, -1};
  PacketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0); }
  ~PacketPair() {
    for (int fd : fds)
      if (fd >= 0)
        ::close(fd);
  }
  // The heads of every message written so far.
  std::vector<PacketHead> drain() {
    std::vector<PacketHead> heads;
    std::vector<std::byte> msg(70000);
    ssize_t n;
    while ((n = ::recv(fds[1], msg.data(), msg.size(), MSG_DONTWAIT)) >= 4) {
      PacketHead head;
      decodeTransportHead(std::span<const std::byte>(msg.data(), static_cast<size_t>(n)), head);
      EXPECT_EQ(static_cast<size_t>(n), kTransportHeadSize + head.length);
      heads.push_back(head);
    }
    return heads;
  }
};

// A tunnel record with a circuit table and no thread.
struct BareTunnel {
  TunnelRec t;
  ServiceRec service;
  BareTunnel(int fd) {
    t.vcTable = std::make_unique<VCRec[]>(kVCCount);
    t.vcCount = kVCCount;
    t.conn.fd = fd;
    t.conn.timeoutMs = 2000;
    service.priority = 1;
  }
  VCRec &bind(int n, int localSocket) {
    VCRec &vc = t.vcTable[n];
    vc.service = &service;
    vc.tunnel = &t;
    vc.vcNumber = static_cast<uint16_t>(n);
    vc.localSocket = localSocket;
    vc.state = VC_STATE_OPEN;
    EXPECT_EQ(initHose(vc.inHose, 65536, n), 1);
    EXPECT_EQ(initHose(vc.outHose, 65536, n), 1);
    return vc;
  }
  ~BareTunnel() {
    for (int n = 0; n < kVCCount; ++n)
      t.vcTable[n].localSocket = -1; // the test owns its descriptors
    t.conn.fd = -1;
  }
};

// Puts |n| bytes of a pattern into a hose.
void fillHose(HoseRec &hose, size_t n) {
  while (n > 0) {
    std::span<std::byte> region = getHoseWriteRegion(hose, n);
    ASSERT_FALSE(region.empty());
    for (size_t i = 0; i < region.size(); ++i)
      region[i] = std::byte(static_cast<unsigned char>(i));
    ASSERT_EQ(occupyHoseSpace(hose, region.size()), 1);
    n -= region.size();
  }
}

// A closing circuit's last data is data: however much of it many circuits
// closing at once leave in the output, only their close packets are owed, and
// the tunnel goes on taking in the peer's packets. Two ends that both close
// much at once would otherwise each stop reading until the other reads.
TEST(EngineFlowTest, ClosingCircuitsLastDataIsNotOwed) {
  PacketPair pair;
  BareTunnel b(pair.fds[0]);
  startBufferedOutput(b.t.conn);
  constexpr size_t kClosing = 40, kLastData = 65000;
  const std::string text = "Connection closed (reading from) by the remote access application.";
  for (size_t n = 1; n <= kClosing; ++n) {
    VCRec &vc = b.bind(static_cast<int>(n), -1);
    fillHose(vc.inHose, kLastData);
    ASSERT_EQ(stopVC(vc, b.t.conn, 1, 1, text.c_str()), 1);
  }
  size_t closeBytes = kTransportHeadSize + 4 + text.size() + 1;
  EXPECT_GT(pendingTransportOutput(b.t.conn), kClosing * (kLastData + closeBytes));
  EXPECT_EQ(owedTransportOutput(b.t.conn), kClosing * closeBytes);
  EXPECT_FALSE(owedOverBound(b.t.conn));
}

TEST(EngineFlowTest, PauseAbove32768ResumeAtOrBelow16383) {
  PacketPair pair;
  BareTunnel b(pair.fds[0]);
  VCRec &vc = b.bind(5, -1);
  struct Step {
    size_t outHose;
    int sends; // 0 nothing, TP_PAUSE or TP_RESUME
  } steps[] = {
      {32768, 0}, {32769, TP_PAUSE},  {32769, 0},     {60000, 0},
      {16384, 0}, {16383, TP_RESUME}, {16383, 0},     {0, 0},
      {32768, 0}, {32769, TP_PAUSE},  {0, TP_RESUME},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(testing::Message() << "out-hose " << s.outHose);
    vc.outHose.amount = s.outHose;
    applyFlowControl(b.t);
    std::vector<PacketHead> heads = pair.drain();
    if (s.sends == 0) {
      EXPECT_TRUE(heads.empty());
      continue;
    }
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_EQ(heads[0].type, s.sends);
    EXPECT_EQ(heads[0].vcNumber, 5);
    EXPECT_EQ(heads[0].length, 0);
  }
  vc.outHose.amount = 0;
}

// Each circuit is read and framed by the tunnel's congestion state: an OPEN
// in-hose above 32767 bytes stops its local reads and cuts every data packet
// of the tunnel to 361 bytes; otherwise packets carry up to 1446.
TEST(EngineFlowTest, PacketSizeFollowsCongestionAtItsEdge) {
  int local[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, local), 0);
  struct Case {
    size_t inHose;       // of the circuit that sends
    size_t otherInHose;  // of another OPEN circuit
    int otherState;      // of that circuit
    bool readAllowed;    // the sender's local socket
    uint16_t packetSize; // of the one packet sent
  } cases[] = {
      {32767, 0, VC_STATE_OPEN, true, 1446},      {32768, 0, VC_STATE_OPEN, false, 361},
      {1000, 32768, VC_STATE_OPEN, true, 361},    {1000, 32767, VC_STATE_OPEN, true, 1000},
      {1000, 40000, VC_STATE_PAUSED, true, 1000}, {1446, 0, VC_STATE_OPEN, true, 1446},
      {1447, 0, VC_STATE_OPEN, true, 1446},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "in-hose " << c.inHose << " other " << c.otherInHose);
    PacketPair pair;
    BareTunnel b(pair.fds[0]);
    VCRec &vc = b.bind(3, local[0]);
    VCRec &other = b.bind(7, local[1]);
    fillHose(vc.inHose, c.inHose);
    fillHose(other.inHose, c.otherInHose);
    other.state = c.otherState;
    noteCongestion(b.t);
    EXPECT_EQ(localReadAllowed(vc), c.readAllowed);
    ASSERT_EQ(sendAppData(vc, b.t.conn), 1);
    std::vector<PacketHead> heads = pair.drain();
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_EQ(heads[0].type, TP_APP_DATA);
    EXPECT_EQ(heads[0].vcNumber, 3);
    EXPECT_EQ(heads[0].length, c.packetSize);
    EXPECT_EQ(vc.inHose.amount, c.inHose - c.packetSize);
  }
  ::close(local[0]);
  ::close(local[1]);
}

// The receive buffer is bounded only on a short path: up to 1 ms of lowest
// round trip, where the bound still carries over 100 MB/s.
TEST(EngineFlowTest, ReceiveQueueIsBoundedOnShortPathsOnly) {
  struct Case {
    uint32_t rttUs;
    size_t bound;
  } cases[] = {
      {0, 0}, // no sample yet
      {1, kReceiveQueueBound},
      {50, kReceiveQueueBound},
      {1000, kReceiveQueueBound},
      {1001, 0},
      {40000, 0},
  };
  for (const Case &c : cases)
    EXPECT_EQ(receiveQueueBound(c.rttUs), c.bound) << c.rttUs << " us";
  EXPECT_GE(kReceiveQueueBound * 1000000 / kShortPathRttUs, 100u * 1000 * 1000);
}

// A record stands for half a millisecond of a slow link, in whole segments
// (at least one); from about 33 MB/s on, or with no segment size, it is of the
// largest size.
TEST(EngineFlowTest, RecordSizeFollowsTheLinkRate) {
  constexpr size_t kSegment = 1448 - kTls13RecordOverhead;
  struct Case {
    uint64_t bytesPerSecond;
    size_t segmentRoom;
    size_t record;
  } cases[] = {
      {1, kSegment, kSegment},
      {625000, kSegment, kSegment},       // 5 Mbit/s
      {2500000, kSegment, kSegment},      // 20 Mbit/s: 1250 bytes round to one segment
      {12500000, kSegment, 4 * kSegment}, // 100 Mbit/s: 6250 bytes
      {30000000, kSegment, 11 * kSegment},
      {32768000, kSegment, kOutputWriteChunk}, // 16 KiB per half millisecond
      {40000000000, kSegment, kOutputWriteChunk},
      {625000, 0, kOutputWriteChunk}, // no segment size known
  };
  for (const Case &c : cases)
    EXPECT_EQ(recordSizeFor(c.bytesPerSecond, c.segmentRoom), c.record)
        << c.bytesPerSecond << " bytes/s, " << c.segmentRoom << " per segment";
}

// The record size that pacing sets from the link's rate also bounds what
// the kernel keeps unsent on a real TCP transport: read back from the socket.
TEST(EngineFlowTest, PacingBoundsWhatTheKernelKeepsUnsent) {
  ServiceRec listener;
  int port = openTestListener(listener);
  int fd = connectLocal(port);
  ASSERT_GE(fd, 0);
  TransportConn conn;
  conn.fd = fd;
  struct Case {
    uint64_t bytesPerSecond;
    size_t record;
  } cases[] = {
      {2500000, 1448},                  // 20 Mbit/s: one segment
      {12500000, 4 * 1448},             // 100 Mbit/s
      {40000000000, kOutputWriteChunk}, // a fast link
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.bytesPerSecond << " bytes/s");
    paceTransportOutputTo(conn, TcpSendState{c.bytesPerSecond, false, 1448});
    EXPECT_EQ(conn.recordSize, c.record);
    int unsent = 0;
    socklen_t length = sizeof unsent;
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent, &length), 0);
    EXPECT_EQ(unsent, static_cast<int>(c.record));
  }
  conn.fd = -1;
  ::close(fd);
  ::close(listener.listenSocket);
}

// The lengths of the messages written to a packet pair so far.
std::vector<size_t> messageSizes(PacketPair &pair) {
  std::vector<size_t> sizes;
  std::vector<std::byte> msg(70000);
  ssize_t n;
  while ((n = ::recv(pair.fds[1], msg.data(), msg.size(), MSG_DONTWAIT)) > 0)
    sizes.push_back(static_cast<size_t>(n));
  return sizes;
}

// On a slow link the output leaves in records of the record size, each write
// one record: a last part smaller than a record waits while more is about to
// be framed behind it, and a record ends early where a message ends. On a
// fast link nothing waits.
TEST(EngineFlowTest, SlowLinkRecordsAreWholeAndEndAfterAMessage) {
  constexpr size_t kPacket = kTransportHeadSize + kMaxDataPayload;
  PacketPair pair;
  TransportConn conn;
  conn.fd = pair.fds[0];
  startBufferedOutput(conn);
  std::vector<std::byte> payload(kMaxDataPayload);
  auto frame = [&](size_t length) {
    ASSERT_EQ(
        sendTransportPacket(conn, {TP_APP_DATA, 1, static_cast<uint16_t>(length)}, payload.data()),
        1);
  };
  EXPECT_FALSE(slowLink(conn));
  frame(kMaxDataPayload);
  ASSERT_EQ(flushTransportOutput(conn, true), 1);
  EXPECT_EQ(messageSizes(pair), std::vector<size_t>{kPacket});

  conn.recordSize = 3000;
  ASSERT_TRUE(slowLink(conn));
  for (int i = 0; i < 4; ++i)
    frame(kMaxDataPayload);
  ASSERT_EQ(flushTransportOutput(conn, true), 1);
  EXPECT_EQ(messageSizes(pair), std::vector<size_t>{3000});
  EXPECT_EQ(pendingTransportOutput(conn), 4 * kPacket - 3000);

  frame(60); // a message ends here
  conn.recordCut = conn.output.size();
  frame(kMaxDataPayload);
  ASSERT_EQ(flushTransportOutput(conn, true), 1);
  EXPECT_EQ(messageSizes(pair), std::vector<size_t>{4 * kPacket - 3000 + 64});
  EXPECT_EQ(pendingTransportOutput(conn), kPacket);

  ASSERT_EQ(flushTransportOutput(conn, false), 1); // nothing more comes
  EXPECT_EQ(messageSizes(pair), std::vector<size_t>{kPacket});
  EXPECT_EQ(pendingTransportOutput(conn), 0u);
  conn.fd = -1; // the pair's
}

// The framing loop itself ends a record after a message: on a slow link,
// with most of a record of bulk already framed, a circuit whose data ends a
// message (its local read emptied the socket) has its turn, and its record
// ends right after it and leaves at once, although another circuit's bulk
// would fill the rest: the message does not wait for bulk framed behind it.
TEST(EngineFlowTest, FramingLoopEndsTheRecordAfterAMessage) {
  PacketPair pair;
  int local[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, local), 0);
  {
    BareTunnel bare(pair.fds[0]);
    TransportConn &conn = bare.t.conn;
    startBufferedOutput(conn);
    conn.recordSize = 3000; // a slow link
    VCRec &bulk = bare.bind(1, local[0]);
    VCRec &message = bare.bind(2, local[0]);
    std::vector<std::byte> payload(kMaxDataPayload);
    for (uint16_t length : {1446, 1446, 82}) // framed earlier: 2986 bytes
      ASSERT_EQ(sendTransportPacket(conn, {TP_APP_DATA, 1, length}, payload.data()), 1);
    bare.t.lastServed[0] = 1; // the bulk circuit had the last turn
    fillHose(bulk.inHose, 20000);
    fillHose(message.inHose, 60);
    message.readEmptied = true;
    ASSERT_EQ(feedTunnel(bare.t), 1);
    EXPECT_EQ(message.inHose.amount, 0u);
    // One whole record, then the rest of the message in a record of its own;
    // the bulk follows in records of its own.
    std::vector<size_t> sizes = messageSizes(pair);
    ASSERT_GE(sizes.size(), 2u);
    EXPECT_EQ(sizes[0], 3000u);
    EXPECT_EQ(sizes[1], 2986 + kTransportHeadSize + 60 - 3000);
  }
  ::close(local[0]);
  ::close(local[1]);
}

// A local read takes at most two records at once on a slow link (up to 32767
// held on a fast one), and tells whether it emptied the socket: then what the
// in-hose holds ends a message, which ends its record on a slow link.
TEST(EngineFlowTest, LocalReadsAreSizedToTheRecordAndSeeAMessageEnd) {
  struct Case {
    size_t recordSize;
    size_t offered;
    size_t taken;
    bool emptied;
  } cases[] = {
      {kOutputWriteChunk, 64, 64, true},
      {kOutputWriteChunk, 40000, kCongestionThreshold, false},
      {1426, 64, 64, true},
      {1426, 2000, 2000, true},
      {1426, 10000, 2 * 1426, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.recordSize << " per record, " << c.offered << " offered");
    int local[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, local), 0);
    int size = 1 << 20;
    ::setsockopt(local[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    ::setsockopt(local[0], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    {
      BareTunnel bare(-1);
      bare.t.conn.recordSize = c.recordSize;
      VCRec &vc = bare.bind(1, local[0]);
      std::vector<char> bytes(c.offered, 'b');
      ASSERT_EQ(::send(local[1], bytes.data(), bytes.size(), 0),
                static_cast<ssize_t>(bytes.size()));
      readAppLocalData(vc, bare.t.conn);
      EXPECT_EQ(vc.inHose.amount, c.taken);
      EXPECT_EQ(vc.readEmptied, c.emptied);
    }
    ::close(local[0]);
    ::close(local[1]);
  }
}

// Bytes waiting on a non-blocking socket, all taken.
size_t drainSocket(int fd) {
  char buffer[65536];
  size_t total = 0;
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
    total += static_cast<size_t>(n);
  return total;
}

// A bare tunnel whose peer is the test: data packets are written into the
// transport, and each circuit's local socket has its far end in the test.
struct IntakeRig {
  int transport[2] = {-1, -1};
  int local[kVCCount][2] = {};
  BareTunnel b;
  std::vector<std::byte> stream;
  IntakeRig() : b(-1) {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, transport), 0);
    b.t.conn.fd = transport[0];
  }
  ~IntakeRig() {
    for (auto &pair : local)
      for (int fd : pair)
        if (fd > 0)
          ::close(fd);
    ::close(transport[0]);
    ::close(transport[1]);
    for (int n = 0; n < kVCCount; ++n)
      b.t.vcTable[n].outHose.amount = 0; // what a full local socket left
    letGoAllLingering();                 // the next test counts only its own
  }
  VCRec &circuit(int n) {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, local[n]), 0);
    return b.bind(n, local[n][0]);
  }
  void packet(int vc, size_t length) {
    std::byte head[kTransportHeadSize];
    EXPECT_EQ(encodeTransportHead(head, PacketHead{TP_APP_DATA, static_cast<uint8_t>(vc),
                                                   static_cast<uint16_t>(length)}),
              1);
    stream.insert(stream.end(), std::begin(head), std::end(head));
    stream.insert(stream.end(), length, std::byte{0x5a});
  }
  void send() {
    ASSERT_EQ(::send(transport[1], stream.data(), stream.size(), 0),
              static_cast<ssize_t>(stream.size()));
    stream.clear();
  }
  size_t arrived(int vc) { return drainSocket(local[vc][1]); }
};

// The peer's data for a bulk circuit is followed by a small message of
// another circuit. Once the bulk circuit's local write has been a large one,
// the intake ends and the message waits for a later pass, which comes after
// the local clients have had their turn. A bulk circuit whose local reader
// takes nothing does not end the intake: it asks for a pause, and the message
// behind it is delivered at once.
TEST(EngineFlowTest, LargeLocalWriteEndsTheIntake) {
  constexpr size_t kBulkPackets = 40;
  constexpr size_t kBulkBytes = kBulkPackets * kMaxDataPayload;
  for (bool readerTakes : {true, false}) {
    SCOPED_TRACE(readerTakes ? "local reader takes" : "local reader full");
    IntakeRig rig;
    rig.circuit(2);
    rig.circuit(3);
    size_t stuffed = readerTakes ? 0 : fillSocket(rig.local[2][0]);
    for (size_t i = 0; i < kBulkPackets; ++i)
      rig.packet(2, kMaxDataPayload);
    rig.packet(3, 64);
    ASSERT_NO_FATAL_FAILURE(rig.send());

    ASSERT_EQ(receiveArrived(rig.b.t), 1);
    size_t bulkArrived = readerTakes ? rig.arrived(2) : 0;
    size_t smallArrived = rig.arrived(3);
    if (readerTakes) {
      EXPECT_GT(bulkArrived, kPauseThreshold);
      EXPECT_LT(bulkArrived, kBulkBytes);
      EXPECT_EQ(smallArrived, 0u);
      for (int pass = 0; pass < 10 && smallArrived == 0; ++pass) {
        ASSERT_EQ(receiveArrived(rig.b.t), 1);
        bulkArrived += rig.arrived(2);
        smallArrived += rig.arrived(3);
      }
      EXPECT_EQ(bulkArrived, kBulkBytes);
    } else {
      // Everything was taken in, and the bulk circuit asked for a pause.
      EXPECT_EQ(rig.b.t.vcTable[2].outHose.amount, kBulkBytes);
      std::byte head[kTransportHeadSize];
      ASSERT_EQ(::recv(rig.transport[1], head, sizeof head, MSG_DONTWAIT),
                static_cast<ssize_t>(sizeof head));
      PacketHead pause;
      ASSERT_EQ(decodeTransportHead(head, pause), 1);
      EXPECT_EQ(pause.type, TP_PAUSE);
      EXPECT_EQ(pause.vcNumber, 2);
      EXPECT_EQ(rig.arrived(2), stuffed); // only what the test put there
    }
    EXPECT_EQ(smallArrived, 64u);
  }
}

// A circuit's data is written to its local socket in batches: while the
// packets are of full size, fewer than 16 KiB wait in the out-hose as long as
// more packets wait in the tunnel's input, for at most four intakes. A short
// packet ends the burst and is written at once; so is everything once the
// input holds no whole packet. Circuit 3 carries bulk that ends each intake
// (a large local write) and keeps the input busy. A circuit that is due after
// an intake in which nothing came for it is written by the next pass.
TEST(EngineFlowTest, LocalWritesWaitForMoreOfTheirBurst) {
  struct Case {
    const char *name;
    size_t lastPacket; // of circuit 2's five packets
    int bulkIntakes;   // intakes' worth of circuit 3's bulk behind them
    int writtenAfter;  // intakes until circuit 2's data reaches its socket
  } cases[] = {
      {"full packets, input runs dry", kMaxDataPayload, 1, 2},
      {"short last packet", 100, 1, 1},
      {"full packets, input stays busy", kMaxDataPayload, 5, 1 + int(kMaxHeldIntakes)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    IntakeRig rig;
    VCRec &batched = rig.circuit(2);
    rig.circuit(3);
    for (int i = 0; i < 4; ++i)
      rig.packet(2, kMaxDataPayload);
    rig.packet(2, c.lastPacket);
    size_t expected = 4 * kMaxDataPayload + c.lastPacket;
    // 23 full packets pass the pause threshold: one intake's worth each, and
    // a few more are left for the last intake.
    for (int i = 0; i < 23 * c.bulkIntakes + 5; ++i)
      rig.packet(3, kMaxDataPayload);
    ASSERT_NO_FATAL_FAILURE(rig.send());
    int intakes = 0;
    size_t written = 0;
    while (written == 0 && intakes < 20) {
      ASSERT_EQ(receiveArrived(rig.b.t), 1);
      ++intakes;
      // What the loop does next: a circuit that is due is waited on for
      // writing, and written when its socket takes data.
      if (batched.outHose.amount > 0 && localWriteDue(rig.b.t, batched))
        (void)writeAppLocalData(batched, rig.b.t.conn);
      written = rig.arrived(2);
      (void)rig.arrived(3);
    }
    EXPECT_EQ(written, expected);
    EXPECT_EQ(intakes, c.writtenAfter);
  }
}

// A local socket that takes only part of a batch: what it leaves is waited on
// for writing at once, not held back with the burst while the input is busy.
TEST(EngineFlowTest, WhatAFullSocketLeavesIsNotHeldBack) {
  IntakeRig rig;
  VCRec &slow = rig.circuit(2);
  rig.circuit(3);
  int small = 4096;
  ASSERT_EQ(::setsockopt(rig.local[2][0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  constexpr size_t kPackets = 12;
  for (size_t i = 0; i < kPackets; ++i)
    rig.packet(2, kMaxDataPayload);
  for (int i = 0; i < 23 * 5 + 5; ++i) // bulk that keeps the input busy
    rig.packet(3, kMaxDataPayload);
  ASSERT_NO_FATAL_FAILURE(rig.send());
  size_t arrived = 0;
  bool leftOver = false;
  for (int intake = 0; intake < 5; ++intake) {
    ASSERT_EQ(receiveArrived(rig.b.t), 1);
    arrived += rig.arrived(2);
    (void)rig.arrived(3);
    // What the loop does next: a circuit that is due is waited on for
    // writing, and written when its socket takes data.
    if (slow.outHose.amount > 0 && localWriteDue(rig.b.t, slow)) {
      (void)writeAppLocalData(slow, rig.b.t.conn);
      leftOver = leftOver || slow.outHose.amount > 0;
    }
    arrived += rig.arrived(2);
  }
  EXPECT_TRUE(leftOver) << "the socket took every write whole: the case was not met";
  EXPECT_EQ(arrived, kPackets * kMaxDataPayload);
}

// When the tunnel ends, its open circuits were cut: what their out-hoses hold
// goes to their local sockets without waiting for a full one, leaving with
// them for the lingering sockets, and each application gets every byte and
// then a reset, never a clean end. The circuits' sockets are TCP here, since
// only TCP tells a reset from an end.
TEST(EngineFlowTest, EndingTunnelDeliversWhatItHoldsThenTheCut) {
  IntakeRig rig;
  int apps[kVCCount] = {};
  auto tcpCircuit = [&](int n) -> VCRec & {
    ServiceRec entry;
    int port = openTestListener(entry);
    apps[n] = connectLocal(port, 4096);
    int near = ::accept4(entry.listenSocket, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    ::close(entry.listenSocket);
    EXPECT_GE(near, 0);
    return rig.b.bind(n, near);
  };
  VCRec &open = tcpCircuit(2);
  VCRec &full = tcpCircuit(3);
  size_t stuffed = fillSocket(full.localSocket);
  fillHose(open.outHose, 10000);
  fillHose(full.outHose, 5000);
  int64_t before = monotonicMs();
  deliverHeldData(rig.b.t);
  EXPECT_LT(monotonicMs() - before, 500);
  EXPECT_EQ(open.localSocket, -1);
  EXPECT_EQ(full.localSocket, -1);
  struct Seen {
    size_t got = 0;
    int end = -1; // 0: a clean end, else the error
  } seen[kVCCount];
  for (int64_t until = monotonicMs() + 5000;
       (seen[2].end < 0 || seen[3].end < 0 || (lingeringCountInProcess() != 0)) &&
       monotonicMs() < until;) {
    serveLingeringOnce();
    for (int n : {2, 3}) {
      char in[65536];
      ssize_t r;
      while (seen[n].end < 0 && (r = ::recv(apps[n], in, sizeof in, MSG_DONTWAIT)) != -1)
        if (r > 0)
          seen[n].got += static_cast<size_t>(r);
        else
          seen[n].end = 0;
      if (seen[n].end < 0 && errno != EAGAIN)
        seen[n].end = errno;
    }
  }
  EXPECT_EQ(seen[2].got, 10000u);
  EXPECT_EQ(seen[2].end, ECONNRESET);
  EXPECT_EQ(seen[3].got, stuffed + 5000);
  EXPECT_EQ(seen[3].end, ECONNRESET);
  EXPECT_TRUE((lingeringCountInProcess() == 0));
  for (int n : {2, 3})
    ::close(apps[n]);
}

// A host-side tunnel on a socketpair, handled one received packet at a time.
struct StepTunnel {
  ScriptedPeer peer;
  TunnelRec *t = nullptr;
  explicit StepTunnel(void (*adjust)(ServiceRec *table) = nullptr) {
    auto table = makeTestServiceTable(SERVICE_MODE_CONNECT);
    if (adjust != nullptr)
      adjust(table.get());
    TunnelSettingsRec settings = testTunnelSettings(0);
    settings.transportTimeout = 1000;
    t = initConnectTunnel(nullptr, std::move(table), kServiceTableSize, &settings, peer.engineFd());
    t->authorized = 1;
    t->hostPermissions = PERM_ECHO;
  }
  ~StepTunnel() { destroyTunnel(t); }
  // One call of the receiver once the engine's end is readable.
  int receive(int *handled) {
    pollfd p{t->conn.fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 5000), 1);
    return recvZevkProData(*t, handled);
  }
};

TEST(EngineFlowTest, HeadSplitOverTwoReadsIsKept) {
  StepTunnel s;
  // An open of the vimbo service, which the permission word refuses: the
  // answer shows that the packet was read whole and in line.
  s.peer.sendRaw({std::byte{TP_OPEN_VC}, std::byte{3}});
  int handled = -1;
  ASSERT_EQ(s.receive(&handled), 1);
  EXPECT_EQ(handled, 0); // half a head is no packet yet
  s.peer.sendRaw({std::byte{0}, std::byte{1}, std::byte{12}});
  ASSERT_EQ(s.receive(&handled), 1);
  EXPECT_EQ(handled, 1);
  std::vector<std::byte> payload;
  ASSERT_TRUE(s.peer.expect(TP_VC_CLOSED, 3, &payload, nullptr, 2000));
  EXPECT_EQ(parseClosePayload(payload).code, VC_CLOSE_DENY_VIMBO);
}

// The peer may open only services that this end serves by connecting; one
// of our listening services belongs to our own local clients. Even with a
// client waiting on that listener, the open is refused with code 6 and the
// client stays where it was.
TEST(EngineFlowTest, OpenOfAListeningServiceIsRefusedAndAcceptsNothing) {
  static int listener = -1;
  StepTunnel s([](ServiceRec *table) {
    openTestListener(table[13]);
    listener = table[13].listenSocket;
  });
  int port = getSockLocalPort(listener);
  int client = connectLocal(port);
  ASSERT_NE(client, -1);
  pollfd ready{listener, POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 5000), 1); // the client waits on the listener
  s.peer.send(TP_OPEN_VC, 3, {std::byte{13}});
  int handled = 0;
  ASSERT_EQ(s.receive(&handled), 1);
  EXPECT_EQ(handled, 1);
  std::vector<std::byte> payload;
  PacketHead head;
  ASSERT_TRUE(s.peer.next(head, payload, 2000));
  EXPECT_EQ(head.type, TP_VC_CLOSED);
  EXPECT_EQ(head.vcNumber, 3);
  ClosePayload close = parseClosePayload(payload);
  EXPECT_EQ(close.code, VC_CLOSE_SERVER_UNAVAILABLE);
  EXPECT_EQ(close.text, "The server program is not running and not startable.");
  EXPECT_EQ(s.t->vcTable[3].service, nullptr);
  int taken = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  EXPECT_NE(taken, -1) << "the waiting client was taken from the listener";
  if (taken != -1)
    ::close(taken);
  ::close(client);
}

} // namespace

// Lingering sockets give way to an open circuit that needs room under the
// tunnel's bound, the longest-lingering of those that hold bytes of their
// own first: one whose bytes are all with its kernel frees no memory and
// stays. And none gives way where room cannot help: a circuit at its own
// ceiling is closed all the same, and its bytes join the lingering ones.
TEST(EngineFlowTest, LingeringBytesGiveWayOnlyWhereThatMakesRoom) {
  for (bool ceiling : {false, true}) {
    SCOPED_TRACE(ceiling ? "a circuit at its ceiling" : "a circuit under the tunnel's bound");
    IntakeRig rig;
    TunnelRec &t = rig.b.t;
    auto lingerWith = [&](int n, size_t hoseBytes, bool stuffed) {
      VCRec &vc = rig.circuit(n);
      if (stuffed)
        fillSocket(vc.localSocket);
      ASSERT_EQ(sizeHoseBuffer(vc.outHose, hoseBytes + 2), 1);
      fillHose(vc.outHose, hoseBytes);
      ASSERT_EQ(stopVC(vc, t.conn, 1, VC_CLOSE_LOCAL_END, "x"), 1);
      rig.local[n][0] = -1; // the tunnel's now
      freeVC(vc);
    };
    auto appEnded = [&](int n) {
      pollfd p{rig.local[n][1], POLLIN, 0};
      return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0;
    };
    lingerWith(2, 1000, false); // the oldest: its kernel took all
    for (int64_t until = monotonicMs() + 2000; lingeringHeld(t) > 0 && monotonicMs() < until;)
      ::poll(nullptr, 0, 5);
    ASSERT_EQ(lingeringHeld(t), 0u) << "the keeper did not give the application its bytes";
    lingerWith(3, 300 * 1024, true);
    lingerWith(4, 300 * 1024, true);
    ASSERT_EQ(lingeringCountInProcess(), 3u);
    VCRec &open = rig.circuit(5);
    fillSocket(open.localSocket); // its application reads nothing now
    size_t packets = 50;
    if (ceiling) {
      ASSERT_EQ(sizeHoseBuffer(open.outHose, kHoseMaxSize), 1);
      fillHose(open.outHose, kHoseMaxSize - 1000);
      packets = 1;
    } else {
      // What is left under the bound takes the hose's next growth only once
      // the longest-lingering socket with bytes has gone.
      size_t held = 0;
      for (uint32_t n = 0; n < t.vcCount; ++n)
        held += t.vcTable[n].outHose.buffer.size();
      t.outHoseBound = held + lingeringHeld(t) + open.outHose.buffer.size();
    }
    for (size_t i = 0; i < packets; ++i)
      rig.packet(5, kMaxDataPayload);
    rig.send();
    ASSERT_EQ(receiveArrived(t), 1);
    EXPECT_EQ(open.state, ceiling ? VC_STATE_CLOSING : VC_STATE_OPEN);
    // A socket let go while the keeper waits on it ends once that wait wakes.
    EXPECT_EQ(waitUntil([&] { return appEnded(3); }, 1000), !ceiling);
    EXPECT_FALSE(appEnded(2)) << "a socket that frees no memory gave way";
    EXPECT_FALSE(appEnded(4));
    EXPECT_EQ(lingeringCountInProcess(), ceiling ? 4u : 2u);
    letGoAllLingering();
    rig.local[5][0] = -1;
  }
}
