// connector/transport/walk_records.h — types only: what one outbound connection
// walk works on.
//
// A walk (endToEndConnect) runs on a ConnectWalkRec, its own copy of one connect
// group taken when the walk starts, so that a configuration reload may replace
// the group's lists and texts while a connect thread is walking them. The walk
// writes its socket and the indexes that answered back to the group when it
// ends. Nothing here locks; a ConnectWalkRec belongs to the one thread that
// walks it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

/// Proxy modes of socksMode and hProxyMode; any other value means direct only.
enum ProxyMode : int {
  PROXY_MODE_NOT_USED = 1,
  PROXY_MODE_ONLY = 2,
  PROXY_MODE_DIRECT_FIRST = 3,
  PROXY_MODE_PROXY_FIRST = 4,
};

constexpr int kMaxConnectHosts = 16;
constexpr int kMaxConnectPorts = 16;

/// One proxy of a connect group. A text that is not configured is empty
/// optional: "not set" and "set but empty" mean different things to the
/// proxy clients (a SOCKS password may be empty, an unset one is missing).
struct ProxySettingsRec {
  int mode = PROXY_MODE_NOT_USED;
  std::optional<std::string> host;
  uint16_t port = 0;
  std::optional<std::string> user;
  std::optional<std::string> pwd;
};

/// The process-wide settings an outbound connection reads, taken once per walk.
struct OutboundSettingsRec {
  int transportTimeout = 90000;  // ms; send, receive and connect bound
  int endToEndKeepAlive = 0;     // SO_KEEPALIVE on transport sockets
  int disableNagleEndToEnd = 1;  // TCP_NODELAY on transport sockets
  int connectToQEV = 0;          // central-server mode: failures are retried
  int silent = 0;                // central-server mode: log a failed walk
  int perUserRun = 0;            // per-user run mode (no direct fallback in mode 4)
  std::string componentIdentity; // names this program in failure texts
};

/// A connect group as one walk sees it.
struct ConnectWalkRec {
  int socket = -1;                                // the walk's result: connected socket or -1
  std::string name;                               // the group's name, for messages
  std::vector<std::string> hosts;                 // at most kMaxConnectHosts
  std::array<uint16_t, kMaxConnectPorts> ports{}; // by list position; 0 ends the list
  int lastHostIndex = -1;                         // host that answered last, -1 before any
  int lastPortIndex = -1;                         // port that answered last, -1 before any
  int failedAttempts = 0;                         // consecutive failed walks
  int intervalRetries = 288;                      // failures above this are always reported
  ProxySettingsRec socks;
  ProxySettingsRec hProxy;
  OutboundSettingsRec settings;
};
