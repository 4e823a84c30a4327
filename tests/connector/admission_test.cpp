// Admission of accepted connections before they have proven themselves: the
// descriptor reserve, the bound on handshakes in progress (with the oldest
// giving way after its grace) and the bound on tunnels that wait for
// authorization.
#include <gtest/gtest.h>

#include <string>
#include <sys/resource.h>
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
  const AdmissionBoundsRec bounds = admissionBounds();
  const int lastAdmitted = bounds.descriptorLimit - bounds.descriptorReserve - 1;
  EXPECT_EQ(admitConnection(lastAdmitted, 0), nullptr);
  endHandshake(lastAdmitted);
  const char *refusal = admitConnection(lastAdmitted + 1, 0);
  ASSERT_NE(refusal, nullptr);
  EXPECT_NE(std::string(refusal).find("descriptors"), std::string::npos);
  EXPECT_EQ(handshakesInProgress(), 0);
}

TEST(AdmissionTest, BoundsFollowTheDescriptorLimit) {
  const struct {
    long limit;
    int descriptors, reserve, handshakes, unauthorized;
  } cases[] = {
      {1024, 1024, 192, 64, 64}, {1000000, 1024, 192, 64, 64}, // the descriptor sets' ceiling
      {256, 256, 48, 16, 16},    {512, 512, 96, 32, 32},       {20, 20, 3, 1, 1}, {0, 0, 0, 1, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.limit);
    const AdmissionBoundsRec b = admissionBoundsFor(c.limit);
    EXPECT_EQ(b.descriptorLimit, c.descriptors);
    EXPECT_EQ(b.descriptorReserve, c.reserve);
    EXPECT_EQ(b.maxHandshakes, c.handshakes);
    EXPECT_EQ(b.maxUnauthorizedTunnels, c.unauthorized);
    // What unproven peers may hold (a handshake: one descriptor; an
    // unauthorized tunnel: its socket, four circuits and their wake
    // descriptors) leaves the reserve and more to authorized sessions.
    if (c.limit >= 256) {
      EXPECT_LE(b.maxHandshakes + 9 * b.maxUnauthorizedTunnels,
                b.descriptorLimit - b.descriptorReserve - 32);
    }
  }
}

// The limit the process runs with is the one admission keeps its reserve in.
TEST(AdmissionTest, TheProcessLimitIsRead) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  lowered.rlim_cur = 256;
  if (saved.rlim_max < 256)
    GTEST_SKIP() << "the hard limit is below 256";
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const AdmissionBoundsRec bounds = admissionBounds();
  const char *kept = admitConnection(207, 0);
  endHandshake(207);
  const char *refused = admitConnection(208, 0);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(bounds.descriptorLimit, 256);
  EXPECT_EQ(bounds.maxUnauthorizedTunnels, 16);
  EXPECT_EQ(kept, nullptr);
  ASSERT_NE(refused, nullptr);
  EXPECT_NE(std::string(refused).find("descriptors"), std::string::npos);
  EXPECT_EQ(handshakesInProgress(), 0);
}

TEST(AdmissionTest, HandshakesAreBoundedAndTheOldestGivesWayAfterItsGrace) {
  std::vector<std::unique_ptr<Pair>> pairs;
  const int maxHandshakes = admissionBounds().maxHandshakes;
  for (int i = 0; i < maxHandshakes; ++i) {
    pairs.push_back(std::make_unique<Pair>());
    ASSERT_EQ(admitConnection(pairs.back()->ours, 1000 + i), nullptr) << i;
  }
  EXPECT_EQ(handshakesInProgress(), maxHandshakes);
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
  EXPECT_EQ(handshakesInProgress(), maxHandshakes);
  Pair last;
  EXPECT_NE(admitConnection(last.ours, 1001 + kHandshakeGraceMs - 1), nullptr);
  pairs.clear();
}

TEST(AdmissionTest, TunnelsWaitingForAuthorizationAreBounded) {
  std::vector<TunnelRec *> tunnels;
  const TunnelSettingsRec settings = testTunnelSettings(0); // the listening side
  const int maxUnauthorized = admissionBounds().maxUnauthorizedTunnels;
  for (int i = 0; i < maxUnauthorized; ++i)
    tunnels.push_back(initConnectTunnel(nullptr, makeTestServiceTable(SERVICE_MODE_CONNECT),
                                        kServiceTableSize, &settings, -1));
  EXPECT_EQ(countUnauthorizedTunnels(), maxUnauthorized);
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
