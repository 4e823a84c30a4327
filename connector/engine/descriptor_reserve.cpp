// connector/engine/descriptor_reserve.cpp — see descriptor_reserve.h.
#include "connector/engine/descriptor_reserve.h"

#include <atomic>
#include <cerrno>
#include <mutex>
#include <unistd.h>

#include "connector/base/connector_log.h"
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

// The bound of the relief for |use|: below the line for an unproven peer.
int reliefBound(DescriptorFor use, int line) {
  return use == DescriptorFor::UnprovenPeer ? line : kAnyDescriptor;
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
  if (fd < line)
    return fd;
  if (use == DescriptorFor::AuthorizedSession) {
    // It stays; one lingering socket gives the reserve back for the next.
    (void)relieveDescriptors(kAnyDescriptor);
    return fd;
  }
  fd = moveDescriptorBelow(fd, line);
  if (fd < line)
    return fd;
  destroySock(fd); // a descriptor that is no socket is closed all the same
  reportRefusal(function, line);
  return -1;
}

SysResult acceptGivingWayToLingering(int listenSock, DescriptorFor use, const char *function) {
  const int line = descriptorReserveLine();
  SysResult accepted = acceptSocket(listenSock, nullptr, function, reliefBound(use, line));
  if (accepted.rc == -1)
    return accepted;
  int fd = placeNewDescriptor(static_cast<int>(accepted.rc), use, function);
  return fd == -1 ? SysResult{-1, ECONNABORTED} : SysResult{fd, 0};
}

SysResult openGivingWayToLingering(int type, DescriptorFor use, const char *function) {
  const int line = descriptorReserveLine();
  SysResult made = openSocket(type, reliefBound(use, line), function);
  if (made.rc == -1)
    return made;
  int fd = placeNewDescriptor(static_cast<int>(made.rc), use, function);
  return fd == -1 ? SysResult{-1, EMFILE} : SysResult{fd, 0};
}

int reserveRefusals() { return refusals.load(std::memory_order_relaxed); }
