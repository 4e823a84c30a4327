// utils/common/process_launch.cpp — see process_launch.h.
#include "utils/common/process_launch.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "utils/common/clock.h"
#include "utils/common/error_log.h"
#include "utils/common/msg_codes.h"
#include "utils/common/paths.h"

extern char **environ;

namespace {

constexpr size_t kPathSize = 512;
constexpr size_t kLineSize = 128; // a port line is read up to 127 characters
constexpr int32_t kSinglePortTimeoutMs = 10000;

// " path arg1 arg2 ..." for the trace, up to 510 characters; the first
// element that does not fit ends it.
std::string argumentText(const std::vector<char *> &args) {
  std::string text;
  for (const char *a : args) {
    if (a == nullptr)
      break;
    size_t n = std::strlen(a);
    if (text.size() + 1 + n >= kPathSize - 1)
      break;
    text += ' ';
    text += a;
  }
  return text;
}

// Errors that mean the program file could not be run, as opposed to the
// system refusing a new process.
bool execFailure(int error) {
  switch (error) {
  case ENOENT:
  case EACCES:
  case ENOEXEC:
  case ENOTDIR:
  case ELOOP:
  case E2BIG:
  case ETXTBSY:
  case EISDIR:
  case ENAMETOOLONG:
  case EPERM:
    return true;
  default:
    return false;
  }
}

// Matches one line against the names; fills the first name's slot that the
// line reports. Returns the slot index or -1.
int matchPortLine(const char *line, const char *const *names, uint16_t *ports, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    if (names[i] == nullptr || names[i][0] == '\0')
      continue;
    const char *at = std::strstr(line, names[i]);
    if (at == nullptr)
      continue;
    char word[kLineSize];
    int number = 0;
    // A number that is no port leaves the slot to the next line or its default.
    if (std::sscanf(at, "%127s %d", word, &number) == 2 && number > 0 && number <= 65535) {
      ports[i] = static_cast<uint16_t>(number);
      return static_cast<int>(i);
    }
  }
  return -1;
}

} // namespace

int launchProcess(unsigned id, const char *const *argv) {
  char path[kPathSize];
  getProgramPath(id, path, sizeof path);
  if (path[0] == '\0')
    return -1;
  // A program id whose file is not installed starts nothing and is not an
  // error worth an entry: the caller reports the service as not startable.
  if (::access(path, F_OK) != 0)
    return -1;

  std::vector<char *> args;
  args.push_back(path);
  if (argv != nullptr && argv[0] != nullptr)
    for (size_t i = 1; argv[i] != nullptr; ++i)
      args.push_back(const_cast<char *>(argv[i]));
  args.push_back(nullptr);

  if (getDebugMode() > 0)
    logMessage("launchProcess", MSG_LAUNCH_TRACE, "About to launch external process:%s.",
               argumentText(args).c_str());

  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  if (posix_spawnattr_init(&attr) != 0)
    return -1;
  if (posix_spawn_file_actions_init(&actions) != 0) {
    posix_spawnattr_destroy(&attr);
    return -1;
  }
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  // Listening sockets, tunnels and the log must not outlive this process in
  // a long-running companion, whatever flags they were opened with.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  pid_t pid = -1;
  int error = posix_spawnp(&pid, path, &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (error != 0) {
    logMessage("launchProcess", MSG_LAUNCH_FAILED, "%s() failed: errno=%d [%s].",
               execFailure(error) ? "exec" : "fork", error, std::strerror(error));
    return -1;
  }
  return 0;
}

namespace {

// The stream's descriptor in non-blocking mode for the time of one scan, so
// that a read through the stream never waits: the scan waits itself, with
// its deadline.
struct NonBlockingReads {
  int fd;
  int oldFlags;
  explicit NonBlockingReads(int descriptor) : fd(descriptor), oldFlags(-1) {
    if (fd < 0)
      return;
    oldFlags = ::fcntl(fd, F_GETFL);
    if (oldFlags != -1 && (oldFlags & O_NONBLOCK) == 0)
      ::fcntl(fd, F_SETFL, oldFlags | O_NONBLOCK);
  }
  ~NonBlockingReads() {
    if (oldFlags != -1 && (oldFlags & O_NONBLOCK) == 0)
      ::fcntl(fd, F_SETFL, oldFlags);
  }
  NonBlockingReads(const NonBlockingReads &) = delete;
  NonBlockingReads &operator=(const NonBlockingReads &) = delete;
};

} // namespace

int scanServicePorts(FILE *stream, const char *const *names, uint16_t *ports, uint32_t count,
                     int32_t timeoutMs) {
  const char *first = count > 0 && names != nullptr && names[0] != nullptr ? names[0] : "";
  if (getDebugMode() > 0)
    logMessage("scanServicePorts", MSG_PORT_SCAN_TRACE,
               "Scanning stdout handle for %d services, including: %s with default port: %d.",
               static_cast<int>(count), first, count > 0 && ports != nullptr ? ports[0] : 0);
  if (count == 0)
    return 1;
  if (stream == nullptr || names == nullptr || ports == nullptr)
    return 0;

  // Everything is read through the stream, one byte at a time, and the scan
  // stops right after the line it needed: what follows stays in the stream
  // for the next scan, and what the stream already holds is seen first.
  const int fd = ::fileno(stream);
  NonBlockingReads nonBlocking(fd);
  std::vector<bool> found(count, false);
  uint32_t foundCount = 0;
  char line[kLineSize];
  size_t used = 0;
  const int64_t deadline = monotonicMs() + (timeoutMs > 0 ? timeoutMs : 0);

  // The piece in line[0..used) (its line feed, if any, dropped).
  auto takePiece = [&]() {
    if (used > 0 && line[used - 1] == '\n')
      --used;
    line[used] = '\0';
    used = 0;
    if (getDebugMode() > 0)
      logMessage("scanServicePorts", MSG_PORT_SCAN_TRACE,
                 "Read of stdout returned with lineBufffer: %s.", line);
    int slot = matchPortLine(line, names, ports, count);
    if (slot >= 0 && !found[static_cast<size_t>(slot)]) {
      found[static_cast<size_t>(slot)] = true;
      ++foundCount;
    }
  };

  auto logReadError = [first](int err) {
    logMessage("scanServicePorts", MSG_PORT_SCAN_FAILED,
               "Error number %d (0x%x) [%s] reading %s service port from stdout.", err, err,
               std::strerror(err), first);
  };

  while (foundCount < count) {
    errno = 0;
    int ch = std::getc(stream);
    if (ch != EOF) {
      line[used++] = static_cast<char>(ch);
      if (ch == '\n' || used == kLineSize - 1)
        takePiece();
      continue;
    }
    if (std::feof(stream) != 0) {
      if (used > 0)
        takePiece(); // the last line, without a line feed
      break;
    }
    const int err = errno;
    if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR) {
      logReadError(err);
      break;
    }
    std::clearerr(stream);
    const int64_t left = deadline - monotonicMs();
    if (left <= 0) {
      logMessage("scanServicePorts", MSG_PORT_SCAN_FAILED,
                 "Timeout reading and scanning stdout for service port %s.", first);
      break;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) {
      logReadError(errno);
      break;
    }
  }
  // A line begun and not ended goes back into the stream: the next scan reads
  // it whole.
  while (used > 0)
    std::ungetc(static_cast<unsigned char>(line[--used]), stream);
  return foundCount >= count ? 1 : 0;
}

uint16_t scanServicePort(FILE *stream, const char *name, uint16_t defaultPort) {
  const char *names[1] = {name};
  uint16_t port = defaultPort;
  if (scanServicePorts(stream, names, &port, 1, kSinglePortTimeoutMs) == 1)
    return port;
  return defaultPort;
}
