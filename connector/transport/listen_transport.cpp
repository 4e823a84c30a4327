// connector/transport/listen_transport.cpp — see listen_transport.h.
#include "connector/transport/listen_transport.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <vector>

#include "connector/base/connect_groups.h"
#include "connector/base/connector_log.h"
#include "connector/base/connector_settings.h"
#include "connector/base/process_state.h"
#include "connector/engine/descriptor_reserve.h"
#include "connector/engine/forwarding.h"
#include "connector/engine/tunnel_registry.h"
#include "connector/engine/tunnel_services.h"
#include "connector/engine/vc.h"
#include "connector/transport/tls_context.h"
#include "utils/common/clock.h"
#include "utils/common/errno_text.h"
#include "utils/common/error_log.h"
#include "utils/common/identity.h"
#include "utils/common/msg_codes.h"
#include "utils/common/sharedtls.h"
#include "utils/common/sockets.h"
#include "utils/common/system_log.h"
#include "utils/common/threads.h"

namespace {

constexpr char kListenHost[] = "127.0.0.1";
constexpr int kListenBacklog = 10;
// Pause after running out of descriptors or memory, so the loop does not spin
// on a listener that stays readable.
constexpr int kExhaustionPauseMs = 100;

// One log entry per interval for connections closed at admission.
constexpr int64_t kAdmissionLogIntervalMs = 10000;

// One admission place per handshake: sock is the accepted descriptor, or kPendingHandshake while
// the connection it was held for is not yet accepted; startMs is the monotonic time the place was
// taken, which sets how long the handshake may run before a newcomer may end it.
struct HandshakeRec {
  int sock;
  int64_t startMs;
};

// Every field is read and written only under mutex, from the accept loop and from tunnel threads
// alike. Places are only appended, each with the current time, so the front of handshakes is the
// one that has waited longest.
struct AdmissionState {
  std::mutex mutex;
  std::vector<HandshakeRec> handshakes; // in progress, oldest first
  int64_t lastLogMs = 0;
  int refusedSinceLog = 0; // closed at once since the last entry
  int endedSinceLog = 0;   // handshakes ended to make room
  const char *lastRefusal = "";
};

// Never destroyed: tunnel threads may still end handshakes at exit.
AdmissionState &admission() {
  // Allocated once and never deleted, so calls from threads still running at process exit never
  // touch a destroyed mutex.
  static auto *state = new AdmissionState;
  return *state;
}

// Logs what admission closed since the last entry: the first at once, then at
// most one entry per interval, with the numbers since the last.
void reportAdmissions() {
  AdmissionState &a = admission();
  int64_t now = monotonicMs();
  int refused, ended;
  const char *reason;
  {
    std::lock_guard<std::mutex> lock(a.mutex);
    if (a.refusedSinceLog == 0 && a.endedSinceLog == 0)
      return;
    // lastLogMs of 0 means nothing has been logged yet, so the first refusal is logged at once.
    // Example: an entry at 20000 ms and a refusal at 25000 ms gives no entry, since 5000 < 10000;
    // a call at 31000 ms logs that refusal together with any counted since.
    if (a.lastLogMs != 0 && now - a.lastLogMs < kAdmissionLogIntervalMs)
      return;
    a.lastLogMs = now;
    refused = a.refusedSinceLog;
    ended = a.endedSinceLog;
    reason = a.lastRefusal;
    a.refusedSinceLog = 0;
    a.endedSinceLog = 0;
  }
  // The text is built after the lock is released, from copies taken under it, so a slow log write
  // never holds up admission or endHandshake.
  char text[512];
  if (refused != 0)
    std::snprintf(text, sizeof text,
                  "Closed %d new connection%s at once (%s) and ended %d handshake%s that had not "
                  "finished in %d ms, to keep room for authorized sessions.",
                  refused, refused == 1 ? "" : "s", reason, ended, ended == 1 ? "" : "s",
                  static_cast<int>(kHandshakeGraceMs));
  else
    std::snprintf(text, sizeof text,
                  "Ended %d handshake%s that had not finished in %d ms, to keep room for "
                  "authorized sessions.",
                  ended, ended == 1 ? "" : "s", static_cast<int>(kHandshakeGraceMs));
  logConnectorError(MSG_TUNNEL_ADMISSION_REFUSED, "processConnections", text);
}

} // namespace

AdmissionBoundsRec admissionBoundsFor(long descriptorLimit) {
  // The limit is clamped to 0 .. kMaxSelectFd + 1 before the bounds are derived from it. Example:
  // a limit of 1024 allows 64 handshakes and 64 unauthorized tunnels; a limit of 10 still allows 1
  // of each, so admission never shuts every connection out.
  const int limit = static_cast<int>(std::clamp<long>(descriptorLimit, 0, kMaxSelectFd + 1));
  AdmissionBoundsRec bounds;
  bounds.descriptorLimit = limit;
  bounds.descriptorReserve = descriptorReserveFor(limit);
  bounds.maxHandshakes = std::max(1, limit / 16);
  bounds.maxUnauthorizedTunnels = std::max(1, limit / 16);
  return bounds;
}

AdmissionBoundsRec admissionBounds() { return admissionBoundsFor(usableDescriptorLimit()); }

namespace {

// A handshake's place held for a connection not accepted yet.
constexpr int kPendingHandshake = -1;

// Returns a refusal text, or null after taking a place for the next connection. The texts are
// string literals, so countRefusal may keep the pointer after this returns.
const char *admissionRefusal(AdmissionState &a, int64_t nowMs) {
  const AdmissionBoundsRec bounds = admissionBounds();
  // Checked before the lock is taken; a flood of tunnels that passed their handshake but were
  // never authorized refuses newcomers outright, whatever the handshakes' ages.
  if (countUnauthorizedTunnels() >= bounds.maxUnauthorizedTunnels)
    return "too many tunnels wait for their session to be authorized";
  std::lock_guard<std::mutex> lock(a.mutex);
  // When every handshake place is taken, a newcomer gets room only by ending the oldest handshake,
  // and only once that one has run for kHandshakeGraceMs or more. Example: with a grace G and the
  // oldest started at t, a connection at t + G − 1 is refused and one at t + G ends it.
  if (static_cast<int>(a.handshakes.size()) >= bounds.maxHandshakes) {
    HandshakeRec &oldest = a.handshakes.front();
    if (nowMs - oldest.startMs < kHandshakeGraceMs)
      return "too many handshakes are in progress";
    // Its thread sees the end of input, fails the handshake and frees it.
    if (oldest.sock != kPendingHandshake)
      ::shutdown(oldest.sock, SHUT_RDWR);
    // The evicted place is removed here, so the endHandshake that its thread calls later finds
    // nothing and does nothing.
    a.handshakes.erase(a.handshakes.begin());
    ++a.endedSinceLog;
  }
  // The place is held before accept() runs, so a second connection can never take the same room;
  // settlePendingHandshake then binds it to the socket or gives it up.
  a.handshakes.push_back({kPendingHandshake, nowMs});
  return nullptr;
}

// The place held for the next connection: its sock becomes |sock|, or (-1)
// it is given up.
void settlePendingHandshake(int sock) {
  AdmissionState &a = admission();
  std::lock_guard<std::mutex> lock(a.mutex);
  auto it = std::find_if(a.handshakes.begin(), a.handshakes.end(),
                         [](const HandshakeRec &h) { return h.sock == kPendingHandshake; });
  // No pending place, for example because an eviction already removed it, leaves nothing to
  // settle.
  if (it == a.handshakes.end())
    return;
  if (sock == kPendingHandshake)
    a.handshakes.erase(it);
  else
    it->sock = sock;
}

} // namespace

const char *admitNextConnection(int64_t nowMs) { return admissionRefusal(admission(), nowMs); }

void admitAccepted(int sock) { settlePendingHandshake(sock); }

void dropAdmission() { settlePendingHandshake(kPendingHandshake); }

void countRefusal(const char *refusal) {
  AdmissionState &a = admission();
  std::lock_guard<std::mutex> lock(a.mutex);
  ++a.refusedSinceLog;
  a.lastRefusal = refusal;
}

// Returns the accepted socket, or rc -1 with the accept error; rc -1 with err 0 means the
// connection was refused by admission and already closed, which processConnections tells apart at
// its own check.
SysResult acceptTransportConnection(int listenSock, int64_t nowMs) {
  // Admission decides before anything gives way: a connection that it
  // refuses is accepted only to be closed, and no lingering socket goes for
  // it. An admitted one belongs to a tunnel not yet authorized: it takes no
  // descriptor of the reserve, only a lingering socket's below it, or it is
  // closed at once (logged by the reserve's rule; ECONNABORTED here).
  const char *refusal = admitNextConnection(nowMs);
  SysResult accepted{};
  if (refusal != nullptr) {
    // A refused connection is still accepted, so it leaves the listen queue instead of keeping the
    // listener readable on every later wait.
    accepted = acceptSocket(listenSock, nullptr, "processConnections", 0);
    if (accepted.rc != -1) {
      destroySock(static_cast<int>(accepted.rc));
      countRefusal(refusal);
      // A refused connection took no place, so there is nothing to settle here.
      accepted = {-1, 0};
    }
  } else {
    accepted =
        acceptGivingWayToLingering(listenSock, DescriptorFor::UnprovenPeer, "processConnections");
    // A failed accept must give up the pending place, or it would count against maxHandshakes
    // until an eviction removed it.
    if (accepted.rc == -1)
      dropAdmission();
    else
      admitAccepted(static_cast<int>(accepted.rc));
  }
  // Runs on every accept, refused or not, so counts held back by the log interval are written once
  // it has passed.
  reportAdmissions();
  return accepted;
}

// Called once the handshake of sock is over, whether it succeeded or failed; a socket that was
// evicted or never admitted is simply not found.
void endHandshake(int sock) {
  AdmissionState &a = admission();
  std::lock_guard<std::mutex> lock(a.mutex);
  auto it = std::find_if(a.handshakes.begin(), a.handshakes.end(),
                         [sock](const HandshakeRec &h) { return h.sock == sock; });
  if (it != a.handshakes.end())
    a.handshakes.erase(it);
}

// Counts pending places as well as handshakes on accepted sockets.
int handshakesInProgress() {
  AdmissionState &a = admission();
  std::lock_guard<std::mutex> lock(a.mutex);
  return static_cast<int>(a.handshakes.size());
}

namespace {

// Low 32 bits of a connection object's address: a stable id for trace lines.
unsigned connId(const SSL *ssl) {
  return static_cast<unsigned>(reinterpret_cast<uintptr_t>(ssl) & 0xffffffffu);
}

void setTransportTimeouts(int sock) { setSocketTimeouts(sock, getTransportTimeout()); }

// Releases a connection whose handshake did not complete. SSL_shutdown is not
// called on it: after a failed handshake it only queues a stale error.
void freeConnection(SSL *ssl, int sock) {
  if (ssl != nullptr) {
    if (SSL_is_init_finished(ssl))
      SSL_shutdown(ssl);
    SSL_free(ssl);
  }
  ERR_clear_error();
  destroySock(sock);
}

// Errors of accept() that concern one connection, not the listener.
bool isTransientAcceptError(int err) {
  // The accept loop skips these and waits for the next connection; any other error is logged, and
  // it ends the loop unless it means descriptors or memory ran short.
  switch (err) {
  case ECONNABORTED:
  case EPROTO:
  case ENETDOWN:
  case ENOPROTOOPT:
  case EHOSTDOWN:
  case ENONET:
  case EHOSTUNREACH:
  case EOPNOTSUPP:
  case ENETUNREACH:
  case EAGAIN:
  case EINTR:
  case EPERM:
    return true;
  default:
    return false;
  }
}

void logAcceptLoopError(const char *what, int err) {
  char text[512];
  std::snprintf(text, sizeof text, "Problem %s, errno=%d, (0x%x) [%s].", what, err,
                static_cast<unsigned>(err), strerror(err));
  // Restored because snprintf and strerror may change errno, and logErrnoText reports the current
  // errno.
  errno = err;
  logErrnoText("processConnections", text, MSG_ACCEPT_LOOP_FAILED);
  logConnectorError(MSG_ACCEPT_LOOP_FAILED, "processConnections", text);
}

} // namespace

void endToEndListen() {
  char text[1024];
  // The listening socket may have Nagle disabled; any creation, address or bind failure below ends
  // the process through fatalConnectorError.
  int sock = createSock(-1, 0, getDisableNagleEndToEnd() != 0 ? 1 : 0);
  if (sock < 0) {
    std::snprintf(text, sizeof text, "%s could not create a new socket.", getComponentIdentity());
    fatalConnectorError(MSG_LISTEN_SOCKET_FAILED, "endToEndListen", text);
  }
  // Registered before bind, so getListenSocket reports the descriptor that
  // setupListenTransportComms checks.
  setListenSocket(sock);
  int port = getTransportPort();
  sockaddr_in address{};
  if (fillSockAddrInet(&address, kListenHost, static_cast<uint16_t>(port), 0, 0) == 0) {
    std::snprintf(text, sizeof text, "%s could not determine bind interface for listen.",
                  getComponentIdentity());
    fatalConnectorError(MSG_LISTEN_ADDRESS_FAILED, "endToEndListen", text);
  }
  if (SysResult r = bindSocket(sock, address); r.rc == -1) {
    errno = r.err;
    logErrnoText("endToEndListen", "bind() of the listening transport socket failed",
                 MSG_LISTEN_BIND_FAILED);
    std::snprintf(text, sizeof text,
                  "%s could not bind() socket to interface %s on port %d, error number %d (0x%x) "
                  "occurred [%s].  Likely the connector is already listening on this port.",
                  getComponentIdentity(), kListenHost, port, r.err, static_cast<unsigned>(r.err),
                  strerror(r.err));
    fatalConnectorError(MSG_LISTEN_BIND_FAILED, "endToEndListen", text);
  }
  (void)listenSocket(sock, kListenBacklog);
}

void setupListenTransportComms() {
  endToEndListen();
  if (getListenSocket() < 0)
    fatalConnectorError(MSG_LISTEN_SETUP_FAILED, "setupListenTransportComms",
                        "Failed to setup listening transport communications.");
}

void processConnections(int listenSock) {
  int session = 0;
  for (;;) {
    ++session;
    CONN_TRACE(8, MSG_ACCEPT_SESSION_TRACE,
               "SessionTrack: Entering raw TCP accept, listenSocket:0x%x session:%d.",
               static_cast<unsigned>(listenSock), session);
    // Waits with no timeout; only a connection, a signal or a closed listener wakes it, and
    // shutdownFlag is checked right after each wake.
    SysResult ready = waitSocket(listenSock, POLLIN | POLLPRI, -1);
    if (getShutdownFlag() != 0)
      break;
    if (ready.rc <= 0) {
      int err = ready.rc == 0 ? ETIMEDOUT : ready.err;
      if (err == EINTR)
        continue; // a signal is not a reason to stop serving
      // ENOTSOCK and EBADF mean the listener was closed under the loop, which ends it without an
      // error entry.
      if (err != ENOTSOCK && err != EBADF)
        logAcceptLoopError("awaiting next TCP connection via select()", err);
      break;
    }
    // ready.err holds the returned poll events here; an error or hang-up with nothing to read
    // means the listener itself is gone.
    if ((ready.err & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (ready.err & POLLIN) == 0)
      break; // the listening socket was shut down or closed

    SysResult accepted = acceptTransportConnection(listenSock, monotonicMs());
    if (accepted.rc == -1 && accepted.err == 0)
      continue; // refused by admission, and closed
    if (accepted.rc == -1) {
      if (getShutdownFlag() != 0) {
        if (getDebugMode() > 3)
          logAcceptLoopError("accepting next TCP connection via accept()", accepted.err);
        break;
      }
      if (isTransientAcceptError(accepted.err)) {
        CONN_TRACE(0, MSG_ACCEPT_SESSION_TRACE,
                   "Passing over a failed accept(), errno=%d [%s], session:%d.", accepted.err,
                   strerror(accepted.err), session);
        continue;
      }
      logAcceptLoopError("accepting next TCP connection via accept()", accepted.err);
      // Out of descriptors or memory, the listener stays readable, so the pause keeps the loop
      // from spinning until resources come back.
      if (descriptorsShort(accepted.err) || accepted.err == ENOBUFS || accepted.err == ENOMEM) {
        sleepMs(kExhaustionPauseMs);
        continue;
      }
      break;
    }
    int sock = static_cast<int>(accepted.rc);
    CONN_TRACE(8, MSG_ACCEPT_SESSION_TRACE,
               "SessionTrack: Raw TCP accept succeeded, listenSocket:0x%x session:%d.",
               static_cast<unsigned>(listenSock), session);
    if (getShutdownFlag() != 0) {
      // The socket holds an admission place, and that place must be released before the socket is
      // closed.
      endHandshake(sock);
      destroySock(sock);
      break;
    }
    // Timeouts bound the blocking reads of SSL_accept in the tunnel thread, so a silent peer
    // cannot hold a handshake place indefinitely.
    setTransportTimeouts(sock);

    SSL *ssl = newTunnelConnection();
    if (ssl == nullptr) {
      logSSLError(MSG_TUNNEL_SSL_NEW_FAILED, "processConnections",
                  "Could not initialize a new SSL connection structure from our SSL context.");
      endHandshake(sock);
      destroySock(sock);
      continue;
    }
    CONN_TRACE(8, MSG_ACCEPT_SESSION_TRACE,
               "SessionTrack: SSL_new() good, entering BIO_new_socket, sslConn:0x%x session:%d.",
               connId(ssl), session);
    // BIO_NOCLOSE leaves closing the socket to destroySock in freeConnection or at the end of
    // forwarding, never to SSL_free.
    BIO *bio = BIO_new_socket(sock, BIO_NOCLOSE);
    if (bio == nullptr) {
      logSSLError(MSG_TUNNEL_SSL_BIO_FAILED, "processConnections",
                  "Could not initialize a new SSL input/output handler (BIO) from our socket.");
      endHandshake(sock);
      freeConnection(ssl, sock);
      errno = 0;
      continue;
    }
    SSL_set_bio(ssl, bio, bio);
    SSL_set_accept_state(ssl);
    CONN_TRACE(8, MSG_ACCEPT_SESSION_TRACE,
               "SessionTrack: SSL_set_bio() good, entering SSL_accept, sslConn:0x%x session:%d.",
               connId(ssl), session);
    // The handshake runs in the new thread, so a slow peer never stalls the accept loop; the
    // record's ownership passes to tunnelThreadEntry, which deletes it.
    launchNewExec(new AcceptedConnRec{ssl, sock, session});
    CONN_TRACE(8, MSG_ACCEPT_SESSION_TRACE,
               "SessionTrack: Success, exited launchNewExec(), sslConn:0x%x session:%d.",
               connId(ssl), session);
  }
  releaseListenSocket(listenSock);
}

void launchNewExec(AcceptedConnRec *conn) {
  if (execNewThread(tunnelThreadEntry, conn) != -1)
    return;
  logConnectorError(MSG_THREAD_LAUNCH_FAILED, "launchNewExec",
                    "execNewThread() failed attempting to start a new tunnel handler.");
  // The thread never started, so its handshake place and connection are released here, or the
  // place would stay counted.
  endHandshake(conn->sock);
  freeConnection(conn->ssl, conn->sock);
  delete conn;
}

// Writes the handshake failure text into text: SSL_ERROR_SYSCALL adds the saved errno and its
// meaning, and unknown classes show their numeric code.
void formatHandshakeFailure(int sslError, int savedErrno, char *text, size_t size) {
  char reason[512];
  switch (sslError) {
  case SSL_ERROR_NONE:
    std::snprintf(reason, sizeof reason, "I/O operation completed, SSL_ERROR_NONE");
    break;
  case SSL_ERROR_SYSCALL:
    std::snprintf(reason, sizeof reason, "System call error, errno=%d [%s], SSL_ERROR_SYSCALL",
                  savedErrno, strerror(savedErrno));
    break;
  case SSL_ERROR_ZERO_RETURN:
    std::snprintf(reason, sizeof reason, "connection closed cleanly, SSL_ERROR_ZERO_RETURN");
    break;
  default:
    std::snprintf(reason, sizeof reason, "SSL_get_error=%d", sslError);
    break;
  }
  std::snprintf(text, size, "Failed ssl connection setup and hand-shake (SSL_accept) due to %s.",
                reason);
}

void tunnelThreadEntry(void *arg) {
  auto *conn = static_cast<AcceptedConnRec *>(arg);
  SSL *ssl = conn->ssl;
  int sock = conn->sock;
  int session = conn->session;
  // The record is deleted before the handshake, so no return path below has to free it.
  delete conn;

  errno = 0;
  int result = SSL_accept(ssl);
  // errno is saved at once, since endHandshake and classifySSLFailure may change it before the
  // failure is described.
  int savedErrno = errno;
  // The admission place is freed as soon as SSL_accept returns, success or failure, letting a
  // waiting connection in.
  endHandshake(sock);
  if (result <= 0) {
    int cls = classifySSLFailure(ssl, result, &savedErrno);
    char text[1024];
    formatHandshakeFailure(cls, savedErrno, text, sizeof text);
    // A system-call failure with errno 0 or ECONNRESET and an empty error queue means the peer
    // simply went away, which is logged only at debug level above 3.
    bool peerLeft = cls == SSL_ERROR_SYSCALL && (savedErrno == 0 || savedErrno == ECONNRESET) &&
                    ERR_peek_error() == 0;
    if (peerLeft) {
      if (getDebugMode() > 3)
        logSSLError(MSG_TUNNEL_HANDSHAKE_PEER_CLOSED, "processConnections", text);
      ERR_clear_error();
    } else {
      logSSLError(MSG_TUNNEL_HANDSHAKE_FAILED, "processConnections", text);
    }
    freeConnection(ssl, sock);
    return;
  }
  if (getDebugMode() > 8)
    logConnectorErrorF(MSG_ACCEPT_SESSION_TRACE, "processConnections",
                       "SessionTrack: SSL_Accept() good, initializing service table, sslConn:0x%x "
                       "session:%d.",
                       connId(ssl), session);
  if (getShutdownFlag() != 0) {
    freeConnection(ssl, sock);
    return;
  }
  runAcceptedTunnel(ssl, sock, session);
}

void runAcceptedTunnel(SSL *ssl, int sock, int session) {
  std::unique_ptr<ServiceRec[]> table = newServiceTable();
  if (getDebugMode() > 8)
    logConnectorErrorF(MSG_ACCEPT_SESSION_TRACE, "processConnections",
                       "SessionTrack: Service table good, initializing local comms, sslConn:0x%x "
                       "session:%d.",
                       connId(ssl), session);
  // If the local service listeners cannot be set up, the whole table is closed, not only the
  // built-in entries, and the connection is released.
  if (initLocalComms(table.get(), kBuiltInServiceCount) == 0) {
    closeServiceListeners(table.get(), kServiceTableSize);
    freeConnection(ssl, sock);
    errno = 0;
    return;
  }
  if (getDebugMode() > 8)
    logConnectorErrorF(MSG_ACCEPT_SESSION_TRACE, "processConnections",
                       "SessionTrack: Local comms initialized, launching new exec, sslConn:0x%x "
                       "session:%d.",
                       connId(ssl), session);
  runNewTunnel(ssl, std::move(table), nullptr, nullptr); // closes sock at its end
}

void runNewTunnel(SSL *ssl, std::unique_ptr<ServiceRec[]> table, ConnectGroupRec *group,
                  void (*ready)(TunnelRec &tunnel)) {
  // Accepted tunnels pass a null group and ready; the connecting side passes its group and its
  // tunnelReady hook, which runs before forwarding begins.
  TunnelRec *tunnel = initConnectTunnel(ssl, std::move(table), kServiceTableSize);
  setTunnelHandlerThread(*tunnel);
  tunnel->connectGroup = group;
  takePeerFromConnectGroup(*tunnel);
  decorateNewTunnel(tunnel);
  if (ready != nullptr)
    ready(*tunnel);
  doForwarding(tunnel); // destroys the tunnel
}

void takePeerFromConnectGroup(TunnelRec &tunnel) {
  if (tunnel.connectGroup == nullptr)
    return;
  const ConnectGroupRec &group = *tunnel.connectGroup;
  // The peer comes from a snapshot of the group's configuration; an index that is negative or past
  // either the counts or the lists leaves the tunnel's peer as it was.
  const ConnectGroupConfig config = snapshotConnectGroup(group);
  const int host = group.lastHostIndex;
  const int port = group.lastPortIndex;
  if (host < 0 || port < 0 || uint32_t(host) >= config.hostCount ||
      size_t(host) >= config.hosts.size() || port >= config.portCount ||
      size_t(port) >= config.ports.size())
    return;
  setTunnelPeer(tunnel, tunnel.peerAddress, config.hosts[size_t(host)], config.ports[size_t(port)]);
}
