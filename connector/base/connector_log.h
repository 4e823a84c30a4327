// connector/base/connector_log.h — the connector's own wrappers around the error
// log, and the connector's log file (its directory, opening and rotation).
// Logging never ends the process; the fatal path is fatalConnectorError in
// connector/base/process_state.h.
//
// Entries carry the program name "Orvanta Tolvasen Connector" and no user name.
// A code of 0 or more is written only while debugMode is not 0; a negative code
// always. The format is printf-checked.
#pragma once

#include <cstdarg>

#include "utils/common/error_log.h" // getDebugMode

constexpr char kConnectorProgramName[] = "Orvanta Tolvasen Connector";

/// Writes one entry (see above). Safe from any thread.
void logConnectorError(int code, const char *functionName, const char *text);
/// printf-style form of logConnectorError; formats only when it will write.
void logConnectorErrorF(int code, const char *functionName, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
#define CONN_LOG(code, ...) logConnectorErrorF((code), __func__, __VA_ARGS__)
#define CONN_TRACE(level, code, ...)                                                               \
  do {                                                                                             \
    if (getDebugMode() > (level))                                                                  \
      logConnectorErrorF((code), __func__, __VA_ARGS__);                                           \
  } while (0)

/// The log directory the first pass found; null means the default "/var/log/",
/// "-" means standard error. The text is copied.
void setLogDirectory(const char *directory);
const char *getLogDirectory();
/// Opens the error log from the log directory (start-up, before the
/// configuration is read). Returns what initErrorLog returns.
int initLogDirectory();
/// Opens the error log in directory; null or empty means standard error.
int openConnectorLog(const char *directory);
/// Closes, shifts and reopens the log; tells the other writers of the shared
/// log to reopen it; retries a failed rotation up to 2000 times 5 ms apart.
/// Returns 1 when a rotation succeeded, else 0.
int rotateConnectorLog();
void closeConnectorLog();
