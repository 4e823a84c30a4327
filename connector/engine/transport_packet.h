// connector/engine/transport_packet.h — the tunnel's wire format and its reader and writer.
//
// Owns: nothing global. A transport packet is a 4-byte head (type, VC number,
// payload length big-endian) and the payload; the close payload carries its
// code little-endian (the one exception on the wire, kept for existing peers),
// then the text and a NUL.
//
// Writing: outside the forwarding loop every packet up to 1989 payload bytes
// leaves in one write. Inside it (buffered mode) packets are framed into the
// connection's output and leave in TLS records of up to 16 KiB whenever the
// socket takes them; nothing waits. On a slow link the records are smaller and
// the kernel keeps less unsent, both about kRecordTimeUs of the link's time, so
// that what is framed next leaves soon after. Reading: bytes are read a buffer
// at a time, so one read takes in every packet that has arrived; the receiver
// takes only whole packets.
//
// I/O runs on the tunnel's thread only. The transport descriptor is
// non-blocking: the direct reads and writes that cannot progress wait with
// poll() up to the connection's time-out (none when it is 0 or -1), so
// nothing spins. Results: 1 success, 0 failure (the exit status then holds
// -1306, -1307 or -1309 as described per function).
//
// The output keeps count of its packets that are not data (owedOverBound:
// what stops the intake) and, on TCP, whether the kernel may still hold bytes
// that the peer has not acknowledged (looked at every sentLookPeriodMs, never
// on every pass): together with the pending output that is what the stall
// deadline watches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "connector/engine/tunnel_records.h"
#include "utils/common/clock.h"
#include "utils/common/tcp_path.h"

struct PacketHead {
  uint8_t type = 0;
  uint8_t vcNumber = 0;
  uint16_t length = 0; // host order
};

/// The head held in the first fields of a hose.
inline PacketHead headOf(const HoseRec &hose) {
  return {hose.packetType, hose.vcNumber, hose.payloadLength};
}

/// Writes the 4 head bytes into |out| (at least 4 bytes). Returns 0 when short.
int encodeTransportHead(std::span<std::byte> out, const PacketHead &head);
/// Reads a head from |in|; 0 when fewer than 4 bytes are given.
int decodeTransportHead(std::span<const std::byte> in, PacketHead &head);

/// Close payload of |code| and |text|: code little-endian, text, NUL. Returns
/// its length (text length + 5), or 0 when |out| is too small.
size_t encodeClosePayload(std::span<std::byte> out, int code, std::string_view text);
struct ClosePayload {
  int code = 0;
  std::string text; // "no reason given" when the payload has no text
};
/// Parses a close payload of any length: missing code bytes count as 0 and the
/// text stops at a NUL or the payload's end.
ClosePayload parseClosePayload(std::span<const std::byte> payload);

/// Writes |count| bytes. A peer that closed gives -1306, any other failure or a
/// write that makes no progress within the time-out -1309 (exit status set).
[[nodiscard]] int writeRawSSL(TransportConn &conn, const std::byte *bytes, size_t count);
/// Sends one packet (in buffered mode: frames it into the output buffer). A
/// non-zero length without a payload writes nothing and fails. The head is
/// the caller's and is never changed.
[[nodiscard]] int sendTransportPacket(TransportConn &conn, const PacketHead &head,
                                      const std::byte *payload);
/// Writes from now on go into the output buffer; flushTransportOutput sends
/// them. Also lets a TLS write take part of the buffer and a moving buffer.
void startBufferedOutput(TransportConn &conn);
/// Bytes framed and not yet written.
size_t pendingTransportOutput(const TransportConn &conn);
/// The link time that one record stands for on a slow link.
constexpr int64_t kRecordTimeUs = 500;
/// How often at most the link's rate is looked at.
constexpr int64_t kPaceIntervalMs = 10;
/// What a TLS record adds to its data (AEAD ciphers): 1.3 and 1.2.
constexpr size_t kTls13RecordOverhead = 22;
constexpr size_t kTls12RecordOverhead = 29;
/// The record size for a link that carries |bytesPerSecond| in segments that
/// each take |segmentRoom| bytes of a record: about kRecordTimeUs of the link
/// in whole segments, at least one, and kOutputWriteChunk on a fast link (or
/// with no segment size known).
size_t recordSizeFor(uint64_t bytesPerSecond, size_t segmentRoom);
/// Whether the records are cut smaller than the largest: the link is slow.
bool slowLink(const TransportConn &conn);
/// Looks at the rate the link carries (TCP only) and sets the record size and
/// the kernel's unsent bound (one record) from it. A rate measured while the
/// tunnel had less to send than the link takes only raises the known rate.
void paceTransportOutput(TransportConn &conn);
/// The same from a send state already read.
void paceTransportOutputTo(TransportConn &conn, const TcpSendState &state);
/// Sets how much the kernel keeps unsent on the TCP socket |fd| before it no
/// longer counts as writable (not every transport is TCP: then nothing).
void boundUnsent(int fd, size_t bytes);
/// Writes what the socket takes now, without waiting, in records of the
/// connection's record size. With |moreComing| on a slow link, a last part
/// smaller than a record waits for the packets about to be framed after it.
/// 1 when the rest (if any) waits for the socket or for them, 0 when the
/// transport failed (exit status set, as writeRawSSL sets it).
[[nodiscard]] int flushTransportOutput(TransportConn &conn, bool moreComing = false);
/// What the peer can make a tunnel owe it without reading is what the output
/// holds besides data: replies (refusals, verify replies, close answers),
/// pauses and resumes, and the opens and closes of the peer's circuits. Most
/// bytes of it a tunnel holds before it stops taking in packets: far above
/// what two honest ends ever owe each other (even 255 circuits closing at
/// once with their texts stay under half of it), so that only a peer that
/// sends without reading meets the kernel's back-pressure, instead of making
/// the tunnel grow. Data, a closing circuit's last data included, never stops
/// the intake: two honest ends that both hold much of it still read each
/// other, so neither waits on the other.
constexpr size_t kOwedOutputBound = 64 * 1024;
/// Bytes of packets other than data in the pending output.
size_t owedTransportOutput(const TransportConn &conn);
/// Whether those are over kOwedOutputBound: no packet is taken in and the
/// transport is not read until the peer has taken some.
bool owedOverBound(const TransportConn &conn);
/// Most bytes the whole pending output may hold before no local socket is
/// read at all: data goes into it only within one record (the framing's room
/// check), except a closing circuit's last data, and that comes only from
/// what local reads brought in. Far above what honest traffic leaves there.
constexpr size_t kPendingOutputLimit = 1024 * 1024;
/// Whether the pending output is over kPendingOutputLimit.
bool outputOverLimit(const TransportConn &conn);
/// |from| plus the connection's time-out; -1 when it has none (0 or -1, as
/// for the sockets' own time-outs).
int64_t transportDeadlineAfter(const TransportConn &conn, int64_t from);
/// Longest time between two looks at what the kernel holds.
constexpr int64_t kSentLookMaxMs = 1000;
/// Time between two looks at what the kernel holds: a quarter of the
/// time-out, at most kSentLookMaxMs.
int64_t sentLookPeriodMs(const TransportConn &conn);
/// While the kernel may hold bytes that the peer has not acknowledged (TCP):
/// once the look is due (or at once with |evenIfEarly|), reads what the
/// kernel holds. Acknowledgements that moved count as progress; a kernel
/// that holds nothing more ends the watch until the next write.
void lookAtSentBytes(TransportConn &conn, int64_t now, bool evenIfEarly = false);
/// When the next look at the kernel is due; -1 when none is.
int64_t nextSentLook(const TransportConn &conn);
/// When what this end has sent makes the peer count as gone: the time-out
/// after it last moved (or began), whatever arrives meanwhile. What is sent
/// is the pending output and, on TCP, what the kernel still holds; it moves
/// when the peer takes it: on TCP when the peer acknowledges more, elsewhere
/// when the transport takes more of the output. -1 when nothing is owed or
/// there is no time-out.
int64_t transportStallDeadline(const TransportConn &conn);
/// 1 when what was sent has not moved for the time-out (looked at once more
/// first): the peer is gone.
int transportStalled(TransportConn &conn, int64_t now);
/// Logs the stall as the write failure it is (-1309) and sets the exit status.
void reportTransportStall(TransportConn &conn);
/// When a started read times out: the time-out after the last byte arrived
/// (or the intake was last held back, see intakeHeldMs) while part of a packet
/// or of a TLS record waits for the rest. -1 when no read is started, a whole
/// packet waits, or there is no time-out.
int64_t startedReadDeadline(const TransportConn &conn);
/// Makes the next read that needs bytes not yet arrived fail as a read that
/// timed out: without a log entry and without touching the exit status, so
/// that the reader's caller reports the lost transport as it does for any
/// read that cannot complete.
void timeOutTransportRead(TransportConn &conn);
/// Writes what is pending, waiting for the socket up to |waitMs| in all: the
/// last packets framed before the tunnel ends. Quiet: a failure only ends it.
void drainTransportOutput(TransportConn &conn, int waitMs);
/// Reads what has arrived into the input buffer without waiting. 0 when the
/// transport failed; the failure is reported by the read that needs the
/// missing bytes. Sets inputDrained when it stopped because nothing more had
/// arrived.
int fillTransportInput(TransportConn &conn);
/// Whether the input buffer holds a whole packet, head and payload.
bool wholePacketBuffered(const TransportConn &conn);
/// Sends a payload-less packet of |type| on circuit 0 (verify packets).
[[nodiscard]] int sendControlPacket(TunnelRec &tunnel, uint8_t type);
/// Sends TP_PAUSE / TP_RESUME for the circuit from its in-hose head.
int blockStreamAtRemote(VCRec &vc, TransportConn &conn);
int unblockStreamAtRemote(VCRec &vc, TransportConn &conn);

enum HeadReadResult : int {
  HEAD_READ_FAILED = 0,
  HEAD_READ_OK = 1,
  HEAD_READ_NONE = 2, // nothing had arrived yet: no packet this time
};
/// Reads the next head. Returns HEAD_READ_NONE when not one byte was there
/// (stale readiness, a TLS record without application data). A started head
/// must complete within the time-out. A clean TLS close sets -1306, other
/// failures -1307, a peer that just vanished sets nothing.
[[nodiscard]] int readTransportPacketHead(TunnelRec &tunnel, PacketHead &head);
/// Reads exactly |length| payload bytes into |dest| (0 reads nothing). Sets
/// -1306 on a clean close and -1307 on other failures; a time-out fails
/// without touching the exit status.
[[nodiscard]] int readTransportPacketBuffer(TransportConn &conn, size_t length, std::byte *dest);
/// Reads and drops |length| payload bytes, keeping the stream aligned.
[[nodiscard]] int skipTransportPayload(TunnelRec &tunnel, size_t length);

/// Blocks SIGPIPE in the calling thread: a TLS write to a vanished peer then
/// fails with EPIPE instead of raising the signal.
void blockPipeSignal();
/// Sets the exit status to |code| unless it already holds one.
void setExitStatusIfClear(int code);
