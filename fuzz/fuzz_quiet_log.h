// fuzz/fuzz_quiet_log.h — points the error log at /dev/null for a fuzzing
// run: the harnesses feed bad input on purpose, and every refusal is logged.
#pragma once

#include <cstdlib>
#include <string>
#include <unistd.h>

#include "utils/common/error_log.h"

inline void quietErrorLogForFuzzing() {
  char dir[] = "/tmp/connector-fuzz-XXXXXX";
  if (::mkdtemp(dir) == nullptr)
    return;
  std::string log = std::string(dir) + "/Tolvasen.log";
  if (::symlink("/dev/null", log.c_str()) == 0)
    initErrorLog(dir);
  // The open stream is all the log needs; leave nothing behind in /tmp.
  ::unlink(log.c_str());
  ::rmdir(dir);
}
