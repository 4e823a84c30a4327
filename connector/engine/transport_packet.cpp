// connector/engine/transport_packet.cpp — packet encoding and the deadline-bounded
// TLS (or bare descriptor) reads and writes of one tunnel.
#include "connector/engine/transport_packet.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include "connector/base/connector_log.h"
#include "connector/base/process_state.h"
#include "connector/engine/hose.h"
#include "utils/common/clock.h"
#include "utils/common/error_log.h"
#include "utils/common/msg_codes.h"
#include "utils/common/tcp_path.h"

namespace {

// How one read or write attempt ended, in the classes of the TLS library.
enum IoClass {
  IO_PROGRESS,    // bytes moved
  IO_WANT_READ,   // try again when readable
  IO_WANT_WRITE,  // try again when writable
  IO_INTERRUPTED, // EINTR: try again at once
  IO_EOF,         // peer vanished without a TLS close (errno 0)
  IO_CLOSED,      // clean close (close-notify, or orderly EOF on a bare socket)
  IO_SYSCALL,     // system call error; errno saved
  IO_OTHER,       // any other TLS failure
  IO_TIMED_OUT,   // a started read waited out the time-out (set by the loop)
};

struct IoResult {
  IoClass cls;
  size_t bytes;
  int savedErrno;
  int sslError;
};

IoResult classifyTls(TransportConn &conn, int r) {
  int savedErrno = errno;
  if (r > 0)
    return {IO_PROGRESS, static_cast<size_t>(r), 0, SSL_ERROR_NONE};
  int e = SSL_get_error(conn.ssl, r);
  switch (e) {
  case SSL_ERROR_NONE:
  case SSL_ERROR_WANT_READ:
    // A socket time-out or EINTR arrives here as a want-read too.
    return {savedErrno == EINTR ? IO_INTERRUPTED : IO_WANT_READ, 0, savedErrno, e};
  case SSL_ERROR_WANT_WRITE:
    return {savedErrno == EINTR ? IO_INTERRUPTED : IO_WANT_WRITE, 0, savedErrno, e};
  case SSL_ERROR_ZERO_RETURN:
    return {IO_CLOSED, 0, 0, e};
  case SSL_ERROR_SYSCALL:
    conn.fatalError = 1;
    if (savedErrno == EINTR)
      return {IO_INTERRUPTED, 0, savedErrno, e};
    return {savedErrno == 0 ? IO_EOF : IO_SYSCALL, 0, savedErrno, e};
  case SSL_ERROR_SSL:
    conn.fatalError = 1;
    // OpenSSL 3 reports a peer that drops TCP without a close-notify as a
    // protocol error; it is the same event as an EOF in the system call.
    if (ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
      return {IO_EOF, 0, 0, SSL_ERROR_SYSCALL};
    return {IO_OTHER, 0, savedErrno, e};
  default:
    conn.fatalError = 1;
    return {IO_OTHER, 0, savedErrno, e};
  }
}

IoResult classifyPlain(ssize_t r, bool reading) {
  int savedErrno = errno;
  if (r > 0)
    return {IO_PROGRESS, static_cast<size_t>(r), 0, SSL_ERROR_NONE};
  if (r == 0 && reading)
    return {IO_CLOSED, 0, 0, SSL_ERROR_ZERO_RETURN};
  if (savedErrno == EINTR)
    return {IO_INTERRUPTED, 0, savedErrno, SSL_ERROR_SYSCALL};
  if (savedErrno == EAGAIN || savedErrno == EWOULDBLOCK)
    return {reading ? IO_WANT_READ : IO_WANT_WRITE, 0, savedErrno, SSL_ERROR_NONE};
  if (savedErrno == EPIPE)
    return {IO_CLOSED, 0, savedErrno, SSL_ERROR_ZERO_RETURN};
  return {IO_SYSCALL, 0, savedErrno, SSL_ERROR_SYSCALL};
}

IoResult attemptRead(TransportConn &conn, std::byte *dest, size_t n) {
  if (conn.ssl != nullptr) {
    ERR_clear_error();
    errno = 0;
    int want = static_cast<int>(std::min<size_t>(n, 1 << 30));
    return classifyTls(conn, SSL_read(conn.ssl, dest, want));
  }
  return classifyPlain(::recv(conn.fd, dest, n, MSG_DONTWAIT), true);
}

IoResult attemptWrite(TransportConn &conn, const std::byte *src, size_t n) {
  if (conn.ssl != nullptr) {
    ERR_clear_error();
    errno = 0;
    int want = static_cast<int>(std::min<size_t>(n, 1 << 30));
    return classifyTls(conn, SSL_write(conn.ssl, src, want));
  }
  return classifyPlain(::send(conn.fd, src, n, MSG_DONTWAIT | MSG_NOSIGNAL), false);
}

// Waits until the descriptor is ready for |cls| or the deadline passes.
// Returns false on expiry. EINTR simply ends the wait early.
bool waitReady(const TransportConn &conn, IoClass cls, int64_t deadline) {
  if (cls == IO_INTERRUPTED)
    return true;
  int timeout = -1;
  if (deadline >= 0) {
    int64_t left = deadline - monotonicMs();
    if (left <= 0)
      return false;
    timeout = static_cast<int>(std::min<int64_t>(left, 1 << 30));
  }
  pollfd p{conn.fd, static_cast<short>(cls == IO_WANT_WRITE ? POLLOUT : POLLIN), 0};
  int r = ::poll(&p, 1, timeout);
  if (r == 0)
    return false;
  return true; // ready, an error condition or EINTR: the next attempt tells
}

int64_t deadlineFrom(const TransportConn &conn) {
  return transportDeadlineAfter(conn, monotonicMs());
}

std::string tlsErrorText() {
  char text[256] = "";
  unsigned long e = ERR_get_error();
  if (e != 0)
    ERR_error_string_n(e, text, sizeof text);
  ERR_clear_error();
  return text;
}

// The input buffer holds a whole packet of the largest length plus a few
// records behind it, so one pass takes in everything that has arrived.
constexpr size_t kInputBufferSize = 256 * 1024;
constexpr size_t kInputRoom = 20 * 1024; // free tail wanted before a read (> one record)

size_t inputHeld(const TransportConn &conn) { return conn.inputEnd - conn.inputStart; }

void makeInputRoom(TransportConn &conn) {
  if (conn.input.size() < kInputBufferSize)
    conn.input.resize(kInputBufferSize);
  size_t held = inputHeld(conn);
  if (held == 0) {
    conn.inputStart = conn.inputEnd = 0;
  } else if (conn.input.size() - conn.inputEnd < kInputRoom && conn.inputStart > 0) {
    std::memmove(conn.input.data(), conn.input.data() + conn.inputStart, held);
    conn.inputStart = 0;
    conn.inputEnd = held;
  }
}

// One read into the input buffer's free tail; |offered| (optional) is told
// how much room the read had. A failure is kept in the connection, to be
// reported when a reader needs bytes that are not there.
IoResult readIntoInput(TransportConn &conn, size_t *offered = nullptr) {
  if (conn.readFailure != 0)
    return {static_cast<IoClass>(conn.readFailure), 0, conn.readErrno, conn.readSslError};
  makeInputRoom(conn);
  size_t room = conn.input.size() - conn.inputEnd;
  if (offered != nullptr)
    *offered = room;
  if (room == 0)
    return {IO_WANT_READ, 0, 0, SSL_ERROR_NONE};
  IoResult r = attemptRead(conn, conn.input.data() + conn.inputEnd, room);
  switch (r.cls) {
  case IO_PROGRESS:
    conn.inputEnd += r.bytes;
    conn.lastInputMs = monotonicMs();
    conn.tlsPartialRecord = false;
    break;
  case IO_WANT_READ:
    // With read-ahead the library may keep the start of a record that the
    // socket has not brought whole yet.
    conn.tlsPartialRecord = conn.ssl != nullptr;
    break;
  case IO_WANT_WRITE:
  case IO_INTERRUPTED:
    break;
  default:
    conn.readFailure = r.cls;
    conn.readErrno = r.savedErrno;
    conn.readSslError = r.sslError;
    break;
  }
  return r;
}

enum ReadKind { READ_HEAD, READ_BUFFER };

// Takes exactly n bytes, from the input buffer and then from the transport.
// With allowNone, returns HEAD_READ_NONE when not one byte is available yet.
int readExact(TransportConn &conn, std::byte *dest, size_t n, ReadKind kind, bool allowNone) {
  const char *fn = kind == READ_HEAD ? "readTransportPacketHead" : "readTransportPacketBuffer";
  const char *what = kind == READ_HEAD ? "packet head" : "packet buffer";
  size_t got = 0;
  // Taken at the first wait and again after each progress: most reads find
  // their bytes already buffered and never need the clock.
  constexpr int64_t kNotYet = -2;
  int64_t deadline = kNotYet;
  while (got < n) {
    size_t take = std::min(n - got, inputHeld(conn));
    if (take > 0) {
      std::memcpy(dest + got, conn.input.data() + conn.inputStart, take);
      conn.inputStart += take;
      got += take;
      continue;
    }
    IoResult r = readIntoInput(conn);
    switch (r.cls) {
    case IO_PROGRESS:
      deadline = kNotYet;
      continue;
    case IO_INTERRUPTED:
      continue;
    case IO_WANT_READ:
    case IO_WANT_WRITE:
      if (got == 0 && allowNone)
        return HEAD_READ_NONE;
      if (deadline == kNotYet)
        deadline = deadlineFrom(conn);
      if (!waitReady(conn, r.cls, deadline)) {
        // The time-out of a started read: give up quietly, the caller ends
        // the tunnel. The short pause keeps a confused peer from making us
        // retry at full speed.
        ::usleep(100 * 1000);
        return HEAD_READ_FAILED;
      }
      continue;
    case IO_TIMED_OUT:
      return HEAD_READ_FAILED; // quietly: the caller reports the lost transport
    case IO_EOF:
      if (kind == READ_BUFFER)
        setExitStatus(MSG_TRANSPORT_READ_FAILED);
      return HEAD_READ_FAILED;
    case IO_CLOSED:
      if (getDebugMode() > 0)
        logConnectorError(MSG_TRANSPORT_LOST, fn, "Clean close of ssl connection.");
      setExitStatus(MSG_TRANSPORT_LOST);
      return HEAD_READ_FAILED;
    case IO_SYSCALL:
      if (kind == READ_BUFFER || getShutdownFlag() == 0 || getDebugMode() > 3)
        logConnectorErrorF(MSG_TRANSPORT_READ_FAILED, fn,
                           "System call error reading %s from ssl connection, errno=%d [%s] "
                           "SSL_get_error=%d\n%s",
                           what, r.savedErrno, std::strerror(r.savedErrno), r.sslError,
                           tlsErrorText().c_str());
      setExitStatus(MSG_TRANSPORT_READ_FAILED);
      return HEAD_READ_FAILED;
    case IO_OTHER:
      logConnectorErrorF(MSG_TRANSPORT_READ_FAILED, fn,
                         kind == READ_HEAD ? "Reading packet head from ssl connection, "
                                             "SSL_get_error=%d\n%s"
                                           : "Reading packet buffer from ssl connection, "
                                             "SSL_get_error=%d%s",
                         r.sslError, tlsErrorText().c_str());
      setExitStatus(MSG_TRANSPORT_READ_FAILED);
      return HEAD_READ_FAILED;
    }
  }
  return HEAD_READ_OK;
}

// Logs a failed write as its class asks and sets the exit status; a write
// that could not go on names how long nothing moved.
void reportWriteFailure(const IoResult &r, int timeoutMs) {
  switch (r.cls) {
  case IO_WANT_READ:
  case IO_WANT_WRITE:
    logConnectorErrorF(MSG_TRANSPORT_WRITE_FAILED, "writeRawSSL",
                       "Writing to ssl connection made no progress for %d ms, SSL_get_error=%d",
                       timeoutMs, r.sslError);
    setExitStatus(MSG_TRANSPORT_WRITE_FAILED);
    return;
  case IO_CLOSED:
    if (getDebugMode() > 0)
      logConnectorError(MSG_TRANSPORT_LOST, "writeRawSSL", "Lost transport for ssl connection.");
    setExitStatus(MSG_TRANSPORT_LOST);
    return;
  case IO_EOF:
  case IO_SYSCALL:
    if (r.savedErrno != 0)
      logConnectorErrorF(MSG_TRANSPORT_WRITE_FAILED, "writeRawSSL",
                         "System call error writing packet data to ssl connection, errno=%d [%s] "
                         "SSL_get_error=%d\n%s",
                         r.savedErrno, std::strerror(r.savedErrno), r.sslError,
                         tlsErrorText().c_str());
    setExitStatus(MSG_TRANSPORT_WRITE_FAILED);
    return;
  default:
    logConnectorErrorF(MSG_TRANSPORT_WRITE_FAILED, "writeRawSSL",
                       "Writing to ssl connection, SSL_get_error=%d%s", r.sslError,
                       tlsErrorText().c_str());
    setExitStatus(MSG_TRANSPORT_WRITE_FAILED);
    return;
  }
}

// Empties the output buffer: everything in it has been written (or dropped).
void resetOutput(TransportConn &conn) {
  conn.output.clear();
  conn.outputStart = 0;
  conn.recordCut = 0;
  conn.owedPackets.clear();
  conn.owedBytes = 0;
}

// |bytes| of the output have been written: the packets owed that they end
// are no longer owed.
void takeOutput(TransportConn &conn, size_t bytes) {
  conn.outputStart += bytes;
  while (!conn.owedPackets.empty() && conn.owedPackets.front().end <= conn.outputStart) {
    conn.owedBytes -= conn.owedPackets.front().length;
    conn.owedPackets.pop_front();
  }
}

// What the peer has taken moved: when the kernel is watched, only its
// acknowledgements tell (see lookAtSentBytes); bytes written may just wait
// in the kernel, and from now on it may hold some.
void noteWritten(TransportConn &conn) {
  if (!conn.sentWatched) {
    conn.lastOutputMs = monotonicMs();
  } else if (!conn.kernelHolds) {
    conn.kernelHolds = true;
    conn.nextSentLookMs = monotonicMs() + sentLookPeriodMs(conn);
  }
}

// Appends one packet to the output buffer.
void frameIntoOutput(TransportConn &conn, const PacketHead &head, const std::byte *payload) {
  if (conn.outputStart == conn.output.size()) {
    resetOutput(conn);
    if (!conn.kernelHolds)
      conn.lastOutputMs = monotonicMs(); // what is owed begins now
  }
  std::byte encoded[kTransportHeadSize];
  encodeTransportHead(encoded, head);
  conn.output.insert(conn.output.end(), encoded, encoded + kTransportHeadSize);
  if (head.length > 0)
    conn.output.insert(conn.output.end(), payload, payload + head.length);
  if (head.type != TP_APP_DATA) {
    size_t length = kTransportHeadSize + head.length;
    conn.owedPackets.push_back({conn.output.size(), length});
    conn.owedBytes += length;
  }
}

} // namespace

void blockPipeSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void setExitStatusIfClear(int code) {
  if (getExitStatus() == 0)
    setExitStatus(code);
}

int encodeTransportHead(std::span<std::byte> out, const PacketHead &head) {
  if (out.size() < kTransportHeadSize)
    return 0;
  out[0] = std::byte{head.type};
  out[1] = std::byte{head.vcNumber};
  out[2] = static_cast<std::byte>(head.length >> 8);
  out[3] = static_cast<std::byte>(head.length & 0xff);
  return 1;
}

int decodeTransportHead(std::span<const std::byte> in, PacketHead &head) {
  if (in.size() < kTransportHeadSize)
    return 0;
  head.type = std::to_integer<uint8_t>(in[0]);
  head.vcNumber = std::to_integer<uint8_t>(in[1]);
  head.length = static_cast<uint16_t>(std::to_integer<unsigned>(in[2]) << 8 |
                                      std::to_integer<unsigned>(in[3]));
  return 1;
}

size_t encodeClosePayload(std::span<std::byte> out, int code, std::string_view text) {
  size_t length = text.size() + 5;
  if (out.size() < length)
    return 0;
  // The close code travels little-endian: the only field of the protocol not
  // in network order, and peers in the field depend on it.
  uint32_t value = static_cast<uint32_t>(code);
  for (int i = 0; i < 4; ++i)
    out[i] = static_cast<std::byte>((value >> (8 * i)) & 0xff);
  std::memcpy(out.data() + 4, text.data(), text.size());
  out[length - 1] = std::byte{0};
  return length;
}

ClosePayload parseClosePayload(std::span<const std::byte> payload) {
  ClosePayload result;
  uint32_t value = 0;
  for (size_t i = 0; i < 4 && i < payload.size(); ++i)
    value |= std::to_integer<uint32_t>(payload[i]) << (8 * i);
  result.code = static_cast<int>(value);
  if (payload.size() >= 5) {
    auto text = payload.subspan(4);
    const char *begin = reinterpret_cast<const char *>(text.data());
    result.text.assign(begin, ::strnlen(begin, text.size()));
  } else {
    result.text = "no reason given";
  }
  return result;
}

int writeRawSSL(TransportConn &conn, const std::byte *bytes, size_t count) {
  size_t done = 0;
  int64_t deadline = deadlineFrom(conn);
  while (done < count) {
    IoResult r = attemptWrite(conn, bytes + done, count - done);
    switch (r.cls) {
    case IO_PROGRESS:
      done += r.bytes;
      deadline = deadlineFrom(conn);
      continue;
    case IO_INTERRUPTED:
      continue;
    case IO_WANT_READ:
    case IO_WANT_WRITE:
      if (waitReady(conn, r.cls, deadline))
        continue;
      // Retrying for ever would leak the thread with the tunnel.
      reportWriteFailure(r, conn.timeoutMs);
      return 0;
    default:
      reportWriteFailure(r, 0);
      return 0;
    }
  }
  return 1;
}

int sendTransportPacket(TransportConn &conn, const PacketHead &head, const std::byte *payload) {
  size_t length = head.length;
  if (length > 0 && payload == nullptr)
    return 0;
  if (conn.buffered != 0) {
    if (conn.writeFailed != 0)
      return 0;
    frameIntoOutput(conn, head, payload);
    return 1;
  }
  std::byte packet[2000];
  encodeTransportHead(packet, head);
  if (length > kSingleWriteLimit)
    return writeRawSSL(conn, packet, kTransportHeadSize) && writeRawSSL(conn, payload, length);
  if (length > 0)
    std::memcpy(packet + kTransportHeadSize, payload, length);
  return writeRawSSL(conn, packet, kTransportHeadSize + length);
}

void startBufferedOutput(TransportConn &conn) {
  conn.buffered = 1;
  conn.lastInputMs = conn.lastOutputMs = monotonicMs();
  // The packets written so far may still wait for the peer's
  // acknowledgement: the first look says.
  TcpSentState sent;
  conn.sentWatched = tcpSentState(conn.fd, sent);
  conn.kernelHolds = conn.sentWatched;
  conn.peerAcked = sent.bytesAcked;
  conn.nextSentLookMs = conn.lastOutputMs;
  if (conn.ssl != nullptr)
    SSL_set_mode(conn.ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

size_t pendingTransportOutput(const TransportConn &conn) {
  return conn.output.size() - conn.outputStart;
}

size_t recordSizeFor(uint64_t bytesPerSecond, size_t segmentRoom) {
  uint64_t wanted = bytesPerSecond / 1000 * kRecordTimeUs / 1000;
  if (segmentRoom == 0 || wanted >= kOutputWriteChunk)
    return kOutputWriteChunk;
  uint64_t segments = std::max<uint64_t>(1, (wanted + segmentRoom / 2) / segmentRoom);
  return static_cast<size_t>(std::min<uint64_t>(segments * segmentRoom, kOutputWriteChunk));
}

bool slowLink(const TransportConn &conn) { return conn.recordSize < kOutputWriteChunk; }

void paceTransportOutput(TransportConn &conn) {
  TcpSendState state;
  if (tcpSendState(conn.fd, state))
    paceTransportOutputTo(conn, state);
}

void paceTransportOutputTo(TransportConn &conn, const TcpSendState &state) {
  if (state.appLimited && state.deliveryRate <= conn.linkRate)
    return;
  if (state.appLimited && conn.linkRate == 0)
    return; // nothing known yet, and this says only that the link takes more
  conn.linkRate = state.deliveryRate;
  // A record that fills whole segments: a segment half empty costs the link
  // as much as a full one.
  size_t overhead = conn.ssl == nullptr                       ? 0
                    : SSL_version(conn.ssl) == TLS1_3_VERSION ? kTls13RecordOverhead
                                                              : kTls12RecordOverhead;
  size_t segmentRoom = state.segmentSize > overhead ? state.segmentSize - overhead : 0;
  size_t size = recordSizeFor(state.deliveryRate, segmentRoom);
  if (size == conn.recordSize)
    return;
  conn.recordSize = size;
  // What the kernel keeps unsent waits ahead of what is framed next: about
  // one record.
  boundUnsent(conn.fd, size);
}

void boundUnsent(int fd, size_t bytes) {
  int unsent = static_cast<int>(bytes);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent, sizeof unsent);
}

int flushTransportOutput(TransportConn &conn, bool moreComing) {
  if (conn.writeFailed != 0)
    return 0;
  while (pendingTransportOutput(conn) > 0) {
    if (moreComing && slowLink(conn) && pendingTransportOutput(conn) < conn.recordSize &&
        conn.blockedWrite == 0 && conn.recordCut == 0)
      return 1; // the rest of the record is about to be framed
    size_t n = std::min(pendingTransportOutput(conn), conn.recordSize);
    if (conn.recordCut > conn.outputStart)
      n = std::min(n, conn.recordCut - conn.outputStart);
    n = std::max(n, conn.blockedWrite);
    IoResult r = attemptWrite(conn, conn.output.data() + conn.outputStart, n);
    switch (r.cls) {
    case IO_PROGRESS:
      takeOutput(conn, r.bytes);
      noteWritten(conn);
      conn.blockedWrite = 0;
      if (conn.outputStart >= conn.recordCut)
        conn.recordCut = 0;
      continue;
    case IO_INTERRUPTED:
      continue;
    case IO_WANT_READ:
    case IO_WANT_WRITE: {
      // The rest waits for the socket. A socket that fills is when the link,
      // not this end, sets the pace: the time to look at its rate.
      conn.blockedWrite = n;
      int64_t now = monotonicMs();
      if (now - conn.lastPacedMs >= kPaceIntervalMs) {
        conn.lastPacedMs = now;
        paceTransportOutput(conn);
      }
      return 1;
    }
    default:
      conn.writeFailed = 1;
      reportWriteFailure(r, 0);
      return 0;
    }
  }
  resetOutput(conn);
  return 1;
}

size_t owedTransportOutput(const TransportConn &conn) { return conn.owedBytes; }

bool owedOverBound(const TransportConn &conn) { return conn.owedBytes > kOwedOutputBound; }

bool outputOverLimit(const TransportConn &conn) {
  return pendingTransportOutput(conn) > kPendingOutputLimit;
}

int64_t transportDeadlineAfter(const TransportConn &conn, int64_t from) {
  return conn.timeoutMs > 0 ? from + conn.timeoutMs : -1;
}

int64_t sentLookPeriodMs(const TransportConn &conn) {
  int64_t period = conn.timeoutMs > 0 ? conn.timeoutMs / 4 : kSentLookMaxMs;
  return std::clamp<int64_t>(period, 1, kSentLookMaxMs);
}

void lookAtSentBytes(TransportConn &conn, int64_t now, bool evenIfEarly) {
  if (!conn.kernelHolds || (!evenIfEarly && now < conn.nextSentLookMs))
    return;
  conn.nextSentLookMs = now + sentLookPeriodMs(conn);
  TcpSentState sent;
  if (!tcpSentState(conn.fd, sent)) {
    conn.sentWatched = conn.kernelHolds = false; // as for a transport that is not TCP
    conn.lastOutputMs = now;
    return;
  }
  if (sent.bytesAcked != conn.peerAcked) {
    conn.peerAcked = sent.bytesAcked;
    conn.lastOutputMs = now;
  }
  if (!sent.holds) {
    conn.kernelHolds = false;
    conn.lastOutputMs = now;
  }
}

int64_t nextSentLook(const TransportConn &conn) {
  return conn.kernelHolds ? conn.nextSentLookMs : -1;
}

int64_t transportStallDeadline(const TransportConn &conn) {
  if (pendingTransportOutput(conn) == 0 && !conn.kernelHolds)
    return -1;
  // What arrives does not count: a peer that sends without reading is as
  // gone as one that does neither.
  return transportDeadlineAfter(conn, conn.lastOutputMs);
}

int transportStalled(TransportConn &conn, int64_t now) {
  int64_t deadline = transportStallDeadline(conn);
  if (deadline < 0 || now < deadline)
    return 0;
  // The peer may have taken bytes since the last look.
  lookAtSentBytes(conn, now, true);
  deadline = transportStallDeadline(conn);
  return deadline >= 0 && now >= deadline ? 1 : 0;
}

void reportTransportStall(TransportConn &conn) {
  conn.writeFailed = 1;
  reportWriteFailure({IO_WANT_WRITE, 0, 0, SSL_ERROR_WANT_WRITE}, conn.timeoutMs);
}

int64_t startedReadDeadline(const TransportConn &conn) {
  if (conn.timeoutMs <= 0 || conn.readFailure != 0 || wholePacketBuffered(conn))
    return -1;
  // Bytes of a packet, or of a TLS record, that wait for the rest.
  bool started = inputHeld(conn) > 0 || (conn.ssl != nullptr && SSL_has_pending(conn.ssl) == 1);
  if (!started)
    return -1;
  return transportDeadlineAfter(conn, std::max(conn.lastInputMs, conn.intakeHeldMs));
}

void timeOutTransportRead(TransportConn &conn) {
  if (conn.readFailure == 0)
    conn.readFailure = IO_TIMED_OUT;
}

void drainTransportOutput(TransportConn &conn, int waitMs) {
  if (conn.writeFailed != 0 || conn.fatalError != 0 || conn.readFailure != 0)
    return;
  int64_t deadline = monotonicMs() + waitMs;
  while (pendingTransportOutput(conn) > 0) {
    size_t n = std::min(pendingTransportOutput(conn), kOutputWriteChunk);
    IoResult r = attemptWrite(conn, conn.output.data() + conn.outputStart, n);
    if (r.cls == IO_PROGRESS) {
      takeOutput(conn, r.bytes);
      continue;
    }
    if (r.cls == IO_INTERRUPTED)
      continue;
    if ((r.cls != IO_WANT_READ && r.cls != IO_WANT_WRITE) || !waitReady(conn, r.cls, deadline))
      break; // the tunnel ends either way
  }
  resetOutput(conn);
}

int fillTransportInput(TransportConn &conn) {
  conn.inputDrained = false;
  while (true) {
    size_t room = 0;
    IoResult r = readIntoInput(conn, &room);
    if (r.cls == IO_PROGRESS) {
      if (conn.input.size() - conn.inputEnd == 0)
        return 1; // full: the rest stays with the socket or the TLS library
      // A read that did not fill what it was offered found the socket empty;
      // the TLS library says whether it holds more. Reading on would only
      // meet "would block": the next wait tells when more has come.
      bool more = conn.ssl != nullptr ? SSL_has_pending(conn.ssl) == 1 : r.bytes >= room;
      if (!more) {
        conn.inputDrained = true;
        return 1;
      }
      continue;
    }
    if (r.cls == IO_INTERRUPTED)
      continue;
    conn.inputDrained = r.cls == IO_WANT_READ && conn.input.size() > conn.inputEnd;
    return conn.readFailure == 0 ? 1 : 0;
  }
}

bool wholePacketBuffered(const TransportConn &conn) {
  size_t held = inputHeld(conn);
  if (held < kTransportHeadSize)
    return false;
  PacketHead head;
  decodeTransportHead(
      std::span<const std::byte>(conn.input.data() + conn.inputStart, kTransportHeadSize), head);
  return held >= kTransportHeadSize + head.length;
}

int sendControlPacket(TunnelRec &tunnel, uint8_t type) {
  return sendTransportPacket(tunnel.conn, PacketHead{type, 0, 0}, nullptr);
}

int blockStreamAtRemote(VCRec &vc, TransportConn &conn) {
  setHoseHead(vc.inHose, TP_PAUSE, 0);
  return sendTransportPacket(conn, headOf(vc.inHose), nullptr);
}

int unblockStreamAtRemote(VCRec &vc, TransportConn &conn) {
  setHoseHead(vc.inHose, TP_RESUME, 0);
  return sendTransportPacket(conn, headOf(vc.inHose), nullptr);
}

int readTransportPacketHead(TunnelRec &tunnel, PacketHead &head) {
  std::byte bytes[kTransportHeadSize];
  int r = readExact(tunnel.conn, bytes, sizeof bytes, READ_HEAD, true);
  if (r == HEAD_READ_OK)
    decodeTransportHead(bytes, head);
  return r;
}

int readTransportPacketBuffer(TransportConn &conn, size_t length, std::byte *dest) {
  if (length == 0)
    return 1;
  return readExact(conn, dest, length, READ_BUFFER, false) == HEAD_READ_OK ? 1 : 0;
}

int skipTransportPayload(TunnelRec &tunnel, size_t length) {
  if (tunnel.scratch.size() < 4096)
    tunnel.scratch.resize(4096);
  while (length > 0) {
    size_t chunk = std::min(length, tunnel.scratch.size());
    if (readTransportPacketBuffer(tunnel.conn, chunk, tunnel.scratch.data()) == 0)
      return 0;
    length -= chunk;
  }
  return 1;
}
