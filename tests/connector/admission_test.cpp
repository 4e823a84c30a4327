// Admission of accepted connections before they have proven themselves: the
// descriptor reserve, the bound on handshakes in progress (with the oldest
// giving way after its grace) and the bound on tunnels that wait for
// authorization.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "connector/engine/descriptor_reserve.h"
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

// Admission as the accept loop runs it for a connection that becomes |sock|:
// the decision first, then the accepted descriptor takes the place held.
const char *admitAs(int sock, int64_t nowMs) {
  const char *refusal = admitNextConnection(nowMs);
  if (refusal == nullptr)
    admitAccepted(sock);
  return refusal;
}

// The process's limit on open descriptors set to |soft| for the life of this
// object, as a user's host may run it; the limit it had comes back after.
class ProcessFileLimit {
public:
  explicit ProcessFileLimit(rlim_t soft) {
    set_ = ::getrlimit(RLIMIT_NOFILE, &saved_) == 0 && soft <= saved_.rlim_max;
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    set_ = set_ && ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~ProcessFileLimit() { EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &saved_), 0); }
  ProcessFileLimit(const ProcessFileLimit &) = delete;
  ProcessFileLimit &operator=(const ProcessFileLimit &) = delete;
  bool set() const { return set_; }

private:
  rlimit saved_{};
  bool set_ = false;
};

// What a host admits at a given RLIMIT_NOFILE, as the README states it: 64
// handshakes, 64 tunnels awaiting authorization and the top 192 descriptors
// kept at 1024 or more; at 256, 16, 16 and the top 48.
struct HostLimitRow {
  rlim_t soft;
  int descriptors, reserve, handshakes, unauthorized;
};

// Runs |check| under each limit a host may run with: its own hard limit when
// that is over 1024, exactly 1024, and 256. Each row first checks the bounds
// that the process's own limit gives, then what |check| admits with them.
template <class Check> void forEachHostLimit(Check &&check) {
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  std::vector<HostLimitRow> rows = {{1024, 1024, 192, 64, 64}, {256, 256, 48, 16, 16}};
  if (files.rlim_max > 1024)
    rows.insert(rows.begin(), {std::min<rlim_t>(files.rlim_max, 1 << 20), 1024, 192, 64, 64});
  for (const HostLimitRow &row : rows) {
    SCOPED_TRACE(testing::Message() << "RLIMIT_NOFILE " << row.soft);
    ProcessFileLimit limit(row.soft);
    if (!limit.set()) {
      ADD_FAILURE() << "the soft limit cannot be set to " << row.soft;
      continue;
    }
    const AdmissionBoundsRec bounds = admissionBounds();
    EXPECT_EQ(bounds.descriptorLimit, row.descriptors);
    EXPECT_EQ(bounds.descriptorReserve, row.reserve);
    EXPECT_EQ(bounds.maxHandshakes, row.handshakes);
    EXPECT_EQ(bounds.maxUnauthorizedTunnels, row.unauthorized);
    check(row);
  }
}

// A tunnel not yet authorized never keeps a descriptor of the reserve: one
// that lands there is moved below its line; an authorized session's stays.
TEST(AdmissionTest, DescriptorsInTheReserveAreKeptForAuthorizedSessions) {
  forEachHostLimit([](const HostLimitRow &row) {
    const int line = row.descriptors - row.reserve;
    EXPECT_EQ(descriptorReserveLine(), line);
    for (int at : {line - 1, line, row.descriptors - 1}) {
      SCOPED_TRACE(testing::Message() << "a descriptor at " << at);
      for (DescriptorFor use : {DescriptorFor::UnprovenPeer, DescriptorFor::AuthorizedSession}) {
        Pair pair;
        ASSERT_EQ(::dup3(pair.ours, at, O_CLOEXEC), at);
        int placed = placeNewDescriptor(at, use, "test");
        if (use == DescriptorFor::AuthorizedSession || at < line) {
          EXPECT_EQ(placed, at);
        } else {
          EXPECT_TRUE(placed >= 0 && placed < line) << placed;
          EXPECT_EQ(::fcntl(at, F_GETFD), -1) << "the old number stays open";
        }
        ::close(placed);
      }
    }
  });
}

TEST(AdmissionTest, BoundsFollowTheDescriptorLimit) {
  const struct {
    long limit;
    int descriptors, reserve, handshakes, unauthorized;
  } cases[] = {
      {1024, 1024, 192, 64, 64}, {1000000, 1024, 192, 64, 64}, // the descriptor sets' ceiling
      {256, 256, 48, 16, 16},    {512, 512, 96, 32, 32},       {20, 20, 3, 1, 1},
      {0, 0, 0, 1, 1},           {64, 64, 12, 4, 4},           {1023, 1023, 191, 63, 63},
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
  if (saved.rlim_max < 256)
    GTEST_SKIP() << "the hard limit is below 256";
  ProcessFileLimit limit(256);
  ASSERT_TRUE(limit.set());
  const AdmissionBoundsRec bounds = admissionBounds();
  EXPECT_EQ(bounds.descriptorLimit, 256);
  EXPECT_EQ(bounds.maxUnauthorizedTunnels, 16);
  EXPECT_EQ(descriptorReserveLine(), 208);
}

// Admits |maxHandshakes| handshakes and checks that the next waits for the
// oldest one's grace.
void admitHandshakes(int maxHandshakes) {
  std::vector<std::unique_ptr<Pair>> pairs;
  for (int i = 0; i < maxHandshakes; ++i) {
    pairs.push_back(std::make_unique<Pair>());
    ASSERT_EQ(admitAs(pairs.back()->ours, 1000 + i), nullptr) << i;
  }
  EXPECT_EQ(handshakesInProgress(), maxHandshakes);
  Pair late;
  // Within the oldest one's grace a newcomer is closed at once.
  const char *refusal = admitAs(late.ours, 1000 + kHandshakeGraceMs - 1);
  ASSERT_NE(refusal, nullptr);
  EXPECT_NE(std::string(refusal).find("handshakes"), std::string::npos);
  EXPECT_FALSE(shutDown(pairs[0]->theirs));
  // One that ends makes room.
  endHandshake(pairs[5]->ours);
  EXPECT_EQ(admitAs(late.ours, 1000 + kHandshakeGraceMs - 1), nullptr);
  // Past its grace, the oldest is ended for the newcomer; the next oldest
  // is not.
  Pair later;
  EXPECT_EQ(admitAs(later.ours, 1000 + kHandshakeGraceMs), nullptr);
  EXPECT_TRUE(shutDown(pairs[0]->theirs));
  EXPECT_FALSE(shutDown(pairs[1]->theirs));
  EXPECT_EQ(handshakesInProgress(), maxHandshakes);
  Pair last;
  EXPECT_NE(admitAs(last.ours, 1001 + kHandshakeGraceMs - 1), nullptr);
  pairs.clear();
}

TEST(AdmissionTest, HandshakesAreBoundedAndTheOldestGivesWayAfterItsGrace) {
  forEachHostLimit([](const HostLimitRow &row) { admitHandshakes(row.handshakes); });
}

// Opens |maxUnauthorized| tunnels that wait for authorization and checks
// that a connection beyond them is refused until one is authorized.
void admitUnauthorizedTunnels(int maxUnauthorized) {
  std::vector<TunnelRec *> tunnels;
  const TunnelSettingsRec settings = testTunnelSettings(0); // the listening side
  for (int i = 0; i < maxUnauthorized; ++i)
    tunnels.push_back(initConnectTunnel(nullptr, makeTestServiceTable(SERVICE_MODE_CONNECT),
                                        kServiceTableSize, &settings, -1));
  EXPECT_EQ(countUnauthorizedTunnels(), maxUnauthorized);
  Pair pair;
  const char *refusal = admitAs(pair.ours, 0);
  ASSERT_NE(refusal, nullptr);
  EXPECT_NE(std::string(refusal).find("authorized"), std::string::npos);
  EXPECT_EQ(handshakesInProgress(), 0);
  tunnels.back()->authorized = 1;
  EXPECT_EQ(admitAs(pair.ours, 0), nullptr);
  for (TunnelRec *t : tunnels)
    freeTunnelRecord(t);
  EXPECT_EQ(countUnauthorizedTunnels(), 0);
}

TEST(AdmissionTest, TunnelsWaitingForAuthorizationAreBounded) {
  forEachHostLimit([](const HostLimitRow &row) { admitUnauthorizedTunnels(row.unauthorized); });
}

// Admission decides before the accept: the place it holds for the next
// connection counts among the handshakes until the accepted descriptor takes
// it, or until it is given up when no connection came; a refusal holds none.
void decideBeforeTheAccept(int maxHandshakes) {
  std::vector<std::unique_ptr<Pair>> pairs;
  for (int i = 0; i < maxHandshakes - 1; ++i) {
    pairs.push_back(std::make_unique<Pair>());
    ASSERT_EQ(admitAs(pairs.back()->ours, 1000), nullptr) << i;
  }
  ASSERT_EQ(admitNextConnection(1000), nullptr);
  EXPECT_EQ(handshakesInProgress(), maxHandshakes) << "the held place counts";
  const char *refusal = admitNextConnection(1000);
  ASSERT_NE(refusal, nullptr) << "a second place was held";
  EXPECT_NE(std::string(refusal).find("handshakes"), std::string::npos);
  dropAdmission();
  EXPECT_EQ(handshakesInProgress(), maxHandshakes - 1) << "the given-up place still counts";
  ASSERT_EQ(admitNextConnection(1000), nullptr);
  Pair accepted;
  admitAccepted(accepted.ours);
  EXPECT_EQ(handshakesInProgress(), maxHandshakes);
  endHandshake(accepted.ours);
  EXPECT_EQ(handshakesInProgress(), maxHandshakes - 1) << "the accepted one did not take the place";
  pairs.clear();
  EXPECT_EQ(handshakesInProgress(), 0);
}

TEST(AdmissionTest, AdmissionDecidesBeforeTheAccept) {
  forEachHostLimit([](const HostLimitRow &row) { decideBeforeTheAccept(row.handshakes); });
}

// What the relief of the tests frees: descriptors of theirs, counted.
std::vector<int> gReliefFds;
int gReliefCalls = 0;
bool testRelief(int below) {
  ++gReliefCalls;
  for (size_t i = 0; i < gReliefFds.size(); ++i)
    if (gReliefFds[i] < below) {
      ::close(gReliefFds[i]);
      gReliefFds.erase(gReliefFds.begin() + static_cast<std::ptrdiff_t>(i));
      return true;
    }
  return false;
}

// The accept loop's step at the descriptor limit, with descriptors the
// relief could free: a connection that admission refuses costs none of them
// (it is accepted only once a descriptor is free anyway, then closed), while
// an admitted one may take one. Every place held for a connection that did
// not come is given up.
TEST(AdmissionTest, ARefusedConnectionCostsNoLingeringSocket) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max < 256)
    GTEST_SKIP() << "the hard limit is below 256";
  ServiceRec entry;
  int port = openTestListener(entry);
  int listener = entry.listenSocket;
  ASSERT_GE(listener, 0);
  int client = connectLocal(port);
  ASSERT_GE(client, 0);
  pollfd pending{listener, POLLIN, 0};
  ASSERT_EQ(::poll(&pending, 1, 5000), 1) << "the client is not queued";
  // Admission refuses: as many tunnels as it allows wait for authorization.
  std::vector<TunnelRec *> tunnels;
  const TunnelSettingsRec settings = testTunnelSettings(0);
  {
    ProcessFileLimit limit(256);
    ASSERT_TRUE(limit.set());
    for (int i = 0; i < admissionBounds().maxUnauthorizedTunnels; ++i)
      tunnels.push_back(initConnectTunnel(nullptr, makeTestServiceTable(SERVICE_MODE_CONNECT),
                                          kServiceTableSize, &settings, -1));
    // Every descriptor taken; the relief's could give way.
    std::vector<int> fill;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
      fill.push_back(fd);
    for (int i = 0; i < 4 && !fill.empty(); ++i) {
      gReliefFds.push_back(fill.back());
      fill.pop_back();
    }
    gReliefCalls = 0;
    setDescriptorRelief(testRelief);
    SysResult refused = acceptTransportConnection(listener, 0);
    EXPECT_EQ(refused.rc, -1);
    EXPECT_TRUE(descriptorsShort(refused.err)) << std::strerror(refused.err);
    EXPECT_EQ(gReliefCalls, 0) << "a refused connection made a lingering socket give way";
    EXPECT_EQ(gReliefFds.size(), 4u);
    EXPECT_EQ(handshakesInProgress(), 0);
    // Once a descriptor is free anyway it is accepted and closed at once.
    ::close(fill.back());
    fill.pop_back();
    refused = acceptTransportConnection(listener, 0);
    EXPECT_EQ(refused.rc, -1);
    EXPECT_EQ(refused.err, 0) << "not closed as refused: " << std::strerror(refused.err);
    EXPECT_EQ(gReliefCalls, 0);
    EXPECT_EQ(handshakesInProgress(), 0);
    setDescriptorRelief(nullptr);
    for (int fd : fill)
      ::close(fd);
    for (int fd : gReliefFds)
      ::close(fd);
    gReliefFds.clear();
  }
  char byte;
  pollfd p{client, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 5000), 1);
  EXPECT_LE(::recv(client, &byte, 1, 0), 0) << "the refused client was not closed";
  for (TunnelRec *t : tunnels)
    freeTunnelRecord(t);
  // Admitted, but nothing to accept: the place held is given up.
  SysResult none = acceptTransportConnection(listener, 0);
  EXPECT_EQ(none.rc, -1);
  EXPECT_EQ(none.err, EAGAIN) << std::strerror(none.err);
  EXPECT_EQ(handshakesInProgress(), 0) << "a place held for no connection still counts";
  ::close(client);
  ::close(listener);
}

} // namespace
