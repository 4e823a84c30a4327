// tests/support/log_mark.h — the error log read back from a file of the
// test's own (defined in tls_test_env.cpp).
#pragma once

#include <string>

/// Opens the error log once per process in a directory of its own, and gives
/// the text that later entries add. Each LogMark reads from where it was made.
struct LogMark {
  long offset;
  LogMark();
  /// Everything written to the log since the mark was made.
  std::string text() const;
};

/// Moves the clock of the log's repeat limits an hour on, past any of their
/// windows: entries that earlier tests in this process wrote (or an earlier
/// run of the same test, repeated) no longer count against the entries a
/// test looks for. The clock stays moved; it only ever moves forward.
void startLogLimitsAfresh();
