// utils/common/threads.cpp — see threads.h for the hand-over.
#include "utils/common/threads.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "utils/common/error_log.h"
#include "utils/common/msg_codes.h"
#include "utils/common/tls_runtime_hooks.h"

// Mixes four 64-bit values by XOR and keeps the low bits as the seed. A -1 from
// tlsLocalIPAddressNum becomes all ones and still mixes in.
void reseedThreadRandom() {
  auto self = static_cast<uint64_t>(pthread_self());
  auto addr = static_cast<uint64_t>(tlsLocalIPAddressNum());
  auto now = static_cast<uint64_t>(time(nullptr));
  auto prev = static_cast<uint64_t>(rand());
  srand(static_cast<unsigned>(self ^ addr ^ now ^ prev));
}

void *threadTrampoline(void *startBlock) {
  auto *block = static_cast<ThreadLaunchRec *>(startBlock);
  if (block == nullptr)
    return nullptr;
  // Both values are copied out first, because once started is 1 the launcher returns and its
  // unique_ptr frees the block.
  ThreadEntryFn entry = block->entry;
  void *argument = block->argument;
  // From here on the launcher may free the block.
  block->started.store(1, std::memory_order_release);
  // The release store pairs with the launcher's acquire load, and notify_one wakes its wait.
  block->started.notify_one();
  reseedThreadRandom();
  if (entry != nullptr)
    entry(argument);
  // Returning is pthread_exit for a detached thread, without the forced unwind.
  return nullptr;
}

int64_t internalThreadLaunch(ThreadEntryFn entry, void *argument, uint32_t stackSize) {
  if (entry == nullptr)
    return -1;
  // Owned here so the block is freed on every return path, but only after the wait below has
  // ended.
  auto block = std::make_unique<ThreadLaunchRec>();
  block->entry = entry;
  block->argument = argument;

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setscope(&attr, PTHREAD_SCOPE_SYSTEM);
  pthread_attr_setschedpolicy(&attr, SCHED_OTHER);
  // A requested size below the minimum is raised: 65536 gives 262144, while 1048576 stays as it
  // is.
  if (stackSize != 0) {
    pthread_attr_setstacksize(&attr,
                              stackSize > kMinThreadStackSize ? stackSize : kMinThreadStackSize);
  } else {
    size_t current = 0;
    // With no size requested, the attribute's default is read and raised only when it is smaller.
    // If reading it fails, the default stays.
    if (pthread_attr_getstacksize(&attr, &current) == 0 && current < kMinThreadStackSize)
      pthread_attr_setstacksize(&attr, kMinThreadStackSize);
  }

  // errno is cleared so a stale value is never logged; when pthread_create leaves errno at 0, its
  // result is logged instead.
  errno = 0;
  pthread_t thread{};
  int rc = pthread_create(&thread, &attr, threadTrampoline, block.get());
  if (rc != 0) {
    int err = errno != 0 ? errno : rc;
    LOG_ERROR(MSG_THREAD_CREATE_FAILED,
              "pthread_create() failed attempting to start the new thread, result=%d errno=%d "
              "[%s]",
              rc, err, strerror(err));
    // No thread exists, so the wait below is skipped and -1 is returned.
    block->threadId = -1;
  } else {
    block->threadId = static_cast<int64_t>(thread);
  }
  pthread_attr_destroy(&attr);

  // The loop repeats the wait because wait can return while started is still 0.
  if (rc == 0) {
    // The new thread sets the flag as its first act; waking on the flag avoids
    // a polling sleep per launch.
    while (block->started.load(std::memory_order_acquire) == 0)
      block->started.wait(0, std::memory_order_acquire);
  }
  return block->threadId;
}

int64_t execNewThread(ThreadEntryFn entry, void *argument) {
  if (entry == nullptr)
    return -1;
  return internalThreadLaunch(entry, argument, 0);
}

pthread_mutex_t *createRecursiveMutex() {
  // Heap-allocated; destroyRecursiveMutex destroys and deletes it.
  auto *mutex = new pthread_mutex_t;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_PRIVATE);
  pthread_mutex_init(mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  return mutex;
}

void lockRecursiveMutex(pthread_mutex_t *mutex, const char *function) {
  if (mutex == nullptr)
    return;
  // A failed lock is only logged, and the caller goes on without the lock. errno is saved and
  // restored around the log call.
  if (int rc = pthread_mutex_lock(mutex); rc != 0 && getDebugMode() > 8) {
    int saved = errno;
    logMessage(function, MSG_RECURSIVE_MUTEX_LOCK_FAILED, "pthread_mutex_lock() = %d", rc);
    errno = saved;
  }
}

void unlockRecursiveMutex(pthread_mutex_t *mutex, const char *function) {
  if (mutex == nullptr)
    return;
  if (int rc = pthread_mutex_unlock(mutex); rc != 0 && getDebugMode() > 8) {
    int saved = errno;
    logMessage(function, MSG_RECURSIVE_MUTEX_UNLOCK_FAILED, "pthread_mutex_unlock() = %d", rc);
    errno = saved;
  }
}

void destroyRecursiveMutex(pthread_mutex_t *&mutex) {
  if (mutex == nullptr)
    return;
  pthread_mutex_destroy(mutex);
  delete mutex;
  // Clearing the caller's pointer makes a second call return at the null check.
  mutex = nullptr;
}
