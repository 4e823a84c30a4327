/*
 * Writes the connector's entries to the shared error log and manages the log file's directory,
 * opening and rotation. Entries with a code of 0 or more are dropped unless debug mode is on. The
 * directory text is stored under a mutex by setLogDirectory and read by getLogDirectory and
 * initLogDirectory. initLogDirectory falls back to "/var/log/", maps "-" to standard error, and
 * passes the result to openConnectorLog. rotateConnectorLog cycles the log, tells two named
 * services to reopen it, and retries failed cycles.
 */
#include "connector/base/connector_log.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "utils/common/clock.h"
#include "utils/common/error_log.h"
#include "utils/messaging/service_control.h"

namespace {
// logDirectoryMutex: guards the log directory text.
std::mutex &logDirectoryMutex() {
  static auto *m = new std::mutex; // never destroyed
  return *m;
}
// Holds at most 1023 characters plus the terminator; a longer path is cut by the snprintf in
// setLogDirectory.
char logDirectory[1024] = {};
// Keeps "never set", which getLogDirectory reports as null, apart from a set empty text.
bool logDirectorySet = false;

} // namespace

void logConnectorError(int code, const char *functionName, const char *text) {
  if (code >= 0 && getDebugMode() == 0)
    return;
  writeErrorLog(kConnectorProgramName, functionName, nullptr, text, code);
}

void logConnectorErrorF(int code, const char *functionName, const char *fmt, ...) {
  // The filter runs before formatting, so a dropped entry costs no vsnprintf; text past 1023
  // characters is cut.
  if (code >= 0 && getDebugMode() == 0)
    return;
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  writeErrorLog(kConnectorProgramName, functionName, nullptr, text, code);
}

void setLogDirectory(const char *directory) {
  std::lock_guard lock(logDirectoryMutex());
  std::memset(logDirectory, 0, sizeof logDirectory);
  logDirectorySet = directory != nullptr;
  if (directory != nullptr)
    std::snprintf(logDirectory, sizeof logDirectory, "%s", directory);
}

const char *getLogDirectory() {
  std::lock_guard lock(logDirectoryMutex());
  return logDirectorySet ? logDirectory : nullptr;
}

int initLogDirectory() {
  char directory[1024];
  {
    std::lock_guard lock(logDirectoryMutex());
    // The directory is copied under the lock so that the open below runs without holding it.
    std::snprintf(directory, sizeof directory, "%s", logDirectorySet ? logDirectory : "/var/log/");
  }
  if (std::strcmp(directory, "-") == 0)
    return openConnectorLog(nullptr);
  return openConnectorLog(directory);
}

int openConnectorLog(const char *directory) {
  if (directory == nullptr || directory[0] == '\0')
    return initErrorLog(nullptr);
  // initErrorLog trims trailing slashes in place: give it a copy.
  char copy[1024];
  std::snprintf(copy, sizeof copy, "%s", directory);
  return initErrorLog(copy);
}

int rotateConnectorLog() {
  // A result of 0 means the cycle failed. The loop then retries up to 2000 times with 5 ms sleeps,
  // so it waits about 10 s at most.
  int result = cycleErrorLog(1, 0);
  NotifyServiceResetErrorLog("OrvantaRCController");
  NotifyServiceResetErrorLog("OrvantaRCConnectToQEVConnector");
  for (int attempt = 0; result == 0 && attempt < 2000; ++attempt) {
    result = cycleErrorLog(1, 0);
    if (result == 0)
      sleepMs(5);
  }
  return result;
}

void closeConnectorLog() { closeErrorLog(); }
