// connector/engine/hose.h — HoseRec operations: the byte ring of one circuit direction.
//
// Owns: nothing global. Every HoseRec is owned by its VCRec or by a filter and
// is touched only by the thread that runs the tunnel; nothing here locks.
// Contract: a hose holds `amount` bytes from `head`, wrapping at its size; the
// amount never exceeds the size; a release that empties the hose puts head
// back to 0. A write region may fill the hose completely, but none is offered
// while fewer than two bytes are free.
//
//   [____________________]  empty: write region = whole buffer
//   [XXXXXX|_____________]  write region = size - tail
//   [XXXX|___________|XXX]  wrapped: write region = head - tail
//
// A producer takes a write region, fills at most its length, then commits the
// bytes with occupyHoseSpace; the filter (if any) is called last, on exactly
// the bytes just committed, and may change the circuit (even empty this hose),
// so callers re-check their circuit after every commit.
#pragma once

#include <cstddef>
#include <span>

#include "connector/engine/tunnel_records.h"
#include "utils/common/sockets.h" // SysResult

/// Makes |buffer| at least |n| bytes (a new buffer is zero-filled); never
/// shrinks. Returns 1, or 0 when |n| is above the hose ceiling.
[[nodiscard]] int ensureBufferSize(HoseBuffer &buffer, size_t n);
/// ensureBufferSize on the hose's buffer.
[[nodiscard]] int sizeHoseBuffer(HoseRec &hose, size_t n);
/// Sizes the buffer, sets the VC number and clears head fields, contents and
/// filter. Returns 1, or 0 when the size is refused.
[[nodiscard]] int initHose(HoseRec &hose, size_t size, int vcNumber);
/// Zeroes the contents and clears every field but the buffer. Null is allowed.
void resetHose(HoseRec *hose);
/// Frees the buffer and clears every field. Null is allowed.
void destroyHose(HoseRec *hose);
/// Enlarges the buffer to n + 2 x its size, but at most to |limit| (never past
/// the hose ceiling), keeping every byte held in order from head: contiguous
/// when the new room takes the wrapped part, else still wrapped. Returns 1
/// when it grew, 0 when the limit allows no growth (the caller decides what
/// that means for its circuit).
[[nodiscard]] int growHose(HoseRec &hose, size_t n, size_t limit = kHoseMaxSize);
/// The size growHose would give the buffer for |n| more bytes within |limit|.
size_t grownHoseSize(const HoseRec &hose, size_t n, size_t limit = kHoseMaxSize);
/// The contiguous free stretch at the write position, at most |wanted| bytes;
/// empty when fewer than two bytes are free.
std::span<std::byte> getHoseWriteRegion(HoseRec &hose, size_t wanted);
/// Commits |n| bytes just written into the write region, then runs the filter
/// on them. More than the free write region is refused: logged as
/// MSG_HOSE_OVERFLOW, nothing committed, result 0; else 1.
int occupyHoseSpace(HoseRec &hose, size_t n);
/// The contiguous stretch of held bytes at head, at most |wanted| bytes.
std::span<std::byte> getHoseReadRegion(HoseRec &hose, size_t wanted);
/// Drops |n| bytes from the head (at most the amount held).
void releaseHoseSpace(HoseRec &hose, size_t n);
/// Drops everything held.
void emptyHose(HoseRec &hose);
/// Sets the type and length of the next packet head; the VC number stays.
void setHoseHead(HoseRec &hose, uint8_t packetType, uint16_t payloadLength);
/// Installs, or with nulls removes, the filter.
void setHoseFilter(HoseRec &hose, HoseFilterFn filter, void *userData);
/// How far a hose was written to a socket.
enum class Pour { Emptied, SocketFull, Failed };
/// Writes what |hose| holds to the non-blocking socket |fd| as far as it
/// takes it now; |failure| is the write that failed (rc 0: the other end
/// closed).
Pour pourHose(int fd, HoseRec &hose, SysResult &failure);
