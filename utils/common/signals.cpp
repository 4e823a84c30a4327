// utils/common/signals.cpp — see signals.h.
#include "utils/common/signals.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "utils/common/error_log.h"
#include "utils/common/msg_codes.h"
#include "utils/common/os_utils.h"

namespace {
constexpr int kCaughtSignals[] = {SIGHUP,    SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT,
                                  SIGBUS,    SIGFPE,  SIGSEGV, SIGPIPE, SIGALRM, SIGTERM,
                                  SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGPWR};
constexpr int kIgnoredSignals[] = {SIGUSR1, SIGUSR2, SIGCHLD,   SIGCONT, SIGSTOP,  SIGTSTP, SIGTTIN,
                                   SIGTTOU, SIGURG,  SIGVTALRM, SIGPROF, SIGWINCH, SIGIO,   SIGSYS};
constexpr long kRepeatNanos = 100 * 1000 * 1000;

std::atomic<SignalHandlerFn> mainHandler{SIG_DFL};
std::atomic<SignalHandlerFn> stopHandler{SIG_DFL};
std::atomic<SignalHandlerFn> mainHandlerToRestore{SIG_DFL};
std::atomic<SignalHandlerFn> stopHandlerToRestore{SIG_DFL};
std::atomic<int> handlersInstalled{0};
std::atomic<TimedIoctlHook> ioctlHook{nullptr};

// timedMutex: guards the count of running time-limited calls and the SIGALRM
// action they replaced, and serialises taking and re-arming the process alarm.
std::mutex &timedMutex() {
  // The mutex is made on first use, so it exists whatever order static objects start in; because
  // it is never destroyed, code that runs during process exit can still lock it.
  static auto *m = new std::mutex; // never destroyed
  return *m;
}
// Counts time-limited calls in progress across all threads. The first call to start may replace
// the SIGALRM action, and only the last one to finish puts it back.
int activeTimedCalls = 0;
bool alarmActionReplaced = false;
// The SIGALRM action held before acquireAlarmWake replaced it. It is meaningful only while
// alarmActionReplaced is true.
struct sigaction savedAlarmAction {};

// A SIGALRM action wakes a thread only when it is a real handler without
// SA_RESTART: the default ends the process and SIG_IGN drops the signal.
bool wakesThreads(const struct sigaction &action) {
  // With SA_RESTART the kernel would restart the interrupted call instead of returning EINTR, so
  // the timer could not end it.
  if ((action.sa_flags & SA_RESTART) != 0)
    return false;
  if ((action.sa_flags & SA_SIGINFO) != 0)
    return action.sa_sigaction != nullptr;
  return action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN;
}

// Only the caller that raises the count from 0 looks at SIGALRM. For example, thread A goes from 0
// to 1 and installs the wake handler if needed, then thread B goes from 1 to 2 and returns at
// once. An action that already wakes threads is left in place.
void acquireAlarmWake() {
  std::lock_guard lock(timedMutex());
  if (activeTimedCalls++ > 0)
    return;
  struct sigaction current {};
  if (::sigaction(SIGALRM, nullptr, &current) == 0 && !wakesThreads(current)) {
    savedAlarmAction = current;
    alarmActionReplaced = installAlarmWakeHandler() != 0;
  }
}

// The count drops on every call. The saved action is restored only by the call that reaches 0, and
// only when acquireAlarmWake actually replaced it.
void releaseAlarmWake() {
  std::lock_guard lock(timedMutex());
  if (--activeTimedCalls > 0 || !alarmActionReplaced)
    return;
  ::sigaction(SIGALRM, &savedAlarmAction, nullptr);
  alarmActionReplaced = false;
}

// Lives on the heap so it outlives startSignalWaitThread. The new thread takes ownership once
// pthread_create succeeds.
struct WaitThreadArgs {
  sigset_t set;
  SignalWaitFn callback;
};

void *signalWaitMain(void *raw) {
  // Copies the arguments before freeing them, so the loop reads only its own copy.
  WaitThreadArgs args = *static_cast<WaitThreadArgs *>(raw);
  delete static_cast<WaitThreadArgs *>(raw);
  for (;;) {
    int sig = 0;
    // A failed sigwait is simply retried. The loop never ends, so the thread runs until the
    // process exits.
    if (::sigwait(&args.set, &sig) == 0)
      args.callback(sig);
  }
  return nullptr;
}

// Runs one blocking call under a time limit. The call's own failure value
// with errno EINTR is the time-out result.
template <typename R, typename Call>
R runTimed(const char *function, int seconds, int keepChild, R failed, Call call) {
  TimedCallRec timed;
  if (beginTimedCall(&timed, seconds, keepChild) == 0) {
    int saved = errno;
    LOG_ERROR(MSG_TIMED_CALL_SETUP_FAILED, "%s: time limit could not be set up, errno=%d.",
              function, saved);
    errno = saved;
    return failed;
  }
  R result = call();
  // errno is captured right after the call, because endTimedCall's own system calls may overwrite
  // the EINTR that marks a time-out.
  int saved = errno;
  int ended = endTimedCall(&timed);
  errno = saved;
  if (ended == 0)
    LOG_ERROR(MSG_TIMED_CALL_SETUP_FAILED, "%s: time limit could not be undone.", function);
  return result;
}
} // namespace

// Its body is empty on purpose. Having a handler at all, installed without SA_RESTART, is what
// makes a blocking call return EINTR.
void alarmWakeHandler(int) noexcept {}

SignalHandlerFn installSignalHandler(int sig, SignalHandlerFn handler) {
  struct sigaction action {};
  struct sigaction old {};
  sigemptyset(&action.sa_mask);
  action.sa_handler = handler;
  action.sa_flags = sig == SIGALRM ? 0 : SA_RESTART;
  if (::sigaction(sig, &action, &old) != 0)
    return SIG_ERR;
  return old.sa_handler;
}

int installAlarmWakeHandler() {
  return installSignalHandler(SIGALRM, alarmWakeHandler) == SIG_ERR ? 0 : 1;
}

int installHandlerForSignals(std::span<const int> signals, SignalHandlerFn handler) {
  int ok = 1;
  for (int sig : signals) {
    // A successful SIGALRM install yields SIG_DFL here only as a value that is not SIG_ERR. The
    // given handler is never used for SIGALRM.
    SignalHandlerFn previous = sig == SIGALRM ? (installAlarmWakeHandler() != 0 ? SIG_DFL : SIG_ERR)
                                              : installSignalHandler(sig, handler);
    if (previous == SIG_ERR)
      ok = 0;
  }
  return ok;
}

int blockAllSignals(sigset_t *oldMask) {
  if (oldMask == nullptr)
    return -1;
  sigset_t all;
  sigfillset(&all);
  return ::pthread_sigmask(SIG_BLOCK, &all, oldMask);
}

int restoreSignalMask(const sigset_t *mask) {
  if (mask == nullptr)
    return -1;
  return ::pthread_sigmask(SIG_SETMASK, mask, nullptr);
}

// maskOut receives the mask from before the unblock, so the caller can restore it later. If sig is
// not blocked, it returns 0 without making any change.
int unblockSignal(sigset_t *maskOut, int sig) {
  if (maskOut == nullptr)
    return -1;
  if (::pthread_sigmask(SIG_SETMASK, nullptr, maskOut) != 0)
    return -1;
  if (sigismember(maskOut, sig) != 1)
    return 0;
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  return ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr) == 0 ? 0 : -1;
}

int blockSignalSet(const sigset_t *set, sigset_t *oldMask) {
  if (set == nullptr)
    return -1;
  return ::pthread_sigmask(SIG_BLOCK, set, oldMask) == 0 ? 0 : -1;
}

// The set is blocked in the calling thread before the new thread is created, so that thread starts
// with the set blocked and sigwait can take those signals.
int startSignalWaitThread(const sigset_t *set, SignalWaitFn callback) {
  if (set == nullptr || callback == nullptr)
    return 0;
  if (blockSignalSet(set, nullptr) != 0)
    return 0;
  // If thread creation fails these arguments are freed here; otherwise signalWaitMain frees them.
  auto *args = new WaitThreadArgs{*set, callback};
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) {
    delete args;
    return 0;
  }
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int rc = ::pthread_create(&thread, &attr, signalWaitMain, args);
  ::pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete args;
    LOG_ERROR(MSG_TIMED_CALL_SETUP_FAILED, "Signal thread could not be started, error %d.", rc);
    return 0;
  }
  return 1;
}

// Every signal stays blocked while the table changes, so none arrives while only some handlers
// have been switched. The exchange returns the main handler that was remembered before.
SignalHandlerFn installHandlerForAllSignals(SignalHandlerFn handler) {
  sigset_t old;
  bool blocked = blockAllSignals(&old) == 0;
  for (int sig : kCaughtSignals) {
    if (sig == SIGALRM)
      installAlarmWakeHandler(); // SIGALRM only ever wakes a thread
    else
      installSignalHandler(sig, handler);
  }
  for (int sig : kIgnoredSignals)
    installSignalHandler(sig, SIG_IGN); // SIGSTOP refuses; nothing changes
  if (blocked)
    restoreSignalMask(&old);
  return mainHandler.exchange(handler);
}

// Only records the handlers and installs nothing. restoreSignalHandlers must run for them to take
// effect.
void setSignalHandlers(SignalHandlerFn handler, SignalHandlerFn stop) {
  sigset_t old;
  bool blocked = blockAllSignals(&old) == 0;
  mainHandler.store(handler);
  mainHandlerToRestore.store(handler);
  stopHandler.store(stop);
  stopHandlerToRestore.store(stop);
  if (blocked)
    restoreSignalMask(&old);
}

// Installs the handlers saved to restore and copies the saved stop handler into stopHandler again.
void restoreSignalHandlers() {
  installHandlerForAllSignals(mainHandlerToRestore.load());
  installSignalHandler(SIGTSTP, stopHandlerToRestore.load());
  stopHandler.store(stopHandlerToRestore.load());
  handlersInstalled.store(1);
}

void initSignalHandlers(SignalHandlerFn handler, SignalHandlerFn stop) {
  setSignalHandlers(handler, stop);
  restoreSignalHandlers();
}

// SIGTSTP's current action is read before installHandlerForAllSignals sets it to SIG_IGN, so
// restoreSignalHandlers can give it back.
void ignoreAllSignals() {
  struct sigaction stopAction {};
  ::sigaction(SIGTSTP, nullptr, &stopAction);
  mainHandlerToRestore.store(installHandlerForAllSignals(SIG_IGN));
  stopHandlerToRestore.store(stopAction.sa_handler);
  stopHandler.store(SIG_IGN);
  handlersInstalled.store(0);
}

// When blocking succeeds, no handler is touched and the signals simply wait in the mask. The flag
// tells restoreSignalHandlersMasked which of the two paths to undo.
void ignoreAllSignalsMasked(int *flagOut, sigset_t *oldMask) {
  int blocked = blockAllSignals(oldMask) == 0 ? 1 : 0;
  if (blocked == 0)
    ignoreAllSignals();
  if (flagOut != nullptr)
    *flagOut = blocked;
  handlersInstalled.store(0);
}

void restoreSignalHandlersMasked(int flag, const sigset_t *mask) {
  if (flag != 0) {
    restoreSignalMask(mask);
    handlersInstalled.store(1);
  } else {
    restoreSignalHandlers();
  }
}

int areSignalHandlersInstalled() { return handlersInstalled.load(); }
SignalHandlerFn getMainSignalHandler() { return mainHandler.load(); }
SignalHandlerFn getStopSignalHandler() { return stopHandler.load(); }

// The steps run in a fixed order: put the alarm aside, record the start time, take the wake, set
// the mask, then arm the timer. A failure undoes them in reverse order.
int beginTimedCall(TimedCallRec *call, int limitSeconds, int keepChildSignal) {
  if (call == nullptr)
    return 0;
  *call = TimedCallRec{};
  // Example: a limit of 0 or -3 becomes 1 second.
  call->limitSeconds = limitSeconds <= 0 ? 1 : limitSeconds;
  {
    std::lock_guard lock(timedMutex());
    // alarm(0) cancels any pending process alarm and returns its remaining seconds. The mutex
    // keeps two threads from reading and re-arming it at the same time.
    call->previousSeconds = ::alarm(0);
  }
  ::clock_gettime(CLOCK_MONOTONIC, &call->started);
  acquireAlarmWake();

  sigset_t mask;
  sigfillset(&mask);
  // SIGALRM must stay deliverable for the timer to interrupt the call. SIGCHLD also stays open for
  // callers such as popen.
  sigdelset(&mask, SIGALRM);
  if (keepChildSignal != 0)
    sigdelset(&mask, SIGCHLD);
  bool masked = ::pthread_sigmask(SIG_SETMASK, &mask, &call->oldMask) == 0;

  struct sigevent event {};
  // Sends the timer's signal to this thread only, identified by its kernel thread id.
  event.sigev_notify = SIGEV_THREAD_ID;
  event.sigev_signo = SIGALRM;
  event._sigev_un._tid = ::gettid();
  bool armed = false;
  if (masked && ::timer_create(CLOCK_MONOTONIC, &event, &call->timer) == 0) {
    itimerspec when{};
    // Example: with a 5-second limit the timer fires at 5.0 s, then at 5.1 s, 5.2 s and so on
    // until it is deleted.
    when.it_value.tv_sec = call->limitSeconds;
    when.it_interval.tv_nsec = kRepeatNanos; // until endTimedCall disarms it
    armed = ::timer_settime(call->timer, 0, &when, nullptr) == 0;
    if (!armed)
      ::timer_delete(call->timer);
  }
  if (armed) {
    call->timerArmed = true;
    return 1;
  }
  // errno comes from the step that failed. The undo calls below must not overwrite it.
  int saved = errno;
  if (masked)
    ::pthread_sigmask(SIG_SETMASK, &call->oldMask, nullptr);
  releaseAlarmWake();
  if (call->previousSeconds != 0) {
    std::lock_guard lock(timedMutex());
    ::alarm(call->previousSeconds);
  }
  errno = saved;
  return 0;
}

int beginTimedCallNoChild(TimedCallRec *call, int limitSeconds) {
  return beginTimedCall(call, limitSeconds, 0);
}

// Returns 0 when the record was never armed, so it is harmless to call after a failed
// beginTimedCall.
int endTimedCall(TimedCallRec *call) {
  if (call == nullptr || !call->timerArmed)
    return 0;
  ::timer_delete(call->timer);
  call->timerArmed = false;
  releaseAlarmWake();
  if (call->previousSeconds != 0) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // Elapsed whole seconds. Example: started at 12.7 s and now 16.2 s gives a difference of 4,
    // and since 0.2 is less than 0.7 it becomes 3. With previousSeconds 10, the alarm is re-armed
    // for 7.
    long spent = static_cast<long>(now.tv_sec - call->started.tv_sec);
    if (now.tv_nsec < call->started.tv_nsec)
      --spent;
    long left = static_cast<long>(call->previousSeconds) - spent;
    // An alarm that would already have expired is re-armed for 1 second, because alarm(0) would
    // cancel it instead of firing it.
    if (left < 1)
      left = 1;
    std::lock_guard lock(timedMutex());
    ::alarm(static_cast<unsigned>(left));
  }
  return ::pthread_sigmask(SIG_SETMASK, &call->oldMask, nullptr) == 0 ? 1 : 0;
}

// Returns the previous hook so the caller can reinstall it later.
TimedIoctlHook setTimedIoctlHook(TimedIoctlHook hook) { return ioctlHook.exchange(hook); }

int timedOpen(const char *path, int flags, mode_t mode, int seconds) {
  if (path == nullptr) {
    errno = EFAULT;
    return -1;
  }
  return runTimed(__func__, seconds, 0, -1, [&] { return ::open(path, flags | O_CLOEXEC, mode); });
}

FILE *timedFileCall(FileOpenFn opener, const char *first, const char *second, int seconds,
                    int keepChildSignal) {
  if (opener == nullptr || first == nullptr || second == nullptr) {
    errno = EFAULT;
    return nullptr;
  }
  // The template argument is written out because a plain nullptr would be deduced as
  // std::nullptr_t rather than FILE *.
  return runTimed<FILE *>(__func__, seconds, keepChildSignal, nullptr,
                          [&] { return opener(first, second); });
}

FILE *timedFopen(const char *path, const char *mode, int seconds) {
  return timedFileCall(std::fopen, path, mode, seconds, 0);
}

FILE *timedPopen(const char *command, const char *mode, int seconds) {
  // SIGCHLD is kept deliverable while popen runs.
  return timedFileCall(::popen, command, mode, seconds, 1);
}

int timedIoctl(int fd, unsigned long request, void *argument, int seconds) {
  int result = runTimed(__func__, seconds, 0, -1, [&] { return ::ioctl(fd, request, argument); });
  // The hook runs only on a time-out or wake-up. errno is kept across it so the caller still sees
  // EINTR.
  if (result == -1 && errno == EINTR) {
    int saved = errno;
    if (TimedIoctlHook hook = ioctlHook.load(); hook != nullptr)
      hook(fd, request);
    errno = saved;
  }
  return result;
}

int timedIsatty(int fd, int seconds) {
  // On a time-out the result is 0, the same as for a non-terminal descriptor; only errno EINTR
  // tells the two apart.
  return runTimed(__func__, seconds, 0, 0, [&] { return ::isatty(fd) == 1 ? 1 : 0; });
}

ssize_t timedRead(int fd, void *buffer, size_t length, int seconds) {
  return runTimed<ssize_t>(__func__, seconds, 0, -1, [&] { return ::read(fd, buffer, length); });
}

char *timedFgets(char *buffer, int size, FILE *stream, int seconds) {
  if (buffer == nullptr || stream == nullptr || size <= 0)
    return nullptr;
  char *result = runTimed<char *>(__func__, seconds, 0, nullptr,
                                  [&] { return std::fgets(buffer, size, stream); });
  if (result == nullptr && errno == EINTR) {
    int saved = errno;
    std::clearerr(stream); // a later read may go on where this one stopped
    errno = saved;
  }
  return result;
}

int timedFputs(const char *text, FILE *stream, int seconds) {
  if (text == nullptr || stream == nullptr)
    return -1;
  int result = runTimed(__func__, seconds, 0, -1, [&] { return std::fputs(text, stream); });
  if (result < 0) {
    int saved = errno;
    std::clearerr(stream);
    errno = saved;
    return -1;
  }
  return result;
}

// count is measured in tenths of a second. Each pause adds 1, and a failed open adds the whole
// seconds it took multiplied by 10.
FILE *waitAndOpenFile(const char *path, const char *mode, int limitTenths, WaitCancelFn cancel) {
  if (path == nullptr || mode == nullptr)
    return nullptr;
  int count = 0;
  for (;;) {
    if (fileExists(path) != 0) {
      time_t before = ::time(nullptr);
      FILE *f = timedFopen(path, mode, 1);
      time_t after = ::time(nullptr);
      if (f != nullptr)
        return f;
      // time() counts whole seconds, so this usually adds 0 or 10. Example: with limitTenths 30,
      // an open that fails after a second boundary adds 10 and the pause then adds 1.
      count += static_cast<int>(after - before) * 10;
    }
    if (cancel != nullptr && cancel() < 0)
      return nullptr;
    // Even without a limit the loop pauses, so waiting never spins.
    sleepTenths(1);
    // When limitTenths is 0, the count is never checked, so only a successful open or the cancel
    // callback ends the wait.
    if (limitTenths != 0 && ++count >= limitTenths)
      return nullptr;
  }
}
