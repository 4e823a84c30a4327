// connector/connector_log.h — the connector's own wrappers around the error log.
//
// Entries carry the program name "Orvanta Tolvasen Connector" and no user name.
// A code of 0 or more is written only while debugMode is not 0; a negative code
// always. The format is printf-checked.
#pragma once

#include <cstdarg>

constexpr char kConnectorProgramName[] = "Orvanta Tolvasen Connector";

/// Writes one entry (see above). Safe from any thread.
void logConnectorError(int code, const char *functionName, const char *text);
/// printf-style form of logConnectorError; formats only when it will write.
void logConnectorErrorF(int code, const char *functionName, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
/// Logs the text and "unrecoverable error", then ends the process through the
/// shutdown sequence with the code (when negative, else -1) as its status.
[[noreturn]] void fatalConnectorError(int code, const char *functionName, const char *text);

#define CONN_LOG(code, ...) logConnectorErrorF((code), __func__, __VA_ARGS__)
#define CONN_TRACE(level, code, ...)                                                               \
  do {                                                                                             \
    if (getDebugMode() > (level))                                                                  \
      logConnectorErrorF((code), __func__, __VA_ARGS__);                                           \
  } while (0)
