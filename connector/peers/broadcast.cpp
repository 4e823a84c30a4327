// connector/peers/broadcast.cpp — broadcast discovery; see broadcast.h.
//
// The thread waits with poll() on the socket and on an eventfd. Shutdown
// writes the eventfd, so the thread leaves at once even while type-20
// answers wait for their delay; the answers wait in a list, never in a
// sleep, so one query cannot hold up the next.
//
//   start: socket, bind -> host-up -> own-host check -> loop
//   loop:  due type-20 answers -> poll(socket, eventfd, until next due)
//          -> read every waiting datagram -> serve each
//   end:   (eventfd, or the socket fails) close socket and eventfd once
#include "connector/peers/broadcast.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ifaddrs.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "connector/base/connector_log.h"
#include "connector/base/connector_settings.h"
#include "utils/common/errno_text.h"
#include "utils/common/host_identity.h"
#include "utils/common/identity.h"
#include "utils/common/msg_codes.h"
#include "utils/common/sockets.h"
#include "utils/common/threads.h"
#include "utils/messaging/wire_order.h"

namespace {

constexpr char kNoLocalUser[] = "None Logged-In";
// Datagrams read per wake-up before the due answers are looked at again.
constexpr int kDatagramsPerWake = 64;
constexpr size_t kHelpStatusWords = 3;
constexpr int kHelpStatusTexts = 6;

// broadcastMutex guards socket, wake, threadRunning, threadId and
// shutdownDone; stopRequested is written under it. The loop reads its own
// copy of the socket: only the thread closes it, so the copy stays valid while
// the thread runs.
struct BroadcastState {
  std::mutex mutex;
  std::condition_variable ended;
  int socket = -1; // broadcastSocket
  int wake = -1;   // eventfd that ends the loop's wait
  bool threadRunning = false;
  pthread_t threadId{};
  // Set once host-down is on its way; the loop reads it without the lock.
  std::atomic<bool> stopRequested{false};
  bool shutdownDone = false;
  std::atomic<uint16_t> managerPort{0};
  std::atomic<uint32_t> managerAddress{kLoopbackAddressNum};
  std::atomic<uint16_t> helpPort{0};
  // Test seams.
  std::atomic<BroadcastSendFn> sendHook{nullptr};
  std::atomic<uint32_t> target{INADDR_BROADCAST};
  std::atomic<uint16_t> targetPort{0}; // 0: transportPort
  std::atomic<int (*)()> draw{nullptr};
};
BroadcastState &state() {
  static auto *s = new BroadcastState; // never destroyed: the exit path runs beside the thread
  return *s;
}

int64_t monotonicMs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

sockaddr_in makeAddress(uint32_t address, uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(address);
  to.sin_port = htons(port);
  return to;
}

// Every datagram leaves here. Once host-down is on its way nothing else is
// sent, not even a due answer: that is no failure, and nothing is logged.
int sendPacket(int sock, const sockaddr_in &to, const CmdPacketRec &packet) {
  if (packet.head.type != CMD_HOST_DOWN && state().stopRequested.load())
    return 1;
  if (BroadcastSendFn hook = state().sendHook.load(); hook != nullptr)
    return hook(sock, to, packet);
  if (sock == -1)
    return 0;
  return sendToCmdPacket(sock, to, packet);
}

uint16_t transportPort() { return static_cast<uint16_t>(getTransportPort()); }

// Where host-up and host-down go.
uint16_t announcePort() {
  const uint16_t port = state().targetPort.load();
  return port != 0 ? port : transportPort();
}

void trace(const char *text, uint32_t type, size_t length, const sockaddr_in &source) {
  if (getDebugMode() <= 0)
    return;
  char from[INET_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET, &source.sin_addr, from, sizeof from);
  logConnectorErrorF(MSG_BROADCAST_TRACE, "doBroadcastPackets",
                     "%s: type %u, %zu bytes, from %s:%u.", text, type, length, from,
                     unsigned(ntohs(source.sin_port)));
}

// The identity words and texts of this host, read from the cached identity.
struct IdentityParts {
  HostIdentityRec record;
  HostIdentityTextsRec texts;
};
IdentityParts currentIdentity() {
  IdentityParts id;
  getHostIdentity(&id.record, &id.texts, kIdentityMajor, kIdentityMinor, kIdentityPatch,
                  kIdentitySuffix);
  return id;
}

int prepareNewPacketSocket() {
  int sock = createPacketSock();
  if (sock == -1)
    return -1;
  sockaddr_in bindAddress{};
  std::optional<std::string> host = getTransportHostCopy();
  if (fillSockAddrInet(&bindAddress, host ? host->c_str() : nullptr, transportPort(), INADDR_ANY,
                       1) != 1) {
    logErrnoText("prepareNewPacketSocket",
                 "RC Connector could not determine the listening interface for broadcast "
                 "packets.",
                 MSG_BROADCAST_SETUP_FAILED);
    return destroyPacketSock(sock);
  }
  if (SysResult r = bindSocket(sock, bindAddress); r.rc == -1) {
    errno = r.err;
    logErrnoText("prepareNewPacketSocket", "Connector failed to bind broadcast socket.",
                 MSG_BROADCAST_SETUP_FAILED);
    return destroyPacketSock(sock);
  }
  return sock;
}

// Whether the host's interface list can be read: the own-host test needs it.
bool interfacesReadable() {
  ifaddrs *list = nullptr;
  if (::getifaddrs(&list) != 0)
    return false;
  ::freeifaddrs(list);
  return true;
}

void sendHostConfigReply(BroadcastLoopRec &loop, const sockaddr_in &to) {
  buildHostIdentityPacket(&loop.packet, CMD_HOST_CONFIG_REPLY);
  if (sendPacket(loop.sock, to, loop.packet) != 1)
    logConnectorError(MSG_BROADCAST_SEND_FAILED, "doBroadcastPackets",
                      "Connector failed to send host config reply packet.");
}

// One reply per registered tunnel, each from a copy of the tunnel's public
// fields taken under the registry lock: the reply is built and sent after
// the lock is left, so a tunnel that ends meanwhile is never read.
void sendActiveConnReplies(BroadcastLoopRec &loop, const sockaddr_in &to, int64_t nowMs) {
  const uint32_t address = ntohl(to.sin_addr.s_addr);
  int cursor = 0;
  while (cursor != -1) {
    TunnelPublicInfo info;
    if (getNextConnectTunnel(cursor, &info) == nullptr)
      continue;
    if (takeReplyBudget(loop.budget, address, nowMs) != 1) {
      trace("Connection replies cut at the reply limit", CMD_ACTIVE_CONN_REPLY, 0, to);
      return;
    }
    buildActiveConnReply(&loop.packet, info, ::time(nullptr));
    if (sendPacket(loop.sock, to, loop.packet) != 1) {
      logConnectorError(MSG_BROADCAST_CONN_REPLY_FAILED, "doBroadcastPackets",
                        "Connector failed to send active connection reply packet(s).");
      return;
    }
  }
}

void queueConfigReply(BroadcastLoopRec &loop, const sockaddr_in &to, int64_t nowMs) {
  if (loop.pending.size() >= kMaxPendingReplies) {
    trace("Host query dropped, too many answers waiting", CMD_HOST_CONFIG_REQUEST, 0, to);
    return;
  }
  int (*draw)() = state().draw.load();
  const int steps = (draw != nullptr ? draw() : std::rand()) % kRequestDelaySteps;
  loop.pending.push_back({nowMs + int64_t{std::abs(steps)} * kRequestDelayStepMs, to});
}

} // namespace

// ---------------------------------------------------------------------------
// Builders.

void buildHostIdentityPacket(CmdPacketRec *packet, uint32_t type) {
  if (packet == nullptr)
    return;
  const IdentityParts id = currentIdentity();
  const HostIdentityTextsRec &t = id.texts;
  std::array<uint32_t, 7> words{5};
  for (size_t i = 0; i < 6; ++i)
    words[i + 1] = uint32_t(id.record.words[i]);
  const std::array<const char *, 5> texts = {t.hostIdentifier, t.description, t.systemName,
                                             t.release, t.version};
  *packet = CmdPacketRec{};
  fillCmdPacket(packet, type, words, texts);
}

void buildActiveConnReply(CmdPacketRec *packet, const TunnelPublicInfo &tunnel, time_t now) {
  if (packet == nullptr)
    return;
  const IdentityParts id = currentIdentity();
  const HostIdentityTextsRec &t = id.texts;
  const auto created = static_cast<uint32_t>(tunnel.creationTime);
  std::array<uint32_t, 10> words{5, tunnel.hostPermissions, created,
                                 static_cast<uint32_t>(now - tunnel.creationTime)};
  for (size_t i = 0; i < 6; ++i)
    words[i + 4] = uint32_t(id.record.words[i]);
  char user[255] = {};
  char host[255] = {};
  char addresses[255] = {};
  getLocalUserName(user, sizeof user);
  getLocalHostName(host, sizeof host);
  getLocalIPAddresses(addresses, sizeof addresses);
  const std::array<const char *, 11> texts = {t.hostIdentifier,
                                              t.description,
                                              t.systemName,
                                              t.release,
                                              t.version,
                                              tunnel.remoteUser.c_str(),
                                              tunnel.peerHost.c_str(),
                                              tunnel.peerAddress.c_str(),
                                              user[0] != '\0' ? user : kNoLocalUser,
                                              host,
                                              addresses};
  *packet = CmdPacketRec{};
  fillCmdPacket(packet, CMD_ACTIVE_CONN_REPLY, words, texts);
}

void buildHostConfigChange(CmdPacketRec *packet, uint32_t receivedType, uint32_t address,
                           uint16_t port) {
  if (packet == nullptr)
    return;
  const std::array<uint32_t, 3> words = {receivedType, address, port};
  *packet = CmdPacketRec{};
  fillCmdPacket(packet, CMD_HOST_CONFIG_CHANGE, words, std::span<const char *const>{});
}

int readBroadcastDatagram(std::span<const std::byte> received, size_t datagramLength,
                          BroadcastDatagramRec *out) {
  if (out == nullptr || datagramLength < kCmdHeadSize || datagramLength > kCmdPacketSize ||
      received.size() != datagramLength)
    return 0;
  const uint32_t length = getBE32(received, 4);
  if (size_t{length} != datagramLength - kCmdHeadSize)
    return 0;
  out->type = getBE32(received, 0);
  out->payload = received.subspan(kCmdHeadSize);
  return 1;
}

int buildHelpStatusForward(CmdPacketRec *packet, const BroadcastDatagramRec &received,
                           uint32_t address, uint16_t port) {
  if (packet == nullptr || received.type < CMD_HELP_STATUS_1 || received.type > CMD_HELP_STATUS_3 ||
      received.payload.size() < 4 * kHelpStatusWords)
    return 0;
  std::array<uint32_t, 6> words = {getBE32(received.payload, 0),
                                   getBE32(received.payload, 4),
                                   getBE32(received.payload, 8),
                                   received.type,
                                   address,
                                   port};
  // The texts are copied out of the received payload first: the writer cuts
  // each to its share of the room and the received bytes must stay intact
  // while it does.
  std::array<std::string, kHelpStatusTexts> copies;
  std::array<const char *, kHelpStatusTexts> texts{};
  for (int n = 1; n <= kHelpStatusTexts; ++n) {
    std::optional<std::string_view> text = findCmdText(received.payload, 4 * kHelpStatusWords, n);
    if (text)
      copies[size_t(n - 1)].assign(text->substr(0, kCmdTextCut));
    texts[size_t(n - 1)] = copies[size_t(n - 1)].c_str();
  }
  *packet = CmdPacketRec{};
  fillCmdPacket(packet, CMD_HELP_STATUS_FORWARD, words, texts);
  return 1;
}

int isOwnHostAddress(uint32_t address) {
  if ((address >> 24) == 127)
    return 1;
  ifaddrs *list = nullptr;
  if (::getifaddrs(&list) != 0)
    return 0;
  int own = 0;
  for (ifaddrs *i = list; i != nullptr && own == 0; i = i->ifa_next)
    if (i->ifa_addr != nullptr && i->ifa_addr->sa_family == AF_INET &&
        ntohl(reinterpret_cast<const sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr) == address)
      own = 1;
  ::freeifaddrs(list);
  return own;
}

int takeReplyBudget(ReplyBudgetRec &budget, uint32_t address, int64_t nowMs) {
  constexpr int64_t kWindowMs = 1000;
  if (nowMs - budget.windowStartMs >= kWindowMs || nowMs < budget.windowStartMs) {
    budget.windowStartMs = nowMs;
    budget.used = 0;
  }
  auto *end = budget.sources.begin() + budget.sourceCount;
  auto *source = std::find_if(budget.sources.begin(), end,
                              [address](const auto &s) { return s.address == address; });
  if (source == end) {
    if (budget.sourceCount < budget.sources.size()) {
      ++budget.sourceCount;
    } else {
      // Full: the source whose window began longest ago gives way.
      source = std::min_element(budget.sources.begin(), end, [](const auto &a, const auto &b) {
        return a.windowStartMs < b.windowStartMs;
      });
    }
    *source = ReplyBudgetRec::Source{address, nowMs, 0};
  }
  if (nowMs - source->windowStartMs >= kWindowMs || nowMs < source->windowStartMs) {
    source->windowStartMs = nowMs;
    source->used = 0;
  }
  if (source->used >= kRepliesPerSourcePerSecond || budget.used >= kRepliesPerSecond)
    return 0;
  ++source->used;
  ++budget.used;
  return 1;
}

// ---------------------------------------------------------------------------
// Serving datagrams.

void handleBroadcastDatagram(BroadcastLoopRec &loop, std::span<const std::byte> received,
                             size_t datagramLength, const sockaddr_in &source, int64_t nowMs) {
  BroadcastDatagramRec datagram;
  if (readBroadcastDatagram(received, datagramLength, &datagram) != 1) {
    trace("Malformed discovery datagram ignored", received.size() >= 4 ? getBE32(received, 0) : 0,
          datagramLength, source);
    return;
  }
  BroadcastState &s = state();
  const uint32_t from = ntohl(source.sin_addr.s_addr);
  const uint16_t fromPort = ntohs(source.sin_port);
  const uint32_t type = datagram.type;

  if ((type == CMD_HOST_CONFIG_REQUEST || type == CMD_HELP_NOTICE_1 || type == CMD_HELP_NOTICE_2) &&
      isOwnHostAddress(from) == 1) {
    if (type == CMD_HOST_CONFIG_REQUEST) {
      s.managerAddress.store(from);
      s.managerPort.store(fromPort);
    } else {
      s.helpPort.store(fromPort);
    }
  }

  switch (type) {
  case CMD_HOST_CONFIG_REQUEST:
    if (takeReplyBudget(loop.budget, from, nowMs) == 1)
      queueConfigReply(loop, source, nowMs);
    return;
  case CMD_HOST_CONFIG_QUERY:
    if (takeReplyBudget(loop.budget, from, nowMs) == 1)
      sendHostConfigReply(loop, source);
    return;
  case CMD_HOST_UP:
  case CMD_HOST_DOWN: {
    const uint16_t managerPort = s.managerPort.load();
    if (managerPort == 0)
      return;
    buildHostConfigChange(&loop.packet, type, from, fromPort);
    if (sendPacket(loop.sock, makeAddress(s.managerAddress.load(), managerPort), loop.packet) != 1)
      logConnectorError(MSG_BROADCAST_SEND_FAILED, "doBroadcastPackets",
                        "Connector failed to send host config change packet.");
    return;
  }
  case CMD_ACTIVE_CONN_REQUEST:
  case CMD_ACTIVE_CONN_QUERY:
    sendActiveConnReplies(loop, source, nowMs);
    return;
  case CMD_HELP_STATUS_1:
  case CMD_HELP_STATUS_2:
  case CMD_HELP_STATUS_3: {
    // Forwarded to the local manager once it is known; never to port 0.
    const uint16_t managerPort = s.managerPort.load();
    if (managerPort == 0)
      return;
    if (buildHelpStatusForward(&loop.forward, datagram, from, fromPort) != 1) {
      trace("Help status without its words ignored", type, datagramLength, source);
      return;
    }
    if (sendPacket(loop.sock, makeAddress(s.managerAddress.load(), managerPort), loop.forward) != 1)
      logConnectorError(MSG_BROADCAST_SEND_FAILED, "doBroadcastPackets",
                        "Connector failed to forward help status change packet.");
    return;
  }
  default:
    return;
  }
}

int sendDueReplies(BroadcastLoopRec &loop, int64_t nowMs) {
  int64_t next = -1;
  auto due = std::stable_partition(loop.pending.begin(), loop.pending.end(),
                                   [nowMs](const PendingReplyRec &r) { return r.dueMs > nowMs; });
  std::vector<PendingReplyRec> ready(due, loop.pending.end());
  loop.pending.erase(due, loop.pending.end());
  for (const PendingReplyRec &r : ready)
    sendHostConfigReply(loop, r.to);
  for (const PendingReplyRec &r : loop.pending)
    if (next == -1 || r.dueMs - nowMs < next)
      next = r.dueMs - nowMs;
  return static_cast<int>(next);
}

int sendHostIdentityPacket(int sock, uint32_t address, uint16_t port, uint32_t type,
                           CmdPacketRec *packet) {
  if (packet == nullptr)
    return 0;
  buildHostIdentityPacket(packet, type);
  return sendPacket(sock, makeAddress(address, port), *packet);
}

int sendCmdPacketFromService(uint32_t type, const ServiceRec *service, uint32_t word2,
                             uint32_t word1, const char *text4, const char *text5,
                             const char *text6) {
  if (service == nullptr)
    return 0;
  BroadcastState &s = state();
  // Under the lock: only the thread closes the socket, and it takes the lock
  // to do so. Once host-down is on its way there is no socket to send on.
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.socket == -1 || s.stopRequested.load())
    return 0;
  CmdPacketRec packet;
  const char *name = !service->name.empty() ? service->name.c_str() : service->displayName;
  fillBroadcastInfoPacket(&packet, word2, service->serviceType, word1, name, text4, text5, text6);
  packet.head.type = type;
  return sendPacket(s.socket, makeAddress(service->ipAddress, service->port), packet);
}

// ---------------------------------------------------------------------------
// The thread and its end.

namespace {

// Closes the socket and the eventfd once and marks the thread ended. Under
// broadcastMutex.
void endThreadLocked(BroadcastState &s) {
  s.socket = destroyPacketSock(s.socket);
  s.wake = closeFd(s.wake);
  s.threadRunning = false;
  s.threadId = pthread_t{};
  s.ended.notify_all();
}

void endThread() {
  BroadcastState &s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  endThreadLocked(s);
}

// Reads every waiting datagram (at most kDatagramsPerWake). false when the
// socket is shut down or broken.
bool readDatagrams(BroadcastLoopRec &loop) {
  std::array<std::byte, kCmdPacketSize> buffer{};
  for (int i = 0; i < kDatagramsPerWake && !state().stopRequested.load(); ++i) {
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    // MSG_TRUNC gives the datagram's real size, so an oversized one is seen
    // as such and never taken as its first 1250 bytes.
    ssize_t n = ::recvfrom(loop.sock, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC,
                           reinterpret_cast<sockaddr *>(&from), &fromLength);
    if (n == -1) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK)
        return true;
      if (err == EINTR || err == ECONNREFUSED || err == ECONNRESET)
        continue;
      errno = err;
      logErrnoText("doBroadcastPackets", "Packet recvfrom() error", MSG_CMD_UDP_RECV_ERROR);
      return false;
    }
    if (n == 0 && fromLength == 0)
      return false; // shut down: no sender
    const auto size = static_cast<size_t>(n);
    handleBroadcastDatagram(loop,
                            std::span<const std::byte>(buffer).first(std::min(size, buffer.size())),
                            size, from, monotonicMs());
  }
  return true;
}

} // namespace

void broadcastThreadEntry(void *) { doBroadcastPackets(); }

void doBroadcastPackets() {
  BroadcastState &s = state();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.stopRequested || s.threadRunning)
      return;
    s.threadRunning = true;
    s.threadId = ::pthread_self();
  }
  // The type-20 delays must not repeat another thread's draws.
  reseedThreadRandom();
  // Made before anything is announced, so the first answers need no lookup.
  (void)currentIdentity();
  char warm[255];
  getLocalIPAddresses(warm, sizeof warm);

  BroadcastLoopRec loop;
  loop.sock = prepareNewPacketSocket();
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.socket = loop.sock;
    s.wake = wake;
    if (s.stopRequested) {
      endThreadLocked(s);
      return;
    }
  }

  const uint32_t target = s.target.load();
  if (sendHostIdentityPacket(loop.sock, target, announcePort(), CMD_HOST_UP, &loop.packet) != 1) {
    logConnectorError(MSG_BROADCAST_HOST_UP_FAILED, "doBroadcastPackets",
                      "Connector failed to send host up broadcast notification.");
    endThread();
    return;
  }
  if (!interfacesReadable()) {
    logConnectorError(MSG_BROADCAST_SETUP_FAILED, "doBroadcastPackets",
                      "RC Connector could not determine the IP address for the local system.");
    endThread();
    return;
  }

  while (!s.stopRequested.load()) {
    const int timeoutMs = sendDueReplies(loop, monotonicMs());
    pollfd fds[2] = {{loop.sock, POLLIN, 0}, {wake, POLLIN, 0}};
    const int ready = ::poll(fds, wake != -1 ? 2 : 1, timeoutMs);
    if (ready == -1) {
      if (errno == EINTR)
        continue;
      logErrnoText("doBroadcastPackets", "Packet poll() error", MSG_CMD_UDP_RECV_ERROR);
      break;
    }
    if (wake != -1 && fds[1].revents != 0)
      break;
    if (fds[0].revents != 0 && !readDatagrams(loop))
      break;
  }
  endThread();
}

void anyThreadBroadcastShutdown() {
  BroadcastState &s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  s.stopRequested.store(true);
  if (s.shutdownDone || s.socket == -1)
    return;
  s.shutdownDone = true;
  CmdPacketRec packet;
  if (sendHostIdentityPacket(s.socket, s.target.load(), announcePort(), CMD_HOST_DOWN, &packet) !=
      1)
    logConnectorError(MSG_BROADCAST_HOST_DOWN_FAILED, "anyThreadBroadcastShutdown",
                      "Connector failed to send host down broadcast notification.");
  if (s.threadRunning && ::pthread_equal(s.threadId, ::pthread_self()) != 0) {
    // Called from inside the loop (a fatal error on the way out): the loop
    // never resumes, so the socket is closed here.
    endThreadLocked(s);
    return;
  }
  const uint64_t one = 1;
  if (s.wake == -1 || ::write(s.wake, &one, sizeof one) != ssize_t(sizeof one))
    (void)::shutdown(s.socket, SHUT_RDWR); // wakes the poll just as well
  s.ended.wait_for(lock, std::chrono::milliseconds(kBroadcastStopWaitMs),
                   [&s] { return !s.threadRunning; });
}

uint16_t getBroadcastManagerPort() { return state().managerPort.load(); }

uint16_t getBroadcastHelpPort() { return state().helpPort.load(); }

int getBroadcastSocket() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().socket;
}

void setBroadcastSendHookForTest(BroadcastSendFn send) { state().sendHook.store(send); }

void setBroadcastTargetForTest(uint32_t address, uint16_t port) {
  state().target.store(address);
  state().targetPort.store(port);
}

void setBroadcastDrawForTest(int (*draw)()) { state().draw.store(draw); }

void resetBroadcastForTest() {
  BroadcastState &s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.stopRequested.store(false);
  s.shutdownDone = false;
  s.managerPort.store(0);
  s.managerAddress.store(kLoopbackAddressNum);
  s.helpPort.store(0);
}
