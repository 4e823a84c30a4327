// connector/process/connector_signals.h — how signals reach SigCatch.
//
// Process-directed signals (HUP, INT, QUIT, PIPE, TERM, STKFLT, XCPU, XFSZ,
// PWR) are blocked in the thread that installs the handlers, before any other
// thread exists, so every thread inherits the block. One signal thread takes
// them with sigwait and runs SigCatch, so reloads and the shutdown sequence
// never run inside a handler on top of an interrupted lock holder. Fault
// signals (ILL, TRAP, ABRT, BUS, FPE, SEGV) cannot wait: their handler runs the
// reaction at once. SIGALRM has a handler that does nothing, installed without
// SA_RESTART, so sending it to a thread only interrupts its blocking call.
// The job-control and user signals are ignored.
#pragma once

#include <csignal>
#include <cstdint>

#include "utils/common/threads.h"

/// Fills set with the signals the signal thread takes.
void getConnectorSignalSet(sigset_t *set);
/// Installs the handlers and blocks the signal set in the calling thread.
/// Call from the main thread before any other thread starts. Returns 1 or 0.
int installConnectorSignalHandlers();
/// Starts the detached signal thread (once; later calls do nothing). Call
/// after any fork of the process (a fork keeps only the calling thread).
/// A launch that fails is tried again for about a second. Returns 1 when
/// the thread runs, else 0: then no waited signal reaches the process, and
/// its start must fail.
int startConnectorSignalThread();
/// Replaces the launcher of the signal thread (tests); null puts the real
/// one back.
void setSignalThreadLauncherForTests(int64_t (*launch)(ThreadEntryFn entry, void *argument));
