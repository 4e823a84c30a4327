// connector/exit_path.h — the one shutdown sequence, the exit line, the signal
// reactions and the connector's log file, plus the process-wide run state
// (shutdownFlag, exitStatus, listenSocket).
//
// shutdownFlag is set once by the shutdown sequence and never cleared; every
// loop polls it. exitStatus holds the code with which the last tunnel ended.
// Both are relaxed atomics: one thread writes, others poll.
//
// Every end of the process goes through cleanupForExit. It may be entered from
// any thread; cleanupMutex (recursive, created at start-up) lets one thread run
// it at a time, and the same thread may enter it again. The process ends with
// _exit once stdio and the log are flushed, so no static destructor runs while
// detached threads still work.
#pragma once

#include <cstdint>

int getShutdownFlag();
void setShutdownFlag(int value);
int getExitStatus();
void setExitStatus(int status);

/// The shutdown sequence. With exitNow non-zero it ends the process with
/// status and does not return; otherwise it returns after the clean-up.
void cleanupForExit(int exitNow, int status);

/// The listening transport socket, -1 when none. The accept loop owns the
/// descriptor: it stores it with setListenSocket and, when it leaves, closes it
/// through releaseListenSocket. The shutdown sequence only shuts it down (which
/// wakes a select() on it) and stores -1, so a descriptor number is never shut
/// down or closed after another thread may have reused it.
int getListenSocket();
void setListenSocket(int fd);
/// Stores -1 (when fd is still the listening socket) and closes fd.
void releaseListenSocket(int fd);
/// Shuts the listening socket down and stores -1; the owner closes it.
void shutdownListenSocket();

/// The write end of the pipe on which a daemon's first process waits for the
/// start-up result; -1 when none. reportDaemonReadiness writes the status
/// once (0 after stream IPC is up, or the code the process ends with) and
/// closes the pipe; later calls do nothing.
void setDaemonReadinessFd(int fd);
void reportDaemonReadiness(int status);

/// The exit reason word of the exit line for a status ("normal", "failure"...).
const char *exitReasonFor(int status);
/// Prints "exit:<reason> <status>" on stdout, only in per-user mode while
/// stdout is open. Flushes.
void printExitReason(int status);
/// Whether the shutdown sequence has put standard output on /dev/null.
bool isStandardOutputClosed();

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
