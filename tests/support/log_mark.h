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
