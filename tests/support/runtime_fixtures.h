// tests/support/runtime_fixtures.h — small fixtures for the runtime tests: an
// environment variable guard, reads with a bound and fake settings.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>

#include "support/child_process.h"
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

/// Reads from fd until want bytes arrived or timeoutMs passed; returns them.
std::string readWithTimeout(int fd, size_t want, int timeoutMs);

/// Settings as a test sets them: "section/key" (or the bare key at the top
/// level) -> value. fakeSettingsReader serves them to the runtime's settings
/// read (setSettingsTextReaderForTest); an absent key reads as absent.
std::map<std::string, std::string> &fakeSettings();
int fakeSettingsReader(const char *section, const char *key, char *buffer, size_t size);
