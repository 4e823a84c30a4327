// connector/engine/vc.cpp — virtual circuit life: bind, open, close, free.
#include "connector/engine/vc.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/sockios.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "connector/base/connector_log.h"
#include "connector/engine/descriptor_reserve.h"
#include "connector/engine/engine_callbacks.h"
#include "connector/engine/forwarding.h"
#include "connector/engine/hose.h"
#include "connector/engine/lingering.h"
#include "connector/engine/transport_packet.h"
#include "connector/engine/tunnel_registry.h"
#include "utils/common/clock.h"
#include "utils/common/error_log.h"
#include "utils/common/msg_codes.h"
#include "utils/common/sockets.h"
#include "utils/common/threads.h"

// A local connect whose first attempt failed. The tunnel's thread fills the
// inputs and hands the job to a helper thread, which starts the companion,
// waits the connect delays and retries; then it stores the result, marks the
// job done and writes the wake descriptor, on which the tunnel's loop waits.
// Whoever drops the last reference closes what the job still holds.
struct LocalConnectJob {
  ServiceRec service;       // a copy of the entry as it is connected to
  int fd = -1;              // the socket, the job's until takeLocalConnect
  bool notify = false;      // the controller hears of the failures
  uint32_t commandPort = 0; // of the tunnel, for those notices
  int wakeFd = -1;          // eventfd, written once when done
  int result = 0;           // 1 connected, 0 failed; set before done
  std::atomic<int> done{0};
  std::mutex mutex;
  std::condition_variable wake;
  bool cancelled = false; // under mutex

  LocalConnectJob() = default;
  LocalConnectJob(const LocalConnectJob &) = delete;
  LocalConnectJob &operator=(const LocalConnectJob &) = delete;
  ~LocalConnectJob() {
    if (fd >= 0)
      ::close(fd);
    if (wakeFd >= 0)
      ::close(wakeFd);
  }
};

namespace {

constexpr const char *kProductName = "Orvanta Unattended Kestil";
constexpr int kConnectRetries = 5;
const char *serviceLabel(const ServiceRec &service) {
  if (!service.name.empty())
    return service.name.c_str();
  return service.displayName != nullptr ? service.displayName : "";
}

// A circuit's socket closes with a reset until its clean end is decided, so
// that even a killed connector's applications never take a cut stream for a
// whole one; the keeper of lingering sockets clears it for a clean end.
void setSocketOptions(int fd) {
  setResettingClose(fd, true);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// How long a tunnel's listeners rest after an accept found no descriptor
// free: short enough that a waiting client hardly notices, long enough that
// the loop does not spin meanwhile.
constexpr int64_t kAcceptRestMs = 200;

// Accepts one client on the service's listener. Returns 1 with the socket in
// the circuit, 0 on failure; |nothing| is set when no client was waiting.
int localAccept(VCRec &vc, int &nothing) {
  ServiceRec &service = *vc.service;
  // Lingering sockets give way to it by the reserve's rule; a tunnel not yet
  // authorized takes none of the reserve, and a client that finds no room
  // for it below is closed at once (ECONNABORTED: the listener stays).
  SysResult accepted =
      acceptGivingWayToLingering(service.listenSocket, descriptorsFor(vc.tunnel), "localAccept");
  int fd = static_cast<int>(accepted.rc);
  if (fd == -1) {
    int err = accepted.err;
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED ||
        err == EPROTO) {
      // The client went away between readiness and accept: keep the listener.
      nothing = 1;
      CONN_TRACE(2, MSG_TUNNEL_NOTICE, "accept() found no client (errno=%d [%s]).", err,
                 std::strerror(err));
      return 0;
    }
    if (vc.tunnel != nullptr && descriptorsShort(err)) {
      // The client waits in the listener's queue until descriptors come
      // free: the tunnel's listeners rest a moment rather than waking every
      // pass for an accept that cannot succeed yet.
      nothing = 1;
      if (vc.tunnel->acceptsRestUntilMs == 0)
        logConnectorErrorF(MSG_ENGINE_SOCKET_FAILED, "localAccept",
                           "accept() failed. errno=%d [%s]; new local clients wait until "
                           "descriptors come free.",
                           err, std::strerror(err));
      vc.tunnel->acceptsRestUntilMs = monotonicMs() + kAcceptRestMs;
      return 0;
    }
    logConnectorErrorF(MSG_ENGINE_SOCKET_FAILED, "localAccept", "accept() failed. errno=%d [%s]",
                       err, std::strerror(err));
    closeSocketRef(service.listenSocket);
    return 0;
  }
  if (vc.tunnel != nullptr)
    vc.tunnel->acceptsRestUntilMs = 0;
  vc.localSocket = fd;
  setSocketOptions(fd);
  return 1;
}

void remoteUserNotice(const LocalConnectJob &job, bool failed, const char *text, int kind) {
  if (!job.notify)
    return;
  char title[256];
  if (failed)
    std::snprintf(title, sizeof title, "%s Service Connection Failed", kProductName);
  else
    std::snprintf(title, sizeof title, "%s Service Connection Problem", kProductName);
  engineSendRemoteUserMessage(title, text, job.commandPort, kind);
}

void unavailableText(char *text, size_t size, const ServiceRec &service) {
  std::snprintf(text, size,
                "The connection to the %s service failed.  Either the service is not running "
                "or the network connection is unavailable.",
                serviceLabel(service));
}

// The connect delay in ms: long delays are meant in seconds.
int64_t connectDelayMs(uint32_t delay) {
  return delay > 45000 ? static_cast<int64_t>(delay / 1000) * 1000 : delay;
}

// Waits |ms| unless the job is abandoned first; false when abandoned.
bool waitOrCancel(LocalConnectJob &job, int64_t ms) {
  std::unique_lock<std::mutex> lock(job.mutex);
  job.wake.wait_for(lock, std::chrono::milliseconds(ms), [&] { return job.cancelled; });
  return !job.cancelled;
}

bool tryConnect(int fd, const ServiceRec &service) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(service.ipAddress);
  addr.sin_port = htons(service.port);
  while (true) {
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0)
      return true;
    if (errno == EISCONN)
      return true;
    if (errno != EINTR)
      return false;
  }
}

void notifyProcessorNextQEVSession(VCRec &vc, int fd) {
  ServiceRec &service = *vc.service;
  if (engineIsDaemonRunning("OrvantaRCController") == 0) {
    (void)engineLaunchCompanion(service);
    engineSleepMs(1500);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
    logConnectorErrorF(MSG_ENGINE_SOCKET_FAILED, "notifyProcessorNextQEVSession",
                       "bind() failed to obtain loopback port for next Dumaren session. errno=%d "
                       "[%s]",
                       errno, std::strerror(errno));
    return;
  }
  engineNotifyNextSessionPort(ntohs(addr.sin_port));
  engineSleepMs(1500);
}

// After a failed first connect: starts the companion program, tells the
// controller, waits the connect delay and retries 5 times, as the job's
// service says. Returns 1 when connected.
int runConnectRetries(LocalConnectJob &job) {
  ServiceRec &service = job.service;
  int r = engineLaunchCompanion(service);
  char text[512];
  if (r < 0)
    unavailableText(text, sizeof text, service);
  else
    std::snprintf(text, sizeof text,
                  "The initial connection attempt to the %s service failed.  The %s will retry "
                  "the connection.",
                  serviceLabel(service), kProductName);
  remoteUserNotice(job, false, text, r < 0 ? 3 : 1);
  int64_t delay = connectDelayMs(service.connectDelay);
  if (!waitOrCancel(job, delay))
    return 0;
  if (r < 0) {
    logConnectorError(MSG_LOCAL_CONNECT_FAILED, "localConnect",
                      "launchProcessFromServicePtr() failed.");
    return 0;
  }
  bool connected = false;
  for (int attempt = 0; attempt < kConnectRetries && !connected; ++attempt) {
    connected = tryConnect(job.fd, service);
    if (!connected && !waitOrCancel(job, delay))
      return 0;
  }
  if (connected)
    return 1;
  uint32_t a = service.ipAddress;
  logConnectorErrorF(MSG_LOCAL_CONNECT_FAILED, "localConnect",
                     "connect() max retries exceeded to host port: %u.%u.%u.%u %d.", a >> 24,
                     (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff, service.port);
  unavailableText(text, sizeof text, service);
  remoteUserNotice(job, true, text, 3);
  return 0;
}

void localConnectThread(void *argument) {
  std::unique_ptr<std::shared_ptr<LocalConnectJob>> hold(
      static_cast<std::shared_ptr<LocalConnectJob> *>(argument));
  LocalConnectJob &job = **hold;
  job.result = runConnectRetries(job);
  job.done.store(1, std::memory_order_release);
  uint64_t one = 1;
  (void)!::write(job.wakeFd, &one, sizeof one);
}

// Hands the job to a helper thread; false when none could be started. Its
// wake descriptor keeps the reserve's rule (|use|), as the socket does.
bool startConnectHelper(VCRec &vc, const std::shared_ptr<LocalConnectJob> &job, DescriptorFor use) {
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  job->wakeFd = wake < 0 ? -1 : placeNewDescriptor(wake, use, "localConnect");
  if (job->wakeFd < 0 || job->wakeFd > kMaxSelectFd)
    return false;
  auto *handoff = new std::shared_ptr<LocalConnectJob>(job);
  if (execNewThread(localConnectThread, handoff) < 0) {
    delete handoff;
    return false;
  }
  vc.connectJob = job;
  return true;
}

// 1 connected, 0 failed, 2 in progress on a helper thread (vc.connectJob).
int localConnect(VCRec &vc) {
  ServiceRec &service = *vc.service;
  TunnelRec *tunnel = vc.tunnel;
  TunnelSettingsRec defaults;
  const TunnelSettingsRec &settings = tunnel != nullptr ? tunnel->settings : defaults;
  // Lingering sockets give way to it by the reserve's rule: a tunnel not yet
  // authorized takes none of the reserve.
  const DescriptorFor use = descriptorsFor(tunnel);
  SysResult made = openGivingWayToLingering(SOCK_STREAM, use, "localConnect");
  int fd = static_cast<int>(made.rc);
  if (fd == -1) {
    logConnectorErrorF(MSG_ENGINE_SOCKET_FAILED, "localConnect", "socket() failed. errno=%d [%s]",
                       made.err, std::strerror(made.err));
    return 0;
  }
  vc.localSocket = fd;
  setSocketTimeouts(fd, settings.serviceTimeout);
  if (settings.connectToQEV != 0 && service.serviceType == SERVICE_COMMAND)
    notifyProcessorNextQEVSession(vc, fd);
  if (service.serviceType <= SERVICE_LAST_BUILT_IN) {
    uint32_t announcedHost = 0;
    int announced = engineGlobalServiceAddress(service.serviceType, &announcedHost);
    if (announced != 0 && announced != service.port) {
      service.port = static_cast<uint16_t>(announced);
      service.ipAddress = announcedHost;
    }
  }
  if (tryConnect(fd, service)) {
    setSocketOptions(fd);
    return 1;
  }
  // The server did not answer: its companion's start and the retries take
  // seconds, which the tunnel's other circuits must not wait for.
  auto job = std::make_shared<LocalConnectJob>();
  job->service = service;
  job->service.ruleSet = nullptr; // the copy owns nothing
  job->service.listenSocket = -1;
  job->fd = fd;
  vc.localSocket = -1;
  job->notify = tunnel != nullptr && service.serviceType != SERVICE_TTY_LIST;
  job->commandPort = tunnel != nullptr ? getCommandServiceLocalPort(*tunnel) : 0;
  if (tunnel != nullptr && startConnectHelper(vc, job, use))
    return 2;
  if (use == DescriptorFor::UnprovenPeer)
    return 0; // its thread never waits out the retries of a tunnel not yet authorized
  // No helper: the same steps on this thread.
  int ok = runConnectRetries(*job);
  vc.localSocket = job->fd;
  job->fd = -1;
  if (ok != 0)
    setSocketOptions(vc.localSocket);
  return ok;
}

int bindAndOpenLocal(VCRec &vc, TunnelRec &tunnel, int number, ServiceRec &service,
                     int &nothingToAccept) {
  nothingToAccept = 0;
  if (vc.service != nullptr)
    return 0;
  vc.service = &service;
  setVCState(vc, VC_STATE_OPENING);
  vc.vcNumber = static_cast<uint16_t>(number);
  vc.localSocket = -1;
  vc.pauseAsked = 0;
  vc.htmlWorkHose.reset();
  vc.tunnel = &tunnel;
  vc.ruleSet = engineCopyFilterRuleSet(service.ruleSet);
  if (initHose(vc.inHose, kHoseInitialSize, number) == 0 ||
      initHose(vc.outHose, kHoseInitialSize, number) == 0)
    return 0;
  if (number != 0) {
    int ok = 1;
    if (service.mode == SERVICE_MODE_LISTEN)
      ok = localAccept(vc, nothingToAccept);
    else if (service.mode == SERVICE_MODE_CONNECT)
      ok = localConnect(vc);
    if (ok == 0)
      return 0;
    if (ok == 2) // connecting on a helper thread; the socket comes later
      return 1;
    if (vc.localSocket == -1 || vc.localSocket > kMaxSelectFd) {
      logConnectorErrorF(MSG_ENGINE_FD_OVERFLOW, "allocVC",
                         "Maximum FD overflow: %d greater than %d", vc.localSocket, kMaxSelectFd);
      return 0;
    }
  }
  if (service.mode == SERVICE_MODE_LISTEN) {
    setHoseHead(vc.inHose, TP_OPEN_VC, 1);
    std::byte type{service.serviceType};
    return sendTransportPacket(tunnel.conn, headOf(vc.inHose), &type);
  }
  return 1;
}

} // namespace

const char *vcStateName(int state) {
  static constexpr const char *kNames[] = {"FREE", "OPENING", "OPEN", "PAUSED", "CLOSING"};
  return state >= 0 && state <= VC_STATE_CLOSING ? kNames[state] : "INVALID";
}

void setVCState(VCRec &vc, VCState next) {
  if (next > VC_STATE_CLOSING)
    return;
  CONN_TRACE(8, MSG_TUNNEL_NOTICE, "vc %d: state %s -> %s", vc.vcNumber, vcStateName(vc.state),
             vcStateName(next));
  vc.state = next;
}

int acceptRestLeftMs(const TunnelRec &tunnel, int64_t now) {
  if (tunnel.acceptsRestUntilMs == 0 || now >= tunnel.acceptsRestUntilMs)
    return -1;
  return static_cast<int>(std::min(tunnel.acceptsRestUntilMs - now, kAcceptRestMs));
}

bool closeCodeCutsStream(int code) {
  return code != VC_CLOSE_NONE && code != VC_CLOSE_LOCAL_END &&
         !(code >= VC_CLOSE_NOT_AUTHENTICATED && code <= VC_CLOSE_DENY_SSH);
}

namespace {

// Closes the circuit's local socket without waiting for it. In the loop, or
// with bytes owed, a cut or an end not yet decided, the socket leaves with
// what its out-hose holds for the keeper of lingering sockets (lingering.h):
// a close while the application's bytes wait unread would reset the
// connection and throw away what it has not taken, the out-hose may hold
// more than the socket takes now, and a cut is told only after the bytes.
// |decided|: whether the stream's end is known now (vc.cut says how).
void closeCircuitSocket(VCRec &vc, bool decided) {
  if (!isSocket(vc.localSocket)) {
    closeSocketRef(vc.localSocket);
    return;
  }
  TunnelRec *tunnel = vc.tunnel;
  if (tunnel != nullptr &&
      (tunnel->conn.buffered != 0 || vc.outHose.amount > 0 || vc.cut || !decided)) {
    vc.lingerTicket = lingerSocket(vc.localSocket, vc.outHose, decided, vc.cut, *tunnel);
    vc.localSocket = -1;
    return;
  }
  if (vc.cut || vc.outHose.amount > 0) {
    resetSocketRef(vc.localSocket);
    return;
  }
  setResettingClose(vc.localSocket, false);
  closeSocketRef(vc.localSocket);
}

} // namespace

void closeVCSocket(VCRec &vc) { closeCircuitSocket(vc, true); }

void dropStreamBytes(VCRec &vc, size_t bytes) {
  if (bytes == 0)
    return;
  vc.dropped += bytes;
  vc.cut = true;
}

int answerPeerClose(VCRec &vc, TransportConn &conn, int code) {
  vc.answerOwedMs = 0;
  // What our own application sent and has not gone out is thrown away with
  // the circuit: a paused circuit's socket is never read, so that can be
  // megabytes. Its stream is cut, and so is the far one: the answer says so.
  dropStreamBytes(vc, vc.inHose.amount + unreadLocalBytes(vc));
  emptyHose(vc.inHose);
  char text[128];
  if (vc.dropped > 0) {
    std::snprintf(text, sizeof text, "%zu bytes of the stream were dropped at its close.",
                  vc.dropped);
    return stopVC(vc, conn, 0, kDroppedCloseCode, text);
  }
  if (closeCodeCutsStream(code)) {
    vc.cut = true;
    formatCloseMessage(vc.tunnel, vc.service, text, 1, 1);
    return stopVC(vc, conn, 0, code, text);
  }
  return stopVC(vc, conn, 0, 0, nullptr);
}

void answerOwedClose(VCRec &vc, TransportConn &conn, int code) {
  if (vc.answerOwedMs == 0)
    return;
  (void)answerPeerClose(vc, conn, code);
  freeVC(vc);
}

int64_t followOwedAnswer(VCRec &vc, TransportConn &conn, int64_t now) {
  if (vc.answerOwedMs == 0)
    return 0;
  if (!isSocket(vc.localSocket) || vc.dropped > 0) {
    answerOwedClose(vc, conn, VC_CLOSE_NONE);
    return 0;
  }
  if (!vc.farEndPassed && vc.outHose.amount == 0) {
    // The far application's end follows its last byte; ours may answer
    // it, and has the quiet bound from now to do so.
    (void)::shutdown(vc.localSocket, SHUT_WR);
    vc.farEndPassed = true;
    vc.quietFromMs = now;
  }
  if (now < vc.quietFromMs + kAnswerQuietMs)
    return vc.quietFromMs + kAnswerQuietMs;
  answerOwedClose(vc, conn, VC_CLOSE_NONE);
  return 0;
}

void takeLocalEndAfterClose(VCRec &vc, TransportConn &conn) {
  if (vc.answerOwedMs == 0 || !isSocket(vc.localSocket))
    return;
  // A look, not a read: what the application sent is counted as dropped by
  // the answer, and the keeper takes the rest.
  std::byte first;
  ssize_t r = ::recv(vc.localSocket, &first, 1, MSG_PEEK | MSG_DONTWAIT);
  if (r >= 0)
    answerOwedClose(vc, conn, VC_CLOSE_NONE); // its end, or its first byte
  else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
    answerOwedClose(vc, conn, VC_CLOSE_LOCAL_ERROR); // its socket failed
}

size_t unreadLocalBytes(const VCRec &vc) {
  int unread = 0;
  if (!isSocket(vc.localSocket) || ::ioctl(vc.localSocket, FIONREAD, &unread) != 0 || unread < 0)
    return 0;
  return static_cast<size_t>(unread);
}

int allocVC(VCRec &vc, TunnelRec &tunnel, int number, ServiceRec &service) {
  int nothing = 0;
  return bindAndOpenLocal(vc, tunnel, number, service, nothing);
}

int allocVCForAccept(VCRec &vc, TunnelRec &tunnel, int number, ServiceRec &service,
                     int &nothingToAccept) {
  return bindAndOpenLocal(vc, tunnel, number, service, nothingToAccept);
}

int startVC(VCRec &vc, TunnelRec &tunnel) {
  if (vc.state != VC_STATE_OPENING || vc.service == nullptr)
    return 0;
  setVCState(vc, VC_STATE_OPEN);
  bool connecting = vc.service->mode == SERVICE_MODE_CONNECT;
  if (connecting) {
    setHoseHead(vc.inHose, TP_VC_OPENED, 0);
    if (sendTransportPacket(tunnel.conn, headOf(vc.inHose), nullptr) == 0)
      return 0;
  }
  engineInstallStreamFilters(tunnel, vc);
  if (connecting && vc.service != nullptr)
    engineReportServiceActivity(tunnel, vc, 1);
  return 1;
}

int stopVC(VCRec &vc, TransportConn &conn, int asRequest, int code, const char *text) {
  if (vc.state == VC_STATE_OPENING || vc.state == VC_STATE_OPEN || vc.state == VC_STATE_PAUSED) {
    setVCState(vc, VC_STATE_CLOSING);
    // A close that says the stream was cut cuts it here too.
    if (asRequest != 0 && closeCodeCutsStream(code))
      vc.cut = true;
    // Nothing here waits for the application: what it is still owed leaves
    // with its socket for the keeper of lingering sockets. A close we answer
    // is decided now. One we ask for is decided once the peer answers it, and
    // until then the peer may still send: after a normal end (its application
    // may read on after ending its side) the socket stays in the circuit, so
    // that those bytes reach it rather than being dropped; it leaves with the
    // answer. A cut one leaves at once.
    if (asRequest == 0 || vc.cut)
      closeCircuitSocket(vc, asRequest == 0);
  }
  while (vc.inHose.amount > 0)
    if (sendAppData(vc, conn) == 0)
      break;
  std::byte payload[1100];
  size_t length = 0;
  if (text != nullptr) {
    std::string_view view(text, ::strnlen(text, sizeof payload - 5));
    length = encodeClosePayload(payload, code, view);
  }
  setHoseHead(vc.inHose, asRequest != 0 ? TP_CLOSE_VC : TP_VC_CLOSED,
              static_cast<uint16_t>(length));
  if (asRequest != 0 && vc.closeSentMs == 0) {
    vc.closeSentMs = monotonicMs();
    // A stop from now on waits for this answer, also before the loop's next
    // pass publishes what its closes await (only this thread writes it).
    if (vc.tunnel != nullptr) {
      std::atomic<int64_t> &due = vc.tunnel->answersDueMs;
      int64_t at = closeAnswerDueMs(*vc.tunnel, vc.closeSentMs);
      if (due.load(std::memory_order_relaxed) < at)
        due.store(at, std::memory_order_relaxed);
    }
  }
  return sendTransportPacket(conn, headOf(vc.inHose), length > 0 ? payload : nullptr);
}

int clearVC(VCRec &vc) {
  if (vc.service == nullptr && vc.state == VC_STATE_FREE)
    return 0;
  TunnelRec *tunnel = vc.tunnel;
  if (vc.service != nullptr && vc.service->mode == SERVICE_MODE_CONNECT && tunnel != nullptr)
    engineReportServiceActivity(*tunnel, vc, 0);
  int dynamicType = -1;
  if (vc.service != nullptr && vc.service->serviceType > SERVICE_LAST_BUILT_IN && tunnel != nullptr)
    dynamicType = vc.service->serviceType;
  setVCState(vc, VC_STATE_FREE);
  vc.service = nullptr;
  vc.tunnel = nullptr;
  vc.ruleSet = nullptr;
  if (dynamicType >= 0)
    releaseDynamicService(*tunnel, dynamicType);
  cancelLocalConnect(vc);
  closeVCSocket(vc);
  // The circuit's end is known now: its socket, if it lingers, ends cleanly
  // unless the stream was cut (a cutting close, bytes dropped, the tunnel's end).
  decideLingering(vc.lingerTicket, vc.cut);
  vc.lingerTicket = 0;
  resetHose(&vc.inHose);
  resetHose(&vc.outHose);
  vc.burstContinues = false;
  vc.heldSince = 0;
  vc.cut = false;
  vc.dropped = 0;
  vc.closeSentMs = 0;
  vc.answerOwedMs = 0;
  vc.quietFromMs = 0;
  vc.farEndPassed = false;
  return 1;
}

int freeVC(VCRec &vc) {
  if (vc.service == nullptr && vc.state == VC_STATE_FREE)
    return 0;
  // A socket still in the circuit leaves with what its out-hose holds first.
  closeVCSocket(vc);
  destroyHose(&vc.inHose);
  destroyHose(&vc.outHose);
  engineFreeFilterRuleSet(vc.ruleSet);
  vc.ruleSet = nullptr;
  vc.htmlWorkHose.reset();
  return clearVC(vc);
}

void freeAllVCs(TunnelRec &tunnel) {
  if (!tunnel.vcTable)
    return;
  // The tunnel ends: a circuit still open here was cut.
  for (uint32_t i = 0; i < tunnel.vcCount; ++i) {
    tunnel.vcTable[i].cut = tunnel.vcTable[i].service != nullptr;
    freeVC(tunnel.vcTable[i]);
  }
}

VCRec *findVCByServiceType(TunnelRec &tunnel, uint8_t serviceType) {
  if (!tunnel.vcTable)
    return nullptr;
  for (uint32_t i = 0; i < tunnel.vcCount; ++i) {
    VCRec &vc = tunnel.vcTable[i];
    if (vc.service != nullptr && vc.service->serviceType == serviceType)
      return &vc;
  }
  return nullptr;
}

void releaseDynamicService(TunnelRec &tunnel, int index) {
  if (!tunnel.serviceTable || !tunnel.vcTable || index <= 1 ||
      static_cast<uint32_t>(index) >= tunnel.serviceCount)
    return;
  ServiceRec &entry = tunnel.serviceTable[index];
  for (uint32_t i = 0; i < tunnel.vcCount; ++i)
    if (tunnel.vcTable[i].service == &entry)
      return;
  if (entry.wellKnownPort == 80 || entry.wellKnownPort == 443 || entry.wellKnownPort == 31800)
    return;
  closeSocketRef(entry.listenSocket);
  entry.programId = -1;
  entry.ownerId = 0;
  entry.serviceType = SERVICE_CONNECT;
  entry.port = 0;
  entry.ipAddress = 0;
  entry.wellKnownPort = 0;
  entry.name.clear();
  engineFreeFilterRuleSet(entry.ruleSet);
  entry.ruleSet = nullptr;
}

void formatCloseMessage(const TunnelRec *tunnel, const ServiceRec *service, std::span<char> buffer,
                        int reading, int error) {
  if (buffer.empty())
    return;
  TunnelSettingsRec defaults;
  const TunnelSettingsRec &s = tunnel != nullptr ? tunnel->settings : defaults;
  const char *name = "(type unknown)";
  if (service != nullptr && !service->name.empty())
    name = service->name.c_str();
  else if (service != nullptr && service->displayName != nullptr && *service->displayName != '\0')
    name = service->displayName;
  const char *direction = reading != 0 ? "reading from" : "writing to";
  const char *whose = s.connectToQEV != 0    ? kProductName
                      : s.listenForQEV != 0  ? "Orvanta Dumaren"
                      : s.connectorType == 1 ? "remote access client"
                                             : "remote access server";
  const char *kind = s.connectToQEV != 0 || s.listenForQEV != 0 ? "service" : "application";
  // The name is cut (a registered one may be long), so that even every
  // circuit closing at once owes the peer little (kOwedOutputBound).
  if (error != 0)
    std::snprintf(buffer.data(), buffer.size(), "Error %s the %.*s %s %s.", direction,
                  kCloseTextNameMax, name, whose, kind);
  else
    std::snprintf(buffer.data(), buffer.size(), "Connection closed (%s) by the %.*s %s %s.",
                  direction, kCloseTextNameMax, name, whose, kind);
}

uint32_t getCommandServiceLocalPort(TunnelRec &tunnel) {
  if (tunnel.cmdSvcLocalPort != 0)
    return tunnel.cmdSvcLocalPort;
  VCRec *vc = findVCByServiceType(tunnel, 1);
  if (vc == nullptr || !isSocket(vc->localSocket))
    return 0;
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(vc->localSocket, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
    return 0;
  tunnel.cmdSvcLocalPort = ntohs(addr.sin_port);
  return tunnel.cmdSvcLocalPort;
}

void addLocalConnectWaits(const TunnelRec &tunnel, std::span<const uint8_t> circuits,
                          std::vector<pollfd> &fds) {
  if (!tunnel.vcTable)
    return;
  for (uint8_t n : circuits) {
    const VCRec &vc = tunnel.vcTable[n];
    if (vc.connectJob)
      fds.push_back({vc.connectJob->wakeFd, POLLIN, 0});
  }
}

int takeLocalConnect(VCRec &vc, int &finished) {
  finished = 0;
  if (!vc.connectJob || vc.connectJob->done.load(std::memory_order_acquire) == 0)
    return 0;
  finished = 1;
  std::shared_ptr<LocalConnectJob> job = std::move(vc.connectJob);
  closeVCSocket(vc);
  vc.localSocket = job->fd;
  job->fd = -1;
  if (job->result == 0)
    return 0;
  if (vc.localSocket > kMaxSelectFd) {
    logConnectorErrorF(MSG_ENGINE_FD_OVERFLOW, "allocVC", "Maximum FD overflow: %d greater than %d",
                       vc.localSocket, kMaxSelectFd);
    return 0;
  }
  setSocketOptions(vc.localSocket);
  return 1;
}

void cancelLocalConnect(VCRec &vc) {
  if (!vc.connectJob)
    return;
  {
    std::lock_guard<std::mutex> lock(vc.connectJob->mutex);
    vc.connectJob->cancelled = true;
  }
  vc.connectJob->wake.notify_all();
  vc.connectJob.reset();
}
