// utils/common/peer_queue.h — what this machine's kernel tells of the socket
// at the other end of a TCP connection whose two ends are both here.
//
// Owns: one netlink socket (sock_diag), opened on first use and kept for the
// run, and the mutex that orders its questions. The mutex is innermost:
// nothing else is taken while it is held, so any thread may ask, under any
// lock of its own.
//
// An application's reads show on the wire only as its kernel reopens the
// window, in steps of up to hundreds of KB; the kernel of this machine tells
// them exactly, for an application on this machine.
#pragma once

#include <cstdint>

/// The application socket at the other end of a connection.
struct PeerQueueRec {
  uint64_t read = 0;   // bytes its application has read, in all
  uint64_t unread = 0; // bytes waiting in its receive queue, not yet read
};

/// What a connection's own kernel knows of its other end's receiving.
struct PeerWindowRec {
  uint64_t acknowledged = 0; // bytes the other end's kernel acknowledged, in all
  uint32_t window = 0;       // the window it offers now, in bytes
  uint64_t sent = 0;         // bytes sent to it, in all, each counted once
};

/// Opens the channel to the kernel now, while a descriptor is free (it stays
/// open for the run); false when it cannot be opened yet.
bool preparePeerQueue();
/// Fills |out| for the other end of the TCP connection |fd|, in any address
/// family: only a connected socket whose addresses and ports are exactly
/// those of |fd|'s peer counts (a listener on the peer's port is not it); an
/// IPv4 address and its mapped form on a dual-stack socket are one address.
/// False when that end is not on this machine (or has no socket left), or
/// when the kernel does not say (no descriptor for the question, say).
bool peerQueueOf(int fd, PeerQueueRec &out);
/// Fills |out| for the TCP connection |fd| (any machine's other end): its
/// window's right edge (acknowledged + window) moves only as the other end's
/// kernel frees room, so for an application elsewhere it is what shows its
/// reads. False when the kernel does not say.
bool peerWindowOf(int fd, PeerWindowRec &out);
