// connector/engine/forwarding.cpp — the forwarding loop and the data movers.
#include "connector/engine/forwarding.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <span>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "connector/base/connector_log.h"
#include "connector/base/process_state.h"
#include "connector/engine/engine_callbacks.h"
#include "connector/engine/hose.h"
#include "connector/engine/lingering.h"
#include "connector/engine/transport_packet.h"
#include "connector/engine/transport_receive.h"
#include "connector/engine/tunnel_registry.h"
#include "connector/engine/vc.h"
#include "utils/common/clock.h"
#include "utils/common/error_log.h"
#include "utils/common/msg_codes.h"
#include "utils/common/sockets.h"
#include "utils/common/tcp_path.h"

namespace {

// A circuit is read again once its in-hose has drained to this, so that
// every local read is a large one.
constexpr size_t kLocalReadLowWater = 16 * 1024;
constexpr int kNoTimeout = -1;
constexpr int kEndLoop = -2;
// Bounds the packets read from the tunnel in one pass, so that local clients
// and the other movers still get their turn under a steady stream. About an
// input buffer's worth: with many circuits the packets of one pass are spread
// over all of them, and each circuit's local write should still be a large one.
constexpr int kMaxReceivesPerPass = 256;
// A local write this large ends the pass's intake: the pass has done a
// record's worth of work for one circuit, and whatever waits behind it (a
// small message further on in the input, a local client's request) has its
// turn now instead of after up to kMaxReceivesPerPass packets of one stream.
constexpr size_t kIntakeEndingWrite = 16 * 1024;
// See receiveArrived: an intake that found the socket empty within this many
// packets ends there.
constexpr int kFewPackets = 4;
// How long the last packets framed before the tunnel ends may wait for the
// transport to take them.
constexpr int kFinalFlushMs = 1000;

bool listeningRole(const TunnelRec &t) {
  return (t.settings.connectorType == 0 && t.settings.swapTransportRole == 0) ||
         (t.settings.connectorType == 1 && t.settings.swapTransportRole != 0);
}

bool anyCentralServerMode(const TunnelSettingsRec &s) {
  return s.connectToQEV != 0 || s.listenForQEV != 0 || s.serialTunnelQEV != 0;
}

// Pause above 32768 bytes in the out-hose, resume at or below 16383; each
// once per episode.
void flowControlCircuit(VCRec &vc, TransportConn &conn) {
  // A circuit that asked to close takes what the peer sends until the answer:
  // a pause then would only leave more of its bytes unsent, to be dropped.
  if (vc.state == VC_STATE_CLOSING)
    return;
  if (vc.outHose.amount > kPauseThreshold && vc.pauseAsked == 0) {
    vc.pauseAsked = 1;
    (void)blockStreamAtRemote(vc, conn);
  } else if (vc.outHose.amount <= kResumeThreshold && vc.pauseAsked != 0) {
    vc.pauseAsked = 0;
    (void)unblockStreamAtRemote(vc, conn);
  }
}

bool servable(const VCRec &vc) {
  return vc.service != nullptr && isSocket(vc.localSocket) &&
         vc.service->priority < kPriorityCutOff;
}

// The choice of the circuit served in one slot, offered the candidates in
// number order: a lower priority value always wins (10 and above never);
// among equals the first circuit after the one served last, else the first
// from the start, so that a busy circuit cannot starve another of its
// priority.
struct TurnChoice {
  uint32_t after; // the circuit served last
  int best = 0;
  uint32_t bestPriority = kPriorityCutOff;
  bool bestAfter = false; // whether best lies after |after|
  // Whether circuit |n| is the best so far.
  bool offer(uint32_t n, uint32_t priority) {
    bool isAfter = n > after;
    if (priority < bestPriority || (priority == bestPriority && isAfter && !bestAfter)) {
      best = static_cast<int>(n);
      bestPriority = priority;
      bestAfter = isAfter;
      return true;
    }
    return false;
  }
};

// Whether one more packet of the largest size fits in the tunnel's output
// within one record: what is framed is decided when the socket can take it,
// not a record or more ahead.
bool outputRoom(const TransportConn &conn) {
  // On a slow link records fill whole segments, and a packet may end in the
  // next record: the output takes packets while it holds less than a record.
  if (slowLink(conn))
    return pendingTransportOutput(conn) < conn.recordSize;
  return pendingTransportOutput(conn) + kTransportHeadSize + kMaxDataPayload <= conn.recordSize;
}

// One pass's wait set: the transport first, then circuits and listeners, with
// the index of each circuit's and listener's entry (-1 when not waited on).
struct WaitSet {
  std::vector<pollfd> fds;
  int vcIndex[kVCCount];
  int listenerIndex[kServiceTableSize];
};

// The circuits bound when a pass begins, in number order. The pass walks these
// rather than the whole table: a circuit freed during the pass stays listed
// (every walk looks at its state again), one opened during the pass is listed
// from the next.
struct BoundCircuits {
  uint8_t number[kVCCount];
  size_t count = 0;
  std::span<const uint8_t> all() const { return {number, count}; }
};

// Whether some circuit holds data that may be framed.
bool framable(const TunnelRec &t, const BoundCircuits &bound) {
  return std::any_of(bound.all().begin(), bound.all().end(), [&](uint8_t n) {
    return t.vcTable[n].inHose.amount > 0 && servable(t.vcTable[n]);
  });
}

void listBoundCircuits(const TunnelRec &t, BoundCircuits &bound) {
  bound.count = 0;
  for (uint32_t n = 1; n < t.vcCount; ++n)
    if (t.vcTable[n].service != nullptr)
      bound.number[bound.count++] = static_cast<uint8_t>(n);
}

// Tells a stop by when the answers to the closes this tunnel asked for are
// due (closeAnswerDueMs; 0 when none is awaited).
void publishAnswersDue(TunnelRec &t, std::span<const uint8_t> circuits) {
  int64_t due = 0;
  for (uint8_t n : circuits) {
    const VCRec &vc = t.vcTable[n];
    if (vc.service != nullptr && vc.state == VC_STATE_CLOSING && vc.closeSentMs != 0)
      due = std::max(due, closeAnswerDueMs(t, vc.closeSentMs));
  }
  t.answersDueMs.store(due, std::memory_order_relaxed);
}

// Follows the answers this tunnel owes (followOwedAnswer): returns when the
// next one is due unless its application acts first (0: none owed).
int64_t followOwedAnswers(TunnelRec &t, std::span<const uint8_t> circuits) {
  int64_t next = 0, now = monotonicMs();
  for (uint8_t n : circuits) {
    VCRec &vc = t.vcTable[n];
    if (vc.service == nullptr || vc.answerOwedMs == 0)
      continue;
    if (int64_t at = followOwedAnswer(vc, t.conn, now); at != 0 && (next == 0 || at < next))
      next = at;
  }
  return next;
}

void flowControlCircuits(TunnelRec &t, std::span<const uint8_t> circuits) {
  for (uint8_t n : circuits)
    if (t.vcTable[n].service != nullptr)
      flowControlCircuit(t.vcTable[n], t.conn);
}

int noteCongestionOf(TunnelRec &t, std::span<const uint8_t> circuits) {
  t.congested = 0;
  for (uint8_t n : circuits) {
    const VCRec &vc = t.vcTable[n];
    if (vc.service != nullptr && isSocket(vc.localSocket) && vc.state == VC_STATE_OPEN &&
        vc.inHose.amount > kCongestionThreshold) {
      t.congested = 1;
      break;
    }
  }
  return t.congested;
}

void addWait(WaitSet &w, int fd, short events, int &slot) {
  slot = static_cast<int>(w.fds.size());
  w.fds.push_back({fd, events, 0});
}

bool hasEvent(const WaitSet &w, int slot, short mask) {
  return slot >= 0 && (w.fds[slot].revents & mask) != 0;
}

// Whether a circuit number is free. A circuit freed during the pass still
// counts as taken: its number is offered from the next pass.
bool vcFree(const TunnelRec &t, const BoundCircuits &bound) { return bound.count + 1 < t.vcCount; }

void logEnd(TunnelRec &t, int eventId, uint32_t mask) {
  if (!listeningRole(t) || mask == 0)
    return;
  char text[512];
  const char *address = t.peerAddress.empty() ? "unknown" : t.peerAddress.c_str();
  if (eventId == 101)
    std::snprintf(text, sizeof text, "New connection accepted from remote %s on port %d.", address,
                  t.peerPort);
  else
    std::snprintf(text, sizeof text, "Connection closed from remote %s on port %d.", address,
                  t.peerPort);
  engineReportTunnelEvent(t, mask, eventId, text);
}

// The checks at the top of a pass; false ends the loop.
bool continueForwarding(TunnelRec &t, const BoundCircuits &bound) {
  if (!t.vcTable || !t.serviceTable || (t.conn.ssl == nullptr && t.conn.fd < 0)) {
    logConnectorError(MSG_FORWARD_BAD_STRUCTURES, "continueForwarding",
                      "Internal error: bad structures in continueForwarding()");
    return false;
  }
  if (t.vcTable[0].service == nullptr) {
    logConnectorError(MSG_FORWARD_NO_COMMAND_CIRCUIT, "continueForwarding",
                      "No command circuit in continueForwarding()");
    return false;
  }
  if (t.conn.ssl != nullptr && SSL_is_init_finished(t.conn.ssl) == 0) {
    logConnectorError(MSG_FORWARD_TRANSPORT_CLOSED, "continueForwarding",
                      "Transport (SSL) connection closed in continueForwarding()");
    return false;
  }
  // A reload changes the verify and end-to-end timers of running tunnels
  // too; the rest of the settings stay as the tunnel started with them.
  if (t.followsReloads != 0)
    engineLoadSessionTimers(t.settings);
  if (t.appCircuitPresent == 0)
    return true;
  int boundCount = 0, appCircuits = 0;
  bool commandCircuit = false;
  auto count = [&](const VCRec &vc) {
    ++boundCount;
    commandCircuit = commandCircuit || vc.service->serviceType == SERVICE_COMMAND;
    if (vc.service->serviceType >= SERVICE_RFB)
      ++appCircuits;
  };
  count(t.vcTable[0]); // checked above: bound
  for (uint8_t n : bound.all())
    count(t.vcTable[n]);
  if (t.settings.connectorType == 1 && t.settings.perUserRunMode != 0 &&
      t.settings.connectToQEV == 0 && !commandCircuit) {
    closeServiceListeners(t.serviceTable.get(), t.serviceCount);
    for (uint32_t n = 1; n < t.vcCount; ++n) {
      VCRec &vc = t.vcTable[n];
      if (vc.state == VC_STATE_OPENING || vc.state == VC_STATE_OPEN || vc.state == VC_STATE_PAUSED)
        (void)stopVC(vc, t.conn, 1, VC_CLOSE_TUNNEL_CLOSED,
                     "Authorized remote control tunnel closed.");
    }
  }
  if (boundCount <= 1) {
    CONN_LOG(MSG_TUNNEL_NOTICE, "All application VCs closed in continueForwarding(), connector "
                                "exiting.");
    return false;
  }
  if (t.settings.endToEndCircuitPresent > 0) {
    int64_t now = monotonicMs();
    if (appCircuits > 0) {
      t.lastAppCircuitMs = now;
    } else if (now - t.lastAppCircuitMs > int64_t{t.settings.endToEndCircuitPresent} * 1000) {
      logConnectorErrorF(MSG_END_TO_END_TIMEOUT, "continueForwarding",
                         "The end-to-end circuit present time out expired with no application "
                         "connection after %d seconds.",
                         static_cast<int>((now - t.lastAppCircuitMs) / 1000));
      setExitStatus(MSG_END_TO_END_TIMEOUT);
      return false;
    }
  }
  return true;
}

void buildWaitSet(TunnelRec &t, const BoundCircuits &bound, WaitSet &w) {
  w.fds.clear();
  noteCongestionOf(t, bound.all());
  std::fill(std::begin(w.vcIndex), std::end(w.vcIndex), -1);
  std::fill(std::begin(w.listenerIndex), std::end(w.listenerIndex), -1);
  // While the peer leaves too much of what it made us owe untaken, its
  // packets (each may owe more) wait in the kernel, which then pushes back on
  // it.
  w.fds.push_back({t.conn.fd, static_cast<short>(owedOverBound(t.conn) ? 0 : POLLIN), 0});
  // Back-pressure: while the tunnel's output is over its bound no circuit
  // that holds data is read, and past its limit none at all (no closing
  // circuit adds its last data then); the loop waits for the transport
  // instead.
  bool outputFull = !outputRoom(t.conn);
  bool readNone = outputOverLimit(t.conn);
  for (uint8_t n : bound.all()) {
    VCRec &vc = t.vcTable[n];
    if (vc.service == nullptr)
      continue;
    if (!isSocket(vc.localSocket)) {
      if (vc.state == VC_STATE_CLOSING) // nowhere to write it
        dropStreamBytes(vc, vc.outHose.amount);
      emptyHose(vc.outHose);
      continue;
    }
    // A circuit with nothing waiting is read even then: what it brings (a
    // small message beside another circuit's bulk) is ready for its turn at
    // the next record, instead of waiting behind all the bulk already read.
    // One that owes an answer is watched for its application's end or
    // first byte, which its answer follows.
    short events = 0;
    if (!readNone && ((localReadAllowed(vc) && vc.inHose.amount <= kLocalReadLowWater &&
                       (!outputFull || vc.inHose.amount == 0)) ||
                      vc.answerOwedMs != 0))
      events |= POLLIN;
    if (vc.outHose.amount > 0 && localWriteDue(t, vc))
      events |= POLLOUT;
    // Circuits that are never served are never waited on either: their
    // readiness would wake every pass for nothing.
    if (vc.service->priority >= kPriorityCutOff)
      continue;
    if (events != 0)
      addWait(w, vc.localSocket, events, w.vcIndex[n]);
  }
  // While every circuit is taken a waiting client would wake each pass.
  bool room = vcFree(t, bound);
  if (room)
    t.listenersFull = 0;
  room = room && acceptRestLeftMs(t, monotonicMs()) < 0;
  for (uint32_t i = 0; room && i < t.serviceCount; ++i) {
    ServiceRec &s = t.serviceTable[i];
    if (s.mode == SERVICE_MODE_LISTEN && isSocket(s.listenSocket))
      addWait(w, s.listenSocket, POLLIN, w.listenerIndex[i]);
  }
  addLocalConnectWaits(t, bound.all(), w.fds); // their slots are never looked up
  // Output waits, or data that the bound kept out of it: either way the next
  // step is when the transport takes more.
  if (pendingTransportOutput(t.conn) > 0 || framable(t, bound))
    w.fds[0].events |= POLLOUT;
}

// The wait of this pass in ms, kNoTimeout, or kEndLoop.
int setAuthTimeout(TunnelRec &t) {
  const TunnelSettingsRec &s = t.settings;
  if (t.authorized == 0) {
    int64_t elapsed = monotonicMs() - t.authStartMs;
    int64_t window = int64_t{s.authorizationTimeout} * 1000;
    if (elapsed < window)
      return static_cast<int>(window - elapsed);
    CONN_TRACE(2, MSG_TUNNEL_NOTICE, "Timeout waiting for tunnel authorization from %s (%s) on %d.",
               t.peerHost.empty() ? "Unknown Computer Name" : t.peerHost.c_str(),
               t.peerAddress.empty() ? "Unknown Computer IP" : t.peerAddress.c_str(), t.peerPort);
    setExitStatus(MSG_AUTHORIZATION_TIMEOUT);
    return kEndLoop;
  }
  int seconds;
  if (anyCentralServerMode(s)) {
    if (s.qevVerifySessionFlag == 0)
      return kNoTimeout;
    seconds = s.qevVerifySessionTimeout == 0 ? 1 : s.qevVerifySessionTimeout;
  } else {
    if (s.directVerifySessionFlag == 0)
      return kNoTimeout;
    seconds = s.directVerifySessionTimeout == 0 ? 1 : s.directVerifySessionTimeout;
    if (s.endToEndCircuitPresent > 0 && s.endToEndCircuitPresent < seconds)
      seconds = s.endToEndCircuitPresent;
  }
  return static_cast<int>(std::min<int64_t>(int64_t{seconds} * 1000, 1 << 30));
}

void acceptLocalClients(TunnelRec &t, const WaitSet &w) {
  for (uint32_t i = 0; i < t.serviceCount; ++i) {
    ServiceRec &s = t.serviceTable[i];
    int slot = w.listenerIndex[i];
    // The listener must still be the descriptor that was waited on.
    if (!hasEvent(w, slot, POLLIN | POLLERR | POLLHUP) || s.listenSocket != w.fds[slot].fd ||
        s.mode != SERVICE_MODE_LISTEN)
      continue;
    int number = chooseVCNumber(t);
    if (number == 0) {
      if (t.listenersFull == 0)
        logConnectorError(MSG_VC_ALLOC_FAILED, "handleReadyConnections",
                          "Error all VCs are already in use.");
      t.listenersFull = 1;
      return;
    }
    VCRec &vc = t.vcTable[number];
    int nothing = 0;
    if (allocVCForAccept(vc, t, number, s, nothing) != 0) {
      t.appCircuitPresent = 1;
    } else {
      if (nothing == 0)
        logConnectorError(MSG_VC_ALLOC_FAILED, "handleReadyConnections",
                          "Error allocating VC for local accept()");
      freeVC(vc);
    }
  }
}

// Whether the next pass must not wait: the TLS library or the input buffer
// already holds a packet. Part of a record in the library is not enough: the
// rest comes with the socket's readiness, and going round for it would spin.
bool inputWaiting(const TunnelRec &t) {
  return (t.conn.ssl != nullptr && !t.conn.tlsPartialRecord && SSL_has_pending(t.conn.ssl) == 1) ||
         wholePacketBuffered(t.conn);
}

} // namespace

bool localWriteDue(const TunnelRec &t, const VCRec &vc) {
  if (vc.outHose.amount >= kLocalWriteBatch || !vc.burstContinues || !inputWaiting(t))
    return true;
  return vc.heldSince != 0 && t.intakes - vc.heldSince >= kMaxHeldIntakes;
}

int receiveArrived(TunnelRec &t) {
  bool touched[kVCCount] = {};
  uint8_t touchedList[kVCCount];
  size_t touchedCount = 0;
  int ok = 1;
  if (++t.intakes == 0)
    t.intakes = 1;
  t.conn.inputDrained = false;
  for (int i = 0; i < kMaxReceivesPerPass; ++i) {
    if (owedOverBound(t.conn))
      break; // the rest waits until the peer takes some of what we owe it
    // A read found nothing more only a few packets ago: another one before
    // the next wait would only meet "would block". After many packets more
    // has likely come in meanwhile, and reading on keeps the intake large.
    if (t.conn.inputDrained && i < kFewPackets && !wholePacketBuffered(t.conn))
      break;
    int handled = 0;
    if (recvZevkProData(t, &handled) == 0) {
      ok = 0;
      break;
    }
    if (handled == 0 || t.lastReceivedType != TP_APP_DATA || t.lastReceivedVC == 0)
      break;
    VCRec &vc = t.vcTable[t.lastReceivedVC];
    if (!servable(vc) || vc.outHose.amount == 0)
      continue;
    if (!touched[t.lastReceivedVC]) {
      touched[t.lastReceivedVC] = true;
      touchedList[touchedCount++] = static_cast<uint8_t>(t.lastReceivedVC);
    }
    if (vc.outHose.amount > kPauseThreshold) {
      size_t held = vc.outHose.amount;
      (void)writeAppLocalData(vc, t.conn);
      if (vc.service != nullptr)
        flowControlCircuit(vc, t.conn);
      // A slow local reader takes little: the intake goes on for the others.
      if (held - vc.outHose.amount >= kIntakeEndingWrite)
        break;
    }
  }
  for (size_t i = 0; ok != 0 && i < touchedCount; ++i) {
    VCRec &vc = t.vcTable[touchedList[i]];
    if (!servable(vc) || vc.outHose.amount == 0)
      continue;
    if (localWriteDue(t, vc))
      (void)writeAppLocalData(vc, t.conn);
    else if (vc.heldSince == 0)
      vc.heldSince = t.intakes;
  }
  return ok;
}

namespace {

// Frames data of the circuits into the tunnel's output while it is under its
// bound: one packet at a time, the lowest priority value first and equal
// priorities in turn, so a small packet of a better circuit waits behind at
// most the bound of bulk.
int frameCircuits(TunnelRec &t, const BoundCircuits &bound) {
  // The circuits with data, in number order; chosen from by the rule of
  // chooseCandidate, without a walk of the whole table per packet.
  uint8_t ready[kVCCount];
  int count = 0;
  for (uint8_t n : bound.all())
    if (t.vcTable[n].inHose.amount > 0 && servable(t.vcTable[n]))
      ready[count++] = n;
  while (count > 0 && outputRoom(t.conn)) {
    TurnChoice choice{t.lastServed[0]};
    int best = -1;
    for (int i = 0; i < count; ++i)
      if (choice.offer(ready[i], t.vcTable[ready[i]].service->priority))
        best = i;
    if (best < 0)
      break;
    VCRec &vc = t.vcTable[ready[best]];
    t.lastServed[0] = ready[best];
    if (sendAppData(vc, t.conn) == 0)
      return 0;
    // On a slow link the end of a message ends its record: it does not wait
    // for a segment's worth of another circuit's bulk behind it.
    if (slowLink(t.conn) && vc.inHose.amount == 0 && vc.readEmptied) {
      t.conn.recordCut = t.conn.output.size();
      break;
    }
    if (vc.inHose.amount == 0 || !servable(vc)) {
      for (int i = best; i + 1 < count; ++i)
        ready[i] = ready[i + 1];
      --count;
    }
  }
  return 1;
}

// Frames the circuits' data and writes what the socket takes. On a slow link
// this goes on a record at a time while the socket takes whole records, so
// that what goes into each is chosen when the socket can take it; a record's
// last part waits for the packets about to be framed after it.
int feedTunnel(TunnelRec &t, const BoundCircuits &bound) {
  size_t written = 0;
  while (true) {
    if (frameCircuits(t, bound) == 0)
      return 0;
    bool more = !outputRoom(t.conn) && framable(t, bound);
    size_t before = pendingTransportOutput(t.conn);
    if (flushTransportOutput(t.conn, more) == 0)
      return 0;
    size_t after = pendingTransportOutput(t.conn);
    written += before - after;
    if (!slowLink(t.conn) || !more || after >= t.conn.recordSize || before == after ||
        written >= kOutputWriteChunk)
      return 1;
  }
}

// Writes the out-hose of every circuit whose local socket polled writable.
void writeReadyCircuits(TunnelRec &t, const BoundCircuits &bound, const WaitSet &w) {
  for (uint8_t n : bound.all()) {
    VCRec &vc = t.vcTable[n];
    int slot = w.vcIndex[n];
    if (vc.outHose.amount > 0 && hasEvent(w, slot, POLLOUT | POLLERR | POLLHUP) && servable(vc) &&
        w.fds[slot].fd == vc.localSocket)
      (void)writeAppLocalData(vc, t.conn);
  }
}

// Reads every circuit whose local socket polled readable. What they bring is
// framed afterwards, by priority and in turn, so a bulk circuit read first
// does not keep a small message of another circuit out of the tunnel.
void readReadyCircuits(TunnelRec &t, const BoundCircuits &bound, const WaitSet &w) {
  if (outputOverLimit(t.conn))
    return; // a local end that ended would add its circuit's last data
  for (uint8_t n : bound.all()) {
    VCRec &vc = t.vcTable[n];
    int slot = w.vcIndex[n];
    if (!hasEvent(w, slot, POLLIN | POLLERR | POLLHUP) || !servable(vc) ||
        w.fds[slot].fd != vc.localSocket)
      continue;
    if (vc.answerOwedMs != 0)
      takeLocalEndAfterClose(vc, t.conn);
    else if (localReadAllowed(vc) && vc.inHose.amount <= kLocalReadLowWater)
      readAppLocalData(vc, t.conn);
  }
}

// The movers run in the order data flows: what the tunnel brings in goes to
// its local socket in the same pass, and what a local read takes in is framed
// and written to the tunnel in the same pass.
int handleReadyConnections(TunnelRec &t, const BoundCircuits &bound, const WaitSet &w,
                           bool inputWaits) {
  writeReadyCircuits(t, bound, w);
  if ((inputWaits || hasEvent(w, 0, POLLIN | POLLERR | POLLHUP)) && receiveArrived(t) == 0)
    return 0;
  readReadyCircuits(t, bound, w);
  if (feedTunnel(t, bound) == 0)
    return 0;
  acceptLocalClients(t, w);
  return 1;
}

// Host side: the peer's opening of circuit 0 comes first, within the
// transport time-out. At the deadline the read of it fails as a read that
// timed out, and the receiver reports the lost transport.
int receiveFirstPacket(TunnelRec &t) {
  int64_t deadline = transportDeadlineAfter(t.conn, monotonicMs());
  while (true) {
    if (!inputWaiting(t)) {
      int wait = -1;
      if (deadline >= 0)
        wait = static_cast<int>(std::clamp<int64_t>(deadline - monotonicMs(), 0, 1 << 30));
      pollfd p{t.conn.fd, POLLIN, 0};
      int r = wait == 0 ? 0 : ::poll(&p, 1, wait);
      if (r < 0 && errno == EINTR) {
        if (getShutdownFlag() != 0)
          return 0;
        continue;
      }
      if (r == 0)
        timeOutTransportRead(t.conn);
    }
    int handled = 0;
    if (recvZevkProData(t, &handled) == 0)
      return 0;
    if (handled != 0)
      return 1;
  }
}

// The receive side's counterpart of the unsent bound: see kReceiveQueueBound.
void boundReceiveQueue(int fd) {
  size_t bound = receiveQueueBound(tcpLowestRoundTripUs(fd));
  if (bound == 0)
    return;
  int size = static_cast<int>(bound);
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

void runLoop(TunnelRec &t) {
  t.authStartMs = monotonicMs();
  if (t.conn.ssl != nullptr &&
      (SSL_get_fd(t.conn.ssl) > kMaxSelectFd || SSL_get_wfd(t.conn.ssl) > kMaxSelectFd)) {
    logConnectorErrorF(MSG_ENGINE_FD_OVERFLOW, "doForwarding",
                       "Maximum FD overflow in SSL record: %d or %d greater than %d",
                       SSL_get_fd(t.conn.ssl), SSL_get_wfd(t.conn.ssl), kMaxSelectFd);
    return;
  }
  if (t.conn.fd > kMaxSelectFd) {
    logConnectorErrorF(MSG_ENGINE_FD_OVERFLOW, "doForwarding",
                       "Maximum FD overflow: %d greater than %d", t.conn.fd, kMaxSelectFd);
    return;
  }
  ::fcntl(t.conn.fd, F_SETFL, ::fcntl(t.conn.fd, F_GETFL) | O_NONBLOCK);
  // The kernel keeps at most about one record unsent, so what is framed next
  // (a small packet of another circuit) does not queue behind a deep socket
  // buffer. Bytes in flight are not limited by this. Not every transport is
  // TCP: a failure changes nothing.
  boundUnsent(t.conn.fd, kSendBufferBound);
  boundReceiveQueue(t.conn.fd);
  if (t.settings.connectorType == 1) {
    if (allocVC(t.vcTable[0], t, 0, t.serviceTable[0]) == 0)
      return;
  } else if (receiveFirstPacket(t) == 0) {
    return;
  }
  startBufferedOutput(t.conn);
  WaitSet w;
  BoundCircuits bound;
  while (true) {
    listBoundCircuits(t, bound);
    const int64_t answerAt = followOwedAnswers(t, bound.all());
    listBoundCircuits(t, bound); // an answer frees its circuit
    publishAnswersDue(t, bound.all());
    if (!continueForwarding(t, bound))
      return;
    // What the circuits hold goes out before the wait: the wait set asks for
    // the transport only while output is pending, so data left in an in-hose
    // would otherwise wait for an unrelated event.
    flowControlCircuits(t, bound.all());
    if (feedTunnel(t, bound) == 0)
      return;
    // Packets are taken in only while the peer takes what it made us owe.
    bool intake = !owedOverBound(t.conn);
    int64_t now = monotonicMs();
    if (!intake)
      t.conn.intakeHeldMs = now;
    lookAtSentBytes(t.conn, now); // only when the look is due
    if (transportStalled(t.conn, now) != 0) {
      reportTransportStall(t.conn);
      return;
    }
    int64_t readDeadline = intake ? startedReadDeadline(t.conn) : -1;
    if (readDeadline >= 0 && now >= readDeadline) {
      // Part of a packet, then silence: the read of the rest times out and
      // the receiver reports the lost transport.
      timeOutTransportRead(t.conn);
      (void)recvZevkProData(t, nullptr);
      setExitStatusIfClear(MSG_TRANSPORT_LOST);
      return;
    }
    buildWaitSet(t, bound, w);
    for (const pollfd &p : w.fds) {
      if (p.fd > kMaxSelectFd) {
        logConnectorErrorF(MSG_ENGINE_FD_OVERFLOW, "doForwarding",
                           "Maximum FD overflow: %d greater than %d", p.fd, kMaxSelectFd);
        return;
      }
    }
    int timeout = setAuthTimeout(t);
    if (timeout == kEndLoop)
      return;
    // What was sent and is not taken, or a started packet whose rest does
    // not come, ends the wait when the peer counts as gone; the checks above
    // then end the tunnel. The wait also ends for the next look at what the
    // kernel holds.
    bool transportWait = false;
    int64_t deadline = -1;
    for (int64_t d : {transportStallDeadline(t.conn), readDeadline, nextSentLook(t.conn)})
      if (d >= 0 && (deadline < 0 || d < deadline))
        deadline = d;
    if (deadline >= 0) {
      int left = static_cast<int>(std::clamp<int64_t>(deadline - monotonicMs(), 0, 1 << 30));
      if (timeout == kNoTimeout || left < timeout) {
        timeout = left;
        transportWait = true;
      }
    }
    bool localTimerWait = false;
    if (int rest = acceptRestLeftMs(t, monotonicMs());
        rest >= 0 && (timeout == kNoTimeout || rest < timeout)) {
      timeout = rest;
      localTimerWait = true;
    }
    if (answerAt != 0) { // an owed answer goes then
      int rest = static_cast<int>(std::clamp<int64_t>(answerAt - monotonicMs(), 0, 1 << 30));
      if (timeout == kNoTimeout || rest < timeout) {
        timeout = rest;
        localTimerWait = true;
      }
    }
    bool pending = intake && inputWaiting(t);
    int r = ::poll(w.fds.data(), w.fds.size(), pending ? 0 : timeout);
    if (r == 0 && !pending) {
      if (transportWait || localTimerWait)
        continue;
      if (getShutdownFlag() != 0)
        return;
      if (sendControlPacket(t, TP_VERIFY) == 0)
        return;
      t.unackVerifyPackets++;
      continue;
    }
    if (r < 0) {
      if (errno == EINTR) {
        // A signal only interrupts the wait; a drop shuts the socket down.
        if (getShutdownFlag() != 0)
          return;
        continue;
      }
      if (getShutdownFlag() == 0)
        logConnectorErrorF(MSG_FORWARD_WAIT_FAILED, "doForwarding",
                           "select() call in doForwarding() errno=%d [%s]", errno,
                           std::strerror(errno));
      return;
    }
    if (handleReadyConnections(t, bound, w, pending) == 0)
      return;
    finishLocalConnects(t, bound.all());
  }
}

} // namespace

int feedTunnel(TunnelRec &t) {
  BoundCircuits bound;
  listBoundCircuits(t, bound);
  return feedTunnel(t, bound);
}

void applyFlowControl(TunnelRec &t) {
  BoundCircuits bound;
  listBoundCircuits(t, bound);
  flowControlCircuits(t, bound.all());
}

int noteCongestion(TunnelRec &t) {
  BoundCircuits bound;
  listBoundCircuits(t, bound);
  return noteCongestionOf(t, bound.all());
}

bool localReadAllowed(const VCRec &vc) {
  return vc.state == VC_STATE_OPEN && vc.inHose.amount <= kCongestionThreshold;
}

size_t receiveQueueBound(uint32_t rttUs) {
  return rttUs > 0 && rttUs <= kShortPathRttUs ? kReceiveQueueBound : 0;
}

std::string formatSessionDetails(const TunnelRec &t, const char *addressWord) {
  std::string s = "\n [Other: ";
  if (!t.remoteUser.empty())
    s += " remote user: " + t.remoteUser;
  if (!t.serverUser.empty())
    s += " Dumaren user: " + t.serverUser;
  if (!t.peerHost.empty())
    s += " host: " + t.peerHost;
  if (!t.peerAddress.empty())
    s += addressWord + t.peerAddress;
  s += " ]";
  return s;
}

int chooseCandidate(const TunnelRec &t, const bool ready[kVCCount], uint32_t after) {
  TurnChoice choice{after};
  for (uint32_t n = 1; n < t.vcCount; ++n)
    if (ready[n] && servable(t.vcTable[n]))
      (void)choice.offer(n, t.vcTable[n].service->priority);
  return choice.best;
}

int chooseVCNumber(TunnelRec &t) {
  uint32_t start;
  if (t.lastVCNumber >= 1 && t.lastVCNumber <= 128)
    start = t.lastVCNumber + 2;
  else
    start = t.settings.connectorType == 0 ? 1 : 2;
  int found = 0;
  for (uint32_t n = start; n < t.vcCount && found == 0; n += 2)
    if (t.vcTable[n].service == nullptr)
      found = static_cast<int>(n);
  for (uint32_t n = 1; n < t.vcCount && found == 0; ++n)
    if (t.vcTable[n].service == nullptr)
      found = static_cast<int>(n);
  t.lastVCNumber = static_cast<uint32_t>(found);
  return found;
}

void readAppLocalData(VCRec &vc, TransportConn &conn) {
  HoseRec &in = vc.inHose;
  if (in.amount + kLocalReadSize >= in.buffer.size())
    (void)growHose(in, kLocalReadSize);
  // One large read instead of many small ones, up to 32767 bytes held: a
  // circuit does not make the tunnel congested by reading ahead of it. On a
  // slow link no more than two records: what can be framed soon.
  size_t wanted = in.amount < kCongestionThreshold
                      ? std::min({in.buffer.size() - in.amount, kCongestionThreshold - in.amount,
                                  2 * conn.recordSize})
                      : 0;
  while (wanted > 0 && vc.service != nullptr && isSocket(vc.localSocket)) {
    std::span<std::byte> region = getHoseWriteRegion(in, wanted);
    if (region.empty())
      return;
    SysResult got = readSocket(vc.localSocket, region); // the socket is non-blocking
    ssize_t r = got.rc;
    if (r > 0) {
      wanted -= static_cast<size_t>(r);
      vc.readEmptied = static_cast<size_t>(r) < region.size();
      (void)occupyHoseSpace(in, static_cast<size_t>(r)); // may close the circuit
      if (vc.readEmptied)
        return; // the socket is empty: the next wait says when more comes
      continue;
    }
    if (r == -1 && (got.err == EAGAIN || got.err == EWOULDBLOCK)) {
      vc.readEmptied = true;
      return;
    }
    int err = got.err;
    int error = r < 0 ? 1 : 0;
    if (error != 0) {
      logConnectorErrorF(MSG_LOCAL_READ_FAILED, "readAppLocalData",
                         "Reading local fd in readAppLocalData() errno=%d [%s]", err,
                         std::strerror(err));
      CONN_TRACE(2, MSG_LOCAL_READ_FAILED,
                 "Local file descriptor read error, return value=%d, lastError=%d amtToRead=%zu "
                 "nextSize=%zu",
                 static_cast<int>(r), err, wanted, region.size());
    }
    // An application that ended its side still gets what arrived for it: it
    // leaves with the socket. A failed socket takes nothing more.
    if (error != 0)
      emptyHose(vc.outHose);
    if (vc.state != VC_STATE_FREE && vc.state != VC_STATE_CLOSING) {
      char text[512];
      formatCloseMessage(vc.tunnel, vc.service, text, 1, error);
      (void)stopVC(vc, conn, 1, error != 0 ? VC_CLOSE_LOCAL_ERROR : VC_CLOSE_LOCAL_END, text);
    }
    return;
  }
}

namespace {

// Writes the out-hose to the local socket as far as the socket takes it now.
Pour pourOutHose(VCRec &vc, SysResult &failure) {
  if (!isSocket(vc.localSocket))
    return Pour::Emptied;
  return pourHose(vc.localSocket, vc.outHose, failure);
}

} // namespace

int writeAppLocalData(VCRec &vc, TransportConn &conn) {
  vc.heldSince = 0;
  SysResult put{};
  Pour poured = pourOutHose(vc, put);
  if (poured == Pour::Emptied)
    return 1;
  if (poured == Pour::SocketFull) {
    // The next wait says when it takes more. What it leaves is written then,
    // not held back for the rest of a burst: the wait set asks for it.
    vc.burstContinues = false;
    return 1;
  }
  int err = put.err;
  // A local end that closed is a normal close. A reset or a broken pipe is
  // the application's socket failing, as on a read: the far application is
  // told its stream was cut (code 2). Any failure ends the circuit, since its
  // socket would stay writable-with-error and wake every pass.
  bool gone = put.rc == 0;
  bool reset = !gone && (err == EPIPE || err == ECONNRESET);
  if (!gone && !reset)
    logConnectorErrorF(MSG_LOCAL_WRITE_FAILED, "writeAppLocalData",
                       "Writing to local file descriptor in writeAppLocalData(). errno=%d [%s]",
                       err, std::strerror(err));
  if (vc.state == VC_STATE_CLOSING) // its application no longer takes what came for it
    dropStreamBytes(vc, vc.outHose.amount);
  emptyHose(vc.outHose);
  if (vc.answerOwedMs != 0) {
    answerOwedClose(vc, conn, gone ? VC_CLOSE_NONE : VC_CLOSE_LOCAL_ERROR);
  } else if (vc.state != VC_STATE_FREE && vc.state != VC_STATE_CLOSING) {
    char text[512];
    formatCloseMessage(vc.tunnel, vc.service, text, 0, gone ? 0 : 1);
    (void)stopVC(vc, conn, 1, gone ? VC_CLOSE_LOCAL_END : VC_CLOSE_LOCAL_ERROR, text);
  }
  return gone || reset ? 1 : 0;
}

int sendAppData(VCRec &vc, TransportConn &conn) {
  HoseRec &in = vc.inHose;
  bool congested = vc.tunnel != nullptr && vc.tunnel->congested != 0;
  size_t n = std::min(in.amount, congested ? kCongestedDataPayload : kMaxDataPayload);
  setHoseHead(in, TP_APP_DATA, static_cast<uint16_t>(n));
  while (n > 0) {
    std::span<std::byte> region = getHoseReadRegion(in, n);
    in.payloadLength = static_cast<uint16_t>(region.size());
    if (sendTransportPacket(conn, headOf(in), region.data()) == 0) {
      TunnelRec *t = vc.tunnel;
      if (t != nullptr && (getDebugMode() > 0 || t->unackVerifyPackets != 0))
        logConnectorErrorF(MSG_TRANSPORT_LOST, "sendAppData",
                           "Lost connection, could not send next packet, (%d unack verify "
                           "packets).%s",
                           t->unackVerifyPackets, formatSessionDetails(*t, " ipaddr: ").c_str());
      setExitStatusIfClear(MSG_TRANSPORT_LOST);
      return 0;
    }
    releaseHoseSpace(in, region.size());
    n -= region.size();
  }
  return 1;
}

void closeServiceListeners(ServiceRec *table, uint32_t count) {
  if (table == nullptr)
    return;
  for (uint32_t i = 0; i < count; ++i) {
    ServiceRec &s = table[i];
    if (s.mode == SERVICE_MODE_LISTEN)
      closeSocketRef(s.listenSocket);
    engineFreeFilterRuleSet(s.ruleSet);
    s.ruleSet = nullptr;
  }
}

void deliverHeldData(TunnelRec &t) {
  if (!t.vcTable)
    return;
  int unanswered = 0;
  for (uint32_t n = 1; n < t.vcCount; ++n) {
    VCRec &vc = t.vcTable[n];
    // The circuit ends with the tunnel, which cut its stream: what its out-hose
    // holds leaves with its socket for the lingering sockets, which reset it
    // once its application's kernel has every byte.
    if (vc.service != nullptr && isSocket(vc.localSocket)) {
      unanswered += vc.state == VC_STATE_CLOSING && vc.closeSentMs != 0 ? 1 : 0;
      vc.cut = true;
      closeVCSocket(vc);
    }
  }
  // Their applications ended their side and were waiting for the peer's
  // answer: they are told why they are reset.
  if (unanswered > 0)
    logConnectorErrorF(MSG_CLOSE_UNANSWERED, "deliverHeldData",
                       "The tunnel ended before the peer answered the close of %d circuit(s): "
                       "their applications are reset after the bytes that arrived.",
                       unanswered);
}

void doForwarding(TunnelRec *tunnel) {
  if (tunnel == nullptr)
    return;
  TunnelRec &t = *tunnel;
  blockPipeSignal();
  logEnd(t, 101, static_cast<uint32_t>(t.settings.connectSysLogMask));
  runLoop(t);
  t.answersDueMs.store(0, std::memory_order_relaxed); // none will come now
  // The last packets framed (a close, a verify sent on the time-out that
  // ended the loop) still leave.
  drainTransportOutput(t.conn, kFinalFlushMs);
  deliverHeldData(t);
  // The peer learns of the end at once, the tunnel's listeners close and its
  // thread is free: the ended circuits' sockets are the keeper's now
  // (lingering.h), which gives their applications their last bytes.
  endTunnelConnection(t);
  logEnd(t, 102, static_cast<uint32_t>(t.settings.disconnSysLogMask));
  destroyTunnel(tunnel);
  if (getShutdownFlag() != 0)
    letGoAllLingering(); // a stop lets every tail go at once
}
