// Tests of daemonize, detached programs, the shell on a terminal, lock files,
// file tests and terminals.
#include "utils/common/accounts.h"
#include "utils/common/os_utils.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/runtime_fixtures.h"
#include "utils/common/paths.h"

namespace {

// A FIFO the test reads with a bound; the writer opens it by path, so it
// works even for a process that closed every inherited descriptor.
class ReportFifo {
public:
  // Opening the read end with O_NONBLOCK returns at once although no writer exists yet; a blocking
  // open would wait for one. Because the read end is already open when a child opens the path for
  // writing, the writer's open does not block either.
  explicit ReportFifo(const std::string &path) : path_(path) {
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd_, 0);
  }
  ~ReportFifo() { ::close(fd_); }
  // Reads at most 4096 bytes, waiting no longer than timeoutMs, so a child that never writes makes
  // the test fail instead of hang.
  std::string read(int timeoutMs) { return readWithTimeout(fd_, 4096, timeoutMs); }
  const std::string &path() const { return path_; }

private:
  std::string path_;
  int fd_ = -1;
};

// Compares the device number of fd with that of /dev/null; false if either stat fails.
bool onDevNull(int fd) {
  struct stat st {};
  struct stat null {};
  return ::fstat(fd, &st) == 0 && ::stat("/dev/null", &null) == 0 && st.st_rdev == null.st_rdev;
}

// Returns the permission bits including set-id and sticky bits, or 0 when the path cannot be
// stat'ed, so a file that was never created shows up as 0 in a report.
mode_t modeOf(const std::string &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class DaemonizeTest : public ::testing::TestWithParam<int> {};

// The parameter goes to daemonize as closeDescriptors. After daemonize the standard descriptors
// point at /dev/null, so the child writes its findings to the FIFO by path instead.
TEST_P(DaemonizeTest, NewSessionNullDescriptorsAndSaneModes) {
  int closeDescriptors = GetParam();
  TempDir tmp;
  ReportFifo fifo(tmp.file("report"));
  std::string dir = tmp.path();
  int status =
      runInChild(
          [&] {
            // Descriptor 47 has no close-on-exec flag, so it stays open unless daemonize closes
            // it: the report expects extra=1 for parameter 0 and extra=0 for parameter 1.
            int extra = ::dup2(STDOUT_FILENO, 47); // an inherited, not close-on-exec descriptor
            if (extra != 47 || daemonize(closeDescriptors) != 0)
              return 1;
            int out = ::open(fifo.path().c_str(), O_WRONLY);
            bool session = ::getsid(0) == ::getpid();
            char cwd[64] = {};
            bool root = ::getcwd(cwd, sizeof cwd) != nullptr && std::strcmp(cwd, "/") == 0;
            bool nulls = onDevNull(0) && onDevNull(1) && onDevNull(2);
            bool extraOpen = ::fcntl(47, F_GETFD) != -1;
            // fopen creates with mode 0666 less the umask, so the expected plain=644 shows the
            // umask in force after daemonize; the key file is created with an explicit 0600 and
            // makeProductDir's directory is expected at 755.
            FILE *plain = std::fopen((dir + "/plain").c_str(), "w");
            if (plain != nullptr)
              std::fclose(plain);
            makeProductDir((dir + "/made").c_str());
            int key = ::open((dir + "/keys.pem").c_str(), O_CREAT | O_WRONLY, 0600);
            if (key >= 0)
              ::close(key);
            char report[256];
            int n = std::snprintf(report, sizeof report,
                                  "session=%d root=%d nulls=%d extra=%d plain=%o dir=%o key=%o\n",
                                  session, root, nulls, extraOpen, modeOf(dir + "/plain"),
                                  modeOf(dir + "/made"), modeOf(dir + "/keys.pem"));
            // A short write ends the child with 3; _exit skips exit handlers inherited from the
            // test process.
            if (::write(out, report, static_cast<size_t>(n)) != n)
              ::_exit(3);
            ::_exit(0);
          },
          10000)
          .code();
  EXPECT_EQ(status, 0) << "the parent side leaves with status 0";
  std::string report = fifo.read(5000);
  // Example with parameter 1: "session=1 root=1 nulls=1 extra=0 plain=644 dir=755 key=600\n".
  std::string want = std::string("session=1 root=1 nulls=1 extra=") +
                     (closeDescriptors != 0 ? "0" : "1") + " plain=644 dir=755 key=600\n";
  EXPECT_EQ(report, want);
}

INSTANTIATE_TEST_SUITE_P(KeepOrCloseDescriptors, DaemonizeTest, ::testing::Values(0, 1));

// The script reports through fd 3, opened on the FIFO path it gets as $1, because its standard
// descriptors are /dev/null. Field 6 of /proc/$$/stat is the session id, which equals the pid only
// for a session leader.
TEST(SpawnDetached, RunsInItsOwnSessionWithOnlyNullStandardDescriptors) {
  TempDir tmp;
  ReportFifo fifo(tmp.file("report"));
  std::string script = tmp.file("child.sh");
  ASSERT_TRUE(writeFileText(script, "#!/bin/sh\n"
                                    "exec 3>\"$1\"\n"
                                    "echo \"cwd=$(pwd)\" >&3\n"
                                    "echo \"fd0=$(readlink /proc/$$/fd/0)\" >&3\n"
                                    "[ -e /proc/$$/fd/47 ] && echo leaked >&3\n"
                                    "[ \"$(cut -d' ' -f6 /proc/$$/stat)\" = $$ ] && "
                                    "echo session >&3\n"
                                    "echo \"env=$RUNTIME_SPAWN_MARK\" >&3\n"));
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  EnvGuard mark("RUNTIME_SPAWN_MARK", "passed");
  // Descriptor 47 is opened in the test process without close-on-exec; a "leaked" line in the
  // report would mean spawnDetached passed it to the program. It is closed again right after the
  // spawn.
  ASSERT_EQ(::dup2(STDERR_FILENO, 47), 47);
  std::string fifoPath = fifo.path();
  char *argv[] = {script.data(), fifoPath.data(), nullptr};
  EXPECT_EQ(spawnDetached(script.c_str(), argv), 0);
  ::close(47);
  std::string report = fifo.read(10000);
  EXPECT_EQ(report, "cwd=/\nfd0=/dev/null\nsession\nenv=passed\n");
  // Both an empty path and a null argv are refused with -1.
  EXPECT_EQ(spawnDetached("", argv), -1);
  EXPECT_EQ(spawnDetached(script.c_str(), nullptr), -1);
}

// Opens a pseudo-terminal pair; returns the master and the slave's path.
int openPty(std::string &slavePath) {
  // O_NOCTTY keeps the test process from taking the terminal as its controlling terminal; grantpt
  // and unlockpt must succeed before the slave side can be opened.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
    return -1;
  // ptsname returns a static buffer, so its text is copied into slavePath at once.
  slavePath = ::ptsname(master);
  return master;
}

TEST(Terminals, TestsTellTerminalsFromOtherFiles) {
  // errno is cleared first so the checks see only what isTtyPath sets: EBADF for a null path,
  // ENOTTY for a file that is not a terminal.
  errno = 0;
  EXPECT_EQ(isTtyPath(nullptr, O_RDONLY), 0);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(isTtyPath("/dev/null", O_RDONLY), 0);
  EXPECT_EQ(errno, ENOTTY);
  EXPECT_EQ(isTerminalDevice("/dev/null"), 0);
  std::string slave;
  int master = openPty(slave);
  ASSERT_GE(master, 0);
  EXPECT_EQ(isTtyPath(slave.c_str(), O_RDWR), 1);
  EXPECT_EQ(isTerminalDevice(slave.c_str()), 1);
  int fd = ::open(slave.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(std::string(getTtyName(fd)), slave);
  EXPECT_STREQ(getTtyName(-1), "");
  ::close(fd);
  ::close(master);
  // By these expectations only names under /dev/tty... count as pty names; a bare name or a
  // /dev/pts path does not. regexMatches gives 0 for a pattern that does not compile.
  EXPECT_EQ(isPtyName("/dev/ttyp0"), 1);
  EXPECT_EQ(isPtyName("ttyq9"), 0);
  EXPECT_EQ(isPtyName("/dev/pts/3"), 0);
  EXPECT_EQ(regexMatches("abc", "b"), 1);
  EXPECT_EQ(regexMatches("abc", "("), 0);
}

TEST(RunShellOnTty, ReportsTheExitStatusOnTheControllingTerminal) {
  std::string slave;
  int master = openPty(slave);
  ASSERT_GE(master, 0);
  // With ignoreChildren, SIGCHLD is ignored, so finished children are reaped at once and no exit
  // status is left to collect; runShellOnTty then returns a negative value, mapped to 101.
  auto onTerminal = [&](bool ignoreChildren) {
    return runInChild(
               [&] {
                 ::setsid();
                 // After setsid the child has no controlling terminal, so opening the slave
                 // without O_NOCTTY makes it the controlling terminal.
                 int tty = ::open(slave.c_str(), O_RDWR); // becomes the controlling terminal
                 if (tty < 0 || ::dup2(tty, STDIN_FILENO) < 0)
                   return 100;
                 if (ignoreChildren)
                   std::signal(SIGCHLD, SIG_IGN);
                 // Expected to return the shell's exit status, 3 here.
                 int rc = runShellOnTty("sh", "exit 3", 0, 1);
                 return rc < 0 ? 101 : rc;
               },
               10000)
        .code();
  };
  EXPECT_EQ(onTerminal(false), 3);
  EXPECT_EQ(onTerminal(true), 101) << "no status exists while children are reaped";
  ::close(master);
  EXPECT_EQ(runShellOnTty(nullptr, "true", 0, 0), -1);
}

TEST(LockFiles, AnotherProcessHoldingTheLockIsRefused) {
  TempDir tmp;
  std::string lock = tmp.file("conn.lock");
  // ready carries the child's lock result ('L' locked, 'E' error); release makes the child wait
  // until the parent closes the write end, when its read sees end of file.
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    ::close(release[1]); // the parent's close is the signal to leave
    int fd = openAndLock(lock.c_str(), 0644);
    char byte = fd >= 0 ? 'L' : 'E';
    if (::write(ready[1], &byte, 1) != 1)
      ::_exit(2);
    char wait;
    if (::read(release[0], &wait, 1) < 0)
      ::_exit(3);
    ::_exit(0);
  }
  EXPECT_EQ(readWithTimeout(ready[0], 1, 5000), "L");
  // -5 is the refusal while another process holds the lock; after waitpid the child has exited, so
  // the lock is free for the next open.
  EXPECT_EQ(openAndLock(lock.c_str(), 0644), -5);
  ::close(release[1]);
  int status = 0;
  ::waitpid(holder, &status, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  ::close(release[0]);

  int fd = openAndLock(lock.c_str(), 0644);
  ASSERT_GE(fd, 0);
  // The file is removed beforehand, so the unlink inside unlockCloseAndUnlink fails with -8 while
  // the descriptor is still closed.
  ASSERT_EQ(::unlink(lock.c_str()), 0);
  EXPECT_EQ(unlockCloseAndUnlink(fd, lock.c_str()), -8);
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "closed even though the removal failed";

  // A null path gives -1, a missing directory -2, an invalid descriptor -7.
  EXPECT_EQ(openAndLock(nullptr, 0644), -1);
  EXPECT_EQ(openAndLock(tmp.file("no/dir/x.lock").c_str(), 0644), -2);
  EXPECT_EQ(unlockAndClose(-1), -7);
  int again = openAndLock(lock.c_str(), 0644);
  ASSERT_GE(again, 0);
  EXPECT_EQ(unlockCloseAndUnlink(again, lock.c_str()), 0);
  EXPECT_EQ(fileExists(lock.c_str()), 0);
}

// A predicate answering 1 for every file; in the table it turns the owner mismatch from -3 into
// -5.
int refuseAll(const struct stat *) { return 1; }

TEST(FileChecks, OwnerAndModeTable) {
  TempDir tmp;
  std::string file = tmp.file("f");
  ASSERT_TRUE(writeFileText(file, "x"));
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // One more than the real owner, so it can never match.
  uid_t other = st.st_uid + 1;
  struct Case {
    const char *path;
    int flags;
    uid_t uid;
    gid_t gid;
    mode_t bits;
    FileStatPredicate predicate;
    int want;
  } cases[] = {
      {nullptr, 1, st.st_uid, st.st_gid, 0, nullptr, -2},
      {"", 1, st.st_uid, st.st_gid, 0, nullptr, -2},
      {"/no/such/file", 1, st.st_uid, st.st_gid, 0, nullptr, -1},
      {file.c_str(), 1, other, st.st_gid, 0, refuseAll, -5},
      {file.c_str(), 1, other, st.st_gid, 0, nullptr, -3},
      {file.c_str(), 3, st.st_uid, st.st_gid + 1, 0, nullptr, -4},
      {file.c_str(), 4, st.st_uid, st.st_gid, 0644, nullptr, -5},
      {file.c_str(), 7, st.st_uid, st.st_gid, 0640, nullptr, 0},
  };
  // By the table: null or empty path -2, missing file -1, wrong owner -3, wrong group with flags 3
  // -4, bits 0644 against a 0640 file with flags 4 -5, all matching with flags 7 gives 0.
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << (c.path ? c.path : "NULL") << " flags " << c.flags);
    EXPECT_EQ(checkFileOwnerAndMode(c.path, c.flags, c.uid, c.gid, c.bits, c.predicate), c.want);
  }
  EXPECT_EQ(isDirectory(tmp.path().c_str()), 1);
  EXPECT_EQ(isDirectory(file.c_str()), 0);
  ASSERT_EQ(::symlink(file.c_str(), tmp.file("link").c_str()), 0);
  EXPECT_EQ(isSymlink(tmp.file("link").c_str()), 1);
  EXPECT_EQ(isSymlink(file.c_str()), 0);
  EXPECT_EQ(getFileInode(file.c_str()), static_cast<long long>(st.st_ino));
  EXPECT_EQ(getFileInode(""), -1);
}

TEST(Users, CurrentUserNameWithAndWithoutBuffer) {
  char small[3];
  std::memset(small, 'z', sizeof small);
  // A 3-byte buffer takes at most 2 characters plus the terminator; the result is compared with
  // the first 2 characters of the name from the call without a buffer.
  getCurrentUserName(small, sizeof small);
  const char *own = getCurrentUserName(nullptr, 0);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(std::string(small), std::string(own).substr(0, 2));
  EXPECT_EQ(chownToServiceAccount(nullptr), -1);
}

} // namespace
