// tests/support/peer_fixtures.h — fixtures for the peers room's tests: a
// system log socket the test owns, a controller stand-in that records the IPC
// messages it gets, and a host/remote pair of tunnel engines over TLS on
// 127.0.0.1.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "connector/engine/tunnel_records.h"
#include "support/engine_fixture.h"
#include "support/ipc_fixtures.h"

/// A datagram socket that the system log writes to while it lives.
class LogSocket {
public:
  LogSocket();
  ~LogSocket();
  LogSocket(const LogSocket &) = delete;
  LogSocket &operator=(const LogSocket &) = delete;
  /// Records until |want| arrived (waiting up to 2 s for each), then any
  /// extra that arrives within |quietMs|.
  std::vector<std::string> records(size_t want, int quietMs = 20);

private:
  TempDir dir_;
  int fd_ = -1;
};

/// A private IPC control directory for this process (as a connector that
/// does not listen) and, on start(), a daemon stand-in (the IPC daemon
/// stand-in) under a product daemon's name that records what it gets.
class DaemonStandin {
public:
  /// Starts the stand-in as |name| unless null.
  explicit DaemonStandin(const char *name = "OrvantaRCController");
  ~DaemonStandin();
  bool start(const char *name);
  bool ready() const { return port_ > 0; }
  const std::string &controlDir() const { return dir_.path(); }
  /// The next message as the stand-in records it ("from=... type=11 p1=...
  /// strs=a|b"), or "" when none comes within |timeoutMs|.
  std::string next(int timeoutMs = 5000);

private:
  TempDir dir_;
  ChildProcess child_;
  int port_ = 0;
  bool ipc_ = false;
};

/// A host-side and a remote-side engine joined by TLS, each in its own
/// thread. Adjust the tables and permissions, then start().
struct EnginePair {
  EnginePair();
  ~EnginePair();
  /// Gives remote entry |type| a listener and returns its port.
  int listen(int type) { return openTestListener(remoteTable[type]); }
  bool start();

  std::unique_ptr<ServiceRec[]> hostTable, remoteTable;
  uint32_t hostPermissions = 0x3fff;
  std::string hostRemoteUser; // the host tunnel's remote user
  TunnelRec *host = nullptr, *remote = nullptr;
  std::unique_ptr<EngineThread> hostThread, remoteThread;

private:
  SSL_CTX *sctx_ = nullptr, *cctx_ = nullptr;
  int hostFd_ = -1, remoteFd_ = -1; // the transport's two ends
};
