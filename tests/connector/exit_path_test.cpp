// Tests of the shutdown sequence, the exit line, the signal reactions and the
// connector's log file.
#include "connector/process/exit_path.h"

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "connector/base/connect_groups.h"
#include "connector/base/connector_log.h"
#include "connector/base/connector_settings.h"
#include "connector/base/process_state.h"
#include "connector/base/service_table.h"
#include "connector/peers/ipc_loop.h"
#include "connector/process/connector_signals.h"
#include "connector/process/startup.h"
#include "support/child_process.h"
#include "utils/common/config_file.h"
#include "utils/common/error_log.h"
#include "utils/common/identity.h"
#include "utils/common/msg_codes.h"
#include "utils/common/os_utils.h"
#include "utils/common/paths.h"
#include "utils/common/settings.h"
#include "utils/common/sockets.h"
#include "utils/common/system_log.h"
#include "utils/common/threads.h"
#include "utils/messaging/daemon_ctrl.h"
#include "utils/messaging/service_control.h"
#include "utils/messaging/stream_ipc.h"

namespace {

// Reads the whole file into a string; a file that cannot be opened gives an empty string, so the
// later find and count checks fail instead of the test crashing.
std::string readFile(const std::string &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Counts every occurrence, overlapping ones included, because each search restarts one byte after
// the last hit: "aa" occurs twice in "aaa". An empty piece matches at every position, giving
// text.size() + 1.
size_t countOf(const std::string &text, const std::string &piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
    ++n;
  return n;
}

// A real arithmetic fault; the sanitizer's own check would end the process
// before the kernel raises SIGFPE.
__attribute__((no_sanitize("undefined"))) void divideByZero() {
  // The volatile operands keep the compiler from folding or dropping the division, so the fault
  // really happens at run time.
  volatile int zero = 0;
  volatile int value = 7 / zero;
  (void)value;
}

class ExitPathTest : public testing::Test {
protected:
  // mkdtemp replaces the XXXXXX in pattern in place, so dir gets the path of a fresh, empty
  // directory for each test.
  void SetUp() override {
    char pattern[] = "/tmp/exit_path_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    resetStartupStateForTests();
  }
  // The single quotes are enough here because a mkdtemp path under /tmp holds no quote characters.
  void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
  // This is the file name the connector writes under its log directory, as the double-dash case at
  // the end also shows ("--/Tolvasen.log").
  std::string logPath() const { return dir + "/Tolvasen.log"; }
  // In a child: a per-user remote connector logging into dir.
  void startLogging() const {
    // The directory must be set before initLogDirectory opens the log; the tests that log to
    // stderr follow the same order with "-".
    setLogDirectory(dir.c_str());
    initLogDirectory();
  }
  std::string dir;
};

// Pairs such as -1199/-1200, -1203/-1204 and -1304/-1305 sit on either side of a change of reason.
// Only the listed codes are checked, and codes outside any group, positive ones included, read
// "failure".
TEST(ExitReasonTest, ReasonForEachStatus) {
  struct Case {
    int status;
    const char *reason;
  };
  constexpr Case kCases[] = {
      {0, "normal"},
      {-1200, "network_setup"},
      {-1203, "network_setup"},
      {-1204, "connection_failed"},
      {-1304, "connection_failed"},
      {-1305, "failure"},
      {-1306, "connection_lost"},
      {-1307, "connection_lost"},
      {-1309, "connection_lost"},
      {-1407, "invalid_parameter"},
      {-1424, "invalid_configuration"},
      {-1427, "auth_timeout"},
      {-1428, "activity_timeout"},
      {-1486, "signal_exit"},
      {-1606, "proxy_auth"},
      {-1, "failure"},
      {1, "failure"},
      {-1199, "failure"},
  };
  for (const auto &c : kCases) {
    // Tags any failure with the status under test, because the loop shares one test body.
    SCOPED_TRACE(c.status);
    EXPECT_STREQ(exitReasonFor(c.status), c.reason);
  }
}

// The same status gives the "exit:" line only in run mode 1; in run mode 0 nothing reaches stdout.
TEST(ExitReasonTest, LineOnlyPerUser) {
  auto perUser = runInChild([] {
    setRunMode(1);
    printExitReason(-1306);
  });
  EXPECT_EQ(perUser.out, "exit:connection_lost -1306\n");
  auto perMachine = runInChild([] {
    setRunMode(0);
    printExitReason(-1306);
  });
  EXPECT_EQ(perMachine.out, "");
}

// Each row gives signal, connector type, run mode, the flag named qev, whether the signal is a
// real fault, and the expected reaction. Only type 1 with run mode 1 and qev 0 turns HUP, INT and
// QUIT into an exit.
TEST(SignalReactionTest, Matrix) {
  struct Case {
    int sig, type, runMode, qev;
    bool fault;
    SignalReaction want;
  };
  constexpr Case kCases[] = {
      // Per-user remote, not a central-server client: HUP, INT, QUIT end it.
      {SIGHUP, 1, 1, 0, false, SIGNAL_REACTION_EXIT},
      {SIGINT, 1, 1, 0, false, SIGNAL_REACTION_EXIT},
      {SIGQUIT, 1, 1, 0, false, SIGNAL_REACTION_EXIT},
      // Anyone else: HUP reloads, INT and QUIT do nothing.
      {SIGHUP, 0, 0, 0, false, SIGNAL_REACTION_RELOAD},
      {SIGHUP, 1, 0, 0, false, SIGNAL_REACTION_RELOAD},
      {SIGHUP, 1, 1, 1, false, SIGNAL_REACTION_RELOAD},
      {SIGHUP, 0, 1, 0, false, SIGNAL_REACTION_RELOAD},
      {SIGINT, 0, 0, 0, false, SIGNAL_REACTION_NONE},
      {SIGQUIT, 1, 0, 0, false, SIGNAL_REACTION_NONE},
      {SIGINT, 1, 1, 1, false, SIGNAL_REACTION_NONE},
      {SIGPIPE, 1, 1, 0, false, SIGNAL_REACTION_LOG_ONLY},
      {SIGPIPE, 0, 0, 0, false, SIGNAL_REACTION_LOG_ONLY},
      {SIGTERM, 0, 0, 0, false, SIGNAL_REACTION_EXIT},
      {SIGTERM, 1, 1, 0, false, SIGNAL_REACTION_EXIT},
      {SIGILL, 0, 0, 0, true, SIGNAL_REACTION_EXIT},
      {SIGTRAP, 0, 0, 0, false, SIGNAL_REACTION_EXIT},
      {SIGABRT, 0, 0, 0, false, SIGNAL_REACTION_EXIT},
      {SIGBUS, 0, 0, 0, true, SIGNAL_REACTION_EXIT},
      {SIGSEGV, 1, 1, 0, false, SIGNAL_REACTION_EXIT},
      {SIGPWR, 0, 0, 0, false, SIGNAL_REACTION_POWER_EXIT},
      {SIGPWR, 1, 1, 0, false, SIGNAL_REACTION_POWER_EXIT},
      // A user-sent SIGFPE does nothing; a real one must not return.
      {SIGFPE, 0, 0, 0, false, SIGNAL_REACTION_NONE},
      {SIGFPE, 0, 0, 0, true, SIGNAL_REACTION_EXIT},
      {SIGALRM, 1, 1, 0, false, SIGNAL_REACTION_NONE},
      {SIGSTKFLT, 0, 0, 0, false, SIGNAL_REACTION_NONE},
      {SIGXCPU, 0, 0, 0, false, SIGNAL_REACTION_NONE},
      {SIGXFSZ, 0, 0, 0, false, SIGNAL_REACTION_NONE},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(testing::Message() << "sig=" << c.sig << " type=" << c.type
                                    << " runMode=" << c.runMode << " qev=" << c.qev);
    // The fault flag is what separates a SIGFPE sent with kill, which is ignored, from a real one,
    // which must end the process.
    EXPECT_EQ(signalReactionFor(c.sig, c.type, c.runMode, c.qev, c.fault), c.want);
  }
}

// cleanupForExit is called twice. The first call, with 0 and 0, must neither end the process nor
// print the exit line; the second ends it.
TEST_F(ExitPathTest, ExitSequencePrintsLineOnceAndLogsShutdown) {
  auto child = runInChild([this] {
    startLogging();
    setDebugMode(1);
    createConnectorMutexes();
    cleanupForExit(0, 0); // the end of the run action
    // The child's status is the low byte of the code: -1307 & 0xff is 229.
    cleanupForExit(1, -1307);
  });
  ASSERT_TRUE(child.exited);
  EXPECT_EQ(child.status, -1307 & 0xff);
  EXPECT_EQ(child.out, "exit:connection_lost -1307\n");
  std::string log = readFile(logPath());
  // The shutdown entry is expected exactly once, although the sequence ran twice.
  EXPECT_EQ(countOf(log, "Message 1408:cleanupForExit:Orvanta Tolvasen Connector shutting down.\n"),
            1u);
}

// A positive message code is not an exit status: the process exits with -1, which reads "failure"
// and shows up as status 255 (-1 & 0xff).
TEST_F(ExitPathTest, FatalErrorWithPositiveCodeExitsMinusOne) {
  auto child = runInChild([this] {
    startLogging();
    setDebugMode(1);
    // Without this handler, fatalConnectorError would not run the exit sequence that prints the
    // line checked below.
    setProcessExitHandler(cleanupForExit); // as start-up installs it
    fatalConnectorError(1234, "someFunction", "went wrong");
  });
  ASSERT_TRUE(child.exited);
  EXPECT_EQ(child.status, 255);
  EXPECT_EQ(child.out, "exit:failure -1\n");
  std::string log = readFile(logPath());
  EXPECT_NE(log.find("Message 1234:someFunction:went wrong\n"), std::string::npos);
  EXPECT_NE(log.find("Message 1234:someFunction:unrecoverable error\n"), std::string::npos);
}

TEST_F(ExitPathTest, ExitWithLogOnStandardError) {
  // The log on stderr: the sequence puts /dev/null under stdio and the log
  // stream stays valid for the entries after it.
  auto child = runInChild([] {
    // "-" sends the log to stderr; the dash test near the end shows its path reads "stderr".
    setLogDirectory("-");
    initLogDirectory();
    logConnectorError(-1486, "test", "before the exit");
    cleanupForExit(1, -1486);
  });
  ASSERT_TRUE(child.exited);
  // 50 is -1486 & 0xff, the low byte of the signal-exit code.
  EXPECT_EQ(child.status, 50);
  EXPECT_EQ(child.out, "exit:signal_exit -1486\n");
  EXPECT_NE(child.err.find("Error -1486:test:before the exit\n"), std::string::npos);
}

// The signal arrives before createConnectorMutexes has run, and the exit must still happen.
// pause() only returns if a handler returns, so reaching the end normally would not give status
// 50.
TEST_F(ExitPathTest, EarlySignalBeforeMutexesStillExits) {
  auto child = runInChild([this] {
    startLogging();
    installConnectorSignalHandlers();
    startConnectorSignalThread();
    ::kill(::getpid(), SIGINT);
    ::pause();
  });
  ASSERT_TRUE(child.exited);
  EXPECT_EQ(child.status, 50);
  EXPECT_EQ(child.out, "exit:signal_exit -1486\n");
  EXPECT_NE(readFile(logPath()).find("Error -1486:SigCatch:Program exiting. Signal received = 2\n"),
            std::string::npos);
}

// A signal thread that cannot start is tried again for a while; one that
// never starts fails the start with an entry and a clear status, so that no
// process runs on that no signal can stop.
int64_t failingLaunch(ThreadEntryFn, void *) { return -1; }
// This counter is shared with launchAfterFailures and set by the test before the launcher is
// installed.
std::atomic<int> launchesLeftToFail{0};
// fetch_sub returns the value before the decrement. With 3 the first three calls see 3, 2 and 1
// and fail, and the fourth launches. The counter then stays at or below zero, so every later call
// launches.
int64_t launchAfterFailures(ThreadEntryFn entry, void *argument) {
  return launchesLeftToFail.fetch_sub(1) > 0 ? -1 : execNewThread(entry, argument);
}

// The first child goes through the full start-up with a launcher that always fails. The status
// must be the low byte of the launch-failure code, and the log must hold the -1414 entry.
TEST_F(ExitPathTest, ASignalThreadThatCannotStartFailsTheStart) {
  auto child = runInChild([this] {
    setSignalThreadLauncherForTests(failingLaunch);
    const std::string config = dir + "/Kestil.conf";
    // Writes an empty configuration file, enough for start-up to read.
    std::ofstream(config) << "";
    std::string args[] = {"connector", "-logDir",  dir, "-configFile",
                          config,      "-dataDir", dir, "-reloadConfig"};
    // The strings in args own the characters; data() gives the writable char pointers argv needs.
    // The closing nullptr follows the usual argv rule, and 8 is the argument count.
    char *argv[] = {args[0].data(), args[1].data(), args[2].data(), args[3].data(), args[4].data(),
                    args[5].data(), args[6].data(), args[7].data(), nullptr};
    startConnector(8, argv);
  });
  ASSERT_TRUE(child.exited);
  EXPECT_EQ(child.status, MSG_THREAD_LAUNCH_FAILED & 0xff);
  EXPECT_NE(readFile(logPath()).find("Error -1414:main:Could not start the signal thread"),
            std::string::npos)
      << readFile(logPath());

  // A shortage that passes: the thread starts at a later try, and signals
  // reach the process.
  child = runInChild([this] {
    startLogging();
    setRunMode(0);
    setConnectorType(0);
    createConnectorMutexes();
    installConnectorSignalHandlers();
    launchesLeftToFail = 3;
    setSignalThreadLauncherForTests(launchAfterFailures);
    // Distinct returns tell the failures apart: 3 if the thread never started, 4 if SIGTERM did
    // not end the process within the 60-second poll.
    if (startConnectorSignalThread() == 0)
      return 3;
    ::kill(::getpid(), SIGTERM);
    ::poll(nullptr, 0, 60000);
    return 4;
  });
  ASSERT_TRUE(child.exited);
  EXPECT_EQ(child.status, MSG_SIGNAL_EXIT & 0xff);
}

// Process-directed signals sent while several threads run (and from one of
// them) are taken by the signal thread: the reaction is the same.
TEST_F(ExitPathTest, SignalFromAnyThreadReachesTheReaction) {
  // Four idle threads give the kernel several threads that a process-directed signal could be
  // delivered to.
  auto child = runInChild([this] {
    startLogging();
    setRunMode(0);
    setConnectorType(0);
    createConnectorMutexes();
    installConnectorSignalHandlers();
    for (int i = 0; i < 4; ++i)
      std::thread([] { ::poll(nullptr, 0, 60000); }).detach();
    startConnectorSignalThread();
    // Both signals come from a detached thread. SIGINT must leave no trace, since type 0 in run
    // mode 0 reacts with nothing, while SIGTERM must exit with status 50.
    std::thread([] {
      ::kill(::getpid(), SIGINT); // a host process ignores it
      ::kill(::getpid(), SIGTERM);
    }).detach();
    ::poll(nullptr, 0, 60000);
  });
  ASSERT_TRUE(child.exited);
  EXPECT_EQ(child.status, 50);
  EXPECT_EQ(child.out, ""); // per machine: no exit line
  std::string log = readFile(logPath());
  // Not even a log entry may record the ignored SIGINT (signal 2).
  EXPECT_EQ(countOf(log, "Signal received = 2\n"), 0u);
  EXPECT_EQ(countOf(log, "Error -1486:SigCatch:Program exiting. Signal received = 15\n"), 1u);
}

TEST_F(ExitPathTest, PowerSignalExitsOneWithoutSequence) {
  auto child = runInChild([this] {
    startLogging();
    // Calls the handler directly, with no signal delivered. The power reaction exits with status
    // 1, prints no exit line, and still logs the signal number.
    SigCatch(SIGPWR);
  });
  ASSERT_TRUE(child.exited);
  EXPECT_EQ(child.status, 1);
  EXPECT_EQ(child.out, "");
  EXPECT_NE(
      readFile(logPath()).find("Error -1486:SigCatch:Program exiting. Signal received = 30\n"),
      std::string::npos);
}

// A SIGFPE sent with kill lets the handler return, so execution carries on to the printf and the
// child ends normally with status 0.
TEST_F(ExitPathTest, UserSentFpeIsIgnoredRealOneEnds) {
  auto user = runInChild([this] {
    startLogging();
    installConnectorSignalHandlers();
    ::kill(::getpid(), SIGFPE);
    std::printf("still running\n");
  });
  ASSERT_TRUE(user.exited);
  EXPECT_EQ(user.status, 0);
  EXPECT_EQ(user.out, "still running\n");

  // A real division fault would repeat for ever if the handler returned.
  auto real = runInChild(
      [this] {
        startLogging();
        installConnectorSignalHandlers();
        // The fault is raised on a second thread. The 10000 passed to runInChild bounds the wait,
        // so a handler that kept returning into the faulting instruction shows up as timedOut.
        std::thread(divideByZero).join();
        std::printf("not reached\n");
      },
      10000);
  EXPECT_FALSE(real.timedOut);
  ASSERT_TRUE(real.exited);
  EXPECT_EQ(real.status, 50);
  EXPECT_EQ(real.out, "exit:signal_exit -1486\n");
}

TEST_F(ExitPathTest, RotateWhileOnStandardErrorIsQuickNoOp) {
  auto child = runInChild([] {
    setLogDirectory("-");
    initLogDirectory();
    // Prints rotateConnectorLog's result so the parent can check it. With the log on stderr,
    // rotation returns 1 and must not report "rotation failed".
    std::printf("%d\n", rotateConnectorLog());
  });
  EXPECT_EQ(child.out, "1\n");
  EXPECT_EQ(child.err.find("rotation failed"), std::string::npos);
}

TEST_F(ExitPathTest, RotateShiftsTheLogFile) {
  auto child = runInChild([this] {
    startLogging();
    logConnectorError(-1, "test", "first file");
    // After rotation the old contents live in the ".1" file, and the current path starts a new
    // file that holds only entries written later.
    std::printf("%d\n", rotateConnectorLog());
    logConnectorError(-1, "test", "second file");
    closeConnectorLog();
  });
  EXPECT_EQ(child.out, "1\n");
  EXPECT_NE(readFile(logPath() + ".1").find("first file"), std::string::npos);
  std::string current = readFile(logPath());
  EXPECT_NE(current.find("second file"), std::string::npos);
  EXPECT_EQ(current.find("first file"), std::string::npos);
}

TEST(ListenSocketTest, ShutdownWakesTheAcceptWaitAndOwnerCloses) {
  // The socket is bound to loopback with port 0, so the kernel picks any free port and the test
  // needs no fixed one.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  // Registers fd as the listen socket that shutdownListenSocket acts on.
  setListenSocket(fd);

  std::atomic<int> woke{-1};
  std::thread loop([&] {
    pollfd p{fd, POLLIN, 0};
    // Waits up to 10 seconds. A result of 1 proves the shutdown woke the wait rather than the
    // timeout ending it.
    woke = ::poll(&p, 1, 10000);
    // The loop thread owns the descriptor and closes it here. shutdownListenSocket only wakes the
    // wait and clears the registered value.
    releaseListenSocket(fd);
  });
  shutdownListenSocket();
  // The getter reads -1 right after the shutdown, even before the owner has released the
  // descriptor.
  EXPECT_EQ(getListenSocket(), -1);
  loop.join();
  EXPECT_EQ(woke.load(), 1);
  // F_GETFD fails on a closed descriptor, which shows the owner's release really closed it.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1); // closed by its owner
  shutdownListenSocket();              // nothing left to shut down
}

TEST(LogDirectoryTest, DefaultDashAndDoubleDash) {
  // nullptr leaves no log directory at all, unlike "-".
  setLogDirectory(nullptr);
  EXPECT_EQ(getLogDirectory(), nullptr);
  setLogDirectory("-");
  EXPECT_STREQ(getLogDirectory(), "-");
  auto dash = runInChild([] {
    setLogDirectory("-");
    initLogDirectory();
    std::printf("%s\n", getErrorLogPath());
  });
  EXPECT_EQ(dash.out, "stderr\n");
  auto doubleDash = runInChild([] {
    char pattern[] = "/tmp/exit_path_dd.XXXXXX";
    // If the directory cannot be made or entered, the child prints nothing and the output check
    // fails.
    if (::mkdtemp(pattern) == nullptr || ::chdir(pattern) != 0)
      return;
    ::mkdir("--", 0755);
    // "--" is taken as an ordinary directory name relative to the current directory, not as a
    // special value like "-".
    setLogDirectory("--");
    initLogDirectory();
    std::printf("%s\n", getErrorLogPath());
    std::system((std::string("rm -rf '") + pattern + "'").c_str());
  });
  EXPECT_EQ(doubleDash.out, "--/Tolvasen.log\n");
}

} // namespace
