// tests/support/companion_fixtures.cpp — see companion_fixtures.h.
#include "support/companion_fixtures.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "utils/common/identity.h"
#include "utils/common/runtime_settings.h"

namespace {

// Uses the steady clock, so deadlines are not moved by wall-clock changes.
int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Calls pidfd_open through syscall; the returned descriptor becomes readable once the process has
// ended.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

} // namespace

CompanionDir::CompanionDir() {
  fakeSettings().clear();
  fakeSettings()["Programdir"] = tmp_.path();
  setSettingsTextReaderForTest(fakeSettingsReader);
  ::mkdir(tmp_.file("bin").c_str(), 0755);
  ::mkdir(tmp_.file("bin/scripts").c_str(), 0755);
}

// Restores the default reader and empties the fake settings, so later tests no longer see this
// directory.
CompanionDir::~CompanionDir() {
  setSettingsTextReaderForTest(nullptr);
  fakeSettings().clear();
}

std::string CompanionDir::install(const std::string &fileName, const std::string &script,
                                  int mode) {
  std::string target = tmp_.file("bin/scripts/" + fileName);
  std::string text =
      readFileText(std::string(CONNECTOR_SOURCE_DIR) + "/tests/support/companions/" + script);
  writeFileText(target, text);
  ::chmod(target.c_str(), static_cast<mode_t>(mode));
  return target;
}

RecordFifo::RecordFifo(const std::string &path) : path_(path) {
  ::mkfifo(path.c_str(), 0600);
  // The read end is opened first: a nonblocking read open succeeds with no writer. A nonblocking
  // write open needs a reader to exist, so the order matters.
  readFd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  writeFd_ = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  // The earlier COMPANION_RECORD, or its absence, is kept so the destructor can put the
  // environment back as it was.
  const char *old = std::getenv("COMPANION_RECORD");
  hadRecord_ = old != nullptr;
  if (old != nullptr)
    oldRecord_ = old;
  ::setenv("COMPANION_RECORD", path.c_str(), 1);
}

RecordFifo::~RecordFifo() {
  if (hadRecord_)
    ::setenv("COMPANION_RECORD", oldRecord_.c_str(), 1);
  else
    ::unsetenv("COMPANION_RECORD");
  ::close(readFd_);
  ::close(writeFd_);
  ::unlink(path_.c_str());
}

// Complete lines are taken from buffered_ before reading more. Bytes after the last line feed stay
// buffered for the next call, and one deadline covers the whole call.
std::vector<std::string> RecordFifo::lines(size_t count, int timeoutMs) {
  std::vector<std::string> out;
  int64_t deadline = nowMs() + timeoutMs;
  while (out.size() < count) {
    size_t feed = buffered_.find('\n');
    if (feed != std::string::npos) {
      out.push_back(buffered_.substr(0, feed));
      buffered_.erase(0, feed + 1);
      continue;
    }
    int64_t left = deadline - nowMs();
    if (left <= 0)
      break;
    pollfd p{readFd_, POLLIN, 0};
    // A poll time-out or error loops back, where the deadline check ends the call.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0)
      continue;
    char buf[4096];
    ssize_t n = ::read(readFd_, buf, sizeof buf);
    if (n > 0)
      buffered_.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::vector<std::string> RecordFifo::linesUntil(const std::string &last, int timeoutMs) {
  std::vector<std::string> out;
  int64_t deadline = nowMs() + timeoutMs;
  while (true) {
    int64_t left = deadline - nowMs();
    // Each one-line read gets only the time left, so the whole call stays within timeoutMs. An
    // empty result means time ran out, and the lines gathered so far are returned without |last|.
    auto one = lines(1, static_cast<int>(left > 0 ? left : 0));
    if (one.empty())
      return out;
    out.push_back(one[0]);
    if (one[0] == last)
      return out;
  }
}

bool RecordFifo::anyWithin(int timeoutMs) {
  // Bytes already buffered count as arrived, even when they do not yet form a whole line.
  if (!buffered_.empty())
    return true;
  pollfd p{readFd_, POLLIN, 0};
  return ::poll(&p, 1, timeoutMs) == 1;
}

bool waitGone(pid_t pid, int timeoutMs) {
  if (pid <= 0)
    return false;
  int fd = pidfdOpen(pid);
  // pidfd_open fails with ESRCH when no such process exists, which is taken as already gone; any
  // other failure returns false.
  if (fd < 0)
    return errno == ESRCH; // already gone and reaped
  pollfd p{fd, POLLIN, 0};
  bool gone = ::poll(&p, 1, timeoutMs) == 1;
  ::close(fd);
  if (gone)
    ::waitpid(pid, nullptr, WNOHANG);
  return gone;
}

bool killAndWait(pid_t pid, int timeoutMs) {
  if (pid <= 0)
    return false;
  ::kill(pid, SIGKILL);
  return waitGone(pid, timeoutMs);
}

// Keeps empty parts: "a,,b" gives {"a", "", "b"}, "a," gives {"a", ""} and "" gives {""}.
std::vector<std::string> splitText(const std::string &text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos)
      return parts;
    start = at + 1;
  }
}
