// connector/engine/tunnel_registry.cpp — tunnel records and the live-tunnel registry.
#include "connector/engine/tunnel_registry.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "connector/base/connector_log.h"
#include "connector/engine/engine_callbacks.h"
#include "connector/engine/forwarding.h"
#include "connector/engine/hose.h"
#include "connector/engine/transport_packet.h"
#include "connector/engine/vc.h"
#include "utils/common/clock.h"
#include "utils/common/error_log.h"
#include "utils/common/msg_codes.h"
#include "utils/common/sockets.h"

namespace {

// registryMutex guards everything in Registry and the public fields of every
// registered TunnelRec. Never destroyed: detached threads may use it at exit.
struct Registry {
  // Recursive, so a thread already holding it can call the locking functions here again without
  // deadlocking.
  std::recursive_mutex mutex;
  // Allocated on the first registration after start or after a drop. While it is null, capacity is
  // 0, so every loop bounded by capacity does nothing and getNextConnectTunnel ends at once.
  TunnelRec **slots = nullptr; // kRegistrySlots entries once allocated
  int capacity = 0;
  // Seen by add, remove, the unauthorized count, the drops and the close-answer wait.
  // getNextConnectTunnel never sees it, because it walks only the slots.
  std::vector<TunnelRec *> *overflow = nullptr; // tunnels past the 20 slots
  // Counts slotted and overflowed tunnels together. dropActiveConnections leaves it unchanged, and
  // each later notifyRemoveConnection lowers it even though the tunnel is no longer listed.
  int count = 0;
};
Registry &registry() {
  // Allocated on first use and never deleted, so it outlives static destruction for threads still
  // running at exit.
  static Registry *r = new Registry; // never destroyed
  return *r;
}

void sendCount(const TunnelRec *tunnel, int newCount, int oldCount) {
  // The engine hears of the change only for a null tunnel, connectorType 0 or a set
  // swapTransportRole; for every other tunnel the count moves without a report.
  bool reports = tunnel == nullptr || tunnel->settings.connectorType == 0 ||
                 tunnel->settings.swapTransportRole != 0;
  if (reports)
    engineNotifyConnectionCount(newCount, oldCount);
}

// A thread may be woken with SIGALRM only while a handler is installed; with
// the default disposition the signal would end the process.
bool alarmHandled() {
  struct sigaction current {};
  // A null new action makes sigaction only read the current disposition; a failed read counts as
  // not handled, so no signal is sent.
  if (::sigaction(SIGALRM, nullptr, &current) != 0)
    return false;
  return current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN;
}

void dropOne(TunnelRec *tunnel) {
  // A tunnel with neither a TLS object nor a descriptor has no transport left to interrupt.
  if (tunnel == nullptr || (tunnel->conn.ssl == nullptr && tunnel->conn.fd < 0))
    return;
  // The exchange clears the recorded handler, so repeated drops of one tunnel signal its thread at
  // most once until it is recorded again, and a drop run on that thread itself sends nothing.
  pthread_t handler = tunnel->handlerThread.exchange(0);
  if (handler != 0 && !pthread_equal(handler, pthread_self()) && alarmHandled())
    pthread_kill(handler, SIGALRM);
  // Shut down only: the owner closes its own descriptor, after deregistering.
  if (tunnel->conn.fd >= 0)
    ::shutdown(tunnel->conn.fd, SHUT_RDWR);
}

} // namespace

// Copies the given settings, or loads the process's and marks the tunnel to follow reloads. The
// record is registered before it is returned, so the connection count already includes it.
TunnelRec *initConnectTunnel(SSL *ssl, std::unique_ptr<ServiceRec[]> serviceTable,
                             uint32_t serviceCount, const TunnelSettingsRec *settings, int fd) {
  auto *t = new TunnelRec;
  if (settings != nullptr)
    t->settings = *settings;
  else
    engineLoadTunnelSettings(t->settings);
  t->followsReloads = settings == nullptr ? 1 : 0;
  t->serviceTable = std::move(serviceTable);
  // A null table forces the count to 0, so loops bounded by serviceCount never index a missing
  // table.
  t->serviceCount = t->serviceTable ? serviceCount : 0;
  t->conn.ssl = ssl;
  // With a TLS object the descriptor comes from it and |fd| is ignored.
  t->conn.fd = ssl != nullptr ? SSL_get_fd(ssl) : fd;
  t->conn.timeoutMs = t->settings.transportTimeout;
  t->vcTable = std::make_unique<VCRec[]>(kVCCount);
  t->vcCount = kVCCount;
  const TunnelSettingsRec &s = t->settings;
  // Tunnels of connectorType 1 start authorized; all others start unauthorized and are counted by
  // countUnauthorizedTunnels until that changes.
  t->authorized = s.connectorType == 1 ? 1 : 0;
  t->creationTime = ::time(nullptr);
  // Any of the three QEV settings gives the fixed mask 0x1021; otherwise the configured maximum
  // applies.
  t->hostPermissions = s.connectToQEV != 0 || s.listenForQEV != 0 || s.serialTunnelQEV != 0
                           ? 0x1021
                           : s.maxHostPermissions;
  t->remoteUser = "User Authentication in Progress.";
  // One clock reading serves both fields, so they start equal.
  t->lastAppCircuitMs = monotonicMs();
  t->authStartMs = t->lastAppCircuitMs;
  notifyAddConnection(t);
  return t;
}

void notifyAddConnection(TunnelRec *tunnel) {
  Registry &r = registry();
  std::lock_guard<std::recursive_mutex> lock(r.mutex);
  if (r.slots == nullptr) {
    // Also after a drop emptied the registry: a tunnel that starts during
    // shutdown must still be reachable.
    r.slots = new TunnelRec *[kRegistrySlots]();
    r.capacity = kRegistrySlots;
  }
  // Takes the first empty slot, so a slot freed by a removal is reused before the overflow grows.
  // With all 20 slots taken, the tunnel goes to the overflow list, out of reach of discovery
  // walks.
  TunnelRec **free = std::find(r.slots, r.slots + r.capacity, nullptr);
  if (free != r.slots + r.capacity) {
    *free = tunnel;
  } else {
    if (r.overflow == nullptr)
      r.overflow = new std::vector<TunnelRec *>;
    r.overflow->push_back(tunnel);
  }
  // Slotted and overflowed tunnels count alike. Old and new values are reported under the lock, so
  // successive reports carry consecutive values.
  int old = r.count++;
  sendCount(tunnel, r.count, old);
  CONN_TRACE(0, MSG_CONNECTION_COUNT, "New connection present.  The connection count is now: %d.",
             r.count);
}

void notifyRemoveConnection(TunnelRec *tunnel) {
  Registry &r = registry();
  std::lock_guard<std::recursive_mutex> lock(r.mutex);
  bool found = false;
  // The slot search stops at the first match, and the overflow is searched only when no slot held
  // the tunnel.
  for (int i = 0; r.slots != nullptr && i < r.capacity && !found; ++i)
    if (r.slots[i] == tunnel) {
      r.slots[i] = nullptr;
      found = true;
    }
  if (!found && r.overflow != nullptr)
    std::erase(*r.overflow, tunnel);
  // Decremented even when the tunnel was in neither list, which happens after
  // dropActiveConnections emptied the registry. endTunnelConnection's once-only flag keeps one
  // tunnel from lowering it twice.
  int old = r.count--;
  sendCount(tunnel, r.count, old);
  CONN_TRACE(0, MSG_CONNECTION_COUNT, "Old connection removed.  The connection count is now: %d.",
             r.count);
}

TunnelRec *getNextConnectTunnel(int &cursor, TunnelPublicInfo *info) {
  Registry &r = registry();
  std::lock_guard<std::recursive_mutex> lock(r.mutex);
  // Past the last slot, or with no slots, the cursor becomes -1 to end the walk. With 20 slots,
  // cursors 0 to 19 return slots and the call at 20 ends it.
  if (cursor < 0 || cursor >= r.capacity) {
    cursor = -1;
    return nullptr;
  }
  TunnelRec *t = r.slots[cursor++];
  // The strings are copied while the lock is held, because the owner's setters change them under
  // the same lock. The returned pointer is read afterwards without the lock.
  if (t != nullptr && info != nullptr) {
    info->creationTime = t->creationTime;
    info->hostPermissions = t->hostPermissions;
    info->remoteUser = t->remoteUser;
    info->peerAddress = t->peerAddress;
    info->peerHost = t->peerHost;
  }
  return t;
}

int getConnectionCount() {
  Registry &r = registry();
  std::lock_guard<std::recursive_mutex> lock(r.mutex);
  return r.count;
}

int countUnauthorizedTunnels() {
  Registry &r = registry();
  std::lock_guard<std::recursive_mutex> lock(r.mutex);
  int n = 0;
  // authorized is atomic and changes without this lock, so the result is a snapshot.
  for (int i = 0; r.slots != nullptr && i < r.capacity; ++i)
    n += r.slots[i] != nullptr && r.slots[i]->authorized.load() == 0 ? 1 : 0;
  if (r.overflow != nullptr)
    for (TunnelRec *t : *r.overflow)
      n += t->authorized.load() == 0 ? 1 : 0;
  return n;
}

bool hasTunnelRegistry() { return true; }

// Only signals and shuts down: the tunnels stay allocated, and each owner then deregisters and
// destroys its own. Once the slots are freed here, a tunnel that deregisters later finds nothing
// to clear, and a new registration starts a fresh array.
void dropActiveConnections() {
  Registry &r = registry();
  std::lock_guard<std::recursive_mutex> lock(r.mutex);
  for (int i = 0; i < r.capacity; ++i)
    dropOne(r.slots[i]);
  if (r.overflow != nullptr) {
    for (TunnelRec *t : *r.overflow)
      dropOne(t);
    r.overflow->clear();
  }
  delete[] r.slots;
  r.slots = nullptr;
  r.capacity = 0;
}

// With a longest close round trip of 40 ms, the answer is due at sentMs + kAnswerQuietMs + 130;
// with none answered yet, at sentMs + kAnswerQuietMs + 1000.
int64_t closeAnswerDueMs(const TunnelRec &tunnel, int64_t sentMs) {
  return sentMs + kAnswerQuietMs +
         (tunnel.closeRoundTripMs > 0 ? 2 * tunnel.closeRoundTripMs + kAnswerMarginMs
                                      : kUnknownRoundTripMs);
}

void awaitCloseAnswers(int64_t untilMs) {
  Registry &r = registry();
  // Each check takes the lock by itself and releases it before the loop sleeps, so tunnel threads
  // can raise answersDueMs and deregister meanwhile. The sleep is at most 5 ms and never past
  // untilMs: with 3 ms left, it sleeps 3.
  auto awaited = [&](int64_t now) {
    std::lock_guard<std::recursive_mutex> lock(r.mutex);
    auto waits = [&](const TunnelRec *t) {
      return t != nullptr && now < t->answersDueMs.load(std::memory_order_relaxed);
    };
    for (int i = 0; i < r.capacity; ++i)
      if (waits(r.slots[i]))
        return true;
    return r.overflow != nullptr && std::any_of(r.overflow->begin(), r.overflow->end(), waits);
  };
  // The answers come on the tunnels' own threads; a look every few ms.
  for (int64_t now = monotonicMs(); now < untilMs && awaited(now); now = monotonicMs())
    sleepMs(std::min<int64_t>(5, untilMs - now));
}

// Negative or out-of-range indices are ignored. The tunnel is only interrupted, and its slot and
// the count stay.
void dropConnection(int index) {
  Registry &r = registry();
  std::lock_guard<std::recursive_mutex> lock(r.mutex);
  if (r.slots != nullptr && index >= 0 && index < r.capacity)
    dropOne(r.slots[index]);
}

void setTunnelHandlerThread(TunnelRec &tunnel) { tunnel.handlerThread.store(pthread_self()); }

void setTunnelRemoteUser(TunnelRec &tunnel, std::string_view user) {
  // Taken under the registry lock, so getNextConnectTunnel never copies a half-assigned string.
  std::lock_guard<std::recursive_mutex> lock(registry().mutex);
  tunnel.remoteUser.assign(user);
}

void setTunnelHostPermissions(TunnelRec &tunnel, uint32_t permissions) {
  std::lock_guard<std::recursive_mutex> lock(registry().mutex);
  tunnel.hostPermissions = permissions;
}

void setTunnelPeer(TunnelRec &tunnel, std::string_view address, std::string_view host, int port) {
  std::lock_guard<std::recursive_mutex> lock(registry().mutex);
  tunnel.peerAddress.assign(address);
  // The host is cut to at most 1023 characters.
  tunnel.peerHost.assign(host.substr(0, 1023));
  tunnel.peerPort = port;
}

// Circuits are freed and listeners closed before freeTunnelRecord deregisters and closes the
// transport. If endTunnelConnection already ran, that step does nothing. The null result lets
// callers clear their pointer in one assignment.
TunnelRec *destroyTunnel(TunnelRec *tunnel) {
  if (tunnel == nullptr)
    return nullptr;
  freeAllVCs(*tunnel);
  if (tunnel->serviceTable)
    closeServiceListeners(tunnel->serviceTable.get(), tunnel->serviceCount);
  freeTunnelRecord(tunnel);
  return nullptr;
}

void freeTunnelRecord(TunnelRec *tunnel) {
  if (tunnel == nullptr)
    return;
  // The connection ends first, which deregisters the record, so the registry never holds a pointer
  // to a deleted record.
  endTunnelConnection(*tunnel);
  delete tunnel;
}

void endTunnelConnection(TunnelRec &tunnel) {
  // The flag makes every later call a no-op, including the one from freeTunnelRecord.
  if (tunnel.connectionEnded)
    return;
  tunnel.connectionEnded = true;
  // Out of the registry first: no other thread looks at the descriptor after.
  notifyRemoveConnection(&tunnel);
  TransportConn &conn = tunnel.conn;
  if (conn.ssl != nullptr) {
    // A close-notify only on a healthy connection: after a fatal error the
    // library must not be asked to write again.
    if (conn.fatalError == 0 && SSL_is_init_finished(conn.ssl) != 0)
      (void)SSL_shutdown(conn.ssl);
    SSL_free(conn.ssl);
    conn.ssl = nullptr;
    // Drops error-queue entries left by the shutdown or earlier calls on this thread, so later TLS
    // calls here do not report them.
    ERR_clear_error();
  }
  closeSocketRef(conn.fd);
  // Cleared so that a caller checking errno afterwards does not see a failure left by the close.
  errno = 0;
}

void decorateNewTunnel(TunnelRec *tunnel) {
  if (tunnel == nullptr)
    return;
  TunnelRec &t = *tunnel;
  // A tunnel without a descriptor has no peer to look up, and its peer fields stay empty.
  if (t.conn.fd < 0)
    return;
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(t.conn.fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
    logConnectorError(MSG_PEER_NAME_UNKNOWN, "decorateNewTunnel",
                      "Could not get foreign peer name for remote system tracking.");
  } else if (addr.sin_family == AF_INET) {
    uint32_t a = ntohl(addr.sin_addr.s_addr);
    char dotted[32];
    std::snprintf(dotted, sizeof dotted, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff,
                  a & 0xff);
    std::string host = t.peerHost;
    int port = t.peerPort;
    // A host and port already set by the owner are kept. Otherwise the port comes from the socket
    // and the host from the rules below.
    if (host.empty() || port == 0) {
      port = ntohs(addr.sin_port);
      // A loopback peer gets a fixed name instead of a lookup: the engine's server host, unless
      // connectorType is 1.
      if (a == INADDR_LOOPBACK) {
        host = t.settings.connectorType != 1 ? engineQevServerHost() : "localhost";
      } else {
        char name[1024] = "";
        // NI_NAMEREQD makes the lookup fail when no name exists, so the dotted address is used
        // then, as it is when lookups are disabled.
        if (t.settings.disableSessionDNSLookup == 0 &&
            ::getnameinfo(reinterpret_cast<sockaddr *>(&addr), len, name, sizeof name, nullptr, 0,
                          NI_NAMEREQD) == 0)
          host = name;
        else
          host = dotted;
      }
    }
    // Only IPv4 peers reach this; other families leave the peer fields as they were.
    setTunnelPeer(t, dotted, host, port);
  }
  if (t.conn.ssl != nullptr) {
    // The get1 form returns a counted reference, which X509_free releases below.
    X509 *cert = SSL_get1_peer_certificate(t.conn.ssl);
    if (cert != nullptr) {
      X509_NAME *subject = X509_get_subject_name(cert);
      if (subject != nullptr) {
        char hash[16];
        // Eight zero-padded hex digits of the subject-name hash; a hash of 0x1a2b gives
        // "00001a2b".
        std::snprintf(hash, sizeof hash, "%08lx",
                      X509_NAME_hash_ex(subject, nullptr, nullptr, nullptr));
        t.peerCertHash = hash;
        char line[1024];
        // A subject longer than the buffer is truncated rather than rejected.
        if (X509_NAME_oneline(subject, line, sizeof line) != nullptr)
          t.peerCertSubject = line;
      }
      X509_free(cert);
    }
  }
}
