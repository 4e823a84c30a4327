// utils/common/sockets.cpp — see sockets.h.
#include "utils/common/sockets.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "utils/common/clock.h"
#include "utils/common/errno_text.h"
#include "utils/common/error_log.h"
#include "utils/common/identity.h"
#include "utils/common/msg_codes.h"
#include "utils/common/paths.h"

namespace {

// Each cached text holds at most 254 characters and its terminator; copyCached and the join in
// getLocalIPAddresses both stop at kCacheSize - 1.
constexpr size_t kCacheSize = 255;
// findFreePort starts at this base plus rand() % kFreePortSpread when no start port is given, so
// the first candidate lies in 49652..54651.
constexpr uint16_t kFreePortBase = 49652;
constexpr int kFreePortSpread = 5000;
constexpr int kFreePortTries = 20;
// A documentation address: the UDP connect only asks the kernel which local
// address it would route from; nothing is ever sent to it.
constexpr uint32_t kRouteProbeAddressNum = 0xC6336401u; // 198.51.100.1
constexpr uint16_t kRouteProbePort = 443;

// One cached address text. `filled` is set only when filling succeeded, so an
// unfilled cache is tried again by the next caller; the mutex serialises
// those attempts.
struct AddressCache {
  std::mutex mutex;
  char text[kCacheSize] = {};
  bool filled = false;
};

AddressCache &defaultRouteCache() {
  static auto *cache = new AddressCache; // never destroyed: threads outlive exit
  return *cache;
}

AddressCache &hostAddressCache() {
  static auto *cache = new AddressCache;
  return *cache;
}

// Entries of this module without a user name ("no user" in the log block).
void logNoUser(const char *function, int code, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
// Formats into a 1024-byte buffer, so longer text is cut by vsnprintf, and passes a null user name
// to writeErrorLog.
void logNoUser(const char *function, int code, const char *fmt, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  writeErrorLog(getProgramPathName(), function, nullptr, text, code);
}

// Sets errno to the captured err before calling logErrnoText, which takes no error argument of its
// own, so a value saved before other calls is the one it sees.
void logErrnoAs(const char *function, const char *text, int code, int err) {
  errno = err;
  logErrnoText(function, text, code);
}

void setIntOption(int fd, int level, int name, int value) {
  // Failures to set an option are not fatal for any caller; they are ignored.
  (void)::setsockopt(fd, level, name, &value, sizeof value);
}

// Zeroes the whole caller buffer first, so the copy is always terminated even when it is cut
// short.
void copyCached(AddressCache &cache, char *buffer, size_t size) {
  if (buffer == nullptr || size == 0)
    return;
  std::memset(buffer, 0, size);
  size_t limit = size - 1 < kCacheSize - 1 ? size - 1 : kCacheSize - 1;
  std::memcpy(buffer, cache.text, strnlen(cache.text, limit));
}

void formatAddress(uint32_t networkOrder, char *buffer, size_t size) {
  const uint32_t a = ntohl(networkOrder);
  std::snprintf(buffer, size, "%d.%d.%d.%d", int((a >> 24) & 0xFF), int((a >> 16) & 0xFF),
                int((a >> 8) & 0xFF), int(a & 0xFF));
}

// Atomic so that setDescriptorRelief in one thread and relieveDescriptors in another always see a
// whole pointer, old or new.
std::atomic<bool (*)(int)> descriptorRelief{nullptr};

// A close-on-exec IPv4 socket of the type, or -1 with the creator's entries;
// a number above the select() limit is closed and refused (logged under
// |function| as "Maximum FD overflow").
int newSocket(int type, const char *function, const char *kind) {
  // kAnyDescriptor lets the relief free any descriptor; openSocket itself caps the bound at 1024.
  SysResult opened = openSocket(type, kAnyDescriptor, function);
  int sock = static_cast<int>(opened.rc);
  if (sock == -1) {
    int err = opened.err;
    logNoUser(function, MSG_SOCKET_CREATE_FAILED,
              "Problem creating %s socket, errno=%d, (0x%x) [%s].", kind, err, unsigned(err),
              strerrordesc_np(err));
    logNoUser(function, MSG_SOCKET_CREATE_FAILED, "Could not create %s socket.", kind);
    return -1;
  }
  return sock; // openSocket refuses a number above the select() limit
}

} // namespace

// --------------------------------------------------------------------------
// The seam.

int usableDescriptorLimit() {
  // Yields min(RLIMIT_NOFILE soft limit, 1024): a limit of 4096 gives 1024, 256 gives 256, and a
  // failing getrlimit or an unlimited soft limit gives 1024.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY ||
      files.rlim_cur > static_cast<rlim_t>(kMaxSelectFd + 1))
    return kMaxSelectFd + 1;
  return static_cast<int>(files.rlim_cur);
}

// A null function name is logged as "checkFdLimit".
int checkFdLimit(int fd, const char *function) {
  if (fd >= 0 && fd <= kMaxSelectFd)
    return 1;
  logMessage(function != nullptr ? function : "checkFdLimit", MSG_SOCKET_FD_OVERFLOW,
             "Maximum FD overflow: %d greater than %d", fd, kMaxSelectFd);
  return 0;
}

SysResult readSocket(int fd, std::span<std::byte> into) {
  ssize_t n;
  do {
    // Only EINTR is retried; EAGAIN and every other failure go back to the caller with errno
    // captured at once.
    n = ::recv(fd, into.data(), into.size(), 0);
  } while (n == -1 && errno == EINTR);
  return {n, n == -1 ? errno : 0};
}

SysResult writeSocket(int fd, std::span<const std::byte> from) {
  ssize_t n;
  do {
    n = ::send(fd, from.data(), from.size(), MSG_NOSIGNAL);
  } while (n == -1 && errno == EINTR);
  return {n, n == -1 ? errno : 0};
}

SysResult recvFromSocket(int fd, std::span<std::byte> into, sockaddr_in *from) {
  ssize_t n;
  do {
    socklen_t len = sizeof(sockaddr_in);
    // len is reset on each retry because recvfrom overwrites it; with a null from no length is
    // passed at all.
    n = ::recvfrom(fd, into.data(), into.size(), 0, reinterpret_cast<sockaddr *>(from),
                   from != nullptr ? &len : nullptr);
  } while (n == -1 && errno == EINTR);
  return {n, n == -1 ? errno : 0};
}

SysResult sendToSocket(int fd, std::span<const std::byte> from, const sockaddr_in &to) {
  ssize_t n;
  do {
    n = ::sendto(fd, from.data(), from.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr *>(&to), sizeof to);
  } while (n == -1 && errno == EINTR);
  return {n, n == -1 ? errno : 0};
}

SysResult bindSocket(int fd, const sockaddr_in &address) {
  // bind, listen and connect are not looped on EINTR here; connectSocket handles that case
  // separately.
  int rc = ::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
  return {rc, rc == -1 ? errno : 0};
}

SysResult listenSocket(int fd, int backlog) {
  int rc = ::listen(fd, backlog);
  return {rc, rc == -1 ? errno : 0};
}

SysResult connectSocket(int fd, const sockaddr_in &address) {
  int rc = ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
  if (rc == 0)
    return {0, 0};
  int err = errno;
  if (err != EINTR)
    return {-1, err};
  // The connect goes on in the kernel after an interruption; calling connect
  // again would report EALREADY. Wait for it and take its outcome.
  SysResult ready = waitSocket(fd, POLLOUT, -1);
  if (ready.rc == -1)
    return ready;
  int soError = 0;
  socklen_t len = sizeof soError;
  // SO_ERROR holds the finished connect's outcome: 0 for success, else the errno it would have
  // reported.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) == -1)
    return {-1, errno};
  return soError == 0 ? SysResult{0, 0} : SysResult{-1, soError};
}

void setDescriptorRelief(bool (*relieve)(int below)) { descriptorRelief.store(relieve); }

bool relieveDescriptors(int below) {
  // The pointer is loaded once so the one tested against null is the one called.
  bool (*relieve)(int) = descriptorRelief.load();
  // Descriptors 0 to 2 stay open for the whole run: nothing below 3 is freed.
  return below > 3 && relieve != nullptr && relieve(below);
}

SysResult openSocket(int type, int below, const char *function) {
  // The bound is capped at 1024 because no socket numbered above 1023 is ever handed out here.
  const int bound = std::min(below, kMaxSelectFd + 1);
  for (;;) {
    int sock = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    int err = sock == -1 ? errno : 0;
    // tooHigh marks a successful socket() whose number the select() loops cannot carry.
    bool tooHigh = sock > kMaxSelectFd;
    // A success within range, or a failure other than EMFILE or ENFILE such as EACCES, is returned
    // at once without asking the relief.
    if (!(tooHigh || descriptorsShort(err)))
      return {sock, err};
    // The high socket is closed before asking the relief, so its own number is not held during the
    // retry.
    if (tooHigh)
      (void)::close(sock);
    // Each retry costs the relief one descriptor below the bound; the loop ends once the relief
    // reports it freed none.
    if (relieveDescriptors(bound))
      continue;
    if (!tooHigh)
      return {-1, err};
    (void)checkFdLimit(sock, function != nullptr ? function : "openSocket"); // logs the refusal
    // Reported as EMFILE so callers treat an out-of-range number like running out of descriptors.
    return {-1, EMFILE};
  }
}

int moveDescriptorBelow(int fd, int bound) {
  // A bound of 3 or less leaves fd untouched, since F_DUPFD_CLOEXEC from 3 could never land below
  // it.
  while (fd >= bound && bound > 3) { // nothing moves below descriptor 3
    // F_DUPFD_CLOEXEC takes the lowest free descriptor at or above 3; with fd 1100, bound 1024 and
    // only 1101 free, the duplicate is 1101, closed, and the relief is asked to free one such as
    // 700 for the next try.
    int lower = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (lower >= 0 && lower < bound) {
      (void)::close(fd);
      return lower;
    }
    if (lower >= 0)
      (void)::close(lower);
    if (!relieveDescriptors(bound))
      break;
  }
  return fd;
}

SysResult acceptSocket(int listenFd, sockaddr_in *peer, const char *function, int below) {
  const int bound = std::min(below, kMaxSelectFd + 1);
  int fd;
  int err;
  // The outer loop asks the relief for a descriptor each time accept4 fails with EMFILE or ENFILE,
  // while the pending client stays queued.
  do {
    do {
      socklen_t len = sizeof(sockaddr_in);
      fd = ::accept4(listenFd, reinterpret_cast<sockaddr *>(peer), peer != nullptr ? &len : nullptr,
                     SOCK_CLOEXEC);
    } while (fd == -1 && errno == EINTR);
    err = fd == -1 ? errno : 0;
  } while (fd == -1 && descriptorsShort(err) && relieveDescriptors(bound));
  if (fd == -1)
    return {-1, err};
  // A descriptor that could not move keeps its number; only one above 1023 is refused below.
  fd = moveDescriptorBelow(fd, bound);
  // With below = 512 and nothing relieved, descriptor 800 passes this check and is returned as is.
  if (!checkFdLimit(fd, function)) {
    // destroySock shuts down as well as closes, so the refused client sees its connection end.
    destroySock(fd);
    return {-1, EMFILE};
  }
  return {fd, 0};
}

SysResult waitSocket(int fd, short events, int timeoutMs) {
  // The deadline is fixed once so interruptions never lengthen the total wait; for a negative
  // timeout it is unused and poll waits without limit.
  const int64_t deadline = timeoutMs < 0 ? 0 : monotonicMs() + timeoutMs;
  for (;;) {
    int wait = -1;
    if (timeoutMs >= 0) {
      // A 500 ms wait interrupted after 300 ms polls again for the remaining 200 ms.
      int64_t left = deadline - monotonicMs();
      // Once the deadline has passed poll gets 0, which makes one final non-blocking check.
      wait = left > 0 ? int(left) : 0;
    }
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, wait);
    if (rc == -1 && errno == EINTR)
      continue;
    if (rc == -1)
      return {-1, errno};
    if (rc == 0)
      return {0, 0};
    // POLLNVAL means fd is not open, reported as a failure with EBADF.
    if (p.revents & POLLNVAL)
      return {-1, EBADF};
    // On readiness err carries revents, not an errno; callers must read it by rc.
    return {1, p.revents};
  }
}

int setSockNonBlocking(int fd, int nonBlocking) {
  // Read-modify-write keeps every other file status flag as it was.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags == -1)
    return 0;
  flags = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return ::fcntl(fd, F_SETFL, flags) == -1 ? 0 : 1;
}

int closeFd(int fd) {
  if (fd >= 0)
    (void)::close(fd); // Linux frees the descriptor even when close reports EINTR
  return -1;
}

// --------------------------------------------------------------------------
// Creating and destroying.

int createSock(int timeoutMs, int keepAlive, int noDelay) {
  // Option failures after creation are ignored, so a socket is still returned with default
  // settings.
  int sock = newSocket(SOCK_STREAM, "createSock", "TCP");
  if (sock == -1)
    return -1;
  setIntOption(sock, IPPROTO_TCP, TCP_NODELAY, noDelay != 0 ? 1 : 0);
  setIntOption(sock, SOL_SOCKET, SO_KEEPALIVE, keepAlive != 0 ? 1 : 0);
  setIntOption(sock, SOL_SOCKET, SO_REUSEADDR, 1);
  // For example 2500 gives SO_RCVTIMEO and SO_SNDTIMEO of 2 s 500000 µs; 0 gives a zero timeval,
  // which for these options means no time-out.
  setSocketTimeouts(sock, timeoutMs);
  return sock;
}

int createPacketSock() {
  int sock = newSocket(SOCK_DGRAM, "createPacketSock", "UDP");
  if (sock == -1)
    return -1;
  int on = 1;
  // Unlike the TCP options, a failing SO_BROADCAST is fatal: the socket is closed and -1 returned.
  if (::setsockopt(sock, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) == -1) {
    int err = errno;
    logNoUser("createPacketSock", MSG_SOCKET_CREATE_FAILED,
              "Problem setting broadcast on UDP socket, errno=%d, (0x%x) [%s].", err, unsigned(err),
              strerrordesc_np(err));
    logNoUser("createPacketSock", MSG_SOCKET_CREATE_FAILED,
              "Could not set broadcast for UDP socket.");
    return destroyPacketSock(sock);
  }
  return sock;
}

int destroySock(int sock) {
  // Every negative value means "no socket"; 0 never is one here because
  // descriptors 0 to 2 stay open for the whole run.
  if (sock >= 0) {
    (void)::shutdown(sock, SHUT_RDWR);
    (void)::close(sock);
  }
  return -1;
}

int destroyPacketSock(int sock) { return destroySock(sock); }

void closeSocketRef(int &sock) {
  // 0 is skipped here, unlike destroySock which closes any value of 0 or more.
  if (sock > 0)
    destroySock(sock);
  sock = -1;
}

void resetSocketRef(int &sock) {
  if (sock > 0) {
    // No shutdown first: its FIN would reach the peer as a clean end.
    setResettingClose(sock, true);
    (void)::close(sock);
  }
  sock = -1;
}

void setResettingClose(int fd, bool on) {
  // Linger on with 0 seconds makes close drop unsent data and send a reset; off restores the
  // ordinary close.
  linger lg{on ? 1 : 0, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
}

void setSocketTimeouts(int fd, int timeoutMs) {
  if (timeoutMs == -1)
    return;
  timeval tv{};
  tv.tv_sec = timeoutMs / 1000;
  tv.tv_usec = (timeoutMs % 1000) * 1000;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// --------------------------------------------------------------------------
// Exact transfers.

int sendExact(int sock, const void *buffer, unsigned int length, const char *function, int code) {
  // A null buffer or function name returns -1 without logging or sending.
  if (buffer == nullptr || function == nullptr)
    return -1;
  if (length == 0)
    return 1;
  const auto *bytes = static_cast<const std::byte *>(buffer);
  size_t done = 0;
  while (done < length) {
    // send may be partial; the loop resends from offset done, so 1000 bytes sent as 600 then 400
    // return 1000.
    ssize_t n = ::send(sock, bytes + done, length - done, MSG_NOSIGNAL);
    // A zero return is given back as 0 without a log entry.
    if (n == 0)
      return 0;
    if (n < 0) {
      int err = errno;
      logErrnoAs(function, "Writing to the local file descriptor in sendExact()", code, err);
      logMessage(function, code, "Local file descriptor write (send) error value=%d [%s]", err,
                 strerrordesc_np(err));
      // Restores the send's errno after the two log calls, which may change it, so the caller
      // reads the real cause.
      errno = err;
      return int(n);
    }
    done += size_t(n);
  }
  return int(length);
}

int recvExact(int sock, void *buffer, int length, const char *function, int code) {
  if (buffer == nullptr || function == nullptr)
    return -1;
  // A zero or negative length reads nothing and reports success as 1.
  if (length <= 0)
    return 1;
  auto *bytes = static_cast<std::byte *>(buffer);
  int done = 0;
  while (done < length) {
    ssize_t n = ::recv(sock, bytes + done, size_t(length - done), 0);
    // The peer closed before length bytes arrived; what was read stays in the buffer but its count
    // is not returned.
    if (n == 0)
      return 0;
    if (n < 0) {
      int err = errno;
      logErrnoAs(function, "Reading from local file descriptor in recvExact()", code, err);
      logMessage(function, code, "Local file descriptor read (recv) error value=%d [%s]", err,
                 strerrordesc_np(err));
      errno = err;
      return int(n);
    }
    done += int(n);
  }
  return length;
}

// --------------------------------------------------------------------------
// Waiting and checking. poll() carries the same read/write/exception meaning
// as select() without its fixed-size sets; the 1023 limit is kept because the
// callers' own loops use select()-sized sets.

static int waitFd(const char *function, int fd, int read, int write, int except, int timeoutMs,
                  const char *text) {
  // A descriptor outside 0..1023 fails with EBADF, matching what select() would refuse.
  if (!checkFdLimit(fd, function)) {
    errno = EBADF;
    return -1;
  }
  short events = 0;
  if (read)
    events |= POLLIN;
  if (write)
    events |= POLLOUT;
  if (except)
    events |= POLLPRI;
  SysResult r = waitSocket(fd, events, timeoutMs);
  if (r.rc == -1) {
    // With no text the failure is not logged, but errno is still set.
    if (text != nullptr)
      logErrnoAs(function, text, MSG_SOCKET_WAIT_FAILED, r.err);
    errno = r.err;
    return -1;
  }
  if (r.rc == 0)
    return 0;
  // Count the sets that select() would have marked. Hang-up and error make a
  // descriptor readable (and writable) as select() reports them.
  const int revents = r.err;
  int count = 0;
  // Asking for read and write and getting only POLLHUP counts 2, as select() would mark both sets.
  if (read && (revents & (POLLIN | POLLHUP | POLLERR)))
    ++count;
  if (write && (revents & (POLLOUT | POLLHUP | POLLERR)))
    ++count;
  if (except && (revents & POLLPRI))
    ++count;
  // Readiness counted in no requested set, such as POLLHUP when only except was asked, is still
  // reported as 1 so callers never mistake it for a time-out.
  return count > 0 ? count : 1;
}

int timedWaitFDViaSelect(int fd, int read, int write, int except, int timeoutMs, const char *text) {
  return waitFd("timedWaitFDViaSelect", fd, read, write, except, timeoutMs, text);
}

int awaitFDViaSelect(int fd, int read, int write, int except, const char *text) {
  return waitFd("awaitFDViaSelect", fd, read, write, except, -1, text);
}

int checkSock(int sock, const char *text) {
  // -1 returns at once without a log entry.
  if (sock == -1)
    return -1;
  if (!checkFdLimit(sock, "checkSock"))
    return -1;
  pollfd p{sock, POLLIN | POLLOUT, 0};
  int rc;
  do {
    // A zero timeout makes this a non-blocking probe; pending socket errors show only in revents,
    // so err stays 0 unless poll itself fails or reports POLLNVAL.
    rc = ::poll(&p, 1, 0);
  } while (rc == -1 && errno == EINTR);
  int err = rc == -1 ? errno : 0;
  if (rc >= 0 && (p.revents & POLLNVAL))
    err = EBADF;
  if (err == 0)
    return sock;
  // These errors leave the socket counted as usable and returned unchanged.
  switch (err) {
  case EAGAIN:
  case EMSGSIZE:
  case ENOTCONN:
  case ESHUTDOWN:
  case EINPROGRESS:
    return sock;
  default:
    break;
  }
  // A descriptor that is not open is not closed: its number may already be
  // another thread's new descriptor.
  if (err != EBADF)
    destroySock(sock);
  // Only the log depends on debug mode; the -1 result does not.
  if (getDebugMode() > 0)
    logNoUser("checkSock", MSG_SOCKET_CHECK_FAILED,
              "%s in %s checking TCP socket, errno=%d, (0x%x) [%s].", text != nullptr ? text : "",
              "checkSock", err, unsigned(err), strerrordesc_np(err));
  return -1;
}

// --------------------------------------------------------------------------
// Addresses and ports.

uint16_t getSockLocalPort(int sock) {
  // A socket never bound also reports port 0 here, as getsockname succeeds with port 0.
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(sock, reinterpret_cast<sockaddr *>(&a), &len) == -1) {
    logErrnoText("getSockLocalPort", "getsockname() failed in attempt to discover local port.",
                 MSG_SOCKET_ADDRESS_FAILED);
    return 0;
  }
  return ntohs(a.sin_port);
}

uint16_t getSockPeerPort(int sock) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getpeername(sock, reinterpret_cast<sockaddr *>(&a), &len) == -1) {
    logErrnoText("getSockPeerPort", "getpeername() failed in attempt to discover foreign port.",
                 MSG_SOCKET_ADDRESS_FAILED);
    return 0;
  }
  return ntohs(a.sin_port);
}

void getSockLocalIPStr(int sock, char *buffer, size_t size) {
  if (buffer == nullptr || size == 0)
    return;
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(sock, reinterpret_cast<sockaddr *>(&a), &len) == -1) {
    logErrnoText("getSockLocalIPStr",
                 "getsockname() failed in attempt to discover local ip address.",
                 MSG_SOCKET_ADDRESS_FAILED);
    return;
  }
  // On failure the buffer keeps whatever it held, unlike getSockPeerIPStr which prefills it.
  formatAddress(a.sin_addr.s_addr, buffer, size);
}

void getSockPeerIPStr(int sock, char *buffer, size_t size) {
  if (buffer == nullptr || size == 0)
    return;
  // Prefilled so the buffer holds readable text even when getpeername fails; a small size
  // truncates the fallback text.
  std::memset(buffer, 0, size);
  std::snprintf(buffer, size, "%s", "unknown IP address");
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getpeername(sock, reinterpret_cast<sockaddr *>(&a), &len) == -1) {
    logErrnoText("getSockPeerIPStr",
                 "getpeername() failed in attempt to discover foreign IP address.",
                 MSG_SOCKET_ADDRESS_FAILED);
    return;
  }
  formatAddress(a.sin_addr.s_addr, buffer, size);
}

int fillSockAddrInet(sockaddr_in *address, const char *hostText, uint16_t port, uint32_t number,
                     int useNumber) {
  if (address == nullptr)
    return 0;
  std::memset(address, 0, sizeof *address);
  // An empty string counts as no text, so number is used when useNumber is set.
  const bool haveText = hostText != nullptr && hostText[0] != '\0';
  if (haveText) {
    bool hasLetter = false;
    for (const char *c = hostText; *c != '\0'; ++c)
      if (std::isalpha(static_cast<unsigned char>(*c)) != 0)
        hasLetter = true;
    if (hasLetter) {
      // getaddrinfo rather than gethostbyname: tunnel, connect and broadcast
      // threads resolve at the same time.
      addrinfo hints{};
      hints.ai_family = AF_INET;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo *found = nullptr;
      if (::getaddrinfo(hostText, nullptr, &hints, &found) != 0 || found == nullptr) {
        LOG_ERROR(MSG_SOCKET_ADDRESS_FAILED,
                  "Likely there was a typo in the hostname [%s] or there was a DNS lookup "
                  "failure.  Could not obtain host IP address from gethostbyname() for %s.",
                  hostText, hostText);
        return 0;
      }
      // Only the first IPv4 result is used.
      address->sin_addr = reinterpret_cast<sockaddr_in *>(found->ai_addr)->sin_addr;
      ::freeaddrinfo(found);
    } else {
      in_addr_t a = ::inet_addr(hostText);
      if (a == INADDR_NONE) {
        LOG_ERROR(MSG_SOCKET_ADDRESS_FAILED,
                  "Could not obtain host address from inet_addr() for %s.", hostText);
        return 0;
      }
      address->sin_addr.s_addr = a;
      // The reverse lookup only logs its failure; the address is used regardless, and loopback and
      // "any" skip it.
      if (a != htonl(kLoopbackAddressNum) && a != htonl(INADDR_ANY)) {
        sockaddr_in probe{};
        probe.sin_family = AF_INET;
        probe.sin_addr.s_addr = a;
        char name[NI_MAXHOST];
        if (::getnameinfo(reinterpret_cast<sockaddr *>(&probe), sizeof probe, name, sizeof name,
                          nullptr, 0, NI_NAMEREQD) != 0)
          LOG_ERROR(MSG_SOCKET_REVERSE_DNS_UNAVAILABLE,
                    "Reverse DNS unavailable for %s.  Using raw IP address anyway.", hostText);
      }
    }
  } else if (useNumber) {
    address->sin_addr.s_addr = htonl(number);
  } else {
    LOG_ERROR(MSG_SOCKET_NO_REMOTE_HOST, "No remote host system specified.");
    return 0;
  }
  // Family and port are set only on success; every failing path leaves the structure zeroed from
  // the memset.
  address->sin_family = AF_INET;
  address->sin_port = htons(port);
  return 1;
}

int checkListeningOnPort(uint32_t number, uint16_t port) {
  // Made directly with socket() rather than openSocket, so neither the relief nor the 1023 check
  // applies.
  int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock == -1) {
    int err = errno;
    logNoUser("checkListeningOnPort", MSG_SOCKET_CREATE_FAILED,
              "Problem creating TCP socket, errno=%d, (0x%x) [%s].", err, unsigned(err),
              strerrordesc_np(err));
    return 0;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(number);
  a.sin_port = htons(port);
  int result;
  // For a remote address success means something accepted the connect (1); for loopback or "any"
  // the bind rc is returned, 0 when free and -1 when taken.
  if (number != kLoopbackAddressNum && number != INADDR_ANY) {
    result = connectSocket(sock, a).rc == 0 ? 1 : 0;
  } else {
    setIntOption(sock, SOL_SOCKET, SO_REUSEADDR, 0);
    result = int(bindSocket(sock, a).rc);
  }
  closeFd(sock);
  return result;
}

uint16_t findFreePort(uint32_t number, uint32_t startPort) {
  // Only the low 16 bits count: a startPort of 0x10050 begins at 80.
  uint32_t candidate = startPort & 0xFFFFu;
  if (candidate == 0)
    candidate = kFreePortBase + uint32_t(std::rand() % kFreePortSpread);
  for (int i = 0; i < kFreePortTries; ++i) {
    // Stop at the top of the port range rather than wrapping into low or
    // privileged ports, or to 0, which would "bind free" anywhere.
    if (candidate > 0xFFFFu)
      break;
    if (checkListeningOnPort(number, uint16_t(candidate)) == 0)
      return uint16_t(candidate);
    // Each step moves 1 to 200 ports higher, never back.
    candidate += 1 + uint32_t(std::rand() % 200);
  }
  return 0;
}

void GetDefaultRouteIPAddressStr(char *buffer, size_t size) {
  AddressCache &cache = defaultRouteCache();
  // The lock is held through the whole fill, so concurrent callers wait and reuse the first
  // success.
  std::lock_guard<std::mutex> lock(cache.mutex);
  if (!cache.filled) {
    int sock = createPacketSock();
    if (sock == -1)
      return;
    sockaddr_in a{};
    // No text and useNumber set, so the probe number is converted to network order.
    if (!fillSockAddrInet(&a, nullptr, kRouteProbePort, kRouteProbeAddressNum, 1)) {
      logErrnoText("GetDefaultRouteIPAddressStr",
                   "Unable to format address to lookup local IP address.",
                   MSG_SOCKET_ROUTE_LOOKUP_FAILED);
      destroyPacketSock(sock);
      return;
    }
    // connect on a UDP socket only fixes the route and local address; getSockLocalIPStr then reads
    // that address.
    if (connectSocket(sock, a).rc == -1) {
      logErrnoText("GetDefaultRouteIPAddressStr",
                   "Unable to connect DGRAM socket for local IP address lookup.",
                   MSG_SOCKET_ROUTE_LOOKUP_FAILED);
      destroyPacketSock(sock);
      return;
    }
    char text[kCacheSize] = {};
    getSockLocalIPStr(sock, text, sizeof text);
    destroyPacketSock(sock);
    // An empty result is not cached, so the next call tries again.
    if (text[0] == '\0')
      return;
    std::memcpy(cache.text, text, sizeof text);
    cache.filled = true;
  }
  copyCached(cache, buffer, size);
}

void getLocalIPAddresses(char *buffer, size_t size) {
  AddressCache &cache = hostAddressCache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  if (!cache.filled) {
    char name[kCacheSize] = {};
    getLocalHostName(name, sizeof name);
    // A name that looks like loopback is replaced by the default-route address; that call takes
    // the other cache's mutex, so the lock order is always host cache, then route cache.
    if (name[0] == '\0' || std::strstr(name, "localhost") != nullptr ||
        std::strstr(name, "127.0") != nullptr)
      GetDefaultRouteIPAddressStr(name, sizeof name);
    char text[kCacheSize] = {};
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    // The route address, being dotted digits, resolves numerically here, yielding itself.
    if (name[0] != '\0' && ::getaddrinfo(name, nullptr, &hints, &found) == 0) {
      size_t used = 0;
      for (addrinfo *ai = found; ai != nullptr; ai = ai->ai_next) {
        char one[16];
        formatAddress(reinterpret_cast<sockaddr_in *>(ai->ai_addr)->sin_addr.s_addr, one,
                      sizeof one);
        const char *sep = used == 0 ? "" : ", ";
        // Stops before an address would pass 254 characters, so the list holds only whole
        // addresses.
        if (used + std::strlen(sep) + std::strlen(one) > kCacheSize - 1)
          break;
        used += size_t(std::snprintf(text + used, sizeof text - used, "%s%s", sep, one));
      }
      ::freeaddrinfo(found);
    } else {
      // With no usable name or a failed lookup, the default-route address alone is cached.
      GetDefaultRouteIPAddressStr(text, sizeof text);
    }
    if (text[0] == '\0')
      return;
    std::memcpy(cache.text, text, sizeof text);
    cache.filled = true;
  }
  copyCached(cache, buffer, size);
}

uint32_t getLocalIPAddressNum() {
  char text[kCacheSize] = {};
  getLocalIPAddresses(text, sizeof text);
  int a, b, c, d;
  // sscanf stops at the first ", ", so only the first address is parsed; empty or malformed text
  // yields uint32_t(-1).
  if (std::sscanf(text, "%d.%d.%d.%d", &a, &b, &c, &d) != 4)
    return uint32_t(-1);
  return (uint32_t(a) << 24) | (uint32_t(b & 0xFF) << 16) | (uint32_t(c & 0xFF) << 8) |
         uint32_t(d & 0xFF);
}

void resetSocketCachesForTest() {
  // Each cache is cleared under its own mutex, so a concurrent fill never sees half-cleared text.
  for (AddressCache *cache : {&defaultRouteCache(), &hostAddressCache()}) {
    std::lock_guard<std::mutex> lock(cache->mutex);
    std::memset(cache->text, 0, sizeof cache->text);
    cache->filled = false;
  }
}
