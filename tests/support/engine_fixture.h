// tests/support/engine_fixture.h — pieces for driving tunnel engines in tests:
// service tables, local listeners, an echo server, engine threads, a scripted
// transport peer and bounded socket I/O. Everything stays on 127.0.0.1 or
// socketpairs; every wait is a bounded poll.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connector/engine/lingering.h"
#include "connector/engine/transport_packet.h"
#include "connector/engine/tunnel_records.h"

/// Settings for a test tunnel of |connectorType| (0 host, 1 remote): direct
/// mode, short transport time-out.
TunnelSettingsRec testTunnelSettings(int connectorType);
/// A 256-entry table whose entries 0..13 follow the built-in services (type =
/// index, template priorities) in |mode|, at 127.0.0.1, port 0, 1 ms connect
/// delay.
std::unique_ptr<ServiceRec[]> makeTestServiceTable(int mode);
/// Opens a non-blocking listener on 127.0.0.1 at a free port for |entry|
/// (which becomes a listening entry) and returns the port. Its clients get
/// the given receive buffer when it is positive.
int openTestListener(ServiceRec &entry, int receiveBuffer = 0);

/// Accepts any number of clients on 127.0.0.1 and echoes their bytes. With
/// |sink| it accepts but never reads (until read() is allowed again).
class EchoServer {
public:
  explicit EchoServer(int receiveBuffer = 0);
  ~EchoServer();
  int port() const { return port_; }
  /// Stops (true) or resumes (false) reading from clients.
  void setPaused(bool paused) { paused_ = paused; }
  /// Accepted clients so far.
  int accepted() const { return accepted_; }
  /// Clients whose connection it has not closed yet.
  int open() const { return open_; }
  /// Of the |n|th client accepted (from 0; the first kTrackedClients only):
  /// the port it connected from (0 before it came) and the bytes echoed to it.
  static constexpr int kTrackedClients = 16;
  int clientPort(int n) const { return clientPort_[n]; }
  size_t echoedTo(int n) const { return echoed_[n]; }

private:
  void run();
  int listenFd_ = -1, wakeFd_[2] = {-1, -1}, port_ = 0, receiveBuffer_ = 0;
  std::atomic<bool> paused_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> open_{0};
  std::atomic<int> clientPort_[kTrackedClients] = {};
  std::atomic<size_t> echoed_[kTrackedClients] = {};
  std::thread thread_;
};

/// Runs doForwarding on a tunnel in its own thread.
class EngineThread {
public:
  explicit EngineThread(TunnelRec *tunnel);
  ~EngineThread();
  /// Waits up to |timeoutMs| for doForwarding to return.
  bool waitEnded(int timeoutMs);
  bool ended() const { return ended_; }
  pthread_t nativeHandle() { return thread_.native_handle(); }
  /// CPU time used by the engine thread so far, in microseconds.
  int64_t cpuMicros();

private:
  std::thread thread_;
  int doneFd_[2] = {-1, -1};
  std::atomic<bool> ended_{false};
};

/// A blocking TCP client of 127.0.0.1:|port| (-1 on failure), with the given
/// receive buffer when it is positive.
int connectLocal(int port, int receiveBuffer = 0);
/// Sends to |fd| without waiting until it takes no more (the peer's window
/// and our buffer are full); the bytes it took.
size_t fillSocket(int fd);
/// Gives the keeper of lingering sockets one look's time to serve them.
void serveLingeringOnce();
/// Whether |done| holds within |ms|, looked at every few milliseconds.
bool waitUntil(const std::function<bool()> &done, int64_t ms);
/// Whether a client of 127.0.0.1:|port| gets "ping" echoed back.
bool echoesPing(int port);
/// Writes all of |data| within |timeoutMs|; false on failure.
bool writeAllFd(int fd, const void *data, size_t n, int timeoutMs = 10000);
/// Reads exactly |n| bytes within |timeoutMs|; false on failure or EOF.
bool readExactFd(int fd, void *data, size_t n, int timeoutMs = 10000);
/// Whether the peer of |fd| closes (EOF) within |timeoutMs|, discarding data.
bool waitEof(int fd, int timeoutMs);

/// The far end of a tunnel over a socketpair, speaking packets by hand; with
/// |tcp|, over a TCP connection on 127.0.0.1 whose peer end has the given
/// receive buffer (when positive).
class ScriptedPeer {
public:
  explicit ScriptedPeer(bool tcp = false, int receiveBuffer = 0);
  ~ScriptedPeer();
  /// The engine's end of the pair; owned by the tunnel once handed over.
  int engineFd() const { return engineFd_; }
  int fd() const { return fd_; }
  void send(uint8_t type, uint8_t vc, const std::vector<std::byte> &payload = {});
  void sendRaw(const std::vector<std::byte> &bytes);
  void sendData(uint8_t vc, const std::string &text);
  void sendClose(uint8_t type, uint8_t vc, int code, const std::string &text);
  /// Reads the next packet within |timeoutMs|; false on time-out or EOF.
  bool next(PacketHead &head, std::vector<std::byte> &payload, int timeoutMs = 5000);
  /// Reads packets until one of |type| on |vc|, collecting data packets of
  /// |vc| into |data| when given; false when none comes within |timeoutMs|.
  bool expect(uint8_t type, uint8_t vc, std::vector<std::byte> *payload = nullptr,
              std::string *data = nullptr, int timeoutMs = 5000);
  /// Sends TP_VERIFY and waits for the reply: every earlier packet has been
  /// handled by then. Data packets seen meanwhile go into |data| when given.
  bool sync(std::string *data = nullptr, int timeoutMs = 5000);
  /// Packets seen while waiting, by type.
  int seen(uint8_t type) const { return counts_[type]; }

private:
  int fd_ = -1, engineFd_ = -1;
  int counts_[256] = {};
};

std::vector<std::byte> toBytes(const std::string &text);
std::string toString(const std::vector<std::byte> &bytes);
