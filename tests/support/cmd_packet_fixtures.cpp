// tests/support/cmd_packet_fixtures.cpp — see cmd_packet_fixtures.h.
#include "support/cmd_packet_fixtures.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "utils/messaging/wire_order.h"

namespace {

int boundUdp(sockaddr_in *address) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd == -1)
    return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *address = a;
  return fd;
}

// Waits at most 5 s for input, so a lost datagram or a stalled stream makes the fixture fail
// instead of hang.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 5000) == 1;
}

} // namespace

UdpPair::UdpPair() {
  sockaddr_in ignored{};
  sender = boundUdp(&ignored);
  receiver = boundUdp(&receiverAddress);
}

UdpPair::~UdpPair() {
  if (sender != -1)
    ::close(sender);
  if (receiver != -1)
    ::close(receiver);
}

// If socketpair fails, both entries stay -1, which the destructor skips.
StreamPair::StreamPair() { ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd); }

StreamPair::~StreamPair() {
  for (int f : fd)
    if (f != -1)
      ::close(f);
}

std::vector<std::byte> wireImage(const CmdPacketRec &packet, CmdTransport transport) {
  std::vector<std::byte> bytes(4096);
  ssize_t n = -1;
  if (transport == CMD_TRANSPORT_TCP) {
    StreamPair pair;
    if (sendCmdPacket(pair.fd[0], packet) != 1)
      return {};
    ::shutdown(pair.fd[0], SHUT_WR);
    size_t got = 0;
    // Collects at most the 4096 bytes reserved; the loop also stops on a 5 s silence or a recv
    // error.
    while (readable(pair.fd[1]) &&
           (n = ::recv(pair.fd[1], bytes.data() + got, bytes.size() - got, 0)) > 0)
      got += size_t(n);
    bytes.resize(got);
    return bytes;
  }
  UdpPair pair;
  if (sendToCmdPacket(pair.sender, pair.receiverAddress, packet) != 1 || !readable(pair.receiver))
    return {};
  // A datagram arrives whole in one recv; one larger than 4096 bytes would be cut to the buffer.
  n = ::recv(pair.receiver, bytes.data(), bytes.size(), 0);
  bytes.resize(n < 0 ? 0 : size_t(n));
  return bytes;
}

CmdPacketRec throughWire(const CmdPacketRec &packet, CmdTransport transport, bool *ok) {
  CmdPacketRec out;
  *ok = false;
  if (transport == CMD_TRANSPORT_TCP) {
    StreamPair pair;
    *ok = sendCmdPacket(pair.fd[0], packet) == 1 && recvCmdPacket(pair.fd[1], out) == 1;
    return out;
  }
  UdpPair pair;
  if (sendToCmdPacket(pair.sender, pair.receiverAddress, packet) != 1 || !readable(pair.receiver))
    return out;
  // size goes in as the buffer capacity and comes back as the bytes received; the check then
  // requires the datagram to be exactly the head plus the length the head declares.
  size_t size = kCmdPacketSize;
  *ok = recvFromCmdPacket(pair.receiver, nullptr, nullptr, &out, &size) == 1 &&
        size == size_t(out.head.length) + kCmdHeadSize;
  return out;
}

uint32_t packetWord(const CmdPacketRec &packet, size_t i) {
  return getHost32(packet.payload, 4 * i);
}

std::vector<std::string> packetTexts(const CmdPacketRec &packet, size_t words) {
  std::vector<std::string> texts;
  // A negative head length counts as 0, and the area never extends past kCmdMaxPayload, so a
  // corrupt length cannot make the search read beyond the payload array.
  auto length = size_t(packet.head.length < 0 ? 0 : packet.head.length);
  auto area = std::span<const std::byte>(packet.payload).first(std::min(length, kCmdMaxPayload));
  // n numbers the texts from 1; the loop collects them in order until findCmdText finds no further
  // one.
  for (int n = 1;; ++n) {
    auto text = findCmdText(area, 4 * words, n);
    // The empty text that "begins at the end" is the parsers' leniency, not
    // a text the packet holds.
    if (!text || size_t(text->data() - reinterpret_cast<const char *>(area.data())) >= area.size())
      break;
    texts.emplace_back(*text);
  }
  return texts;
}
