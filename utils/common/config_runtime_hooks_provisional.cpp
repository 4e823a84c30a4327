// utils/common/config_runtime_hooks_provisional.cpp — stand-ins for the run
// mode, the configuration file path, the data directory and the system log
// until the identity, paths and system-log modules land. They keep the values
// that the configuration code reads back (run mode, configuration path, data
// directory) and write no system-log record: the event is logged to the error
// log instead, so it is not lost.
//
// XXX: remove each definition once its owning module defines it.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "utils/common/config_runtime_hooks.h"
#include "utils/common/error_log.h"

namespace {
std::atomic<int> runMode{0};
// valueMutex: guards configPath and dataDir.
std::mutex &valueMutex() {
  static auto *m = new std::mutex; // never destroyed
  return *m;
}
char configPath[512] = {};
char dataDir[512] = {};

void storeValue(char (&store)[512], const char *text, size_t length) {
  if (text == nullptr)
    return;
  std::lock_guard lock(valueMutex());
  std::memset(store, 0, sizeof store);
  if (length <= 1)
    return;
  size_t n = strnlen(text, std::min(length - 1, sizeof store - 1));
  std::memcpy(store, text, n);
}
} // namespace

void setRunMode(int mode) { runMode.store(mode, std::memory_order_relaxed); }
int getRunMode() { return runMode.load(std::memory_order_relaxed); }

void setConfigFilePath(const char *path, size_t length) { storeValue(configPath, path, length); }

void getConfigFilePath(char *buffer, size_t size) {
  std::lock_guard lock(valueMutex());
  if (configPath[0] == '\0') {
    if (getRunMode() == 0) {
      std::snprintf(configPath, sizeof configPath, "/etc/Orvanta/Kestil.conf");
    } else {
      const char *home = std::getenv("HOME");
      if (home == nullptr || std::strlen(home) <= 1)
        home = "";
      std::snprintf(configPath, sizeof configPath, "%.480s/.Orvanta/Kestil.conf", home);
    }
  }
  if (buffer == nullptr || size == 0)
    return;
  std::memset(buffer, 0, size);
  std::snprintf(buffer, size, "%s", configPath);
}

void setDataDir(const char *path, size_t length) { storeValue(dataDir, path, length); }

void setSystemLogServer(const char *, size_t) {}

void generateDatadirFilename(const char *name, char *buffer, size_t size) {
  if (buffer == nullptr || size == 0)
    return;
  std::lock_guard lock(valueMutex());
  std::memset(buffer, 0, size);
  const char *dir = dataDir[0] != '\0' ? dataDir : "/usr/lib/Orvanta/Kestil/orvanta_data";
  std::snprintf(buffer, size, "%s/%s", dir, name != nullptr ? name : "");
}

void WriteEventToSystemLog(const char *source, int, int, int eventId, const char *message, int,
                           const char *, const char *, const char *, const char *) {
  logMessage("WriteEventToSystemLog", eventId, "%s: %s", source != nullptr ? source : "",
             message != nullptr ? message : "");
}
