// tests/support/runtime_fixtures.cpp — see runtime_fixtures.h.
#include "support/runtime_fixtures.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

// The old value is copied into old_ because a later setenv may invalidate the pointer that getenv
// returned. had_ keeps an unset variable apart from an empty one.
EnvGuard::EnvGuard(const char *name, const char *value) : name_(name) {
  const char *old = std::getenv(name);
  had_ = old != nullptr;
  if (had_)
    old_ = old;
  if (value != nullptr)
    ::setenv(name, value, 1);
  else
    ::unsetenv(name);
}

EnvGuard::~EnvGuard() {
  if (had_)
    ::setenv(name_.c_str(), old_.c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

// Each read asks for at most the bytes still wanted, so nothing past |want| is taken from fd. A
// poll that times out loops back to the deadline check. End-of-stream or an error returns the
// partial text.
std::string readWithTimeout(int fd, size_t want, int timeoutMs) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (got.size() < want) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0)
      break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0)
      continue;
    char buf[512];
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, want - got.size()));
    if (n <= 0)
      break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// A function-local static gives one map per process, made on first use. Its entries stay until a
// test removes them.
std::map<std::string, std::string> &fakeSettings() {
  static std::map<std::string, std::string> settings;
  return settings;
}

// The lookup key is "section/key", or the bare key when section is null or empty. For example,
// "net" and "port" look up "net/port". A hit zero-fills the buffer, copies at most size-1 bytes
// and returns 1. A miss returns 0 and leaves the buffer untouched.
int fakeSettingsReader(const char *section, const char *key, char *buffer, size_t size) {
  std::string name = (section != nullptr && section[0] != '\0') ? std::string(section) + "/" : "";
  auto it = fakeSettings().find(name + key);
  if (it == fakeSettings().end())
    return 0;
  std::memset(buffer, 0, size);
  std::strncpy(buffer, it->second.c_str(), size - 1);
  return 1;
}
