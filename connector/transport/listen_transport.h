// connector/transport/listen_transport.h — the listening transport and the accept loop.
//
// The transport socket listens on 127.0.0.1 only, at transportPort. The
// accept loop in the main thread only accepts: admission decides on each
// connection before its accept (admitNextConnection), a refused one is closed
// at once, an admitted one takes no descriptor of the reserve kept for
// authorized sessions (engine/descriptor_reserve), gets its time-outs, a TLS
// connection object
// and a tunnel thread, and the TLS handshake runs in that thread (bounded by
// transportTimeout), so a slow or silent client never holds up the next one.
//
// Both transport roles start a tunnel the same way once its handshake is done
// (runNewTunnel): register it, record its thread, fill its peer details, run
// the forwarding loop.
//
//   main thread                          tunnel thread
//   admission -> accept -> timeouts      SSL_accept (failure: logged, freed)
//          -> SSL_new/BIO                endHandshake
//          -> execNewThread ---------->  service table, listeners, registry,
//                                        decorateNewTunnel, doForwarding
//
// The transport room (connector/transport): how a tunnel's TLS connection comes
// to be: the listening side here, the outbound walk with its SOCKS and HTTP
// proxy clients, the connect threads and the TLS context. It may call the
// engine, base and the libraries below; never filters, peers or process.
#pragma once

#include <cstdint>
#include <memory>
#include <openssl/ssl.h>

#include "connector/engine/tunnel_records.h"
#include "utils/common/sockets.h" // SysResult

struct ConnectGroupRec;

/// Creates, binds and listens the transport socket (stored as listenSocket).
/// Every failure ends the process (-1200 to -1203).
void setupListenTransportComms();
void endToEndListen();
/// The accept loop; returns at shutdown or when the listening socket fails.
/// Closes the socket when it leaves.
void processConnections(int listenSock);

// Admission of connections that have not proven themselves yet. A peer that
// never finishes its handshake, or never gets its session authorized, holds a
// descriptor and a thread; bounds keep such peers from starving the process.
// They follow the descriptors the process may hold: its RLIMIT_NOFILE, and at
// most the 1024 of the descriptor sets. An unauthorized tunnel holds its
// transport socket and at most a few circuits (each a local socket, and for
// a while its connect's wake descriptor), so together the handshakes and the
// unauthorized tunnels stay well below the reserve.
struct AdmissionBoundsRec {
  int descriptorLimit = 0;   // descriptors 0 to this - 1 may be used
  int descriptorReserve = 0; // the top ones, which a new connection may not take
  int maxHandshakes = 0;     // handshakes in progress
  int maxUnauthorizedTunnels = 0;
};
/// The bounds for a process that may hold |descriptorLimit| descriptors (at
/// most 1024 count): at 1024, a reserve of 192 and 64 of each kind, and
/// proportionally fewer below (at least one of each kind).
AdmissionBoundsRec admissionBoundsFor(long descriptorLimit);
/// The bounds for this process's limit on open descriptors as it is now.
AdmissionBoundsRec admissionBounds();
// A full table of handshakes gives way to a newcomer by ending its oldest
// handshake, once that one has had this long; an honest peer is done well
// within it.
constexpr int64_t kHandshakeGraceMs = 2000;

/// The counting part of admission, decided before the accept, so that a
/// connection that it refuses costs nothing (no lingering socket gives way for
/// it): null when the next connection may start its handshake (a place among
/// the handshakes in progress is then held for it, until admitAccepted or
/// dropAdmission), else why it must be closed at once: too many tunnels wait
/// for authorization, or the handshakes in progress are at their bound and
/// none has had its grace. When the bound is reached, the oldest handshake
/// past its grace is ended to make room. The accept loop alone calls it.
const char *admitNextConnection(int64_t nowMs);
/// The connection accepted on |sock| takes the place admitNextConnection held.
void admitAccepted(int sock);
/// The place admitNextConnection held is given up: no connection came of it.
void dropAdmission();
/// Counts a connection closed at admission for |refusal| (logged one entry per
/// interval, with the numbers since the last).
void countRefusal(const char *refusal);
/// The accept loop's step for one new connection on |listenSock|: admission
/// first (admitNextConnection), then the accept. Returns the admitted socket
/// (its place among the handshakes taken); rc -1 with err 0 when admission
/// refused it (accepted only to be closed at once and counted: no lingering
/// socket gives way for it); else rc -1 with the accept's error, the place
/// given up (a connection that the reserve's rule closed: ECONNABORTED).
SysResult acceptTransportConnection(int listenSock, int64_t nowMs);
/// The handshake of |sock| is over (done, failed, or never started); nothing
/// when it was not in progress.
void endHandshake(int sock);
/// The number of handshakes admitted and not yet over.
int handshakesInProgress();

/// The start block of one accepted connection, owned by its tunnel thread.
struct AcceptedConnRec {
  SSL *ssl = nullptr;
  int sock = -1;
  int session = 0;
};
/// Starts the tunnel thread of conn; on failure logs -1414 and frees conn.
void launchNewExec(AcceptedConnRec *conn);
/// The entry of every tunnel thread started by the accept loop.
void tunnelThreadEntry(void *conn);
/// Runs an accepted tunnel whose handshake is done, in the calling thread: its
/// service table and listeners, its registry entry, the peer details and the
/// forwarding loop. Takes ownership of ssl and sock.
void runAcceptedTunnel(SSL *ssl, int sock, int session);

/// The reason text for a failed handshake of class sslError.
void formatHandshakeFailure(int sslError, int savedErrno, char *text, size_t size);

/// The tunnel start-up of both transport roles, after the handshake, in the
/// calling thread: makes and registers the tunnel over ssl with table, records
/// the thread as its handler, sets its connect group (null for an accepted
/// tunnel) and its peer details, runs ready (null: nothing) and then the
/// forwarding loop, which destroys the tunnel and closes its socket.
void runNewTunnel(SSL *ssl, std::unique_ptr<ServiceRec[]> table, ConnectGroupRec *group,
                  void (*ready)(TunnelRec &tunnel));
/// Peer host and port of an outgoing tunnel from its connect group: the host
/// and port it last connected to, when both indexes name entries of the
/// group's lists. Through a proxy the socket's peer is the proxy, so only the
/// group knows the real one. Nothing for a tunnel without a group.
void takePeerFromConnectGroup(TunnelRec &tunnel);
