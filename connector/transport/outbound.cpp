/*
 * Connects a connect group's transport socket to one of its configured host and port pairs, either
 * directly or through a SOCKS stage followed by an HTTP proxy stage. The group-level entry points
 * copy the group into a ConnectWalkRec, walk that copy in the calling thread, and write back only
 * the socket and the indexes of the pair that answered. Each attempt goes through attemptHostPort,
 * which connects directly when neither proxy is in use and otherwise calls both stage functions.
 * Whether a failure is only logged or ends the process depends on connectToQEV: outside that mode
 * most failures are fatal, while in it they leave walk.socket at -1 and the walk moves on.
 */
#include "connector/transport/outbound.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>

#include "connector/base/connect_groups.h"
#include "connector/base/connector_log.h"
#include "connector/base/connector_settings.h"
#include "connector/base/process_state.h"
#include "connector/transport/http_proxy_client.h"
#include "connector/transport/socks_client.h"
#include "connector/transport/transport_socket.h"
#include "utils/common/errno_text.h"
#include "utils/common/identity.h"
#include "utils/common/msg_codes.h"
#include "utils/common/paths.h"
#include "utils/common/sockets.h"
#include "utils/common/system_log.h"

namespace {

constexpr char kDumarenLabel[] = "Orvanta Dumaren";
constexpr char kLocalLabel[] = "Orvanta Unattended Kestil";
// A scripted or broken generator could keep drawing the excluded host; after
// this many draws the host after it is taken instead.
constexpr int kMaxStartDraws = 64;

// True only when both modes are PROXY_MODE_NOT_USED. attemptHostPort then goes direct, and outside
// the central-server mode a failed direct connect is fatal rather than logged.
bool usesNoProxy(const ConnectWalkRec &walk) {
  return walk.socks.mode == PROXY_MODE_NOT_USED && walk.hProxy.mode == PROXY_MODE_NOT_USED;
}

// The proxy the failure texts name: the HTTP proxy when it is in use, else the
// SOCKS proxy, else none.
struct ProxyDescription {
  const char *kind;
  int mode;
  const char *host;
  int port;
};

// Only the first proxy in use is described, so with both modes set the SOCKS settings never appear
// in a failure text. A proxy in use without a host prints "not configured"; with no proxy, mode
// and port print as -1.
ProxyDescription describeProxy(const ConnectWalkRec &walk) {
  auto hostOf = [](const ProxySettingsRec &p) {
    return p.host ? p.host->c_str() : "not configured";
  };
  if (walk.hProxy.mode != PROXY_MODE_NOT_USED)
    return {"HTTP proxy mode", walk.hProxy.mode, hostOf(walk.hProxy), walk.hProxy.port};
  if (walk.socks.mode != PROXY_MODE_NOT_USED)
    return {"SOCKS proxy mode", walk.socks.mode, hostOf(walk.socks), walk.socks.port};
  return {"no proxy configured", -1, "no host configured", -1};
}

// One proxy stage of an attempt: `viaProxy` is socksConnect or
// httpProxyConnect.
void runProxyStage(ConnectWalkRec &walk, int mode, const char *host, uint16_t port,
                   int (*viaProxy)(ConnectWalkRec &, const char *, uint16_t)) {
  // PROXY_MODE_ONLY uses only the proxy. DIRECT_FIRST falls back to the proxy when the direct try
  // left no socket above 0. PROXY_FIRST is the reverse, minus the exception below. Any other mode
  // value goes direct.
  switch (mode) {
  case PROXY_MODE_ONLY:
    viaProxy(walk, host, port);
    break;
  case PROXY_MODE_DIRECT_FIRST:
    endToEndConnectDirect(walk, host, port);
    if (walk.socket <= 0)
      viaProxy(walk, host, port);
    break;
  case PROXY_MODE_PROXY_FIRST:
    viaProxy(walk, host, port);
    // A per-user run outside the central-server mode was told to use the
    // proxy: going around it would surprise the user who set it.
    if (walk.socket <= 0 && !(walk.settings.perUserRun != 0 && walk.settings.connectToQEV == 0))
      endToEndConnectDirect(walk, host, port);
    break;
  default:
    endToEndConnectDirect(walk, host, port);
    break;
  }
}

// Reports a pair that failed in every stage. In the central-server mode the failure is logged only
// as shouldReportAttempt allows, and the walk continues with the next pair; outside that mode it
// is fatal.
void reportFailedAttempt(ConnectWalkRec &walk, const char *host, uint16_t port) {
  const ProxyDescription proxy = describeProxy(walk);
  char text[2048];
  if (walk.settings.connectToQEV != 0) {
    if (shouldReportAttempt(&walk) == 0)
      return;
    if (usesNoProxy(walk))
      std::snprintf(text, sizeof text,
                    "Connection attempt (%d) failed.  The selected %s host (port): %s (%d) was "
                    "unreachable.\nPlease verify the host is running %s and network accessible "
                    "or enable proxy server if required.",
                    walk.failedAttempts, kDumarenLabel, host, port, kDumarenLabel);
    else
      std::snprintf(text, sizeof text,
                    "Connection attempt (%d) failed.  The selected %s system at host (port): %s "
                    "(%d) was unreachable.\nWith %s: %d, proxy host: %s and proxy port: %d.\n"
                    "Please verify the proxy server settings and the system is running %s.",
                    walk.failedAttempts, kDumarenLabel, host, port, proxy.kind, proxy.mode,
                    proxy.host, proxy.port, kDumarenLabel);
    logConnectorError(MSG_TRANSPORT_CONNECT_ATTEMPT_FAILED, "endToEndConnect", text);
    return;
  }
  // Without proxies the direct attempt has already ended the process.
  const char *label = systemLabelForHost(host);
  std::snprintf(text, sizeof text,
                "The connection attempt(s) failed.  The selected %s system at host (port): %s "
                "(%d) was unreachable.\nWith %s: %d, proxy host: %s and proxy port: %d.\nPlease "
                "verify the proxy server settings and the system is running %s.",
                label, host, port, proxy.kind, proxy.mode, proxy.host, proxy.port, label);
  fatalConnectorError(MSG_TRANSPORT_CONNECT_ATTEMPT_FAILED, "endToEndConnect", text);
}

// Each stage function returns at once when its own mode is PROXY_MODE_NOT_USED, so with proxies
// configured this runs only SOCKS, only HTTP, or both in that order.
void attemptHostPort(ConnectWalkRec &walk, const char *host, uint16_t port) {
  if (usesNoProxy(walk)) {
    endToEndConnectDirect(walk, host, port);
  } else {
    endToEndConnectSocks(walk, host, port);
    endToEndConnectHProxy(walk, host, port);
  }
  if (walk.socket > 0)
    return;
  reportFailedAttempt(walk, host, port);
}

// The group keeps an empty text for "not configured".
std::optional<std::string> configuredText(const std::string &text) {
  if (text.empty())
    return std::nullopt;
  return text;
}

} // namespace

// Read at the start of every walk. perUserRun is reduced to 0 or 1, and a null identity becomes an
// empty string so the failure texts always get a valid C string.
OutboundSettingsRec loadOutboundSettings() {
  OutboundSettingsRec settings;
  settings.transportTimeout = getTransportTimeout();
  settings.endToEndKeepAlive = getEndToEndKeepAlive();
  settings.disableNagleEndToEnd = getDisableNagleEndToEnd();
  settings.connectToQEV = getConnectToQEV();
  settings.silent = getSilent();
  settings.perUserRun = getRunMode() != 0 ? 1 : 0;
  const char *identity = getComponentIdentity();
  settings.componentIdentity = identity != nullptr ? identity : "";
  return settings;
}

// Hosts beyond kMaxConnectHosts are dropped. All ports are copied, and the walk treats the first
// zero port as the end of the list. The indexes and counters are read straight from the group, not
// from the snapshot.
ConnectWalkRec beginConnectWalk(const ConnectGroupRec &group) {
  const ConnectGroupConfig config = snapshotConnectGroup(group);
  ConnectWalkRec walk;
  walk.name = config.groupName;
  const uint32_t hostCount = std::min<uint32_t>(config.hostCount, kMaxConnectHosts);
  walk.hosts.assign(config.hosts.begin(), config.hosts.begin() + hostCount);
  std::copy(config.ports.begin(), config.ports.end(), walk.ports.begin());
  walk.lastHostIndex = group.lastHostIndex;
  walk.lastPortIndex = group.lastPortIndex;
  walk.failedAttempts = group.failedAttempts;
  walk.intervalRetries = group.intervalRetries;
  const ConnectGroupProxyRec &proxy = config.proxy;
  walk.socks = {proxy.socksMode, configuredText(proxy.socksHost), proxy.socksPort,
                configuredText(proxy.socksUser), configuredText(proxy.socksPwd)};
  walk.hProxy = {proxy.hProxyMode, configuredText(proxy.hProxyHost), proxy.hProxyPort,
                 configuredText(proxy.hProxyUser), configuredText(proxy.hProxyPwd)};
  walk.settings = loadOutboundSettings();
  return walk;
}

// Only the socket (stored atomically) and the two indexes go back; failedAttempts and
// intervalRetries are left as the group had them.
void endConnectWalk(ConnectGroupRec &group, const ConnectWalkRec &walk) {
  group.socket.store(walk.socket);
  group.lastHostIndex = walk.lastHostIndex;
  group.lastPortIndex = walk.lastPortIndex;
}

void endToEndConnect(ConnectGroupRec *group) {
  if (group == nullptr)
    return;
  // exchange removes the old descriptor from the group in one atomic step before it is closed, so
  // the group holds -1, not a closed descriptor, while the walk runs.
  int previous = group->socket.exchange(-1);
  closeSocketRef(previous);
  ConnectWalkRec walk = beginConnectWalk(*group);
  endToEndConnect(walk);
  endConnectWalk(*group, walk);
}

void setupConnectTransportComms(ConnectGroupRec *group) {
  if (group == nullptr)
    return;
  int previous = group->socket.exchange(-1);
  closeSocketRef(previous);
  ConnectWalkRec walk = beginConnectWalk(*group);
  setupConnectTransportComms(walk);
  endConnectWalk(*group, walk);
}

// Only the first nine characters are compared, which is the length of both texts, so any host text
// that starts with either one matches, such as "localhost.localdomain".
const char *systemLabelForHost(const char *host) {
  if (host != nullptr &&
      (std::strncmp(host, "localhost", 9) == 0 || std::strncmp(host, "127.0.0.1", 9) == 0))
    return kLocalLabel;
  return kDumarenLabel;
}

// Example with intervalRetries 30: attempts 1 to 4 are reported, 5 to 9 are not, 10, 20 and 30
// are, and every attempt from 31 on is reported. A null walk is always reported.
int shouldReportAttempt(const ConnectWalkRec *walk) {
  if (walk == nullptr || walk->failedAttempts <= 4 || walk->failedAttempts > walk->intervalRetries)
    return 1;
  return walk->failedAttempts % 10 == 0 ? 1 : 0;
}

void endToEndConnectDirect(ConnectWalkRec &walk, const char *host, uint16_t port) {
  const char *fn = "endToEndConnectDirect";
  if (host == nullptr)
    return;
  // Each attempt starts on a fresh socket, and any socket left by an earlier stage is closed
  // first. Failure to create the socket is fatal in every mode.
  closeSocketRef(walk.socket);
  walk.socket = openTransportSock(walk.settings);
  if (walk.socket == -1) {
    char text[512];
    std::snprintf(text, sizeof text, "%s could not create a new socket.",
                  walk.settings.componentIdentity.c_str());
    fatalConnectorError(MSG_TRANSPORT_SOCKET_CREATE_FAILED, fn, text);
  }
  sockaddr_in address{};
  // A result of 0 means the host text gave no address. The new socket is closed before either the
  // silent return (central-server mode) or the fatal error.
  if (fillSockAddrInet(&address, host, port, 0, 0) == 0) {
    closeSocketRef(walk.socket);
    if (walk.settings.connectToQEV != 0)
      return;
    char text[1024];
    std::snprintf(text, sizeof text,
                  "%s could not determine the remote host IP address for connection from the "
                  "given computer name [%s].",
                  walk.settings.componentIdentity.c_str(), host);
    fatalConnectorError(MSG_TRANSPORT_REMOTE_HOST_UNKNOWN, fn, text);
  }
  const SysResult r = connectSocket(walk.socket, address);
  if (r.rc != -1)
    return;
  closeSocketRef(walk.socket);
  if (walk.settings.connectToQEV != 0)
    return;
  const char *label = systemLabelForHost(host);
  char text[1024];
  std::snprintf(text, sizeof text,
                "The connection attempt failed.\nThe selected %s system (port): %s (%d) was "
                "unreachable.\nPlease verify that the system is network accessible and running "
                "%s.",
                label, host, port, label);
  // With a proxy configured, this direct connect is one step of a proxy stage, so its failure is
  // only logged; the proxy path or a later pair may still succeed.
  if (usesNoProxy(walk))
    fatalConnectorError(MSG_TRANSPORT_CONNECT_ATTEMPT_FAILED, fn, text);
  logConnectorError(MSG_TRANSPORT_CONNECT_ATTEMPT_FAILED, fn, text);
}

void endToEndConnectSocks(ConnectWalkRec &walk, const char *host, uint16_t port) {
  if (walk.socks.mode == PROXY_MODE_NOT_USED)
    return;
  runProxyStage(walk, walk.socks.mode, host, port, socksConnect);
}

void endToEndConnectHProxy(ConnectWalkRec &walk, const char *host, uint16_t port) {
  if (walk.hProxy.mode == PROXY_MODE_NOT_USED)
    return;
  // The HTTP stage's result is the attempt's result, whatever the SOCKS stage
  // gave.
  closeSocketRef(walk.socket);
  runProxyStage(walk, walk.hProxy.mode, host, port, httpProxyConnect);
}

// Example: three hosts, last index 2, draws 5 then 7. 5 % 3 = 2 equals the last host, so it draws
// again; 7 % 3 = 1 is returned. With two hosts and last 0 the answer is 1 without a draw. A last
// index at or beyond count is treated as -1, so the first draw is kept.
int chooseStartHost(const ConnectWalkRec &walk, int (*draw)()) {
  const int count = int(walk.hosts.size());
  if (count <= 1)
    return 0;
  // An index left from before a reload that shortened the list names nothing.
  const int last = walk.lastHostIndex < count ? walk.lastHostIndex : -1;
  if (count == 2 && last >= 0)
    return 1 - last;
  int start = draw() % count;
  // std::rand never returns a negative value, but a test's draw may; adding count maps -4 % 3 = -1
  // to 2.
  if (start < 0)
    start += count;
  for (int draws = 1; start == last; ++draws) {
    // After 64 draws that all hit the last host, the host after it is taken; for example, last 2
    // of 3 gives 0.
    if (draws >= kMaxStartDraws)
      return (last + 1) % count;
    start = draw() % count;
    if (start < 0)
      start += count;
  }
  return start;
}

// Hosts are tried from start and wrap around, so with three hosts and start 1 the order is 1, 2,
// 0, each with its ports in list order. Both loops stop as soon as walk.socket is no longer -1.
void endToEndConnect(ConnectWalkRec &walk) {
  closeSocketRef(walk.socket);
  const int count = std::min(int(walk.hosts.size()), kMaxConnectHosts);
  if (count == 0)
    return;
  const int start = chooseStartHost(walk, std::rand);
  for (int k = 0; k < count && walk.socket == -1; ++k) {
    const int hostIndex = (start + k) % count;
    const char *host = walk.hosts[size_t(hostIndex)].c_str();
    for (int portIndex = 0;
         portIndex < kMaxConnectPorts && walk.ports[size_t(portIndex)] != 0 && walk.socket == -1;
         ++portIndex) {
      attemptHostPort(walk, host, walk.ports[size_t(portIndex)]);
      // Only the pair that connected is recorded. A walk that finds nothing keeps the previous
      // indexes, so the next chooseStartHost still avoids the host that last answered.
      if (walk.socket != -1) {
        walk.lastHostIndex = hostIndex;
        walk.lastPortIndex = portIndex;
      }
    }
  }
}

// In the central-server mode a failed walk returns with walk.socket at -1 and is logged here only
// when silent is nonzero; outside that mode the failure is fatal.
void setupConnectTransportComms(ConnectWalkRec &walk) {
  endToEndConnect(walk);
  if (walk.socket >= 0)
    return;
  if (walk.settings.connectToQEV == 0)
    fatalConnectorError(MSG_TRANSPORT_SETUP_FAILED, "setupConnectTransportComms",
                        "Failed to setup transport communications.");
  if (walk.settings.silent != 0)
    logConnectorError(MSG_TRANSPORT_SETUP_FAILED, "setupConnectTransportComms",
                      "Failed to setup transport communications.");
}
