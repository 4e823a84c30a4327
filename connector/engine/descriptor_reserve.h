// connector/engine/descriptor_reserve.h — the reserve of descriptors kept for
// authorized sessions, and who may take it.
//
// Owns: the count of descriptors refused since its last log entry (under its
// own mutex, innermost but for the error log). Nothing else here keeps state.
//
// Contract: of the usable descriptors (usableDescriptorLimit), the top
// descriptorReserveFor(limit) are the reserve; its line is the first of them.
// - An authorized session's circuit (or a circuit without a tunnel) may take
//   any descriptor. Lingering sockets give way to it wherever it is short of
//   one, and one that lands in the reserve lets one lingering socket go, so
//   that the reserve stays whole for the next.
// - Nothing of a tunnel that is not yet authorized (its transport, its
//   command circuits, their wake descriptors) keeps a descriptor from the line
//   up, nor takes what authorized sessions could get at once (free
//   descriptors and lingering sockets' ones) below the reserve's worth. Within
//   that it takes a free descriptor below the line, or a lingering socket's
//   there (the longest-lingering such socket goes and it moves there); else
//   it is refused: closed at once, with a log entry (one per interval, with
//   the count).
// Every function here may run on any thread; each lets at most one lingering
// socket go per descriptor it places.
//
//   0 ............................ line ............ limit
//   [ everyone; unproven peers only ][ the reserve:     ]
//   [ while they stay below the line ][ authorized only ]
#pragma once

#include <cstddef>

#include "connector/engine/tunnel_records.h"
#include "utils/common/sockets.h" // SysResult

/// Of |limit| usable descriptors, the top ones kept for the circuits of
/// authorized sessions: a new tunnel may not take them, and sockets that only
/// linger give theirs back when a circuit reaches them.
constexpr int descriptorReserveFor(int limit) { return limit * 3 / 16; }
/// Whom a new descriptor is for.
enum class DescriptorFor {
  AuthorizedSession, // may take the reserve; lingering sockets give way to it anywhere
  UnprovenPeer,      // a tunnel not yet authorized: its transport and its circuits
};
/// A circuit's descriptors are an authorized session's once its tunnel is
/// authorized, and when it has no tunnel.
DescriptorFor descriptorsFor(const TunnelRec *tunnel);
/// The first descriptor of the reserve under the process's limit now.
int descriptorReserveLine();
/// Where the new descriptor |fd| (a socket, or any descriptor) of |use| stays:
/// returns it, perhaps moved below the line (its old number closed), or -1
/// when it was refused (closed, logged under |function|).
int placeNewDescriptor(int fd, DescriptorFor use, const char *function);
/// acceptSocket on |listenSock| for |use|: while descriptors are short,
/// lingering sockets give way (for an unproven peer, only those below the
/// line), then the socket is placed as placeNewDescriptor says. A refused
/// connection is closed at once and reported as rc -1, err ECONNABORTED (a
/// client that is gone: the listener stays).
SysResult acceptGivingWayToLingering(int listenSock, DescriptorFor use, const char *function);
/// openSocket(|type|) for |use|, by the same rule. A refused socket is
/// reported as rc -1, err EMFILE.
SysResult openGivingWayToLingering(int type, DescriptorFor use, const char *function);
/// How many descriptors were refused since the process started (tests).
int reserveRefusals();
