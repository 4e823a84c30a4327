// connector/engine/vc.h — virtual circuits: binding, opening, closing and freeing.
//
// Owns: nothing global. A VCRec lives in its tunnel's circuit table and is
// touched only by the tunnel's thread. State changes go through setVCState:
//
//   FREE --allocVC--> OPENING --startVC--> OPEN <--PAUSE/RESUME--> PAUSED
//     ^                  |                  |                        |
//     |                  +-------stopVC-----+---------stopVC---------+
//     |                                     v      (or the peer's close,
//     +--------------freeVC/clearVC------ CLOSING   its answer owed)
//
// Close handshake: the closing end sends what its in-hose holds as data,
// then TP_CLOSE_VC with a code and text. After its application's normal end
// it keeps the local socket until the answer or the tunnel's end, writing to
// it what the peer sent before it learnt of the close; a cut close hands the
// socket, with what its out-hose holds, to the keeper of lingering sockets
// at once. The answering end answers for everything its own application
// sent before its end: what waits unsent or unread when the close comes is
// dropped, and so is whatever the application sends after it (the protocol
// has no half-close). It answers once it knows: at once when anything was
// dropped or the close was a cut; else it passes the far end to its
// application (its sending side shut once the last byte is written) and
// answers at the application's end, at the first byte it must drop, or
// after kAnswerQuietMs in which the application did neither. The answer
// carries a cutting code (kDroppedCloseCode) when bytes of the stream were
// dropped, so that both applications are told; otherwise none, and a byte
// the application sends after a clean answer still ends it with a reset.
// The answering end frees its circuit with the answer; the closing end
// frees its own on that answer, which decides its socket's end. When closes
// cross, each end answers the other's at once and frees its circuit on the
// answer to its own. The local stream ends cleanly only after the far
// application's normal end with nothing dropped; a cut one (vc.cut: a
// cutting close code or answer, bytes dropped, the tunnel's end) ends with a
// reset after every byte that arrived.
#pragma once

#include <cstddef>
#include <poll.h>
#include <span>
#include <vector>

#include "connector/engine/tunnel_records.h"
#include "utils/common/sockets.h" // SysResult

/// The only writer of vc.state; logs the change at a high trace level.
void setVCState(VCRec &vc, VCState next);
/// Name of a state, for logs and tests.
const char *vcStateName(int state);

/// Binds a free circuit to |service| and, except for circuit 0, to a local
/// socket: accepts a client on a listening service, connects to the server of
/// a connecting one. On the listening end sends TP_OPEN_VC. Returns 1 on
/// success, 0 otherwise (a bound circuit is left untouched; on other failures
/// the circuit stays bound and the caller frees it).
///
/// A connecting circuit whose server does not answer the first connect of a
/// tunnel's circuit returns 1 with vc.connectJob set and no socket yet: the
/// companion's start, the connect delays and the retries run on a helper
/// thread, so the tunnel's other circuits go on meanwhile. The loop waits on
/// addLocalConnectWaits and collects the outcome with takeLocalConnect.
[[nodiscard]] int allocVC(VCRec &vc, TunnelRec &tunnel, int number, ServiceRec &service);
/// As allocVC; |nothingToAccept| is set when a listener had no client after all
/// (a stale readiness), which is not an error.
[[nodiscard]] int allocVCForAccept(VCRec &vc, TunnelRec &tunnel, int number, ServiceRec &service,
                                   int &nothingToAccept);
/// OPENING -> OPEN; on the connecting end sends TP_VC_OPENED and reports the
/// service as opened. Returns 0 for a circuit that was not OPENING or when the
/// packet could not be sent.
[[nodiscard]] int startVC(VCRec &vc, TunnelRec &tunnel);
/// Closes the local side without waiting for it (closeVCSocket: what the
/// out-hose holds leaves with the socket), sends the in-hose's bytes and then
/// TP_CLOSE_VC (asRequest) or TP_VC_CLOSED with the close payload (none
/// without text). Returns the send's result.
int stopVC(VCRec &vc, TransportConn &conn, int asRequest, int code, const char *text);
/// Unbinds the circuit (reporting a connecting-end circuit as closed), closes
/// its socket and resets its hoses. 0 for a free circuit, else 1.
int clearVC(VCRec &vc);
/// clearVC after freeing the hose buffers and the rule set copy.
int freeVC(VCRec &vc);
/// freeVC on every circuit of the tunnel.
void freeAllVCs(TunnelRec &tunnel);
/// First circuit whose service has type |serviceType|, or null.
VCRec *findVCByServiceType(TunnelRec &tunnel, uint8_t serviceType);
/// Empties dynamic service entry |index| once no circuit uses it.
void releaseDynamicService(TunnelRec &tunnel, int index);
/// Most characters of a service's name in a close text.
constexpr int kCloseTextNameMax = 64;
/// Close text for codes 1 and 2 into |buffer| (cleared first); the service's
/// name is cut to kCloseTextNameMax characters.
void formatCloseMessage(const TunnelRec *tunnel, const ServiceRec *service, std::span<char> buffer,
                        int reading, int error);
/// While an accept that found no descriptor free rests the tunnel's
/// listeners: the ms until they are waited on again; -1 when they do not rest.
int acceptRestLeftMs(const TunnelRec &tunnel, int64_t now);
/// Whether a close with |code| (VC_CLOSE_NONE: none) says the stream was
/// cut: anything but the far application's normal end and a decision (a
/// refusal, a denial, a rejection, authentication only).
bool closeCodeCutsStream(int code);
/// The code of an answer to a close from an end that dropped bytes of the
/// stream (vc.dropped): an error end, which cuts the stream for the asking
/// end too. An answer with nothing dropped carries no payload.
constexpr int kDroppedCloseCode = VC_CLOSE_LOCAL_ERROR;
/// Closes the local socket when there is one and stores -1, the stream's end
/// decided (vc.cut says how). A circuit of a tunnel hands its
/// socket, with what its out-hose still holds, to the keeper of lingering
/// sockets instead and never waits (lingering.h): the application gets those
/// bytes as its socket takes them, then the end: cleanly, or with a reset
/// once the application's kernel has every byte when the circuit was cut.
/// Without a tunnel the socket closes at once; with a reset when it was cut
/// or its out-hose still holds bytes, so that the application sees the cut.
void closeVCSocket(VCRec &vc);
/// How long the end that owes an answer waits for its application to end or
/// send after the close came, or after the far end went to it: an
/// application that does neither in this time is taken to have sent all it
/// had, and the answer says nothing was dropped.
constexpr int64_t kAnswerQuietMs = 250;
/// Bytes of the circuit's stream thrown away (what its application sent that
/// never went out, or what came for it that it never gets): the stream is
/// cut, its application told by a reset, and an answer of this end carries
/// the cutting code. The one place where dropping decides a cut.
void dropStreamBytes(VCRec &vc, size_t bytes);
/// Answers the peer's close: what the application sent that waits (in-hose,
/// unread in the socket) is dropped first; the answer carries
/// kDroppedCloseCode when anything was dropped, |code| when that says the
/// stream was cut here, else nothing. The circuit stays bound. Returns the
/// send's result.
int answerPeerClose(VCRec &vc, TransportConn &conn, int code);
/// For a circuit that owes an answer (vc.answerOwedMs): answers as
/// answerPeerClose does and frees the circuit.
void answerOwedClose(VCRec &vc, TransportConn &conn, int code);
/// For a circuit that owes an answer: passes the far end to the application
/// once its out-hose is empty, and answers when the quiet bound is over, or
/// at once when its socket is gone or bytes were dropped. Returns the
/// monotonic time it will answer unless the application acts first (0: no
/// answer owed any more).
int64_t followOwedAnswer(VCRec &vc, TransportConn &conn, int64_t now);
/// For a circuit that owes an answer, when its socket is readable: the
/// application's end answers cleanly, its first byte (dropped) or a failure
/// of its socket with a cutting code; nothing is read otherwise.
void takeLocalEndAfterClose(VCRec &vc, TransportConn &conn);
/// What the circuit's application sent that waits unread in its socket (0
/// without one): bytes that a close now would throw away.
size_t unreadLocalBytes(const VCRec &vc);
/// Whether |fd| is a socket by the tables' rule (0 and -1 are none).
inline bool isSocket(int fd) { return fd > 0; }
/// The local port of the command-service circuit, found on first use.
uint32_t getCommandServiceLocalPort(TunnelRec &tunnel);
/// The wake descriptors of the tunnel's connects in progress, for the wait.
void addLocalConnectWaits(const TunnelRec &tunnel, std::span<const uint8_t> circuits,
                          std::vector<pollfd> &fds);
/// When the circuit's connect in progress has ended: 1 with the connected
/// socket in the circuit, or 0 when it failed (logged); |finished| tells
/// whether it had ended. A circuit without one gives 0, not finished.
int takeLocalConnect(VCRec &vc, int &finished);
/// Abandons the circuit's connect in progress: the helper stops at its next
/// wait and closes the socket itself.
void cancelLocalConnect(VCRec &vc);
