// Tests of the allocator, its out-of-memory exit, the byte helpers and the
// errno logger.
#include "utils/common/memory.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <new>
#include <string>

#include "support/runtime_fixtures.h"
#include "utils/common/errno_text.h"
#include "utils/common/error_log.h"

// The out-of-memory test asks for an impossible block; the sanitizer's
// allocator must hand back NULL as the C library does instead of aborting.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

TEST(Allocator, BlocksAreZeroedAndZeroSizesAreValid) {
  auto *block = static_cast<unsigned char *>(connMallocZero(64));
  for (int i = 0; i < 64; ++i)
    ASSERT_EQ(block[i], 0);
  // Resizing to 0 must still return a block, so callers cannot mistake it for the out-of-memory
  // case.
  block = static_cast<unsigned char *>(connRealloc(block, 0));
  ASSERT_NE(block, nullptr) << "realloc to 0 must not read as out of memory";
  connFree(block);
  void *empty = connMallocZero(0);
  EXPECT_NE(empty, nullptr);
  connFree(empty);
  // Freeing null is allowed.
  connFree(nullptr);
}

TEST(Allocator, OutOfMemoryLogsAndExitsWithMinusOne) {
  TempDir tmp;
  std::string dir = tmp.path();
  int status = runInChild(
                   [&] {
                     // The log is opened inside the child so the out-of-memory message lands in
                     // this test's directory.
                     initErrorLog(dir.data());
                     // volatile keeps the compiler from folding or dropping the impossible
                     // request.
                     volatile size_t huge = SIZE_MAX / 2;
                     connMallocZero(huge);
                     return 0; // not reached
                   },
                   20000)
                   .code();
  // The child's exit status of -1 shows up as 255 in the 8-bit exit code.
  EXPECT_EQ(status, 255);
  std::string log = readFileText(tmp.file("Tolvasen.log"));
  EXPECT_NE(log.find("Error -10001:connMallocZero:No more memory available, malloc()."),
            std::string::npos)
      << log;
}

TEST(Allocator, OperatorNewFailureTakesTheSameExit) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's operator new reports the failure itself";
#else
  TempDir tmp;
  std::string dir = tmp.path();
  int status = runInChild(
                   [&] {
                     initErrorLog(dir.data());
                     // The handler sends an operator new failure to the same log line and exit as
                     // connMallocZero.
                     installOutOfMemoryHandler();
                     volatile size_t huge = SIZE_MAX / 4;
                     // A direct call: a new-expression whose result is unused may be elided.
                     void *never = ::operator new(huge);
                     ::operator delete(never);
                     return 0;
                   },
                   20000)
                   .code();
  EXPECT_EQ(status, 255);
  EXPECT_NE(readFileText(tmp.file("Tolvasen.log")).find("Error -10001:"), std::string::npos);
#endif
}

TEST(ByteHelpers, HexRoundTripAndSum) {
  const uint8_t bytes[] = {0x00, 0xAB};
  char hex[5] = {};
  // Hex output is uppercase; the count passed to hexToBytes is in bytes, and its result is the
  // number of bytes converted.
  EXPECT_EQ(bytesToHex(bytes, 2, hex), 2u);
  EXPECT_STREQ(hex, "00AB");
  uint8_t back[2] = {1, 1};
  EXPECT_EQ(hexToBytes("00AB", 2, back), 2u);
  EXPECT_EQ(back[0], 0x00);
  EXPECT_EQ(back[1], 0xAB);
  EXPECT_EQ(hexToBytes("0aZZ", 2, back), 1u) << "stops at the first non-hex pair";
  EXPECT_EQ(hexToBytes("0", 2, back), 0u) << "never reads past the text";
  const uint8_t signedBytes[] = {0x01, 0xFF, 0x80};
  // Bytes add as signed values: 1 + (-1) + (-128) = -128, kept as the 16-bit pattern 0xFF80.
  EXPECT_EQ(byteSum16(signedBytes, 3), static_cast<uint16_t>(1 - 1 - 128));
}

class ErrnoLogTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Closing first drops any log another test left open, so this test's directory receives the
    // lines; initErrorLog returns 1 on success.
    closeErrorLog();
    std::string dir = tmp.path();
    ASSERT_EQ(initErrorLog(dir.data()), 1);
  }
  void TearDown() override {
    closeErrorLog();
    setDebugMode(0);
  }
  std::string log() { return readFileText(tmp.file("Tolvasen.log")); }
  TempDir tmp;
};

TEST_F(ErrnoLogTest, TransientErrorsOnlyWhenDebugging) {
  struct Case {
    int number;
    int debug;
    bool written;
    const char *shortText;
  } cases[] = {
      {ECONNRESET, 0, false, "connection reset"},
      {ECONNRESET, 1, true, "connection reset"},
      {ENOENT, 0, true, "no such file or directory"},
      {EPERM, 0, true, "default"},
  };
  int marker = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.number);
    setDebugMode(c.debug);
    // The numbered marker makes each case's text unique, so find() cannot match a line written by
    // an earlier case.
    std::string text = "case " + std::to_string(++marker);
    errno = c.number;
    logErrnoText("sendExact", text.c_str(), -10207);
    EXPECT_EQ(errno, c.number) << "errno kept";
    // A logged line holds the text, the errno number, a short label ("default" when none fits) and
    // errnoText; ECONNRESET is written only in debug mode.
    std::string want = text + ", errno=" + std::to_string(c.number) + " (" + c.shortText + " - " +
                       errnoText(c.number) + ").";
    EXPECT_EQ(log().find("Error -10207:sendExact:" + want) != std::string::npos, c.written);
  }
}

} // namespace
