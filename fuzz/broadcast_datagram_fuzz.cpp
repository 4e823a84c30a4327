// Random datagrams through the discovery receiver: the checks of a received
// packet, the own-host ports, the answers, the connection replies of a live
// tunnel and the forwards to the local manager. Nothing is sent: every
// outgoing packet is caught and must be a whole packet of at most 1250 bytes
// whose texts all end inside it.
#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <netinet/in.h>
#include <span>

#include "connector/peers/broadcast.h"
#include "fuzz/fuzz_quiet_log.h"
#include "utils/messaging/cmd_packet.h"

namespace {

int checkOutgoing(int, const sockaddr_in &, const CmdPacketRec &packet) {
  const int32_t length = packet.head.length;
  if (length < 0 || size_t(length) > kCmdMaxPayload)
    std::abort();
  switch (packet.head.type) {
  case CMD_HOST_CONFIG_REPLY:
  case CMD_HOST_UP:
  case CMD_HOST_DOWN:
  case CMD_ACTIVE_CONN_REPLY:
  case CMD_HELP_STATUS_FORWARD:
    // Texts follow the words: the last payload byte ends the last text.
    if (length == 0 || packet.payload[size_t(length) - 1] != std::byte{0})
      std::abort();
    break;
  case CMD_HOST_CONFIG_CHANGE:
    if (length != 12)
      std::abort();
    break;
  default:
    std::abort(); // nothing else is ever sent
  }
  return 1;
}

sockaddr_in source(uint32_t address, uint16_t port) {
  sockaddr_in s{};
  s.sin_family = AF_INET;
  s.sin_addr.s_addr = htonl(address);
  s.sin_port = htons(port);
  return s;
}

BroadcastLoopRec *setUp() {
  quietErrorLogForFuzzing();
  setBroadcastSendHookForTest(checkOutgoing);
  static TunnelSettingsRec settings;
  TunnelRec *tunnel = initConnectTunnel(nullptr, nullptr, 0, &settings);
  setTunnelPeer(*tunnel, "192.0.2.7", "peer.example.test", 21800);
  auto *loop = new BroadcastLoopRec;
  // A manager on this host, so that forwards are built and checked.
  std::byte request[36] = {};
  request[3] = std::byte{20};
  request[7] = std::byte{28};
  handleBroadcastDatagram(*loop, request, sizeof request, source(0x7F000001u, 40000), 0);
  return loop;
}

int64_t now = 0;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static BroadcastLoopRec *loop = setUp();
  now += 1000; // a new reply window each time
  auto bytes = std::span<const std::byte>(reinterpret_cast<const std::byte *>(data),
                                          std::min(size, kCmdPacketSize));
  // Even sizes come from this host (they may move the learned ports), odd
  // ones from elsewhere.
  const sockaddr_in from =
      size % 2 == 0 ? source(0x7F000002u, uint16_t(size)) : source(0xC6336401u, 5000);
  handleBroadcastDatagram(*loop, bytes, size, from, now);
  (void)sendDueReplies(*loop, now + 3000);
  return 0;
}
