// utils/messaging/stream_ipc.cpp — see stream_ipc.h.
#include "utils/messaging/stream_ipc.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <endian.h>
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

int sendIPCPacket(int sock, const IPCPacketHeadRec *head, const void *payload) {
  if (head == nullptr)
    return 0;
  if (head->length > 0 && payload == nullptr) {
    LOG_ERROR(MSG_IPC_SEND_ERROR, "Stream IPC protocol logical send error, no payload data "
                                  "given when required by the header.");
    return 0;
  }
  if (head->length > kIPCPayloadCapacity) {
    LOG_ERROR(MSG_IPC_SEND_ERROR,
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
  while (sent < total) {
    SysResult r = writeSocket(sock, std::span<const std::byte>(wire + sent, total - sent));
    if (r.rc == 0)
      return 0;
    if (r.rc == -1) {
      logIPCErrno("sendIPCPacket", MSG_IPC_SEND_ERROR, r.err, "%s",
                  sent < size_t(kIPCHeadSize) ? "Socket connection send() error (packet head)"
                                              : "Socket connection send() error (packet body)");
      return 0;
    }
    sent += size_t(r.rc);
  }
  return 1;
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
    return 0;
  case READ_FAILED:
    if (got > 0 || err == ETIMEDOUT)
      LOG_ERROR(MSG_IPC_RECV_ERROR,
                "Socket connection stalled after %d of %d bytes of a packet head; dropped.",
                int(got), kIPCHeadSize);
    else
      logIPCErrno("recvIPCPacket", MSG_IPC_RECV_ERROR, err,
                  "Socket connection recv() error (packet head)");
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
    return 0;
  }
  if (head->length < 0) {
    LOG_ERROR(MSG_IPC_RECV_ERROR,
              "Socket connection recvIPCPacket() error, negative packet data length=%d.",
              head->length);
    return 0;
  }
  if (head->length > 0) {
    if (payload == nullptr)
      return 0;
    auto *body = static_cast<std::byte *>(payload);
    switch (readBytes(sock, body, size_t(head->length), deadline, &got, &err)) {
    case READ_DONE:
      break;
    case READ_CLOSED:
      LOG_ERROR(MSG_IPC_RECV_ERROR,
                "Socket connection closed after %d of %d bytes of a packet body.", int(got),
                head->length);
      return 0;
    case READ_FAILED:
      if (err == ETIMEDOUT)
        LOG_ERROR(MSG_IPC_RECV_ERROR,
                  "Socket connection stalled after %d of %d bytes of a packet body; dropped.",
                  int(got), head->length);
      else
        logIPCErrno("recvIPCPacket", MSG_IPC_RECV_ERROR, err,
                    "Socket connection recv() error (packet body)");
      return 0;
    }
    convertIntegers(head->type, body, head->length, false);
  }
  return 1;
}

// Connections --------------------------------------------------------------

int establishStreamIPCProtocol(DaemonCtrlRec *record) {
  StreamIpcState &s = ipcState();
  const DaemonCtrlRec *own = getOwnDaemonCtrlRec();
  if (record == nullptr || own == nullptr || own->name.empty() || own->host.empty())
    return 0;
  char identName[513];
  if (s.listening.load())
    std::snprintf(identName, sizeof identName, "%s", own->name.c_str());
  else
    std::snprintf(identName, sizeof identName, "%s_%s_%d", own->name.c_str(), own->host.c_str(),
                  own->pid);

  IPCPacketRec packet;
  packet.head.type = IPC_IDENT;
  packet.head.param1 = -1;
  packet.head.param2 = -1;
  const int32_t ints[2] = {own->pid, int32_t(own->port)};
  std::memcpy(packet.payload.data(), ints, sizeof ints);
  int used = 8;
  (void)putIPCPacketString(packet.payload.data(), kIPCPayloadCapacity, &used, identName);
  (void)putIPCPacketString(packet.payload.data(), kIPCPayloadCapacity, &used, own->host.c_str());
  packet.head.length = used;
  if (!sendIPCPacket(record->socket, &packet.head, packet.payload.data())) {
    logIPCErrno("establishStreamIPCProtocol", MSG_IPC_PROTOCOL_FAILED, errno,
                "Could not send ident packet to %s.",
                recordLabel(record, "incoming daemon connection"));
    disconnectDaemonCtrlRec(record);
    return 0;
  }
  packet = IPCPacketRec{};
  const char *why = nullptr;
  if (!recvIPCPacket(record->socket, &packet.head, packet.payload.data(), kIPCPayloadCapacity) ||
      packet.head.type != IPC_IDENT || !checkIPCPacket(packet.head, packet.payload.data(), &why)) {
    // A refused packet is always worth an entry, whatever errno holds.
    logIPCErrno("establishStreamIPCProtocol", MSG_IPC_PROTOCOL_FAILED,
                why != nullptr ? EPROTO : errno, "Did not receive ident packet from %s.",
                recordLabel(record, "incoming daemon connection"));
    disconnectDaemonCtrlRec(record);
    return 0;
  }
  const char *peerName = getIPCPacketString(packet.head, packet.payload.data(), 0);
  if (record->name.empty()) {
    if (std::strcmp(peerName, identName) == 0)
      record->name = std::string("internal_") + peerName;
    else
      record->name = peerName;
  } else if (record->name != peerName) {
    logIPCErrno("establishStreamIPCProtocol", MSG_IPC_PROTOCOL_FAILED, EPROTO,
                "Failed to contact correct daemon, wanted %s and got %s.", record->name.c_str(),
                peerName);
    disconnectDaemonCtrlRec(record);
    return 0;
  }
  int32_t pid = -1;
  int32_t port = 0;
  (void)getIPCPacketInt(packet.head, packet.payload.data(), 0, &pid);
  (void)getIPCPacketInt(packet.head, packet.payload.data(), 1, &port);
  record->pid = pid;
  record->port = uint16_t(port & 0xFFFF);
  return 1;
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

DaemonCtrlRec *getDaemonCtrlRec(const char *name) {
  if (name == nullptr)
    return nullptr;
  TableLock lock("getDaemonCtrlRec");
  StreamIpcState &s = ipcState();
  if (!s.tableExists) {
    DaemonCtrlRec *r = newDaemonCtrlRec();
    readDaemonCtrlFiles(r, name);
    if (connectDaemonCtrlRec(r))
      return r;
    return freeDaemonCtrlRec(r);
  }
  DaemonCtrlRec *r = findDaemonCtrlRec(name);
  if (r == nullptr) {
    r = newDaemonCtrlRec();
    readDaemonCtrlFiles(r, name);
    if (!connectDaemonCtrlRec(r))
      return freeDaemonCtrlRec(r);
    DaemonCtrlRec *inserted = insertDaemonCtrlRec(r);
    if (inserted == r) {
      wakeReceiveLoop();
      return r;
    }
    disconnectDaemonCtrlRec(r);
    freeDaemonCtrlRec(r);
    return inserted;
  }
  if (r->socket == -1) {
    readDaemonCtrlFiles(r, name);
    if (connectDaemonCtrlRec(r)) {
      wakeReceiveLoop();
      return r;
    }
    if (isOwnRecord(r))
      return r;
    removeDaemonCtrlRec(r);
    return freeDaemonCtrlRec(r);
  }
  return r;
}

// Sending and receiving --------------------------------------------------------

int forwardIPCPacket(const char *name, const IPCPacketHeadRec *head, const void *payload) {
  if (name == nullptr || head == nullptr)
    return 0;
  TableLock lock("forwardIPCPacket");
  // A record made without a table belongs to nobody: it is released here
  // after the send, so that no socket leaks per message.
  const bool tableless = !ipcState().tableExists;
  DaemonCtrlRec *r = getDaemonCtrlRec(name);
  if (r == nullptr)
    return 0;
  if (r->socket == -1) {
    if (tableless)
      freeDaemonCtrlRec(r);
    return 0;
  }
  int ok = sendIPCPacket(r->socket, head, payload);
  if (!ok) {
    logIPCErrno("forwardIPCPacket", MSG_IPC_PROTOCOL_FAILED, errno,
                "Could not send stream IPC packet to %s with type=%d.", name, int(head->type));
    disconnectDaemonCtrlRec(r);
    if (!isOwnRecord(r)) {
      removeDaemonCtrlRec(r);
      freeDaemonCtrlRec(r);
      return 0;
    }
  }
  if (tableless && !isOwnRecord(r))
    freeDaemonCtrlRec(r);
  return ok;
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

struct Watched {
  DaemonCtrlRec *record;
  int socket;
};

void handleIPCNewConnection(int listenFd) {
  SysResult r = acceptSocket(listenFd, nullptr, "handleIPCNewConnection");
  if (r.rc == -1) {
    if (r.err != EAGAIN && r.err != ECONNABORTED)
      logIPCErrno("handleIPCNewConnection", MSG_IPC_ACCEPT_FAILED, r.err,
                  "Error accepting new stream IPC connection.");
    return;
  }
  DaemonCtrlRec *record = newDaemonCtrlRec();
  record->socket = int(r.rc);
  record->connected = 1;
  record->lastActivity = time(nullptr);
  if (!establishStreamIPCProtocol(record)) {
    freeDaemonCtrlRec(record);
    return;
  }
  if (insertDaemonCtrlRec(record) != record) {
    LOG_TRACE(0, MSG_IPC_ACCEPT_FAILED,
              "Stream IPC connection from %s refused: name in use or no free slot.",
              record->name.c_str());
    disconnectDaemonCtrlRec(record);
    freeDaemonCtrlRec(record);
  }
}

// Reads one message from the first ready record in slot order. Returns true
// when a message was read.
bool processIPCReadFdsMessage(const std::vector<Watched> &ready, IPCPacketHeadRec *head,
                              void *payload, int capacity, char *sourceName, size_t sourceSize) {
  *head = IPCPacketHeadRec{0, 0, 0, 0};
  std::memset(payload, 0, size_t(std::max(capacity, 0)));
  TableLock lock("processIPCReadFdsMessage");
  StreamIpcState &s = ipcState();
  if (!s.tableExists)
    return false;
  for (DaemonCtrlRec *record : s.table) {
    if (record == nullptr || record->socket == -1)
      continue;
    bool wasReady = false;
    for (const Watched &w : ready)
      if (w.record == record && w.socket == record->socket)
        wasReady = true;
    if (!wasReady)
      continue;
    // Readiness may be stale: a sender may have replaced this socket since
    // the wait began. Check again without waiting before a blocking read.
    SysResult now = waitSocket(record->socket, POLLIN, 0);
    if (now.rc == 0)
      continue;
    const char *why = nullptr;
    if (now.rc == 1 && recvIPCPacket(record->socket, head, payload, capacity)) {
      if (checkIPCPacket(*head, payload, &why)) {
        record->lastActivity = time(nullptr);
        if (sourceName != nullptr && sourceSize > 0) {
          std::memset(sourceName, 0, sourceSize);
          std::memcpy(sourceName, record->name.c_str(),
                      std::min(record->name.size(), sourceSize - 1));
        }
        return true;
      }
      LOG_ERROR(MSG_IPC_RECV_ERROR,
                "Stream IPC packet from %s refused (%s: type=%u length=%d); connection dropped.",
                record->name.c_str(), why, head->type, head->length);
      *head = IPCPacketHeadRec{0, 0, 0, 0};
      std::memset(payload, 0, size_t(std::max(capacity, 0)));
    }
    disconnectDaemonCtrlRec(record);
    if (!isOwnRecord(record)) {
      removeDaemonCtrlRec(record);
      freeDaemonCtrlRec(record);
    }
  }
  return false;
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
  for (;;) {
    fds.clear();
    watched.clear();
    {
      TableLock lock("markIPCReadFds");
      for (DaemonCtrlRec *record : s.table) {
        if (record != nullptr && record->socket != -1) {
          fds.push_back({record->socket, POLLIN, 0});
          watched.push_back({record, record->socket});
        }
      }
    }
    const int listenFd = s.listenSocket.load();
    if (listenFd == -1)
      return 0;
    const size_t listenIndex = fds.size();
    fds.push_back({listenFd, POLLIN | POLLPRI, 0});
    fds.push_back({s.wakeFd, POLLIN, 0});
    int rc = ::poll(fds.data(), fds.size(), -1);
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
    if (listenEvents & POLLIN) {
      handleIPCNewConnection(listenFd);
      continue;
    }
    std::vector<Watched> ready;
    for (size_t i = 0; i < listenIndex; ++i)
      if (fds[i].revents != 0)
        ready.push_back(watched[i]);
    if (ready.empty())
      continue;
    if (processIPCReadFdsMessage(ready, head, payload, capacity, sourceName, sourceSize) &&
        head->type != IPC_NULL)
      return 1;
  }
}

int getNextIPCMessage(IPCPacketHeadRec *head, void *payload, int capacity) {
  return getNextIPCMessageWSrc(head, payload, capacity, nullptr, 0);
}
