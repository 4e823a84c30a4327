// tests/support/loopback.cpp — see loopback.h.
#include "support/loopback.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// The zeroed address leaves port 0, so bind lets the kernel choose a free port, and getsockname
// writes that port back into addr for connect to use. connect completes against the listen backlog
// before accept4 runs, so one thread is enough.
LoopbackPair::LoopbackPair() {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(listener, 1), 0);
  EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len), 0);
  connected = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(::connect(connected, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener);
}

LoopbackPair::~LoopbackPair() {
  // Ends that a test took for itself are marked -1 and skipped here.
  for (int fd : {connected, accepted})
    if (fd >= 0)
      ::close(fd);
}
