// connector/base/connect_groups.cpp — the connect groups and their list parsing.
//
// A group's configured part is replaced under its own lock, and a walker
// copies it under the same lock, so a reload never frees a host text that a
// connect thread is using. Groups are never freed while in a slot.
#include "connector/base/connect_groups.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "connector/base/connector_log.h"
#include "connector/base/connector_settings.h"
#include "utils/common/error_log.h"
#include "utils/common/msg_codes.h"
#include "utils/common/settings.h"

namespace {

// List texts and host names are compared only up to this many characters.
constexpr size_t kListCompareMax = 512;
constexpr char kCentralServerLabel[] = "Orvanta Dumaren";
constexpr char kHostLabel[] = "Orvanta Unattended Kestil";

// Slot pointers are atomic so any thread can read them without a lock; setConnectGroup publishes
// with release and getConnectGroup reads with acquire.
std::atomic<ConnectGroupRec *> gGroups[kConnectGroupCount] = {};

bool isBlankChar(char c) { return c == ' ' || c == '\t'; }

// Stored texts compare equal when their first 512 characters do.
bool sameText(const std::string &stored, const char *given) {
  return std::strncmp(stored.c_str(), given, kListCompareMax) == 0;
}

std::string cutText(const std::string &text, size_t max) {
  return text.size() > max ? text.substr(0, max) : text;
}

// Appends from config.hostCount, so the caller clears it first; leading commas and blanks are
// skipped and trailing blanks cut, so empty items add nothing, e.g. ' a , ,b' gives "a" and "b".
// Blanks inside an item stay, and items past 16 are dropped.
void parseHosts(ConnectGroupConfig &config, const char *hostList) {
  const char *p = hostList;
  while (config.hostCount < kConnectGroupMaxHosts) {
    while (*p == ',' || isBlankChar(*p))
      ++p;
    if (*p == '\0')
      break;
    const char *end = std::strchr(p, ',');
    size_t n = end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p);
    while (n > 0 && isBlankChar(p[n - 1]))
      --n;
    config.hosts[config.hostCount++] = std::string(p, n);
    if (end == nullptr)
      break;
    p = end + 1;
  }
}

// Every comma-separated item advances the position, numeric or not, and strtol takes its leading
// number; e.g. "80,x,443" stores 80, 0, 443 with portCount 2, and 70000 is stored as 4464.
void parsePorts(ConnectGroupConfig &config, const char *portList) {
  const char *p = portList;
  for (int position = 0; position < kConnectGroupMaxPorts && p != nullptr && *p != '\0';
       ++position) {
    char *end = nullptr;
    long number = std::strtol(p, &end, 10);
    if (end != p) {
      config.ports[static_cast<size_t>(position)] =
          static_cast<uint16_t>(static_cast<unsigned long>(number) & 0xffffu);
      ++config.portCount;
    }
    const char *comma = std::strchr(p, ',');
    p = comma != nullptr ? comma + 1 : nullptr;
  }
}

// Clears every parsed field before parsing so nothing from the old lists survives. A stored text
// is replaced only when its first 512 characters differ. A null port list, or one with no number,
// yields the single default port: qevServerPort, or 23800 when that is 0, with portListText set to
// match.
void parseListsLocked(ConnectGroupConfig &config, const char *hostList, const char *portList) {
  for (auto &host : config.hosts)
    host.clear();
  config.hostCount = 0;
  config.ports.fill(0);
  config.portCount = 0;
  if (!sameText(config.hostListText, hostList))
    config.hostListText = hostList;
  parseHosts(config, hostList);
  if (portList != nullptr) {
    if (!sameText(config.portListText, portList))
      config.portListText = portList;
    parsePorts(config, portList);
  }
  if (config.portCount == 0) {
    int port = getQEVServerPort();
    config.ports[0] = port != 0 ? static_cast<uint16_t>(port) : kConnectGroupDefaultPort;
    config.portCount = 1;
    config.portListText = std::to_string(config.ports[0]);
  }
}

// Stores the given text cut to 255 characters, assigning only when it differs.
void setProxyText(std::string &stored, const std::string &given) {
  std::string cut = cutText(given, kConnectGroupProxyTextMax);
  if (stored != cut)
    stored = cut;
}

// The ports a walk uses: the positions before the first 0.
size_t usedPortCount(const ConnectGroupConfig &config) {
  size_t n = 0;
  while (n < config.ports.size() && config.ports[n] != 0)
    ++n;
  return n;
}

// This group's lists are scanned from the last entry backwards, so the entry
// named in the message is the last shared one.
bool sharesPort(const ConnectGroupConfig &a, const ConnectGroupConfig &b, uint16_t &port) {
  // a's ports are scanned from the last used position back and b's forward, so with a = 80, 443
  // and b = 443, 80 the reported port is 443.
  size_t bCount = usedPortCount(b);
  for (size_t i = usedPortCount(a); i-- > 0;)
    for (size_t j = 0; j < bCount; ++j)
      if (a.ports[i] == b.ports[j]) {
        port = a.ports[i];
        return true;
      }
  return false;
}

// Host names match ignoring case, up to 512 characters; a's hosts are scanned from the last one
// back.
bool sharesHost(const ConnectGroupConfig &a, const ConnectGroupConfig &b, std::string &host) {
  for (int i = static_cast<int>(a.hostCount) - 1; i >= 0; --i)
    for (uint32_t j = 0; j < b.hostCount; ++j)
      if (::strncasecmp(a.hosts[static_cast<size_t>(i)].c_str(), b.hosts[j].c_str(),
                        kListCompareMax) == 0) {
        host = a.hosts[static_cast<size_t>(i)];
        return true;
      }
  return false;
}

const char *nameOrNone(const std::string &name) { return name.empty() ? "no name" : name.c_str(); }

} // namespace

// A null group or host list leaves everything as it is and returns group as given.
ConnectGroupRec *parseConnectGroupLists(ConnectGroupRec *group, const char *hostList,
                                        const char *portList) {
  if (group == nullptr || hostList == nullptr)
    return group;
  std::lock_guard lock(group->lock);
  parseListsLocked(group->config, hostList, portList);
  return group;
}

ConnectGroupRec *createOrUpdateConnectGroup(ConnectGroupRec *group, const char *name,
                                            const char *hostList, const char *portList,
                                            const ConnectGroupProxyRec &proxy) {
  if (name == nullptr || hostList == nullptr)
    return nullptr;
  // Retry and back-off values are read only when the group is made; later updates keep them.
  if (group == nullptr) {
    group = new ConnectGroupRec;
    group->intervalRetries = getConnectToQEVIntervalRetries();
    group->maxRetries = getConnectToQEVMaxRetries();
    group->backoffDelay = static_cast<uint32_t>(getConnectToQEVCycleTime());
    std::lock_guard lock(group->lock);
    group->config.groupName = name;
    parseListsLocked(group->config, hostList, portList);
  } else {
    std::lock_guard lock(group->lock);
    ConnectGroupConfig &config = group->config;
    if (config.groupName != name)
      config.groupName = name;
    // Lists are re-parsed unless both stored texts are non-empty and the given texts match in
    // their first 512 characters; a null port list always re-parses and so falls back to the
    // default port.
    bool unchanged = !config.hostListText.empty() && !config.portListText.empty() &&
                     portList != nullptr && sameText(config.hostListText, hostList) &&
                     sameText(config.portListText, portList);
    if (!unchanged)
      parseListsLocked(config, hostList, portList);
  }
  // Proxy settings are replaced on every call, new group or update: modes and ports as given,
  // texts cut to 255 characters.
  std::lock_guard lock(group->lock);
  ConnectGroupProxyRec &stored = group->config.proxy;
  stored.socksMode = proxy.socksMode;
  stored.socksPort = proxy.socksPort;
  stored.hProxyMode = proxy.hProxyMode;
  stored.hProxyPort = proxy.hProxyPort;
  setProxyText(stored.socksHost, proxy.socksHost);
  setProxyText(stored.socksUser, proxy.socksUser);
  setProxyText(stored.socksPwd, proxy.socksPwd);
  setProxyText(stored.hProxyHost, proxy.hProxyHost);
  setProxyText(stored.hProxyUser, proxy.hProxyUser);
  setProxyText(stored.hProxyPwd, proxy.hProxyPwd);
  return group;
}

// An unset text setting becomes empty, which means none.
ConnectGroupProxyRec getGlobalProxySettings() {
  ConnectGroupProxyRec proxy;
  proxy.socksMode = getSocksMode();
  proxy.socksHost = cutText(getSocksHostCopy().value_or(""), kConnectGroupProxyTextMax);
  proxy.socksPort = static_cast<uint16_t>(getSocksPort());
  proxy.socksUser = cutText(getSocksUserCopy().value_or(""), kConnectGroupProxyTextMax);
  proxy.socksPwd = cutText(getSocksPwdCopy().value_or(""), kConnectGroupProxyTextMax);
  proxy.hProxyMode = getHProxyMode();
  proxy.hProxyHost = cutText(getHProxyHostCopy().value_or(""), kConnectGroupProxyTextMax);
  proxy.hProxyPort = static_cast<uint16_t>(getHProxyPort());
  proxy.hProxyUser = cutText(getHProxyUserCopy().value_or(""), kConnectGroupProxyTextMax);
  proxy.hProxyPwd = cutText(getHProxyPwdCopy().value_or(""), kConnectGroupProxyTextMax);
  return proxy;
}

ConnectGroupRec *createOrUpdateConnectGroupWithGlobalProxy(ConnectGroupRec *group, const char *name,
                                                           const char *hostList,
                                                           const char *portList) {
  return createOrUpdateConnectGroup(group, name, hostList, portList, getGlobalProxySettings());
}

// Deleting null does nothing, so a null group is accepted.
int freeConnectGroup(ConnectGroupRec *group) {
  delete group;
  return 0;
}

ConnectGroupRec *getConnectGroup(int index) {
  if (index < 0 || index >= kConnectGroupCount)
    return nullptr;
  return gGroups[index].load(std::memory_order_acquire);
}

void setConnectGroup(int index, ConnectGroupRec *group) {
  if (index < 0 || index >= kConnectGroupCount)
    return;
  gGroups[index].store(group, std::memory_order_release);
}

// Each slot is emptied by the exchange before its group is deleted.
void resetConnectGroups() {
  for (auto &slot : gGroups)
    delete slot.exchange(nullptr, std::memory_order_acq_rel);
}

// The whole configured part is copied while the lock is held, so the caller can walk it after the
// lock is released.
ConnectGroupConfig snapshotConnectGroup(const ConnectGroupRec &group) {
  std::lock_guard lock(group.lock);
  return group.config;
}

// The connecting role is type 0 with the swap setting 1, or type 1 with it 0. In central-server
// mode any existing group blocks this, otherwise only group 0 does. The host text serves as both
// name and host list; the port falls back to 23800 or 25800 when its setting is 0.
void buildDefaultConnectGroup() {
  int type = getConnectorType();
  int swapped = getSwapTransportRole();
  bool connecting = (type == 0 && swapped == 1) || (type == 1 && swapped == 0);
  if (!connecting)
    return;
  bool qev = getConnectToQEV() != 0;
  if (qev) {
    for (int i = 0; i < kConnectGroupCount; ++i)
      if (getConnectGroup(i) != nullptr)
        return;
  } else if (getConnectGroup(0) != nullptr) {
    return;
  }
  auto transportHost = getTransportHostCopy();
  auto serverHost = getQEVServerHostCopy();
  // Central-server mode prefers the server host and otherwise the transport host; each falls back
  // to the other.
  std::optional<std::string> host = qev ? (serverHost ? serverHost : transportHost)
                                        : (transportHost ? transportHost : serverHost);
  int port = qev ? getQEVServerPort() : getTransportPort();
  if (port == 0)
    port = qev ? kConnectGroupDefaultPort : kDefaultGroupDirectPort;
  if (!host)
    return;
  std::string portText = std::to_string(port);
  ConnectGroupRec *group = createOrUpdateConnectGroupWithGlobalProxy(
      nullptr, host->c_str(), host->c_str(), portText.c_str());
  if (group == nullptr)
    return;
  // groupIndex is set before the group is put in its slot.
  group->groupIndex = 0;
  setConnectGroup(0, group);
}

// Only lower slots are compared, from index-1 down to 0, so the lower group is kept and this one
// reported; index 0 and groups with empty lists are never flagged.
int checkConnectGroupDuplicate(int index) {
  ConnectGroupRec *group = getConnectGroup(index);
  if (group == nullptr)
    return 0;
  // Either customvnchostflag reading non-zero turns the check off.
  if (getSettingsIntByName("customvnchostflag", "Connector_mg") != 0 ||
      getSettingsIntByName("customvnchostflag", nullptr) != 0)
    return 0;
  if (index == 0)
    return 0;
  ConnectGroupConfig mine = snapshotConnectGroup(*group);
  if (mine.hostCount == 0 || mine.portCount == 0)
    return 0;
  for (int j = index - 1; j >= 0; --j) {
    ConnectGroupRec *other = getConnectGroup(j);
    if (other == nullptr)
      continue;
    ConnectGroupConfig theirs = snapshotConnectGroup(*other);
    if (theirs.hostCount == 0 || theirs.portCount == 0)
      continue;
    std::string host;
    uint16_t port = 0;
    // Host and port are checked apart: any shared host plus any shared port counts, even when they
    // come from different list entries.
    if (!sharesHost(mine, theirs, host) || !sharesPort(mine, theirs, port))
      continue;
    // The label constants fill the placeholders; the message names the shared host and port and
    // both groups, using 'no name' for an empty name.
    logConnectorErrorF(
        MSG_CONNECT_GROUP_DUPLICATE, "checkConnectGroupDuplicate",
        "A duplicate %s specification [%s:%d] was detected.  Connect Groups %d [%s] and %d [%s] "
        "are both attempting to connect to the same %s.  Since an %s is only allowed one "
        "connection to any %s, Connect Group %d [%s] will be ignored.  Please configure that "
        "Connect Group to contact a different %s.",
        kCentralServerLabel, host.c_str(), port, index, nameOrNone(mine.groupName), j,
        nameOrNone(theirs.groupName), kCentralServerLabel, kHostLabel, kCentralServerLabel, index,
        nameOrNone(mine.groupName), kCentralServerLabel);
    // The first lower group found to overlap ends the search.
    return 1;
  }
  return 0;
}
