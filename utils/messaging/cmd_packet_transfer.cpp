// utils/messaging/cmd_packet_transfer.cpp — packet buffers, the word-count
// table and the four transfer operations (TCP send/receive, UDP send/receive).
//
// A packet goes out in one gathered buffer: the head in network order, the
// payload copied and its words converted in that copy, so the caller's
// packet stays in host order. Only the whole words that the payload holds
// are converted; a peer that announces a short payload can never make us
// read or write past either buffer.
#include "utils/messaging/cmd_packet.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>

#include "utils/common/errno_text.h"
#include "utils/common/error_log.h"
#include "utils/common/identity.h"
#include "utils/common/msg_codes.h"
#include "utils/common/paths.h"
#include "utils/common/sockets.h"
#include "utils/messaging/wire_order.h"

namespace {

// Types by the number of words that travel converted. Discovery types 20 and
// 22 to 25 carry words only as datagrams; over TCP their payload passes as it
// stands, and peers rely on that.
constexpr uint32_t kOneWord[] = {1,  2,  3,  17, 19, 31, 32, 37, 49, 50,
                                 52, 55, 57, 59, 75, 77, 90, 91, 93};
constexpr uint32_t kTwoWords[] = {12, 38};
constexpr uint32_t kThreeWords[] = {18, 33, 34, 35, 39, 51, 58, 60, 61, 62, 74, 89, 94, 2101};
constexpr uint32_t kFourWords[] = {43, 44, 102, 2102};
constexpr uint32_t kFiveWords[] = {40, 53, 78, 80, 82, 84, 2004, 2005, 2103};
constexpr uint32_t kSixWords[] = {5, 36, 45, 46, 47, 54, 76, 92, 97, 98, 99, 100, 101, 2006};
constexpr uint32_t kSevenWords[] = {42, 64, 2007};
constexpr uint32_t kEightWords[] = {41, 56, 2001};
constexpr uint32_t kNineWords[] = {63, 71, 72, 73, 2003};
constexpr uint32_t kTenWords[] = {28};
constexpr uint32_t kElevenWords[] = {79, 81, 83};
constexpr uint32_t kTwelveWords[] = {65, 2002};
constexpr uint32_t kSixteenWords[] = {30};
constexpr uint32_t kSeventeenWords[] = {13, 14, 15};
constexpr uint32_t kTwentyTwoWords[] = {96};
constexpr uint32_t kTwentyThreeWords[] = {85, 86, 87};
constexpr uint32_t kSevenWordsByUdp[] = {20, 22, 23, 24};
constexpr uint32_t kThreeWordsByUdp[] = {25};

struct WordRow {
  int words;
  std::span<const uint32_t> types;
  bool udpOnly;
};

constexpr WordRow kWordRows[] = {
    {1, kOneWord, false},           {2, kTwoWords, false},        {3, kThreeWords, false},
    {4, kFourWords, false},         {5, kFiveWords, false},       {6, kSixWords, false},
    {7, kSevenWords, false},        {8, kEightWords, false},      {9, kNineWords, false},
    {10, kTenWords, false},         {11, kElevenWords, false},    {12, kTwelveWords, false},
    {16, kSixteenWords, false},     {17, kSeventeenWords, false}, {22, kTwentyTwoWords, false},
    {23, kTwentyThreeWords, false}, {7, kSevenWordsByUdp, true},  {3, kThreeWordsByUdp, true},
};

} // namespace

int cmdPacketWordCount(uint32_t type, CmdTransport transport) {
  for (const auto &row : kWordRows) {
    if (std::find(row.types.begin(), row.types.end(), type) == row.types.end())
      continue;
    return row.udpOnly && transport != CMD_TRANSPORT_UDP ? 0 : row.words;
  }
  return 0;
}

namespace {

/// How many words to convert: the type's count, limited to the whole words
/// inside both the payload length and the buffer.
size_t wordsToConvert(uint32_t type, CmdTransport transport, size_t length) {
  return std::min(size_t(cmdPacketWordCount(type, transport)), length / 4);
}

/// Host-order words of `from` become network-order words in `to`.
void wordsToWire(std::span<const std::byte> from, std::span<std::byte> to, size_t words) {
  for (size_t i = 0; i < words; ++i)
    putBE32(to, 4 * i, getHost32(from, 4 * i));
}

/// Network-order words become host-order words, in place.
void wordsToHost(std::span<std::byte> bytes, size_t words) {
  for (size_t i = 0; i < words; ++i)
    putHost32(bytes, 4 * i, getBE32(bytes, 4 * i));
}

/// Builds the wire image of one packet into `out`; returns its size.
size_t encodePacket(const CmdPacketHeadRec &head, std::span<const std::byte> payload,
                    CmdTransport transport, std::array<std::byte, kCmdPacketSize> &out) {
  auto length = size_t(head.length);
  putBE32(out, 0, head.type);
  putBE32(out, 4, uint32_t(head.length));
  auto body = std::span<std::byte>(out).subspan(kCmdHeadSize, length);
  std::copy_n(payload.begin(), length, body.begin());
  wordsToWire(payload, body, wordsToConvert(head.type, transport, length));
  return kCmdHeadSize + length;
}

} // namespace

// ---------------------------------------------------------------------------
// Packet buffers.

CmdPacketRec *allocCmdPacket() { return new CmdPacketRec{}; }

CmdPacketRec *newCmdPacket() { return allocCmdPacket(); }

CmdPacketRec *makeCmdPacket(const CmdPacketHeadRec *head, std::span<const std::byte> payload) {
  if (head == nullptr || head->length < 0 || size_t(head->length) > kCmdMaxPayload)
    return nullptr;
  auto length = size_t(head->length);
  if (length > 0 && !payload.empty() && payload.size() < length)
    return nullptr;
  CmdPacketRec *packet = allocCmdPacket();
  packet->head = *head;
  if (length > 0 && !payload.empty())
    std::copy_n(payload.begin(), length, packet->payload.begin());
  return packet;
}

CmdPacketRec *freeCmdPacket(CmdPacketRec *packet) {
  delete packet;
  return nullptr;
}

CmdPacketRec *deleteCmdPacket(CmdPacketRec *packet) { return freeCmdPacket(packet); }

// ---------------------------------------------------------------------------
// TCP.

int sendCmdPacket(int sock, const CmdPacketHeadRec *head, std::span<const std::byte> payload) {
  if (sock == -1 || head == nullptr)
    return 0;
  if (head->length < 0 || size_t(head->length) > kCmdMaxPayload) {
    logMessage("sendCmdPacket", MSG_CMD_TCP_SEND_ERROR,
               "Command protocol logical send error, payload length %d outside 0 to %zu.  "
               "Packet type is [%u].",
               head->length, kCmdMaxPayload, head->type);
    return 0;
  }
  if (head->length > 0 && payload.empty()) {
    logMessage("sendCmdPacket", MSG_CMD_TCP_SEND_ERROR,
               "Command protocol logical send error, no payload data given when required by the "
               "header.  Packet type is [%u].",
               head->type);
    return 0;
  }
  if (size_t(head->length) > payload.size() && !payload.empty()) {
    logMessage("sendCmdPacket", MSG_CMD_TCP_SEND_ERROR,
               "Command protocol logical send error, header length %d exceeds the %zu payload "
               "bytes given.  Packet type is [%u].",
               head->length, payload.size(), head->type);
    return 0;
  }
  if (head->length == 0 && !payload.empty()) {
    logMessage("sendCmdPacket", MSG_CMD_TCP_SEND_ERROR,
               "Command protocol logical send error, payload data present when none indicated by "
               "the header.  Packet type is [%u].",
               head->type);
  }
  std::array<std::byte, kCmdPacketSize> wire{};
  size_t total = encodePacket(*head, payload, CMD_TRANSPORT_TCP, wire);
  size_t sent = 0;
  while (sent < total) {
    SysResult r = writeSocket(sock, std::span<const std::byte>(wire).subspan(sent, total - sent));
    if (r.rc == 0)
      return 0;
    if (r.rc == -1) {
      errno = r.err;
      logErrnoText("sendCmdPacket", "Socket connection send() error.", MSG_CMD_TCP_SEND_ERROR);
      return 0;
    }
    sent += size_t(r.rc);
  }
  return 1;
}

int sendCmdPacket(int sock, const CmdPacketRec &packet) {
  std::span<const std::byte> payload;
  if (packet.head.length != 0)
    payload = packet.payload;
  return sendCmdPacket(sock, &packet.head, payload);
}

namespace {

/// Reads exactly into.size() bytes: 1 done, 0 the peer closed (silent),
/// -1 a failure (logged with `text`).
int recvAll(int sock, std::span<std::byte> into, const char *text) {
  size_t got = 0;
  while (got < into.size()) {
    SysResult r = readSocket(sock, into.subspan(got));
    if (r.rc == 0)
      return 0;
    if (r.rc == -1) {
      errno = r.err;
      logErrnoText("recvCmdPacket", text, MSG_CMD_TCP_RECV_ERROR);
      return -1;
    }
    got += size_t(r.rc);
  }
  return 1;
}

} // namespace

int recvCmdPacket(int sock, CmdPacketHeadRec *head, std::span<std::byte> payload) {
  if (sock == -1 || head == nullptr || payload.data() == nullptr)
    return 0;
  std::array<std::byte, kCmdHeadSize> wireHead{};
  if (recvAll(sock, wireHead, "Socket connection recv() error (packet head)") != 1)
    return 0;
  head->type = getBE32(wireHead, 0);
  head->length = int32_t(getBE32(wireHead, 4));
  if (head->length < 0 || size_t(head->length) > payload.size()) {
    logMessage("recvCmdPacket", MSG_CMD_TCP_RECV_ERROR,
               "Socket connection recvCmdPacket() error, size=%zu too small for incoming packet "
               "data length=%d.",
               payload.size(), head->length);
    return 0;
  }
  auto body = payload.first(size_t(head->length));
  if (!body.empty() && recvAll(sock, body, "Socket connection recv() error (packet body)") != 1)
    return 0;
  wordsToHost(body, wordsToConvert(head->type, CMD_TRANSPORT_TCP, body.size()));
  return 1;
}

int recvCmdPacket(int sock, CmdPacketRec &packet) {
  return recvCmdPacket(sock, &packet.head, packet.payload);
}

// ---------------------------------------------------------------------------
// UDP.

int sendToCmdPacket(int sock, const sockaddr_in &destination, const CmdPacketHeadRec *head,
                    std::span<const std::byte> payload) {
  if (sock == -1 || head == nullptr)
    return 0;
  if (head->length < 0 || size_t(head->length) > kCmdMaxPayload) {
    logMessage("sendToCmdPacket", MSG_CMD_UDP_SEND_ERROR,
               "Broadcast protocol logical send error, payload length %d outside 0 to %zu.",
               head->length, kCmdMaxPayload);
    return 0;
  }
  if (head->length > 0 && payload.empty()) {
    logMessage("sendToCmdPacket", MSG_CMD_UDP_SEND_ERROR,
               "Broadcast protocol logical send error, no payload data given when required by the "
               "header.");
    return 0;
  }
  if (size_t(head->length) > payload.size() && !payload.empty()) {
    logMessage("sendToCmdPacket", MSG_CMD_UDP_SEND_ERROR,
               "Broadcast protocol logical send error, header length %d exceeds the %zu payload "
               "bytes given.",
               head->length, payload.size());
    return 0;
  }
  std::array<std::byte, kCmdPacketSize> wire{};
  size_t total = encodePacket(*head, payload.first(size_t(head->length)), CMD_TRANSPORT_UDP, wire);
  SysResult r = sendToSocket(sock, std::span<const std::byte>(wire).first(total), destination);
  if (r.rc != ssize_t(total)) {
    errno = r.rc == -1 ? r.err : EMSGSIZE;
    logErrnoText("sendToCmdPacket", "Command packet sendto() error", MSG_CMD_UDP_SEND_ERROR);
    return 0;
  }
  return 1;
}

int sendToCmdPacket(int sock, const sockaddr_in &destination, const CmdPacketRec &packet) {
  return sendToCmdPacket(sock, destination, &packet.head, packet.payload);
}

int recvFromCmdPacket(int sock, sockaddr_in *source, socklen_t *sourceLength, CmdPacketRec *packet,
                      size_t *size) {
  if (packet == nullptr || size == nullptr)
    return 0;
  size_t capacity = std::min(*size, kCmdPacketSize);
  // Cleared first so that a short datagram never shows stale bytes in the
  // head that the log entry reports.
  std::array<std::byte, kCmdPacketSize> wire{};
  sockaddr_in from{};
  socklen_t fromLength = sizeof from;
  // One plain recvfrom: an interruption must come back to the caller, whose
  // loop then looks at the shutdown flag.
  ssize_t n =
      ::recvfrom(sock, wire.data(), capacity, 0, reinterpret_cast<sockaddr *>(&from), &fromLength);
  int err = errno;
  if (source != nullptr)
    *source = from;
  if (sourceLength != nullptr)
    *sourceLength = n == -1 ? 0 : fromLength;
  if (n == -1) {
    *size = 0;
    switch (err) {
    case EINTR:
    case ECONNRESET:
      return 1;
    case ENOTSOCK:
    case ESHUTDOWN:
      return 0;
    default:
      errno = err;
      logErrnoText("recvFromCmdPacket", "Packet recvfrom() error", MSG_CMD_UDP_RECV_ERROR);
      return 0;
    }
  }
  *size = size_t(n);
  if (n == 0) {
    // An empty datagram has a sender; a socket that was shut down has none.
    // Only the latter stops the reader, so no host on the network can end
    // discovery by sending nothing.
    return fromLength > 0 ? 1 : 0;
  }
  auto received = std::span<const std::byte>(wire).first(size_t(n));
  uint32_t type = getBE32(received, 0);
  auto length = int32_t(getBE32(wire, 4));
  if (size_t(n) < kCmdHeadSize) {
    logMessage("recvFromCmdPacket", MSG_CMD_UDP_CORRUPT_PACKET,
               "Corrupt packet header in recvfrom(), recvfrom() returned %zd datalen+header=%lld.",
               n, static_cast<long long>(length) + 8);
    packet->head = CmdPacketHeadRec{};
    return 1;
  }
  packet->head.type = type;
  packet->head.length = length;
  auto body = received.subspan(kCmdHeadSize);
  std::copy(body.begin(), body.end(), packet->payload.begin());
  if (length < 0 || size_t(n) != size_t(length) + kCmdHeadSize) {
    logMessage("recvFromCmdPacket", MSG_CMD_UDP_CORRUPT_PACKET,
               "Corrupt packet in recvfrom() error, recvfrom() returned %zd datalen+header=%lld.",
               n, static_cast<long long>(length) + 8);
    return 1;
  }
  wordsToHost(std::span<std::byte>(packet->payload).first(body.size()),
              wordsToConvert(type, CMD_TRANSPORT_UDP, body.size()));
  return 1;
}
