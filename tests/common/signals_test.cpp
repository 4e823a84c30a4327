// Tests of signal handling and the time-limited calls.
#include "utils/common/signals.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/runtime_fixtures.h"

namespace {

using Clock = std::chrono::steady_clock;

// Uses steady_clock, so a change to the wall clock cannot stretch or shrink the waits being
// measured.
double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Passing a null new action only reads the current disposition and changes nothing, so tests can
// compare handlers before and after a call.
SignalHandlerFn currentHandler(int sig) {
  struct sigaction action {};
  ::sigaction(sig, nullptr, &action);
  return action.sa_handler;
}

// Both ends are close-on-exec. The destructor skips entries of -1, so a test may close one end
// early and set it to -1 to stop a second close.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
  ~Pipe() {
    for (int fd : fds)
      if (fd >= 0)
        ::close(fd);
  }
  int readEnd() const { return fds[0]; }
  int writeEnd() const { return fds[1]; }
};

TEST(TimedCalls, ReadOnASilentPipeTimesOutWithEintrAndRestoresState) {
  Pipe silent;
  sigset_t before;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &before);
  SignalHandlerFn alarmBefore = currentHandler(SIGALRM);

  char byte;
  auto start = Clock::now();
  errno = 0;
  EXPECT_EQ(timedRead(silent.readEnd(), &byte, 1, 0), -1) << "limit 0 means one second";
  EXPECT_EQ(errno, EINTR);
  double took = secondsSince(start);
  // The window of 0.9 to 3.0 seconds allows for scheduling slack around the one-second limit.
  EXPECT_GE(took, 0.9);
  EXPECT_LT(took, 3.0);

  sigset_t after;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &after);
  // Only the standard signals 1 to 31 are compared; real-time signals are not checked.
  for (int sig = 1; sig < 32; ++sig)
    EXPECT_EQ(sigismember(&before, sig), sigismember(&after, sig)) << "signal " << sig;
  EXPECT_EQ(currentHandler(SIGALRM), alarmBefore);
}

// The byte is written before the call, so the read returns it at once instead of waiting out the
// 2-second limit.
TEST(TimedCalls, ReadReturnsDataThatArrivesInTime) {
  Pipe p;
  ASSERT_EQ(::write(p.writeEnd(), "x", 1), 1);
  char byte = 0;
  EXPECT_EQ(timedRead(p.readEnd(), &byte, 1, 2), 1);
  EXPECT_EQ(byte, 'x');
}

// Opening a FIFO for reading blocks until some writer opens it. With none, both timedOpen and
// timedFopen must give up at the limit with EINTR, and timedFopen returns null.
TEST(TimedCalls, OpenOfAFifoWithoutWriterTimesOut) {
  TempDir tmp;
  std::string fifo = tmp.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto start = Clock::now();
  EXPECT_EQ(timedOpen(fifo.c_str(), O_RDONLY, 0, 1), -1);
  EXPECT_EQ(errno, EINTR);
  EXPECT_GE(secondsSince(start), 0.9);
  EXPECT_EQ(timedFopen(fifo.c_str(), "r", 1), nullptr);
  EXPECT_EQ(errno, EINTR);
}

// Runs in a child because it arms process alarms and installs a handler. With 10 seconds armed and
// a 1-second timed read, alarm(0) must then report 9 left. Each failing step returns its own code,
// for example 10 plus the seconds left.
TEST(TimedCalls, PendingAlarmIsPutBackWithWhatWasLeft) {
  int status = runInChild(
                   [] {
                     installAlarmWakeHandler();
                     Pipe silent;
                     char byte;
                     ::alarm(10);
                     if (timedRead(silent.readEnd(), &byte, 1, 1) != -1)
                       return 1;
                     if (unsigned left = ::alarm(0); left != 9)
                       return 10 + static_cast<int>(left);
                     ::alarm(1); // less than the call takes: put back as one second
                     if (timedRead(silent.readEnd(), &byte, 1, 1) != -1)
                       return 2;
                     if (unsigned left = ::alarm(0); left != 1)
                       return 30 + static_cast<int>(left);
                     return 0;
                   },
                   15000)
                   .code();
  EXPECT_EQ(status, 0);
}

// Three rounds. In each, the timed thread reads with a 1-second limit while the plain thread
// blocks on a pipe nobody writes. SIGALRM goes only to the plain thread, which must fail with
// EINTR. The timed read must still end with -1 and EINTR within 3 seconds.
TEST(TimedCalls, WakeOfOneThreadLeavesAnotherThreadsTimedCallAlone) {
  ASSERT_EQ(installAlarmWakeHandler(), 1);
  for (int round = 0; round < 3; ++round) {
    Pipe timedPipe, plainPipe, done;
    std::atomic<ssize_t> timedResult{0};
    std::atomic<int> timedErrno{0};
    std::atomic<int> plainErrno{0};
    auto start = Clock::now();
    std::thread timed([&] {
      char byte;
      timedResult = timedRead(timedPipe.readEnd(), &byte, 1, 1);
      timedErrno = errno;
    });
    std::thread plain([&] {
      char byte;
      ssize_t n = ::read(plainPipe.readEnd(), &byte, 1);
      plainErrno = n < 0 ? errno : 0;
      ::close(done.writeEnd());
      done.fds[1] = -1;
    });
    // Send wake-ups until the plain reader leaves its read; a signal sent
    // before it blocked is simply repeated.
    pollfd p{done.readEnd(), POLLIN, 0};
    int rounds = 0;
    // poll returns 0 on each 20 ms timeout. The loop stops once done is readable or after 250
    // tries, about five seconds.
    while (::poll(&p, 1, 20) == 0 && rounds++ < 250)
      ::pthread_kill(plain.native_handle(), SIGALRM);
    plain.join();
    timed.join();
    EXPECT_EQ(plainErrno.load(), EINTR);
    EXPECT_EQ(timedResult.load(), -1);
    EXPECT_EQ(timedErrno.load(), EINTR);
    EXPECT_LT(secondsSince(start), 3.0);
  }
}

// A global, because the callback receives only the signal number. reportSignal writes that number
// as one byte for the test to read back.
int resultFd = -1;
void reportSignal(int sig) {
  char byte = static_cast<char>(sig);
  if (::write(resultFd, &byte, 1) != 1) {
    // the test sees the missing byte
  }
}

TEST(SignalThread, ProcessSignalsReachTheCallbackWhicheverThreadTheyHit) {
  int status =
      runInChild(
          [] {
            Pipe results, idle;
            resultFd = results.writeEnd();
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, SIGHUP);
            sigaddset(&set, SIGUSR1);
            // The set is blocked before the workers start, so they inherit the mask. The kills
            // below then reach no thread that has the signals unblocked.
            if (blockSignalSet(&set, nullptr) != 0)
              return 1;
            std::vector<std::thread> workers;
            for (int i = 0; i < 3; ++i)
              workers.emplace_back([&] {
                pollfd p{idle.readEnd(), POLLIN, 0};
                ::poll(&p, 1, 10000);
              });
            if (startSignalWaitThread(&set, reportSignal) != 1)
              return 2;
            std::string want;
            for (int i = 0; i < 5; ++i) {
              ::kill(::getpid(), SIGHUP);
              ::kill(::getpid(), SIGUSR1);
              // Standard signals do not queue: take each pair before the next.
              std::string got = readWithTimeout(results.readEnd(), 2, 5000);
              // Order within a pair is not checked; both bytes must simply be present.
              if (got.size() != 2 || got.find(static_cast<char>(SIGHUP)) == std::string::npos ||
                  got.find(static_cast<char>(SIGUSR1)) == std::string::npos)
                return 10 + i;
            }
            ::close(idle.writeEnd());
            idle.fds[1] = -1;
            for (auto &w : workers)
              w.join();
            return 0;
          },
          20000)
          .code();
  EXPECT_EQ(status, 0);
}

std::atomic<int> handledSignal{0};
void recordSignal(int sig) { handledSignal = sig; }

TEST(SignalTable, InitIgnoreAndRestore) {
  int status =
      runInChild(
          [] {
            // The checks show that the main handler goes to SIGTERM, the ignore handler to SIGTSTP
            // and SIGUSR1, the wake handler to SIGALRM, and that SIGKILL is left at its default.
            initSignalHandlers(recordSignal, SIG_IGN);
            if (currentHandler(SIGTSTP) != SIG_IGN || currentHandler(SIGTERM) != recordSignal)
              return 1;
            if (currentHandler(SIGALRM) != alarmWakeHandler || currentHandler(SIGUSR1) != SIG_IGN)
              return 2;
            if (currentHandler(SIGKILL) != SIG_DFL || areSignalHandlersInstalled() != 1)
              return 3;
            ::raise(SIGTERM);
            if (handledSignal.load() != SIGTERM)
              return 4;
            ignoreAllSignals();
            if (currentHandler(SIGTERM) != SIG_IGN || areSignalHandlersInstalled() != 0)
              return 5;
            if (currentHandler(SIGALRM) != alarmWakeHandler)
              return 6; // wake-ups keep working
            restoreSignalHandlers();
            if (currentHandler(SIGTERM) != recordSignal || currentHandler(SIGTSTP) != SIG_IGN)
              return 7;
            if (getMainSignalHandler() != recordSignal || areSignalHandlersInstalled() != 1)
              return 8;
            // Starts at -1, so a value of 1 afterwards shows the masked ignore call wrote it.
            // SIGTERM must not stay blocked after the matching restore.
            int flag = -1;
            sigset_t old;
            ignoreAllSignalsMasked(&flag, &old);
            restoreSignalHandlersMasked(flag, &old);
            sigset_t now;
            ::pthread_sigmask(SIG_SETMASK, nullptr, &now);
            if (flag != 1 || sigismember(&now, SIGTERM) != 0)
              return 9;
            return 0;
          },
          10000)
          .code();
  EXPECT_EQ(status, 0);
}

TEST(SignalMasks, BlockRestoreUnblock) {
  sigset_t old;
  ASSERT_EQ(blockAllSignals(&old), 0);
  sigset_t out;
  // out receives the mask as it was before unblocking, so SIGUSR2 is still a member of it.
  EXPECT_EQ(unblockSignal(&out, SIGUSR2), 0);
  EXPECT_EQ(sigismember(&out, SIGUSR2), 1) << "the mask before unblocking";
  sigset_t now;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &now);
  EXPECT_EQ(sigismember(&now, SIGUSR2), 0);
  EXPECT_EQ(sigismember(&now, SIGHUP), 1);
  EXPECT_EQ(restoreSignalMask(&old), 0);
  // Null pointers are refused with -1.
  EXPECT_EQ(blockAllSignals(nullptr), -1);
  EXPECT_EQ(unblockSignal(nullptr, SIGHUP), -1);
}

// Returns -1 and serves as the cancel callback, so waitAndOpenFile must return null well under
// half a second instead of waiting.
int cancelNow() { return -1; }

TEST(WaitAndOpenFile, TimesOutOpensOrCancels) {
  TempDir tmp;
  auto start = Clock::now();
  // The file is never created, so the call must give up on its own, between 0.25 and 2 seconds.
  EXPECT_EQ(waitAndOpenFile(tmp.file("never").c_str(), "r", 3, nullptr), nullptr);
  double took = secondsSince(start);
  EXPECT_GE(took, 0.25);
  EXPECT_LT(took, 2.0);

  start = Clock::now();
  EXPECT_EQ(waitAndOpenFile(tmp.file("never").c_str(), "r", 0, cancelNow), nullptr);
  EXPECT_LT(secondsSince(start), 0.5);

  ASSERT_TRUE(writeFileText(tmp.file("there"), "x"));
  // The file already exists, so the call opens it without waiting.
  FILE *f = waitAndOpenFile(tmp.file("there").c_str(), "r", 0, nullptr);
  ASSERT_NE(f, nullptr);
  std::fclose(f);
}

} // namespace
