// connector/filters/cmd_filters.h — the command-stream filters: the host user's
// session decision, what the host learns about the session, and the service
// addresses that the remote side rewrites to its own listeners.
//
// Owns: nothing global. The filters are HoseFilterFn on the command circuit's
// hoses with the TunnelRec as user data, and run on the tunnel's own thread
// inside the commits of the engine:
//
//   host:   controller --in-hose--> tunnel   filterHostCommandReplies  (3 18 51 58 76 92)
//           controller <-out-hose-- tunnel   filterHostCommandRequests (2 42 43; ends itself)
//   remote: client     <-out-hose-- tunnel   filterRemoteCommandStream (18 51 58 76 92)
//
// Contract: a filter never holds bytes back and never changes the stream's
// length. It copies each command packet into the tunnel's work hose for that
// filter until the packet is whole, acts on it, and patches words in place
// only where all four bytes of the word lie in the region being committed
// (bytes of earlier regions may already be gone); a dynamic service's
// message is patched only when it lies whole in that region. A packet that announces
// more than the work hose holds (or a negative length) is counted through
// unexamined, so a broken or hostile stream still flows and the filter
// resumes at the next head. Texts are read only inside the packet.
#pragma once

#include <cstddef>

#include "connector/engine/tunnel_records.h"

/// Size of one filter's work hose, head included.
constexpr size_t kCommandWorkHoseSize = 32768;

constexpr char kRejectedSessionText[] =
    "The host user rejected your requested remote control session.";
constexpr char kAuthenticateOnlyText[] =
    "The Orvanta Unattended Kestil system is configured for authentication only.";

/// Sets (on) or clears the reply filter on the in-hose of the tunnel's first
/// command circuit; with closeFlag, then closes that circuit with code 7.
/// Installing starts a fresh packet. Returns 0 when there is no command
/// circuit, else 1.
int installHostCommandFilter(TunnelRec &tunnel, int on, int closeFlag);
/// The same with the request filter on the out-hose.
int installCommandAuthFilter(TunnelRec &tunnel, int on, int closeFlag);
/// The same with the remote side's filter on the out-hose.
int installRemoteCommandFilter(TunnelRec &tunnel, int on, int closeFlag);

/// Called as a circuit opens: a command-service circuit gets the host's two
/// filters when its service connects, the remote filter when it listens.
void startCommandStreamFilters(TunnelRec &tunnel, VCRec &vc);

void filterHostCommandReplies(std::byte *region, size_t length, void *tunnel) noexcept;
void filterHostCommandRequests(std::byte *region, size_t length, void *tunnel) noexcept;
void filterRemoteCommandStream(std::byte *region, size_t length, void *tunnel) noexcept;

/// Tests only: also hands each session event (204, 205) and its text to
/// |observer| (null stops it). Not thread-safe; set it before tunnels run.
using SessionEventObserver = void (*)(int eventId, const char *text);
void setSessionEventObserverForTest(SessionEventObserver observer);
