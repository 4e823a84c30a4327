// tests/common/peer_queue_test.cpp — what the kernel tells of a connection's
// other end on this machine.
#include "utils/common/peer_queue.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "support/loopback.h"

namespace {

// A loopback connection: |sender| and |reader|.
struct Loopback {
  LoopbackPair pair;
  int sender = pair.connected;
  int reader = pair.accepted;
};

// The queue as the reader's kernel has it, once it has taken what was sent.
PeerQueueRec settled(int fd, uint64_t unread) {
  PeerQueueRec q;
  for (int i = 0; i < 100; ++i) {
    EXPECT_TRUE(peerQueueOf(fd, q));
    if (q.unread == unread)
      break;
    ::poll(nullptr, 0, 5);
  }
  return q;
}

TEST(PeerQueueTest, TellsWhatTheOtherEndHasReadAndNotRead) {
  Loopback c;
  std::string bytes(10000, 'q');
  ASSERT_EQ(::send(c.sender, bytes.data(), bytes.size(), 0), 10000);
  PeerQueueRec q = settled(c.sender, 10000);
  EXPECT_EQ(q.unread, 10000u);
  char in[4000];
  ASSERT_EQ(::recv(c.reader, in, sizeof in, 0), 4000);
  q = settled(c.sender, 6000);
  EXPECT_EQ(q.unread, 6000u);
  uint64_t readBefore = q.read;
  // The end sent after the bytes is not a byte to read; once every byte is
  // read nothing is left unread, whether the end itself was read or not.
  ASSERT_EQ(::shutdown(c.sender, SHUT_WR), 0);
  q = settled(c.sender, 6000);
  EXPECT_EQ(q.unread, 6000u);
  ASSERT_EQ(::recv(c.reader, in, sizeof in, MSG_WAITALL), 4000);
  ASSERT_EQ(::recv(c.reader, in, 2000, MSG_WAITALL), 2000);
  q = settled(c.sender, 0);
  EXPECT_EQ(q.unread, 0u);
  EXPECT_GE(q.read - readBefore, 6000u); // the kernel may count the end as read too
  ASSERT_EQ(::recv(c.reader, in, sizeof in, 0), 0);
  q = settled(c.sender, 0);
  EXPECT_EQ(q.unread, 0u);
}

// A connection between a listener on |listenOn| and a client from
// |connectFrom|'s family to |connectTo|: each an IPv4 address or an IPv6 one.
struct Connection {
  int connected = -1;
  int accepted = -1;
  std::string skip; // why it cannot be made here
  Connection(const char *listenOn, const char *connectTo) {
    sockaddr_storage at{};
    socklen_t len = 0;
    int family = fill(listenOn, 0, at, len);
    int listener = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int off = 0;
    if (family == AF_INET6) // dual-stack, as most servers listen on [::]
      ::setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    if (::bind(listener, reinterpret_cast<sockaddr *>(&at), len) != 0 ||
        ::listen(listener, 1) != 0) {
      skip = std::string("cannot listen on ") + listenOn + ": " + std::strerror(errno);
      ::close(listener);
      return;
    }
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr *>(&at), &len), 0);
    uint16_t port = family == AF_INET ? reinterpret_cast<sockaddr_in &>(at).sin_port
                                      : reinterpret_cast<sockaddr_in6 &>(at).sin6_port;
    sockaddr_storage to{};
    family = fill(connectTo, port, to, len);
    connected = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(connected, reinterpret_cast<sockaddr *>(&to), len), 0)
        << connectTo << ": " << std::strerror(errno);
    accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(accepted, 0);
    ::close(listener);
  }
  ~Connection() {
    for (int fd : {connected, accepted})
      if (fd >= 0)
        ::close(fd);
  }
  // |port| in network order; returns the family.
  static int fill(const char *address, uint16_t port, sockaddr_storage &a, socklen_t &len) {
    auto &v4 = reinterpret_cast<sockaddr_in &>(a);
    auto &v6 = reinterpret_cast<sockaddr_in6 &>(a);
    if (::inet_pton(AF_INET, address, &v4.sin_addr) == 1) {
      v4.sin_family = AF_INET;
      v4.sin_port = port;
      len = sizeof v4;
      return AF_INET;
    }
    EXPECT_EQ(::inet_pton(AF_INET6, address, &v6.sin6_addr), 1) << address;
    v6.sin6_family = AF_INET6;
    v6.sin6_port = port;
    len = sizeof v6;
    return AF_INET6;
  }
};

// The other end is found in any address family: a server on [::] (the
// default of many) takes an IPv4 client on a dual-stack socket, whose
// addresses are the mapped form of the client's; an IPv6 client may reach
// an IPv4 listener through a mapped address; and an IPv6 connection is one
// too. Each end sees the other's queue exactly.
TEST(PeerQueueTest, TheOtherEndIsFoundInAnyAddressFamily) {
  struct Case {
    const char *listenOn;
    const char *connectTo;
  };
  for (Case k : {Case{"127.0.0.1", "127.0.0.1"}, Case{"::", "127.0.0.1"},
                 Case{"127.0.0.1", "::ffff:127.0.0.1"}, Case{"::", "::ffff:127.0.0.1"},
                 Case{"::1", "::1"}}) {
    SCOPED_TRACE(std::string(k.listenOn) + " <- " + k.connectTo);
    Connection c(k.listenOn, k.connectTo);
    if (!c.skip.empty() && std::string(k.listenOn) == "::1") {
      std::printf("no IPv6 loopback here: %s\n", c.skip.c_str());
      continue;
    }
    ASSERT_EQ(c.skip, "");
    for (auto [from, to] :
         {std::pair{c.connected, c.accepted}, std::pair{c.accepted, c.connected}}) {
      std::string bytes(3000, 'v');
      ASSERT_EQ(::send(from, bytes.data(), bytes.size(), 0), 3000);
      PeerQueueRec q = settled(from, 3000);
      EXPECT_EQ(q.unread, 3000u);
      char in[1000];
      ASSERT_EQ(::recv(to, in, sizeof in, 0), 1000);
      q = settled(from, 2000);
      EXPECT_EQ(q.unread, 2000u);
      ASSERT_EQ(::recv(to, in, sizeof in, MSG_WAITALL), 1000);
      ASSERT_EQ(::recv(to, in, sizeof in, MSG_WAITALL), 1000);
    }
  }
}

// A connection whose other end is on another machine, while this machine
// listens on that end's port: the kernel's lookup falls back to the
// listener, which is not the application (it would count as one that never
// reads). The far end is made without a packet sent: a socket in repair mode
// is connected at once.
TEST(PeerQueueTest, AListenerOnTheOtherEndsPortIsNotTheOtherEnd) {
  for (const char *listenOn : {"127.0.0.1", "0.0.0.0", "::"}) {
    SCOPED_TRACE(listenOn);
    sockaddr_storage any{};
    socklen_t len = 0;
    int family = Connection::fill(listenOn, 0, any, len);
    int listener = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    int off = 0; // [::] dual-stack: it takes IPv4 connections too
    if (family == AF_INET6)
      ::setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&any), len), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr *>(&any), &len), 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = family == AF_INET ? reinterpret_cast<sockaddr_in &>(any).sin_port
                                    : reinterpret_cast<sockaddr_in6 &>(any).sin6_port;
    int far = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(far, 0);
    int on = 1;
    if (::setsockopt(far, IPPROTO_TCP, TCP_REPAIR, &on, sizeof on) != 0) {
      int err = errno;
      ::close(far);
      ::close(listener);
      GTEST_SKIP() << "no repair mode here: " << std::strerror(err);
    }
    sockaddr_in to = at;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(far, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
    PeerQueueRec q;
    EXPECT_FALSE(peerQueueOf(far, q)) << "the listener taken for the other end, read " << q.read;
    ::close(far); // in repair mode: goes without a packet
    ::close(listener);
  }
}

// What shows the reads of an application that the kernel cannot see: the
// right edge of the window its kernel offers (acknowledged + window) stays
// while it reads nothing, however much its kernel took, and moves once it
// has read.
TEST(PeerQueueTest, TheWindowsRightEdgeMovesOnlyAsTheOtherEndReads) {
  Loopback c;
  ::fcntl(c.sender, F_SETFL, ::fcntl(c.sender, F_GETFL) | O_NONBLOCK);
  std::string chunk(65536, 'w');
  PeerWindowRec w;
  // Sent until the reader's kernel offers no window.
  for (int i = 0; i < 1000; ++i) {
    while (::send(c.sender, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
    }
    ASSERT_TRUE(peerWindowOf(c.sender, w));
    if (w.window == 0)
      break;
    ::poll(nullptr, 0, 5);
  }
  ASSERT_EQ(w.window, 0u);
  uint64_t edge = w.acknowledged + w.window;
  ASSERT_GT(w.acknowledged, 0u);
  ::poll(nullptr, 0, 50);
  ASSERT_TRUE(peerWindowOf(c.sender, w));
  EXPECT_EQ(w.acknowledged + w.window, edge) << "moved while nothing was read";
  std::vector<char> in(1 << 20);
  ssize_t taken = ::recv(c.reader, in.data(), in.size(), MSG_DONTWAIT);
  ASSERT_GT(taken, 0);
  bool moved = false;
  for (int i = 0; i < 400 && !moved; ++i) {
    ASSERT_TRUE(peerWindowOf(c.sender, w));
    moved = w.acknowledged + w.window > edge;
    if (!moved)
      ::poll(nullptr, 0, 5);
  }
  EXPECT_TRUE(moved) << "the edge stayed after the reader took " << taken << " bytes";
}

TEST(PeerQueueTest, SaysNothingOfWhatIsNotATcpConnectionHere) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  PeerQueueRec q;
  EXPECT_FALSE(peerQueueOf(pair[0], q));
  EXPECT_FALSE(peerQueueOf(-1, q));
  ::close(pair[0]);
  ::close(pair[1]);
}

} // namespace
