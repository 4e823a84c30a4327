// utils/common/threads.h — the one thread launcher, and the recursive mutex
// helpers of the process-wide locks.
//
// Owns: nothing global. Every thread other than the main thread starts here:
// detached, with a stack of at least 256 KiB, reseeding rand() as it begins.
// The launcher returns only once the new thread has taken its entry and
// argument from the start block, so a caller never races ahead of it.
//
//   launcher                          new thread
//   --------                          ----------
//   block = {entry, arg, id -1, 0}
//   pthread_create(trampoline) ---->  entry, arg := block  (copies)
//   wait until started == 1  <------  started := 1 (release); block not touched again
//   id := block.threadId; free block  srand(...); entry(arg)
#pragma once

#include <atomic>
#include <cstdint>
#include <pthread.h>

/// The entry of a thread: one pointer-sized argument, no result.
using ThreadEntryFn = void (*)(void *argument);

/// The smallest stack a launched thread gets.
constexpr uint32_t kMinThreadStackSize = 262144;

/// Start block of one new thread, allocated and freed by the launcher.
struct ThreadLaunchRec {
  ThreadEntryFn entry = nullptr;
  void *argument = nullptr;
  int64_t threadId = -1;       // -1 until created, and when creation failed
  std::atomic<int> started{0}; // the only field the new thread writes
};

/// Starts a detached thread with the default stack size (at least 256 KiB).
/// Returns its id once it runs, or -1 (no entry, or the system refused it:
/// logged as 10024, and the argument stays the caller's).
int64_t execNewThread(ThreadEntryFn entry, void *argument);
/// As execNewThread, with a stack of max(stackSize, 256 KiB); 0 takes the
/// system default raised to 256 KiB.
int64_t internalThreadLaunch(ThreadEntryFn entry, void *argument, uint32_t stackSize);
/// What the system thread runs: takes entry and argument, releases the
/// launcher, reseeds rand() and calls the entry.
void *threadTrampoline(void *startBlock);

/// Seeds rand() from the calling thread's id, the host's first address, the
/// time in seconds and the previous rand() value.
void reseedThreadRandom();

/// Makes a recursive, process-private mutex. Never returns null.
pthread_mutex_t *createRecursiveMutex();
/// Locks/unlocks |mutex| when it exists. A failure does not stop the caller; at
/// debugMode above 8 it is logged as -10028/-10029 under |function|, errno kept.
void lockRecursiveMutex(pthread_mutex_t *mutex, const char *function);
void unlockRecursiveMutex(pthread_mutex_t *mutex, const char *function);
/// Destroys and frees |mutex| when it exists and clears the caller's variable.
void destroyRecursiveMutex(pthread_mutex_t *&mutex);
