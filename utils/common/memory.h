// utils/common/memory.h — the one allocator, and small byte helpers.
//
// Owns: nothing but the new-handler it installs. Every block comes from
// connMallocZero/connRealloc/connStrDup and goes back through connFree. Out of
// memory is never returned to a caller: the entry -10001 is written, the error
// log closed and the process ends with status -1 (255).
#pragma once

#include <cstddef>
#include <cstdint>

/// Zero-filled block of size bytes (a size of 0 still gives a valid block).
/// Never returns null.
void *connMallocZero(size_t size);
/// Resizes block (the new part is not cleared); a size of 0 keeps one byte.
/// Never returns null.
void *connRealloc(void *block, size_t size);
/// New block holding the first min(maximum, length) characters of text and a
/// terminator; a NULL text gives a new empty text.
char *connStrDup(const char *text, size_t maximum);
/// Releases a block; NULL is allowed.
void connFree(void *block);
/// Routes operator new's failures into the same out-of-memory exit, so no
/// std::bad_alloc ever unwinds through the program. Call once at start-up.
void installOutOfMemoryHandler();

/// Turns 2 * count hexadecimal digits (either case) into count bytes, high
/// half first. Stops at the first pair that is not hexadecimal; returns the
/// number of bytes written.
size_t hexToBytes(const char *text, size_t count, uint8_t *out);
/// Writes 2 * count upper-case hexadecimal digits, no terminator. Returns count.
size_t bytesToHex(const uint8_t *bytes, size_t count, char *out);
/// Sum of the bytes taken as signed 8-bit values, modulo 65536.
uint16_t byteSum16(const uint8_t *bytes, size_t count);
