// utils/common/signals.h — signal handlers, masks, the signal-wait thread and
// blocking calls with a time limit.
//
// Owns: the remembered main and stop handlers, the installed flag, the
// SIGALRM wake handler and the per-call timers of the time-limited calls.
//
// How signals work in this process:
//   - process-directed signals (HUP, INT, QUIT, TERM, PIPE, PWR...) are blocked
//     in every thread (blockSignalSet in the main thread before any other
//     thread starts) and taken by one thread that loops in sigwait and calls a
//     callback (startSignalWaitThread), so reactions never run inside a
//     handler on top of an interrupted lock holder;
//   - SIGALRM keeps a handler that does nothing, installed without SA_RESTART:
//     pthread_kill(thread, SIGALRM) makes that thread's blocking call return
//     EINTR, and nothing else happens;
//   - fault signals (SEGV, BUS, ILL, FPE) cannot wait and are handled in a
//     handler installed with installHandlerForSignals.
//
// Time-limited calls arm a timer that sends SIGALRM to the calling thread
// only (never a process-wide alarm that could land elsewhere), and repeat it
// every 100 ms until the call returns, so a signal that arrives just before
// the call blocks cannot be lost. The call then fails with EINTR, which is the
// time-out result. A wake-up sent by another thread ends the call the same
// way. No jump ever leaves a handler.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdio>
#include <ctime>
#include <span>
#include <sys/types.h>

using SignalHandlerFn = void (*)(int);

/// sigaction with an empty handler mask: SIGALRM without SA_RESTART (its
/// blocking calls return EINTR), every other signal with SA_RESTART. Returns
/// the previous handler, or SIG_ERR on failure.
SignalHandlerFn installSignalHandler(int sig, SignalHandlerFn handler);
/// Installs handler for every signal of the list; SIGALRM in the list gets
/// the wake handler instead. Returns 1 when all succeeded, else 0.
int installHandlerForSignals(std::span<const int> signals, SignalHandlerFn handler);
/// Installs the do-nothing SIGALRM handler without SA_RESTART. 1 or 0.
int installAlarmWakeHandler();
/// The do-nothing handler itself (for comparisons in tests and callers).
void alarmWakeHandler(int sig) noexcept;

/// Blocks every signal in the calling thread; previous mask into oldMask.
/// pthread_sigmask's result; -1 for NULL.
int blockAllSignals(sigset_t *oldMask);
/// Sets the calling thread's mask; -1 for NULL.
int restoreSignalMask(const sigset_t *mask);
/// Reads the current mask into maskOut and unblocks sig when it is blocked.
/// 0, or -1 for NULL or a failed call.
int unblockSignal(sigset_t *maskOut, int sig);
/// Blocks set in the calling thread (oldMask may be NULL). Threads created
/// afterwards inherit the block. 0 or -1.
int blockSignalSet(const sigset_t *set, sigset_t *oldMask);

/// Called on the signal thread for every signal of its set, one at a time.
using SignalWaitFn = void (*)(int sig);
/// Starts a detached thread that takes the signals of set with sigwait and
/// calls callback for each. The set must already be blocked in every thread
/// (it is blocked in the calling thread here too). Returns 1 when it runs.
int startSignalWaitThread(const sigset_t *set, SignalWaitFn callback);

/// The full table: handler for HUP INT QUIT ILL TRAP ABRT BUS FPE SEGV PIPE
/// TERM STKFLT XCPU XFSZ PWR (SIGALRM keeps the wake handler), SIG_IGN for
/// USR1 USR2 CHLD CONT TSTP TTIN TTOU URG VTALRM PROF WINCH IO SYS, all with
/// every signal blocked. Returns the previously remembered main handler.
SignalHandlerFn installHandlerForAllSignals(SignalHandlerFn handler);
/// Remembers handler and stopHandler (for SIGTSTP) as in force and to restore.
void setSignalHandlers(SignalHandlerFn handler, SignalHandlerFn stopHandler);
/// Installs the handlers to restore; the installed flag becomes 1.
void restoreSignalHandlers();
/// setSignalHandlers, then restoreSignalHandlers.
void initSignalHandlers(SignalHandlerFn handler, SignalHandlerFn stopHandler);
/// Ignores every signal of the table, remembering what it replaces for
/// restoreSignalHandlers; the installed flag becomes 0.
void ignoreAllSignals();
/// Blocks all signals (flagOut 1) or, when that fails, ignores them (flagOut 0).
void ignoreAllSignalsMasked(int *flagOut, sigset_t *oldMask);
/// Undoes ignoreAllSignalsMasked.
void restoreSignalHandlersMasked(int flag, const sigset_t *mask);
int areSignalHandlersInstalled();
SignalHandlerFn getMainSignalHandler();
SignalHandlerFn getStopSignalHandler();

/// State of one time-limited call, from beginTimedCall to endTimedCall.
struct TimedCallRec {
  unsigned previousSeconds = 0; // a pending process alarm, re-armed at the end
  int limitSeconds = 0;
  timespec started{};
  sigset_t oldMask{};
  timer_t timer{};
  bool timerArmed = false;
};

/// Puts a pending process alarm aside, makes sure SIGALRM wakes this thread,
/// blocks every other signal (SIGCHLD stays open with keepChildSignal) and
/// arms the thread's timer for limitSeconds (0 means 1). 1, or 0 after
/// undoing everything when a step fails.
int beginTimedCall(TimedCallRec *call, int limitSeconds, int keepChildSignal);
int beginTimedCallNoChild(TimedCallRec *call, int limitSeconds);
/// Disarms the timer, restores the mask and re-arms the pending alarm with
/// what was left of it (at least 1 second, at most what it had). 1 or 0.
int endTimedCall(TimedCallRec *call);

/// Called on the calling thread when a timedIoctl runs out of time.
using TimedIoctlHook = void (*)(int fd, unsigned long request);
TimedIoctlHook setTimedIoctlHook(TimedIoctlHook hook);

/// The time-limited calls; seconds 0 means 1. On time-out (or a wake-up) they
/// give the result shown with errno EINTR; a failed set-up gives the same.
int timedOpen(const char *path, int flags, mode_t mode, int seconds); // -1
FILE *timedFopen(const char *path, const char *mode, int seconds);    // NULL
FILE *timedPopen(const char *command, const char *mode, int seconds); // NULL
using FileOpenFn = FILE *(*)(const char *, const char *);
FILE *timedFileCall(FileOpenFn opener, const char *first, const char *second, int seconds,
                    int keepChildSignal);                                   // NULL
int timedIoctl(int fd, unsigned long request, void *argument, int seconds); // -1
int timedIsatty(int fd, int seconds);                                       // 0
ssize_t timedRead(int fd, void *buffer, size_t length, int seconds);        // -1
char *timedFgets(char *buffer, int size, FILE *stream, int seconds);        // NULL
int timedFputs(const char *text, FILE *stream, int seconds);                // -1

/// Cancel callback of waitAndOpenFile: a negative result stops the wait.
using WaitCancelFn = int (*)();
/// Opens path (timedFopen, 1 second) as soon as it exists, trying every tenth
/// of a second for at most limitTenths tenths (0: until it opens or cancel
/// says stop). NULL on time-out or cancel.
FILE *waitAndOpenFile(const char *path, const char *mode, int limitTenths, WaitCancelFn cancel);
