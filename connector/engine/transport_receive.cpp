// connector/engine/transport_receive.cpp — dispatch of received transport packets.
#include "connector/engine/transport_receive.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "connector/base/connector_log.h"
#include "connector/base/process_state.h"
#include "connector/engine/engine_callbacks.h"
#include "connector/engine/forwarding.h"
#include "connector/engine/hose.h"
#include "connector/engine/lingering.h"
#include "connector/engine/transport_packet.h"
#include "connector/engine/vc.h"
#include "utils/common/clock.h"
#include "utils/common/error_log.h"
#include "utils/common/msg_codes.h"

namespace {

constexpr const char *kTextReadOpen =
    "Protocol error: failed to read open VC packet buffer completely.";
constexpr const char *kTextBadState = "Protocol error: invalid internal virtual circuit state.";
constexpr const char *kTextUnknownType = "Protocol error: unknown service type.";
constexpr const char *kTextNotAuthenticated =
    "Connection setup failed due to lack of Orvanta Unattended Kestil authentication.";
constexpr const char *kTextUnavailable = "The server program is not running and not startable.";
constexpr const char *kTextFlowControlIgnored =
    "Protocol error: flow control ignored, the output to the local application is over its "
    "limit.";

struct PermissionRule {
  uint32_t bit;
  int code;
  const char *text;
};

// Indexed by service type 2..13; 14 and up share the dynamic rule.
constexpr PermissionRule kPermissionRules[] = {
    {PERM_VIEW, VC_CLOSE_DENY_VIEW,
     "The host user or system does not permit viewing on this session."},
    {PERM_TELNET, VC_CLOSE_DENY_TELNET,
     "The host user or system does not permit telnet access on this session."},
    {PERM_FILE_TRANSFER, VC_CLOSE_DENY_FILE_TRANSFER,
     "The host user or system does not permit file transfer service on this session."},
    {PERM_FILE_TRANSFER, VC_CLOSE_DENY_FILE_TRANSFER,
     "The host user or system does not permit file transfer service on this session."},
    {PERM_FORWARDING, VC_CLOSE_DENY_FORWARDING,
     "The host user or system does not permit session forwarding (bastion-host) on this "
     "session."},
    {PERM_CHAT, VC_CLOSE_DENY_CHAT,
     "The host user or system does not permit chat service on this session."},
    {PERM_TERM_RC, VC_CLOSE_DENY_TERM_RC,
     "The host user or system does not permit terminal RC service on this session."},
    {PERM_TTY_LIST, VC_CLOSE_DENY_TTY_LIST,
     "The host user or system does not permit tty listing service on this session."},
    {PERM_RDP, VC_CLOSE_DENY_RDP,
     "The host user or system does not permit rdp service on this session."},
    {PERM_SSH, VC_CLOSE_DENY_SSH,
     "The host user or system does not permit ssh service on this session."},
    {PERM_VIMBO, VC_CLOSE_DENY_VIMBO,
     "The host user or system does not permit vimbo access on this session."},
    {PERM_ECHO, VC_CLOSE_DENY_ECHO,
     "The host user or system does not permit echo service on this session."},
};
constexpr PermissionRule kDynamicRule = {
    PERM_DYNAMIC, VC_CLOSE_DENY_DYNAMIC,
    "The host user or system does not permit dynamic services on this session."};

// Circuits a tunnel may hold before its session is authorized, circuit 0
// aside: the session needs one command circuit, and each open costs this end
// a connection to its command service.
constexpr int kUnauthorizedVCLimit = 4;

int countBoundVCs(const TunnelRec &tunnel) {
  int n = 0;
  for (uint32_t i = 1; i < tunnel.vcCount; ++i)
    n += tunnel.vcTable[i].service != nullptr && tunnel.vcTable[i].state != VC_STATE_FREE ? 1 : 0;
  return n;
}

const char *foreignWord(const TunnelRec &tunnel) {
  return tunnel.settings.connectorType == 0 ? "remote" : "host";
}

// Reads a payload of any length into the scratch block, NUL-terminated.
int readPayload(TunnelRec &tunnel, size_t length, std::span<const std::byte> &out) {
  if (tunnel.scratch.size() < length + 1)
    tunnel.scratch.resize(std::max<size_t>(length + 1, 4096));
  if (readTransportPacketBuffer(tunnel.conn, length, tunnel.scratch.data()) == 0)
    return 0;
  tunnel.scratch[length] = std::byte{0};
  out = std::span<const std::byte>(tunnel.scratch.data(), length);
  return 1;
}

// Answers an open of circuit |number| with a refusal: the circuit is bound
// afresh only to carry TP_VC_CLOSED, then freed.
void refuseOpen(TunnelRec &tunnel, VCRec &vc, int number, int serviceType, int code,
                const char *text) {
  closeVCSocket(vc);
  engineFreeFilterRuleSet(vc.ruleSet);
  vc.ruleSet = nullptr;
  vc.htmlWorkHose.reset();
  vc.service = &tunnel.serviceTable[serviceType];
  setVCState(vc, VC_STATE_OPENING);
  vc.localSocket = -1;
  vc.pauseAsked = 0;
  vc.tunnel = &tunnel;
  vc.vcNumber = static_cast<uint16_t>(number);
  (void)initHose(vc.inHose, kHoseInitialSize, number);
  (void)initHose(vc.outHose, kHoseInitialSize, number);
  CONN_TRACE(0, MSG_TUNNEL_NOTICE, "vc %d: open of service %d refused with %d: %s", number,
             serviceType, code, text);
  (void)stopVC(vc, tunnel.conn, 0, code, text);
  freeVC(vc);
}

int admitOpen(TunnelRec &tunnel, VCRec &vc, const PacketHead &head) {
  int n = head.vcNumber;
  // An open on a number still in use breaks the protocol: the circuit under
  // it (a closing one holds its socket for the answer) ends cut.
  if (vc.service != nullptr && vc.state != VC_STATE_FREE)
    vc.cut = true;
  if (head.length == 0) {
    refuseOpen(tunnel, vc, n, 0, VC_CLOSE_PROTOCOL_ERROR, kTextReadOpen);
    return 1;
  }
  std::span<const std::byte> payload;
  if (readPayload(tunnel, head.length, payload) == 0)
    return 0;
  int t = std::to_integer<int>(payload[0]);
  // Circuit 0 carries the connect service for the tunnel's whole life and no
  // other circuit may: an open of service 0 elsewhere would make this end
  // connect to port 0 and start the connector program as its companion.
  if ((n == 0) != (t == 0)) {
    refuseOpen(tunnel, vc, n, t, VC_CLOSE_PROTOCOL_ERROR, kTextUnknownType);
    return 1;
  }
  bool denied = tunnel.authorized == 0 && t != 0 && t != 1;
  const char *text = nullptr;
  int code = permissionRefusal(t, tunnel.hostPermissions, &text);
  if (code != 0) {
    refuseOpen(tunnel, vc, n, t, code, text);
    return 1;
  }
  if (t == 2)
    engineSleepMs(100);
  if (denied ||
      (tunnel.authorized == 0 && n != 0 && countBoundVCs(tunnel) >= kUnauthorizedVCLimit)) {
    refuseOpen(tunnel, vc, n, t, VC_CLOSE_NOT_AUTHENTICATED, kTextNotAuthenticated);
    return 1;
  }
  ServiceRec &entry = tunnel.serviceTable[t];
  // Only services that this end serves by connecting may be opened by the
  // peer; a listening entry belongs to our own local clients.
  if (entry.mode != SERVICE_MODE_CONNECT || allocVC(vc, tunnel, n, entry) == 0) {
    refuseOpen(tunnel, vc, n, t, VC_CLOSE_SERVER_UNAVAILABLE, kTextUnavailable);
    return 1;
  }
  if (vc.connectJob) { // answered when the connect in progress ends
    if (t != 0)
      tunnel.appCircuitPresent = 1;
    return 1;
  }
  int started = startVC(vc, tunnel);
  if (t != 0)
    tunnel.appCircuitPresent = 1;
  if (started == 0)
    refuseOpen(tunnel, vc, n, t, VC_CLOSE_PROTOCOL_ERROR, kTextBadState);
  return 1;
}

// Takes in the optional close payload (code and text) of a close packet and
// traces it under the handler's name; |code| is VC_CLOSE_NONE without one.
// 0 when the transport failed.
int takeClosePayload(TunnelRec &tunnel, const PacketHead &head, const char *handler,
                     const char *packetName, int &code) {
  code = VC_CLOSE_NONE;
  if (head.length == 0)
    return 1;
  std::span<const std::byte> payload;
  if (readPayload(tunnel, head.length, payload) == 0)
    return 0;
  ClosePayload close = parseClosePayload(payload);
  code = close.code;
  if (getDebugMode() > 0)
    logConnectorErrorF(MSG_TUNNEL_NOTICE, handler,
                       "Foreign (%s) connector sent %s, closeCode=%d\n\tcloseMsg=%s",
                       foreignWord(tunnel), packetName, close.code, close.text.c_str());
  return 1;
}

int handleCloseVC(TunnelRec &tunnel, VCRec &vc, const PacketHead &head) {
  int code = VC_CLOSE_NONE;
  if (takeClosePayload(tunnel, head, "handleCloseVC", "close VC", code) == 0)
    return 0;
  // Only the far application's normal end (or a decision) ends the near
  // stream cleanly; a stream cut over there is cut here too.
  if (closeCodeCutsStream(code))
    vc.cut = true;
  if (vc.answerOwedMs != 0) { // a second close: the answer goes now
    answerOwedClose(vc, tunnel.conn, VC_CLOSE_NONE);
    return 1;
  }
  // Closes that cross: this end asked too, and its own answer is still to
  // come. The circuit waits for it, which says whether the peer dropped what
  // our application sent, and which would otherwise reach a free circuit (or
  // a new one under the same number).
  bool crossing = vc.state == VC_STATE_CLOSING;
  bool open = vc.state == VC_STATE_OPEN || vc.state == VC_STATE_PAUSED;
  if (open && !vc.cut && vc.inHose.amount == 0 && unreadLocalBytes(vc) == 0 &&
      isSocket(vc.localSocket)) {
    // Nothing of our application's is dropped yet: the answer waits until
    // this end knows what it does (followOwedAnswer). Nothing more is read
    // from it for the peer meanwhile.
    setVCState(vc, VC_STATE_CLOSING);
    vc.answerOwedMs = monotonicMs();
    vc.quietFromMs = vc.answerOwedMs;
    (void)followOwedAnswer(vc, tunnel.conn, vc.answerOwedMs);
    return 1;
  }
  (void)answerPeerClose(vc, tunnel.conn, VC_CLOSE_NONE);
  if (!crossing)
    freeVC(vc);
  return 1;
}

int handleVCClosed(TunnelRec &tunnel, VCRec &vc, const PacketHead &head) {
  int code = VC_CLOSE_NONE;
  if (takeClosePayload(tunnel, head, "handleVCClosed", "VC closed", code) == 0)
    return 0;
  if (vc.state == VC_STATE_CLOSING) {
    // The answer to our close decides our end: a cutting code says that the
    // peer dropped what our application sent, which it is told by a reset.
    // An "answer" to a close we never sent breaks the protocol: a cut.
    if (closeCodeCutsStream(code) || vc.answerOwedMs != 0)
      vc.cut = true;
    if (vc.closeSentMs > 0)
      tunnel.closeRoundTripMs = std::max(tunnel.closeRoundTripMs, monotonicMs() - vc.closeSentMs);
    emptyHose(vc.inHose);
    freeVC(vc);
  } else if (vc.state == VC_STATE_OPENING && head.length >= 4) {
    // A refusal of our open: the local client would otherwise wait for ever
    // on a circuit the peer never opened.
    freeVC(vc);
  }
  return 1;
}

// Makes room for |length| more bytes in the circuit's out-hose, within the
// hose's ceiling and the tunnel's bound on all its out-hoses together. False
// when neither allows it; |limit| is then the one that was met.
bool makeOutHoseRoom(TunnelRec &tunnel, VCRec &vc, size_t length, size_t &limit,
                     bool &tunnelBound) {
  HoseRec &out = vc.outHose;
  // While the hose grows, its old buffer and the new one are both held: the
  // two together stay within what the other out-hoses leave of the bound.
  size_t held = 0;
  for (uint32_t i = 0; i < tunnel.vcCount; ++i)
    held += tunnel.vcTable[i].outHose.buffer.size();
  // What closed circuits still owe their applications counts too, and gives
  // way first: an open circuit's room comes before a lingering socket's
  // bytes, but only where that lets this packet in.
  auto budget = [&] {
    size_t used = held + lingeringHeld(tunnel);
    return tunnel.outHoseBound > used ? tunnel.outHoseBound - used : 0;
  };
  auto fitsWithin = [&](size_t room) {
    return grownHoseSize(out, length, room) > out.amount + length;
  };
  if (fitsWithin(kHoseMaxSize))
    while (!fitsWithin(budget()) && letGoLingeringBytes(tunnel)) {
    }
  (void)growHose(out, length, budget());
  tunnelBound = out.buffer.size() < kHoseMaxSize;
  limit = tunnelBound ? tunnel.outHoseBound : kHoseMaxSize;
  return out.amount + length < out.buffer.size();
}

// The peer went on sending on a circuit that we paused until its out-hose
// met its limit: the circuit is closed as cut, what arrived leaves with its
// local socket, which is reset after it (those bytes give way first when
// another circuit needs the room); the tunnel's other circuits go on.
// A closing circuit is never paused: there the limit means that its
// application takes too little of what came before the close; the rest is
// dropped all the same. |skipped| is what the packet brought that did not fit.
void closeForIgnoredPause(TunnelRec &tunnel, VCRec &vc, size_t limit, bool tunnelBound,
                          size_t skipped) {
  const char *bound =
      tunnelBound ? "the tunnel's bound on what its circuits hold" : "the circuit's limit";
  if (vc.state == VC_STATE_CLOSING)
    logConnectorErrorF(MSG_HOSE_GROWTH_LIMIT, "recvAppData",
                       "VC %d is closing and its local application takes too little: %zu bytes "
                       "wait for it and %s (%zu bytes) allows no more; they are dropped and its "
                       "stream is cut.",
                       vc.vcNumber, vc.outHose.amount, bound, limit);
  else
    logConnectorErrorF(MSG_HOSE_GROWTH_LIMIT, "recvAppData",
                       "The peer ignored flow control on VC %d: %zu bytes wait for the local "
                       "application and %s (%zu bytes) allows no more; the circuit is closed.",
                       vc.vcNumber, vc.outHose.amount, bound, limit);
  // What did not fit is dropped, whatever state the circuit is in; on an
  // open circuit what waits leaves with its socket, which the close cuts.
  dropStreamBytes(vc, skipped);
  if (vc.state != VC_STATE_CLOSING)
    (void)stopVC(vc, tunnel.conn, 1, VC_CLOSE_PROTOCOL_ERROR, kTextFlowControlIgnored);
  dropStreamBytes(vc, vc.outHose.amount);
  emptyHose(vc.outHose);
  if (vc.service != nullptr && vc.outHose.buffer.size() > kHoseInitialSize) {
    destroyHose(&vc.outHose);
    (void)initHose(vc.outHose, kHoseInitialSize, vc.vcNumber);
  }
}

int recvAppData(TunnelRec &tunnel, VCRec &vc, const PacketHead &head) {
  size_t remaining = head.length;
  // A full-size packet (1446 bytes, or 361 from a congested peer) says that
  // the peer's local read gave more than one packet: the burst goes on.
  vc.burstContinues = remaining == kMaxDataPayload || remaining == kCongestedDataPayload;
  HoseRec &out = vc.outHose;
  size_t limit = 0;
  bool tunnelBound = false;
  if (out.amount + remaining >= out.buffer.size() &&
      !makeOutHoseRoom(tunnel, vc, remaining, limit, tunnelBound)) {
    // The packet is consumed whole all the same: the stream stays aligned.
    if (skipTransportPayload(tunnel, remaining) == 0)
      return 0;
    closeForIgnoredPause(tunnel, vc, limit, tunnelBound, remaining);
    return 1;
  }
  while (remaining > 0) {
    if (vc.service == nullptr) // a filter freed the circuit: consume the rest
      return skipTransportPayload(tunnel, remaining);
    std::span<std::byte> region = getHoseWriteRegion(out, remaining);
    if (region.empty()) // cannot happen after the growth above; stay aligned
      return skipTransportPayload(tunnel, remaining);
    out.payloadLength = static_cast<uint16_t>(region.size());
    if (readTransportPacketBuffer(tunnel.conn, region.size(), region.data()) == 0) {
      if (getDebugMode() > 0 || tunnel.unackVerifyPackets != 0)
        logConnectorErrorF(MSG_TRANSPORT_LOST, "recvAppData",
                           "Lost connection, could not read next packet buffer, (%d unack verify "
                           "packets).%s",
                           tunnel.unackVerifyPackets,
                           formatSessionDetails(tunnel, " ip addr: ").c_str());
      setExitStatusIfClear(MSG_TRANSPORT_LOST);
      return 0;
    }
    remaining -= region.size();
    (void)occupyHoseSpace(out, region.size());
  }
  if (vc.service != nullptr && !isSocket(vc.localSocket)) {
    // Bytes for a circuit whose socket has gone (closing: it left cut, or
    // with our answer) are dropped: its application never gets them, so its
    // stream ends with a reset, not a clean end; an answer of ours to a
    // crossing close tells the far one.
    if (vc.state == VC_STATE_CLOSING)
      dropStreamBytes(vc, out.amount);
    emptyHose(out);
  }
  return 1;
}

} // namespace

int permissionRefusal(int serviceType, uint32_t permissions, const char **text) {
  if (serviceType < SERVICE_RFB)
    return 0;
  const PermissionRule &rule = serviceType <= SERVICE_LAST_BUILT_IN
                                   ? kPermissionRules[serviceType - SERVICE_RFB]
                                   : kDynamicRule;
  if ((permissions & rule.bit) != 0)
    return 0;
  if (text != nullptr)
    *text = rule.text;
  return rule.code;
}

void finishLocalConnects(TunnelRec &tunnel, std::span<const uint8_t> circuits) {
  if (!tunnel.vcTable || !tunnel.serviceTable)
    return;
  for (uint8_t n : circuits) {
    VCRec &vc = tunnel.vcTable[n];
    if (!vc.connectJob || vc.service == nullptr)
      continue;
    int finished = 0;
    int connected = takeLocalConnect(vc, finished);
    if (finished == 0)
      continue;
    int index = static_cast<int>(vc.service - tunnel.serviceTable.get());
    if (connected == 0)
      refuseOpen(tunnel, vc, static_cast<int>(n), index, VC_CLOSE_SERVER_UNAVAILABLE,
                 kTextUnavailable);
    else if (startVC(vc, tunnel) == 0)
      refuseOpen(tunnel, vc, static_cast<int>(n), index, VC_CLOSE_PROTOCOL_ERROR, kTextBadState);
  }
}

int recvZevkProData(TunnelRec &tunnel, int *handled) {
  if (handled != nullptr)
    *handled = 0;
  // Only a whole packet is taken: a head or payload still on its way waits
  // in the input buffer for the rest, so nothing here waits on the peer.
  if (!wholePacketBuffered(tunnel.conn) && fillTransportInput(tunnel.conn) != 0 &&
      !wholePacketBuffered(tunnel.conn))
    return 1;
  PacketHead head;
  int r = readTransportPacketHead(tunnel, head);
  if (r == HEAD_READ_NONE)
    return 1;
  if (r == HEAD_READ_FAILED) {
    if (getDebugMode() > 0 || tunnel.unackVerifyPackets != 0)
      logConnectorErrorF(MSG_TRANSPORT_LOST, "recvZevkProData",
                         "Lost connection, could not read next packet, (%d unack verify "
                         "packets).%s",
                         tunnel.unackVerifyPackets,
                         formatSessionDetails(tunnel, " ipaddr: ").c_str());
    setExitStatusIfClear(MSG_TRANSPORT_LOST);
    return 0;
  }
  if (handled != nullptr)
    *handled = 1;
  tunnel.lastReceivedType = head.type;
  tunnel.lastReceivedVC = head.vcNumber;
  VCRec &vc = tunnel.vcTable[head.vcNumber];
  bool bound = vc.service != nullptr && vc.state != VC_STATE_FREE;
  if (head.type != TP_OPEN_VC && !bound)
    return skipTransportPayload(tunnel, head.length);
  if (bound)
    setHoseHead(vc.outHose, head.type, head.length);
  switch (head.type) {
  case TP_OPEN_VC:
    return admitOpen(tunnel, vc, head);
  case TP_VC_OPENED:
    if (skipTransportPayload(tunnel, head.length) == 0)
      return 0;
    // Only the end that asked for the circuit takes this answer. For a
    // circuit the peer opened, this end answers itself once its local
    // connection stands or has failed: opened or refused, never both.
    if (vc.state == VC_STATE_OPENING && vc.service->mode == SERVICE_MODE_LISTEN)
      (void)startVC(vc, tunnel);
    else if (vc.state == VC_STATE_OPENING)
      CONN_TRACE(0, MSG_TUNNEL_NOTICE,
                 "vc %d: the peer answered its own open; this end answers it when its local "
                 "connection is made.",
                 head.vcNumber);
    return 1;
  case TP_CLOSE_VC:
    return handleCloseVC(tunnel, vc, head);
  case TP_VC_CLOSED:
    return handleVCClosed(tunnel, vc, head);
  case TP_APP_DATA:
    return recvAppData(tunnel, vc, head);
  case TP_PAUSE:
    if (skipTransportPayload(tunnel, head.length) == 0)
      return 0;
    if (vc.state == VC_STATE_OPEN)
      setVCState(vc, VC_STATE_PAUSED);
    return 1;
  case TP_RESUME:
    if (skipTransportPayload(tunnel, head.length) == 0)
      return 0;
    if (vc.state == VC_STATE_PAUSED)
      setVCState(vc, VC_STATE_OPEN);
    return 1;
  case TP_VERIFY:
    if (skipTransportPayload(tunnel, head.length) == 0)
      return 0;
    return sendControlPacket(tunnel, TP_VERIFY_REPLY);
  case TP_VERIFY_REPLY:
    if (skipTransportPayload(tunnel, head.length) == 0)
      return 0;
    // A reply that answers no verify of ours leaves the count as it is.
    if (tunnel.unackVerifyPackets > 0)
      tunnel.unackVerifyPackets--;
    return 1;
  default:
    return skipTransportPayload(tunnel, head.length);
  }
}
