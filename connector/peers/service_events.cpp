// connector/peers/service_events.cpp — see service_events.h.
#include "connector/peers/service_events.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "connector/base/connector_settings.h"
#include "connector/base/process_state.h"
#include "connector/base/service_table.h"
#include "connector/engine/vc.h"
#include "utils/common/error_log.h"
#include "utils/common/identity.h"
#include "utils/common/msg_codes.h"
#include "utils/common/system_log.h"
#include "utils/messaging/service_control.h"
#include "utils/messaging/stream_ipc.h"

namespace {

// The daemon name that every activity message (IPC message 11) from this file is addressed to.
constexpr const char *kControllerName = "OrvantaRCController";
// The event kind passed to the system log with every service event record.
constexpr int kServiceEventKind = 6;

// One service type's events: the closed id is always openedId + 1, and mask reads the system-log
// mask setting for that type at each call.
struct EventRow {
  int openedId; // 0: no events
  int (*mask)();
};

// Picks the row by type. For SERVICE_RFB, the PERM_CONTROL bit chooses the row: with it, 403
// opened and 404 closed; without it, 401 and 402. All types from SERVICE_FIRST_DYNAMIC through 255
// share 423 and 424. Any other type gets the zero row, and so has no event.
EventRow eventRow(int serviceType, uint32_t permissions) {
  switch (serviceType) {
  case SERVICE_RFB:
    return (permissions & PERM_CONTROL) != 0 ? EventRow{403, getControlServiceSysLogMask}
                                             : EventRow{401, getViewServiceSysLogMask};
  case SERVICE_TELNET:
    return {405, getTelnetServiceSysLogMask};
  case SERVICE_FTP_CONTROL:
    return {407, getFtpServiceSysLogMask};
  case SERVICE_PROXY:
    return {409, getProxyServiceSysLogMask};
  case SERVICE_CHAT:
    return {411, getChatServiceSysLogMask};
  case SERVICE_TERM_RC:
    return {413, getTermRCServiceSysLogMask};
  case SERVICE_TTY_LIST:
    return {415, getTtyListServiceSysLogMask};
  case SERVICE_RDP:
    return {417, getRdpServiceSysLogMask};
  case SERVICE_SSH:
    return {425, getSshServiceSysLogMask};
  case SERVICE_VIMBO:
    return {419, getVimboServiceSysLogMask};
  case SERVICE_ECHO:
    return {421, getEchoServiceSysLogMask};
  default:
    if (serviceType >= SERVICE_FIRST_DYNAMIC && serviceType <= 255)
      return {423, getDynaServiceSysLogMask};
    return {0, nullptr};
  }
}

// Sends IPC message 11; the controller only records it. The certificate
// subject is chosen by the peer and may be long: it is cut first (then the
// activity text, then the hash), so that the message always fits one packet
// and keeps the activity text whole whenever it can.
void sendServiceActivityPacket(const char *target, const char *stamp, const char *certHash,
                               const char *certSubject, const char *activity, int activityType,
                               uint32_t commandPort) {
  // Null inputs become empty strings, so the size sum and the c_str calls below need no null
  // checks.
  std::string hash = certHash != nullptr ? certHash : "";
  std::string subject = certSubject != nullptr ? certSubject : "";
  std::string text = activity != nullptr ? activity : "";
  // The payload also carries activityType and commandPort as two 32-bit integers.
  const int used = 2 * static_cast<int>(sizeof(int32_t)); // the two integers
  // The bytes left in the payload after the integers and each text with its terminating NUL. A
  // negative value is the overflow, recomputed after every cut.
  auto room = [&] {
    return kIPCPayloadCapacity - used -
           static_cast<int>(std::strlen(stamp) + 1 + hash.size() + 1 + subject.size() + 1 +
                            text.size() + 1);
  };
  // The min caps the cut at the subject's length. For example, with room -10 and a 30-byte
  // subject, the subject keeps 20 bytes, room becomes 0, and the text and hash stay whole. Only an
  // overflow larger than the subject goes on to cut the text.
  if (room() < 0)
    subject.resize(subject.size() - std::min<size_t>(subject.size(), size_t(-room())));
  if (room() < 0)
    text.resize(text.size() - std::min<size_t>(text.size(), size_t(-room())));
  // The hash is dropped whole, not shortened, and only when emptying both the subject and the text
  // still left too little room.
  if (room() < 0)
    hash.clear();
  (void)NotifyServiceAgentActivity(target, stamp, hash.c_str(), subject.c_str(), text.c_str(),
                                   activityType, static_cast<int>(commandPort));
}

// An empty text counts as missing as well, so both null and "" print as "unknown".
const char *orUnknown(const char *text) {
  return text != nullptr && text[0] != '\0' ? text : "unknown";
}

// Turns an empty field into null, so the callees fall back to their defaults: the type's default
// name, "unknown", or no reason clause.
const char *textOrNull(const std::string &text) { return text.empty() ? nullptr : text.c_str(); }

} // namespace

// A built-in service's name as the service templates give it.
const char *defaultServiceName(int serviceType) {
  // Only types in the range 0 to kBuiltInServiceCount - 1 index the template table; every other
  // type is reported as "unknown".
  if (serviceType >= 0 && serviceType < kBuiltInServiceCount)
    return hostServiceTemplate()[static_cast<size_t>(serviceType)].displayName;
  return "unknown";
}

// Returns the opened id, or opened id + 1 when closed. For example, SERVICE_TELNET gives 405 when
// opened and 406 when closed; a type without a row gives 0.
int serviceEventId(int serviceType, uint32_t permissions, int opened, int *mask) {
  EventRow row = eventRow(serviceType, permissions);
  // The mask is written before the early return, so a caller that passes it always gets a defined
  // value (0 for a type with no row).
  if (mask != nullptr)
    *mask = row.mask != nullptr ? row.mask() : 0;
  if (row.openedId == 0)
    return 0;
  return opened != 0 ? row.openedId : row.openedId + 1;
}

void logServiceActivity(int opened, int serviceType, uint32_t permissions, int port,
                        const char *name, const char *remoteUser, const char *peerHost,
                        const char *reason) {
  if (name == nullptr)
    name = defaultServiceName(serviceType);
  int mask = 0;
  int eventId = serviceEventId(serviceType, permissions, opened, &mask);
  // Nothing is recorded when the type has no event or its configured mask is 0; the mask is read
  // anew at every call.
  if (eventId == 0 || mask == 0)
    return;
  char hostUser[256];
  getLocalUserName(hostUser, sizeof hostUser);
  char host[256];
  getLocalHostName(host, sizeof host);
  // An empty local user or host name falls back to fixed text, so the record never has a blank
  // field.
  const char *user = hostUser[0] != '\0' ? hostUser : "Unknown Desktop User";
  const char *computer = host[0] != '\0' ? host : "Unknown Computer Name";
  const char *what = opened != 0 ? "OPENED" : "CLOSED";
  char text[2048];
  // snprintf cuts a record longer than 2047 characters, for example one with a very long reason or
  // name.
  if (reason != nullptr && reason[0] != '\0')
    std::snprintf(text, sizeof text,
                  "Remote service \"%s\" (to port %d) %s for remote user %s with reason \"%s\" to "
                  "host user %s on %s.",
                  name, port, what, orUnknown(remoteUser), reason, user, computer);
  else
    std::snprintf(text, sizeof text,
                  "Remote service \"%s\" (to port %d) %s for remote user %s to host user %s on %s.",
                  name, port, what, orUnknown(remoteUser), user, computer);
  // The permissions go to the system log as a signed int; a null or empty peer host or remote user
  // goes as "unknown".
  ReportEventToSystemLog(getConnectorProgramName(), mask, kServiceEventKind, eventId, text,
                         static_cast<int>(permissions), orUnknown(peerHost), orUnknown(remoteUser));
}

void sendServiceActivityMessage(int opened, int serviceType, uint32_t permissions,
                                uint32_t commandPort, int port, const char *name,
                                const char *certHash, const char *certSubject,
                                const char *activityText) {
  // The activity type is the same number as the event id. No mask is consulted here, so the
  // message is sent even when the system-log mask of the type is 0.
  int activityType = serviceEventId(serviceType, permissions, opened, nullptr);
  if (activityType == 0)
    return;
  char stamp[32];
  getLocalDateTimeStr(stamp, sizeof stamp);
  if (name == nullptr)
    name = defaultServiceName(serviceType);
  char composed[512];
  // A composed text longer than 511 characters is cut by snprintf; the packet code then trims any
  // overflow further.
  if (activityText == nullptr) {
    std::snprintf(composed, sizeof composed, "%s_%s_%s_%s_port:%d", "agent", "activity",
                  opened != 0 ? "open" : "close", name, port);
    activityText = composed;
  }
  sendServiceActivityPacket(kControllerName, stamp, certHash, certSubject, activityText,
                            activityType, commandPort);
}

// Circuits without a service record are not reported.
void reportServiceActivity(TunnelRec &tunnel, VCRec &vc, int opened) {
  if (vc.service == nullptr)
    return;
  const ServiceRec &service = *vc.service;
  int type = service.serviceType;
  // Returns early for types without events, before the name lookup and the user and host name
  // queries that the two calls below would make.
  if (serviceEventId(type, tunnel.hostPermissions, opened, nullptr) == 0)
    return;
  // Reported under the display name first, then the registered name.
  const char *name = service.displayName != nullptr && service.displayName[0] != '\0'
                         ? service.displayName
                         : textOrNull(service.name);
  // The tunnel's host permissions are passed to both calls, so whether an RFB circuit is reported
  // as view or control depends on the tunnel, not the service.
  logServiceActivity(opened, type, tunnel.hostPermissions, service.port, name,
                     textOrNull(tunnel.remoteUser), textOrNull(tunnel.peerHost),
                     textOrNull(tunnel.reason));
  // The certificate fields are passed as c_str of the tunnel's strings, so an unset hash or
  // subject arrives as an empty string, not null.
  sendServiceActivityMessage(opened, type, tunnel.hostPermissions,
                             getCommandServiceLocalPort(tunnel), service.port, name,
                             tunnel.peerCertHash.c_str(), tunnel.peerCertSubject.c_str(), nullptr);
}
