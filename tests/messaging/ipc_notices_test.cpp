// Tests of the notice sender: notices leave in order with their bytes, the
// poster never waits for a daemon, and a daemon that did not take a notice
// is not tried again at once.
#include "utils/messaging/ipc_notices.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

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
  ASSERT_TRUE(good.start({standinPath("ipc_daemon_standin"), "--name", "GoodDaemon", "--dir",
                          dir.path(), "--log", dir.path(), "--port",
                          std::to_string(findFreePort(kLoopbackAddressNum, 0))}));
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
  ASSERT_TRUE(good.start({standinPath("ipc_daemon_standin"), "--name", "GoodDaemon", "--dir",
                          dir.path(), "--log", dir.path(), "--port",
                          std::to_string(findFreePort(kLoopbackAddressNum, 0))}));
  ASSERT_EQ(good.readLine(5000).rfind("ready ", 0), 0u);
  // The sender is busy for a moment, so the count still waits at the end.
  postIPCNotice("Busy", [] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return 1;
  });
  NotifyServiceConnCount("GoodDaemon", 0, 1);
  termStreamIPC();
  EXPECT_EQ(flushIPCNotices(0), 1) << "a notice was still queued when the end returned";
  EXPECT_EQ(good.readLine(5000), "got from=NoticeSender_127.0.0.1_" + std::to_string(::getpid()) +
                                     " type=4 p1=0 p2=1 len=8 ints=0,1 strs=");
}

// At most kMaxQueuedNotices notices wait; each one beyond is dropped at once
// with an entry, and every one queued is still delivered.
TEST_F(IpcNoticesTest, AtMostTheCapWaitsAndTheRestIsDroppedWithAnEntry) {
  std::mutex mutex;
  std::condition_variable changed;
  bool holding = false;
  bool released = false;
  postIPCNotice("Holder", [&] {
    std::unique_lock lock(mutex);
    holding = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
    return 1;
  });
  {
    // The holder is off the queue once its send runs.
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] { return holding; }));
  }
  constexpr size_t kBeyond = 3;
  std::atomic<size_t> delivered{0};
  auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < kMaxQueuedNotices + kBeyond; ++i)
    postIPCNotice("Counted", [&] {
      ++delivered;
      return 1;
    });
  EXPECT_LT(msSince(start), 1000) << "posting never waits";
  {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  ASSERT_EQ(flushIPCNotices(5000), 1);
  EXPECT_EQ(delivered.load(), kMaxQueuedNotices);
  const std::string log = readLog(dir);
  const std::string entry =
      "Stream IPC notice to Counted dropped: " + std::to_string(kMaxQueuedNotices) +
      " notices wait for their daemons.";
  size_t entries = 0;
  for (size_t at = log.find(entry); at != std::string::npos; at = log.find(entry, at + 1))
    ++entries;
  EXPECT_EQ(entries, kBeyond) << log.substr(0, 2000);
}
