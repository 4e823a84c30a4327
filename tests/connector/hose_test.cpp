// Hose ring buffer: regions, commits, releases, growth, filters, and a model
// test against std::deque.
#include "connector/engine/hose.h"

#include <cstring>
#include <deque>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <thread>
#include <unistd.h>

namespace {

HoseRec makeHose(size_t size, size_t head, size_t amount) {
  HoseRec hose;
  EXPECT_EQ(initHose(hose, size, 7), 1);
  hose.head = head;
  hose.amount = amount;
  return hose;
}

ptrdiff_t offsetOf(const HoseRec &hose, std::span<std::byte> region) {
  return region.data() - hose.buffer.data();
}

struct WriteRegionCase {
  size_t size, head, amount, wanted, wantOffset, wantLen;
};
constexpr WriteRegionCase kWriteRegionCases[] = {
    {16, 0, 0, 99, 0, 16},  // empty: whole buffer
    {16, 4, 6, 99, 10, 6},  // tail before the end
    {16, 4, 6, 3, 10, 3},   // cut to the wanted length
    {16, 12, 8, 99, 4, 8},  // wrapped: free space before head
    {16, 10, 4, 99, 14, 2}, // two bytes up to the end
    {16, 0, 15, 99, 0, 0},  // one byte free: no region
    {16, 0, 14, 99, 14, 2}, // two bytes free: a region that fills the hose
    {16, 5, 16, 99, 0, 0},  // full
};

TEST(HoseTest, WriteRegion) {
  for (const auto &c : kWriteRegionCases) {
    SCOPED_TRACE(testing::Message() << "size=" << c.size << " head=" << c.head
                                    << " amount=" << c.amount << " wanted=" << c.wanted);
    HoseRec hose = makeHose(c.size, c.head, c.amount);
    auto region = getHoseWriteRegion(hose, c.wanted);
    EXPECT_EQ(region.size(), c.wantLen);
    if (!region.empty()) {
      EXPECT_EQ(offsetOf(hose, region), static_cast<ptrdiff_t>(c.wantOffset));
    }
  }
}

struct ReadRegionCase {
  size_t size, head, amount, wanted, wantLen;
};
constexpr ReadRegionCase kReadRegionCases[] = {
    {16, 0, 0, 99, 0},   // empty
    {16, 3, 5, 99, 5},   // contiguous
    {16, 3, 5, 2, 2},    // cut
    {16, 12, 8, 99, 4},  // wrapped: up to the end first
    {16, 10, 16, 99, 6}, // full and wrapped
};

TEST(HoseTest, ReadRegion) {
  for (const auto &c : kReadRegionCases) {
    SCOPED_TRACE(testing::Message() << "head=" << c.head << " amount=" << c.amount);
    HoseRec hose = makeHose(c.size, c.head, c.amount);
    auto region = getHoseReadRegion(hose, c.wanted);
    EXPECT_EQ(region.size(), c.wantLen);
    if (!region.empty()) {
      EXPECT_EQ(offsetOf(hose, region), static_cast<ptrdiff_t>(c.head));
    }
  }
}

TEST(HoseTest, WrapAfterCommitAndFillToFull) {
  HoseRec hose = makeHose(16, 10, 4);
  auto region = getHoseWriteRegion(hose, 99);
  ASSERT_EQ(region.size(), 2u);
  EXPECT_EQ(offsetOf(hose, region), 14);
  EXPECT_EQ(occupyHoseSpace(hose, 2), 1);
  region = getHoseWriteRegion(hose, 99);
  EXPECT_EQ(offsetOf(hose, region), 0);
  EXPECT_EQ(region.size(), 10u);
  EXPECT_EQ(occupyHoseSpace(hose, 10), 1);
  EXPECT_EQ(hose.amount, 16u); // exactly full
  EXPECT_TRUE(getHoseWriteRegion(hose, 99).empty());
  EXPECT_EQ(getHoseReadRegion(hose, 99).size(), 6u); // head 10 to the end
  releaseHoseSpace(hose, 6);
  EXPECT_EQ(hose.head, 0u);
  EXPECT_EQ(getHoseReadRegion(hose, 99).size(), 10u);
}

TEST(HoseTest, ReleaseWrapsAndEmptyingResetsHead) {
  HoseRec hose = makeHose(16, 14, 6);
  releaseHoseSpace(hose, 3);
  EXPECT_EQ(hose.head, 1u);
  EXPECT_EQ(hose.amount, 3u);
  releaseHoseSpace(hose, 3);
  EXPECT_EQ(hose.head, 0u);
  EXPECT_EQ(hose.amount, 0u);
  hose = makeHose(16, 5, 4);
  releaseHoseSpace(hose, 100); // more than held: clamped, not underflowed
  EXPECT_EQ(hose.amount, 0u);
  EXPECT_EQ(hose.head, 0u);
}

TEST(HoseTest, GrowUnwrapsContents) {
  struct Case {
    size_t head, amount;
  } cases[] = {{12, 8}, {4, 12}, {0, 16}, {3, 5}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "head=" << c.head << " amount=" << c.amount);
    HoseRec hose = makeHose(16, c.head, c.amount);
    for (size_t i = 0; i < c.amount; ++i)
      hose.buffer[(c.head + i) % 16] = std::byte(i + 1);
    ASSERT_EQ(growHose(hose, 5), 1);
    EXPECT_EQ(hose.buffer.size(), 37u);
    EXPECT_EQ(hose.head, c.head);
    EXPECT_EQ(hose.amount, c.amount);
    for (size_t i = 0; i < c.amount; ++i)
      EXPECT_EQ(hose.buffer[c.head + i], std::byte(i + 1)) << i;
  }
}

// Whatever limit a caller gives (the tunnel's budget for its out-hoses may
// be larger), a hose never grows past its ceiling.
TEST(HoseTest, GrowthStopsAtTheCeiling) {
  for (size_t limit : {kHoseMaxSize, kHoseMaxSize + 1, 2 * kHoseMaxSize, SIZE_MAX}) {
    SCOPED_TRACE(testing::Message() << "limit " << limit);
    HoseRec hose;
    ASSERT_EQ(initHose(hose, kHoseMaxSize / 2 + 1, 1), 1);
    EXPECT_EQ(growHose(hose, 10, limit), 1);
    EXPECT_EQ(hose.buffer.size(), kHoseMaxSize);
    EXPECT_EQ(growHose(hose, 10, limit), 0);
    EXPECT_EQ(growHose(hose, kHoseMaxSize, limit), 0);
    EXPECT_EQ(hose.buffer.size(), kHoseMaxSize);
    EXPECT_EQ(initHose(hose, kHoseMaxSize + 1, 1), 0);
  }
}

// Byte i of a test stream: a pattern that repeats only after a long stretch.
uint8_t pattern(size_t i) { return static_cast<uint8_t>(i * 7 + i / 251); }

// Growth that a limit cuts short of unwrapping everything keeps every byte in
// order, whatever the sizes and the wrap position: checked against a model
// FIFO, then the hose goes on taking and giving bytes as a ring.
TEST(HoseTest, GrowthUnderALimitKeepsEveryByte) {
  struct Case {
    size_t size, head, amount, n, limit, wantSize;
  } cases[] = {
      {16, 12, 10, 5, 20, 20},   // 6 wrapped, room for 4: 2 stay wrapped
      {16, 12, 10, 5, 22, 22},   // room for all 6: contiguous
      {16, 15, 16, 1, 17, 17},   // full, 15 wrapped, room for 1
      {16, 1, 16, 0, 18, 18},    // full, head 1: 1 wrapped, room for 2
      {16, 8, 8, 5, 1000, 37},   // ends exactly at the end: nothing wrapped
      {16, 3, 5, 5, 1000, 37},   // not wrapped at all
      {16, 10, 16, 5, 1000, 37}, // unlimited: the usual n + 2 x size
      {37, 30, 37, 100, 40, 40}, // asks for far more than the limit allows
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "size=" << c.size << " head=" << c.head
                                    << " amount=" << c.amount << " limit=" << c.limit);
    HoseRec hose = makeHose(c.size, c.head, c.amount);
    std::deque<std::byte> model;
    for (size_t i = 0; i < c.amount; ++i) {
      hose.buffer[(c.head + i) % c.size] = std::byte{pattern(i)};
      model.push_back(std::byte{pattern(i)});
    }
    ASSERT_EQ(growHose(hose, c.n, c.limit), 1);
    EXPECT_EQ(hose.buffer.size(), c.wantSize);
    EXPECT_EQ(hose.amount, c.amount);
    // Add bytes until the hose takes no more, then drain it all: the stream
    // out is the model's, byte for byte.
    size_t next = c.amount;
    for (auto region = getHoseWriteRegion(hose, 3); !region.empty();
         region = getHoseWriteRegion(hose, 3)) {
      for (auto &b : region) {
        b = std::byte{pattern(next)};
        model.push_back(std::byte{pattern(next++)});
      }
      ASSERT_EQ(occupyHoseSpace(hose, region.size()), 1);
    }
    size_t index = 0;
    for (auto region = getHoseReadRegion(hose, 5); !region.empty();
         region = getHoseReadRegion(hose, 5)) {
      for (auto b : region) {
        ASSERT_FALSE(model.empty());
        ASSERT_EQ(b, model.front()) << "stream byte " << index;
        model.pop_front();
        ++index;
      }
      releaseHoseSpace(hose, region.size());
    }
    EXPECT_TRUE(model.empty());
  }
}

// The same at the real ceiling: a wrapped 40 MiB hose grown towards 64 MiB,
// where the wrapped part is larger than the room the ceiling leaves.
TEST(HoseTest, WrappedHoseGrownToTheCeilingKeepsEveryByte) {
  const size_t size = 40u << 20, head = size - (1u << 20), amount = size;
  HoseRec hose = makeHose(size, head, amount);
  for (size_t i = 0; i < amount; ++i)
    hose.buffer[(head + i) % size] = std::byte{pattern(i)};
  ASSERT_EQ(growHose(hose, kMaxDataPayload), 1);
  ASSERT_EQ(hose.buffer.size(), kHoseMaxSize);
  ASSERT_EQ(hose.amount, amount);
  size_t index = 0;
  for (auto region = getHoseReadRegion(hose, amount); !region.empty();
       region = getHoseReadRegion(hose, amount)) {
    for (auto b : region) {
      if (b != std::byte{pattern(index)})
        FAIL() << "stream byte " << index << " is wrong";
      ++index;
    }
    releaseHoseSpace(hose, region.size());
  }
  EXPECT_EQ(index, amount);
  EXPECT_EQ(growHose(hose, 1), 0); // at the ceiling: no growth
}

struct FilterSpy {
  int calls = 0;
  std::string seen;
  HoseRec *removeFrom = nullptr;
};

void spyFilter(std::byte *region, size_t length, void *data) noexcept {
  auto *spy = static_cast<FilterSpy *>(data);
  spy->calls++;
  spy->seen.assign(reinterpret_cast<const char *>(region), length);
  region[0] = std::byte{'X'}; // filters may patch in place
  if (spy->removeFrom != nullptr)
    setHoseFilter(*spy->removeFrom, nullptr, nullptr);
}

TEST(HoseTest, FilterSeesExactlyTheCommittedStretch) {
  HoseRec hose = makeHose(16, 0, 3);
  FilterSpy spy;
  setHoseFilter(hose, spyFilter, &spy);
  auto region = getHoseWriteRegion(hose, 4);
  std::memcpy(region.data(), "abcd", 4);
  ASSERT_EQ(occupyHoseSpace(hose, 4), 1);
  EXPECT_EQ(spy.calls, 1);
  EXPECT_EQ(spy.seen, "abcd");
  EXPECT_EQ(hose.buffer[3], std::byte{'X'});
  // A filter that removes itself during its call is safe.
  spy.removeFrom = &hose;
  region = getHoseWriteRegion(hose, 2);
  std::memcpy(region.data(), "ef", 2);
  ASSERT_EQ(occupyHoseSpace(hose, 2), 1);
  EXPECT_EQ(spy.calls, 2);
  EXPECT_EQ(hose.filter, nullptr);
}

TEST(HoseTest, OverflowCommitsNothingAndSkipsFilter) {
  HoseRec hose = makeHose(16, 0, 15); // no region at all
  FilterSpy spy;
  setHoseFilter(hose, spyFilter, &spy);
  EXPECT_EQ(occupyHoseSpace(hose, 1), 0);
  EXPECT_EQ(hose.amount, 15u);
  hose = makeHose(16, 4, 6);
  setHoseFilter(hose, spyFilter, &spy);
  EXPECT_EQ(occupyHoseSpace(hose, 7), 0); // region is only 6 long
  EXPECT_EQ(hose.amount, 6u);
  EXPECT_EQ(spy.calls, 0);
}

TEST(HoseTest, ResetKeepsZeroedBufferDestroyFreesIt) {
  HoseRec hose = makeHose(32, 3, 5);
  std::fill(hose.buffer.begin(), hose.buffer.end(), std::byte{0x55});
  setHoseHead(hose, TP_APP_DATA, 9);
  resetHose(&hose);
  EXPECT_EQ(hose.buffer.size(), 32u);
  EXPECT_EQ(std::count(hose.buffer.begin(), hose.buffer.end(), std::byte{0}), 32);
  EXPECT_EQ(hose.vcNumber, 0);
  EXPECT_EQ(hose.packetType, 0);
  EXPECT_EQ(hose.amount, 0u);
  destroyHose(&hose);
  EXPECT_TRUE(hose.buffer.empty());
  destroyHose(&hose); // no buffer: only clears
  resetHose(nullptr);
  destroyHose(nullptr);
  EXPECT_EQ(initHose(hose, kHoseInitialSize, 3), 1);
  EXPECT_EQ(hose.buffer.size(), kHoseInitialSize);
  EXPECT_EQ(hose.vcNumber, 3);
}

// Random write/commit, read/release and grow steps against a deque model.
// The process's resident memory, in bytes.
size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// A hose that grew large gives its memory back once destroyed: on a
// tunnel's thread, as an out-hose filled by a peer that ignores pause grows
// to 32 MiB, round after round; after each round the process is back near
// where it started (the allocator would keep such blocks for later, as
// much as the largest freed).
TEST(HoseTest, ALargeHoseGivesItsMemoryBackWhenDestroyed) {
  constexpr size_t kGrown = 32u * 1024 * 1024;
  constexpr size_t kSlack = 8u * 1024 * 1024;
  size_t base = residentBytes();
  std::vector<size_t> after;
  std::thread tunnelThread([&] {
    for (int round = 0; round < 3; ++round) {
      HoseRec hose;
      ASSERT_EQ(initHose(hose, kHoseInitialSize, 1), 1);
      while (hose.buffer.size() < kGrown) {
        std::span<std::byte> region = getHoseWriteRegion(hose, hose.buffer.size());
        std::memset(region.data(), 'x', region.size());
        ASSERT_EQ(occupyHoseSpace(hose, region.size()), 1);
        ASSERT_EQ(growHose(hose, kHoseInitialSize, kGrown), 1);
      }
      destroyHose(&hose);
      after.push_back(residentBytes());
    }
  });
  tunnelThread.join();
  for (size_t rss : after)
    EXPECT_LE(rss, base + kSlack) << "kept " << (rss - base) / 1024 << " KiB after a round";
}

TEST(HoseTest, ModelAgainstDeque) {
  const unsigned seed = 20240611;
  SCOPED_TRACE(testing::Message() << "seed=" << seed);
  std::mt19937 rng(seed);
  HoseRec hose;
  ASSERT_EQ(initHose(hose, 16, 1), 1);
  std::deque<std::byte> model;
  uint8_t next = 0;
  for (int step = 0; step < 20000; ++step) {
    int op = static_cast<int>(rng() % 10);
    if (op < 5) {
      size_t wanted = rng() % 20 + 1;
      auto region = getHoseWriteRegion(hose, wanted);
      size_t free = hose.buffer.size() - hose.amount;
      if (free < 2) {
        ASSERT_TRUE(region.empty());
      }
      size_t n = region.empty() ? 0 : rng() % region.size() + 1;
      for (size_t i = 0; i < n; ++i) {
        region[i] = std::byte{next};
        model.push_back(std::byte{next++});
      }
      ASSERT_EQ(occupyHoseSpace(hose, n), 1);
    } else if (op < 9) {
      auto region = getHoseReadRegion(hose, rng() % 20 + 1);
      size_t n = region.empty() ? 0 : rng() % region.size() + 1;
      for (size_t i = 0; i < n; ++i) {
        ASSERT_EQ(region[i], model.front()) << "step " << step;
        model.pop_front();
      }
      releaseHoseSpace(hose, n);
      if (model.empty()) {
        ASSERT_EQ(hose.head, 0u);
      }
    } else if (hose.buffer.size() < 4096) {
      ASSERT_EQ(growHose(hose, rng() % 8), 1);
    }
    ASSERT_EQ(hose.amount, model.size()) << "step " << step;
    ASSERT_LE(hose.amount, hose.buffer.size());
  }
}

} // namespace
