// tests/support/files.cpp — see files.h.
#include "support/files.h"

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

TempDir::TempDir() {
  const char *base = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp, so with TMPDIR=/var/tmp the pattern becomes
  // /var/tmp/connector-test-XXXXXX.
  std::string pattern =
      std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/connector-test-XXXXXX";
  // mkdtemp rewrites the trailing XXXXXX in place, so the pattern is copied into a writable,
  // null-terminated buffer.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    // Every later path would name a file under "/": stop here instead.
    std::perror("TempDir: mkdtemp");
    std::abort();
  }
  path_ = buf.data();
}

TempDir::~TempDir() {
  if (path_.empty())
    return;
  std::error_code ignored;
  // The error_code overload reports failures instead of throwing them, so a destructor never
  // throws here.
  std::filesystem::remove_all(path_, ignored);
}

namespace {
struct ExitRemovals {
  std::mutex mutex;
  pid_t owner = 0;
  std::vector<std::string> dirs;
};
ExitRemovals &exitRemovals() {
  // Allocated and never freed, so no static destructor can end its life before
  // removeRegisteredDirs reads it at exit.
  static auto *removals = new ExitRemovals; // read by the exit handler
  return *removals;
}
void removeRegisteredDirs() {
  ExitRemovals &r = exitRemovals();
  std::lock_guard lock(r.mutex);
  // A forked child inherits both the registered handler and this list, so the pid recorded at
  // registration is what tells the two processes apart.
  if (::getpid() != r.owner)
    return; // a forked child's exit leaves the parent's files alone
  for (const std::string &dir : r.dirs) {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  r.dirs.clear();
}
} // namespace

void removeAtExit(const std::string &dir) {
  ExitRemovals &r = exitRemovals();
  std::lock_guard lock(r.mutex);
  // An owner of 0 marks the first call: only then is the handler registered, so later calls just
  // add to the list.
  if (r.owner == 0) {
    r.owner = ::getpid();
    std::atexit(removeRegisteredDirs);
  }
  r.dirs.push_back(dir);
}

std::string readFileText(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return "";
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool writeFileText(const std::string &path, const std::string &text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd == -1)
    return false;
  // A single write call: a short write counts as failure and is not retried.
  bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
  ::close(fd);
  return ok;
}

bool fileExists(const std::string &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

int openDescriptors() {
  int count = 0;
  DIR *dir = ::opendir("/proc/self/fd");
  // Every entry readdir yields is counted, "." and ".." among them; when opendir fails the result
  // is 0.
  while (dir != nullptr && ::readdir(dir) != nullptr)
    ++count;
  if (dir != nullptr)
    ::closedir(dir);
  return count;
}
