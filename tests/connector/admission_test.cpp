// Admission of accepted connections before they have proven themselves: the
// descriptor reserve, the bound on handshakes in progress (with the oldest
// giving way after its grace) and the bound on tunnels that wait for
// authorization.
#include <gtest/gtest.h>

#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "connector/engine/tunnel_registry.h"
#include "connector/transport/listen_transport.h"
#include "support/engine_fixture.h"
#include "utils/common/sockets.h"

namespace {

struct Pair {
  int ours = -1, theirs = -1;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ours = fds[0];
    theirs = fds[1];
  }
  ~Pair() {
    endHandshake(ours);
    ::close(ours);
    ::close(theirs);
  }
  Pair(const Pair &) = delete;
  Pair &operator=(const Pair &) = delete;
};

// Whether the peer of |fd| has been shut down: reading it gives end of input
// at once.
bool shutDown(int fd) {
  char byte;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

TEST(AdmissionTest, DescriptorsInTheReserveAreRefused) {
  EXPECT_EQ(admitConnection(kMaxSelectFd - kDescriptorReserve, 0), nullptr);
  endHandshake(kMaxSelectFd - kDescriptorReserve);
  const char *refusal = admitConnection(kMaxSelectFd - kDescriptorReserve + 1, 0);
  ASSERT_NE(refusal, nullptr);
  EXPECT_NE(std::string(refusal).find("descriptors"), std::string::npos);
  EXPECT_EQ(handshakesInProgress(), 0);
}

TEST(AdmissionTest, HandshakesAreBoundedAndTheOldestGivesWayAfterItsGrace) {
  std::vector<std::unique_ptr<Pair>> pairs;
  for (int i = 0; i < kMaxHandshakesInProgress; ++i) {
    pairs.push_back(std::make_unique<Pair>());
    ASSERT_EQ(admitConnection(pairs.back()->ours, 1000 + i), nullptr) << i;
  }
  EXPECT_EQ(handshakesInProgress(), kMaxHandshakesInProgress);
  Pair late;
  // Within the oldest one's grace a newcomer is closed at once.
  const char *refusal = admitConnection(late.ours, 1000 + kHandshakeGraceMs - 1);
  ASSERT_NE(refusal, nullptr);
  EXPECT_NE(std::string(refusal).find("handshakes"), std::string::npos);
  EXPECT_FALSE(shutDown(pairs[0]->theirs));
  // One that ends makes room.
  endHandshake(pairs[5]->ours);
  EXPECT_EQ(admitConnection(late.ours, 1000 + kHandshakeGraceMs - 1), nullptr);
  // Past its grace, the oldest is ended for the newcomer; the next oldest
  // is not.
  Pair later;
  EXPECT_EQ(admitConnection(later.ours, 1000 + kHandshakeGraceMs), nullptr);
  EXPECT_TRUE(shutDown(pairs[0]->theirs));
  EXPECT_FALSE(shutDown(pairs[1]->theirs));
  EXPECT_EQ(handshakesInProgress(), kMaxHandshakesInProgress);
  Pair last;
  EXPECT_NE(admitConnection(last.ours, 1001 + kHandshakeGraceMs - 1), nullptr);
  pairs.clear();
}

TEST(AdmissionTest, TunnelsWaitingForAuthorizationAreBounded) {
  std::vector<TunnelRec *> tunnels;
  const TunnelSettingsRec settings = testTunnelSettings(0); // the listening side
  for (int i = 0; i < kMaxUnauthorizedTunnels; ++i)
    tunnels.push_back(initConnectTunnel(nullptr, makeTestServiceTable(SERVICE_MODE_CONNECT),
                                        kServiceTableSize, &settings, -1));
  EXPECT_EQ(countUnauthorizedTunnels(), kMaxUnauthorizedTunnels);
  Pair pair;
  const char *refusal = admitConnection(pair.ours, 0);
  ASSERT_NE(refusal, nullptr);
  EXPECT_NE(std::string(refusal).find("authorized"), std::string::npos);
  EXPECT_EQ(handshakesInProgress(), 0);
  tunnels.back()->authorized = 1;
  EXPECT_EQ(admitConnection(pair.ours, 0), nullptr);
  for (TunnelRec *t : tunnels)
    freeTunnelRecord(t);
  EXPECT_EQ(countUnauthorizedTunnels(), 0);
}

} // namespace
