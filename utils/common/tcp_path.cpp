// utils/common/tcp_path.cpp — what the kernel knows of a TCP connection's path.
#include "utils/common/tcp_path.h"

#include <cstddef>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

uint32_t tcpLowestRoundTripUs(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  // A descriptor that is not a TCP socket fails here and gives 0.
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0)
    return 0;
  // An older kernel fills less of the structure: no lowest round trip then.
  if (length < offsetof(tcp_info, tcpi_min_rtt) + sizeof info.tcpi_min_rtt)
    return 0;
  // Before the first sample the kernel reports all ones; it is mapped to 0 so callers see one
  // value for "no sample yet".
  return info.tcpi_min_rtt == ~0u ? 0 : info.tcpi_min_rtt;
}

bool tcpSendState(int fd, TcpSendState &state) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0)
    return false;
  // A short length means an older kernel without the rate field. A zero rate means no rate sample
  // yet; either way the state is left unchanged.
  if (length < offsetof(tcp_info, tcpi_delivery_rate) + sizeof info.tcpi_delivery_rate ||
      info.tcpi_delivery_rate == 0)
    return false;
  state.deliveryRate = info.tcpi_delivery_rate;
  state.appLimited = info.tcpi_delivery_rate_app_limited != 0;
  state.segmentSize = info.tcpi_snd_mss;
  return true;
}

bool tcpSentState(int fd, TcpSentState &state) {
  tcp_info info{};
  socklen_t length = sizeof info;
  // tcpi_bytes_acked and tcpi_unacked lie before tcpi_notsent_bytes in tcp_info, so this one
  // length check covers all three fields read.
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      length < offsetof(tcp_info, tcpi_notsent_bytes) + sizeof info.tcpi_notsent_bytes)
    return false;
  state.bytesAcked = info.tcpi_bytes_acked;
  // holds is true while any byte is in flight unacknowledged or still queued unsent.
  state.holds = info.tcpi_unacked != 0 || info.tcpi_notsent_bytes != 0;
  return true;
}
