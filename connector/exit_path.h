// connector/exit_path.h — the one shutdown sequence, the exit line and the
// process-wide run state (shutdownFlag, exitStatus).
//
// shutdownFlag is set once by the shutdown sequence and never cleared; every
// loop polls it. exitStatus holds the code with which the last tunnel ended.
// Both are relaxed atomics: one thread writes, others poll.
#pragma once

int getShutdownFlag();
void setShutdownFlag(int value);
int getExitStatus();
void setExitStatus(int status);

/// The shutdown sequence. With exitNow non-zero it ends the process with
/// status and does not return; otherwise it returns after the clean-up.
void cleanupForExit(int exitNow, int status);
