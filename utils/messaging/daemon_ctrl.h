// utils/messaging/daemon_ctrl.h — daemon records, their table, the
// single-instance lock and the control files.
//
// Owns: daemonCtrlTable and daemonCtrlTableMutex (recursive, process-wide,
// never destroyed), the own record, the control directory, the lock
// descriptor. Every read or change of the table or a record in it holds the
// mutex, and nothing waits for another process while holding it: a send
// takes what it needs under the mutex and waits without it. The own record's
// identity (name, host, pid, port) is fixed when initStreamIPC returns and
// may be read without it.
//
// Files in the control directory, for daemon NAME:
//   .NAME_ctrl.lock       empty; a whole-file write lock while NAME runs
//   NAME_ctrl.pid         "%d" pid, no newline (removed at the end)
//   NAME_ctrl.interface   listen host text, no newline (kept)
//   NAME_ctrl.port        "%d" listen port, no newline (kept)
// Control files are written to a temporary file and renamed into place, mode
// 0644, so a reader never sees a half-written value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

// Serialises the sends on one connection (stream_ipc_state.h).
struct IPCSendLane;

/// One daemon reached over stream IPC. An empty name means "not yet named".
struct DaemonCtrlRec {
  std::string name;
  int socket = -1;
  int pid = -1;
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  int connected = 0;
  time_t lastActivity = 0;
  // What the receive loop has read of a packet that is still arriving, and
  // when its first byte came (monotonic ms). Kept only by the IPC thread.
  std::vector<std::byte> inbound;
  int64_t inboundSince = 0;
  // The lane of the connection now on the socket, made by its first send and
  // dropped with the socket. A sender keeps its own reference, so the lane
  // outlives a record that is freed while the send runs.
  std::shared_ptr<IPCSendLane> lane;
};

constexpr int kDefaultDaemonTableSize = 15;
constexpr int kIPCBindAttempts = 1023;
// How long a record must have been quiet before it gives way in a full table.
constexpr int kIdleGiveWaySeconds = 2;

// Records -------------------------------------------------------------------

DaemonCtrlRec *newDaemonCtrlRec();
/// Replaces the name; nothing when either is null.
void setDaemonCtrlRecName(DaemonCtrlRec *record, const char *name);
/// Sets the default port of a known name (prefix match) while the port is 0.
void setDaemonDefaultPort(DaemonCtrlRec *record);
/// Lets go of the socket (see disconnectDaemonCtrlRec) and frees the record
/// (never the own record); nullptr.
DaemonCtrlRec *freeDaemonCtrlRec(DaemonCtrlRec *record);
/// Lets go of the socket, sets it to -1 and clears the connected flag. A
/// connection that packets were sent on, that still holds something for its
/// daemon, is given up: shut for sending (once a send that runs on it has
/// finished its packet) and kept until the daemon has read it (stream_ipc.h,
/// order across reconnections). Any other is shut down and closed at once,
/// and so is every connection once the table is gone.
void disconnectDaemonCtrlRec(DaemonCtrlRec *record);

// Table ---------------------------------------------------------------------

int isStreamIPCInitialised();
/// First record in slot order with this name, or nullptr.
DaemonCtrlRec *findDaemonCtrlRec(const char *name);
/// Removes this very record from its slot; returns it, or nullptr when it
/// was not in the table. The record is not freed.
DaemonCtrlRec *removeDaemonCtrlRec(DaemonCtrlRec *record);
/// Inserts a record: a stale namesake (not own, not connected) is replaced;
/// a live namesake is returned instead. When no slot is free an idle record
/// gives way (see makeRoomInDaemonCtrlTable); nullptr when none may.
DaemonCtrlRec *insertDaemonCtrlRec(DaemonCtrlRec *record);
/// Frees a slot of a full table for the newcomer: the record that has been
/// quiet longest among those that may give way. The own record and the own
/// loop's connection never do. A record under a name of the product's
/// daemons gives way only when it has been idle for kIdleGiveWaySeconds;
/// any other record gives way to a daemon of the product at once, and to
/// anybody else once idle. 1 when a slot was freed.
int makeRoomInDaemonCtrlTable(const DaemonCtrlRec *newcomer);
/// 1 when the name begins with the name of one of the product's daemons.
int isKnownDaemonName(const std::string &name);
/// This process's own record (nullptr before initStreamIPC).
DaemonCtrlRec *getOwnDaemonCtrlRec();

// Control directory and files -------------------------------------------------

/// Stores at most size - 1 characters (at most 511); NULL: nothing; size <= 1
/// leaves the directory empty and its set mark as it was.
void setIPCControlDir(const char *text, size_t size);
/// Copies the control directory (the data directory when never set).
void getIPCControlDir(char *buffer, size_t size);
std::string getIPCLockFileName(const char *daemonName);
std::string getIPCPidFileName(const char *daemonName);
std::string getIPCInterfaceFileName(const char *daemonName);
std::string getIPCPortFileName(const char *daemonName);

/// Takes the daemon's lock without waiting. 1 when taken (or *descriptor
/// already held), else 0 with *descriptor -1.
int obtainIPCStreamLockParam(const char *daemonName, int *descriptor);
/// Removes the lock file, then unlocks and closes the descriptor.
void releaseIPCStreamLockParam(const char *daemonName, int descriptor);

/// Sets up stream IPC: the table (tableSize slots, 15 when <= 0), the own
/// record and, when listening, the listener (moving up from the listen port
/// when it is taken) and the single-instance lock. 1/0.
int initStreamIPC(int tableSize, const char *daemonName, int listen);
/// Writes the pid, interface and port files of a listening process.
void publishIPCControlFiles();
/// Fills a record from a daemon's control files (the own record from this
/// process's values).
void readDaemonCtrlFiles(DaemonCtrlRec *record, const char *daemonName);
/// What can be told of whether a daemon runs.
enum DaemonRunState {
  DAEMON_NOT_RUNNING, // its lock is free, or its lock file (or directory) does not exist
  DAEMON_RUNNING,     // its lock is held, or its connection is healthy
  DAEMON_RUN_UNKNOWN, // its lock file cannot be opened for reading or tested
};
/// Whether the named daemon runs. The lock is only tested (opened for
/// reading, F_GETLK): never taken, never created, no write access needed;
/// an unheld lock file is removed where the directory allows. This
/// process's own lock is never opened (closing any descriptor of the file
/// would drop it). For DAEMON_RUN_UNKNOWN *err (when given) holds the
/// error number.
DaemonRunState getDaemonRunState(const char *daemonName, int *err = nullptr);
/// 1 when the named daemon runs or cannot be told not to run, else 0.
int isDaemonRunning(const char *daemonName);
/// Tears stream IPC down: pid file, listener, records and given-up
/// connections (closed as they are), lock, in that order. The notices still
/// queued are not its business: a process that posts them ends them
/// (endIPCNotices) while its log is still open, before it calls this.
void termStreamIPC();

/// Default socket and per-message time-out of stream IPC.
constexpr int kIPCDefaultTimeoutMs = 15000;

// Listen settings and time-out ---------------------------------------------

/// Stores the first `count` characters of text (at most 254); NULL: nothing;
/// count <= 0 leaves the host empty and its set mark as it was.
void setIPCListenHost(const char *text, int count);
/// Copies the listen host ("127.0.0.1" when never set), cut to size - 1.
void getIPCListenHost(char *buffer, size_t size);
void setIPCListenPort(uint16_t port);
uint16_t getIPCListenPort();
/// 1 when this process listens for stream IPC.
int isIPCListening();
/// Socket and per-message time-out (ms) of every IPC connection; tests
/// shorten it. Values <= 0 restore the default.
void setIPCTimeoutMs(int timeoutMs);
int getIPCTimeoutMs();
