// connector/engine/hose.cpp — the circuit ring buffer.
#include "connector/engine/hose.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <sys/mman.h>

#include "connector/base/connector_log.h"
#include "utils/common/error_log.h"
#include "utils/common/msg_codes.h"

namespace {

// A hose buffer this large or larger is mapped from the system and unmapped
// when freed: the memory goes back at once, where the heap would keep it (its
// threshold for mapping rises to the largest block freed). A hose under bulk
// grows to about 64 KiB, below it; only a hose holding far more than its
// pause allows (a slow application, a peer that ignores pause) reaches it,
// once per growth, never per packet.
constexpr size_t kHoseMappedSize = 128u * 1024;

// Maps |n| bytes, zero-filled; out of memory goes as operator new does (the
// new-handler, else std::bad_alloc).
std::byte *mapHoseBytes(size_t n) {
  for (;;) {
    void *bytes = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (bytes != MAP_FAILED)
      return static_cast<std::byte *>(bytes);
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr)
      throw std::bad_alloc();
    handler();
  }
}

} // namespace

std::byte *HoseAllocator::allocate(size_t n) {
  return n >= kHoseMappedSize ? mapHoseBytes(n) : std::allocator<std::byte>().allocate(n);
}

void HoseAllocator::deallocate(std::byte *bytes, size_t n) noexcept {
  if (n >= kHoseMappedSize)
    (void)::munmap(bytes, n);
  else
    std::allocator<std::byte>().deallocate(bytes, n);
}

int ensureBufferSize(HoseBuffer &buffer, size_t n) {
  if (n > kHoseMaxSize)
    return 0;
  if (buffer.size() < n)
    buffer.resize(n);
  return 1;
}

int sizeHoseBuffer(HoseRec &hose, size_t n) { return ensureBufferSize(hose.buffer, n); }

int initHose(HoseRec &hose, size_t size, int vcNumber) {
  if (sizeHoseBuffer(hose, size) == 0)
    return 0;
  hose.vcNumber = static_cast<uint8_t>(vcNumber);
  hose.packetType = 0;
  hose.payloadLength = 0;
  hose.head = 0;
  hose.amount = 0;
  hose.filter = nullptr;
  hose.filterData = nullptr;
  return 1;
}

void resetHose(HoseRec *hose) {
  if (hose == nullptr)
    return;
  std::fill(hose->buffer.begin(), hose->buffer.end(), std::byte{0});
  HoseBuffer keep = std::move(hose->buffer);
  *hose = HoseRec{};
  hose->buffer = std::move(keep);
}

void destroyHose(HoseRec *hose) {
  if (hose == nullptr)
    return;
  *hose = HoseRec{};
}

size_t grownHoseSize(const HoseRec &hose, size_t n, size_t limit) {
  limit = std::min(limit, kHoseMaxSize);
  size_t oldSize = hose.buffer.size();
  return n >= limit || oldSize >= limit ? limit : std::min(limit, n + 2 * oldSize);
}

int growHose(HoseRec &hose, size_t n, size_t limit) {
  size_t oldSize = hose.buffer.size();
  size_t newSize = grownHoseSize(hose, n, limit);
  if (newSize <= oldSize)
    return 0;
  hose.buffer.resize(newSize);
  if (hose.amount > 0 && hose.head + hose.amount > oldSize) {
    // Unwrap: the part at the buffer's start moves behind the old end, as
    // much of it as the new room takes; what does not fit moves down to the
    // buffer's start and stays wrapped.
    size_t wrapped = hose.head + hose.amount - oldSize;
    size_t moved = std::min(wrapped, newSize - oldSize);
    std::memcpy(hose.buffer.data() + oldSize, hose.buffer.data(), moved);
    std::memmove(hose.buffer.data(), hose.buffer.data() + moved, wrapped - moved);
  }
  return 1;
}

std::span<std::byte> getHoseWriteRegion(HoseRec &hose, size_t wanted) {
  size_t size = hose.buffer.size();
  if (size < 2 || hose.amount >= size - 1)
    return {};
  size_t tail = hose.head + hose.amount;
  size_t offset, length;
  if (tail < size) {
    offset = tail;
    length = size - tail;
  } else {
    offset = tail - size;
    length = size - hose.amount;
  }
  return {hose.buffer.data() + offset, std::min(length, wanted)};
}

int occupyHoseSpace(HoseRec &hose, size_t n) {
  if (n == 0)
    return 1;
  std::span<std::byte> region = getHoseWriteRegion(hose, n);
  if (region.size() < n) {
    // Committing more than the caller could have written would count stale
    // buffer bytes as stream data; refuse and keep the hose as it was.
    logConnectorErrorF(
        MSG_HOSE_OVERFLOW, "occupyHoseSpace",
        "Hose overflow in occupyHoseSpace(), current amount %zu, newly occupied %zu, "
        "size %zu, new amount %zu.",
        hose.amount, n, hose.buffer.size(), hose.amount + n);
    return 0;
  }
  hose.amount += n;
  // The filter may change or even empty this hose: call it last, through a
  // copy of the pointer, and touch nothing afterwards.
  HoseFilterFn filter = hose.filter;
  void *data = hose.filterData;
  if (filter != nullptr)
    filter(region.data(), region.size(), data);
  return 1;
}

std::span<std::byte> getHoseReadRegion(HoseRec &hose, size_t wanted) {
  if (hose.amount == 0)
    return {};
  size_t size = hose.buffer.size();
  size_t length = hose.head + hose.amount <= size ? hose.amount : size - hose.head;
  return {hose.buffer.data() + hose.head, std::min(length, wanted)};
}

void releaseHoseSpace(HoseRec &hose, size_t n) {
  if (n >= hose.amount) {
    hose.amount = 0;
    hose.head = 0;
    return;
  }
  hose.amount -= n;
  hose.head += n;
  if (hose.head >= hose.buffer.size())
    hose.head -= hose.buffer.size();
}

void emptyHose(HoseRec &hose) { releaseHoseSpace(hose, hose.amount); }

void setHoseHead(HoseRec &hose, uint8_t packetType, uint16_t payloadLength) {
  hose.packetType = packetType;
  hose.payloadLength = payloadLength;
}

void setHoseFilter(HoseRec &hose, HoseFilterFn filter, void *userData) {
  hose.filter = filter;
  hose.filterData = userData;
}

Pour pourHose(int fd, HoseRec &hose, SysResult &failure) {
  while (hose.amount > 0) {
    std::span<std::byte> region = getHoseReadRegion(hose, hose.amount);
    SysResult put = writeSocket(fd, region); // the socket is non-blocking
    if (put.rc > 0) {
      releaseHoseSpace(hose, static_cast<size_t>(put.rc));
      if (static_cast<size_t>(put.rc) < region.size())
        return Pour::SocketFull;
      continue;
    }
    if (put.rc == -1 && (put.err == EAGAIN || put.err == EWOULDBLOCK))
      return Pour::SocketFull;
    failure = put;
    return Pour::Failed;
  }
  return Pour::Emptied;
}
