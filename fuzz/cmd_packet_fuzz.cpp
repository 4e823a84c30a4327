// Random datagrams through the UDP receive path and every parser, accessor
// and comparator that reads a received packet. Nothing may read or write
// outside the packet buffer, whatever the head announces.
#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>

#include "fuzz/fuzz_quiet_log.h"
#include "utils/messaging/cmd_packet.h"

namespace {

// Sockets and address are set once in LLVMFuzzerInitialize and reused by every run; both
// descriptors stay -1 until then.
int sender = -1;
int receiver = -1;
sockaddr_in receiverAddress{};

// Binds a UDP socket to loopback with port 0 so the kernel picks a free port, then reads the
// chosen address back through getsockname into *address; any failure aborts the whole fuzzing
// process.
int boundLoopbackUdp(sockaddr_in *address) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd == -1 || ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
    std::abort();
  *address = a;
  return fd;
}

// Eleven buffers cover the widest output set, outs<11>; the parsers of one packet overwrite them
// in turn.
char textBufs[11][64];

/// The first N of the shared text buffers as parser outputs.
template <size_t N> CmdTextOuts<N> outs() {
  CmdTextOuts<N> o;
  for (size_t i = 0; i < N; ++i)
    o[i] = textBufs[i];
  return o;
}

void parseEverything(const CmdPacketRec &packet) {
  CmdWords<12> w12;
  CmdWords<11> w11;
  CmdWords<9> w9;
  CmdWords<8> w8;
  CmdWords<7> w7;
  CmdWords<6> w6;
  CmdWords<5> w5;
  CmdWords<3> w3;
  (void)getPacket64(&packet, &w7, outs<4>());
  (void)getPacket65(&packet, &w12, outs<5>());
  (void)getPacket2001(&packet, &w8, outs<7>());
  (void)getPacket2002(&packet, &w12, outs<7>());
  (void)getPacket2003(&packet, &w9, outs<7>());
  (void)getPacket2004(&packet, &w5, outs<8>());
  (void)getPacket2005(&packet, &w5, outs<7>());
  (void)getPacket2006(&packet, &w6, outs<7>());
  (void)getPacket2007(&packet, &w7, outs<9>());
  (void)getPacket11x11(&packet, &w11, outs<11>());
  (void)getPacket2101(&packet, &w3, outs<3>());
  (void)getPacket2103(&packet, &w5, outs<6>());
  uint32_t mechanism, flags, type;
  (void)getAuthReply(&packet, &mechanism, &flags, textBufs[0], textBufs[1], textBufs[2]);
  const char *pointers[64];
  int marks[64];
  (void)getStrListReply(&packet, pointers);
  (void)getStrListRequest(&packet, pointers, marks);
  // All nine word outputs point at one variable, so the parser's writes only need somewhere valid
  // to land.
  std::array<uint32_t *, 9> wordOuts{};
  wordOuts.fill(&mechanism);
  (void)getLayoutPacket(&packet, &type, wordOuts, outs<9>());
  size_t sum = 0;
  // Indices 0 through 12 are tried with each accessor; each non-null result is read up to its
  // terminator.
  for (int n = 0; n <= 12; ++n) {
    for (const char *t :
         {getPacketStr20n(&packet, n), getPacketStr32n(&packet, n), getPacketStr36n(&packet, n)})
      if (t != nullptr)
        sum += std::string(t).size();
  }
  // The announced length is not trusted: a negative value counts as 0 and the span is capped at
  // kCmdMaxPayload, so a head claiming more than that still yields a span inside packet.payload.
  size_t length = packet.head.length < 0 ? 0 : size_t(packet.head.length);
  auto payload = std::span<const std::byte>(packet.payload).first(std::min(length, kCmdMaxPayload));
  for (int n = 0; n <= 12; ++n) {
    for (const char *t :
         {getPayloadStr24n(payload, n), getPayloadStr64n(payload, n), getPayloadStr88n(payload, n)})
      if (t != nullptr)
        sum += std::string(t).size();
  }
  for (const char *t : {getMessagePacketStr1(&packet), getMessagePacketStr2(&packet)})
    if (t != nullptr)
      sum += std::string(t).size();
  // Both comparators read the same clamped span; the second compares it against an empty span.
  sum += size_t(compareCmdRecord30(payload, payload) + compareCmdRecord96(payload, {}));
  // The impossible-sum check keeps every measured length in use, so none of the reads above can be
  // dropped.
  if (sum == size_t(-1))
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  quietErrorLogForFuzzing();
  sockaddr_in ignored{};
  sender = boundLoopbackUdp(&ignored);
  receiver = boundLoopbackUdp(&receiverAddress);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 2000)
    return 0;
  // A short or failed send skips the input rather than leaving the receiver a partial datagram.
  if (::sendto(sender, data, size, 0, reinterpret_cast<const sockaddr *>(&receiverAddress),
               sizeof receiverAddress) != ssize_t(size))
    return 0;
  CmdPacketRec packet;
  // got carries the buffer capacity in and the received length out.
  size_t got = kCmdPacketSize;
  sockaddr_in from{};
  socklen_t fromLength = sizeof from;
  int goOn = recvFromCmdPacket(receiver, &from, &fromLength, &packet, &got);
  // The receive must report 1 and a length within both the record and the datagram actually sent;
  // anything else aborts.
  if (goOn != 1 || got > kCmdPacketSize || got > size)
    std::abort();
  parseEverything(packet);
  return 0;
}
