// utils/common/clock.cpp — the monotonic clock and sleeping.
#include "utils/common/clock.h"

#include <cerrno>
#include <ctime>

int64_t monotonicMicros() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000000 + now.tv_nsec / 1000;
}

int64_t monotonicMs() { return monotonicMicros() / 1000; }

void sleepMs(int64_t ms) {
  if (ms <= 0)
    return;
  // 1500 ms becomes 1 s and 500000000 ns; nanosleep writes the unslept rest back into left, so a
  // retry after EINTR sleeps only that.
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}
