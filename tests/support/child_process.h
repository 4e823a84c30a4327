// tests/support/child_process.h — runs a piece of test code in a forked child
// and collects its exit status and what it wrote on stdout and stderr.
//
// For code that ends the process (the exit path, fatal errors, signals) or
// that changes process-wide state a test must not keep (signal masks and
// handlers). The child ends with status 0 when the body returns.
#pragma once

#include <functional>
#include <string>

struct ChildResult {
  bool exited = false;   // ended through exit/_exit (else killed or timed out)
  int status = -1;       // the exit status, 0..255, when exited
  int signal = 0;        // the signal that ended it, when not exited
  bool timedOut = false; // killed after the time limit
  std::string out;       // everything written on stdout
  std::string err;       // everything written on stderr
};

/// Forks, runs body in the child with stdout and stderr on pipes, and waits
/// at most timeoutMs for it to end (then kills it).
ChildResult runInChild(const std::function<void()> &body, int timeoutMs = 20000);
