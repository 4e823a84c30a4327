/*
 * Filters connector log entries by code and debug mode, writes the rest to the shared error log
 * under the connector's program name, and ends the process on a fatal error.
 */
#include "connector/connector_log.h"

#include <cstdio>

#include "connector/exit_path.h"
#include "utils/common/error_log.h"

void logConnectorError(int code, const char *functionName, const char *text) {
  if (code >= 0 && getDebugMode() == 0)
    return;
  writeErrorLog(kConnectorProgramName, functionName, nullptr, text, code);
}

void logConnectorErrorF(int code, const char *functionName, const char *fmt, ...) {
  if (code >= 0 && getDebugMode() == 0)
    return;
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  // Text longer than 1023 characters is cut short, and the buffer still ends with a terminator.
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  writeErrorLog(kConnectorProgramName, functionName, nullptr, text, code);
}

void fatalConnectorError(int code, const char *functionName, const char *text) {
  logConnectorError(code, functionName, text);
  logConnectorError(code, functionName, "unrecoverable error");
  cleanupForExit(1, code < 0 ? code : -1);
  __builtin_unreachable();
}
