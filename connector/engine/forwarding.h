// connector/engine/forwarding.h — the forwarding loop that runs one tunnel, and the
// data movers between local sockets, hoses and the transport.
//
// Owns: nothing global. doForwarding runs on the tunnel's own thread from the
// first packet to the end and then destroys the tunnel. Each pass waits once
// (poll) on the transport, the circuits' sockets and the tunnel's listeners
// and never inside a read or a write: it writes the out-hoses that the local
// sockets take, takes the whole packets that have arrived (up to a bound, or
// until one large local write), reads the local sockets in large chunks,
// frames the in-hoses into the tunnel's output one packet at a time (the
// lowest service priority value first, equal priorities in turn; priority 10
// and above is never served and never waited on) and writes what the
// transport takes. While the output has no room for one more packet within
// one record no circuit that holds data is read (back-pressure), and the
// kernel keeps about as much unsent: kSendBufferBound, and on a slow link
// less (paceTransportOutput); a circuit that holds nothing is still read, so
// its next packet waits for the next record at most. On a slow link records
// are smaller, fill whole segments and end after a message (a circuit's data
// that emptied its local socket). On a short path the kernel also queues
// little of the peer's (kReceiveQueueBound). Local writes are batched
// (kLocalWriteBatch).
// What stops the intake: only what the peer can make the tunnel owe it
// without reading (the packets of the output that are not data: replies,
// pauses and resumes, opens and closes). While those hold more than
// kOwedOutputBound, no packet is taken in and the transport is not read: the
// kernel pushes back on a peer that sends without reading. Data never stops
// the intake, a closing circuit's last data (framed with its close, past the
// room check) included, so two honest ends always read each other; while the
// whole output holds more than kPendingOutputLimit no local socket is read at
// all, so that closing data cannot pile up either.
// What ends the tunnel: what it has sent (its pending output and, on TCP, the
// bytes the kernel still holds unacknowledged) not taken by the peer for the
// transport time-out, whatever the peer sends meanwhile: -1309. Part of a
// packet whose rest does not come within the time-out ends it as a lost
// transport (-1306), and so does a host's wait for the first packet. A
// time-out of 0 or -1 is none. What is framed when the loop ends still
// leaves, within a short wait.
//
// Flow control per circuit:
//   out-hose > 32768 bytes  -> TP_PAUSE once (pauseAsked)
//   out-hose <= 16383 bytes -> TP_RESUME once
//   in-hose  > 32767 bytes  -> the local socket is not read, and every data
//                              packet of the tunnel is at most 361 bytes
//
// The engine room (connector/engine): tunnel records, hoses, transport packets,
// circuits, receiving, this loop, the registry and the tunnel's own services
// and listeners. It may call base and the libraries below; it reaches the
// rooms above (filters, peers) only through engine_callbacks.h.
#pragma once

#include "connector/engine/tunnel_records.h"
#include "utils/common/sockets.h" // kMaxSelectFd

constexpr size_t kPauseThreshold = 0x8000;
constexpr size_t kResumeThreshold = 0x3fff;
constexpr size_t kCongestionThreshold = 0x7fff;
constexpr uint32_t kPriorityCutOff = 10;
/// The tunnel's output holds at most one record of framed data, this much on
/// a fast link (less on a slow one): when one more packet would not fit, no
/// circuit that holds data is read and none is framed. Small, so that a packet
/// of another circuit never waits behind much bulk.
constexpr size_t kSendBufferBound = kOutputWriteChunk;
/// On a short path (a lowest round trip of at most kShortPathRttUs) the
/// tunnel socket's receive buffer is set to kReceiveQueueBound instead of
/// growing by itself: there the receiving end's own speed, not the network,
/// limits the tunnel, and the kernel would let the peer queue megabytes of
/// bulk ahead of a small packet. At that round trip the bound still carries
/// over 100 MB/s. On a longer path the kernel's own sizing is kept: a fixed
/// buffer would hold the throughput to the bound per round trip.
constexpr size_t kReceiveQueueBound = 192 * 1024;
constexpr uint32_t kShortPathRttUs = 1000;

/// Local writes are batched, since each one may wake the local application:
/// an out-hose is written once it holds kLocalWriteBatch, once its last
/// packet ended a burst (was shorter than a full packet), once the tunnel's
/// input holds no whole packet more, or at the latest kMaxHeldIntakes intakes
/// after it was first held back.
constexpr size_t kLocalWriteBatch = 16 * 1024;
constexpr uint32_t kMaxHeldIntakes = 4;

/// Runs the tunnel to its end and destroys it; |tunnel| is gone afterwards.
void doForwarding(TunnelRec *tunnel);
/// Takes the packets that have arrived, up to a bound, and writes what they
/// bring to the local sockets. Any packet but data ends the intake, since it
/// may change what the checks at the top of the next pass decide, and so does
/// a large local write (a pass does about a record's worth of work for one
/// circuit). An out-hose that passes the pause threshold and cannot be
/// written at once asks for the pause there and then, so the peer learns of
/// it before more of its data comes in. What is left waits in the input
/// buffer for the next pass. 0 when the transport failed.
int receiveArrived(TunnelRec &tunnel);
/// Whether the circuit's out-hose is to be written to its local socket now
/// (see kLocalWriteBatch) rather than after more of its burst has come in.
bool localWriteDue(const TunnelRec &tunnel, const VCRec &vc);
/// When the tunnel ends: every circuit still open was cut. Its local socket
/// leaves, with what its out-hose still holds (a batch held back, say), for
/// the keeper of lingering sockets (closeVCSocket), which gives the
/// application every byte and then the reset.
void deliverHeldData(TunnelRec &tunnel);
/// Reads the local socket into the in-hose, at most up to 32767 bytes held
/// and two of the tunnel's records at once; an ended or failed local side
/// closes the circuit (codes 1 and 2).
void readAppLocalData(VCRec &vc, TransportConn &conn);
/// Writes the out-hose to the local socket. 1 when emptied, when the socket
/// would block or when the local end closed; 0 on a write error, after which
/// the circuit is closed with code 2.
int writeAppLocalData(VCRec &vc, TransportConn &conn);
/// Sends up to 1446 bytes (361 while congested) of the in-hose as data
/// packets (two at the ring's wrap). 1 when sent or nothing to send, else 0.
[[nodiscard]] int sendAppData(VCRec &vc, TransportConn &conn);
/// Frames the circuits' data into the tunnel's output and writes what the
/// transport takes: the step of each pass that feeds the tunnel. 0 when the
/// transport failed.
[[nodiscard]] int feedTunnel(TunnelRec &tunnel);
/// Sends TP_PAUSE for each circuit whose out-hose holds more than 32768
/// bytes and has not asked yet, TP_RESUME for each that asked and has drained
/// to 16383 bytes or fewer.
void applyFlowControl(TunnelRec &tunnel);
/// Sets and returns the tunnel's congestion flag: some OPEN circuit with a
/// socket holds more than 32767 bytes in its in-hose.
int noteCongestion(TunnelRec &tunnel);
/// Whether the circuit's local socket may be read: OPEN, in-hose at or below
/// 32767 bytes.
bool localReadAllowed(const VCRec &vc);
/// Closes every listening socket of the table and frees every rule set.
void closeServiceListeners(ServiceRec *table, uint32_t count);
/// The next circuit number for a local client (0 when every one is taken);
/// stored as the tunnel's last circuit number.
int chooseVCNumber(TunnelRec &tunnel);
/// The circuit served in one slot of a pass: among circuits 1..255 that are
/// |ready| and have a service and a socket, the lowest service priority value
/// below 10; among equals, the first number after |after|, wrapping round, so
/// that a busy circuit cannot starve another of the same priority (after 0:
/// the lowest number). 0 when none.
int chooseCandidate(const TunnelRec &tunnel, const bool ready[kVCCount], uint32_t after = 0);
/// The receive buffer a tunnel socket is given for a lowest round trip of
/// |rttUs| microseconds: kReceiveQueueBound on a short path, 0 (left to the
/// kernel) on a longer one or when the kernel has no round trip yet.
size_t receiveQueueBound(uint32_t rttUs);
/// Session details appended to lost-connection texts.
std::string formatSessionDetails(const TunnelRec &tunnel, const char *addressWord);
