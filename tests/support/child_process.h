// tests/support/child_process.h — runs a piece of test code in a forked child
// and collects its exit status and what it wrote on stdout and stderr.
//
// For code that ends the process (the exit path, fatal errors, signals) or
// that changes process-wide state a test must not keep (signal masks and
// handlers). The child ends with the body's result as its status (0 for a
// body that returns nothing).
#pragma once

#include <functional>
#include <string>
#include <type_traits>

struct ChildResult {
  bool exited = false;   // ended through exit/_exit (else killed or timed out)
  int status = -1;       // the exit status, 0..255, when exited
  int signal = 0;        // the signal that ended it, when not exited
  bool timedOut = false; // killed after the time limit
  std::string out;       // everything written on stdout
  std::string err;       // everything written on stderr

  /// The exit status; -1 when a signal ended the child, -2 on time-out.
  int code() const { return timedOut ? -2 : exited ? status : -1; }
};

/// Forks, runs body in the child with stdout and stderr on pipes, and waits
/// at most timeoutMs for it to end (then kills it).
ChildResult runChildBody(const std::function<int()> &body, int timeoutMs);

/// runChildBody for a body that returns an exit status or nothing.
template <class Body> ChildResult runInChild(Body &&body, int timeoutMs = 20000) {
  return runChildBody(
      [&]() -> int {
        if constexpr (std::is_void_v<std::invoke_result_t<Body &>>) {
          body();
          return 0;
        } else {
          return body();
        }
      },
      timeoutMs);
}
