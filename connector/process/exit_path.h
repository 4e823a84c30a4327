// connector/process/exit_path.h — the one shutdown sequence, the exit line and
// the signal reactions. The run state it reads and sets (shutdownFlag,
// exitStatus, listenSocket) lives in connector/base/process_state.h.
//
// Every end of the process goes through cleanupForExit. It may be entered from
// any thread; cleanupMutex (recursive, created at start-up) lets one thread run
// it at a time, and the same thread may enter it again. The process ends with
// _exit once stdio and the log are flushed, so no static destructor runs while
// detached threads still work.
#pragma once

#include <cstdint>

/// The shutdown sequence. With exitNow non-zero it ends the process with
/// status and does not return; otherwise it returns after the clean-up.
void cleanupForExit(int exitNow, int status);

/// The exit reason word of the exit line for a status ("normal", "failure"...).
const char *exitReasonFor(int status);
/// Prints "exit:<reason> <status>" on stdout, only in per-user mode while
/// stdout is open. Flushes.
void printExitReason(int status);
/// Whether the shutdown sequence has put standard output on /dev/null.
bool isStandardOutputClosed();

/// What a signal does to this process, given the state that decides it.
enum SignalReaction : int {
  SIGNAL_REACTION_NONE = 0,   // ignored
  SIGNAL_REACTION_EXIT,       // log -1486, shutdown sequence, status -1486
  SIGNAL_REACTION_RELOAD,     // reload the configuration
  SIGNAL_REACTION_LOG_ONLY,   // SIGPIPE: log -1486 and go on
  SIGNAL_REACTION_POWER_EXIT, // log -1486, exit(1) without the sequence
};
/// The reaction to sig for a connector of connectorType in runMode with the
/// connectToQEV flag; fault tells a fault raised by the kernel (SIGFPE only).
SignalReaction signalReactionFor(int sig, int connectorType, int runMode, int connectToQEV,
                                 bool fault);
/// Runs the reaction to sig for the current state. Called by the signal thread
/// for process-directed signals and by the fault handler (fault true).
void SigCatch(int sig) noexcept;
void SigCatchFault(int sig, bool fault) noexcept;
