// utils/messaging/cmd_packet_provisional.cpp — see cmd_packet_provisional.h.
#include "utils/messaging/cmd_packet_provisional.h"

#include <cstring>
#include <mutex>

namespace {
// constinit initializes the mutex and the list statically, so a call made during another file's
// static initialization finds them ready.
constinit std::mutex matchListMutex; // guards matchList
constinit char matchList[256] = {};
} // namespace

void provisionalGetMatchList(char *buffer, size_t size) {
  if (buffer == nullptr || size == 0)
    return;
  // The buffer is cleared first and at most size - 1 characters are copied, so it always ends in a
  // NUL.
  std::memset(buffer, 0, size);
  std::lock_guard lock(matchListMutex);
  std::memcpy(buffer, matchList, strnlen(matchList, size - 1));
}

void provisionalSetMatchList(const char *list) {
  std::lock_guard lock(matchListMutex);
  // Clearing first keeps a shorter new list from showing the tail of a longer old one.
  std::memset(matchList, 0, sizeof matchList);
  if (list != nullptr)
    std::memcpy(matchList, list, strnlen(list, sizeof matchList - 1));
}
