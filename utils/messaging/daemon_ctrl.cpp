// utils/messaging/daemon_ctrl.cpp — see daemon_ctrl.h.
#include "utils/messaging/daemon_ctrl.h"
#include "utils/common/accounts.h"

#include <algorithm>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "utils/common/clock.h"
#include "utils/common/errno_text.h"
#include "utils/common/error_log.h"
#include "utils/common/identity.h"
#include "utils/common/msg_codes.h"
#include "utils/common/paths.h"
#include "utils/common/peer_queue.h"
#include "utils/common/sockets.h"
#include "utils/common/tcp_path.h"
#include "utils/messaging/stream_ipc_state.h"

namespace {

// daemonCtrlTableMutex: guards daemonCtrlTable and every record in it.
// Recursive because the table operations call one another while holding it;
// never destroyed, because detached threads may still send during exit.
pthread_mutex_t daemonCtrlTableMutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

struct KnownDaemon {
  const char *name;
  uint16_t port;
};

constexpr KnownDaemon kKnownDaemons[] = {
    {"OrvantaRCConnector", 11795},
    {"OrvantaRCConnectToQEVConnector", 13800},
    {"OrvantaRCListenForQEVConnector", 13800},
    {"OrvantaRCSerialQEVConnector", 17800},
    {"OrvantaRCController", 11790},
    {"OrvantaRCTrack", 11775},
    {"OrvantaRCQEVDB", 11785},
    {"OrvantaRCOUTDB", 11780},
};

// A stopping daemon may unlink its lock file between our open and our lock;
// the lock is then on an orphaned file, so the open and lock are repeated.
constexpr int kLockAttempts = 5;

std::string controlFilePath(const char *prefix, const char *daemonName, const char *suffix) {
  char dir[512];
  getIPCControlDir(dir, sizeof dir);
  return std::string(dir) + "/" + prefix + (daemonName != nullptr ? daemonName : "") + suffix;
}

// Writes text to path through a temporary file in the same directory and a
// rename, so that readers see the old value or the new one, never a
// truncated file. Mode 0644 whatever the umask. A file that cannot be written
// is skipped.
void writeControlFile(const std::string &path, const char *text) {
  std::string temp = path + ".XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd == -1)
    return;
  size_t len = std::strlen(text);
  bool ok = ::fchmod(fd, 0644) == 0 && ::write(fd, text, len) == ssize_t(len);
  closeFd(fd);
  if (ok) {
    chownToProductUser(temp.c_str());
    ok = ::rename(temp.c_str(), path.c_str()) == 0;
  }
  if (!ok)
    ::unlink(temp.c_str());
}

// First line of a control file (at most 1024 bytes); false when unreadable.
bool readFirstLine(const std::string &path, char *line, size_t size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd == -1)
    return false;
  ssize_t n;
  do {
    n = ::read(fd, line, size - 1);
  } while (n == -1 && errno == EINTR);
  closeFd(fd);
  if (n < 0)
    return false;
  line[n] = '\0';
  line[std::strcspn(line, "\n")] = '\0';
  return true;
}

bool sameFile(int fd, const char *path) {
  struct stat held {};
  struct stat named {};
  return ::fstat(fd, &held) == 0 && ::stat(path, &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

// What poll says of a connection's far end, without waiting.
struct FarEnd {
  bool failed = false; // reset, or no connection any more
  bool ended = false;  // it sent its end (it may still read)
};
FarEnd lookAtFarEnd(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, 0);
  } while (rc == -1 && errno == EINTR);
  if (rc == -1 || (p.revents & (POLLERR | POLLNVAL)) != 0)
    return {true, true};
  return {false, (p.revents & (POLLRDHUP | POLLHUP)) != 0};
}

// Bytes sent on the socket that the far end's kernel has not acknowledged.
int bytesNotTaken(int fd) {
  int n = 0;
  return ::ioctl(fd, SIOCOUTQ, &n) == 0 ? n : 0;
}

// What the daemon has not read of a connection: the bytes its kernel has not
// acknowledged and, where that kernel tells (a daemon on this machine, as
// stream IPC's always is), those that wait unread in its socket. |seen| says
// whether the second part is known (the daemon's socket is still there).
int64_t bytesNotRead(int fd, bool &seen) {
  int64_t owed = bytesNotTaken(fd);
  PeerQueueRec daemon;
  seen = peerQueueOf(fd, daemon);
  return seen ? owed + static_cast<int64_t>(daemon.unread) : owed;
}

// Whether a connection still holds something for its daemon, at a look:
// false once the daemon has read every byte of it (where its kernel tells),
// once it failed, or, where the kernel does not tell, once the daemon has
// closed it. A daemon that only shut its own sending side still reads.
bool holdsForDaemon(int fd, int64_t *owedOut = nullptr, bool *seenOut = nullptr) {
  const FarEnd end = lookAtFarEnd(fd);
  bool seen = false;
  const int64_t owed = end.failed ? 0 : bytesNotRead(fd, seen);
  if (owedOut != nullptr)
    *owedOut = owed;
  if (seenOut != nullptr)
    *seenOut = seen;
  if (end.failed)
    return false;
  if (seen)
    return owed > 0;
  return !end.ended;
}

// Takes and drops what arrived on a connection that is about to be closed:
// a close with unread bytes would send a reset, and a reset can throw away
// what the daemon has not read yet.
void dropReceived(int fd) {
  std::byte sink[4096];
  ssize_t n;
  do {
    n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
  } while (n > 0 || (n == -1 && errno == EINTR));
}

// How long a drained given-up connection is kept: shorter under a short
// IPC time-out, so that a sender's wait never outlasts it.
int64_t drainGraceMs() {
  return std::min<int64_t>(kRetiredDrainGraceMs, std::max(getIPCTimeoutMs() / 2, 1));
}

// Under the table mutex. Lets go of the given-up connections that hold
// nothing more for their daemons, then, when the list is still full, resets
// the oldest: what its kernel still holds is lost, and the entry says how
// much.
void makeRoomForRetiring(StreamIpcState &s) {
  const int64_t now = monotonicMs();
  std::erase_if(s.retiring,
                [now](const auto &c) { return lookAtRetiring(*c, now) == RETIRING_DONE; });
  if (s.retiring.size() < kMaxRetiringConnections)
    return;
  RetiringConnection &oldest = *s.retiring.front();
  oldest.reset = true;
  logMessage("disconnectDaemonCtrlRec", MSG_IPC_PROTOCOL_FAILED,
             "Stream IPC connection to %s reset with %d bytes its daemon had not taken: %d "
             "given-up connections wait for their daemons to read them.",
             oldest.name.c_str(), bytesNotTaken(oldest.socket), int(s.retiring.size()));
  s.retiring.erase(s.retiring.begin());
}

// Takes the record's socket away from it. A connection on which packets were
// sent to a daemon that has not closed it is given up, not closed: see
// RetiringConnection. Every other one is shut down and closed at once (once
// no send runs on it). The entry is written only when a send on it failed:
// a connection let go after its sends went through (a stopped daemon's) has
// lost nothing, whatever its kernel has yet to acknowledge.
void releaseRecordSocket(DaemonCtrlRec *record) {
  const int fd = record->socket;
  record->socket = -1;
  if (fd == -1)
    return;
  StreamIpcState &s = ipcState();
  TableLock lock("disconnectDaemonCtrlRec");
  const bool sentOn = record->lane != nullptr && !record->name.empty();
  const bool inProcess = record == &s.ownRecord || record->name.rfind("internal_", 0) == 0;
  // A sender that holds the connection's turn may not have written its
  // packet yet: the connection is given up after that packet, never shut
  // under it, whatever it holds for the daemon now.
  bool sending = false;
  if (sentOn) {
    std::lock_guard laneLock(record->lane->mutex);
    sending = record->lane->busy;
  }
  if (!s.tableExists || !sentOn || inProcess || (!sending && !holdsForDaemon(fd))) {
    (void)::shutdown(fd, SHUT_RDWR);
    closeConnectionSocket(record->lane, fd, false);
    return;
  }
  bool failed = false;
  const int owed = bytesNotTaken(fd);
  {
    // A send that runs on it finishes its packet first: the sender shuts
    // it then, so the daemon never gets half a packet and then the end.
    std::lock_guard laneLock(record->lane->mutex);
    failed = record->lane->broken;
    if (record->lane->busy)
      record->lane->shutWhenDone = true;
    else
      (void)::shutdown(fd, SHUT_WR);
  }
  if (failed && owed > 0)
    logMessage("disconnectDaemonCtrlRec", MSG_IPC_PROTOCOL_FAILED,
               "Stream IPC connection to %s given up with %d bytes its daemon has not taken; "
               "nothing goes to it on a new connection until it has read them.",
               record->name.c_str(), owed);
  makeRoomForRetiring(s);
  auto retiring = std::make_shared<RetiringConnection>();
  retiring->name = record->name;
  retiring->socket = fd;
  retiring->lane = record->lane;
  bool seen = false;
  retiring->owed = bytesNotRead(fd, seen);
  retiring->lastProgress = monotonicMs();
  s.retiring.push_back(std::move(retiring));
}

void setLockRecord(struct flock &fl, short type) {
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
}

} // namespace

RetiringConnection::~RetiringConnection() {
  closeConnectionSocket(lane, socket, reset);
  socket = -1;
}

IPCSendLane::~IPCSendLane() {
  if (closeAtEnd == -1)
    return;
  if (resetAtEnd) {
    resetSocketRef(closeAtEnd);
  } else {
    dropReceived(closeAtEnd);
    closeAtEnd = closeFd(closeAtEnd);
  }
}

void closeConnectionSocket(const std::shared_ptr<IPCSendLane> &lane, int fd, bool reset) {
  if (fd == -1)
    return;
  if (lane != nullptr && lane.use_count() > 1) {
    // A sender still holds the lane and may be inside a send on this
    // descriptor: the lane closes it once the sender lets go.
    lane->closeAtEnd = fd;
    lane->resetAtEnd = reset;
    return;
  }
  if (reset) {
    resetSocketRef(fd);
    return;
  }
  dropReceived(fd);
  closeFd(fd);
}

RetiringLook lookAtRetiring(RetiringConnection &c, int64_t now) {
  int64_t owed = 0;
  bool seen = false;
  if (!holdsForDaemon(c.socket, &owed, &seen))
    return RETIRING_DONE;
  if (owed < c.owed)
    c.lastProgress = now;
  c.owed = owed;
  if (owed > 0) {
    c.drainedSince = 0;
    return RETIRING_DRAINING;
  }
  // Every byte and our end acknowledged, and the daemon's kernel does not
  // say what it still holds unread. A daemon that reads on reads the end
  // within the grace; one that reads to the end but never closes must not
  // silence its notices for ever.
  if (c.drainedSince == 0)
    c.drainedSince = now;
  return now - c.drainedSince >= drainGraceMs() ? RETIRING_DONE : RETIRING_DRAINING;
}

uint64_t daemonProgressMark(int fd) {
  uint64_t mark = 0;
  TcpSentState sent;
  if (tcpSentState(fd, sent))
    mark += sent.bytesAcked;
  PeerQueueRec daemon;
  if (peerQueueOf(fd, daemon))
    mark += daemon.read;
  return mark;
}

std::shared_ptr<RetiringConnection> findRetiringConnection(const char *name) {
  TableLock lock("findRetiringConnection");
  StreamIpcState &s = ipcState();
  if (name == nullptr)
    return nullptr;
  const int64_t now = monotonicMs();
  // Only this daemon's are looked at closely; the others' go here once
  // their daemons are gone (a cheap look finds their end first), so that
  // the connections of daemons that are gone hold no descriptors.
  std::erase_if(s.retiring, [&](const auto &c) {
    if (c->name != name && !lookAtFarEnd(c->socket).ended)
      return false;
    return lookAtRetiring(*c, now) == RETIRING_DONE;
  });
  for (const auto &c : s.retiring)
    if (c->name == name)
      return c;
  return nullptr;
}

StreamIpcState &ipcState() {
  static auto *state = new StreamIpcState; // never destroyed
  return *state;
}

TableLock::TableLock(const char *operation) : operation_(operation) {
  int rc = pthread_mutex_lock(&daemonCtrlTableMutex);
  if (rc != 0 && getDebugMode() > 8)
    logMessage(operation_, MSG_IPC_MUTEX_LOCK_FAILED, "pthread_mutex_lock() = %d", rc);
}

TableLock::~TableLock() {
  int rc = pthread_mutex_unlock(&daemonCtrlTableMutex);
  if (rc != 0 && getDebugMode() > 8)
    logMessage(operation_, MSG_IPC_MUTEX_UNLOCK_FAILED, "pthread_mutex_unlock() = %d", rc);
}

void logIPCErrno(const char *function, int code, int err, const char *fmt, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  errno = err;
  logErrnoText(function, text, code);
}

// Records -------------------------------------------------------------------

DaemonCtrlRec *newDaemonCtrlRec() { return new DaemonCtrlRec; }

void setDaemonCtrlRecName(DaemonCtrlRec *record, const char *name) {
  if (record == nullptr || name == nullptr)
    return;
  record->name = name;
}

void setDaemonDefaultPort(DaemonCtrlRec *record) {
  if (record == nullptr || record->name.empty() || record->port != 0)
    return;
  for (const auto &row : kKnownDaemons) {
    if (record->name.compare(0, std::strlen(row.name), row.name) == 0) {
      record->port = row.port;
      return;
    }
  }
}

DaemonCtrlRec *freeDaemonCtrlRec(DaemonCtrlRec *record) {
  if (record == nullptr)
    return nullptr;
  releaseRecordSocket(record);
  record->connected = 0;
  record->lane.reset();
  if (record != &ipcState().ownRecord)
    delete record;
  return nullptr;
}

void disconnectDaemonCtrlRec(DaemonCtrlRec *record) {
  if (record == nullptr)
    return;
  releaseRecordSocket(record);
  record->connected = 0;
  record->lane.reset();
  record->inbound.clear();
  record->inboundSince = 0;
}

// Table ---------------------------------------------------------------------

int isStreamIPCInitialised() {
  TableLock lock("isStreamIPCInitialised");
  return ipcState().tableExists ? 1 : 0;
}

DaemonCtrlRec *getOwnDaemonCtrlRec() {
  StreamIpcState &s = ipcState();
  return s.ownRecordMade ? &s.ownRecord : nullptr;
}

DaemonCtrlRec *findDaemonCtrlRec(const char *name) {
  if (name == nullptr)
    return nullptr;
  TableLock lock("findDaemonCtrlRec");
  StreamIpcState &s = ipcState();
  if (!s.tableExists)
    return nullptr;
  for (DaemonCtrlRec *r : s.table)
    if (r != nullptr && !r->name.empty() && r->name == name)
      return r;
  return nullptr;
}

DaemonCtrlRec *removeDaemonCtrlRec(DaemonCtrlRec *record) {
  if (record == nullptr)
    return nullptr;
  // By identity, not by name: a namesake in an earlier slot must not leave
  // this record behind in the table after its caller frees it.
  TableLock lock("removeDaemonCtrlRec");
  StreamIpcState &s = ipcState();
  if (!s.tableExists)
    return nullptr;
  for (DaemonCtrlRec *&slot : s.table) {
    if (slot == record) {
      slot = nullptr;
      return record;
    }
  }
  return nullptr;
}

DaemonCtrlRec *insertDaemonCtrlRec(DaemonCtrlRec *record) {
  if (record == nullptr)
    return nullptr;
  TableLock lock("insertDaemonCtrlRec");
  StreamIpcState &s = ipcState();
  if (!s.tableExists)
    return nullptr;
  if (DaemonCtrlRec *namesake = findDaemonCtrlRec(record->name.c_str());
      namesake != nullptr && !record->name.empty() && namesake != record) {
    if (namesake == &s.ownRecord || namesake->connected)
      return namesake;
    removeDaemonCtrlRec(namesake);
    freeDaemonCtrlRec(namesake);
  }
  for (DaemonCtrlRec *r : s.table)
    if (r == record)
      return record;
  for (int round = 0; round < 2; ++round) {
    for (DaemonCtrlRec *&slot : s.table) {
      if (slot == nullptr) {
        slot = record;
        return record;
      }
    }
    if (round == 0 && !makeRoomInDaemonCtrlTable(record))
      break;
  }
  return nullptr;
}

int isKnownDaemonName(const std::string &name) {
  for (const auto &row : kKnownDaemons)
    if (name.compare(0, std::strlen(row.name), row.name) == 0)
      return 1;
  return 0;
}

int makeRoomInDaemonCtrlTable(const DaemonCtrlRec *newcomer) {
  TableLock lock("makeRoomInDaemonCtrlTable");
  StreamIpcState &s = ipcState();
  if (!s.tableExists)
    return 0;
  const bool newcomerKnown = newcomer != nullptr && isKnownDaemonName(newcomer->name);
  const std::string internalName = std::string("internal_") + s.ownName;
  const time_t now = time(nullptr);
  DaemonCtrlRec *victim = nullptr;
  bool victimKnown = true;
  for (DaemonCtrlRec *r : s.table) {
    if (r == nullptr || r == &s.ownRecord || r == newcomer || r->name == internalName)
      continue;
    const bool known = isKnownDaemonName(r->name) != 0;
    const bool idle = now - r->lastActivity >= kIdleGiveWaySeconds;
    if (!idle && (known || !newcomerKnown))
      continue;
    // Strangers give way before the product's daemons, then the longest quiet.
    if (victim == nullptr || (victimKnown && !known) ||
        (victimKnown == known && r->lastActivity < victim->lastActivity)) {
      victim = r;
      victimKnown = known;
    }
  }
  if (victim == nullptr)
    return 0;
  logMessage("makeRoomInDaemonCtrlTable", MSG_IPC_ACCEPT_FAILED,
             "Stream IPC table full: the connection of %s, quiet for %ld s, is closed to make "
             "room for %s.",
             victim->name.c_str(), static_cast<long>(now - victim->lastActivity),
             newcomer != nullptr ? newcomer->name.c_str() : "a new connection");
  removeDaemonCtrlRec(victim);
  freeDaemonCtrlRec(victim);
  return 1;
}

// Control directory and files -------------------------------------------------

void setIPCControlDir(const char *text, size_t size) {
  if (text == nullptr)
    return;
  StreamIpcState &s = ipcState();
  std::memset(s.controlDir, 0, sizeof s.controlDir);
  if (size <= 1)
    return;
  size_t n = strnlen(text, std::min(size - 1, sizeof s.controlDir - 1));
  std::memcpy(s.controlDir, text, n);
  s.controlDirSet = true;
}

void getIPCControlDir(char *buffer, size_t size) {
  StreamIpcState &s = ipcState();
  if (!s.controlDirSet) {
    generateDatadirFilename("", s.controlDir, sizeof s.controlDir);
    // Paths are the directory, '/' and the name: drop a trailing '/'.
    size_t n = std::strlen(s.controlDir);
    while (n > 1 && s.controlDir[n - 1] == '/')
      s.controlDir[--n] = '\0';
    s.controlDirSet = true;
  }
  if (buffer == nullptr || size == 0)
    return;
  std::memset(buffer, 0, size);
  std::memcpy(buffer, s.controlDir, strnlen(s.controlDir, std::min(size - 1, size_t(511))));
}

std::string getIPCLockFileName(const char *daemonName) {
  return controlFilePath(".", daemonName, "_ctrl.lock");
}
std::string getIPCPidFileName(const char *daemonName) {
  return controlFilePath("", daemonName, "_ctrl.pid");
}
std::string getIPCInterfaceFileName(const char *daemonName) {
  return controlFilePath("", daemonName, "_ctrl.interface");
}
std::string getIPCPortFileName(const char *daemonName) {
  return controlFilePath("", daemonName, "_ctrl.port");
}

int obtainIPCStreamLockParam(const char *daemonName, int *descriptor) {
  if (daemonName == nullptr || daemonName[0] == '\0' || descriptor == nullptr)
    return 0;
  if (*descriptor != -1)
    return 1;
  std::string path = getIPCLockFileName(daemonName);
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd == -1)
      return 0;
    (void)::fchmod(fd, 0644);
    struct flock fl;
    setLockRecord(fl, F_WRLCK);
    if (::fcntl(fd, F_SETLK, &fl) == -1) {
      closeFd(fd);
      return 0; // held by another process, or interrupted
    }
    if (sameFile(fd, path.c_str())) {
      *descriptor = fd;
      return 1;
    }
    closeFd(fd); // locked an unlinked file: take the one now at the path
  }
  return 0;
}

void releaseIPCStreamLockParam(const char *daemonName, int descriptor) {
  if (daemonName == nullptr || daemonName[0] == '\0' || descriptor == -1)
    return;
  // Remove the name while the lock is still held, so that a starter never
  // locks a file that is about to disappear without noticing it.
  std::string path = getIPCLockFileName(daemonName);
  if (sameFile(descriptor, path.c_str()))
    ::unlink(path.c_str());
  struct flock fl;
  setLockRecord(fl, F_UNLCK);
  (void)::fcntl(descriptor, F_SETLK, &fl);
  closeFd(descriptor);
}

int initStreamIPC(int tableSize, const char *daemonName, int listen) {
  StreamIpcState &s = ipcState();
  {
    TableLock lock("initStreamIPC");
    if (s.tableExists)
      return 1;
    s.table.assign(size_t(tableSize > 0 ? tableSize : kDefaultDaemonTableSize), nullptr);
    s.tableExists = true;
  }
  if (!s.listenHostSet)
    setIPCListenHost("127.0.0.1", 10);
  if (s.wakeFd == -1)
    s.wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // What a daemon has read of a given-up connection is asked of the kernel
  // later, perhaps while the descriptor table is full: its channel opens now.
  (void)preparePeerQueue();
  std::memset(s.ownName, 0, sizeof s.ownName);
  if (daemonName != nullptr)
    std::memcpy(s.ownName, daemonName, strnlen(daemonName, sizeof s.ownName - 1));

  char host[255];
  getIPCListenHost(host, sizeof host);
  s.ownRecord = DaemonCtrlRec{};
  s.ownRecord.name = s.ownName;
  s.ownRecord.pid = int(::getpid());
  s.ownRecord.host = host;
  s.ownRecord.port = getIPCListenPort();
  setDaemonDefaultPort(&s.ownRecord);
  s.ownRecordMade = true;
  s.controlFilesPublished = false;
  s.listening.store(listen != 0 ? 1 : 0);
  if (!listen)
    return 1;

  int sock = createSock(getIPCTimeoutMs(), 0, 1);
  if (sock == -1) {
    logIPCErrno("initStreamIPC", MSG_IPC_PROTOCOL_FAILED, errno, "Could not create a new socket.");
    return 0;
  }
  bool bound = false;
  int failures = 0;
  int port = getIPCListenPort();
  for (int attempt = 0; attempt < kIPCBindAttempts; ++attempt) {
    sockaddr_in address{};
    if (!fillSockAddrInet(&address, host, uint16_t(port), kLoopbackAddressNum, 1)) {
      logIPCErrno("initStreamIPC", MSG_IPC_BIND_FAILED, errno,
                  "Could not determine the bind interface for stream IPC.");
      destroySock(sock);
      return 0;
    }
    if (bindSocket(sock, address).rc == 0) {
      bound = true;
      break;
    }
    ++failures;
    // Stop at the top of the range: a 16-bit wrap would reach port 0, which
    // binds any free port and publishes a port nobody expects.
    if (port >= 65535)
      break;
    ++port;
  }
  setIPCListenPort(uint16_t(port));
  s.ownRecord.port = uint16_t(port);
  if (!bound) {
    int err = errno;
    sock = destroySock(sock);
    logIPCErrno("initStreamIPC", MSG_IPC_BIND_FAILED, err,
                "Could not bind socket for stream IPC (%d retries).\n(ipcListenHost=%s,last "
                "port=%d)",
                failures, host, port);
  } else {
    (void)listenSocket(sock, 5);
    // Non-blocking: a connection reset before accept() must not block the
    // receive loop.
    (void)setSockNonBlocking(sock, 1);
  }
  s.listenSocket.store(sock);
  insertDaemonCtrlRec(&s.ownRecord);
  if (!bound)
    return 0;

  if (s.ownName[0] != '\0') {
    if (s.lockDescriptor != -1)
      return 1;
    TableLock lock("obtainIPCStreamLock");
    int fd = -1;
    obtainIPCStreamLockParam(s.ownName, &fd);
    s.lockDescriptor = fd;
    if (fd != -1)
      return 1;
  }
  LOG_ERROR(MSG_IPC_SEND_ERROR, "Could not obtain stream IPC file lock for %s.", s.ownName);
  s.listenSocket.store(destroySock(sock));
  return 0;
}

void publishIPCControlFiles() {
  StreamIpcState &s = ipcState();
  if (!s.listening.load() || !s.ownRecordMade || s.listenSocket.load() == -1)
    return;
  char text[300];
  std::snprintf(text, sizeof text, "%d", s.ownRecord.pid);
  writeControlFile(getIPCPidFileName(s.ownName), text);
  writeControlFile(getIPCInterfaceFileName(s.ownName), s.ownRecord.host.c_str());
  std::snprintf(text, sizeof text, "%d", int(s.ownRecord.port));
  writeControlFile(getIPCPortFileName(s.ownName), text);
  s.controlFilesPublished = true;
}

void readDaemonCtrlFiles(DaemonCtrlRec *record, const char *daemonName) {
  if (record == nullptr || daemonName == nullptr)
    return;
  StreamIpcState &s = ipcState();
  if (record == &s.ownRecord) {
    char host[255];
    getIPCListenHost(host, sizeof host);
    record->host = host;
    record->port = getIPCListenPort();
    record->pid = int(::getpid());
    return;
  }
  setDaemonCtrlRecName(record, daemonName);
  setDaemonDefaultPort(record);
  char line[1025];
  int value = 0;
  if (readFirstLine(getIPCPidFileName(daemonName), line, sizeof line) &&
      std::sscanf(line, "%d", &value) == 1)
    record->pid = value;
  if (readFirstLine(getIPCInterfaceFileName(daemonName), line, sizeof line)) {
    char word[256] = {};
    record->host = std::sscanf(line, "%255s", word) == 1 ? word : "";
  }
  if (readFirstLine(getIPCPortFileName(daemonName), line, sizeof line) &&
      std::sscanf(line, "%d", &value) == 1)
    record->port = uint16_t(value & 0xFFFF);
}

DaemonRunState getDaemonRunState(const char *daemonName, int *err) {
  if (daemonName == nullptr)
    return DAEMON_NOT_RUNNING;
  StreamIpcState &s = ipcState();
  // Never open the own lock file: closing any descriptor of it would drop
  // this process's lock.
  if (s.listening.load() && std::strcmp(daemonName, s.ownName) == 0)
    return DAEMON_RUNNING;
  TableLock lock("isDaemonRunning");
  if (DaemonCtrlRec *r = findDaemonCtrlRec(daemonName); r != nullptr && r->connected) {
    // A hard error lets the connection go through the one release, which
    // never closes a descriptor that a send still uses.
    pollfd p{r->socket, POLLIN, 0};
    int rc;
    do {
      rc = ::poll(&p, 1, 0);
    } while (rc == -1 && errno == EINTR);
    if (r->socket == -1 || rc == -1 || (p.revents & POLLNVAL) != 0) {
      disconnectDaemonCtrlRec(r);
      return DAEMON_NOT_RUNNING;
    }
    return DAEMON_RUNNING;
  }
  // Only test the lock, never take it: a probe that held it for an instant
  // could make a starting daemon fail its own lock. Reading is enough to
  // test a lock, so whoever may read the file can tell, and a file that is
  // not there (nor its directory) is held by nobody.
  std::string path = getIPCLockFileName(daemonName);
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd == -1) {
    const int why = errno;
    if (why == ENOENT || why == ENOTDIR)
      return DAEMON_NOT_RUNNING;
    if (err != nullptr)
      *err = why;
    return DAEMON_RUN_UNKNOWN;
  }
  struct flock fl;
  setLockRecord(fl, F_WRLCK);
  DaemonRunState state = DAEMON_RUNNING;
  if (::fcntl(fd, F_GETLK, &fl) == -1) {
    if (err != nullptr)
      *err = errno;
    state = DAEMON_RUN_UNKNOWN;
  } else if (fl.l_type == F_UNLCK) {
    state = DAEMON_NOT_RUNNING;
    if (sameFile(fd, path.c_str()))
      (void)::unlink(path.c_str()); // a directory we may not write keeps it
  }
  closeFd(fd);
  return state;
}

int isDaemonRunning(const char *daemonName) {
  return getDaemonRunState(daemonName) != DAEMON_NOT_RUNNING ? 1 : 0;
}

void termStreamIPC() {
  StreamIpcState &s = ipcState();
  const bool listening = s.listening.load() != 0;
  // The pid file goes first and the lock last, so a successor that starts
  // meanwhile never has its new pid file removed by us.
  if (listening && s.controlFilesPublished) {
    ::unlink(getIPCPidFileName(s.ownName).c_str());
    s.controlFilesPublished = false;
  }
  int sock = s.listenSocket.exchange(-1);
  if (sock != -1) {
    // shutdown() makes the listener ready, so a receive loop blocked on it
    // wakes and sees that it is gone.
    (void)::shutdown(sock, SHUT_RDWR);
    if (s.wakeFd != -1) {
      uint64_t one = 1;
      (void)!::write(s.wakeFd, &one, sizeof one);
    }
    closeFd(sock);
  }
  {
    TableLock lock("termStreamIPC");
    if (s.tableExists) {
      // No more sends: every connection is closed as it is, none given up.
      s.tableExists = false;
      for (DaemonCtrlRec *&slot : s.table) {
        if (slot != nullptr && slot != &s.ownRecord)
          freeDaemonCtrlRec(slot);
        slot = nullptr;
      }
      s.table.clear();
    }
    for (DaemonCtrlRec *pending : s.pendingIdents)
      freeDaemonCtrlRec(pending);
    s.pendingIdents.clear();
    disconnectDaemonCtrlRec(&s.ownRecord);
    // The given-up connections go too, what they still carry leaving as it
    // would on any close.
    s.retiring.clear();
    if (listening && s.lockDescriptor != -1) {
      releaseIPCStreamLockParam(s.ownName, s.lockDescriptor);
      s.lockDescriptor = -1;
    }
  }
  s.listening.store(0);
}

// Listen settings and time-out ---------------------------------------------

void setIPCListenHost(const char *text, int count) {
  if (text == nullptr)
    return;
  StreamIpcState &s = ipcState();
  std::memset(s.listenHost, 0, sizeof s.listenHost);
  if (count <= 0)
    return;
  // count is a number of characters and may exceed the text ("127.0.0.1"
  // comes with 10): copy up to the NUL.
  size_t n = strnlen(text, std::min(size_t(count), sizeof s.listenHost - 1));
  std::memcpy(s.listenHost, text, n);
  s.listenHostSet = true;
}

void getIPCListenHost(char *buffer, size_t size) {
  StreamIpcState &s = ipcState();
  if (!s.listenHostSet)
    setIPCListenHost("127.0.0.1", 10);
  if (buffer == nullptr || size == 0)
    return;
  std::memset(buffer, 0, size);
  std::memcpy(buffer, s.listenHost, strnlen(s.listenHost, std::min(size - 1, size_t(254))));
}

void setIPCListenPort(uint16_t port) { ipcState().listenPort.store(port); }
uint16_t getIPCListenPort() { return uint16_t(ipcState().listenPort.load()); }
int isIPCListening() { return ipcState().listening.load(); }
void setIPCTimeoutMs(int timeoutMs) {
  ipcState().timeoutMs.store(timeoutMs > 0 ? timeoutMs : kIPCDefaultTimeoutMs);
}
int getIPCTimeoutMs() { return ipcState().timeoutMs.load(); }
