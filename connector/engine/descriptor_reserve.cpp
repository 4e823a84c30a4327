// connector/engine/descriptor_reserve.cpp — placing each new descriptor by
// the reserve's rule: an authorized session's stays where it lands (a
// lingering socket gives the reserve back), an unproven peer's is moved below
// the line or refused, with one entry per interval counting the refusals.
#include "connector/engine/descriptor_reserve.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

#include "connector/base/connector_log.h"
#include "connector/engine/lingering.h"
#include "utils/common/clock.h"
#include "utils/common/msg_codes.h"

namespace {

// One log entry per interval for descriptors refused to keep the reserve.
constexpr int64_t kRefusalLogIntervalMs = 10000;

struct RefusalLog {
  std::mutex mutex;
  int64_t lastLogMs = 0;
  int sinceLog = 0;
};

RefusalLog &refusalLog() {
  static auto *log = new RefusalLog; // never destroyed: threads outlive exit
  return *log;
}

std::atomic<int> refusals{0};

// Logs a refusal: the first at once, then at most one entry per interval,
// with the count since the last.
void reportRefusal(const char *function, int line) {
  refusals.fetch_add(1, std::memory_order_relaxed);
  RefusalLog &log = refusalLog();
  const int64_t now = monotonicMs();
  int count;
  {
    std::lock_guard<std::mutex> lock(log.mutex);
    ++log.sinceLog;
    if (log.lastLogMs != 0 && now - log.lastLogMs < kRefusalLogIntervalMs)
      return;
    log.lastLogMs = now;
    count = log.sinceLog;
    log.sinceLog = 0;
  }
  logConnectorErrorF(MSG_TUNNEL_ADMISSION_REFUSED, function,
                     "Closed %d connection%s of tunnels not yet authorized at once: no lingering "
                     "socket gave way below descriptor %d, and the remaining descriptors are kept "
                     "for authorized sessions.",
                     count, count == 1 ? "" : "s", line);
}

// How many descriptors below |limit| are free now, counted without taking one.
int freeDescriptors(int limit) {
  int free = 0;
  for (int fd = 0; fd < limit; ++fd)
    free += ::fcntl(fd, F_GETFD) == -1 ? 1 : 0;
  return free;
}

// The bound of the relief for a new descriptor of |use|. An unproven peer's
// new descriptor takes one from what authorized sessions could get at once
// (free descriptors and lingering sockets' ones): it may have one only while
// more than the reserve's worth of them is left, and then only below the line
// (0: it may have none at all).
int reliefBound(DescriptorFor use, int line) {
  if (use == DescriptorFor::AuthorizedSession)
    return kAnyDescriptor;
  const int limit = usableDescriptorLimit();
  const int forAuthorized = freeDescriptors(limit) + static_cast<int>(lingeringCountInProcess());
  return forAuthorized > descriptorReserveFor(limit) ? line : 0;
}

// The reserve's rule for the new descriptor |fd| of |use|, whose relief may
// free descriptors below |bound|: it stays, perhaps moved below |line|, or it
// is closed and -1 returned (logged under |function|). An unproven peer's
// descriptor stays only below the line, and only while authorized sessions
// keep more than the reserve's worth (|bound| is 0 otherwise).
int placeDescriptor(int fd, DescriptorFor use, int line, int bound, const char *function) {
  if (use == DescriptorFor::AuthorizedSession) {
    if (fd >= line) // it stays; one lingering socket gives the reserve back for the next
      (void)relieveDescriptors(kAnyDescriptor);
    return fd;
  }
  if (bound != 0 && fd >= line)
    fd = moveDescriptorBelow(fd, line);
  if (bound != 0 && fd < line)
    return fd;
  destroySock(fd); // a descriptor that is no socket is closed all the same
  reportRefusal(function, line);
  return -1;
}

} // namespace

DescriptorFor descriptorsFor(const TunnelRec *tunnel) {
  return tunnel == nullptr || tunnel->authorized != 0 ? DescriptorFor::AuthorizedSession
                                                      : DescriptorFor::UnprovenPeer;
}

int descriptorReserveLine() {
  const int limit = usableDescriptorLimit();
  return limit - descriptorReserveFor(limit);
}

int placeNewDescriptor(int fd, DescriptorFor use, const char *function) {
  const int line = descriptorReserveLine();
  return placeDescriptor(fd, use, line, reliefBound(use, line), function);
}

SysResult acceptGivingWayToLingering(int listenSock, DescriptorFor use, const char *function) {
  const int line = descriptorReserveLine();
  const int bound = reliefBound(use, line);
  SysResult accepted = acceptSocket(listenSock, nullptr, function, bound);
  if (accepted.rc == -1)
    return accepted;
  int fd = placeDescriptor(static_cast<int>(accepted.rc), use, line, bound, function);
  return fd == -1 ? SysResult{-1, ECONNABORTED} : SysResult{fd, 0};
}

SysResult openGivingWayToLingering(int type, DescriptorFor use, const char *function) {
  const int line = descriptorReserveLine();
  const int bound = reliefBound(use, line);
  SysResult made = openSocket(type, bound, function);
  if (made.rc == -1)
    return made;
  int fd = placeDescriptor(static_cast<int>(made.rc), use, line, bound, function);
  return fd == -1 ? SysResult{-1, EMFILE} : SysResult{fd, 0};
}

int reserveRefusals() { return refusals.load(std::memory_order_relaxed); }
