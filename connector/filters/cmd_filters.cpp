// connector/filters/cmd_filters.cpp — the command-stream filters (see cmd_filters.h).
//
// Reassembly. A filter sees each region committed into its hose; packets may
// begin and end anywhere. The work hose keeps the bytes of the packet under
// way (used linearly from offset 0): first its 8-byte head, then, when the
// whole packet fits, the payload. `amount` counts the packet's bytes seen so
// far, kept or not, so a packet too large to keep is still counted through to
// its end and the next head is found where the sender put it:
//
//   region k:    ... [head|payl                       (start unknown in k+1)
//   region k+1:           oad ....][head|payload][he   (second packet: start known)
//
// When a packet is whole, its position in the region that completed it is
// known (it may be negative: the packet began in an earlier region), so a
// word is patched exactly when its four bytes lie in that region; the words
// of a dynamic service (76, 92) only when the whole packet does, so that the
// two sides never see half an answer. Values that
// do not depend on the rest of the packet (the remote side's own listener
// addresses) are instead written byte by byte as the bytes pass, once the
// head is known, so they land whatever the split.
#include "connector/filters/cmd_filters.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "connector/base/connector_log.h"
#include "connector/base/connector_settings.h"
#include "connector/base/process_state.h"
#include "connector/engine/hose.h"
#include "connector/engine/tunnel_registry.h"
#include "connector/engine/vc.h"
#include "connector/filters/dynamic_services.h"
#include "utils/common/identity.h"
#include "utils/common/msg_codes.h"
#include "utils/common/paths.h"
#include "utils/common/settings.h"
#include "utils/common/system_log.h"
#include "utils/messaging/cmd_packet.h"
#include "utils/messaging/wire_order.h"

namespace {
// One event record to the system log, with the local host and user names
// filled in (kind 6).
void reportFilterEvent(const char *source, uint32_t mask, int eventId, const char *message,
                       int eventData, const char *text1, const char *text2) {
  char host[255];
  char user[255];
  getLocalHostName(host, sizeof host);
  getLocalUserName(user, sizeof user);
  WriteEventToSystemLog(source, int(mask), 6, eventId, message, eventData, text1, text2, host,
                        user);
}

constexpr char kNoAuthUser[] = "Unknown User (No Auth or Simple)";
constexpr char kAuthInProgressUser[] = "User Authentication in Progress.";
constexpr char kUnknownDesktopUser[] = "Unknown Desktop User";
constexpr char kHostProduct[] = "Orvanta Unattended Kestil";
constexpr char kRemoteProduct[] = "Orvanta Manager Remote";
constexpr uint32_t kQevPermissions = 0x1021;
constexpr int kSessionAcceptedEvent = 204;
constexpr int kSessionRejectedEvent = 205;

// Service table entries whose addresses messages 18, 51 and 58 carry.
constexpr int kProxyEntry = 6;
constexpr int kTelnetEntry = 3;
constexpr int kVimboEntry = 12;

SessionEventObserver sessionEventObserver = nullptr;

/// One whole command packet in a work hose, and where it lay in the region
/// that completed it.
struct CommandPacket {
  std::span<const std::byte> bytes; // head and payload, wire order
  std::span<std::byte> region;      // the region being committed
  ptrdiff_t start;                  // region offset of the packet's first byte

  uint32_t type() const { return getBE32(bytes, 0); }
  std::span<const std::byte> payload() const { return bytes.subspan(kCmdHeadSize); }
  size_t wordCount() const { return size_t(cmdPacketWordCount(type(), CMD_TRANSPORT_TCP)); }
  /// Whether the payload holds all the type's words: nothing is read of a
  /// packet that does not.
  bool complete() const { return payload().size() >= 4 * wordCount(); }
  uint32_t word(size_t i) const { return getBE32(payload(), 4 * i); }
  /// Whether the whole packet lies in the region being committed.
  bool startKnown() const { return start >= 0; }
  /// Text n (from 1) after the words; nullopt when it is absent.
  std::optional<std::string> text(int n) const {
    auto found = findCmdText(payload(), 4 * wordCount(), n);
    if (!found)
      return std::nullopt;
    return std::string(found->substr(0, kCmdTextCut));
  }
  /// Writes word i big-endian into the stream when all its bytes lie in the
  /// region being committed.
  void patchWord(size_t i, uint32_t value) const {
    ptrdiff_t at = start + ptrdiff_t(kCmdHeadSize + 4 * i);
    if (at >= 0)
      putBE32(region, size_t(at), value);
  }
};

enum class After { Continue, Stop };

/// What a filter does with the stream: act on whole packets and, optionally,
/// see payload bytes as they pass (offset counted from the payload's start).
struct PacketHandlers {
  After (*onPacket)(TunnelRec &tunnel, const CommandPacket &packet);
  void (*onPayloadBytes)(TunnelRec &tunnel, std::span<const std::byte> head, size_t offset,
                         std::span<std::byte> bytes);
  /// A whole packet too short for its type's words (optional).
  void (*onShortPacket)(uint32_t type) = nullptr;
};

/// A dynamic service announcement without all its words is not acted on.
void logShortAnnouncement(uint32_t type) {
  if (type == CMD_DYNAMIC_SERVICE || type == CMD_DYNAMIC_SERVICE_PLAIN)
    CONN_LOG(MSG_DYNAMIC_SERVICE_REFUSED,
             "Dynamic service announcement (type %u) shorter than its words, ignored.", type);
}

HoseRec &workHose(std::unique_ptr<HoseRec> &slot) {
  if (!slot) {
    slot = std::make_unique<HoseRec>();
    if (initHose(*slot, kCommandWorkHoseSize, 0) == 0)
      slot->buffer.resize(kCommandWorkHoseSize);
  }
  return *slot;
}

/// Runs one committed region through the reassembly; Stop when a handler
/// asked that the rest of the region pass unexamined.
After reassemble(HoseRec &work, std::span<std::byte> region, TunnelRec &tunnel,
                 const PacketHandlers &handlers) {
  const size_t capacity = work.buffer.size();
  size_t p = 0;
  while (p < region.size()) {
    if (work.amount < kCmdHeadSize) {
      size_t n = std::min(kCmdHeadSize - work.amount, region.size() - p);
      std::memcpy(work.buffer.data() + work.amount, region.data() + p, n);
      work.amount += n;
      p += n;
      if (work.amount < kCmdHeadSize)
        break;
    }
    // The length is taken as unsigned: a "negative" one is simply too large
    // to keep, and is counted through like any other.
    uint64_t total = kCmdHeadSize + uint64_t(getBE32(work.buffer, 4));
    bool kept = total <= capacity;
    auto n = size_t(std::min<uint64_t>(total - work.amount, region.size() - p));
    if (kept) {
      std::memcpy(work.buffer.data() + work.amount, region.data() + p, n);
      if (handlers.onPayloadBytes != nullptr && n > 0)
        handlers.onPayloadBytes(tunnel, std::span<const std::byte>(work.buffer).first(kCmdHeadSize),
                                work.amount - kCmdHeadSize, region.subspan(p, n));
    }
    work.amount += n;
    p += n;
    if (work.amount < total)
      break;
    work.amount = 0;
    if (!kept)
      continue;
    CommandPacket packet{std::span<const std::byte>(work.buffer).first(size_t(total)), region,
                         ptrdiff_t(p) - ptrdiff_t(total)};
    if (!packet.complete()) {
      if (handlers.onShortPacket != nullptr)
        handlers.onShortPacket(packet.type());
      continue;
    }
    if (handlers.onPacket(tunnel, packet) == After::Stop)
      return After::Stop;
  }
  return After::Continue;
}

ServiceRec *serviceEntry(TunnelRec &tunnel, int index) {
  if (!tunnel.serviceTable || index < 0 || uint32_t(index) >= tunnel.serviceCount)
    return nullptr;
  return &tunnel.serviceTable[index];
}

int addressEntryOf(uint32_t type) {
  switch (type) {
  case CMD_PROXY_SERVICE_ADDR:
    return kProxyEntry;
  case CMD_TELNET_SERVICE_ADDR:
    return kTelnetEntry;
  case CMD_VIMBO_SERVICE_ADDR:
    return kVimboEntry;
  default:
    return -1;
  }
}

bool anyQevMode(const TunnelSettingsRec &s) {
  return s.connectToQEV != 0 || s.listenForQEV != 0 || s.serialTunnelQEV != 0;
}

void reportSessionEvent(TunnelRec &tunnel, int eventId, const char *localUser) {
  char text[2048];
  uint32_t perm = tunnel.hostPermissions;
  const char *remoteUser = tunnel.remoteUser.c_str();
  bool withReason = !tunnel.reason.empty();
  if (eventId == kSessionAcceptedEvent && withReason)
    std::snprintf(text, sizeof text,
                  "%s user %s ACCEPTED session request by %s user %s for reason \"%s\" with "
                  "permissions = %d (0x%x).",
                  kHostProduct, localUser, kRemoteProduct, remoteUser, tunnel.reason.c_str(),
                  int(perm), perm);
  else if (eventId == kSessionAcceptedEvent)
    std::snprintf(text, sizeof text,
                  "%s user %s ACCEPTED session request by %s user %s with permissions = %d (0x%x).",
                  kHostProduct, localUser, kRemoteProduct, remoteUser, int(perm), perm);
  else if (withReason)
    std::snprintf(text, sizeof text,
                  "%s user %s REJECTED session request by %s user %s for reason \"%s\".",
                  kHostProduct, localUser, kRemoteProduct, remoteUser, tunnel.reason.c_str());
  else
    std::snprintf(text, sizeof text, "%s user %s REJECTED session request by %s user %s.",
                  kHostProduct, localUser, kRemoteProduct, remoteUser);
  reportFilterEvent(getConnectorProgramName(), uint32_t(getAllowSysLogMask()), eventId, text,
                    int(perm), tunnel.peerHost.c_str(), remoteUser);
  if (sessionEventObserver != nullptr)
    sessionEventObserver(eventId, text);
}

/// An accepting CMD_AUTH_RESULT: the permission word decides the session.
After decideSession(TunnelRec &tunnel) {
  char localUser[256];
  getLocalUserName(localUser, sizeof localUser);
  if (localUser[0] == '\0')
    std::snprintf(localUser, sizeof localUser, "%s", kUnknownDesktopUser);
  uint32_t perm;
  if (tunnel.settings.connectToQEV != 0)
    perm = kQevPermissions | (hasAgentFeatureBit23() != 0 ? uint32_t(PERM_VIMBO) : 0u);
  else
    perm = uint32_t(getNouserHostPermissions()) & tunnel.settings.maxHostPermissions;
  setTunnelHostPermissions(tunnel, perm);
  tunnel.authorized = perm != 0 ? 1 : 0;
  bool report =
      getAllowSysLogMask() != 0 && !anyQevMode(tunnel.settings) && getShowAllowSessionDialog() != 0;
  if (perm != 0) {
    if (report)
      reportSessionEvent(tunnel, kSessionAcceptedEvent, localUser);
    return After::Continue;
  }
  // The circuit is closing: what follows in this region is not acted on.
  if (VCRec *vc = findVCByServiceType(tunnel, SERVICE_COMMAND))
    stopVC(*vc, tunnel.conn, 1, VC_CLOSE_HOST_REJECTED, kRejectedSessionText);
  if (report)
    reportSessionEvent(tunnel, kSessionRejectedEvent, localUser);
  return After::Stop;
}

After handleHostReply(TunnelRec &tunnel, const CommandPacket &packet) {
  uint32_t type = packet.type();
  switch (type) {
  case CMD_AUTH_RESULT:
    if (packet.word(0) != 0)
      return decideSession(tunnel);
    return After::Continue;
  case CMD_PROXY_SERVICE_ADDR:
  case CMD_TELNET_SERVICE_ADDR:
  case CMD_VIMBO_SERVICE_ADDR:
    if (ServiceRec *entry = serviceEntry(tunnel, addressEntryOf(type))) {
      entry->ipAddress = packet.word(2);
      entry->port = uint16_t(packet.word(1) & 0xffff);
    }
    return After::Continue;
  case CMD_DYNAMIC_SERVICE:
  case CMD_DYNAMIC_SERVICE_PLAIN: {
    std::string name = packet.text(1).value_or("");
    std::optional<std::string> ports;
    if (type == CMD_DYNAMIC_SERVICE)
      ports = packet.text(3);
    int index = registerHostDynamicService(tunnel, packet.word(0), packet.word(1), packet.word(2),
                                           int32_t(packet.word(3)), packet.word(4), packet.word(5),
                                           name.c_str(), ports ? ports->c_str() : nullptr, nullptr);
    // Only a packet that began in this region is patched: the remote side
    // then registers the same index, or refuses the controller's own.
    if (packet.startKnown())
      packet.patchWord(3, uint32_t(index));
    return After::Continue;
  }
  default:
    return After::Continue;
  }
}

bool isPlaceholderUser(const std::string &user) {
  return user.empty() || user == kNoAuthUser || user == kAuthInProgressUser;
}

void learnSessionInfo(TunnelRec &tunnel, const CommandPacket &packet) {
  auto word0 = int32_t(packet.word(0));
  if (word0 != -1 && tunnel.sessionWord == -1)
    tunnel.sessionWord = word0;
  tunnel.reason = packet.text(2).value_or("");
  tunnel.managerUser = packet.text(3).value_or("");
  tunnel.serverUser = packet.text(8).value_or("");
  if (!isPlaceholderUser(tunnel.remoteUser))
    return;
  if (!tunnel.serverUser.empty())
    setTunnelRemoteUser(tunnel, tunnel.serverUser + " on Orvanta Dumaren");
  else if (!tunnel.managerUser.empty())
    setTunnelRemoteUser(tunnel, tunnel.managerUser + " on Orvanta Manager");
}

/// Stop here means the request filter has seen what it waits for and ends.
After handleHostRequest(TunnelRec &tunnel, const CommandPacket &packet) {
  switch (packet.type()) {
  case CMD_AUTH_REPLY: {
    uint32_t mechanism = packet.word(0) & AUTH_MECH_MASK;
    if (mechanism == AUTH_MECH_NO_AUTH || mechanism == AUTH_MECH_SIMPLE) {
      if (tunnel.remoteUser.empty())
        setTunnelRemoteUser(tunnel, kNoAuthUser);
    } else if (mechanism == 4 || mechanism == 8 || mechanism == 16 || mechanism == 64) {
      setTunnelRemoteUser(tunnel, packet.text(1).value_or(""));
    }
    return tunnel.settings.connectToQEV != 0 ? After::Continue : After::Stop;
  }
  case CMD_SESSION_INFO:
    learnSessionInfo(tunnel, packet);
    return After::Continue;
  case CMD_SESSION_ID: {
    auto word0 = int32_t(packet.word(0));
    if (word0 != -1 && tunnel.sessionWord == -1)
      tunnel.sessionWord = word0;
    return After::Stop;
  }
  default:
    return After::Continue;
  }
}

/// Messages 18, 51 and 58 leave with this side's own listener in w1 (port,
/// zero-extended) and w2 (address), written as their bytes pass.
void rewriteAddressBytes(TunnelRec &tunnel, std::span<const std::byte> head, size_t offset,
                         std::span<std::byte> bytes) {
  const ServiceRec *entry = serviceEntry(tunnel, addressEntryOf(getBE32(head, 0)));
  // Only a payload that holds both words is rewritten; a shorter one is not
  // an address message this side understands.
  if (entry == nullptr || getBE32(head, 4) < 12)
    return;
  std::array<std::byte, 8> value;
  putBE32(value, 0, entry->port);
  putBE32(value, 4, entry->ipAddress);
  for (size_t i = 0; i < bytes.size(); ++i) {
    size_t at = offset + i;
    if (at >= 4 && at < 12)
      bytes[i] = value[at - 4];
  }
}

After handleRemoteStream(TunnelRec &tunnel, const CommandPacket &packet) {
  uint32_t type = packet.type();
  switch (type) {
  case CMD_DYNAMIC_SERVICE:
  case CMD_DYNAMIC_SERVICE_PLAIN: {
    std::string name = packet.text(1).value_or("");
    std::optional<std::string> ports, tags;
    if (type == CMD_DYNAMIC_SERVICE) {
      ports = packet.text(3);
      tags = packet.text(4);
    }
    auto index = int32_t(packet.word(3));
    int ok = registerRemoteDynamicService(tunnel, packet.word(0), packet.word(1), packet.word(2),
                                          index, packet.word(4), packet.word(5), name.c_str(),
                                          ports ? ports->c_str() : nullptr,
                                          tags ? tags->c_str() : nullptr);
    if (ok == 0 || !packet.startKnown())
      return After::Continue;
    if (const ServiceRec *entry = serviceEntry(tunnel, index)) {
      packet.patchWord(1, entry->port);
      packet.patchWord(2, entry->ipAddress);
    }
    return After::Continue;
  }
  default:
    return After::Continue;
  }
}

int installFilter(TunnelRec &tunnel, int on, int closeFlag, bool outHose, HoseFilterFn filter,
                  std::unique_ptr<HoseRec> &work) {
  VCRec *vc = findVCByServiceType(tunnel, SERVICE_COMMAND);
  if (vc == nullptr)
    return 0;
  HoseRec &hose = outHose ? vc->outHose : vc->inHose;
  if (on != 0) {
    setHoseFilter(hose, filter, &tunnel);
    // A new command stream begins at a packet boundary; a packet left half
    // read by an earlier circuit must not swallow its first bytes.
    if (work)
      work->amount = 0;
  } else if (hose.filter == filter) {
    setHoseFilter(hose, nullptr, nullptr);
  }
  if (closeFlag != 0)
    stopVC(*vc, tunnel.conn, 1, VC_CLOSE_AUTH_ONLY, kAuthenticateOnlyText);
  return 1;
}

std::span<std::byte> regionOf(std::byte *region, size_t length) {
  return region == nullptr ? std::span<std::byte>() : std::span<std::byte>(region, length);
}

} // namespace

int installHostCommandFilter(TunnelRec &tunnel, int on, int closeFlag) {
  return installFilter(tunnel, on, closeFlag, false, filterHostCommandReplies,
                       tunnel.hostReplyHose);
}

int installCommandAuthFilter(TunnelRec &tunnel, int on, int closeFlag) {
  return installFilter(tunnel, on, closeFlag, true, filterHostCommandRequests,
                       tunnel.hostRequestHose);
}

int installRemoteCommandFilter(TunnelRec &tunnel, int on, int closeFlag) {
  return installFilter(tunnel, on, closeFlag, true, filterRemoteCommandStream,
                       tunnel.remoteCommandHose);
}

void startCommandStreamFilters(TunnelRec &tunnel, VCRec &vc) {
  if (vc.service == nullptr || vc.service->serviceType != SERVICE_COMMAND)
    return;
  if (vc.service->mode == SERVICE_MODE_CONNECT) {
    installHostCommandFilter(tunnel, 1, 0);
    installCommandAuthFilter(tunnel, 1, 0);
  } else if (vc.service->mode == SERVICE_MODE_LISTEN) {
    installRemoteCommandFilter(tunnel, 1, 0);
  }
}

void filterHostCommandReplies(std::byte *region, size_t length, void *data) noexcept {
  auto &tunnel = *static_cast<TunnelRec *>(data);
  reassemble(workHose(tunnel.hostReplyHose), regionOf(region, length), tunnel,
             {handleHostReply, nullptr, logShortAnnouncement});
}

void filterHostCommandRequests(std::byte *region, size_t length, void *data) noexcept {
  auto &tunnel = *static_cast<TunnelRec *>(data);
  if (reassemble(workHose(tunnel.hostRequestHose), regionOf(region, length), tunnel,
                 {handleHostRequest, nullptr}) == After::Continue)
    return;
  // The filter has done its work: remove it (closing the command circuit when
  // the connector only authenticates), then drop its work hose. Nothing of
  // this filter may be touched after that.
  installCommandAuthFilter(tunnel, 0, getAuthenticateOnly());
  tunnel.hostRequestHose.reset();
}

void filterRemoteCommandStream(std::byte *region, size_t length, void *data) noexcept {
  auto &tunnel = *static_cast<TunnelRec *>(data);
  reassemble(workHose(tunnel.remoteCommandHose), regionOf(region, length), tunnel,
             {handleRemoteStream, rewriteAddressBytes, logShortAnnouncement});
}

void setSessionEventObserverForTest(SessionEventObserver observer) {
  sessionEventObserver = observer;
}
