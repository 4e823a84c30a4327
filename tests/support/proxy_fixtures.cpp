#include "support/proxy_fixtures.h"
#include "utils/common/clock.h"
#include "utils/common/sockets.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {} // namespace

// If socketpair fails, both ends stay -1.
ProxyPair::ProxyPair(int timeoutMs) {
  int fds[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
    client = fds[0];
    proxy = fds[1];
    setSocketTimeouts(client, timeoutMs);
    setSocketTimeouts(proxy, timeoutMs);
  }
}

ProxyPair::~ProxyPair() {
  // The client end belongs to the code under test once handed over; the test
  // closes it itself when that code kept it.
  if (proxy != -1)
    ::close(proxy);
}

// send may write fewer bytes than asked, so the loop resumes at the offset reached. It gives up
// silently at the first error. MSG_NOSIGNAL turns a closed client into an error instead of
// SIGPIPE.
void ProxyPair::reply(std::string_view bytes) const {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(proxy, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0)
      return;
    done += size_t(n);
  }
}

void ProxyPair::hangUp() const { ::shutdown(proxy, SHUT_WR); }

// The reads never block, so only bytes already queued are returned. The first empty read ends the
// drain.
std::string ProxyPair::sent() const {
  std::string out;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::recv(proxy, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n <= 0)
      break;
    out.append(buffer, size_t(n));
  }
  return out;
}

// Whatever the client sends is read and discarded until end-of-stream or a reset. The answer is
// false when 1 s passes without data, or on any other error.
bool ProxyPair::clientClosed() const {
  char buffer[4096];
  for (;;) {
    pollfd p{proxy, POLLIN, 0};
    if (::poll(&p, 1, 1000) != 1)
      return false;
    ssize_t n = ::recv(proxy, buffer, sizeof buffer, MSG_DONTWAIT);
    // A close with unread bytes in the client's buffer resets the stream.
    if (n == 0 || (n < 0 && errno == ECONNRESET))
      return true;
    if (n < 0)
      return false;
  }
}

// Characters that are not hex digits are skipped, and the digits are paired in order. For example,
// "05 0a" gives the bytes 0x05 and 0x0a. A lone trailing digit is dropped.
std::string hexBytes(std::string_view hex) {
  std::string out;
  int high = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      continue;
    if (high < 0) {
      high = v;
    } else {
      out += char(high << 4 | v);
      high = -1;
    }
  }
  return out;
}

// The listener is opened before the thread starts, so run() always sees listenFd_ and port_ set.
ScriptedServer::ScriptedServer(std::vector<std::string> scripts) : scripts_(std::move(scripts)) {
  listenFd_ = listenOnLoopback(&port_);
  thread_ = std::thread([this] { run(); });
}

ScriptedServer::~ScriptedServer() {
  stop_ = true;
  if (thread_.joinable())
    thread_.join();
  if (listenFd_ != -1)
    ::close(listenFd_);
}

// One thread handles connections in order, so finished_ > i means connection i is done. If
// connection i was never accepted within the 5 s, the result is "".
std::string ScriptedServer::received(size_t i) {
  std::unique_lock<std::mutex> lock(mutex_);
  finishedChanged_.wait_for(lock, std::chrono::seconds(5), [&] { return finished_ > i; });
  return i < received_.size() ? received_[i] : std::string();
}

void ScriptedServer::markFinished() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++finished_;
  }
  finishedChanged_.notify_all();
}

void ScriptedServer::run() {
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 50) != 1)
      continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd == -1)
      continue;
    // received_ grows before accepted_ is raised. Any index below accepted() therefore already has
    // its slot.
    const size_t index = size_t(accepted_.load());
    {
      std::lock_guard<std::mutex> lock(mutex_);
      received_.emplace_back();
    }
    accepted_++;
    // Connections past the last script are closed at once and count as finished, with nothing
    // recorded.
    if (index >= scripts_.size()) {
      ::close(fd);
      markFinished();
      continue;
    }
    const std::string &script = scripts_[index];
    (void)::send(fd, script.data(), script.size(), MSG_NOSIGNAL);
    // Record what the client sends until it closes, the test ends, or 5 s.
    const long long deadline = monotonicMs() + 5000;
    char buffer[4096];
    while (!stop_ && monotonicMs() < deadline) {
      pollfd c{fd, POLLIN, 0};
      if (::poll(&c, 1, 50) != 1)
        continue;
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0)
        break;
      std::lock_guard<std::mutex> lock(mutex_);
      received_[index].append(buffer, size_t(n));
    }
    ::close(fd);
    markFinished();
  }
}

unsigned short refusedLoopbackPort() { return freeLoopbackPort(); }

// Directories are tried in this order: PATH (or /usr/bin:/bin when PATH is unset), then /usr/sbin
// and /sbin. The first executable match wins. When nothing matches, the bare name comes back, and
// haveProgram relies on that.
std::string programPath(const std::string &name) {
  const char *path = std::getenv("PATH");
  std::string dirs = std::string(path != nullptr ? path : "/usr/bin:/bin") + ":/usr/sbin:/sbin";
  size_t start = 0;
  // Using <= lets the last segment after the final colon be tried. The loop ends when start
  // reaches size()+1.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos)
      end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    start = end + 1;
  }
  return name;
}

bool haveProgram(const std::string &name) { return programPath(name) != name; }

// The child gets argv[0] as given, but it is started from the resolved path. Its stdout and stderr
// go to /dev/null.
RealProxy::RealProxy(std::vector<std::string> argv, unsigned short port) {
  std::vector<char *> args;
  std::string program = programPath(argv[0]);
  for (auto &a : argv)
    args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0)
    return;
  pid_ = pid;
  // The program has no descriptor to wait on until it listens: probe the port
  // with a bounded retry, giving up when the program has ended.
  const long long deadline = monotonicMs() + 10000;
  while (monotonicMs() < deadline) {
    int fd = connectToLoopback(port);
    if (fd != -1) {
      ::close(fd);
      return;
    }
    int status = 0;
    // A program that exits before its port accepts is reaped here, and pid_ = -1 makes ok() false.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    ::poll(nullptr, 0, 20);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  // After 10 s without a connection the program is killed and reaped, so ok() is false.
  pid_ = -1;
}

// Nothing runs when spawning or start-up failed.
RealProxy::~RealProxy() {
  if (pid_ <= 0)
    return;
  ::kill(pid_, SIGTERM);
  (void)waitChild(pid_, 5000); // kills and reaps it when it lingers
}
