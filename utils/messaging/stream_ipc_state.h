// utils/messaging/stream_ipc_state.h — state shared by stream_ipc.cpp and
// daemon_ctrl.cpp. Internal: nothing outside utils/messaging includes it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>
#include <vector>

#include "utils/messaging/daemon_ctrl.h"

// A connection to a daemon that this process gave up on after it sent
// packets there: its sending side is shut, so the daemon reads every byte
// that left and then its end, and it is kept until the daemon has closed it.
// Until then nothing is sent to that daemon on another connection, so no
// packet of a newer connection reaches it before one of this. The socket is
// closed with the last reference: a sender that waits on it holds one.
struct RetiringConnection {
  std::string name;
  int socket = -1;
  bool reset = false; // given up on for good: closed with a reset
  ~RetiringConnection();
};

// Given-up connections kept at most; beyond, the oldest is reset.
constexpr size_t kMaxRetiringConnections = 16;

struct StreamIpcState {
  // Listen settings, set by start-up before any thread runs.
  char listenHost[255] = {};
  bool listenHostSet = false;
  std::atomic<int> listenPort{11795};
  std::atomic<int> timeoutMs{15000};

  std::atomic<int> listening{0};
  std::atomic<int> listenSocket{-1};
  // Fixed once initStreamIPC returns; read without the table mutex.
  char ownName[513] = {};
  DaemonCtrlRec ownRecord;
  bool ownRecordMade = false;

  // Guarded by daemonCtrlTableMutex.
  std::vector<DaemonCtrlRec *> table;
  bool tableExists = false;
  // Accepted connections that have not sent their ident yet; the receive
  // loop reads them, termStreamIPC frees them.
  std::vector<DaemonCtrlRec *> pendingIdents;
  // Given-up connections whose daemons have not closed them yet, oldest
  // first.
  std::vector<std::shared_ptr<RetiringConnection>> retiring;

  // The receive loop's wake-up: an eventfd that stays open for the whole run.
  int wakeFd = -1;
  std::atomic<bool> receiveThreadKnown{false};
  std::atomic<pthread_t> receiveThread{};

  char controlDir[512] = {};
  bool controlDirSet = false;
  int lockDescriptor = -1;
  bool controlFilesPublished = false;
};

StreamIpcState &ipcState();

// One connection's sends, one packet at a time, so that two threads' packets
// never interleave on the stream. Its mutex is taken with no other lock held
// and only around the turn, never across a send; a sender waits for its turn
// no longer than its own deadline.
struct IPCSendLane {
  std::mutex mutex;
  std::condition_variable turnFree;
  bool busy = false; // a send runs on the connection
  // A send on this connection failed, perhaps part-way through its packet;
  // nothing more is sent on it.
  bool broken = false;
};

/// Holds daemonCtrlTableMutex for a scope; failures are logged under the
/// operation's name when debugMode > 8, and the operation goes on.
class TableLock {
public:
  explicit TableLock(const char *operation);
  ~TableLock();
  TableLock(const TableLock &) = delete;
  TableLock &operator=(const TableLock &) = delete;

private:
  const char *operation_;
};

/// Under the table mutex: the oldest given-up connection to the named daemon
/// that the daemon has not closed yet, or nullptr. Those it has closed are
/// let go first.
std::shared_ptr<RetiringConnection> findRetiringConnection(const char *name);

/// Errno-text entry with an explicit error number.
void logIPCErrno(const char *function, int code, int err, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
