// connector/process/startup.h — the program's start-up in its fixed order,
// the action list and the exit.
//
// Start-up runs in the main thread before any other thread exists. The values
// it sets live in connector/base/process_state.h; the mutexes there "exist"
// (for the exit path's "lock when it exists") from step 10 of start-up on.
//
// The process room (connector/process): start-up, options, actions, the run
// action, the exit path and signals. The top of the program: it may call every
// room through its headers, and it fills the engine's callback table.
#pragma once

#include <cstdint>

/// The action list: at most 64 action codes in command-line order.
constexpr int kActionListMax = 64;
struct ActionListRec {
  int32_t codes[kActionListMax] = {};
  int count = 0;
};

/// Whether the list ends with the run action of a host-type connector: that
/// run becomes a daemon (unless noDaemonMode) and listens for stream IPC,
/// taking the single-instance lock. Every other run is an IPC client.
bool isListeningHostRun(const ActionListRec &actions);

/// The whole start-up, the action list and the exit; never returns.
[[noreturn]] void startConnector(int argc, char **argv);

/// Puts every start-up-owned value back to its start value (tests only).
void resetStartupStateForTests();
