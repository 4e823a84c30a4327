// fuzz/stream_pieces.h — hands a stream to a hose filter in regions of
// pseudo-random sizes, as the socket reads would cut it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "connector/engine/tunnel_records.h"

// Regions of 1 to |maxPiece| bytes, their sizes drawn from |seed|.
inline void feedInPieces(HoseFilterFn filter, void *userData, std::vector<std::byte> &stream,
                         uint32_t seed, size_t maxPiece) {
  size_t done = 0;
  while (done < stream.size()) {
    seed = seed * 1103515245u + 12345u;
    size_t n = std::min<size_t>(stream.size() - done, 1 + (seed >> 16) % maxPiece);
    filter(stream.data() + done, n, userData);
    done += n;
  }
}
