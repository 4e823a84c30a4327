// tests/support/cmd_packet_fixtures.h — fixtures for command packet tests:
// a loopback UDP pair, a stream pair, moving a packet across either
// transport, and reading words and texts out of a packet.
#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <string>
#include <vector>

#include "utils/messaging/cmd_packet.h"

/// Two UDP sockets bound to 127.0.0.1 on kernel-chosen ports.
struct UdpPair {
  int sender = -1;
  int receiver = -1;
  sockaddr_in receiverAddress{};
  UdpPair();
  ~UdpPair();
  UdpPair(const UdpPair &) = delete;
  UdpPair &operator=(const UdpPair &) = delete;
};

/// A connected AF_UNIX stream pair, closed on destruction.
struct StreamPair {
  int fd[2] = {-1, -1};
  StreamPair();
  ~StreamPair();
  StreamPair(const StreamPair &) = delete;
  StreamPair &operator=(const StreamPair &) = delete;
};

/// Sends packet with the transport's send operation and returns the raw
/// bytes that arrived (empty on failure).
std::vector<std::byte> wireImage(const CmdPacketRec &packet, CmdTransport transport);
/// Sends packet and receives it again with the transport's operations;
/// *ok is set to whether both succeeded.
CmdPacketRec throughWire(const CmdPacketRec &packet, CmdTransport transport, bool *ok);

/// Word i of a packet in memory (host order).
uint32_t packetWord(const CmdPacketRec &packet, size_t i);
/// The texts after `words` words, as the payload length bounds them.
std::vector<std::string> packetTexts(const CmdPacketRec &packet, size_t words);
