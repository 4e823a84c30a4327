// tests/support/ipc_fixtures.cpp — see ipc_fixtures.h.
#include "support/ipc_fixtures.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "utils/common/error_log.h"
#include "utils/messaging/stream_ipc.h"

extern char **environ;

void logToDir(const TempDir &dir) {
  // Whatever stream was open is closed before the log is opened again in the test's directory.
  closeErrorLog();
  std::string d = dir.path();
  // initErrorLog gets its own null-terminated copy of the path.
  std::vector<char> buf(d.begin(), d.end());
  buf.push_back('\0');
  initErrorLog(buf.data());
}

std::string readLog(const TempDir &dir) {
  // Buffered entries must reach the file before it is read, or the text would lag behind the log.
  flushErrorLog();
  return readFileText(dir.file("Tolvasen.log"));
}

static sockaddr_in loopbackAddress(unsigned short port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

bool peerClosed(int fd, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    // The deadline is fixed up front, so a peer that keeps sending cannot stretch the wait: with
    // 100 ms given and 70 ms spent reading, the next poll waits at most 30 ms.
    if (left <= 0)
      return false;
    pollfd p{fd, POLLIN, 0};
    // A poll time-out or error counts as not closed.
    if (::poll(&p, 1, int(left)) != 1)
      return false;
    char buf[256];
    // Both EOF (0) and an error such as a reset count as closed; bytes that were read are dropped
    // and the loop polls again.
    if (::recv(fd, buf, sizeof buf, 0) <= 0)
      return true;
  }
}

int listenOnLoopback(unsigned short *port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd == -1)
    return -1;
  sockaddr_in a = loopbackAddress(0);
  socklen_t len = sizeof a;
  // Binding port 0 lets the kernel choose, and getsockname reads the chosen port back into a.
  if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == -1 || ::listen(fd, 16) == -1 ||
      ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == -1) {
    ::close(fd);
    return -1;
  }
  if (port != nullptr)
    *port = ntohs(a.sin_port);
  return fd;
}

uint16_t freeLoopbackPort() {
  unsigned short port = 0;
  const int fd = listenOnLoopback(&port);
  if (fd != -1)
    ::close(fd); // listened, never connected: nothing lingers in TIME_WAIT
  if (fd == -1 || port == 0) {
    std::fprintf(stderr, "freeLoopbackPort: no port from the kernel\n");
    std::abort();
  }
  return port;
}

int connectToLoopback(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd == -1)
    return -1;
  sockaddr_in a = loopbackAddress(port);
  if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == -1) {
    ::close(fd);
    return -1;
  }
  return fd;
}

HeldPort::HeldPort(int type, uint32_t address) {
  fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(address);
  socklen_t length = sizeof a;
  // The port stays 0 when socket, bind or getsockname fails, and that is what sends the
  // constructor to the abort below.
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length) == 0)
    port = ntohs(a.sin_port);
  if (port == 0) {
    // A test would go on with port 0, which means "any" to the code it drives.
    std::perror("HeldPort: bind");
    std::abort();
  }
}

HeldPort::~HeldPort() {
  if (fd >= 0)
    ::close(fd);
}

int waitChild(pid_t pid, int timeoutMs) {
  // A pidfd lets the wait be a bounded poll instead of a sleep loop.
  int pfd = int(::syscall(SYS_pidfd_open, pid, 0));
  if (pfd >= 0) {
    pollfd p{pfd, POLLIN, 0};
    int rc;
    do {
      rc = ::poll(&p, 1, timeoutMs);
    } while (rc == -1 && errno == EINTR);
    ::close(pfd);
    // On time-out the child is killed and reaped, so no zombie is left, and -1 is returned.
    if (rc == 0) {
      ::kill(pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
      return -1;
    }
  }
  // Reached when the pidfd became readable, when poll failed, or when pidfd_open itself failed; in
  // the last two cases waitpid has no time limit.
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid)
    return -1;
  return status;
}

ChildProcess::~ChildProcess() {
  // SIGKILL followed by waitpid both ends and reaps a child that wait() never collected.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (out_ != -1)
    ::close(out_);
}

bool ChildProcess::start(const std::vector<std::string> &argv) {
  int fds[2];
  // Both pipe ends are close-on-exec; dup2 in the child gives fd 1 a copy without that flag, so
  // the write end survives exec only as standard output.
  if (::pipe2(fds, O_CLOEXEC) == -1)
    return false;
  std::vector<char *> args;
  for (const auto &a : argv)
    args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] must be a path to the program.
  int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return false;
  }
  pid_ = pid;
  out_ = fds[0];
  return true;
}

std::string ChildProcess::readLine(int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Complete lines already buffered are returned before any read, so one read that brought
    // several lines serves several calls; for example "ab\ncd" yields "ab" and keeps "cd".
    size_t nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0 || out_ == -1)
      return "";
    pollfd p{out_, POLLIN, 0};
    int rc = ::poll(&p, 1, int(left));
    if (rc == -1 && errno == EINTR)
      continue;
    if (rc <= 0)
      return "";
    char buf[512];
    ssize_t n = ::read(out_, buf, sizeof buf);
    // At EOF or on a read error "" is returned; a partial line with no newline stays in buffered_.
    if (n <= 0)
      return "";
    buffered_.append(buf, size_t(n));
  }
}

int ChildProcess::wait(int timeoutMs) {
  if (pid_ <= 0)
    return -1;
  int status = waitChild(pid_, timeoutMs);
  // pid_ is cleared so the destructor neither kills nor waits on a pid that has already been
  // reaped.
  pid_ = -1;
  return status;
}

bool answerIdent(int connection, const std::string &name) {
  IPCPacketRec theirs;
  // The peer's ident must be read first; its content is not checked.
  if (recvIPCPacket(connection, &theirs.head, theirs.payload.data(), kIPCPayloadCapacity) != 1)
    return false;
  IPCPacketRec mine;
  mine.head = {IPC_IDENT, 0, -1, -1};
  // The payload begins with two 32-bit integers copied raw in host byte order; putIPCPacketString
  // then appends the name and the address after offset 8 and advances used.
  int32_t ints[2] = {4343, 0};
  std::memcpy(mine.payload.data(), ints, 8);
  int used = 8;
  (void)putIPCPacketString(mine.payload.data(), kIPCPayloadCapacity, &used, name.c_str());
  (void)putIPCPacketString(mine.payload.data(), kIPCPayloadCapacity, &used, "127.0.0.1");
  // The packet length is exactly the bytes used: the 8 bytes of integers plus both strings.
  mine.head.length = used;
  return sendIPCPacket(connection, &mine.head, mine.payload.data()) == 1;
}

// A listener for the daemon |name| with a small receive buffer, which its
// accepted sockets inherit; its port file goes to dir.
static int smallBufferListener(const TempDir &dir, const char *name) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int small = 4096;
  ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
      ::listen(listener, 8) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len) != 0)
    ADD_FAILURE() << "no listener for " << name;
  // The port is written as decimal text: for name "alpha" on port 40000, the file alpha_ctrl.port
  // in dir holds "40000".
  EXPECT_TRUE(
      writeFileText(dir.file(std::string(name) + "_ctrl.port"), std::to_string(ntohs(a.sin_port))));
  return listener;
}

DeafDaemon::DeafDaemon(const TempDir &dir, const char *name) {
  listener_ = smallBufferListener(dir, name);
  thread_ = std::thread([this, n = std::string(name)] {
    pollfd p{listener_, POLLIN, 0};
    // If no client comes within 5 s the thread ends with no connection, and connection_ stays -1.
    if (::poll(&p, 1, 5000) != 1)
      return;
    // There is only this one accept, so later connections stay queued in the backlog.
    connection_ = ::accept(listener_, nullptr, nullptr);
    (void)answerIdent(connection_, n);
  });
}

DeafDaemon::~DeafDaemon() {
  // The thread is joined before its descriptors are closed, so it never uses a closed socket.
  thread_.join();
  ::close(connection_);
  ::close(listener_);
}

StallingDaemon::StallingDaemon(const TempDir &dir, const char *name, uint32_t type, int readFirst,
                               int stallMs, int wantNewer, int runMs) {
  listener_ = smallBufferListener(dir, name);
  thread_ = std::thread(&StallingDaemon::run, this, std::string(name), type, readFirst, stallMs,
                        wantNewer, runMs);
}

StallingDaemon::~StallingDaemon() {
  // The joinable check is there because finish() may already have joined the thread.
  if (thread_.joinable())
    thread_.join();
  ::close(listener_);
}

std::vector<StallingDaemon::Arrival> StallingDaemon::finish() {
  // After the join only this thread touches arrivals_, so returning a copy needs no lock.
  if (thread_.joinable())
    thread_.join();
  return arrivals_;
}

void StallingDaemon::run(std::string name, uint32_t type, int readFirst, int stallMs, int wantNewer,
                         int runMs) {
  const auto start = std::chrono::steady_clock::now();
  // The time left of runMs, measured from start; it can go negative, hence the max(..., 0) around
  // the poll time-outs.
  auto msLeft = [&] {
    return int(runMs - std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count());
  };
  struct Connection {
    int fd;
    int number;
    bool identified;
  };
  std::vector<Connection> open;
  int newer = 0;
  // Reads one packet of the connection: its ident is answered, a packet of
  // |type| recorded. false at its end.
  auto readOne = [&](Connection &c) {
    IPCPacketRec got;
    if (!c.identified) {
      c.identified = true;
      return answerIdent(c.fd, name);
    }
    if (recvIPCPacket(c.fd, &got.head, got.payload.data(), kIPCPayloadCapacity) != 1)
      return false;
    if (got.head.type == type) {
      arrivals_.push_back({c.number, got.head.param1});
      // Only packets on connections numbered above 0 count toward wantNewer.
      newer += c.number > 0 ? 1 : 0;
    }
    return true;
  };
  auto acceptOne = [&] {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd != -1)
      open.push_back({fd, connections_++, false});
  };
  // The first connection, read until the stall.
  pollfd p{listener_, POLLIN, 0};
  if (::poll(&p, 1, std::max(msLeft(), 0)) != 1)
    return;
  acceptOne();
  int firstRead = 0;
  while (!open.empty() && firstRead < readFirst && msLeft() > 0) {
    const size_t before = arrivals_.size();
    if (!readOne(open.front()))
      break;
    // Packets of other types are read but do not advance firstRead.
    firstRead += arrivals_.size() > before ? 1 : 0;
  }
  // The stall: nothing read, nothing accepted.
  p = {listener_, POLLIN, 0};
  (void)::poll(&p, 1, std::min(stallMs, std::max(msLeft(), 0)));
  // Reading again, newest connection first, one packet each per round.
  while (newer < wantNewer && msLeft() > 0) {
    std::vector<pollfd> fds;
    for (const Connection &c : open)
      fds.push_back({c.fd, POLLIN, 0});
    fds.push_back({listener_, POLLIN, 0});
    // A time-out or error just goes back to the loop condition, which ends the loop once the time
    // is up.
    if (::poll(fds.data(), fds.size(), msLeft()) <= 0)
      continue;
    // Walking backwards serves the newest connection first; fds[i] matches open[i] because the
    // listener entry was appended last.
    for (size_t i = open.size(); i-- > 0;) {
      if (fds[i].revents == 0)
        continue;
      if (!readOne(open[i])) {
        ::close(open[i].fd);
        open[i].fd = -1;
      }
    }
    // Closed connections are removed only after the walk, so the indices into fds stay aligned
    // while it runs.
    std::erase_if(open, [](const Connection &c) { return c.fd == -1; });
    // A new connection is accepted after the reads, so it is first polled in the next round.
    if (fds.back().revents & POLLIN)
      acceptOne();
  }
  for (const Connection &c : open)
    ::close(c.fd);
  done_ = true;
}

LineFill fillLineUntilDrop(const TempDir &dir, const std::string &target, const char *what,
                           const std::function<void()> &post, size_t most) {
  LineFill fill;
  const std::string log = dir.file("Tolvasen.log");
  const std::string entry =
      "Stream IPC notices to " + target + " dropped: 1, its line full (notices of ";
  struct stat st {};
  // A log that does not exist yet counts as size 0.
  const off_t sizeBefore = ::stat(log.c_str(), &st) == 0 ? st.st_size : 0;
  // uordblks is the number of bytes the allocator has handed out and not yet freed, so the later
  // difference is the heap growth during the posts.
  const size_t heapBefore = mallinfo2().uordblks;
  for (size_t i = 0; i < most; ++i) {
    post();
    // The first drop writes its entry within the post: the log grows.
    if (::stat(log.c_str(), &st) != 0 || st.st_size == sizeBefore)
      continue;
    const std::string text = readLog(dir);
    const size_t at = text.find(entry);
    if (at == std::string::npos)
      continue;
    fill.heap = mallinfo2().uordblks - heapBefore;
    // Calls before the dropping one are counted: a drop seen on the fifth post (i = 4) gives 4.
    fill.notices = i; // the last one was dropped
    // The decimal number directly after the matched entry text is parsed as the count.
    fill.counted = std::strtoul(text.c_str() + at + entry.size(), nullptr, 10);
    fill.fits = true;
    // When the very first post is the one dropped, notices is 0; the check skips the printout and
    // its division.
    if (fill.notices > 0)
      std::printf("%zu %s fill a line: %zu heap bytes (%zu each); counted %zu (%zu each)\n",
                  fill.notices, what, fill.heap, fill.heap / fill.notices, fill.counted,
                  fill.counted / fill.notices);
    return fill;
  }
  // fits stays false when no drop shows up within most posts.
  return fill;
}
