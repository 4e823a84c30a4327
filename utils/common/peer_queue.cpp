// utils/common/peer_queue.cpp — sock_diag questions about a connection's other end.
#include "utils/common/peer_queue.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h> // the kernel's whole tcp_info
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The kernel's TCP states: those in which a socket has received its peer's
// end, and those that are no connection (a listener, a request not yet
// accepted).
constexpr uint8_t kTcpTimeWait = 6;
constexpr uint8_t kTcpCloseWait = 8;
constexpr uint8_t kTcpLastAck = 9;
constexpr uint8_t kTcpClosing = 11;
constexpr uint8_t kTcpListen = 10;
constexpr uint8_t kTcpNewSynRecv = 12;

struct DiagChannel {
  std::mutex mutex;
  int fd = -1;
  uint32_t sequence = 0;
};

DiagChannel &channel() {
  static auto *c = new DiagChannel; // never destroyed: any thread may ask at the exit
  return *c;
}

// Opens the channel when it is not open; under its mutex.
bool openChannel(DiagChannel &c) {
  if (c.fd < 0)
    c.fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  return c.fd >= 0;
}

// One end of a connection as the kernel's lookup takes it: an IPv4 address
// (a dual-stack socket's mapped one included) is asked in the IPv4 family,
// whose lookup finds IPv4 and dual-stack sockets alike; any other in IPv6.
struct Endpoint {
  uint8_t family = 0;
  uint16_t port = 0;  // network order
  uint32_t addr[4]{}; // network order; an IPv4 address in the first word
};

// |addr| holds 4 bytes in the IPv4 family, 16 in IPv6; a mapped IPv4 address
// is taken as the IPv4 one. False for another family.
bool endpointOf(int family, uint16_t port, const void *addr, Endpoint &out) {
  out = Endpoint{};
  out.port = port;
  in6_addr v6{};
  if (family == AF_INET6)
    std::memcpy(&v6, addr, sizeof v6);
  if (family == AF_INET || (family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&v6))) {
    out.family = AF_INET;
    std::memcpy(&out.addr[0], family == AF_INET ? addr : v6.s6_addr + 12, 4);
    return true;
  }
  out.family = AF_INET6;
  std::memcpy(out.addr, &v6, sizeof v6);
  return family == AF_INET6;
}

// A socket's own end (getsockname) or its peer's (getpeername).
bool endpointOf(int fd, int (*name)(int, sockaddr *, socklen_t *), Endpoint &out) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (name(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
    return false;
  if (a.ss_family == AF_INET) {
    const auto &v4 = reinterpret_cast<const sockaddr_in &>(a);
    return endpointOf(AF_INET, v4.sin_port, &v4.sin_addr, out);
  }
  const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(a);
  return endpointOf(a.ss_family, v6.sin6_port, &v6.sin6_addr, out);
}

bool sameEndpoint(const Endpoint &a, const Endpoint &b) {
  return a.family == b.family && a.port == b.port && std::memcmp(a.addr, b.addr, 16) == 0;
}

// Whether the kernel's answer is the very socket asked for (|src| its own
// end, |dst| its peer): when no connection matches, its lookup falls back to
// a listener on the port (one on 0.0.0.0 or [::] too), which is not the
// application.
bool isTheConnection(const inet_diag_msg &msg, const Endpoint &src, const Endpoint &dst) {
  if (msg.idiag_state == kTcpListen || msg.idiag_state == kTcpNewSynRecv)
    return false;
  Endpoint own, other;
  return endpointOf(msg.idiag_family, msg.id.idiag_sport, msg.id.idiag_src, own) &&
         endpointOf(msg.idiag_family, msg.id.idiag_dport, msg.id.idiag_dst, other) &&
         sameEndpoint(own, src) && sameEndpoint(other, dst);
}

bool receivedEnd(uint8_t state) {
  return state == kTcpCloseWait || state == kTcpLastAck || state == kTcpClosing ||
         state == kTcpTimeWait;
}

} // namespace

bool preparePeerQueue() {
  DiagChannel &c = channel();
  std::lock_guard<std::mutex> lock(c.mutex);
  return openChannel(c);
}

bool peerQueueOf(int fd, PeerQueueRec &out) {
  Endpoint ours, peer;
  if (!endpointOf(fd, ::getsockname, ours) || !endpointOf(fd, ::getpeername, peer) ||
      peer.family != ours.family)
    return false;
  DiagChannel &c = channel();
  std::lock_guard<std::mutex> lock(c.mutex);
  if (!openChannel(c))
    return false; // tried again next time: a descriptor may have come free
  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } ask{};
  ask.head.nlmsg_len = sizeof ask;
  ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.head.nlmsg_flags = NLM_F_REQUEST;
  ask.head.nlmsg_seq = ++c.sequence;
  ask.req.sdiag_family = ours.family;
  ask.req.sdiag_protocol = IPPROTO_TCP;
  ask.req.idiag_ext = 1u << (INET_DIAG_INFO - 1);
  ask.req.idiag_states = ~0u;
  // The other end's socket: its own side is our peer.
  ask.req.id.idiag_sport = peer.port;
  ask.req.id.idiag_dport = ours.port;
  std::memcpy(ask.req.id.idiag_src, peer.addr, sizeof peer.addr);
  std::memcpy(ask.req.id.idiag_dst, ours.addr, sizeof ours.addr);
  ask.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  ask.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(c.fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof ask))
    return false;
  // The kernel answers within the send; an answer to an earlier question
  // (none is expected) is passed over.
  alignas(nlmsghdr) std::byte reply[2048];
  const auto *head = reinterpret_cast<const nlmsghdr *>(reply);
  ssize_t n;
  do
    n = ::recv(c.fd, reply, sizeof reply, MSG_DONTWAIT);
  while ((n >= static_cast<ssize_t>(sizeof(nlmsghdr)) && head->nlmsg_seq != ask.head.nlmsg_seq) ||
         (n == -1 && errno == EINTR));
  if (n < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(inet_diag_msg))) ||
      head->nlmsg_type != SOCK_DIAG_BY_FAMILY || head->nlmsg_len > static_cast<uint32_t>(n) ||
      head->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
    return false;
  const auto *msg = static_cast<const inet_diag_msg *>(NLMSG_DATA(head));
  if (!isTheConnection(*msg, peer, ours))
    return false;
  int attrLength = static_cast<int>(head->nlmsg_len - NLMSG_LENGTH(sizeof *msg));
  const auto *attr = reinterpret_cast<const rtattr *>(msg + 1);
  constexpr size_t kNeeded = offsetof(tcp_info, tcpi_bytes_received) + sizeof(uint64_t);
  for (; RTA_OK(attr, attrLength); attr = RTA_NEXT(attr, attrLength)) {
    if (attr->rta_type != INET_DIAG_INFO || RTA_PAYLOAD(attr) < kNeeded)
      continue;
    tcp_info info{};
    std::memcpy(&info, RTA_DATA(attr), std::min<size_t>(RTA_PAYLOAD(attr), sizeof info));
    // The queue counts a received end as one byte until it is read.
    uint64_t queued = msg->idiag_rqueue;
    out.read = info.tcpi_bytes_received > queued ? info.tcpi_bytes_received - queued : 0;
    out.unread = receivedEnd(msg->idiag_state) && queued > 0 ? queued - 1 : queued;
    return true;
  }
  return false;
}

bool peerWindowOf(int fd, PeerWindowRec &out) {
  tcp_info info{};
  socklen_t len = sizeof info;
  constexpr size_t kNeeded = offsetof(tcp_info, tcpi_snd_wnd) + sizeof info.tcpi_snd_wnd;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || len < kNeeded)
    return false;
  out.acknowledged = info.tcpi_bytes_acked;
  out.window = info.tcpi_snd_wnd;
  // What went out again is counted in both.
  out.sent = info.tcpi_bytes_sent - std::min(info.tcpi_bytes_retrans, info.tcpi_bytes_sent);
  return true;
}
