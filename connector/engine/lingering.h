// connector/engine/lingering.h — the keeper of closed circuits' sockets.
//
// Owns: the process's one list of lingering sockets, its lock and the thread
// that serves them. A circuit that closes hands its local socket, with what
// its application is still owed, to the keeper and never waits for it: its
// tunnel's loop, the tunnel's end, its listeners and a reconnection never
// wait for a tail. The keeper's thread reads and drops what the application
// still sends, writes what it is owed as its socket takes it, and ends the
// stream once the circuit's end is decided:
//
//   handed over --decided clean, nothing owed--> shut for sending --all taken--> closed
//       |                                                            |
//       +--decided cut--> every byte taken by the application's kernel: reset
//       |
//       +--taken nothing for the bound, or let go before its end (its end
//          not decided, or bytes untaken): reset, with an entry
//       |
//       +--the connection gone: closed
//
// Until its end is decided (the peer answered the close, or the tunnel's end
// decided it) a socket carries a resetting close (SO_LINGER 0), so that even
// a killed connector's applications see a reset, never a clean end of a
// short stream. Every function here may be called from any thread; none
// waits on a socket, and the keeper's lock is taken after every other lock of
// the process but the error log's.
//
// Every verdict on a socket's end is given in one place (verdictOf in
// lingering.cpp); every reset that a let-go causes (the bound, the far end's
// missing answer, the descriptor relief, a cap or a byte bound, a stop) is
// accounted for, with its cause and the bytes its application has not
// taken (the stream's end not counted), in the keeper's entries (their own
// code, MSG_LINGERING_RESET): one at most every two seconds, gathering every
// reset since the last and numbering them, so that the log's limits on
// repeated entries never hide one; never under the keeper's lock. Bytes that
// the application sends go nowhere: they make the end a cut, before its end is
// decided as after a clean one.
//
// Progress: where the application's socket is on this machine (in any
// address family) the kernel tells its reads directly (sock_diag: the bytes
// its socket received less those still queued), so any read counts.
// Elsewhere its reads show only as its kernel reopens the window (the right
// edge of the window it offers moves), which may come only once it has read
// nearly all its kernel holds: the bound grows to what a reader of
// kSlowestReaderRate needs for the most its kernel is taken to hold. That
// kernel may have been full at the close, its window shut: it is taken to
// hold all it acknowledged over the connection's life, up to the largest
// receive buffer this system's kernel grows or sets one to; and at least a
// default receive buffer, the largest window it offers, and what it
// acknowledged since its window's last step.
#pragma once

#include <cstddef>
#include <cstdint>

#include "connector/engine/tunnel_records.h"

/// Most sockets that linger for one tunnel; past them its oldest goes.
constexpr size_t kMaxLingering = kVCCount;
/// What the lingering sockets of the whole process may hold for their
/// applications: past it the longest-lingering ones that still hold bytes
/// give way, with a reset.
constexpr size_t kLingeringBytesBound = 128u * 1024 * 1024;
/// The slowest reader that a lingering socket serves in full, in bytes a
/// second, where its reads show only as its kernel's window steps (2 kB/s).
constexpr int64_t kSlowestReaderRate = 2000;
/// Longest a remote-mode connector serves its tails after its tunnel ended.
constexpr int64_t kEndLingerMs = 10 * 60 * 1000;

/// Starts the keeper's thread (with the process; a hand-over that finds it
/// not running tries again). False, logged, when it cannot run now.
bool startLingeringKeeper();
/// Hands a circuit's socket |fd| over, with what its out-hose holds (moved
/// out: the circuit keeps an empty hose). |decided|: whether the stream's
/// end is known now (else decideLingering follows), |cut| whether it was
/// cut. |tunnel| gives the linger bound and the tail owner. Returns the
/// ticket for decideLingering, 0 when the socket went at once.
uint64_t lingerSocket(int fd, HoseRec &owed, bool decided, bool cut, TunnelRec &tunnel);
/// The end of a socket handed over undecided is now known: a clean end
/// unless |cut| (or unless the keeper dropped bytes its application sent
/// meanwhile). A ticket whose socket already went is ignored.
void decideLingering(uint64_t ticket, bool cut);
/// The descriptor relief: lets the longest-lingering socket whose descriptor
/// is below |descriptor| go, whatever its tunnel. True only when one went.
bool letGoLingeringBelow(int descriptor);
/// Lets the tunnel's longest-lingering socket that still holds bytes go (the
/// others free no memory). False when none does.
bool letGoLingeringBytes(const TunnelRec &tunnel);
/// The bytes that the tunnel's lingering sockets hold for their applications.
size_t lingeringHeld(const TunnelRec &tunnel);
/// How many sockets linger in the whole process.
size_t lingeringCountInProcess();
/// Lets every lingering socket go at once (a stop), each as a let-go before
/// its time: a reset unless its application has every byte of a clean end.
void letGoAllLingering();
/// Serves the lingering sockets until none lingers, the connector stops or
/// |untilMs| (monotonic) passes; then those still lingering are let go as
/// letGoAllLingering does (a stop leaves them to the stop). True when none
/// lingers.
bool serveLingeringUntil(int64_t untilMs);
