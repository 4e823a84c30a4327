// utils/common/clock.h — the monotonic clock and sleeping, for every time-out
// and pause of the program. A leaf: it logs nothing.
#pragma once

#include <cstdint>

/// Milliseconds and microseconds of the monotonic clock.
int64_t monotonicMs();
int64_t monotonicMicros();
/// Sleeps the calling thread for ms milliseconds (nothing for 0 or less);
/// a signal does not cut the sleep short.
void sleepMs(int64_t ms);
