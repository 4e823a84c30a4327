#include "utils/common/runtime_settings.h"
// tests/support/runtime_fixtures.h — small fixtures for the runtime tests: an environment variable
// guard, and a child process whose end is awaited with a bound.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>

#include "support/files.h"

/// Sets (or with a null value unsets) an environment variable and puts the
/// old value back on destruction.
class EnvGuard {
public:
  EnvGuard(const char *name, const char *value);
  ~EnvGuard();
  EnvGuard(const EnvGuard &) = delete;
  EnvGuard &operator=(const EnvGuard &) = delete;

private:
  std::string name_;
  std::string old_;
  bool had_;
};

/// Runs body in a forked child and returns its exit status (0..255), -1 when
/// a signal ended it, or -2 when it did not end within timeoutMs (it is then
/// killed). The child ends with _exit(body()).
int runInChild(const std::function<int()> &body, int timeoutMs);

/// Reads from fd until want bytes arrived or timeoutMs passed; returns them.
std::string readWithTimeout(int fd, size_t want, int timeoutMs);

/// Settings as a test sets them: "section/key" (or the bare key at the top
/// level) -> value. fakeSettingsReader serves them to the runtime's settings
/// read (setSettingsTextReaderForTest); an absent key reads as absent.
std::map<std::string, std::string> &fakeSettings();
int fakeSettingsReader(const char *section, const char *key, char *buffer, size_t size);
