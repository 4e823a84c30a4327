// connector/peers/broadcast.h — broadcast discovery: the host-up and
// host-down announcements, answers to host and connection queries from the
// LAN and forwards to the local manager.
//
// Owns: the discovery socket (broadcastSocket), the wake-up descriptor of the
// broadcast thread, the thread's id and the learned manager address, manager
// port and help port, all behind broadcastMutex (never destroyed). Lock
// order: broadcastMutex, then the registry lock (a connection reply walks the
// registry), then the error log.
//
// Contract:
// - Only the broadcast thread closes the socket, once, under broadcastMutex.
//   anyThreadBroadcastShutdown sends host-down while the socket is open,
//   wakes the thread through its eventfd and waits (bounded) for it to end;
//   a second call, or one before the thread runs, sends nothing.
// - A datagram counts only when it holds 8 to 1250 bytes and its payload
//   length + 8 equals its size; anything else is ignored (traced at
//   debugMode > 0). A longer datagram is never taken as its first 1250 bytes.
// - Every reply and forward is built by the command-packet writer: at most
//   1250 bytes, texts cut to 256 characters and then shortened from the last
//   so that every text keeps its place and its NUL.
// - A type-20 query is answered after its random delay without holding up the
//   loop: the answer waits in a bounded list while later datagrams are served.
// - Replies to one source address are bounded (kRepliesPerSourcePerSecond in
//   each second, kRepliesPerSecond for all sources together), so a spoofed
//   query cannot turn this host into a flood source. Forwards to the local
//   manager are not counted.
// - The sender of a datagram is this host when its address is in 127.0.0.0/8
//   or is the address of one of this host's interfaces.
//
// Wire layouts (every word 32-bit big-endian; texts NUL-terminated):
//   identity (22, 23, 24): w0 = 5, the six identity words; host identifier,
//     description, system name, kernel release, version text "7.0.00: full"
//   28: w0 = 5, permissions, creation time, age, six identity words; the five
//     identity texts, remote user, peer host, peer address, local user (or
//     "None Logged-In"), local host name, local addresses
//   25: received type, sender address, sender port
//   36: the three received words, received type, sender address, sender
//     port; the six received texts
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <netinet/in.h>
#include <span>
#include <vector>

#include "connector/base/service_rec.h"
#include "connector/engine/tunnel_registry.h"
#include "utils/messaging/cmd_packet.h"

enum BroadcastPacketType : uint32_t {
  CMD_HOST_CONFIG_REQUEST = 20,
  CMD_HOST_CONFIG_QUERY = 21,
  CMD_HOST_CONFIG_REPLY = 22,
  CMD_HOST_UP = 23,
  CMD_HOST_DOWN = 24,
  CMD_HOST_CONFIG_CHANGE = 25,
  CMD_ACTIVE_CONN_REQUEST = 26,
  CMD_ACTIVE_CONN_QUERY = 27,
  CMD_ACTIVE_CONN_REPLY = 28,
  CMD_HELP_NOTICE_1 = 31,
  CMD_HELP_NOTICE_2 = 32,
  CMD_HELP_STATUS_1 = 33,
  CMD_HELP_STATUS_2 = 34,
  CMD_HELP_STATUS_3 = 35,
  CMD_HELP_STATUS_FORWARD = 36,
};

/// The version the identity packets carry.
constexpr int kIdentityMajor = 7;
constexpr int kIdentityMinor = 0;
constexpr int kIdentityPatch = 0;
constexpr char kIdentitySuffix[] = "full";
/// A type-20 answer waits (draw mod 300) × 10 ms.
constexpr int kRequestDelaySteps = 300;
constexpr int kRequestDelayStepMs = 10;
/// Type-20 answers that may wait at once; later ones are dropped.
constexpr size_t kMaxPendingReplies = 64;
constexpr int kRepliesPerSourcePerSecond = 40;
constexpr int kRepliesPerSecond = 400;
constexpr size_t kReplyBudgetSources = 64;
/// How long anyThreadBroadcastShutdown waits for the thread to end.
constexpr int kBroadcastStopWaitMs = 1000;

/// The broadcast discovery thread; returns at shutdown.
void broadcastThreadEntry(void *unused);
/// The thread's body: reseeds rand(), socket set-up, host-up, own-host check,
/// receive loop, socket close. Set-up failures are logged and end it.
void doBroadcastPackets();
/// Host-down, then stops the broadcast thread (see the contract). Safe from
/// any thread, any number of times.
void anyThreadBroadcastShutdown();

/// Builds an identity-layout packet of `type` in the zeroed packet and sends
/// it to address:port (host order). 1 sent, 0 not (socket -1, send failed).
int sendHostIdentityPacket(int sock, uint32_t address, uint16_t port, uint32_t type,
                           CmdPacketRec *packet);
/// Sends a packet of `type` in the three-word, six-text shape of types 33 to
/// 35 on the discovery socket to the service's address and port (host
/// order): word 0 the service type, word 1 and word 2 as given; text 1 the
/// service's name (else its display name), the match list, the local user
/// name, then text4, text5 and text6. 1 sent; 0 without a service, when there
/// is no discovery socket (none yet, or host-down has gone) or the send
/// failed.
int sendCmdPacketFromService(uint32_t type, const ServiceRec *service, uint32_t word2,
                             uint32_t word1, const char *text4, const char *text5,
                             const char *text6);

// ---------------------------------------------------------------------------
// Builders (host order; the send converts the words). Each fills the packet
// whole and sets its length; none writes past it.

void buildHostIdentityPacket(CmdPacketRec *packet, uint32_t type);
void buildActiveConnReply(CmdPacketRec *packet, const TunnelPublicInfo &tunnel, time_t now);
void buildHostConfigChange(CmdPacketRec *packet, uint32_t receivedType, uint32_t address,
                           uint16_t port);

/// One received datagram that passed the checks: its type and payload (in
/// wire order, inside the receive buffer).
struct BroadcastDatagramRec {
  uint32_t type = 0;
  std::span<const std::byte> payload;
};
/// Checks one datagram: `received` holds what was read (at most 1250 bytes),
/// `datagramLength` the datagram's real size. 1 and `out` filled when it is a
/// whole packet, else 0.
int readBroadcastDatagram(std::span<const std::byte> received, size_t datagramLength,
                          BroadcastDatagramRec *out);
/// Builds the type-36 forward of a received 33, 34 or 35: its three words,
/// then type, sender address and port (host order), then its six texts
/// (a missing one empty, an unterminated last one cut at the payload's end).
/// 0 (nothing built) for another type or a payload without its three words.
int buildHelpStatusForward(CmdPacketRec *packet, const BroadcastDatagramRec &received,
                           uint32_t address, uint16_t port);

/// 1 when address (host order) is this host: 127.0.0.0/8 or an address of one
/// of its interfaces; else 0.
int isOwnHostAddress(uint32_t address);

// ---------------------------------------------------------------------------
// The loop's state and one step of it, for the thread and for tests.

/// Replies handed out per source address and in all, in one-second windows.
struct ReplyBudgetRec {
  struct Source {
    uint32_t address = 0;
    int64_t windowStartMs = 0;
    int used = 0;
  };
  std::array<Source, kReplyBudgetSources> sources{};
  size_t sourceCount = 0;
  int64_t windowStartMs = 0;
  int used = 0;
};
/// 1 and one reply counted when address may get another at nowMs, else 0.
int takeReplyBudget(ReplyBudgetRec &budget, uint32_t address, int64_t nowMs);

struct PendingReplyRec {
  int64_t dueMs = 0;
  sockaddr_in to{};
};

struct BroadcastLoopRec {
  int sock = -1;
  std::vector<PendingReplyRec> pending; // type-20 answers waiting for their delay
  ReplyBudgetRec budget;
  CmdPacketRec packet;  // replies
  CmdPacketRec forward; // forwards of 33 to 35
};

/// Serves one datagram read at nowMs (monotonic) from source: the own-host
/// ports, answers, forwards and connection replies. Sends through the send
/// hook (default: the socket of the loop).
void handleBroadcastDatagram(BroadcastLoopRec &loop, std::span<const std::byte> received,
                             size_t datagramLength, const sockaddr_in &source, int64_t nowMs);
/// Sends the waiting type-20 answers that are due at nowMs. Returns the ms
/// until the next one is due, or -1 when none waits.
int sendDueReplies(BroadcastLoopRec &loop, int64_t nowMs);

/// The learned local ports (0 = not known) and the manager's address.
uint16_t getBroadcastManagerPort();
uint16_t getBroadcastHelpPort();
/// The discovery socket, -1 when none.
int getBroadcastSocket();

/// Test seams. The send hook replaces every send of the loop, of
/// sendHostIdentityPacket and of sendCmdPacketFromService (null restores the
/// socket send); the target is the address and port host-up and host-down go
/// to (default 255.255.255.255 at transportPort; port 0 means transportPort);
/// the draw gives the type-20 delay (default rand()). Reset forgets the
/// learned ports and the stopped state so that a test can run the thread
/// again.
using BroadcastSendFn = int (*)(int sock, const sockaddr_in &to, const CmdPacketRec &packet);
void setBroadcastSendHookForTest(BroadcastSendFn send);
void setBroadcastTargetForTest(uint32_t address, uint16_t port);
void setBroadcastDrawForTest(int (*draw)());
void resetBroadcastForTest();
