// utils/common/os_utils.cpp — see os_utils.h.
#include "utils/common/os_utils.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <mutex>
#include <poll.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "utils/common/clock.h"
#include "utils/common/signals.h"

extern char **environ;

namespace {

std::atomic<pid_t> lastShellChild{0};

// Closes every descriptor from `from` up. close_range does it in one call even
// with a huge descriptor limit; the loop is the fallback of older kernels.
void closeFrom(int from) {
  if (::close_range(static_cast<unsigned>(from), ~0u, 0) == 0)
    return;
  long max = ::sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 65536)
    max = 65536;
  for (int fd = from; fd < max; ++fd)
    ::close(fd);
}

// Puts /dev/null on every one of descriptors 0..2 that is not open, or on all
// of them with `all`. Async-signal-safe: also used in forked children.
void nullStandardDescriptors(bool all) {
  int null = ::open("/dev/null", O_RDWR);
  if (null < 0)
    return;
  for (int fd = 0; fd <= 2; ++fd)
    if (fd != null && (all || ::fcntl(fd, F_GETFD) == -1))
      ::dup2(null, fd);
  if (null > 2)
    ::close(null);
}

// SIGINT and SIGQUIT ignored and SIGCHLD blocked around a child's start, and
// put back afterwards.
struct ChildSignalGuard {
  struct sigaction oldInt {};
  struct sigaction oldQuit {};
  sigset_t oldMask{};
  bool ok = false;

  ChildSignalGuard() {
    struct sigaction ignore {};
    sigemptyset(&ignore.sa_mask);
    ignore.sa_handler = SIG_IGN;
    if (::sigaction(SIGINT, &ignore, &oldInt) != 0)
      return;
    if (::sigaction(SIGQUIT, &ignore, &oldQuit) != 0) {
      ::sigaction(SIGINT, &oldInt, nullptr);
      return;
    }
    sigset_t child;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    if (::pthread_sigmask(SIG_BLOCK, &child, &oldMask) != 0) {
      ::sigaction(SIGINT, &oldInt, nullptr);
      ::sigaction(SIGQUIT, &oldQuit, nullptr);
      return;
    }
    ok = true;
  }
  // Async-signal-safe; the child calls it before exec.
  bool restore() const {
    bool done = ::sigaction(SIGINT, &oldInt, nullptr) == 0;
    done = ::sigaction(SIGQUIT, &oldQuit, nullptr) == 0 && done;
    return ::sigprocmask(SIG_SETMASK, &oldMask, nullptr) == 0 && done;
  }
  ~ChildSignalGuard() {
    if (ok)
      restore();
  }
  ChildSignalGuard(const ChildSignalGuard &) = delete;
  ChildSignalGuard &operator=(const ChildSignalGuard &) = delete;
};
} // namespace

regex_t *compileRegex(regex_t *regexBuffer, const char *pattern) {
  if (regexBuffer == nullptr || pattern == nullptr)
    return nullptr;
  std::memset(regexBuffer, 0, sizeof *regexBuffer);
  if (::regcomp(regexBuffer, pattern, REG_EXTENDED | REG_NOSUB) != 0)
    return nullptr;
  return regexBuffer;
}

int execRegex(const regex_t *regex, const char *text) {
  if (regex == nullptr || text == nullptr)
    return 0;
  return ::regexec(regex, text, 0, nullptr, 0) == 0 ? 1 : 0;
}

int regexMatches(const char *text, const char *pattern) {
  regex_t re;
  if (text == nullptr || compileRegex(&re, pattern) == nullptr)
    return 0;
  int match = execRegex(&re, text);
  ::regfree(&re);
  return match;
}

int isPtyName(const char *name) {
  if (name == nullptr)
    return 0;
  return regexMatches(name, "/tty[pqrstuvwxyzabcde][0123456789abcdef]");
}

int isTtyPath(const char *path, int openFlags) {
  if (path == nullptr) {
    errno = EBADF;
    return 0;
  }
  // O_NOCTTY: the daemon leads its session, and opening a terminal must not
  // make it the controlling one (a hangup would then reach us).
  int fd = timedOpen(path, openFlags | O_NOCTTY, 0, 5);
  if (fd < 0)
    return 0;
  int tty = timedIsatty(fd, 2);
  ::close(fd);
  if (tty == 0)
    errno = ENOTTY;
  return tty;
}

int isTerminalDevice(const char *path) {
  if (path == nullptr)
    return 0;
  int fd = timedOpen(path, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0, 5);
  if (fd < 0)
    return 0;
  struct termios attributes {};
  int rc = timedIoctl(fd, TCGETS, &attributes, 3);
  ::close(fd);
  return rc == 0 ? 1 : 0;
}

const char *getTtyName(int fd) {
  thread_local char name[256];
  if (::ttyname_r(fd, name, sizeof name) != 0)
    name[0] = '\0';
  return name;
}

long long getFileInode(const char *path) {
  struct stat st {};
  if (path == nullptr || path[0] == '\0' || ::stat(path, &st) != 0)
    return -1;
  return static_cast<long long>(st.st_ino);
}

int fileExists(const char *path) {
  struct stat st {};
  return path != nullptr && ::stat(path, &st) == 0 ? 1 : 0;
}

int isDirectory(const char *path) {
  struct stat st {};
  if (path == nullptr || path[0] == '\0' || ::stat(path, &st) != 0)
    return 0;
  return S_ISDIR(st.st_mode) ? 1 : 0;
}

int isSymlink(const char *path) {
  struct stat st {};
  if (path == nullptr || path[0] == '\0' || ::lstat(path, &st) != 0)
    return 0;
  return S_ISLNK(st.st_mode) ? 1 : 0;
}

int makeOwnedDir(const char *path, mode_t mode, uid_t uid, gid_t gid) {
  if (path == nullptr || path[0] == '\0')
    return 0;
  if (::mkdir(path, mode) != 0 && errno != EEXIST)
    return 0;
  return ::chown(path, uid, gid) == 0 ? 1 : 0;
}

int checkFileOwnerAndMode(const char *path, int flags, uid_t uid, gid_t gid, mode_t modeBits,
                          FileStatPredicate predicate) {
  if (path == nullptr || path[0] == '\0')
    return -2;
  struct stat st {};
  if (::stat(path, &st) != 0)
    return -1;
  if (predicate != nullptr && predicate(&st) != 0)
    return -5;
  if ((flags & 1) != 0 && st.st_uid != uid)
    return -3;
  if ((flags & 2) != 0 && st.st_gid != gid)
    return -4;
  if ((flags & 4) != 0 && (st.st_mode & modeBits) != modeBits)
    return -5;
  return 0;
}

void sleepTenths(int n) { sleepMs(n <= 0 ? 1 : n * 100); }

int daemonize(int closeDescriptors) {
  // Anything still buffered would otherwise be written twice, by both sides.
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0)
    return -1;
  if (pid > 0)
    ::_exit(0); // no static destructor or atexit handler of the parent runs
  ::setsid();
  if (::chdir("/") != 0) {
    // Staying in the old directory only keeps it busy.
  }
  // Not 0: files created without an explicit mode must not become
  // world-writable (the data directory holds the key and the trusted CAs).
  ::umask(022);
  if (closeDescriptors != 0)
    closeFrom(3);
  nullStandardDescriptors(true);
  return 0;
}

int runShellOnTty(const char *programName, const char *command, int asRealUser,
                  int newProcessGroup) {
  if (programName == nullptr || command == nullptr)
    return -1;
  uid_t uid = asRealUser != 0 ? ::getuid() : 0;
  gid_t gid = asRealUser != 0 ? ::getgid() : 0;
  std::fflush(stdout);
  ChildSignalGuard guard;
  if (!guard.ok)
    return -1;
  char ttyPath[256];
  if (::ttyname_r(STDIN_FILENO, ttyPath, sizeof ttyPath) != 0)
    std::snprintf(ttyPath, sizeof ttyPath, "/dev/tty");
  int tty = timedOpen(ttyPath, O_RDWR, 0, 5);
  if (tty < 0)
    return -1;
  bool dropGroups = ::geteuid() == 0;
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(tty);
    return -1;
  }
  if (pid == 0) {
    // Child: async-signal-safe calls only.
    if (newProcessGroup != 0)
      ::setpgid(0, 0);
    for (int fd = 0; fd <= 2; ++fd)
      if (::dup2(tty, fd) < 0)
        ::_exit(127);
    if (tty > 2)
      ::close(tty);
    closeFrom(3);
    // Groups first: once the user id is dropped they can no longer change.
    if (dropGroups && ::setgroups(1, &gid) != 0)
      ::_exit(127);
    if (::setgid(gid) != 0 || ::setuid(uid) != 0)
      ::_exit(127);
    if (!guard.restore())
      ::_exit(127);
    ::execl("/bin/sh", programName, "-c", command, static_cast<char *>(nullptr));
    ::_exit(127);
  }
  lastShellChild.store(pid);
  ::close(tty);
  int status = 0;
  pid_t done;
  do {
    done = ::waitpid(pid, &status, 0);
  } while (done < 0 && errno == EINTR);
  if (done != pid || !WIFEXITED(status))
    return -1;
  return WEXITSTATUS(status);
}

int runShellOnTtyAsUser(const char *programName, const char *command) {
  return runShellOnTty(programName, command, 1, 0);
}

int spawnDetached(const char *path, char *const argv[]) {
  if (path == nullptr || argv == nullptr || path[0] == '\0')
    return -1;
  ChildSignalGuard guard;
  if (!guard.ok)
    return -1;
  pid_t pid = ::fork();
  if (pid < 0)
    return -1;
  if (pid == 0) {
    // Child: async-signal-safe calls only.
    ::setsid();
    if (::chdir("/") != 0)
      ::_exit(127);
    ::umask(022);
    closeFrom(3);
    // The program must find 0..2 open, or its first file would become its
    // standard output.
    nullStandardDescriptors(true);
    if (!guard.restore())
      ::_exit(127);
    ::execve(path, argv, environ);
    ::_exit(127);
  }
  return 0;
}

int fcntlLock(int fd, int command, short type, off_t start, short whence, off_t length) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = whence;
  lock.l_start = start;
  lock.l_len = length;
  return ::fcntl(fd, command, &lock);
}

int openAndLock(const char *path, mode_t mode) {
  if (path == nullptr || path[0] == '\0')
    return -1;
  int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0)
    return -2;
  if (fcntlLock(fd, F_SETLK, F_WRLCK, 0, SEEK_SET, 0) != 0) {
    int err = errno;
    ::close(fd);
    return err == EINTR ? -4 : -5;
  }
  return fd;
}

int unlockAndClose(int fd) {
  if (fd < 0)
    return -7;
  int rc = fcntlLock(fd, F_SETLK, F_UNLCK, 0, SEEK_SET, 0);
  int err = errno;
  ::close(fd);
  if (rc != 0)
    return err == EINTR ? -6 : -7;
  return 0;
}

int unlockCloseAndUnlink(int fd, const char *path) {
  if (int rc = unlockAndClose(fd); rc != 0)
    return rc;
  if (path == nullptr || ::unlink(path) != 0)
    return -8;
  return 0;
}
