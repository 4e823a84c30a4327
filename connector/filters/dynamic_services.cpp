// connector/filters/dynamic_services.cpp — dynamic services (see
// dynamic_services.h).
#include "connector/filters/dynamic_services.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>

#include "connector/base/connector_log.h"
#include "connector/engine/tunnel_services.h"
#include "connector/engine/vc.h"
#include "connector/filters/rule_sets.h"
#include "utils/common/msg_codes.h"
#include "utils/common/sockets.h"

namespace {

// Names are cut to at most this many characters, both by cutName and by the %.256s in
// subsidiaryName.
constexpr size_t kNameMax = 256;
// parsePortList reads at most this many characters of its text, so a list without a terminator
// inside that span is still bounded.
constexpr size_t kPortListCopy = 1024;
// Longest local port list handed to buildFilterRuleSet; an item that would push the text past it
// is left out.
constexpr size_t kLocalPortListMax = 1023;

std::string cutName(const char *name) {
  return name == nullptr ? std::string() : std::string(name, ::strnlen(name, kNameMax));
}

// For example, name "web" and port 8081 give "Subsidiary of [web] on port [8081]"; the buffer
// holds a 256-character name plus the fixed words and any int, and cutName trims the result again.
std::string subsidiaryName(const char *name, int port) {
  char text[kNameMax + 64];
  if (name != nullptr)
    std::snprintf(text, sizeof text, "Subsidiary of [%.256s] on port [%d]", name, port);
  else
    std::snprintf(text, sizeof text, "Subsidiary on port [%d]", port);
  return cutName(text);
}

// An entry counts as free only when both its type and its owner are 0; fillEntry sets serviceType
// to the entry's own index, so a filled entry at 20 or above stays taken until it is released.
bool isFree(const ServiceRec &entry) { return entry.serviceType == 0 && entry.ownerId == 0; }

// A null or empty list means no subsidiaries.
int portsOf(const char *list, int (&ports)[kMaxPortListEntries]) {
  return list != nullptr && *list != '\0' ? parsePortList(list, ports) : 0;
}

// Takes int64_t so that a uint32_t port above INT_MAX is compared as it is and refused, not
// wrapped to a negative int.
bool isPort(int64_t port) { return port >= 1 && port <= 65535; }

/// Whether the service's port and every subsidiary port can be a TCP port:
/// an announcement that names port 0, a port past 65535 or an item that is
/// no number is refused as a whole.
bool portsValid(uint32_t port, const int *ports, int n) {
  if (!isPort(port))
    return false;
  for (int k = 0; k < n; ++k)
    if (!isPort(ports[k]))
      return false;
  return true;
}

/// Fills the fields every new dynamic entry gets.
void fillEntry(ServiceRec &entry, int index, int mode, uint32_t ownerId, uint32_t ipAddress,
               int port, uint32_t priority, uint32_t wellKnownPort, std::string name,
               int mainIndex) {
  entry.serviceType = uint8_t(index);
  entry.mode = mode;
  entry.ownerId = int(ownerId);
  entry.ipAddress = ipAddress;
  entry.port = uint16_t(port);
  entry.priority = priority;
  entry.wellKnownPort = int(wellKnownPort);
  entry.name = std::move(name);
  entry.mainIndex = uint8_t(mainIndex);
  // A rule set left from an earlier use of this entry is passed to freeFilterRuleSet, and the
  // entry keeps what that call returns.
  entry.ruleSet = freeFilterRuleSet(entry.ruleSet);
}

/// New address of an owner's service; its subsidiaries (still its own) get
/// the new ports.
void refresh(TunnelRec &tunnel, int index, uint32_t ipAddress, uint32_t port, const int *ports,
             int n) {
  ServiceRec &entry = tunnel.serviceTable[index];
  entry.port = uint16_t(port);
  entry.ipAddress = ipAddress;
  // The k-th port goes to the entry at index+1+k, so for index 20 and ports {8081,8082}, entry 21
  // gets 8081 and entry 22 gets 8082; an entry of another owner or main is skipped, and nothing is
  // added when the list is longer than the subsidiaries already entered.
  for (int k = 0; k < n; ++k) {
    uint32_t at = uint32_t(index) + 1 + uint32_t(k);
    if (at >= tunnel.serviceCount)
      break;
    ServiceRec &sub = tunnel.serviceTable[at];
    if (sub.ownerId != entry.ownerId || sub.mainIndex != index)
      continue;
    sub.port = uint16_t(ports[k]);
    sub.ipAddress = ipAddress;
  }
}

/// The first run of |length| free entries from the first dynamic index.
int findFreeRun(const TunnelRec &tunnel, int length) {
  // Counts consecutive free entries and resets on a taken one: with length 3, 20 free, 21 taken
  // and 22..24 free, the run reaches 3 at i=24 and 22 is returned.
  int run = 0;
  for (uint32_t i = kFirstDynamicIndex; i < tunnel.serviceCount; ++i) {
    run = isFree(tunnel.serviceTable[i]) ? run + 1 : 0;
    if (run == length)
      return int(i) - length + 1;
  }
  return -1;
}

// Returns -1 so that the host side can return it directly; the remote side discards it and returns
// 0.
int refused(const char *side, const char *why, int index, uint32_t ownerId) {
  CONN_LOG(MSG_DYNAMIC_SERVICE_REFUSED, "%s dynamic service refused (index %d, owner %u): %s.",
           side, index, ownerId, why);
  return -1;
}

/// Opens |entry|'s listener on 127.0.0.1 in place of any it had; a peer's
/// announcement never ends the process, whatever the ports.
bool openListener(TunnelRec &tunnel, ServiceRec &entry) {
  // Any earlier listener is closed first, so reopening an entry does not leave the old socket
  // open.
  closeSocketRef(entry.listenSocket);
  entry.ipAddress = INADDR_LOOPBACK;
  // Success needs both a return of 1 and a valid socket in the entry.
  return initSingleLocalComms(&entry, &tunnel.settings, false) == 1 && isSocket(entry.listenSocket);
}

} // namespace

int parsePortList(const char *text, int ports[kMaxPortListEntries]) {
  if (text == nullptr || ports == nullptr)
    return 0;
  std::string copy(text, ::strnlen(text, kPortListCopy));
  int count = 0;
  size_t at = 0;
  // The bound uses <= so that the item after the last comma is read; "80,,443," gives {80,443},
  // the empty items being skipped, and at most kMaxPortListEntries items are stored.
  while (at <= copy.size() && count < kMaxPortListEntries) {
    size_t comma = copy.find(',', at);
    if (comma == std::string::npos)
      comma = copy.size();
    std::string item = copy.substr(at, comma - at);
    at = comma + 1;
    if (item.empty())
      continue;
    // A non-number yields 0 and an out-of-range value is clamped, so "99999999999" becomes
    // INT_MAX, which portsValid then refuses.
    long value = std::strtol(item.c_str(), nullptr, 10);
    if (value > INT_MAX)
      value = INT_MAX;
    if (value < INT_MIN)
      value = INT_MIN;
    ports[count++] = int(value);
  }
  return count;
}

int registerHostDynamicService(TunnelRec &tunnel, uint32_t ownerId, uint32_t port,
                               uint32_t ipAddress, int requestedIndex, uint32_t priority,
                               uint32_t wellKnownPort, const char *name, const char *portList,
                               int *index) {
  // Indices 0 and 1 are reserved, and owner 0 is the mark of a free entry, so it cannot own one.
  if (!tunnel.serviceTable || requestedIndex == 0 || requestedIndex == 1 || ownerId == 0)
    return refused("Host", "no table, a reserved index or no owner", requestedIndex, ownerId);
  int ports[kMaxPortListEntries];
  int n = portsOf(portList, ports);
  if (!portsValid(port, ports, n))
    return refused("Host", "a port is no TCP port", requestedIndex, ownerId);
  int at = requestedIndex;
  // An index past the table is handled like -1: search for the owner's entry, or allocate one. Any
  // other negative index reaches the refusal in the second branch.
  if (at >= 0 && uint32_t(at) >= tunnel.serviceCount)
    at = -1;
  // A built-in index is only retargeted when no subsidiaries are announced; with a port list it
  // must instead be the owner's own main entry.
  if (at >= 2 && at < kBuiltInServiceCount && n == 0) {
    ServiceRec &entry = tunnel.serviceTable[at];
    if (entry.mode != SERVICE_MODE_CONNECT)
      return refused("Host", "the built-in service does not connect", at, ownerId);
    entry.ownerId = int(ownerId);
    entry.port = uint16_t(port);
    entry.ipAddress = ipAddress;
    entry.wellKnownPort = int(wellKnownPort);
    entry.name = cutName(name);
  } else if (at != -1) {
    if (at < 0 || tunnel.serviceTable[at].ownerId != int(ownerId) ||
        tunnel.serviceTable[at].mainIndex != 0)
      return refused("Host", "the entry is not one of the owner's services", at, ownerId);
    refresh(tunnel, at, ipAddress, port, ports, n);
  } else {
    // The first main entry of this owner from index 20 on is reused; the loop stops as soon as at
    // is set.
    for (uint32_t i = kFirstDynamicIndex; i < tunnel.serviceCount && at == -1; ++i) {
      const ServiceRec &entry = tunnel.serviceTable[i];
      if (entry.ownerId == int(ownerId) && entry.mainIndex == 0)
        at = int(i);
    }
    if (at != -1) {
      refresh(tunnel, at, ipAddress, port, ports, n);
    } else {
      // Needs 1+n adjacent free entries: the main entry, then its subsidiaries, each with
      // mainIndex pointing at it.
      at = findFreeRun(tunnel, 1 + n);
      if (at == -1)
        return refused("Host", "no free entries", requestedIndex, ownerId);
      fillEntry(tunnel.serviceTable[at], at, SERVICE_MODE_CONNECT, ownerId, ipAddress, int(port),
                priority, wellKnownPort, cutName(name), 0);
      for (int k = 0; k < n; ++k)
        fillEntry(tunnel.serviceTable[at + 1 + k], at + 1 + k, SERVICE_MODE_CONNECT, ownerId,
                  ipAddress, ports[k], priority, wellKnownPort, subsidiaryName(name, ports[k]), at);
    }
  }
  CONN_TRACE(1, MSG_TUNNEL_NOTICE, "Host dynamic service [%s] at index %d, owner %u, port %u.",
             name != nullptr ? name : "", at, ownerId, port);
  if (index != nullptr)
    *index = at;
  return at;
}

int registerRemoteDynamicService(TunnelRec &tunnel, uint32_t ownerId, uint32_t port, uint32_t,
                                 int index, uint32_t priority, uint32_t wellKnownPort,
                                 const char *name, const char *portList, const char *tagList) {
  // The index must be at least 2 and inside the table; the host's numbering is used as given.
  if (!tunnel.serviceTable || index <= 1 || uint32_t(index) >= tunnel.serviceCount ||
      ownerId == 0) {
    refused("Remote", "no table, an index out of range or no owner", index, ownerId);
    return 0;
  }
  ServiceRec &entry = tunnel.serviceTable[index];
  int ports[kMaxPortListEntries];
  // Built-in entries take no subsidiaries, so their port list is ignored.
  int n = index < kBuiltInServiceCount ? 0 : portsOf(portList, ports);
  if (!portsValid(port, ports, n)) {
    refused("Remote", "a port is no TCP port", index, ownerId);
    return 0;
  }
  if (index < kBuiltInServiceCount) {
    entry.mode = SERVICE_MODE_LISTEN;
    entry.ownerId = int(ownerId);
    entry.priority = priority;
    entry.wellKnownPort = int(wellKnownPort);
    entry.name = cutName(name);
    // A built-in entry that already listens keeps its socket and port; only its owner, priority,
    // well-known port and name change.
    if (isSocket(entry.listenSocket))
      return 1;
    entry.port = uint16_t(port);
    if (!openListener(tunnel, entry)) {
      releaseDynamicService(tunnel, index);
      return 0;
    }
    return 1;
  }
  // The last subsidiary would sit at index+n: with 30 entries, index 28 and two ports, entry 30
  // would be needed, so the announcement is refused.
  if (uint32_t(index) + uint32_t(n) >= tunnel.serviceCount) {
    refused("Remote", "its subsidiaries reach past the table", index, ownerId);
    return 0;
  }
  // k = -1 checks the main entry itself, then each subsidiary; an entry must be free or already
  // belong to this owner.
  for (int k = -1; k < n; ++k) {
    const ServiceRec &slot = tunnel.serviceTable[index + 1 + k];
    if (slot.ownerId != 0 && slot.ownerId != int(ownerId)) {
      refused("Remote", "an entry belongs to another owner", index + 1 + k, ownerId);
      return 0;
    }
  }
  fillEntry(entry, index, SERVICE_MODE_LISTEN, ownerId, INADDR_LOOPBACK, int(port), priority,
            wellKnownPort, cutName(name), 0);
  if (!openListener(tunnel, entry)) {
    CONN_LOG(MSG_DYNAMIC_SERVICE_REFUSED, "Remote dynamic service [%s] at index %d: no listener.",
             entry.name.c_str(), index);
    releaseDynamicService(tunnel, index);
    return 0;
  }
  if (n == 0)
    return 1;
  std::string localPorts;
  for (int k = 0; k < n; ++k) {
    int at = index + 1 + k;
    ServiceRec &sub = tunnel.serviceTable[at];
    fillEntry(sub, at, SERVICE_MODE_LISTEN, ownerId, INADDR_LOOPBACK, ports[k], priority,
              wellKnownPort, subsidiaryName(name, ports[k]), index);
    // A subsidiary without a listener stays; the service goes on without it.
    int local = openListener(tunnel, sub) ? int(sub.port) : ports[k];
    // Builds a comma-separated list, for example "8081,8082".
    std::string item = (k > 0 ? "," : "") + std::to_string(local);
    if (localPorts.size() + item.size() <= kLocalPortListMax)
      localPorts += item;
  }
  // Without a tag list the entry keeps no rule set, since fillEntry already released the previous
  // one.
  if (tagList != nullptr)
    entry.ruleSet = buildFilterRuleSet(portList, tagList, localPorts.c_str());
  return 1;
}
