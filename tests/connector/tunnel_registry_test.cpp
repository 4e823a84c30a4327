// The tunnel registry: slots, the count, walks with copied public fields, and
// drops from another thread that wake the owning engines.
#include "connector/engine/tunnel_registry.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/engine_fixture.h"
#include "support/test_certs.h"

namespace {

// A tunnel with no TLS session, a listen-mode service table and remote-side settings. fd is -1
// unless a peer descriptor is given. Creating it registers it, which raises the connection count.
TunnelRec *makeBareTunnel(int fd) {
  TunnelSettingsRec settings = testTunnelSettings(1);
  return initConnectTunnel(nullptr, makeTestServiceTable(SERVICE_MODE_LISTEN), kServiceTableSize,
                           &settings, fd);
}

// Walks the registry by cursor until it becomes -1. Empty slots return null and are skipped rather
// than ending the loop.
int countWalk(std::vector<TunnelPublicInfo> *infos = nullptr) {
  int cursor = 0, found = 0;
  while (cursor != -1) {
    TunnelPublicInfo info;
    if (getNextConnectTunnel(cursor, &info) != nullptr) {
      ++found;
      if (infos != nullptr)
        infos->push_back(info);
    }
  }
  return found;
}

TEST(TunnelRegistryTest, TwentySlotsWalkedAndEveryTunnelCounted) {
  int base = getConnectionCount();
  std::vector<TunnelRec *> tunnels;
  // One tunnel more than there are slots: the count includes it, but the walk cannot reach it.
  for (int i = 0; i < kRegistrySlots + 1; ++i)
    tunnels.push_back(makeBareTunnel(-1));
  EXPECT_EQ(getConnectionCount(), base + kRegistrySlots + 1);
  std::vector<TunnelPublicInfo> infos;
  EXPECT_EQ(countWalk(&infos), kRegistrySlots);
  ASSERT_FALSE(infos.empty());
  // These are the public fields of a new tunnel before authentication.
  EXPECT_EQ(infos[0].remoteUser, "User Authentication in Progress.");
  EXPECT_EQ(infos[0].hostPermissions, 0x3fffu);
  // A walk hands out copies, so the changed user is seen only by a new walk.
  setTunnelRemoteUser(*tunnels[0], "alice");
  infos.clear();
  countWalk(&infos);
  EXPECT_EQ(infos[0].remoteUser, "alice");
  for (TunnelRec *t : tunnels)
    destroyTunnel(t);
  // Destroying each tunnel unregisters it, bringing both the count and the walk back to where they
  // started.
  EXPECT_EQ(getConnectionCount(), base);
  EXPECT_EQ(countWalk(), 0);
}

TEST(TunnelRegistryTest, WalkAfterDropEndsAtOnce) {
  // After a drop, the very first call to getNextConnectTunnel returns null and sets the cursor to
  // -1.
  dropActiveConnections();
  int cursor = 0;
  EXPECT_EQ(getNextConnectTunnel(cursor), nullptr);
  EXPECT_EQ(cursor, -1);
  // A tunnel made after a drop is registered again.
  TunnelRec *t = makeBareTunnel(-1);
  EXPECT_EQ(countWalk(), 1);
  destroyTunnel(t);
}

TEST(TunnelRegistryTest, DropWakesEveryEngineIncludingOverflow) {
  int base = getConnectionCount();
  // Tunnels outside the walked slots must still be woken by the drop.
  constexpr int kTunnels = kRegistrySlots + 2; // two beyond the walked slots
  std::vector<std::unique_ptr<ScriptedPeer>> peers;
  std::vector<std::unique_ptr<EngineThread>> engines;
  for (int i = 0; i < kTunnels; ++i) {
    peers.push_back(std::make_unique<ScriptedPeer>());
    TunnelRec *t = makeBareTunnel(peers.back()->engineFd());
    engines.push_back(std::make_unique<EngineThread>(t));
    // The remote-type engine opens circuit 0 and then idles in its wait.
    ASSERT_TRUE(peers.back()->expect(TP_OPEN_VC, 0));
  }
  EXPECT_EQ(getConnectionCount(), base + kTunnels);
  // The drop comes from a thread other than the engines. It is joined before waiting, so every
  // wakeup has already been issued.
  std::thread dropper([] { dropActiveConnections(); });
  dropper.join();
  for (auto &e : engines)
    EXPECT_TRUE(e->waitEnded(5000));
  // The engines are released before the count is checked against base.
  engines.clear();
  EXPECT_EQ(getConnectionCount(), base);
  for (auto &p : peers)
    EXPECT_TRUE(waitEof(p->fd(), 5000));
}

TEST(TunnelRegistryTest, DecorateRecordsLoopbackPeerAndCertificate) {
  SSL_CTX *sctx = makeTestServerCtx(getTestCerts(), true);
  SSL_CTX *cctx = makeTestClientCtx(getTestCerts(), true, true);
  SSL *server = nullptr, *client = nullptr;
  ASSERT_TRUE(makeTlsPair(sctx, cctx, &server, &client));
  TunnelSettingsRec hostSettings = testTunnelSettings(0), remoteSettings = testTunnelSettings(1);
  TunnelRec *host = initConnectTunnel(server, makeTestServiceTable(SERVICE_MODE_CONNECT),
                                      kServiceTableSize, &hostSettings);
  TunnelRec *remote = initConnectTunnel(client, makeTestServiceTable(SERVICE_MODE_LISTEN),
                                        kServiceTableSize, &remoteSettings);
  // The host side records the loopback address and port of its peer. The remote side records the
  // peer host name.
  decorateNewTunnel(host);
  decorateNewTunnel(remote);
  EXPECT_EQ(host->peerAddress, "127.0.0.1");
  EXPECT_GT(host->peerPort, 0);
  EXPECT_EQ(remote->peerHost, "localhost");
  // Both presented certificates: an 8-digit subject hash and a subject line.
  EXPECT_EQ(host->peerCertHash.size(), 8u);
  EXPECT_NE(host->peerCertSubject.find("CN=test client"), std::string::npos);
  EXPECT_NE(remote->peerCertSubject.find("CN=127.0.0.1"), std::string::npos);
  destroyTunnel(host);
  destroyTunnel(remote);
  SSL_CTX_free(sctx);
  SSL_CTX_free(cctx);
}

} // namespace
