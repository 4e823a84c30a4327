// connector/process/connector_signals.cpp — the signal thread and the fault handler.
#include "connector/process/connector_signals.h"

#include <atomic>
#include <cstring>
#include <unistd.h>

#include "connector/process/exit_path.h"
#include "utils/common/clock.h"
#include "utils/common/msg_codes.h"
#include "utils/common/threads.h"

namespace {
constexpr int kWaitedSignals[] = {SIGHUP,    SIGINT,  SIGQUIT, SIGPIPE, SIGTERM,
                                  SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGPWR};
constexpr int kFaultSignals[] = {SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGSEGV};
constexpr int kIgnoredSignals[] = {SIGUSR1, SIGUSR2,   SIGCHLD, SIGCONT,  SIGTSTP, SIGTTIN, SIGTTOU,
                                   SIGURG,  SIGVTALRM, SIGPROF, SIGWINCH, SIGIO,   SIGSYS};

std::atomic<int> signalThreadStarted{0};
std::atomic<int64_t (*)(ThreadEntryFn, void *)> signalThreadLauncher{execNewThread};
constexpr int kSignalThreadAttempts = 10;
constexpr int kSignalThreadRetryMs = 100;
// Set by the first fault handler; a fault inside the fault path ends at once.
std::atomic<int> faultInProgress{0};

void alarmHandler(int) {}
void waitedSignalHandler(int) {}

void faultHandler(int sig, siginfo_t *info, void *) {
  // si_code > 0: raised by the kernel for this thread's own instruction.
  bool fault = info != nullptr && info->si_code > 0;
  if (faultInProgress.exchange(1) != 0)
    ::_exit(MSG_SIGNAL_EXIT & 0xff);
  SigCatchFault(sig, fault);
  // Only a user-sent SIGFPE comes back here; it changes nothing.
  faultInProgress.store(0);
}

void signalThreadMain(void *) {
  sigset_t set;
  getConnectorSignalSet(&set);
  for (;;) {
    int sig = 0;
    if (::sigwait(&set, &sig) != 0)
      continue;
    SigCatch(sig);
  }
}
} // namespace

void getConnectorSignalSet(sigset_t *set) {
  sigemptyset(set);
  for (int sig : kWaitedSignals)
    sigaddset(set, sig);
}

int installConnectorSignalHandlers() {
  int ok = 1;
  // Block first, so that no waited signal meets the empty handler below.
  sigset_t set;
  getConnectorSignalSet(&set);
  if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0)
    ok = 0;

  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  action.sa_handler = SIG_IGN;
  for (int sig : kIgnoredSignals)
    if (::sigaction(sig, &action, nullptr) != 0)
      ok = 0;

  // No SA_RESTART: the blocking call of the thread it is sent to returns EINTR.
  action.sa_handler = alarmHandler;
  action.sa_flags = 0;
  if (::sigaction(SIGALRM, &action, nullptr) != 0)
    ok = 0;

  struct sigaction fault {};
  sigemptyset(&fault.sa_mask);
  fault.sa_sigaction = faultHandler;
  fault.sa_flags = SA_SIGINFO | SA_RESTART;
  for (int sig : kFaultSignals)
    if (::sigaction(sig, &fault, nullptr) != 0)
      ok = 0;

  // The waited signals stay blocked everywhere and the signal thread takes
  // them with sigwait. They still need a handler: a signal that is ignored (as a shell
  // leaves SIGINT and SIGQUIT for background jobs) is dropped, blocked or not.
  action.sa_handler = waitedSignalHandler;
  action.sa_flags = SA_RESTART;
  for (int sig : kWaitedSignals)
    if (::sigaction(sig, &action, nullptr) != 0)
      ok = 0;
  return ok;
}

int startConnectorSignalThread() {
  if (signalThreadStarted.exchange(1) != 0)
    return 1;
  // A shortage of threads may be passing (another process of the user
  // ending); one that lasts is not waited out, because meanwhile no signal
  // reaches the process.
  for (int attempt = 0; attempt < kSignalThreadAttempts; ++attempt) {
    if (attempt > 0)
      sleepMs(kSignalThreadRetryMs);
    if (signalThreadLauncher.load()(signalThreadMain, nullptr) != -1)
      return 1;
  }
  signalThreadStarted.store(0);
  return 0;
}

void setSignalThreadLauncherForTests(int64_t (*launch)(ThreadEntryFn entry, void *argument)) {
  signalThreadLauncher.store(launch != nullptr ? launch : execNewThread);
}
