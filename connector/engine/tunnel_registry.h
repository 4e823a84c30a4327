// connector/engine/tunnel_registry.h — making and ending TunnelRec, and the registry
// of live tunnels.
//
// Owns: the tunnel registry (20 slots walked by discovery, an overflow list
// that only the drops see, and the connection count), guarded by
// registryMutex (recursive, process-wide, never destroyed). Lock order: the
// cleanup lock, then registryMutex, then the IPC daemon table (the count
// message is sent under registryMutex), then the error log.
//
// A TunnelRec belongs to the thread that runs it; other threads reach it only
// here: walks copy its public fields under the lock, and drops only shut its
// socket down (never close it) and wake its thread. The owner deregisters
// before it closes the descriptor, so a drop never touches a descriptor
// number that has been reused.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "connector/engine/tunnel_records.h"
#include "connector/engine/vc.h" // kAnswerQuietMs

constexpr int kRegistrySlots = 20;

/// Makes a tunnel record over |ssl| (or, with a null |ssl|, over the bare
/// descriptor |fd|) with its own service table, and registers it. The
/// settings are the process's unless |settings| is given. Never null.
TunnelRec *initConnectTunnel(SSL *ssl, std::unique_ptr<ServiceRec[]> serviceTable,
                             uint32_t serviceCount, const TunnelSettingsRec *settings = nullptr,
                             int fd = -1);
/// Ends a tunnel: frees its circuits, closes its listeners, deregisters it,
/// closes the transport (with a TLS close-notify only after a healthy run)
/// and frees the record. Null is allowed. Returns null.
TunnelRec *destroyTunnel(TunnelRec *tunnel);
/// Deregisters and frees the record and what it owns.
void freeTunnelRecord(TunnelRec *tunnel);
/// Deregisters the tunnel and closes its transport (with a TLS close-notify
/// only after a healthy run), once: the peer learns of the end before the
/// tunnel's circuits are freed.
void endTunnelConnection(TunnelRec &tunnel);
void notifyAddConnection(TunnelRec *tunnel);
void notifyRemoveConnection(TunnelRec *tunnel);

/// The fields of a tunnel that other threads may read, copied under the lock.
struct TunnelPublicInfo {
  time_t creationTime = 0;
  uint32_t hostPermissions = 0;
  std::string remoteUser;
  std::string peerAddress;
  std::string peerHost;
};
/// Registry walk: start with cursor 0 and call until the cursor is -1. Returns
/// the slot's tunnel (null for an empty slot and at the end) and, when |info|
/// is given and the slot holds one, a copy of its public fields.
TunnelRec *getNextConnectTunnel(int &cursor, TunnelPublicInfo *info = nullptr);
/// The number of live tunnels.
int getConnectionCount();
/// The number of live tunnels whose session is not authorized yet.
int countUnauthorizedTunnels();
/// Whether the registry's lock exists (always, once the process runs).
bool hasTunnelRegistry();
/// Ends every registered tunnel from any thread: shuts each transport down and
/// wakes its thread; each thread then destroys its own tunnel. Empties the
/// registry; the count stays until the tunnels deregister.
void dropActiveConnections();
/// The same for one slot, which stays registered.
void dropConnection(int index);
/// What a stop allows a close's round trip while its tunnel has had none
/// answered.
constexpr int64_t kUnknownRoundTripMs = 1000;
/// Longest a stop waits for the answers to closes already sent: a round trip
/// and the answering end's quiet bound.
constexpr int64_t kStopAnswerWaitMs = kUnknownRoundTripMs + kAnswerQuietMs;
/// What a close's answer is allowed beside twice its tunnel's longest close
/// round trip so far.
constexpr int64_t kAnswerMarginMs = 50;
/// By when the answer to a close the tunnel sent at |sentMs| is due: the
/// answering end's quiet bound, and twice its longest close round trip so
/// far and the margin, or kUnknownRoundTripMs while none has been answered.
int64_t closeAnswerDueMs(const TunnelRec &tunnel, int64_t sentMs);
/// A stop's wait for the answers to the closes that live tunnels have sent
/// (their ends are decided only by those answers): returns once none is
/// awaited, each tunnel's are past due (about one round trip of it), or
/// |untilMs| (monotonic) has passed. Their threads go on meanwhile.
void awaitCloseAnswers(int64_t untilMs);
/// Records the calling thread as the tunnel's handler (for the drop's wake-up).
void setTunnelHandlerThread(TunnelRec &tunnel);

/// Owner-side setters of the public fields (take the registry lock).
void setTunnelRemoteUser(TunnelRec &tunnel, std::string_view user);
void setTunnelHostPermissions(TunnelRec &tunnel, uint32_t permissions);
void setTunnelPeer(TunnelRec &tunnel, std::string_view address, std::string_view host, int port);

/// Fills the peer fields (address, port, host, certificate hash and subject)
/// of a new tunnel from its transport. Run once by the tunnel's thread.
void decorateNewTunnel(TunnelRec *tunnel);
