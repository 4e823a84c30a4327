// utils/messaging/wire_order.h — bounds-checked 32-bit get/put on byte spans.
//
// Owns: nothing. Every multi-byte integer that command packets carry is read
// and written here, never by casting a struct onto bytes. The BE functions
// give network order (the wire), the Host functions the order the packet
// buffers keep in memory. A get outside the span reads 0 and a put outside it
// writes nothing; both report that through their result, so a short buffer
// can never be overrun by a caller's arithmetic mistake.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

/// Big-endian word at offset; 0 when the four bytes are not all inside.
inline uint32_t getBE32(std::span<const std::byte> bytes, size_t offset) noexcept {
  if (offset > bytes.size() || bytes.size() - offset < 4)
    return 0;
  const auto *p = bytes.data() + offset;
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

/// Stores value big-endian at offset. Returns 1, or 0 (nothing written) when
/// the four bytes are not all inside.
inline int putBE32(std::span<std::byte> bytes, size_t offset, uint32_t value) noexcept {
  if (offset > bytes.size() || bytes.size() - offset < 4)
    return 0;
  auto *p = bytes.data() + offset;
  p[0] = std::byte(value >> 24);
  p[1] = std::byte(value >> 16);
  p[2] = std::byte(value >> 8);
  p[3] = std::byte(value);
  return 1;
}

/// Host-order word at offset; 0 when the four bytes are not all inside.
inline uint32_t getHost32(std::span<const std::byte> bytes, size_t offset) noexcept {
  if (offset > bytes.size() || bytes.size() - offset < 4)
    return 0;
  uint32_t value;
  std::memcpy(&value, bytes.data() + offset, 4);
  return value;
}

/// Stores value in host order at offset. Returns 1, or 0 when it does not fit.
inline int putHost32(std::span<std::byte> bytes, size_t offset, uint32_t value) noexcept {
  if (offset > bytes.size() || bytes.size() - offset < 4)
    return 0;
  std::memcpy(bytes.data() + offset, &value, 4);
  return 1;
}
