// tests/support/proxy_fixtures.h — fake and real proxies for the outbound
// transport tests.
//
// - ProxyPair: a socketpair whose "client" end carries short time-outs, for
//   driving the proxy clients' negotiation against scripted replies.
// - ScriptedServer: a loopback listener that answers its n-th connection with
//   the n-th script and records what each connection sent.
// - RealProxy: a proxy program (danted, tinyproxy, microsocks) started on a
//   free loopback port from a configuration in a temporary directory, stopped
//   by pid.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <vector>

#include "support/ipc_fixtures.h"

/// A connected socketpair. `client` has receive and send time-outs of
/// timeoutMs; the proxy clients take it over (and close it on failure).
struct ProxyPair {
  explicit ProxyPair(int timeoutMs = 1000);
  ~ProxyPair();
  ProxyPair(const ProxyPair &) = delete;
  ProxyPair &operator=(const ProxyPair &) = delete;

  /// Writes the proxy's scripted reply bytes (all at once).
  void reply(std::string_view bytes) const;
  /// The proxy stops writing: the client reads the end of the stream.
  void hangUp() const;
  /// Every byte the client has sent so far.
  std::string sent() const;
  /// True when the client end has been closed (the proxy side sees EOF).
  bool clientClosed() const;

  int client = -1;
  int proxy = -1;
};

/// Bytes from a hex text such as "05 00 0a" (blanks ignored).
std::string hexBytes(std::string_view hex);

/// A loopback listener that answers connection i with scripts[i] (or closes
/// it at once when there is no script for it), then records what the client
/// sends until it closes.
class ScriptedServer {
public:
  explicit ScriptedServer(std::vector<std::string> scripts);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer &) = delete;
  ScriptedServer &operator=(const ScriptedServer &) = delete;
  unsigned short port() const { return port_; }
  int accepted() const { return accepted_.load(); }
  /// What connection i sent; waits at most 5 s for the server to finish with
  /// it (the client closed it), else gives what arrived so far.
  std::string received(size_t i);

private:
  void run();
  void markFinished();
  std::vector<std::string> scripts_;
  std::vector<std::string> received_;
  std::mutex mutex_;
  std::condition_variable finishedChanged_;
  size_t finished_ = 0; // connections the server is done with
  std::atomic<int> accepted_{0};
  std::atomic<bool> stop_{false};
  unsigned short port_ = 0;
  int listenFd_ = -1;
  std::thread thread_;
};

/// A port on 127.0.0.1 that nothing listens on (a connect is refused).
unsigned short refusedLoopbackPort();
// freeLoopbackPort (ipc_fixtures.h): a free port for a program to listen on.

/// A proxy program run in the foreground, stopped (and reaped) on destruction.
class RealProxy {
public:
  /// Starts argv[0] (searched in PATH) and waits at most 10 s until port
  /// accepts. ok() tells whether it runs.
  RealProxy(std::vector<std::string> argv, unsigned short port);
  ~RealProxy();
  RealProxy(const RealProxy &) = delete;
  RealProxy &operator=(const RealProxy &) = delete;
  bool ok() const { return pid_ > 0; }

private:
  pid_t pid_ = -1;
};

/// True when the program is found in PATH or /usr/sbin.
bool haveProgram(const std::string &name);
/// The full path of a program in PATH or /usr/sbin, or the name itself.
std::string programPath(const std::string &name);
