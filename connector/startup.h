// connector/startup.h — the program's start-up and the process-wide values
// that start-up owns: the daemon name and display identity, the run-mode and
// daemon flags of the command line, the service template choice and the three
// process-wide mutexes.
//
// Start-up runs in the main thread before any other thread exists. The values
// here are relaxed atomics all the same: the signal thread and later threads
// read them. The mutexes are recursive and never destroyed; they "exist" (for
// the exit path's "lock when it exists") from step 10 of start-up on.
#pragma once

#include <cstdint>
#include <mutex>

/// The action list: at most 64 action codes in command-line order.
constexpr int kActionListMax = 64;
struct ActionListRec {
  int32_t codes[kActionListMax] = {};
  int count = 0;
};

/// The daemon name of this process (its IPC name and event-record source),
/// "OrvantaRCConnector" at start; distinct from the program path that
/// getProgramName of the identity module holds. Set only to static texts.
const char *getConnectorProgramName();
void setConnectorProgramName(const char *name);
/// The display identity, "Orvanta Tolvasen Connector" at start.
const char *getComponentIdentity();
void setComponentIdentity(const char *identity);

/// Set by the first pass's perUser or perMachine.
int getExplicitRunMode();
void setExplicitRunMode(int flag);
/// Set by noDaemonMode: a host run then stays in the foreground.
int getNoDaemonMode();
void setNoDaemonMode(int flag);
/// The service template the global table is built from: 1 host, 0 remote.
int getUseHostTemplate();
void setUseHostTemplate(int host);

/// Creates (marks as existing) launchMutex, cleanupMutex and registryMutex.
void createConnectorMutexes();
bool connectorMutexesExist();
std::recursive_mutex &getLaunchMutex();
std::recursive_mutex &getCleanupMutex();
std::recursive_mutex &getRegistryMutex();

/// Whether the list ends with the run action of a host-type connector: that
/// run becomes a daemon (unless noDaemonMode) and listens for stream IPC,
/// taking the single-instance lock. Every other run is an IPC client.
bool isListeningHostRun(const ActionListRec &actions);

/// The whole start-up, the action list and the exit; never returns.
[[noreturn]] void startConnector(int argc, char **argv);

/// Puts every start-up-owned value back to its start value (tests only).
void resetStartupStateForTests();
