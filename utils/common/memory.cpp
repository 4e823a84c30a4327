// utils/common/memory.cpp — see memory.h.
#include "utils/common/memory.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unistd.h>

#include "utils/common/error_log.h"
#include "utils/common/msg_codes.h"

namespace {
// Logs the failure as MSG_OUT_OF_MEMORY, then closes the error log and flushes stdout so the entry
// is kept before the process ends; control never comes back to the allocating caller.
[[noreturn]] void outOfMemory(const char *function, const char *text) {
  writeErrorLog(getProgramPathName(), function, getLogUserName(), text, MSG_OUT_OF_MEMORY);
  closeErrorLog();
  std::fflush(stdout);
  // _exit: detached threads may still run, so no static destructor may.
  ::_exit(-1);
}

// Failures of operator new are logged under connMallocZero's name and text, the same as a calloc
// failure.
void newHandler() { outOfMemory("connMallocZero", "No more memory available, malloc()."); }

int hexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  return -1;
}
} // namespace

void *connMallocZero(size_t size) {
  // calloc(0) may legally give NULL, which would read as out of memory.
  void *block = std::calloc(size == 0 ? 1 : size, 1);
  if (block == nullptr)
    outOfMemory("connMallocZero", "No more memory available, malloc().");
  return block;
}

void *connRealloc(void *block, size_t size) {
  // glibc's realloc(p, 0) frees p and gives NULL; keep a one-byte block instead.
  void *grown = std::realloc(block, size == 0 ? 1 : size);
  if (grown == nullptr)
    outOfMemory("connRealloc", "No more memory available, realloc().");
  return grown;
}

// strnlen stops at maximum, so text need not end within maximum bytes. The block is already
// zero-filled, so no terminator is written: "hello" with maximum 3 gives "hel".
char *connStrDup(const char *text, size_t maximum) {
  size_t len = text == nullptr ? 0 : strnlen(text, maximum);
  auto *copy = static_cast<char *>(connMallocZero(len + 1));
  if (len > 0)
    std::memcpy(copy, text, len);
  return copy;
}

void connFree(void *block) { std::free(block); }

void installOutOfMemoryHandler() { std::set_new_handler(newHandler); }

size_t hexToBytes(const char *text, size_t count, uint8_t *out) {
  if (text == nullptr || out == nullptr)
    return 0;
  for (size_t i = 0; i < count; ++i) {
    int high = hexValue(text[2 * i]);
    // The low digit is read only after a valid high one, so a terminator in the high position
    // stops the loop before the byte after it. For "1G", high is 1 and low is -1, so 0 is
    // returned.
    int low = high < 0 ? -1 : hexValue(text[2 * i + 1]);
    if (low < 0)
      return i;
    out[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return count;
}

size_t bytesToHex(const uint8_t *bytes, size_t count, char *out) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  if (bytes == nullptr || out == nullptr)
    return 0;
  for (size_t i = 0; i < count; ++i) {
    // For byte 0x3A, 0x3 gives '3' and 0x0A gives 'A', so "3A" is written.
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return count;
}

uint16_t byteSum16(const uint8_t *bytes, size_t count) {
  unsigned sum = 0;
  for (size_t i = 0; bytes != nullptr && i < count; ++i)
    sum += static_cast<unsigned>(static_cast<int>(static_cast<int8_t>(bytes[i])));
  return static_cast<uint16_t>(sum);
}
