// Tests of the notice senders: notices leave in order with their bytes, the
// poster never waits for a daemon, each daemon's notices wait in their own
// line, and a daemon that did not take a notice, or took the whole IPC
// time-out to, is not tried again at once.
#include "utils/messaging/ipc_notices.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <malloc.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/ipc_fixtures.h"
#include "utils/common/error_log.h"
#include "utils/common/msg_codes.h"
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

// The notices that the entries beginning with |entry| say were dropped: the
// number after it.
size_t droppedIn(const std::string &log, const std::string &entry) {
  size_t count = 0;
  for (size_t at = log.find(entry); at != std::string::npos; at = log.find(entry, at + 1))
    count += std::strtoul(log.c_str() + at + entry.size(), nullptr, 10);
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
    (void)endIPCNotices(0); // nothing one test posted reaches the next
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

  // The daemon that took nothing (not even an ident) for the time-out
  // loses that notice, in an entry that says so.
  EXPECT_NE(readLog(dir).find("Stream IPC notices to HungDaemon dropped: 1, the daemon having "
                              "taken nothing for the IPC time-out of 1000 ms; it is not tried "
                              "again for 2000 ms."),
            std::string::npos);

  // Right after the failure the daemon is not tried again; the next notice
  // waits for the rest, then is tried once.
  NotifyServiceAgentActivity("HungDaemon", "2026-01-01 00:00:01", "h", "s", "second", 402, 6801);
  EXPECT_EQ(flushIPCNotices(300), 0) << "the resting daemon's notice did not wait";
  EXPECT_EQ(acceptWaiting(hung), 0) << "no second attempt at once";
  ASSERT_EQ(flushIPCNotices(10000), 1);
  EXPECT_EQ(acceptWaiting(hung), 1) << "one attempt once the rest was over";
  ::close(hung);
  (void)HaltService("GoodDaemon");
  int status = good.wait(5000);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The end of the notices gives those still queued their chance: the last
// connection count of a run has reached its daemon when the end returns,
// before stream IPC is torn down and the process ends.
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
  EXPECT_EQ(endIPCNotices(kNoticeFlushAtStopMs), 0u);
  termStreamIPC();
  EXPECT_EQ(flushIPCNotices(0), 1) << "a notice was still queued when the end returned";
  EXPECT_EQ(good.readLine(5000), "got from=NoticeSender_127.0.0.1_" + std::to_string(::getpid()) +
                                     " type=4 p1=0 p2=1 len=8 ints=0,1 strs=");
}

// At most kMaxQueuedNoticeBytes wait for one daemon, and at most
// kMaxQueuedNoticeBytesInAll for all of them, of which each daemon has
// kNoticeShareBytes that no other takes. Notices beyond are dropped at once,
// counted in entries that say the line is full, and every one queued is
// still delivered. Two daemons that take their notices slowly (held here)
// fill all the room they may; a third daemon's notices are neither dropped
// nor held back.
TEST_F(IpcNoticesTest, TwoSlowDaemonsTakeNoRoomFromAHealthyOne) {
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

  // A second slow daemon takes its own share and what is left of the
  // shared room, no more.
  Gate second;
  postIPCNotice("Second", second.holdingSend());
  ASSERT_TRUE(second.waitRunning(1, 5000));
  std::atomic<size_t> secondDelivered{0};
  const size_t shared = kMaxQueuedNoticeBytesInAll - kMaxNoticeLines * kNoticeShareBytes;
  const size_t room = (kNoticeShareBytes + shared - (kFit * kCost - kNoticeShareBytes)) / kCost;
  constexpr size_t kSecondBeyond = 72;
  for (size_t i = 0; i < room + kSecondBeyond; ++i)
    postIPCNotice(
        "Second",
        [&] {
          ++secondDelivered;
          return 1;
        },
        kCost - kNoticeOverheadBytes);

  // The healthy daemon's notices, as many as its share holds, all go at
  // once, while both slow lines are full.
  std::atomic<size_t> third{0};
  const size_t thirdPosted = kNoticeShareBytes / kCost;
  for (size_t i = 0; i < thirdPosted; ++i)
    postIPCNotice(
        "Third",
        [&] {
          ++third;
          return 1;
        },
        kCost - kNoticeOverheadBytes);
  for (int i = 0; i < 500 && third.load() < thirdPosted; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(third.load(), thirdPosted) << "the healthy daemon's notices waited or were dropped";
  EXPECT_EQ(delivered.load(), 0u);
  EXPECT_EQ(secondDelivered.load(), 0u);

  gate.open();
  second.open();
  ASSERT_EQ(flushIPCNotices(5000), 1);
  EXPECT_EQ(delivered.load(), kFit);
  EXPECT_EQ(secondDelivered.load(), room);
  EXPECT_EQ(third.load(), thirdPosted);
  // The first drop of a line is written at once, the later ones gathered
  // into one entry when it is due, even with no notice coming any more.
  std::string log = readLog(dir);
  for (int i = 0;
       i < 300 && (droppedIn(log, "Stream IPC notices to Counted dropped: ") < kBeyond ||
                   droppedIn(log, "Stream IPC notices to Second dropped: ") < kSecondBeyond);
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    log = readLog(dir);
  }
  EXPECT_EQ(droppedIn(log, "Stream IPC notices to Counted dropped: "), kBeyond)
      << log.substr(0, 2000);
  EXPECT_EQ(countOf(log, "Stream IPC notices to Counted dropped: "), 2u)
      << "the drops after the first are gathered in one entry";
  EXPECT_NE(log.find("dropped: 1, its line full (notices of " + std::to_string(kFit * kCost) +
                     " bytes wait for that daemon)."),
            std::string::npos)
      << log.substr(0, 2000);
  EXPECT_EQ(droppedIn(log, "Stream IPC notices to Second dropped: "), kSecondBeyond)
      << log.substr(0, 2000);
  EXPECT_EQ(countOf(log, "to Third dropped"), 0u);
}

// The bounds count what a notice really holds: the heap that waiting
// activity notices take (their closures and texts, a certificate subject
// among them) is no more than what the line counts for them.
TEST_F(IpcNoticesTest, TheBoundsCountWhatANoticeHolds) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP()
      << "the sanitizer's allocator keeps its own books: the C library's counts say nothing";
#endif
  Gate gate;
  postIPCNotice("Measured", gate.holdingSend());
  ASSERT_TRUE(gate.waitRunning(1, 5000));
  const std::string subject(120, 's');
  const std::string service = "service 12 circuit 3 from 127.0.0.1:40000";
  int port = 0;
  const LineFill fill = fillLineUntilDrop(dir, "Measured", "activity notices", [&] {
    NotifyServiceAgentActivity("Measured", nullptr, subject.c_str(), service.c_str(), "opened", 401,
                               port++);
  });
  ASSERT_TRUE(fill.fits);
  EXPECT_GE(fill.counted, fill.heap) << "the line counts less than its notices hold";
  EXPECT_LE(fill.counted, fill.heap * 3 / 2) << "the line counts far more than its notices hold";
  gate.open();
  ASSERT_EQ(flushIPCNotices(5000), 1);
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
  EXPECT_GT(droppedIn(log, "Stream IPC notices to DeafDaemon dropped: "), 0u) << log;
  EXPECT_EQ(countOf(log, "Stream IPC notice to HealthyDaemon"), 0u) << log;
  EXPECT_EQ(countOf(log, "HealthyDaemon"), 0u) << "no failure on the healthy line";
  (void)HaltService("HealthyDaemon");
  const int status = healthy.wait(5000);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A daemon that took nothing of a notice for the IPC time-out rests: the
// notices that waited behind it go with it, counted in one entry, and its
// next notice waits for the rest. One that took it, even only as the whole
// IPC time-out ran out (a daemon that drains a backlog slowly), gets the
// next one at once, and so does one whose connection broke (that notice
// alone is lost, counted in an entry).
TEST_F(IpcNoticesTest, ADaemonThatTookNothingRestsAndOneThatTookItDoesNot) {
  constexpr int kTimeoutMs = 300;
  setIPCTimeoutMs(kTimeoutMs);
  struct RestCase {
    const char *name;
    int sendMs;
    int result;
    IPCSendFailure why;
    bool rested;
  };
  const RestCase cases[] = {
      {"Quick", 0, 1, IPC_SEND_OK, false},
      {"HalfTheTime", kTimeoutMs / 2, 1, IPC_SEND_OK, false},
      {"TakenAtTheTimeOut", kTimeoutMs, 1, IPC_SEND_OK, false}, // its last byte went through
      {"Refusing", 0, 0, IPC_SEND_STALLED, true},
      {"FailingLate", kTimeoutMs, 0, IPC_SEND_STALLED, true},
      {"Broken", 0, 0, IPC_SEND_BROKEN, false},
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
      noteIPCSendFailure(c.why);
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
    // Posted during the rest: it waits for the rest, then goes.
    std::atomic<int> laterSent{0};
    const auto later = std::chrono::steady_clock::now();
    postIPCNotice(c.name, [&] {
      ++laterSent;
      return 1;
    });
    ASSERT_EQ(flushIPCNotices(5000), 1);
    EXPECT_EQ(laterSent.load(), 1);
    if (c.rested) {
      EXPECT_GE(msSince(later), kNoticeRetryPauseMs - 200) << "sent during the rest";
    }
    // Every notice lost is counted in an entry of the line's own.
    EXPECT_EQ(countOf(readLog(dir), "to " + std::string(c.name) + " dropped"),
              c.result == 0 ? 1u : 0u);
    if (c.why == IPC_SEND_BROKEN) {
      EXPECT_EQ(countOf(readLog(dir), "Stream IPC notices to Broken dropped: 1, its send failed."),
                1u);
    }
  }
}

// A daemon that does not listen is not deaf: its notices wait (within the
// bounds) and reach it as soon as it listens, with no entry; what waits
// longer than the IPC time-out for a daemon that does not come is dropped,
// counted in an entry that says it was not listening.
TEST_F(IpcNoticesTest, NoticesWaitForADaemonThatIsNotListeningYet) {
  setIPCTimeoutMs(5000);
  setDebugMode(1); // the refused connect is written
  const uint16_t port = freeLoopbackPort();
  ASSERT_TRUE(writeFileText(dir.file("LateDaemon_ctrl.port"), std::to_string(port)));
  for (int i = 0; i < 3; ++i)
    NotifyServiceConnCount("LateDaemon", i + 1, i);
  // Wait until a connect was refused.
  for (int i = 0; i < 500 && readLog(dir).find("Could not connect to the daemon LateDaemon") ==
                                 std::string::npos;
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(readLog(dir).find("Could not connect to the daemon LateDaemon"), std::string::npos);
  ChildProcess late;
  ASSERT_TRUE(late.start({standinPath("ipc_daemon_standin"), "--name", "LateDaemon", "--dir",
                          dir.path(), "--log", dir.path(), "--port", std::to_string(port)}));
  ASSERT_EQ(late.readLine(5000).rfind("ready ", 0), 0u);
  const auto ready = std::chrono::steady_clock::now();
  const std::string from = "got from=NoticeSender_127.0.0.1_" + std::to_string(::getpid());
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(late.readLine(5000),
              from + " type=4 p1=" + std::to_string(i + 1) + " p2=" + std::to_string(i) +
                  " len=8 ints=" + std::to_string(i + 1) + "," + std::to_string(i) + " strs=");
  const int64_t firstMs = msSince(ready);
  std::printf("first notice %lld ms after the daemon listened\n", static_cast<long long>(firstMs));
  EXPECT_LT(firstMs, 1000);
  ASSERT_EQ(flushIPCNotices(5000), 1);
  EXPECT_EQ(countOf(readLog(dir), "to LateDaemon dropped"), 0u) << readLog(dir);
  (void)HaltService("LateDaemon");
  const int status = late.wait(5000);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // Nobody comes: after the time-out they go, all counted.
  setIPCTimeoutMs(500);
  ASSERT_TRUE(writeFileText(dir.file("GoneDaemon_ctrl.port"), std::to_string(freeLoopbackPort())));
  constexpr int kPosted = 20;
  for (int i = 0; i < kPosted; ++i)
    NotifyServiceConnCount("GoneDaemon", i + 1, i);
  ASSERT_EQ(flushIPCNotices(10000), 1);
  // The first drop is written at once; drops that come later are gathered
  // into an entry of their own when it is due, even with no notice coming.
  const std::string gone = "Stream IPC notices to GoneDaemon dropped: ";
  std::string log = readLog(dir);
  for (int i = 0; i < 300 && droppedIn(log, gone) < size_t(kPosted); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    log = readLog(dir);
  }
  EXPECT_EQ(droppedIn(log, gone), size_t(kPosted)) << log;
  EXPECT_NE(log.find("the daemon not listening for the IPC time-out of 500 ms."), std::string::npos)
      << log;
  EXPECT_EQ(countOf(log, "GoneDaemon dropped: 1, the daemon having taken nothing"), 0u);
}

// A stop counts every notice it did not deliver in one entry per daemon.
TEST_F(IpcNoticesTest, TheStopCountsWhatItDidNotDeliver) {
  Gate gate;
  postIPCNotice("Stopped", gate.holdingSend());
  ASSERT_TRUE(gate.waitRunning(1, 5000));
  constexpr size_t kWaiting = 25;
  std::atomic<size_t> sent{0};
  for (size_t i = 0; i < kWaiting; ++i)
    postIPCNotice("Stopped", [&] {
      ++sent;
      return 1;
    });
  EXPECT_EQ(endIPCNotices(50), kWaiting + 1);
  gate.open();
  EXPECT_EQ(sent.load(), 0u);
  const std::string log = readLog(dir);
  EXPECT_EQ(countOf(log, "Stream IPC notices to Stopped dropped: " + std::to_string(kWaiting + 1) +
                             ", not delivered before the stop."),
            1u)
      << log;
  // What waited no longer counts against the line: it takes a full line
  // again.
  ASSERT_EQ(flushIPCNotices(5000), 1);
  Gate again;
  postIPCNotice("Stopped", again.holdingSend());
  ASSERT_TRUE(again.waitRunning(1, 5000));
  constexpr size_t kCost = 4096;
  const LineFill fill = fillLineUntilDrop(dir, "Stopped", "notices of 4 KiB", [] {
    postIPCNotice(
        "Stopped", [] { return 1; }, kCost - kNoticeOverheadBytes);
  });
  ASSERT_TRUE(fill.fits);
  EXPECT_EQ(fill.notices, kMaxQueuedNoticeBytes / kCost);
  again.open();
  ASSERT_EQ(flushIPCNotices(5000), 1);
}

// However many daemons hang, at most kMaxNoticeSenders threads send, and the
// lines beyond wait for them rather than being dropped; at most
// kMaxNoticeLines daemons have a line, and a notice to one more is dropped
// with an entry until lines are free again.
// A daemon that cannot be reached drops notices all along. Each drop is
// counted in an entry that is written, whatever the log's limits on
// repeated entries have seen already, the drops of its line gathered into
// few entries; and its sender's own failure entry comes once, not per
// notice.
TEST_F(IpcNoticesTest, EveryDropIsCountedInAnEntryThatIsWritten) {
  setIPCTimeoutMs(200);
  HeldPort refused(SOCK_STREAM, kLoopbackAddressNum);
  ASSERT_TRUE(writeFileText(dir.file("Unheard_ctrl.port"), std::to_string(refused.port)));
  // The log's limit of entries of one function and code is used up; the
  // clock of its window stands still for the test.
  setErrorLogClockForTest([] { return int64_t(0); });
  for (int i = 0; i < 60; ++i)
    logMessage("postIPCNotice", MSG_IPC_PROTOCOL_FAILED, "Earlier entry %d.", i);
  constexpr int kPosted = 300;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kPosted; ++i) {
    (void)NotifyServiceAgentActivity("Unheard", nullptr, "a", "b", "c", 1, 6800 + i);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Several time-outs passed: notices were dropped before the stop.
  ASSERT_GT(msSince(start), 4 * 200);
  const size_t lost = endIPCNotices(0);
  setErrorLogClockForTest(nullptr);
  const std::string log = readLog(dir);
  const std::string entry = "Stream IPC notices to Unheard dropped: ";
  EXPECT_EQ(droppedIn(log, entry), size_t(kPosted)) << log.substr(log.size() - 3000);
  EXPECT_LT(lost, size_t(kPosted));
  EXPECT_EQ(countOf(log, entry + std::to_string(lost) + ", not delivered before the stop."), 1u);
  // The first drop at once, one entry each kNoticeDropEntryMs at most, the
  // end's, and the stop's own.
  EXPECT_LE(countOf(log, entry), 3u + size_t(msSince(start) / kNoticeDropEntryMs))
      << "the drops of the line are not gathered";
  EXPECT_EQ(countOf(log, "Could not send Orvanta Unattended Kestil activity packet to Unheard"),
            1u);
}

// A daemon that accepts each connection and closes it at once (it never
// answers the ident) is tried again at a pace, as one that does not listen,
// not once per notice; its notices are counted as dropped.
TEST_F(IpcNoticesTest, ADaemonThatDropsEveryConnectionIsTriedAtAPace) {
  setIPCTimeoutMs(500);
  unsigned short port = 0;
  const int listener = listenOnLoopback(&port);
  ASSERT_NE(listener, -1);
  ASSERT_TRUE(writeFileText(dir.file("Closer_ctrl.port"), std::to_string(port)));
  std::atomic<bool> running{true};
  std::atomic<int> accepted{0};
  std::thread closer([&] {
    while (running.load()) {
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, 20) == 1)
        accepted += acceptWaiting(listener);
    }
  });
  constexpr int kPosted = 400;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kPosted; ++i) {
    (void)NotifyServiceAgentActivity("Closer", nullptr, "a", "b", "c", 1, 6800);
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  const int64_t tookMs = msSince(start);
  const size_t lost = endIPCNotices(0);
  running = false;
  closer.join();
  ::close(listener);
  // One try at once, then one every kNoticeReconnectMs at most.
  EXPECT_GE(accepted.load(), 1);
  EXPECT_LE(accepted.load(), 2 + tookMs / kNoticeReconnectMs)
      << "a daemon that drops every connection is tried again at once";
  const std::string log = readLog(dir);
  EXPECT_EQ(droppedIn(log, "Stream IPC notices to Closer dropped: "), size_t(kPosted));
  EXPECT_NE(log.find("the daemon not listening for the IPC time-out of 500 ms"), std::string::npos);
  EXPECT_LT(lost, size_t(kPosted));
}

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
  EXPECT_EQ(countOf(readLog(dir), "Stream IPC notices dropped: 1, notices waiting for " +
                                      std::to_string(kMaxNoticeLines) +
                                      " other daemons (the last to OneTooMany)."),
            1u);
  postIPCNotice("OneTooMany", count);
  ASSERT_EQ(flushIPCNotices(5000), 1);
  EXPECT_EQ(extra.load(), 1) << "the emptied lines did not give way";
}
