// Tests of the notice senders: notices leave in order with their bytes, the
// poster never waits for a daemon, each daemon's notices wait in their own
// line, and a daemon that did not take a notice, or took the whole IPC
// time-out to, is not tried again at once.
#include "utils/messaging/ipc_notices.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/ipc_fixtures.h"
#include "utils/common/error_log.h"
#include "utils/common/sockets.h"
#include "utils/messaging/daemon_ctrl.h"
#include "utils/messaging/service_control.h"
#include "utils/messaging/stream_ipc.h"

namespace {

int64_t msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// Connections waiting in a listener's backlog, taken without waiting.
int acceptWaiting(int listener) {
  int count = 0;
  for (;;) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 0) != 1)
      return count;
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd == -1)
      return count;
    ::close(fd);
    ++count;
  }
}

// Holds the sends made by holdingSend() until it is opened, and counts them.
class Gate {
public:
  ~Gate() {
    open();
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return running_ == 0; }); // no send still inside
  }
  std::function<int()> holdingSend() {
    return [this] {
      std::unique_lock lock(mutex_);
      ++running_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return open_; });
      --running_;
      ++passed_;
      changed_.notify_all();
      return 1;
    };
  }
  // True once at least n sends are held, within timeoutMs.
  bool waitRunning(size_t n, int timeoutMs) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return running_ >= n; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  size_t passed() {
    std::lock_guard lock(mutex_);
    return passed_;
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  size_t running_ = 0;
  size_t passed_ = 0;
};

size_t countOf(const std::string &log, const std::string &entry) {
  size_t count = 0;
  for (size_t at = log.find(entry); at != std::string::npos; at = log.find(entry, at + 1))
    ++count;
  return count;
}

class IpcNoticesTest : public testing::Test {
protected:
  void SetUp() override {
    logToDir(dir);
    setDebugMode(0);
    setIPCControlDir(dir.path().c_str(), dir.path().size() + 1);
    setIPCTimeoutMs(1000);
    ASSERT_EQ(initStreamIPC(0, "NoticeSender", 0), 1);
  }
  void TearDown() override {
    termStreamIPC();
    setIPCTimeoutMs(kIPCDefaultTimeoutMs);
  }
  TempDir dir;
};

} // namespace

TEST_F(IpcNoticesTest, NoticesLeaveInOrderAndAHungDaemonCostsOneAttempt) {
  // A daemon that accepts (its backlog does) and never answers.
  unsigned short hungPort = 0;
  int hung = listenOnLoopback(&hungPort);
  ASSERT_GE(hung, 0);
  ASSERT_TRUE(writeFileText(dir.file("HungDaemon_ctrl.port"), std::to_string(hungPort)));
  ChildProcess good;
  ASSERT_TRUE(
      good.start({standinPath("ipc_daemon_standin"), "--name", "GoodDaemon", "--dir", dir.path(),
                  "--log", dir.path(), "--port", std::to_string(freeLoopbackPort())}));
  ASSERT_EQ(good.readLine(5000).rfind("ready ", 0), 0u);

  // None of these calls waits, not even the one to the hung daemon.
  auto start = std::chrono::steady_clock::now();
  NotifyServiceAgentActivity("HungDaemon", "2026-01-01 00:00:00", "h", "s", "first", 401, 6801);
  for (int i = 1; i <= 3; ++i)
    NotifyServiceAgentActivity("GoodDaemon", "2026-01-01 00:00:00", "hash", nullptr,
                               ("text" + std::to_string(i)).c_str(), 400 + i, 6800 + i);
  NotifyServiceConnCount("GoodDaemon", 2, 1);
  NotifyServiceNextQEVSessionPort("GoodDaemon", "127.0.0.1", 5900);
  NotifyServiceResetErrorLog("GoodDaemon");
  EXPECT_LT(msSince(start), 250);

  // In the order posted, with the bytes the senders make.
  const std::string from = "got from=NoticeSender_127.0.0.1_" + std::to_string(::getpid());
  const char *want[] = {
      " type=11 p1=401 p2=6801 len=40 ints=401,6801 strs=2026-01-01 00:00:00|hash||text1",
      " type=11 p1=402 p2=6802 len=40 ints=402,6802 strs=2026-01-01 00:00:00|hash||text2",
      " type=11 p1=403 p2=6803 len=40 ints=403,6803 strs=2026-01-01 00:00:00|hash||text3",
      " type=4 p1=2 p2=1 len=8 ints=2,1 strs=",
      " type=7 p1=5900 p2=5900 len=14 ints=5900 strs=127.0.0.1",
      " type=17 p1=-1 p2=-1 len=0 ints= strs=",
  };
  for (const char *w : want)
    EXPECT_EQ(good.readLine(5000), from + w);
  ASSERT_EQ(flushIPCNotices(5000), 1);
  EXPECT_EQ(acceptWaiting(hung), 1) << "one attempt on the hung daemon";
  std::string log = readLog(dir);
  EXPECT_NE(log.find("Did not receive ident packet from HungDaemon within 1000 ms."),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Could not send Orvanta Unattended Kestil activity packet to HungDaemon"),
            std::string::npos)
      << log;

  // Right after the failure the daemon is not tried again; the notice is
  // dropped with an entry.
  start = std::chrono::steady_clock::now();
  NotifyServiceAgentActivity("HungDaemon", "2026-01-01 00:00:01", "h", "s", "second", 402, 6801);
  ASSERT_EQ(flushIPCNotices(5000), 1);
  EXPECT_LT(msSince(start), 250);
  EXPECT_EQ(acceptWaiting(hung), 0) << "no second attempt at once";
  EXPECT_NE(readLog(dir).find("Stream IPC notice to HungDaemon dropped: the daemon did not take "
                              "one less than 2000 ms ago."),
            std::string::npos);
  ::close(hung);
  (void)HaltService("GoodDaemon");
  int status = good.wait(5000);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The end of stream IPC gives the notices still queued their chance: the
// last connection count of a run has reached its daemon when termStreamIPC
// returns, before the process ends.
TEST_F(IpcNoticesTest, TheEndDeliversTheNoticesStillQueued) {
  ChildProcess good;
  ASSERT_TRUE(
      good.start({standinPath("ipc_daemon_standin"), "--name", "GoodDaemon", "--dir", dir.path(),
                  "--log", dir.path(), "--port", std::to_string(freeLoopbackPort())}));
  ASSERT_EQ(good.readLine(5000).rfind("ready ", 0), 0u);
  // The daemon's line is busy for a moment, so the count still waits at the
  // end.
  postIPCNotice("GoodDaemon", [] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return 1;
  });
  NotifyServiceConnCount("GoodDaemon", 0, 1);
  termStreamIPC();
  EXPECT_EQ(flushIPCNotices(0), 1) << "a notice was still queued when the end returned";
  EXPECT_EQ(good.readLine(5000), "got from=NoticeSender_127.0.0.1_" + std::to_string(::getpid()) +
                                     " type=4 p1=0 p2=1 len=8 ints=0,1 strs=");
}

// At most kMaxQueuedNoticeBytes wait for one daemon, and at most
// kMaxQueuedNoticeBytesInAll for all of them; each notice beyond is dropped at
// once with an entry, and every one queued is still delivered. Another
// daemon's notices meanwhile are neither dropped nor held back.
TEST_F(IpcNoticesTest, AtMostTheBoundWaitsPerDaemonAndTheRestIsDroppedWithAnEntry) {
  Gate gate;
  postIPCNotice("Counted", gate.holdingSend());
  ASSERT_TRUE(gate.waitRunning(1, 5000)); // off the queue once its send runs
  // Each notice costs 4 KiB: 1024 fill the daemon's bound exactly.
  constexpr size_t kCost = 4096;
  constexpr size_t kFit = kMaxQueuedNoticeBytes / kCost;
  constexpr size_t kBeyond = 3;
  std::atomic<size_t> delivered{0};
  auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < kFit + kBeyond; ++i)
    postIPCNotice(
        "Counted",
        [&] {
          ++delivered;
          return 1;
        },
        kCost - kNoticeOverheadBytes);
  EXPECT_LT(msSince(start), 1000) << "posting never waits";
  std::atomic<size_t> others{0};
  for (size_t i = 0; i < kBeyond; ++i)
    postIPCNotice("Other", [&] {
      ++others;
      return 1;
    });
  for (int i = 0; i < 500 && others.load() < kBeyond; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(others.load(), kBeyond) << "another daemon's notices waited or were dropped";
  EXPECT_EQ(delivered.load(), 0u);

  // A second held daemon takes what is left of the bound for all of them;
  // then a third daemon's notice has no room.
  Gate second;
  postIPCNotice("Second", second.holdingSend());
  ASSERT_TRUE(second.waitRunning(1, 5000));
  std::atomic<size_t> secondDelivered{0};
  const size_t room = (kMaxQueuedNoticeBytesInAll - kMaxQueuedNoticeBytes) / kCost;
  for (size_t i = 0; i < room; ++i)
    postIPCNotice(
        "Second",
        [&] {
          ++secondDelivered;
          return 1;
        },
        kCost - kNoticeOverheadBytes);
  std::atomic<int> third{0};
  postIPCNotice("Third", [&] {
    ++third;
    return 1;
  });
  gate.open();
  second.open();
  ASSERT_EQ(flushIPCNotices(5000), 1);
  EXPECT_EQ(delivered.load(), kFit);
  EXPECT_EQ(secondDelivered.load(), room);
  EXPECT_EQ(third.load(), 0);
  const std::string log = readLog(dir);
  EXPECT_EQ(countOf(log, "Stream IPC notice to Counted dropped: notices of " +
                             std::to_string(kFit * kCost) + " bytes wait for that daemon."),
            kBeyond)
      << log.substr(0, 2000);
  EXPECT_EQ(countOf(log, "Stream IPC notice to Third dropped: notices of " +
                             std::to_string(kMaxQueuedNoticeBytesInAll) +
                             " bytes wait for all daemons."),
            1u)
      << log.substr(0, 2000);
  EXPECT_EQ(countOf(log, "Stream IPC notice to Other dropped"), 0u);
  EXPECT_EQ(countOf(log, "Stream IPC notice to Second dropped"), 0u);
}

// A daemon that answers its ident and then reads nothing, beside a healthy
// one: every notice to the healthy one arrives within a second of its post,
// in order, while the deaf one's notices wait, fail and are dropped on their
// own line, with entries.
TEST_F(IpcNoticesTest, ADeafDaemonDelaysAndDropsOnlyItsOwnNotices) {
  DeafDaemon deaf(dir, "DeafDaemon");
  ChildProcess healthy;
  ASSERT_TRUE(healthy.start({standinPath("ipc_daemon_standin"), "--name", "HealthyDaemon", "--dir",
                             dir.path(), "--log", dir.path(), "--port",
                             std::to_string(freeLoopbackPort())}));
  ASSERT_EQ(healthy.readLine(5000).rfind("ready ", 0), 0u);

  // The host's send buffer takes megabytes before a send to the deaf daemon
  // waits: each round posts a burst of big notices to it.
  constexpr int kRounds = 40;
  using Clock = std::chrono::steady_clock;
  std::mutex mutex;
  std::vector<Clock::time_point> postedAt;
  const std::string text(1000, 't');
  std::thread poster([&] {
    for (int i = 0; i < kRounds; ++i) {
      for (int k = 0; k < 200; ++k)
        NotifyServiceAgentActivity("DeafDaemon", "2026-01-01 00:00:00", "h", "s", text.c_str(), i,
                                   k);
      {
        std::lock_guard lock(mutex);
        postedAt.push_back(Clock::now());
      }
      NotifyServiceConnCount("HealthyDaemon", i, i + 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::vector<std::string> lines;
  std::vector<Clock::time_point> arrivedAt;
  for (int i = 0; i < kRounds; ++i) {
    lines.push_back(healthy.readLine(5000));
    arrivedAt.push_back(Clock::now());
    if (lines.back().empty())
      break;
  }
  poster.join();
  const std::string from = "got from=NoticeSender_127.0.0.1_" + std::to_string(::getpid());
  int64_t worst = 0;
  ASSERT_EQ(lines.size(), size_t(kRounds));
  for (int i = 0; i < kRounds; ++i) {
    const std::string n = std::to_string(i);
    const std::string next = std::to_string(i + 1);
    EXPECT_EQ(lines[size_t(i)], from + " type=4 p1=" + n + " p2=" + next + " len=8 ints=" + n +
                                    "," + next + " strs=");
    worst = std::max<int64_t>(worst, std::chrono::duration_cast<std::chrono::milliseconds>(
                                         arrivedAt[size_t(i)] - postedAt[size_t(i)])
                                         .count());
  }
  EXPECT_LT(worst, 1000) << "a notice to the healthy daemon waited behind the deaf one";
  std::printf("healthy daemon's worst notice latency beside a deaf one: %lld ms\n",
              static_cast<long long>(worst));
  ASSERT_EQ(flushIPCNotices(10000), 1);
  const std::string log = readLog(dir);
  EXPECT_GT(countOf(log, "Stream IPC notice to DeafDaemon dropped: the daemon did not take one "
                         "less than 2000 ms ago."),
            0u)
      << log;
  EXPECT_EQ(countOf(log, "Stream IPC notice to HealthyDaemon"), 0u) << log;
  EXPECT_EQ(countOf(log, "HealthyDaemon"), 0u) << "no failure on the healthy line";
  (void)HaltService("HealthyDaemon");
  const int status = healthy.wait(5000);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A daemon that did not take a notice rests: its next notice is dropped with
// an entry and never sent, and the failure's entry counts what it lost. One
// that took it, even only as the whole IPC time-out ran out (a daemon that
// drains a backlog slowly), gets the next one.
TEST_F(IpcNoticesTest, ADaemonThatTookNothingRestsAndOneThatTookItDoesNot) {
  constexpr int kTimeoutMs = 300;
  setIPCTimeoutMs(kTimeoutMs);
  struct RestCase {
    const char *name;
    int sendMs;
    int result;
    bool rested;
  };
  const RestCase cases[] = {
      {"Quick", 0, 1, false},
      {"HalfTheTime", kTimeoutMs / 2, 1, false},
      {"TakenAtTheTimeOut", kTimeoutMs, 1, false}, // its last byte went through
      {"Refusing", 0, 0, true},
      {"FailingLate", kTimeoutMs, 0, true},
  };
  for (const RestCase &c : cases) {
    SCOPED_TRACE(c.name);
    // The first send ends only once the next notice waits behind it.
    std::promise<void> nextPosted;
    std::shared_future<void> posted = nextPosted.get_future().share();
    postIPCNotice(c.name, [c, posted] {
      const auto start = std::chrono::steady_clock::now();
      posted.wait();
      std::this_thread::sleep_until(start + std::chrono::milliseconds(c.sendMs));
      return c.result;
    });
    std::atomic<int> nextSent{0};
    postIPCNotice(c.name, [&] {
      ++nextSent;
      return 1;
    });
    nextPosted.set_value();
    ASSERT_EQ(flushIPCNotices(5000), 1);
    EXPECT_EQ(nextSent.load(), c.rested ? 0 : 1);
    const std::string log = readLog(dir);
    // The notice behind the refused one waited while the daemon took
    // nothing: both go, in one entry.
    EXPECT_EQ(countOf(log, "Stream IPC notices to " + std::string(c.name) +
                               " dropped: 2, the daemon having taken nothing for the IPC "
                               "time-out of 300 ms; it is not tried again for 2000 ms."),
              c.rested ? 1u : 0u)
        << log;
    // Posted during the rest: dropped with an entry of its own.
    std::atomic<int> laterSent{0};
    postIPCNotice(c.name, [&] {
      ++laterSent;
      return 1;
    });
    ASSERT_EQ(flushIPCNotices(5000), 1);
    EXPECT_EQ(laterSent.load(), c.rested ? 0 : 1);
    EXPECT_EQ(countOf(readLog(dir), "Stream IPC notice to " + std::string(c.name) +
                                        " dropped: the daemon did not take one less than 2000 "
                                        "ms ago."),
              c.rested ? 1u : 0u);
  }
}

// However many daemons hang, at most kMaxNoticeSenders threads send, and the
// lines beyond wait for them rather than being dropped; at most
// kMaxNoticeLines daemons have a line, and a notice to one more is dropped
// with an entry until lines are free again.
TEST_F(IpcNoticesTest, SendersAndLinesAreBounded) {
  setIPCTimeoutMs(kIPCDefaultTimeoutMs); // nobody here rests
  Gate gate;
  for (size_t i = 0; i < kMaxNoticeLines; ++i)
    postIPCNotice(("Held" + std::to_string(i)).c_str(), gate.holdingSend());
  ASSERT_TRUE(gate.waitRunning(kMaxNoticeSenders, 5000));
  EXPECT_FALSE(gate.waitRunning(kMaxNoticeSenders + 1, 300)) << "more senders than the bound";
  std::atomic<int> extra{0};
  auto count = [&] {
    ++extra;
    return 1;
  };
  postIPCNotice("OneTooMany", count);
  gate.open();
  ASSERT_EQ(flushIPCNotices(5000), 1);
  EXPECT_EQ(gate.passed(), kMaxNoticeLines) << "a held line's notice was lost";
  EXPECT_EQ(extra.load(), 0);
  EXPECT_EQ(countOf(readLog(dir), "Stream IPC notice to OneTooMany dropped: notices wait for " +
                                      std::to_string(kMaxNoticeLines) + " other daemons."),
            1u);
  postIPCNotice("OneTooMany", count);
  ASSERT_EQ(flushIPCNotices(5000), 1);
  EXPECT_EQ(extra.load(), 1) << "the emptied lines did not give way";
}
