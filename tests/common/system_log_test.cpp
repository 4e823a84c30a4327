// Tests of the system event log, read back from a log socket the test owns.
#include "utils/common/system_log.h"

#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/runtime_fixtures.h"

namespace {

class SystemLogTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The test's own datagram socket receives what the library sends; each record arrives as one
    // datagram, which records() reads back.
    fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = tmp.file("log");
    // addr was zeroed, and copying at most one byte less than sun_path keeps its last byte zero,
    // so the path stays terminated even when cut.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    // A 1 MiB receive buffer lets records queue while the test is not yet reading; the setsockopt
    // result is not checked.
    int big = 1 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    // Points the library at this socket and at a console file in the temporary directory; TearDown
    // passes nullptr for both before the socket is closed.
    setSystemLogPathsForTest(path.c_str(), tmp.file("console").c_str());
  }
  void TearDown() override {
    setSystemLogPathsForTest(nullptr, nullptr);
    ::close(fd);
  }
  // Records until want arrived (waiting up to 2 s for each), then any extra
  // that arrives within 20 ms.
  std::vector<std::string> records(size_t want) {
    std::vector<std::string> got;
    pollfd p{fd, POLLIN, 0};
    // Waits up to 2000 ms for each datagram while fewer than want have come, then only 20 ms, so
    // extra records show up as a larger count instead of being missed; a timeout or poll error
    // ends the loop.
    while (::poll(&p, 1, got.size() < want ? 2000 : 20) == 1) {
      char buf[4096];
      // recv cuts a datagram longer than buf to 4096 bytes.
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0)
        break;
      got.emplace_back(buf, static_cast<size_t>(n));
    }
    return got;
  }
  TempDir tmp;
  int fd = -1;
};

TEST_F(SystemLogTest, KindAndMaskTable) {
  std::string tag = " Orvanta[" + std::to_string(::getpid()) + "]: ";
  // Each row gives a kind and mask, how many records the call must send and return, and the syslog
  // priority each record must start with as "<N>"; as the rows show, mask 7 gives three records,
  // mask 8 or 0 gives none, and kinds -3 and 12 get the same priority as kind 6.
  struct Case {
    int kind;
    int mask;
    size_t wantRecords;
    int wantPriority;
  } cases[] = {
      {6, 1, 1, 29},  {6, 7, 3, 29},  {6, 8, 0, 0},   {6, 0, 0, 0},   {9, 2, 1, 85}, {7, 4, 1, 85},
      {11, 1, 1, 85}, {2, 1, 1, 25},  {1, 1, 1, 24},  {3, 1, 1, 26},  {4, 1, 1, 27}, {5, 1, 1, 28},
      {8, 1, 1, 30},  {10, 1, 1, 31}, {-3, 1, 1, 29}, {12, 9, 1, 29},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << c.kind << " mask " << c.mask);
    EXPECT_EQ(WriteEventToSystemLog("src", c.mask, c.kind, 1, "tunnel up", 0, "a", "b", "h", "u"),
              static_cast<int>(c.wantRecords));
    auto got = records(c.wantRecords);
    ASSERT_EQ(got.size(), c.wantRecords);
    std::string prefix = "<" + std::to_string(c.wantPriority) + ">";
    for (const auto &r : got) {
      // rfind at position 0 matches only a prefix, so this checks that the record begins with the
      // priority.
      EXPECT_EQ(r.rfind(prefix, 0), 0u) << r;
      EXPECT_NE(r.find(tag + "tunnel up"), std::string::npos) << r;
      // The text after the tag has exactly the length of "tunnel up", so none of the extra string
      // arguments is appended to the record.
      EXPECT_EQ(r.size() - r.find(tag) - tag.size(), std::strlen("tunnel up")) << r;
    }
  }
}

TEST_F(SystemLogTest, MessageIsPlainTextNotAFormat) {
  // The message holds printf directives; the record must carry them as written, which shows the
  // message is never used as a format.
  ReportEventToSystemLog("src", 1, 6, 50, "100% sure %s %n %d", 0, nullptr, nullptr);
  auto got = records(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find("]: 100% sure %s %n %d"), std::string::npos) << got[0];
}

TEST_F(SystemLogTest, ConcurrentRecordsAllCarryTheTag) {
  constexpr int kThreads = 8;
  constexpr int kRecords = 50;
  // Read while the writers send, as a log daemon would: the socket's queue
  // is short.
  std::vector<std::string> got;
  // The reader runs during the writes and waits for all 400 records, up to 2 s for each.
  std::thread reader([&] { got = records(kThreads * kRecords); });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kRecords; ++i) {
        std::string text = "thread " + std::to_string(t) + " record " + std::to_string(i);
        // By the table above, kinds 6 and 9 with mask 1 each give one record, so every call adds
        // exactly one.
        WriteEventToSystemLog("src", 1, t % 2 == 0 ? 6 : 9, 0, text.c_str(), 0, nullptr, nullptr,
                              nullptr, nullptr);
      }
    });
  for (auto &t : threads)
    t.join();
  reader.join();
  EXPECT_EQ(got.size(), static_cast<size_t>(kThreads * kRecords));
  // Every record must hold the full tag directly before its text, even when the threads write at
  // the same time.
  std::string tag = " Orvanta[" + std::to_string(::getpid()) + "]: thread ";
  for (const auto &r : got)
    EXPECT_NE(r.find(tag), std::string::npos) << r;
}

TEST_F(SystemLogTest, SevereKindsFallBackToTheConsoleWhenTheLogIsGone) {
  std::string console = tmp.file("console");
  // Empties the console file so that only this test's writes are compared.
  ASSERT_TRUE(writeFileText(console, ""));
  // The log path names a socket that was never bound, so sending to the log fails.
  setSystemLogPathsForTest(tmp.file("no-log").c_str(), console.c_str());
  // Kind 2 returns 0 records sent, but its text goes to the console with the tag and a CRLF
  // ending; the kind 6 call below writes nothing there, as the single expected line shows.
  EXPECT_EQ(
      WriteEventToSystemLog("src", 1, 2, 0, "alert text", 0, nullptr, nullptr, nullptr, nullptr),
      0);
  EXPECT_EQ(
      WriteEventToSystemLog("src", 1, 6, 0, "notice text", 0, nullptr, nullptr, nullptr, nullptr),
      0);
  EXPECT_EQ(readFileText(console), "Orvanta[" + std::to_string(::getpid()) + "]: alert text\r\n");
}

} // namespace
