// utils/common/tcp_path.h — what the kernel knows of a TCP connection's path.
//
// Owns: nothing. Kept apart from sockets.h: it reads the kernel's own
// tcp_info, whose newer fields only the kernel's header declares.
#pragma once

#include <cstdint>

/// The lowest round trip the kernel has measured on the TCP socket |fd|, in
/// microseconds (the handshake gives the first sample). 0 when it has none
/// yet or |fd| is not a TCP socket.
uint32_t tcpLowestRoundTripUs(int fd);

/// What the kernel knows of the sending side of a TCP connection.
struct TcpSendState {
  uint64_t deliveryRate = 0; // bytes/s at which data was last delivered
  bool appLimited = false;   // the sender held less than the path took then: the
                             // rate says only that the path takes at least as much
  uint32_t segmentSize = 0;  // the sender's maximum segment size
};
/// The send state of the TCP socket |fd|; false when the kernel has no rate
/// sample yet or |fd| is not a TCP socket.
bool tcpSendState(int fd, TcpSendState &state);

/// What the kernel holds of what was written to a TCP connection.
struct TcpSentState {
  uint64_t bytesAcked = 0; // bytes the peer has acknowledged so far
  bool holds = false;      // bytes not yet sent or not yet acknowledged
};
/// The sent state of the TCP socket |fd|; false when |fd| is not a TCP socket
/// or the kernel does not report it.
bool tcpSentState(int fd, TcpSentState &state);
