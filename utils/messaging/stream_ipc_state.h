// utils/messaging/stream_ipc_state.h — state shared by stream_ipc.cpp and
// daemon_ctrl.cpp. Internal: nothing outside utils/messaging includes it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>
#include <vector>

#include "utils/messaging/daemon_ctrl.h"

// A connection to a daemon that this process gave up on after it sent
// packets there: its sending side is shut, so the daemon reads every byte
// that left and then its end. It is kept until it holds nothing more for the
// daemon: the daemon has read every byte (its kernel tells, the daemon being
// on this machine), or the connection failed, or, where its kernel does not
// tell, the daemon has closed it or has acknowledged every byte and our end
// for kRetiredDrainGraceMs (a daemon that reads to the end but never
// closes). A daemon that shut only its own sending side still reads: it is
// not gone. Until then nothing is sent to that daemon on another connection,
// so no packet of a newer connection reaches a daemon that reads its
// connections in the order it accepted them before one of this. The socket
// is closed with the last reference to the record (the table's list, or a
// sender that waits on it, whichever lets go last, perhaps outside the table
// mutex), without a reset unless it was given up on for good.
struct RetiringConnection {
  std::string name;
  int socket = -1;
  bool reset = false; // given up on for good: closed with a reset
  // Progress of the daemon on it, under the table mutex: the bytes it had
  // not read at the last look, when that last fell (monotonic ms), and since
  // when it has been 0 (0: not yet).
  int64_t owed = 0;
  int64_t lastProgress = 0;
  int64_t drainedSince = 0;
  // The lane of the connection: a send that still runs on it keeps the
  // descriptor open until it is done (see IPCSendLane).
  std::shared_ptr<IPCSendLane> lane;
  ~RetiringConnection();
};

// Given-up connections kept at most; beyond, the oldest is reset.
constexpr size_t kMaxRetiringConnections = 16;
// How long a given-up connection whose every byte the daemon's kernel has
// acknowledged is kept, where that kernel does not tell what it holds
// unread, so that the daemon reads its end before a new connection opens.
constexpr int kRetiredDrainGraceMs = 2000;
// How often a sender that waits on a given-up connection looks at its
// progress.
constexpr int kRetiredLookMs = 100;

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
// never interleave on the stream. Its mutex is taken only around the turn,
// never across a send; it may be taken under the table mutex (a connection
// let go looks at its lane), never the other way round. A sender waits for
// its turn while the daemon makes progress on the connection, and no longer
// than the IPC time-out past that progress.
//
// A sender uses the connection's own descriptor, without the table mutex:
// no descriptor is taken per send. So the descriptor is never closed while
// a sender holds the lane: whoever lets the connection go while a sender
// still holds it hands the close to the lane, which does it with its last
// reference (closeConnectionSocket), and a connection given up while a send
// runs on it is shut for sending only once that packet is whole.
struct IPCSendLane {
  std::mutex mutex;
  std::condition_variable turnFree;
  bool busy = false; // a send runs on the connection
  // A send on this connection failed, perhaps part-way through its packet;
  // nothing more is sent on it.
  bool broken = false;
  // The connection was given up while a send ran on it: the sender shuts it
  // for sending once its packet is whole; nothing more is sent on it.
  bool shutWhenDone = false;
  // When a send on it last saw the daemon take bytes (monotonic ms).
  std::atomic<int64_t> lastProgress{0};
  // A descriptor whose close waits for the last sender, and how.
  int closeAtEnd = -1;
  bool resetAtEnd = false;
  ~IPCSendLane();
};

/// Closes a connection's descriptor (with a reset when |reset|, after taking
/// what arrived on it, so that no close throws the daemon's unread bytes
/// away otherwise), or hands the close to its lane while a sender still
/// holds that. Under the table mutex, by the one owner of the descriptor.
void closeConnectionSocket(const std::shared_ptr<IPCSendLane> &lane, int fd, bool reset);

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
/// that still holds something for it, or nullptr. Those of that daemon that
/// hold nothing more are let go first.
std::shared_ptr<RetiringConnection> findRetiringConnection(const char *name);

/// What a look at a given-up connection found.
enum RetiringLook {
  RETIRING_DONE,     // nothing more in it for the daemon: it may go
  RETIRING_DRAINING, // the daemon still has to take (or read the end of) it
};
/// Under the table mutex: looks at a given-up connection at |now| and
/// records the daemon's progress on it.
RetiringLook lookAtRetiring(RetiringConnection &c, int64_t now);

/// A count that grows whenever the daemon at the other end of |fd| takes
/// bytes of it: its kernel's acknowledgements and, on this machine, its
/// reads. Compared between two looks only.
uint64_t daemonProgressMark(int fd);

/// Errno-text entry with an explicit error number.
void logIPCErrno(const char *function, int code, int err, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
