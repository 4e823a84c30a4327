// The thread launcher: the hand-over, stack sizes, detached threads, failures,
// and the recursive mutex helpers.
#include <atomic>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/tls_test_env.h"
#include "utils/common/threads.h"

namespace {

// What a started thread saw of itself; written by the thread, then a byte on
// the pipe tells the test that it is complete.
struct Probe {
  // The thread sets this first, so a zero after a refused launch shows the entry never ran.
  std::atomic<int> entered{0};
  size_t stackSize = 0;
  // Stays -1 until the thread reads its own attributes, and also if pthread_getattr_np fails.
  int detachState = -1;
  int pipeOut = -1;
};

void probeEntry(void *arg) {
  auto *p = static_cast<Probe *>(arg);
  p->entered.store(1);
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &p->stackSize);
    pthread_attr_getdetachstate(&attr, &p->detachState);
    pthread_attr_destroy(&attr);
  }
  // The byte is written last, after every field is set, so the test reads the probe only once the
  // byte arrives.
  char one = 1;
  (void)!write(p->pipeOut, &one, 1);
}

bool waitReadable(int fd, int ms) {
  pollfd pfd{fd, POLLIN, 0};
  // True only when fd becomes readable within ms; a timeout or an error gives false.
  return poll(&pfd, 1, ms) == 1;
}

class ThreadsTest : public ::testing::Test {
protected:
  // One pipe per test: the threads write to fds[1] and the test reads fds[0].
  void SetUp() override { ASSERT_EQ(pipe(fds), 0); }
  void TearDown() override {
    close(fds[0]);
    close(fds[1]);
  }
  int fds[2] = {-1, -1};
};

// Many launches at once: each thread gets its own argument and the id the
// launcher returned is its own. The start block is freed right after the
// hand-over, so a launcher that freed it early shows up under the sanitizer.
TEST_F(ThreadsTest, EachThreadGetsItsArgumentAndId) {
  constexpr int kThreads = 32;
  struct Slot {
    int index = 0;
    int pipeOut = -1;
    std::atomic<uint64_t> self{0};
  };
  Slot slots[kThreads];
  int64_t ids[kThreads];
  auto entry = [](void *arg) {
    auto *slot = static_cast<Slot *>(arg);
    slot->self.store(static_cast<uint64_t>(pthread_self()));
    // Each index is below 32 and fits in one byte, which tells the test which slot's thread ran.
    auto byte = static_cast<unsigned char>(slot->index);
    (void)!write(slot->pipeOut, &byte, 1);
  };
  for (int i = 0; i < kThreads; ++i) {
    slots[i].index = i;
    slots[i].pipeOut = fds[1];
    // Each thread gets a pointer to its own slot, and ids[i] must equal the pthread_t that this
    // thread sees for itself.
    ids[i] = execNewThread(entry, &slots[i]);
    ASSERT_NE(ids[i], -1);
  }
  bool seen[kThreads] = {};
  for (int n = 0; n < kThreads; ++n) {
    ASSERT_TRUE(waitReadable(fds[0], 10000));
    unsigned char byte = 0;
    ASSERT_EQ(read(fds[0], &byte, 1), 1);
    ASSERT_LT(byte, kThreads);
    // An index seen twice would mean a thread ran with another thread's argument.
    EXPECT_FALSE(seen[byte]);
    seen[byte] = true;
  }
  for (int i = 0; i < kThreads; ++i)
    EXPECT_EQ(slots[i].self.load(), static_cast<uint64_t>(ids[i])) << i;
}

TEST_F(ThreadsTest, StackSizesAndDetachedState) {
  size_t systemDefault = 0;
  {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_getstacksize(&attr, &systemDefault);
    pthread_attr_destroy(&attr);
  }
  struct Case {
    uint32_t asked;
    size_t expected;
  };
  // Requests below 262144 bytes are raised to it and larger ones are kept; 0 means the system
  // default or 262144, whichever is larger.
  const Case cases[] = {
      {4096, 262144},
      {262143, 262144},
      {1048576, 1048576},
      {0, systemDefault < 262144 ? 262144 : systemDefault},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.asked);
    Probe probe;
    probe.pipeOut = fds[1];
    ASSERT_NE(internalThreadLaunch(probeEntry, &probe, c.asked), -1);
    ASSERT_TRUE(waitReadable(fds[0], 10000));
    char byte;
    ASSERT_EQ(read(fds[0], &byte, 1), 1);
    EXPECT_EQ(probe.entered.load(), 1);
    EXPECT_GE(probe.stackSize, c.expected);
    // The upper bound leaves room for rounding to pages but not for a much larger stack.
    EXPECT_LT(probe.stackSize, c.expected + 65536); // rounded to pages, no more
    // internalThreadLaunch creates its threads detached, so nothing joins them.
    EXPECT_EQ(probe.detachState, PTHREAD_CREATE_DETACHED);
  }
}

TEST_F(ThreadsTest, NoEntryStartsNothing) {
  LogMark mark;
  // A null entry is refused with -1 before anything is logged, as the empty log text shows.
  EXPECT_EQ(execNewThread(nullptr, fds), -1);
  EXPECT_EQ(internalThreadLaunch(nullptr, fds, 0), -1);
  EXPECT_EQ(mark.text(), "");
}

TEST_F(ThreadsTest, RefusedThreadIsLoggedAndGivesMinusOne) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address-space limit below starves the sanitizer's own mappings";
#else
  LogMark mark;
  // The address-space limit is set in a child process so it does not bind the test process; the
  // child's exit status carries the result.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A 4 GiB stack cannot be mapped under a 1 GiB address-space limit.
    rlimit limit{1UL << 30, 1UL << 30};
    setrlimit(RLIMIT_AS, &limit);
    Probe probe;
    probe.pipeOut = fds[1];
    // Exits with 0 only if the launch returned -1 and the entry never ran.
    _exit(internalThreadLaunch(probeEntry, &probe, 0xFFFFFFFFu) == -1 && probe.entered == 0 ? 0
                                                                                            : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The failed launch is logged together with the pthread_create result.
  EXPECT_NE(mark.text().find("Message 10024:internalThreadLaunch:pthread_create() failed "
                             "attempting to start the new thread, result="),
            std::string::npos)
      << mark.text();
#endif
}

TEST(RecursiveMutexTest, SameThreadReentersOthersWait) {
  pthread_mutex_t *mutex = createRecursiveMutex();
  ASSERT_NE(mutex, nullptr);
  lockRecursiveMutex(mutex, "test");
  // The same thread locks twice, and each lock must be matched by an unlock before another thread
  // can take the mutex.
  lockRecursiveMutex(mutex, "test");
  // Runs pthread_mutex_trylock on a new thread and returns its result, which is EBUSY while the
  // mutex is held.
  auto tryFromOtherThread = [](pthread_mutex_t *m) {
    int result = -1;
    std::pair<pthread_mutex_t *, int *> args{m, &result};
    pthread_t t;
    pthread_create(
        &t, nullptr,
        [](void *a) -> void * {
          auto *p = static_cast<std::pair<pthread_mutex_t *, int *> *>(a);
          *p->second = pthread_mutex_trylock(p->first);
          // A successful try is undone, so the mutex is not left held by a thread that has ended.
          if (*p->second == 0)
            pthread_mutex_unlock(p->first);
          return nullptr;
        },
        &args);
    pthread_join(t, nullptr);
    return result;
  };
  EXPECT_EQ(tryFromOtherThread(mutex), EBUSY);
  unlockRecursiveMutex(mutex, "test");
  // After one of the two unlocks the mutex is still held.
  EXPECT_EQ(tryFromOtherThread(mutex), EBUSY);
  unlockRecursiveMutex(mutex, "test");
  EXPECT_EQ(tryFromOtherThread(mutex), 0);
  destroyRecursiveMutex(mutex);
  // destroyRecursiveMutex also sets the caller's pointer to null.
  EXPECT_EQ(mutex, nullptr);
  // Absent mutexes are passed over.
  lockRecursiveMutex(nullptr, "test");
  unlockRecursiveMutex(nullptr, "test");
  // mutex was set to null above, so this destroy is passed over as well.
  destroyRecursiveMutex(mutex);
}

} // namespace
