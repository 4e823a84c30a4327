// Hose throughput: write/commit/read/release per byte, at packet-sized steps.
#include <benchmark/benchmark.h>
#include <cstring>

#include "connector/engine/hose.h"

static void BM_HoseWriteCommitReadRelease(benchmark::State &state) {
  const size_t step = static_cast<size_t>(state.range(0));
  HoseRec hose;
  if (initHose(hose, kHoseInitialSize, 1) == 0)
    state.SkipWithError("init failed");
  std::vector<std::byte> src(step, std::byte{0x5a}), dst(step);
  for (auto _ : state) {
    size_t left = step;
    // A write region may come back shorter than left, so this loop keeps copying and committing
    // until all step bytes are in the hose.
    while (left > 0) {
      auto w = getHoseWriteRegion(hose, left);
      std::memcpy(w.data(), src.data(), w.size());
      (void)occupyHoseSpace(hose, w.size());
      left -= w.size();
    }
    left = step;
    // Reads back and releases the same step bytes, so each iteration ends with none of them held.
    while (left > 0) {
      auto r = getHoseReadRegion(hose, left);
      std::memcpy(dst.data(), r.data(), r.size());
      releaseHoseSpace(hose, r.size());
      left -= r.size();
    }
    benchmark::DoNotOptimize(dst.data());
  }
  // Each byte is counted once per iteration, though it is copied both in and out.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(step));
}
BENCHMARK(BM_HoseWriteCommitReadRelease)->Arg(361)->Arg(1445)->Arg(16384);

static void BM_HoseGrow(benchmark::State &state) {
  for (auto _ : state) {
    HoseRec hose;
    (void)initHose(hose, kHoseInitialSize, 1);
    // Sets head and amount directly, so growHose starts with 20000 bytes held from offset 30000
    // and is asked for 1445 more.
    hose.head = 30000;
    hose.amount = 20000;
    (void)growHose(hose, 1445);
    benchmark::DoNotOptimize(hose.buffer.data());
  }
}
BENCHMARK(BM_HoseGrow);

BENCHMARK_MAIN();
