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
