// connector/base/process_state.h — the process-wide run state: the shutdown
// flag and exit status, the daemon name and display identity, the run flags of
// the command line, the three process-wide mutexes, the listening transport
// socket, the daemon readiness pipe and the way out of the process.
//
// Owns every value below; nothing here calls anything above the shared
// runtime. Integers are relaxed atomics: one thread writes, others poll.
// shutdownFlag is set once by the shutdown sequence and never cleared.
//
// The way out: lower rooms end the process with exitConnector or
// fatalConnectorError; both run the exit handler that start-up installs (the
// shutdown sequence). Before one is installed they flush stdio and _exit.
//
// The base room (connector/base): the process state here, the connector's log
// wrapper, its settings, connect groups and the service tables. It stands on
// the shared runtime and messaging libraries only; every other room of the
// connector stands on it.
#pragma once

#include <cstdint>
#include <mutex>

int getShutdownFlag();
void setShutdownFlag(int value);
int getExitStatus();
void setExitStatus(int status);

/// The daemon name of this process (its IPC name and event-record source),
/// "OrvantaRCConnector" at start; distinct from the program path that
/// getProgramName of the identity module holds. Set only to static texts.
const char *getConnectorProgramName();
void setConnectorProgramName(const char *name);
/// The display identity, "Orvanta Tolvasen Connector" at start.
const char *getComponentIdentity();
void setComponentIdentity(const char *identity);
/// The version text "7.0.00".
const char *getVersionString();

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
/// The mutexes are recursive and never destroyed: detached threads may still
/// take them while the process ends.
void createConnectorMutexes();
bool connectorMutexesExist();
std::recursive_mutex &getLaunchMutex();
std::recursive_mutex &getCleanupMutex();
std::recursive_mutex &getRegistryMutex();

/// The listening transport socket, -1 when none. The accept loop owns the
/// descriptor: it stores it with setListenSocket and, when it leaves, closes it
/// through releaseListenSocket. The shutdown sequence only shuts it down (which
/// wakes a wait on it) and stores -1, so a descriptor number is never shut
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

/// The shutdown sequence as start-up installs it: exitNow non-zero ends the
/// process with status.
using ProcessExitHandler = void (*)(int exitNow, int status);
void setProcessExitHandler(ProcessExitHandler handler);
/// Ends the process with status through the installed handler.
[[noreturn]] void exitConnector(int status);
/// Runs the installed shutdown sequence without ending the process (the
/// handler with exitNow 0); nothing when none is installed.
void runShutdownSequence(int status);
/// Logs the text and "unrecoverable error", then ends the process with the
/// code (when negative, else -1) as its status.
[[noreturn]] void fatalConnectorError(int code, const char *functionName, const char *text);

/// Puts every value above back to its start value (tests only).
void resetProcessStateForTests();
