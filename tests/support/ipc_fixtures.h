// tests/support/ipc_fixtures.h — small fixtures for socket and stream IPC tests.
//
// A private temporary directory per test that also receives the error log,
// reading that log back, loopback listeners on free ports, and a bounded wait
// for a child process.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

#include "support/files.h"

/// Points the error log at dir/Tolvasen.log (closing any stream open before).
void logToDir(const TempDir &dir);
/// The whole text of the error log in dir ("" when absent); flushes first.
std::string readLog(const TempDir &dir);

/// A TCP listener on 127.0.0.1 on a port the kernel picked; returns the
/// socket and stores the port. -1 on failure.
int listenOnLoopback(unsigned short *port);
/// A TCP port on 127.0.0.1 that the kernel picked as free just now, so that
/// test processes running side by side do not pick the same; never 0 (a
/// failure ends the test program).
uint16_t freeLoopbackPort();
/// A blocking TCP connection to 127.0.0.1:port, or -1.
int connectToLoopback(unsigned short port);

/// A local port held by a socket bound to it for the holder's life, of
/// |type| (SOCK_STREAM or SOCK_DGRAM) on |address| (host order). A held TCP
/// port never listens: every connect to it is refused, and no other test can
/// take it meanwhile. A failed bind ends the test program.
struct HeldPort {
  HeldPort(int type, uint32_t address);
  ~HeldPort();
  HeldPort(const HeldPort &) = delete;
  HeldPort &operator=(const HeldPort &) = delete;
  int fd = -1;
  uint16_t port = 0;
};

/// True when the peer closes fd within timeoutMs (whatever it sent before is
/// read and dropped).
bool peerClosed(int fd, int timeoutMs);

/// Waits at most timeoutMs for the child to end; returns its wait status, or
/// -1 on time-out (the child is then killed and reaped).
int waitChild(pid_t pid, int timeoutMs);

/// A child program started with its standard output on a pipe, read line by
/// line with a bounded wait. Killed and reaped on destruction if still alive.
class ChildProcess {
public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess &operator=(const ChildProcess &) = delete;
  /// Starts argv[0] with the arguments; false when it could not start.
  bool start(const std::vector<std::string> &argv);
  /// The next output line without its newline, or "" after timeoutMs or at
  /// the end of output.
  std::string readLine(int timeoutMs);
  /// Waits for the end (see waitChild) and returns the wait status.
  int wait(int timeoutMs);
  pid_t pid() const { return pid_; }

private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffered_;
};

/// The daemon's side of the ident exchange on an accepted connection: takes
/// the peer's ident and answers as |name|. false when either fails.
bool answerIdent(int connection, const std::string &name);

/// A daemon named |name| (its port file in dir) that answers the ident of its
/// first connection and then reads nothing more, its socket open, as a hung
/// process does. Its receive buffer is small, so sends to it soon wait; later
/// connections wait in its backlog unanswered.
class DeafDaemon {
public:
  DeafDaemon(const TempDir &dir, const char *name);
  ~DeafDaemon();
  DeafDaemon(const DeafDaemon &) = delete;
  DeafDaemon &operator=(const DeafDaemon &) = delete;

private:
  int listener_ = -1;
  int connection_ = -1;
  std::thread thread_;
};

/// A daemon named |name| (its port file in dir) that reads its first
/// connection until |readFirst| packets of |type| came, then stops reading
/// and accepting, as a stopped process does, for at most |stallMs|: it reads
/// again at once when a connection waits in its backlog, the worst moment
/// for a sender that waits for that connection's ident. From then on it
/// reads every connection as data comes, answering idents, the newest
/// connection first and one packet per connection per round, and closes a
/// connection at its end. It ends once |wantNewer| packets of |type| came on
/// connections after the first, or after |runMs|. Its receive buffer is
/// small, so the sender's buffers soon fill.
class StallingDaemon {
public:
  struct Arrival {
    int connection; // 0 for the first accepted
    int mark;       // the packet's param1
  };
  StallingDaemon(const TempDir &dir, const char *name, uint32_t type, int readFirst, int stallMs,
                 int wantNewer, int runMs);
  ~StallingDaemon();
  StallingDaemon(const StallingDaemon &) = delete;
  StallingDaemon &operator=(const StallingDaemon &) = delete;
  /// Waits for the end of its run; what came, in the order it was read.
  std::vector<Arrival> finish();
  bool done() const { return done_.load(); }
  /// Connections it accepted.
  int connections() const { return connections_; }

private:
  void run(std::string name, uint32_t type, int readFirst, int stallMs, int wantNewer, int runMs);
  int listener_ = -1;
  std::atomic<bool> done_{false};
  int connections_ = 0;
  std::vector<Arrival> arrivals_;
  std::thread thread_;
};

/// What a daemon's line took before it was full, as the line itself
/// counts it: |post| is called until the line drops a notice (its first
/// drop is written at once, with what waits). |counted| is what the entry
/// says the waiting notices hold, |heap| what the C library's allocator
/// gave out meanwhile, |notices| how many were posted. The line's first
/// notice must be held by its sender, so that the others wait. |fits| is
/// false when no drop came within |most| posts. The figures are printed,
/// the notices named |what|.
struct LineFill {
  bool fits = false;
  size_t notices = 0;
  size_t counted = 0;
  size_t heap = 0;
};
LineFill fillLineUntilDrop(const TempDir &dir, const std::string &target, const char *what,
                           const std::function<void()> &post, size_t most = 1000000);

#ifdef CONNECTOR_BINARY_DIR
/// Path of a program built from tests/support/bin.
inline std::string standinPath(const char *program) {
  return std::string(CONNECTOR_BINARY_DIR) + "/tests/" + program;
}
#endif
