// utils/messaging/stream_ipc.cpp — see stream_ipc.h.
#include "utils/messaging/stream_ipc.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <endian.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "utils/common/clock.h"
#include "utils/common/error_log.h"
#include "utils/common/msg_codes.h"
#include "utils/common/sockets.h"
#include "utils/messaging/stream_ipc_state.h"

namespace {

// Why the last send of this thread failed (forwardIPCPacket).
thread_local IPCSendFailure lastSendFailure = IPC_SEND_OK;

// Runs between a sender's taking its turn and its first write (tests).
std::atomic<void (*)()> sendTurnHook{nullptr};

// How often a send that waits for room looks at the daemon's progress.
constexpr int kSendLookMs = 100;

// Outcome of reading a run of bytes against a deadline.
enum ReadOutcome { READ_DONE, READ_CLOSED, READ_FAILED };

// Reads exactly n bytes before the deadline. *got counts what arrived, so a
// caller can tell a close at a packet boundary from one in the middle. A
// peer that trickles bytes cannot hold the reader past the deadline.
ReadOutcome readBytes(int sock, std::byte *into, size_t n, int64_t deadline, size_t *got,
                      int *err) {
  *got = 0;
  while (*got < n) {
    int64_t left = deadline - monotonicMs();
    if (left <= 0) {
      *err = ETIMEDOUT;
      return READ_FAILED;
    }
    SysResult ready = waitSocket(sock, POLLIN, int(left));
    if (ready.rc == -1) {
      *err = ready.err;
      return READ_FAILED;
    }
    if (ready.rc == 0)
      continue; // the deadline check above ends it
    ssize_t r;
    do {
      r = ::recv(sock, into + *got, n - *got, MSG_DONTWAIT);
    } while (r == -1 && errno == EINTR);
    if (r == 0)
      return READ_CLOSED;
    if (r == -1) {
      if (errno == EAGAIN)
        continue;
      *err = errno;
      return READ_FAILED;
    }
    *got += size_t(r);
  }
  return READ_DONE;
}

uint32_t loadBE32(const std::byte *p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return be32toh(v);
}

void storeBE32(std::byte *p, uint32_t v) {
  v = htobe32(v);
  std::memcpy(p, &v, 4);
}

// Converts the whole leading integers that the length holds, in place.
void convertIntegers(uint32_t type, std::byte *payload, int length, bool toWire) {
  int count = std::min(ipcIntegerCount(type), std::max(length, 0) / 4);
  for (int i = 0; i < count; ++i) {
    std::byte *p = payload + 4 * i;
    uint32_t v;
    std::memcpy(&v, p, 4);
    v = toWire ? htobe32(v) : be32toh(v);
    std::memcpy(p, &v, 4);
  }
}

bool isOwnRecord(const DaemonCtrlRec *r) { return r == getOwnDaemonCtrlRec(); }

const char *recordLabel(const DaemonCtrlRec *r, const char *fallback) {
  return r != nullptr && !r->name.empty() ? r->name.c_str() : fallback;
}

// The own name of a listening process is reached without the network: a
// socket pair whose far end is recorded as "internal_" + own name and read by
// the receive loop. Nothing here waits for the IPC thread, which may be busy
// in a handler or blocked on the table mutex that the sender holds.
int connectOwnRecordInProcess(DaemonCtrlRec *own) {
  StreamIpcState &s = ipcState();
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == -1) {
    logIPCErrno("connectDaemonCtrlRec", MSG_IPC_CONNECT_FAILED, errno,
                "Could not create a new socket.");
    return 0;
  }
  if (!checkFdLimit(pair[0], "connectDaemonCtrlRec") ||
      !checkFdLimit(pair[1], "connectDaemonCtrlRec")) {
    closeFd(pair[0]);
    closeFd(pair[1]);
    return 0;
  }
  timeval tv{};
  tv.tv_sec = getIPCTimeoutMs() / 1000;
  tv.tv_usec = (getIPCTimeoutMs() % 1000) * 1000;
  (void)::setsockopt(pair[0], SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string internalName = std::string("internal_") + s.ownName;
  if (DaemonCtrlRec *old = findDaemonCtrlRec(internalName.c_str()); old != nullptr) {
    removeDaemonCtrlRec(old);
    freeDaemonCtrlRec(old);
  }
  DaemonCtrlRec *far = newDaemonCtrlRec();
  far->name = internalName;
  far->socket = pair[1];
  far->pid = own->pid;
  far->port = own->port;
  far->host = own->host;
  far->connected = 1;
  far->lastActivity = time(nullptr);
  if (insertDaemonCtrlRec(far) != far) {
    freeDaemonCtrlRec(far);
    closeFd(pair[0]);
    return 0;
  }
  own->socket = pair[0];
  own->connected = 1;
  own->lastActivity = time(nullptr);
  return 1;
}

} // namespace

// Packets ------------------------------------------------------------------

IPCPacketRec *newIPCPacket() {
  auto *p = new IPCPacketRec;
  p->head = IPCPacketHeadRec{0, 0, 0, 0};
  return p;
}

IPCPacketRec *freeIPCPacket(IPCPacketRec *packet) {
  delete packet;
  return nullptr;
}

int ipcIntegerCount(uint32_t type) {
  switch (type) {
  case 3:
  case 7:
  case 14:
  case 24:
    return 1;
  case 2:
  case 4:
  case 11:
  case 13:
  case 23:
  case 25:
    return 2;
  case 12:
  case 22:
    return 3;
  case 5:
  case 6:
    return 4;
  default:
    return 0;
  }
}

int ipcStringCount(uint32_t type) {
  switch (type) {
  case 2:
  case 23:
    return 2;
  case 3:
  case 7:
  case 14:
    return 1;
  case 5:
  case 13:
    return 3;
  case 6:
    return 6;
  case 11:
    return 4;
  case 12:
    return 12;
  default:
    return 0;
  }
}

int isKnownIPCType(uint32_t type) {
  return (type >= 1 && type <= 17) || (type >= 22 && type <= 26);
}

int checkIPCPacket(const IPCPacketHeadRec &head, const void *payload, const char **why) {
  const char *reason = nullptr;
  const int ints = ipcIntegerCount(head.type);
  const int strings = ipcStringCount(head.type);
  if (!isKnownIPCType(head.type)) {
    reason = "unknown message type";
  } else if (head.length < 0 || head.length > kIPCPayloadCapacity) {
    reason = "bad length";
  } else if (head.length < 4 * ints) {
    reason = "payload shorter than its integers";
  } else if (strings == 0 && head.length != 4 * ints) {
    // A type without texts has one length only; more bytes mean the sender
    // and this receiver disagree on the layout.
    reason = "length does not match its type";
  } else if (strings > 0) {
    const auto *p = static_cast<const char *>(payload);
    int found = 0;
    for (int i = 4 * ints; i < head.length; ++i)
      if (p[i] == '\0')
        ++found;
    if (found < strings || p[head.length - 1] != '\0')
      reason = "string without its terminating NUL";
  }
  if (why != nullptr)
    *why = reason;
  return reason == nullptr ? 1 : 0;
}

const char *getIPCPacketString(const IPCPacketHeadRec &head, const void *payload, int index) {
  if (payload == nullptr || index < 0 || head.length <= 0 || head.length > kIPCPayloadCapacity)
    return nullptr;
  const auto *p = static_cast<const char *>(payload);
  int pos = 4 * ipcIntegerCount(head.type);
  for (int i = 0; pos < head.length; ++i) {
    const void *nul = std::memchr(p + pos, '\0', size_t(head.length - pos));
    if (nul == nullptr)
      return nullptr;
    if (i == index)
      return p + pos;
    pos = int(static_cast<const char *>(nul) - p) + 1;
  }
  return nullptr;
}

int getIPCPacketInt(const IPCPacketHeadRec &head, const void *payload, int index, int32_t *value) {
  if (payload == nullptr || value == nullptr || index < 0 || index >= ipcIntegerCount(head.type) ||
      head.length < 4 * (index + 1))
    return 0;
  std::memcpy(value, static_cast<const std::byte *>(payload) + 4 * index, 4);
  return 1;
}

int putIPCPacketString(void *payload, int capacity, int *used, const char *text) {
  if (payload == nullptr || used == nullptr || *used < 0)
    return 0;
  const char *t = text != nullptr ? text : "";
  size_t n = std::strlen(t) + 1;
  if (size_t(*used) + n > size_t(capacity))
    return 0;
  std::memcpy(static_cast<char *>(payload) + *used, t, n);
  *used += int(n);
  return 1;
}

// Transfer -----------------------------------------------------------------

namespace {

// Sends head and payload, waiting while the peer takes them: the send fails
// once the peer has made no progress for the IPC time-out, counted from the
// later of |waitStart| and its last progress (its kernel's acknowledgements,
// or on this machine its reads). A daemon that drains a long backlog slowly
// is waited for, however long the backlog; one that takes nothing is not.
// Progress seen is also recorded in |progress| (when given), so that a
// sender waiting for its turn on the same connection counts from it too.
// The socket's own blocking mode and time-outs do not matter.
int sendIPCPacketBy(int sock, const IPCPacketHeadRec *head, const void *payload, int64_t waitStart,
                    std::atomic<int64_t> *progress) {
  if (head == nullptr)
    return 0;
  if (head->length > 0 && payload == nullptr) {
    logMessage("sendIPCPacket", MSG_IPC_SEND_ERROR,
               "Stream IPC protocol logical send error, no payload data given when required by "
               "the header.");
    return 0;
  }
  if (head->length > kIPCPayloadCapacity) {
    logMessage("sendIPCPacket", MSG_IPC_SEND_ERROR,
               "Stream IPC protocol logical send error, payload length=%d above %d.", head->length,
               kIPCPayloadCapacity);
    return 0;
  }
  // Head and payload go out from one buffer: one segment on the wire.
  std::byte wire[kIPCPacketSize];
  storeBE32(wire, head->type);
  storeBE32(wire + 4, uint32_t(head->length));
  storeBE32(wire + 8, uint32_t(head->param1));
  storeBE32(wire + 12, uint32_t(head->param2));
  const int length = head->length > 0 ? head->length : 0;
  if (length > 0) {
    std::memcpy(wire + kIPCHeadSize, payload, size_t(length));
    convertIntegers(head->type, wire + kIPCHeadSize, length, true);
  }
  const size_t total = size_t(kIPCHeadSize + length);
  size_t sent = 0;
  int64_t lastProgress = waitStart;
  uint64_t mark = 0;
  bool marked = false;
  while (sent < total) {
    ssize_t n;
    do {
      n = ::send(sock, wire + sent, total - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n == -1 && errno == EINTR);
    int err = errno;
    if (n == 0)
      return 0;
    if (n > 0) {
      sent += size_t(n);
      if (marked) {
        // Room came free after a wait: the daemon took bytes.
        lastProgress = monotonicMs();
        if (progress != nullptr)
          progress->store(lastProgress);
      }
      continue;
    }
    if (err == EAGAIN || err == EWOULDBLOCK) {
      const int64_t now = monotonicMs();
      const uint64_t nowMark = daemonProgressMark(sock);
      if (marked && nowMark > mark) {
        lastProgress = now;
        if (progress != nullptr)
          progress->store(now);
      }
      mark = nowMark;
      marked = true;
      // Past the bound this is the entry of a socket time-out, as before.
      const int64_t left = lastProgress + getIPCTimeoutMs() - now;
      if (left > 0) {
        SysResult ready = waitSocket(sock, POLLOUT, int(std::min<int64_t>(left, kSendLookMs)));
        if (ready.rc != -1)
          continue; // ready, or time to look at the progress again
        err = ready.err;
      } else {
        lastSendFailure = IPC_SEND_STALLED;
      }
    }
    logIPCErrno("sendIPCPacket", MSG_IPC_SEND_ERROR, err, "%s",
                sent < size_t(kIPCHeadSize) ? "Socket connection send() error (packet head)"
                                            : "Socket connection send() error (packet body)");
    errno = err;
    return 0;
  }
  return 1;
}

} // namespace

int sendIPCPacket(int sock, const IPCPacketHeadRec *head, const void *payload) {
  return sendIPCPacketBy(sock, head, payload, monotonicMs(), nullptr);
}

int recvIPCPacket(int sock, IPCPacketHeadRec *head, void *payload, int capacity) {
  if (head == nullptr)
    return 0;
  const int64_t deadline = monotonicMs() + getIPCTimeoutMs();
  std::byte raw[kIPCHeadSize];
  size_t got = 0;
  int err = 0;
  switch (readBytes(sock, raw, sizeof raw, deadline, &got, &err)) {
  case READ_DONE:
    break;
  case READ_CLOSED:
    if (got > 0)
      LOG_ERROR(MSG_IPC_RECV_ERROR,
                "Socket connection closed after %d of %d bytes of a packet head.", int(got),
                kIPCHeadSize);
    errno = ECONNRESET;
    return 0;
  case READ_FAILED:
    if (got > 0 || err == ETIMEDOUT)
      LOG_ERROR(MSG_IPC_RECV_ERROR,
                "Socket connection stalled after %d of %d bytes of a packet head; dropped.",
                int(got), kIPCHeadSize);
    else
      logIPCErrno("recvIPCPacket", MSG_IPC_RECV_ERROR, err,
                  "Socket connection recv() error (packet head)");
    errno = err;
    return 0;
  }
  head->type = loadBE32(raw);
  head->length = int32_t(loadBE32(raw + 4));
  head->param1 = int32_t(loadBE32(raw + 8));
  head->param2 = int32_t(loadBE32(raw + 12));
  if (head->length > capacity) {
    LOG_ERROR(MSG_IPC_RECV_ERROR,
              "Socket connection recvIPCPacket() error, size=%d too small for incoming packet "
              "data length=%d.",
              capacity, head->length);
    errno = EPROTO;
    return 0;
  }
  if (head->length < 0) {
    LOG_ERROR(MSG_IPC_RECV_ERROR,
              "Socket connection recvIPCPacket() error, negative packet data length=%d.",
              head->length);
    errno = EPROTO;
    return 0;
  }
  if (head->length > 0) {
    if (payload == nullptr) {
      errno = EPROTO;
      return 0;
    }
    auto *body = static_cast<std::byte *>(payload);
    switch (readBytes(sock, body, size_t(head->length), deadline, &got, &err)) {
    case READ_DONE:
      break;
    case READ_CLOSED:
      LOG_ERROR(MSG_IPC_RECV_ERROR,
                "Socket connection closed after %d of %d bytes of a packet body.", int(got),
                head->length);
      errno = ECONNRESET;
      return 0;
    case READ_FAILED:
      if (err == ETIMEDOUT)
        LOG_ERROR(MSG_IPC_RECV_ERROR,
                  "Socket connection stalled after %d of %d bytes of a packet body; dropped.",
                  int(got), head->length);
      else
        logIPCErrno("recvIPCPacket", MSG_IPC_RECV_ERROR, err,
                    "Socket connection recv() error (packet body)");
      errno = err;
      return 0;
    }
    convertIntegers(head->type, body, head->length, false);
  }
  return 1;
}

// Connections --------------------------------------------------------------

namespace {

// The name this process sends in its ident.
std::string identNameOfThisProcess(const DaemonCtrlRec *own) {
  char identName[513];
  if (ipcState().listening.load())
    std::snprintf(identName, sizeof identName, "%s", own->name.c_str());
  else
    std::snprintf(identName, sizeof identName, "%s_%s_%d", own->name.c_str(), own->host.c_str(),
                  own->pid);
  return identName;
}

// Sends this process's ident on the record's socket. 1/0, logged.
int sendOwnIdent(DaemonCtrlRec *record, const DaemonCtrlRec *own, const std::string &identName) {
  IPCPacketRec packet;
  packet.head.type = IPC_IDENT;
  packet.head.param1 = -1;
  packet.head.param2 = -1;
  const int32_t ints[2] = {own->pid, int32_t(own->port)};
  std::memcpy(packet.payload.data(), ints, sizeof ints);
  int used = 8;
  (void)putIPCPacketString(packet.payload.data(), kIPCPayloadCapacity, &used, identName.c_str());
  (void)putIPCPacketString(packet.payload.data(), kIPCPayloadCapacity, &used, own->host.c_str());
  packet.head.length = used;
  if (!sendIPCPacket(record->socket, &packet.head, packet.payload.data())) {
    logIPCErrno("establishStreamIPCProtocol", MSG_IPC_PROTOCOL_FAILED, errno,
                "Could not send ident packet to %s.",
                recordLabel(record, "incoming daemon connection"));
    disconnectDaemonCtrlRec(record);
    if (lastSendFailure != IPC_SEND_STALLED)
      lastSendFailure = IPC_SEND_NOT_LISTENING;
    return 0;
  }
  return 1;
}

// Takes the peer's ident packet into the record: names an unnamed record
// after the peer, checks the name of a named one, and takes pid and port.
// 1/0, logged; a refused peer is disconnected.
int takePeerIdent(DaemonCtrlRec *record, const IPCPacketHeadRec &head, const void *payload,
                  const std::string &identName) {
  const char *why = nullptr;
  if (head.type != IPC_IDENT || !checkIPCPacket(head, payload, &why)) {
    logIPCErrno("establishStreamIPCProtocol", MSG_IPC_PROTOCOL_FAILED, EPROTO,
                "Did not receive ident packet from %s.",
                recordLabel(record, "incoming daemon connection"));
    disconnectDaemonCtrlRec(record);
    lastSendFailure = IPC_SEND_NOT_LISTENING;
    return 0;
  }
  const char *peerName = getIPCPacketString(head, payload, 0);
  if (record->name.empty()) {
    if (identName == peerName)
      record->name = std::string("internal_") + peerName;
    else
      record->name = peerName;
  } else if (record->name != peerName) {
    logIPCErrno("establishStreamIPCProtocol", MSG_IPC_PROTOCOL_FAILED, EPROTO,
                "Failed to contact correct daemon, wanted %s and got %s.", record->name.c_str(),
                peerName);
    disconnectDaemonCtrlRec(record);
    lastSendFailure = IPC_SEND_NOT_LISTENING;
    return 0;
  }
  int32_t pid = -1;
  int32_t port = 0;
  (void)getIPCPacketInt(head, payload, 0, &pid);
  (void)getIPCPacketInt(head, payload, 1, &port);
  record->pid = pid;
  record->port = uint16_t(port & 0xFFFF);
  return 1;
}

} // namespace

int establishStreamIPCProtocol(DaemonCtrlRec *record) {
  const DaemonCtrlRec *own = getOwnDaemonCtrlRec();
  if (record == nullptr || own == nullptr || own->name.empty() || own->host.empty())
    return 0;
  const std::string identName = identNameOfThisProcess(own);
  if (!sendOwnIdent(record, own, identName))
    return 0;
  IPCPacketRec packet;
  if (!recvIPCPacket(record->socket, &packet.head, packet.payload.data(), kIPCPayloadCapacity)) {
    const int err = errno;
    // A peer that accepted and never answered: say so, whatever errno held
    // before the wait. One that closed or refused the exchange is no daemon
    // to send to: it is tried again at a pace, as one that does not listen.
    lastSendFailure = err == ETIMEDOUT ? IPC_SEND_STALLED : IPC_SEND_NOT_LISTENING;
    if (err == ETIMEDOUT)
      logMessage("establishStreamIPCProtocol", MSG_IPC_PROTOCOL_FAILED,
                 "Did not receive ident packet from %s within %d ms.",
                 recordLabel(record, "incoming daemon connection"), getIPCTimeoutMs());
    else
      logIPCErrno("establishStreamIPCProtocol", MSG_IPC_PROTOCOL_FAILED, err,
                  "Did not receive ident packet from %s.",
                  recordLabel(record, "incoming daemon connection"));
    disconnectDaemonCtrlRec(record);
    return 0;
  }
  return takePeerIdent(record, packet.head, packet.payload.data(), identName);
}

int connectDaemonCtrlRec(DaemonCtrlRec *record) {
  if (record == nullptr)
    return 0;
  if (record->connected)
    return establishStreamIPCProtocol(record);
  if (record->socket != -1)
    return 0;
  if (isOwnRecord(record) && isIPCListening())
    return connectOwnRecordInProcess(record);
  int sock = createSock(getIPCTimeoutMs(), 0, 1);
  if (sock == -1) {
    logIPCErrno("connectDaemonCtrlRec", MSG_IPC_CONNECT_FAILED, errno,
                "Could not create a new socket.");
    return 0;
  }
  sockaddr_in address{};
  if (!fillSockAddrInet(&address, record->host.c_str(), record->port, kLoopbackAddressNum, 1)) {
    logIPCErrno("connectDaemonCtrlRec", MSG_IPC_CONNECT_FAILED, errno,
                "Could not determine the foreign host for stream IPC.");
    destroySock(sock);
    return 0;
  }
  if (SysResult r = connectSocket(sock, address); r.rc == -1) {
    logIPCErrno("connectDaemonCtrlRec", MSG_IPC_CONNECT_FAILED, r.err,
                "Could not connect to the daemon %s at host:port %s:%d for stream IPC.",
                record->name.c_str(), record->host.c_str(), int(record->port));
    destroySock(sock);
    lastSendFailure = IPC_SEND_NOT_LISTENING;
    return 0;
  }
  record->socket = sock;
  record->connected = 1;
  record->lastActivity = time(nullptr);
  return establishStreamIPCProtocol(record);
}

static void wakeReceiveLoop() {
  StreamIpcState &s = ipcState();
  if (s.receiveThreadKnown.load() && pthread_equal(s.receiveThread.load(), pthread_self()))
    return;
  sendNullMessageToMe();
}

namespace {

// The table's record of a daemon, ready to send on, or nullptr when a new
// connection is needed. The own record is joined to the loop at once (a
// socket pair, no waiting); any other record that lost its socket is
// dropped. Holds the mutex only for what it looks at.
DaemonCtrlRec *usableRecord(const char *name) {
  TableLock lock("getDaemonCtrlRec");
  if (!ipcState().tableExists)
    return nullptr;
  DaemonCtrlRec *r = findDaemonCtrlRec(name);
  if (r == nullptr || r->socket != -1)
    return r;
  if (isOwnRecord(r)) {
    // Its identity is fixed since initStreamIPC and read without the mutex
    // by senders that ident elsewhere: it is not filled again.
    if (connectDaemonCtrlRec(r))
      wakeReceiveLoop();
    return r;
  }
  removeDaemonCtrlRec(r);
  freeDaemonCtrlRec(r);
  return nullptr;
}

// A new record of the daemon, connected and identified, in nobody's table.
// It waits for the daemon (bounded by the IPC time-out); the caller must not
// hold the table mutex, so that nothing else waits with it.
DaemonCtrlRec *connectNamedDaemon(const char *name) {
  DaemonCtrlRec *r = newDaemonCtrlRec();
  readDaemonCtrlFiles(r, name);
  if (!connectDaemonCtrlRec(r))
    return freeDaemonCtrlRec(r);
  return r;
}

// Puts a freshly connected record into the table, under the mutex. Returns
// it, or the live namesake that won meanwhile (the fresh one is then freed),
// or nullptr when the table has no room (freed too). Without a table the
// record is returned as it is and belongs to the caller.
DaemonCtrlRec *adoptRecord(DaemonCtrlRec *fresh) {
  TableLock lock("getDaemonCtrlRec");
  if (!ipcState().tableExists)
    return fresh;
  DaemonCtrlRec *inserted = insertDaemonCtrlRec(fresh);
  if (inserted == fresh) {
    wakeReceiveLoop();
    return fresh;
  }
  if (inserted == nullptr)
    logMessage("getDaemonCtrlRec", MSG_IPC_PROTOCOL_FAILED,
               "Stream IPC table full: no slot for the connection to %s; it is closed.",
               fresh->name.c_str());
  disconnectDaemonCtrlRec(fresh);
  freeDaemonCtrlRec(fresh);
  return inserted;
}

} // namespace

DaemonCtrlRec *getDaemonCtrlRec(const char *name) {
  if (name == nullptr)
    return nullptr;
  if (DaemonCtrlRec *r = usableRecord(name); r != nullptr)
    return r;
  if (findRetiringConnection(name) != nullptr)
    return nullptr; // the daemon has not read an earlier connection yet
  DaemonCtrlRec *fresh = connectNamedDaemon(name);
  return fresh != nullptr ? adoptRecord(fresh) : nullptr;
}

// Sending and receiving --------------------------------------------------------

namespace {

// What a send on a table record needs, taken under the table mutex: the
// connection's descriptor and its lane. The lane keeps the descriptor open
// while the send runs, whoever lets the record go meanwhile, so no send needs
// a descriptor of its own.
struct SendTicket {
  int socket = -1;
  std::shared_ptr<IPCSendLane> lane;
};

// Under the table mutex. false (errno ENOTCONN) when the record has no
// socket.
bool takeSendTicket(DaemonCtrlRec *r, SendTicket *ticket) {
  if (r->socket == -1) {
    errno = ENOTCONN;
    return false;
  }
  if (!r->lane)
    r->lane = std::make_shared<IPCSendLane>();
  ticket->socket = r->socket;
  ticket->lane = r->lane;
  return true;
}

void logSendFailure(const char *name, const IPCPacketHeadRec *head, int err) {
  logIPCErrno("forwardIPCPacket", MSG_IPC_PROTOCOL_FAILED, err,
              "Could not send stream IPC packet to %s with type=%d.", name, int(head->type));
}

// Drops the record whose connection the lane serves, if the table still
// holds it (the own record is only disconnected). A record that has been
// closed meanwhile, or whose slot or descriptor number now belongs to
// another connection, has another lane and is left alone.
void dropRecordOfLane(const std::shared_ptr<IPCSendLane> &lane) {
  TableLock lock("forwardIPCPacket");
  StreamIpcState &s = ipcState();
  if (!s.tableExists)
    return;
  for (DaemonCtrlRec *r : s.table) {
    if (r == nullptr || r->lane != lane)
      continue;
    disconnectDaemonCtrlRec(r);
    if (!isOwnRecord(r)) {
      removeDaemonCtrlRec(r);
      freeDaemonCtrlRec(r);
    }
    return;
  }
}

// Sends one packet on the ticket's connection with no table lock held. The
// wait for another send on the same connection and the send itself fail
// once the daemon has taken nothing of the connection for the IPC time-out,
// counted from |waitStart| or its last progress. A send that failed drops
// the record: what it left of a packet would break the stream. A connection
// given up while the send ran is shut for sending once the packet is whole.
int sendWithTicket(SendTicket &ticket, const char *name, const IPCPacketHeadRec *head,
                   const void *payload, int64_t waitStart) {
  IPCSendLane &lane = *ticket.lane;
  int ok = 0;
  int err = 0;
  bool myTurn = false;
  {
    std::unique_lock lock(lane.mutex);
    for (;;) {
      if (!lane.busy) {
        if (lane.broken || lane.shutWhenDone) {
          err = EPIPE;
        } else {
          lane.busy = myTurn = true;
        }
        break;
      }
      const int64_t left =
          std::max(waitStart, lane.lastProgress.load()) + getIPCTimeoutMs() - monotonicMs();
      if (left <= 0) {
        err = EAGAIN; // an earlier send on the connection still waits; it ends it
        lastSendFailure = IPC_SEND_STALLED;
        break;
      }
      lane.turnFree.wait_for(lock, std::chrono::milliseconds(std::min<int64_t>(left, kSendLookMs)));
    }
  }
  if (myTurn) {
    if (void (*hook)() = sendTurnHook.load(); hook != nullptr)
      hook();
    ok = sendIPCPacketBy(ticket.socket, head, payload, waitStart, &lane.lastProgress);
    err = ok ? 0 : errno;
    std::lock_guard lock(lane.mutex);
    lane.busy = false;
    lane.broken = ok == 0;
    if (lane.shutWhenDone)
      (void)::shutdown(ticket.socket, SHUT_WR);
    lane.turnFree.notify_all();
  }
  ticket.socket = -1;
  if (ok) {
    lastSendFailure = IPC_SEND_OK;
    ticket.lane.reset(); // may close a connection let go meanwhile
    return 1;
  }
  logSendFailure(name, head, err);
  if (myTurn)
    dropRecordOfLane(ticket.lane);
  ticket.lane.reset();
  return 0;
}

void logEarlierConnectionUnread(const char *name, const IPCPacketHeadRec *head) {
  logMessage("forwardIPCPacket", MSG_IPC_PROTOCOL_FAILED,
             "Could not send stream IPC packet to %s with type=%d: the daemon has not read what "
             "an earlier connection to it carried.",
             name, int(head->type));
}

// Waits, with no lock held, until the given-up connection holds nothing more
// for the daemon (lookAtRetiring). It fails (logged) only once the daemon has
// taken nothing of it for the IPC time-out, counted from the later of the
// wait's start and the daemon's last progress: a daemon that drains a long
// backlog slowly is waited for, one that reads nothing is not.
bool awaitEarlierConnection(const std::shared_ptr<RetiringConnection> &earlier, const char *name,
                            const IPCPacketHeadRec *head, int64_t waitStart) {
  for (;;) {
    const int64_t now = monotonicMs();
    int64_t deadline = 0;
    {
      TableLock lock("forwardIPCPacket");
      if (lookAtRetiring(*earlier, now) == RETIRING_DONE)
        return true; // the lookup lets it go
      deadline = std::max(waitStart, earlier->lastProgress) + getIPCTimeoutMs();
    }
    if (now >= deadline) {
      lastSendFailure = IPC_SEND_STALLED;
      logEarlierConnectionUnread(name, head);
      return false;
    }
    // Its progress is looked at now and then; a failure wakes the wait at
    // once (an end does not: a daemon that sent its end may still read).
    pollfd p{earlier->socket, 0, 0};
    const int wait = int(std::min<int64_t>(deadline - now, kRetiredLookMs));
    int rc;
    do {
      rc = ::poll(&p, 1, wait);
    } while (rc == -1 && errno == EINTR);
    if (rc == 1 && (p.revents & POLLHUP) != 0)
      ::poll(nullptr, 0, wait); // both ends sent: only the reads tell
    else if (rc == -1)
      return true; // the lookup tells what became of it
  }
}

// Sends on a record that is in no table and belongs to the caller.
int sendOnOwnedRecord(DaemonCtrlRec *r, const char *name, const IPCPacketHeadRec *head,
                      const void *payload) {
  if (sendIPCPacket(r->socket, head, payload)) {
    lastSendFailure = IPC_SEND_OK;
    return 1;
  }
  logSendFailure(name, head, errno);
  disconnectDaemonCtrlRec(r);
  return 0;
}

} // namespace

IPCSendFailure lastIPCSendFailure() { return lastSendFailure; }

void setIPCSendTurnHookForTests(void (*hook)()) { sendTurnHook.store(hook); }

void noteIPCSendFailure(IPCSendFailure why) { lastSendFailure = why; }

IPCSendFailure reachIPCDaemon(const char *name) {
  if (name == nullptr)
    return IPC_SEND_OK; // the send itself refuses it
  {
    TableLock lock("forwardIPCPacket");
    if (!ipcState().tableExists || findRetiringConnection(name) != nullptr ||
        usableRecord(name) != nullptr)
      return IPC_SEND_OK;
  }
  lastSendFailure = IPC_SEND_BROKEN;
  DaemonCtrlRec *fresh = connectNamedDaemon(name);
  if (fresh == nullptr)
    return lastSendFailure;
  TableLock lock("forwardIPCPacket");
  if (!ipcState().tableExists || findRetiringConnection(name) != nullptr) {
    freeDaemonCtrlRec(fresh);
    return IPC_SEND_OK;
  }
  (void)adoptRecord(fresh);
  return IPC_SEND_OK;
}

int forwardIPCPacket(const char *name, const IPCPacketHeadRec *head, const void *payload) {
  // What a failure is unless it says otherwise; a packet sent clears it.
  lastSendFailure = IPC_SEND_BROKEN;
  if (name == nullptr || head == nullptr)
    return 0;
  // Only the lookup holds the table mutex; the send waits without it, so a
  // daemon that does not read holds back no other sender, nor the receive
  // loop, a stop or the exit. Nothing goes to a daemon while it has not yet
  // read a connection that was given up: that wait shares the send's bound.
  const int64_t waitStart = monotonicMs();
  SendTicket ticket;
  for (;;) {
    std::shared_ptr<RetiringConnection> earlier;
    {
      TableLock lock("forwardIPCPacket");
      earlier = findRetiringConnection(name);
      if (earlier == nullptr) {
        if (DaemonCtrlRec *r = usableRecord(name); r != nullptr) {
          if (!takeSendTicket(r, &ticket)) {
            if (errno != ENOTCONN)
              logSendFailure(name, head, errno);
            return 0;
          }
        }
        break;
      }
    }
    if (!awaitEarlierConnection(earlier, name, head, waitStart))
      return 0;
  }
  if (ticket.lane == nullptr) {
    // A new connection: connect and ident without the mutex.
    DaemonCtrlRec *fresh = connectNamedDaemon(name);
    if (fresh == nullptr)
      return 0; // the connect or the ident said why
    {
      TableLock lock("forwardIPCPacket");
      if (ipcState().tableExists) {
        if (findRetiringConnection(name) != nullptr) {
          // Another sender gave a connection to the daemon up meanwhile.
          logEarlierConnectionUnread(name, head);
          freeDaemonCtrlRec(fresh);
          return 0;
        }
        DaemonCtrlRec *r = adoptRecord(fresh);
        if (r == nullptr)
          return 0;
        if (!takeSendTicket(r, &ticket)) {
          if (errno != ENOTCONN)
            logSendFailure(name, head, errno);
          return 0;
        }
        fresh = nullptr;
      }
    }
    if (fresh != nullptr) {
      // A record made without a table belongs to nobody: it is released here
      // after the send, so that no socket leaks per message.
      int ok = sendOnOwnedRecord(fresh, name, head, payload);
      freeDaemonCtrlRec(fresh);
      return ok;
    }
  }
  return sendWithTicket(ticket, name, head, payload, monotonicMs());
}

void sendNullMessageToMe() {
  StreamIpcState &s = ipcState();
  // Only a listening process has a loop to wake; a client would otherwise
  // send a null message to whichever process holds its name.
  if (!s.listening.load())
    return;
  uint64_t one = 1;
  if (s.wakeFd == -1 || ::write(s.wakeFd, &one, sizeof one) == -1) {
    if (errno == EAGAIN)
      return; // the counter is already raised: the loop will wake
    LOG_ERROR(MSG_IPC_PROTOCOL_FAILED, "Could not send null message packet to self, %s.",
              s.ownName);
  }
}

namespace {

// An accepted connection must send its ident within this time (the product's
// daemons send it as soon as they connect); one that stays silent is closed.
constexpr int kAcceptedIdentTimeoutMs = 2000;
// Accepted connections waiting for their ident at most; beyond, the oldest
// is closed.
constexpr size_t kMaxPendingIdents = 16;
// Connections accepted in one pass of the loop at most.
constexpr int kAcceptsPerPass = 8;
// What the loop keeps read ahead of one connection at most: two packets.
constexpr size_t kInboundLimit = 2 * kIPCPacketSize;

int acceptedIdentTimeoutMs() { return std::min(kAcceptedIdentTimeoutMs, getIPCTimeoutMs()); }

struct Watched {
  DaemonCtrlRec *record;
  int socket;
  bool pending; // waiting for its ident
};

void dropRecord(DaemonCtrlRec *record) {
  disconnectDaemonCtrlRec(record);
  if (!isOwnRecord(record)) {
    removeDaemonCtrlRec(record);
    freeDaemonCtrlRec(record);
  }
}

void logClosedInPacket(const DaemonCtrlRec *r) {
  const size_t have = r->inbound.size();
  if (have == 0)
    return;
  if (have < size_t(kIPCHeadSize))
    logMessage("recvIPCPacket", MSG_IPC_RECV_ERROR,
               "Socket connection closed after %d of %d bytes of a packet head.", int(have),
               kIPCHeadSize);
  else
    logMessage("recvIPCPacket", MSG_IPC_RECV_ERROR,
               "Socket connection closed after %d of %d bytes of a packet body.",
               int(have) - kIPCHeadSize, int32_t(loadBE32(r->inbound.data() + 4)));
}

// Reads what has arrived on the record's socket without waiting. false when
// the connection has ended or failed (logged).
bool readArrived(DaemonCtrlRec *r) {
  std::vector<std::byte> &in = r->inbound;
  const size_t old = in.size();
  if (old >= kInboundLimit)
    return true; // whole packets are taken out before more is read
  in.resize(kInboundLimit);
  ssize_t n;
  do {
    n = ::recv(r->socket, in.data() + old, kInboundLimit - old, MSG_DONTWAIT);
  } while (n == -1 && errno == EINTR);
  const int err = errno;
  in.resize(old + size_t(std::max<ssize_t>(n, 0)));
  if (n > 0) {
    if (old == 0)
      r->inboundSince = monotonicMs();
    return true;
  }
  if (n == -1 && (err == EAGAIN || err == EWOULDBLOCK))
    return true;
  if (n == 0)
    logClosedInPacket(r);
  else
    logIPCErrno("recvIPCPacket", MSG_IPC_RECV_ERROR, err, "%s",
                old < size_t(kIPCHeadSize) ? "Socket connection recv() error (packet head)"
                                           : "Socket connection recv() error (packet body)");
  return false;
}

enum FrameOutcome { FRAME_INCOMPLETE, FRAME_PACKET, FRAME_BROKEN };

// Takes the first whole packet out of the record's inbound bytes into head
// and payload (integers in host order). A length that cannot be framed
// breaks the stream: FRAME_BROKEN, logged.
FrameOutcome takeFrame(DaemonCtrlRec *r, IPCPacketHeadRec *head, void *payload, int capacity) {
  std::vector<std::byte> &in = r->inbound;
  if (in.size() < size_t(kIPCHeadSize))
    return FRAME_INCOMPLETE;
  IPCPacketHeadRec h;
  h.type = loadBE32(in.data());
  h.length = int32_t(loadBE32(in.data() + 4));
  h.param1 = int32_t(loadBE32(in.data() + 8));
  h.param2 = int32_t(loadBE32(in.data() + 12));
  if (h.length < 0) {
    logMessage("recvIPCPacket", MSG_IPC_RECV_ERROR,
               "Socket connection recvIPCPacket() error, negative packet data length=%d.",
               h.length);
    return FRAME_BROKEN;
  }
  if (h.length > capacity || h.length > kIPCPayloadCapacity) {
    logMessage("recvIPCPacket", MSG_IPC_RECV_ERROR,
               "Socket connection recvIPCPacket() error, size=%d too small for incoming packet "
               "data length=%d.",
               capacity, h.length);
    return FRAME_BROKEN;
  }
  const size_t whole = size_t(kIPCHeadSize) + size_t(h.length);
  if (in.size() < whole)
    return FRAME_INCOMPLETE;
  *head = h;
  auto *body = static_cast<std::byte *>(payload);
  std::memcpy(body, in.data() + kIPCHeadSize, size_t(h.length));
  convertIntegers(h.type, body, h.length, false);
  in.erase(in.begin(), in.begin() + std::ptrdiff_t(whole));
  r->inboundSince = in.empty() ? 0 : monotonicMs();
  return FRAME_PACKET;
}

void clearMessage(IPCPacketHeadRec *head, void *payload, int capacity) {
  *head = IPCPacketHeadRec{0, 0, 0, 0};
  std::memset(payload, 0, size_t(std::max(capacity, 0)));
}

// Hands out the next whole packet already read, taking the records in turn
// from the one after the last that delivered, so that a busy sender cannot
// hold the others back. A packet of a type outside the catalogue is skipped
// without a trace; one whose layout does not match its type is dropped with
// an entry; both leave the connection in step. Returns true with a message
// (never IPC_NULL) in head and payload.
bool processIPCReadFdsMessage(IPCPacketHeadRec *head, void *payload, int capacity, char *sourceName,
                              size_t sourceSize, size_t *nextSlot) {
  TableLock lock("processIPCReadFdsMessage");
  StreamIpcState &s = ipcState();
  if (!s.tableExists || s.table.empty())
    return false;
  const size_t slots = s.table.size();
  for (size_t k = 0; k < slots; ++k) {
    const size_t slot = (*nextSlot + k) % slots;
    DaemonCtrlRec *record = s.table[slot];
    while (record != nullptr && record->socket != -1 && !record->inbound.empty()) {
      clearMessage(head, payload, capacity);
      FrameOutcome outcome = takeFrame(record, head, payload, capacity);
      if (outcome == FRAME_INCOMPLETE)
        break;
      if (outcome == FRAME_BROKEN) {
        dropRecord(record);
        break;
      }
      record->lastActivity = time(nullptr);
      if (!isKnownIPCType(head->type))
        continue;
      const char *why = nullptr;
      if (!checkIPCPacket(*head, payload, &why)) {
        logMessage("processIPCReadFdsMessage", MSG_IPC_RECV_ERROR,
                   "Stream IPC packet from %s refused (%s: type=%u length=%d); packet dropped.",
                   record->name.c_str(), why, head->type, head->length);
        continue;
      }
      if (head->type == IPC_NULL)
        continue;
      if (sourceName != nullptr && sourceSize > 0) {
        std::memset(sourceName, 0, sourceSize);
        std::memcpy(sourceName, record->name.c_str(),
                    std::min(record->name.size(), sourceSize - 1));
      }
      *nextSlot = (slot + 1) % slots;
      return true;
    }
  }
  clearMessage(head, payload, capacity);
  return false;
}

// Accepts what waits on the listener. Each newcomer gets this process's ident
// at once and joins the connections waiting for theirs; nothing here waits
// for the peer.
void handleIPCNewConnection(int listenFd) {
  StreamIpcState &s = ipcState();
  const DaemonCtrlRec *own = getOwnDaemonCtrlRec();
  for (int i = 0; i < kAcceptsPerPass; ++i) {
    SysResult r = acceptSocket(listenFd, nullptr, "handleIPCNewConnection");
    if (r.rc == -1) {
      if (r.err != EAGAIN && r.err != EWOULDBLOCK && r.err != ECONNABORTED)
        logIPCErrno("handleIPCNewConnection", MSG_IPC_ACCEPT_FAILED, r.err,
                    "Error accepting new stream IPC connection.");
      return;
    }
    DaemonCtrlRec *record = newDaemonCtrlRec();
    record->socket = int(r.rc);
    record->connected = 1;
    record->lastActivity = time(nullptr);
    record->inboundSince = monotonicMs();
    if (own == nullptr || !sendOwnIdent(record, own, identNameOfThisProcess(own))) {
      freeDaemonCtrlRec(record);
      continue;
    }
    TableLock lock("handleIPCNewConnection");
    if (s.pendingIdents.size() >= kMaxPendingIdents) {
      logMessage("establishStreamIPCProtocol", MSG_IPC_PROTOCOL_FAILED,
                 "Did not receive ident packet from incoming daemon connection; closed, %d newer "
                 "connections wait for theirs.",
                 int(s.pendingIdents.size()));
      freeDaemonCtrlRec(s.pendingIdents.front());
      s.pendingIdents.erase(s.pendingIdents.begin());
    }
    s.pendingIdents.push_back(record);
  }
}

void forgetPending(DaemonCtrlRec *record) {
  auto &pending = ipcState().pendingIdents;
  pending.erase(std::remove(pending.begin(), pending.end(), record), pending.end());
}

// Reads what a connection waiting for its ident has sent; once the ident is
// whole, the connection is named and joins the table. What followed the
// ident stays read for the loop.
void serveIdentWait(DaemonCtrlRec *record) {
  if (!readArrived(record)) {
    logMessage("establishStreamIPCProtocol", MSG_IPC_PROTOCOL_FAILED,
               "Did not receive ident packet from %s: the connection ended.",
               "incoming daemon connection");
    forgetPending(record);
    freeDaemonCtrlRec(record);
    return;
  }
  IPCPacketRec packet;
  FrameOutcome outcome =
      takeFrame(record, &packet.head, packet.payload.data(), kIPCPayloadCapacity);
  if (outcome == FRAME_INCOMPLETE)
    return;
  const DaemonCtrlRec *own = getOwnDaemonCtrlRec();
  forgetPending(record);
  if (outcome == FRAME_BROKEN || own == nullptr ||
      !takePeerIdent(record, packet.head, packet.payload.data(), identNameOfThisProcess(own))) {
    if (outcome == FRAME_BROKEN)
      logIPCErrno("establishStreamIPCProtocol", MSG_IPC_PROTOCOL_FAILED, EPROTO,
                  "Did not receive ident packet from %s.", "incoming daemon connection");
    freeDaemonCtrlRec(record);
    return;
  }
  record->lastActivity = time(nullptr);
  if (insertDaemonCtrlRec(record) != record) {
    logMessage("handleIPCNewConnection", MSG_IPC_ACCEPT_FAILED,
               "Stream IPC connection from %s refused: name in use or no free slot; what it "
               "sends is lost.",
               record->name.c_str());
    disconnectDaemonCtrlRec(record);
    freeDaemonCtrlRec(record);
  }
}

// Closes what has waited too long: connections silent past the ident
// time-out and packets stopped half-way past the IPC time-out. Returns the
// wait until the next such deadline (-1: none).
int expireStalled() {
  StreamIpcState &s = ipcState();
  const int64_t now = monotonicMs();
  int64_t next = -1;
  auto nearer = [&](int64_t deadline) {
    if (next == -1 || deadline < next)
      next = deadline;
  };
  const int identWait = acceptedIdentTimeoutMs();
  for (size_t i = 0; i < s.pendingIdents.size();) {
    DaemonCtrlRec *record = s.pendingIdents[i];
    const int64_t deadline = record->inboundSince + identWait;
    if (deadline > now) {
      nearer(deadline);
      ++i;
      continue;
    }
    logMessage("establishStreamIPCProtocol", MSG_IPC_PROTOCOL_FAILED,
               "Did not receive ident packet from %s within %d ms.", "incoming daemon connection",
               identWait);
    s.pendingIdents.erase(s.pendingIdents.begin() + std::ptrdiff_t(i));
    freeDaemonCtrlRec(record);
  }
  for (DaemonCtrlRec *record : s.table) {
    if (record == nullptr || record->socket == -1 || record->inbound.empty())
      continue;
    const int64_t deadline = record->inboundSince + getIPCTimeoutMs();
    if (deadline > now) {
      nearer(deadline);
      continue;
    }
    const size_t have = record->inbound.size();
    if (have < size_t(kIPCHeadSize))
      logMessage("recvIPCPacket", MSG_IPC_RECV_ERROR,
                 "Socket connection stalled after %d of %d bytes of a packet head; dropped.",
                 int(have), kIPCHeadSize);
    else
      logMessage("recvIPCPacket", MSG_IPC_RECV_ERROR,
                 "Socket connection stalled after %d of %d bytes of a packet body; dropped.",
                 int(have) - kIPCHeadSize, int32_t(loadBE32(record->inbound.data() + 4)));
    dropRecord(record);
  }
  return next == -1 ? -1 : int(std::max<int64_t>(next - now, 1));
}

} // namespace

int getNextIPCMessageWSrc(IPCPacketHeadRec *head, void *payload, int capacity, char *sourceName,
                          size_t sourceSize) {
  if (head == nullptr || payload == nullptr)
    return 0;
  StreamIpcState &s = ipcState();
  s.receiveThread.store(pthread_self());
  s.receiveThreadKnown.store(true);
  if (s.listenSocket.load() == -1)
    return 0;
  std::vector<pollfd> fds;
  std::vector<Watched> watched;
  static size_t nextSlot = 0; // only the IPC thread runs the loop
  for (;;) {
    if (processIPCReadFdsMessage(head, payload, capacity, sourceName, sourceSize, &nextSlot))
      return 1;
    fds.clear();
    watched.clear();
    int waitMs = -1;
    {
      TableLock lock("markIPCReadFds");
      waitMs = expireStalled();
      for (DaemonCtrlRec *record : s.table) {
        if (record != nullptr && record->socket != -1) {
          fds.push_back({record->socket, POLLIN, 0});
          watched.push_back({record, record->socket, false});
        }
      }
      for (DaemonCtrlRec *record : s.pendingIdents) {
        fds.push_back({record->socket, POLLIN, 0});
        watched.push_back({record, record->socket, true});
      }
    }
    const int listenFd = s.listenSocket.load();
    if (listenFd == -1)
      return 0;
    const size_t listenIndex = fds.size();
    fds.push_back({listenFd, POLLIN | POLLPRI, 0});
    fds.push_back({s.wakeFd, POLLIN, 0});
    int rc = ::poll(fds.data(), fds.size(), waitMs);
    if (s.listenSocket.load() == -1)
      return 0;
    if (rc == -1) {
      if (errno == EINTR)
        continue; // a signal is no reason to stop serving
      logIPCErrno("getNextIPCMessageWSrc", MSG_IPC_WAIT_FAILED, errno,
                  "Failure waiting on next message.");
      return 0;
    }
    if (fds.back().revents & POLLIN) {
      uint64_t count;
      (void)!::read(s.wakeFd, &count, sizeof count);
    }
    const short listenEvents = fds[listenIndex].revents;
    if (listenEvents & (POLLERR | POLLNVAL | POLLPRI)) {
      logIPCErrno("getNextIPCMessageWSrc", MSG_IPC_WAIT_FAILED, EIO,
                  "Listening socket error reading next message.");
      return 0;
    }
    // Every ready connection is read without waiting; none is read while
    // another waits for it.
    {
      TableLock lock("processIPCReadFdsMessage");
      for (size_t i = 0; i < listenIndex; ++i) {
        if (fds[i].revents == 0)
          continue;
        const Watched &w = watched[i];
        if (w.pending) {
          auto &pending = s.pendingIdents;
          if (std::find(pending.begin(), pending.end(), w.record) != pending.end() &&
              w.record->socket == w.socket)
            serveIdentWait(w.record);
          continue;
        }
        // A sender may have replaced or dropped the record since the wait
        // began: read only the very record and socket that were watched.
        if (!s.tableExists ||
            std::find(s.table.begin(), s.table.end(), w.record) == s.table.end() ||
            w.record->socket != w.socket)
          continue;
        if (!readArrived(w.record))
          dropRecord(w.record);
      }
    }
    if (listenEvents & POLLIN)
      handleIPCNewConnection(listenFd);
  }
}

int getNextIPCMessage(IPCPacketHeadRec *head, void *payload, int capacity) {
  return getNextIPCMessageWSrc(head, payload, capacity, nullptr, 0);
}
