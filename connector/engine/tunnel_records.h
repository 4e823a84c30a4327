// connector/engine/tunnel_records.h — the records of the tunnel engine, types only.
//
// Owns: nothing at run time. TunnelRec holds its service table and its 256
// VCRec; a VCRec points back at its tunnel and its service entry and embeds its
// two HoseRec. Everything reachable from a TunnelRec belongs to the one thread
// that runs the tunnel; only the fields named "public" in TunnelRec are read by
// other threads, and only under the registry's lock (tunnel_registry.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <openssl/ssl.h>
#include <pthread.h>
#include <string>
#include <type_traits>
#include <vector>

#include "connector/base/service_rec.h"

struct TunnelRec;
struct VCRec;
struct LocalConnectJob;
struct ConnectGroupRec;
struct FilterRuleSetRec;

// ---------------------------------------------------------------- hoses

/// Sees every stretch of bytes committed into a hose, after the commit; may
/// patch the bytes in place but never changes their number.
using HoseFilterFn = void (*)(std::byte *region, size_t length, void *userData) noexcept;

constexpr size_t kHoseInitialSize = 32768;

/// The allocator of hose buffers (hose.cpp): the memory of a large one goes
/// back to the system as soon as it is freed.
struct HoseAllocator {
  using value_type = std::byte;
  template <class U> struct rebind {
    static_assert(std::is_same_v<U, std::byte>, "hose buffers hold bytes only");
    using other = HoseAllocator;
  };
  std::byte *allocate(size_t n);
  void deallocate(std::byte *bytes, size_t n) noexcept;
  bool operator==(const HoseAllocator &) const noexcept { return true; }
};
using HoseBuffer = std::vector<std::byte, HoseAllocator>;
/// Hard ceiling of one hose. A conforming peer stays far below it (it pauses
/// at 32 KiB); a peer that ignores flow control is stopped here instead of
/// exhausting the process's memory.
constexpr size_t kHoseMaxSize = 64u * 1024 * 1024;
/// What the out-hoses of one tunnel may hold together (their buffers). An
/// honest peer stops each circuit at 32 KiB: even 255 busy circuits, each
/// grown to take a burst past its pause, stay under a third of it. A peer
/// that ignores pauses on many circuits meets it long before each circuit's
/// own ceiling.
constexpr size_t kTunnelOutHoseBound = 128u * 1024 * 1024;

struct HoseRec {
  // The first three fields are the head of the next transport packet sent
  // from this hose (the out-hose: the last head received for the circuit).
  uint8_t packetType = 0;
  uint8_t vcNumber = 0;
  uint16_t payloadLength = 0; // host order
  HoseBuffer buffer;          // size() is the hose size
  size_t head = 0;            // offset of the oldest byte held
  size_t amount = 0;          // bytes held, wrapping at buffer.size()
  HoseFilterFn filter = nullptr;
  void *filterData = nullptr; // handed to the filter, not owned
};

// ---------------------------------------------------------------- wire

enum TransportPacketType : uint8_t {
  TP_OPEN_VC = 1,
  TP_VC_OPENED = 2,
  TP_CLOSE_VC = 3,
  TP_VC_CLOSED = 4,
  TP_APP_DATA = 5,
  TP_PAUSE = 8,
  TP_RESUME = 9,
  TP_VERIFY = 10,
  TP_VERIFY_REPLY = 11,
};

enum VCCloseCode : int {
  VC_CLOSE_NONE = 0,
  VC_CLOSE_LOCAL_END = 1,
  VC_CLOSE_LOCAL_ERROR = 2,
  VC_CLOSE_PROTOCOL_ERROR = 4,
  VC_CLOSE_NOT_AUTHENTICATED = 5,
  VC_CLOSE_SERVER_UNAVAILABLE = 6,
  VC_CLOSE_AUTH_ONLY = 7,
  VC_CLOSE_DENY_VIEW = 8,
  VC_CLOSE_DENY_TELNET = 9,
  VC_CLOSE_DENY_FILE_TRANSFER = 10,
  VC_CLOSE_DENY_FORWARDING = 11,
  VC_CLOSE_HOST_REJECTED = 12,
  VC_CLOSE_DENY_CHAT = 14,
  VC_CLOSE_DENY_TERM_RC = 15,
  VC_CLOSE_DENY_TTY_LIST = 16,
  VC_CLOSE_DENY_RDP = 17,
  VC_CLOSE_DENY_VIMBO = 18,
  VC_CLOSE_DENY_ECHO = 19,
  VC_CLOSE_DENY_DYNAMIC = 20,
  VC_CLOSE_DENY_SSH = 21,
  VC_CLOSE_TUNNEL_CLOSED = 22,
};

constexpr size_t kTransportHeadSize = 4;
constexpr size_t kMaxDataPayload = 1446;
constexpr size_t kCongestedDataPayload = 361;
constexpr size_t kLocalReadSize = 1445;
constexpr size_t kSingleWriteLimit = 1989; // larger payloads go out as head + payload
/// Most bytes handed to one write of buffered output: one TLS record.
constexpr size_t kOutputWriteChunk = 16 * 1024;

// ---------------------------------------------------------------- circuits

enum VCState : uint16_t {
  VC_STATE_FREE = 0,
  VC_STATE_OPENING = 1,
  VC_STATE_OPEN = 2,
  VC_STATE_PAUSED = 3,
  VC_STATE_CLOSING = 4,
};

enum HostPermission : uint32_t {
  PERM_VIEW = 0x0002,
  PERM_CONTROL = 0x0004,
  PERM_TELNET = 0x0008,
  PERM_FILE_TRANSFER = 0x0010,
  PERM_FORWARDING = 0x0020,
  PERM_CHAT = 0x0040,
  PERM_TERM_RC = 0x0080,
  PERM_TTY_LIST = 0x0100,
  PERM_RDP = 0x0200,
  PERM_VIMBO = 0x0400,
  PERM_ECHO = 0x0800,
  PERM_DYNAMIC = 0x1000,
  PERM_SSH = 0x2000,
};

constexpr int kVCCount = 256;

struct VCRec {
  ServiceRec *service = nullptr; // entry of the tunnel's table; null = free
  TunnelRec *tunnel = nullptr;
  int localSocket = -1; // 0 counts as no socket as well
  uint16_t vcNumber = 0;
  uint16_t state = VC_STATE_FREE; // written only by setVCState
  HoseRec inHose;                 // local socket -> tunnel
  HoseRec outHose;                // tunnel -> local socket
  int pauseAsked = 0;             // we sent TP_PAUSE and not yet TP_RESUME
  // Local-write batching (forwarding.h): whether the last data packet was of
  // a full size, so that more of the same burst follows, and the tunnel's
  // intake count when the out-hose was first held back (0: not held).
  bool burstContinues = false;
  uint32_t heldSince = 0;
  // The last local read emptied the socket: what the in-hose holds ends a
  // message (a keystroke, a reply), not a part of a longer stream.
  bool readEmptied = false;
  FilterRuleSetRec *ruleSet = nullptr;   // owned copy of the service's rules
  std::unique_ptr<HoseRec> htmlWorkHose; // made by the HTML filter on first use
  // A local connect still in progress (the server did not answer at once):
  // its retries and the companion's start run on a helper thread while the
  // circuit stays OPENING without a socket (vc.h).
  std::shared_ptr<LocalConnectJob> connectJob;
  // The circuit's stream was cut (not ended by the far application over a
  // live tunnel, or bytes for it were dropped): its application is told by a
  // reset after its bytes.
  bool cut = false;
  // Bytes of the stream this end threw away: what its own application sent
  // that never went out (the in-hose, unread bytes in its socket when the
  // peer's close came) and what arrived after its own close. Its answer to a
  // close then carries a cutting code, so that the far application is told.
  size_t dropped = 0;
  // Its socket lingers (lingering.h) with its end not yet decided: the
  // ticket that decides it when the circuit is freed; 0 when none.
  uint64_t lingerTicket = 0;
  // Monotonic time our close went out (0: we asked none): a stop waits a
  // round trip for its answer, which decides the end.
  int64_t closeSentMs = 0;
  // The peer's close after its application's normal end came while our
  // application had sent nothing that waits: the answer is owed until this
  // end knows what its application does (vc.h). The monotonic time it
  // came (0: no answer owed), the time the quiet bound counts from, and
  // whether the far end has gone to the application (its sending side
  // shut once its last byte was written).
  int64_t answerOwedMs = 0;
  int64_t quietFromMs = 0;
  bool farEndPassed = false;
};

// ---------------------------------------------------------------- tunnels

/// Longest a lingering socket's application may take nothing before the
/// socket is let go, with a reset. This machine's kernel shows each read of an
/// application on this machine; one elsewhere shows its reads only as its
/// kernel reopens its window, and its bound grows to what the slowest reader
/// served needs (lingering.h).
constexpr int64_t kLingerMs = 60000;

/// A packet in the tunnel's output that is not data: where it ends there and
/// its length.
struct OwedPacket {
  size_t end = 0;
  size_t length = 0;
};

/// The tunnel's transport: a TLS connection, or (tests and fuzzing) the bare
/// descriptor carrying the same packet stream without TLS.
///
/// Bytes read from the transport wait in the input buffer until they are
/// taken as packets, so one read takes in as many packets as have arrived.
/// Once the forwarding loop runs, packets are framed into the output buffer
/// (buffered mode) and leave in large writes whenever the socket takes them;
/// outside it every packet is written at once.
struct TransportConn {
  SSL *ssl = nullptr;           // owned; null for a bare descriptor
  int fd = -1;                  // the transport socket; SSL_get_fd when ssl is set
  int timeoutMs = 90000;        // bound of one blocked read or write; 0 or -1 none
  int fatalError = 0;           // a fatal TLS error was met: send no close-notify
  std::vector<std::byte> input; // read, not yet taken: [inputStart, inputEnd)
  size_t inputStart = 0;
  size_t inputEnd = 0;
  int readFailure = 0; // how the last read ended when it failed (kept until taken)
  int readErrno = 0;
  int readSslError = 0;
  // The last read found the TLS library holding only part of a record: it
  // holds no data that a read could take until the socket brings the rest.
  bool tlsPartialRecord = false;
  // The last fill stopped because nothing more had arrived (as opposed to a
  // full input buffer): reading again before the next wait finds nothing.
  bool inputDrained = false;
  int buffered = 0;              // packets wait in |output| for flushTransportOutput
  std::vector<std::byte> output; // framed, not yet written: [outputStart, size())
  size_t outputStart = 0;
  // The packets of |output| that are not data (replies, opens, closes,
  // pauses, verifies), oldest first, and their bytes: what the peer can make
  // this end owe without reading.
  std::deque<OwedPacket> owedPackets;
  size_t owedBytes = 0;
  int writeFailed = 0; // a write failed: the tunnel is ending
  // Buffered output is cut into records of this size, the framing stops about
  // there, and the kernel keeps about as much unsent: on a slow link a
  // record's worth of the link's time (see paceTransportOutput).
  size_t recordSize = kOutputWriteChunk;
  // A write that the socket left unfinished: the next one is at least as
  // long (the TLS library holds the rest of its record).
  size_t blockedWrite = 0;
  // Where in |output| the record in progress ends, after a message that is
  // not to wait for what is framed behind it; 0 when none.
  size_t recordCut = 0;
  uint64_t linkRate = 0;    // bytes/s the link was seen to carry; 0 unknown
  int64_t lastPacedMs = 0;  // monotonic time the link's rate was last looked at
  int64_t lastInputMs = 0;  // monotonic time the last byte arrived
  int64_t lastOutputMs = 0; // monotonic time what is owed to the peer last moved (or began)
  // What the kernel holds of the output (TCP only, see transportStallDeadline):
  // whether it is watched, whether it may still hold bytes that the peer has
  // not acknowledged, the peer's acknowledged count at the last look, and the
  // monotonic time of the next look.
  bool sentWatched = false;
  bool kernelHolds = false;
  uint64_t peerAcked = 0;
  int64_t nextSentLookMs = 0;
  int64_t intakeHeldMs = 0; // monotonic time the intake was last held back (owed over bound)
};

/// The settings a tunnel works with, taken when the tunnel is made so that
/// one process can run both ends (tests) and a reload never changes a tunnel
/// half-way through a pass.
struct TunnelSettingsRec {
  int connectorType = 1; // 0 host side, 1 remote side
  int swapTransportRole = 0;
  int connectToQEV = 0;
  int listenForQEV = 0;
  int serialTunnelQEV = 0;
  int perUserRunMode = 0;
  int directVerifySessionFlag = 1;
  int directVerifySessionTimeout = 1200; // s
  int qevVerifySessionFlag = 1;
  int qevVerifySessionTimeout = 120; // s
  int endToEndCircuitPresent = 0;    // s; 0 off
  int connectSysLogMask = 0;
  int disconnSysLogMask = 0;
  int serviceTimeout = 45000;   // ms
  int transportTimeout = 90000; // ms; 0 or -1 none
  int disableNagleLocal = 1;
  int disableSessionDNSLookup = 0;
  uint32_t maxHostPermissions = 0x3fff;
  int authorizationTimeout = 300; // s
};

struct TunnelRec {
  TunnelRec() = default;
  TunnelRec(const TunnelRec &) = delete;
  TunnelRec &operator=(const TunnelRec &) = delete;
  std::unique_ptr<ServiceRec[]> serviceTable;
  uint32_t serviceCount = 0;
  TransportConn conn;
  std::string peerCertHash;    // "%08lx" of the subject hash; empty when no certificate
  std::string peerCertSubject; // one-line subject; empty when none
  std::atomic<pthread_t> handlerThread{0};
  std::unique_ptr<VCRec[]> vcTable;
  uint32_t vcCount = 0;
  uint32_t lastVCNumber = 0;
  // The circuit last served in each slot of a pass (send to the tunnel, write
  // to the local socket, read from it): equal priorities take turns after it.
  uint32_t lastServed[3] = {};
  std::unique_ptr<HoseRec> remoteCommandHose;
  std::unique_ptr<HoseRec> hostReplyHose;
  std::unique_ptr<HoseRec> hostRequestHose;
  std::unique_ptr<HoseRec> ftpReplyHose;
  std::unique_ptr<HoseRec> ftpRewriteHose;
  ConnectGroupRec *connectGroup = nullptr; // not owned
  std::atomic<int> authorized{0};          // read by the accept loop's admission count
  int appCircuitPresent = 0;
  int unackVerifyPackets = 0;
  time_t creationTime = 0;      // wall clock, reported to discovery
  uint32_t hostPermissions = 0; // public
  int sessionWord = -1;
  std::string remoteUser;  // public
  std::string peerAddress; // public; empty when unknown
  int peerPort = 0;
  std::string peerHost; // public; empty when unknown
  uint32_t cmdSvcLocalPort = 0;
  std::string managerUser;
  std::string serverUser;
  std::string reason;
  int64_t lastAppCircuitMs = 0; // monotonic
  // The engine's own state.
  TunnelSettingsRec settings;
  int followsReloads = 0;         // settings came from the process: timers re-read each pass
  int64_t authStartMs = 0;        // monotonic time the forwarding loop began
  int congested = 0;              // some OPEN in-hose holds more than 32767 bytes
  int listenersFull = 0;          // -1503 logged for this episode of a full table
  uint8_t lastReceivedType = 0;   // type of the last packet read
  uint8_t lastReceivedVC = 0;     // circuit named by the last packet read
  uint32_t intakes = 0;           // receiveArrived calls (never 0 once counted)
  std::vector<std::byte> scratch; // payloads read only to be dropped
  // Who the lingering sockets of this tunnel's closed circuits belong to
  // (lingering.h); 0 until the first one lingers. Never reused, so that an
  // ended tunnel's sockets count for no later tunnel.
  uint64_t tailOwner = 0;
  // What all the out-hoses may hold together.
  size_t outHoseBound = kTunnelOutHoseBound;
  // How long a lingering socket's application may take nothing.
  int64_t lingerMs = kLingerMs;
  // Deregistered and its transport closed (endTunnelConnection).
  bool connectionEnded = false;
  // An accept found no descriptor free: the listeners are not waited on
  // before this monotonic time. 0 when accepts succeed.
  int64_t acceptsRestUntilMs = 0;
  // The answers to our closes, for a stop (awaitCloseAnswers): the longest
  // round trip a close took to be answered (0: none seen yet), and, written
  // by the tunnel's thread each pass for the stopping one, the monotonic time
  // by which the answers to the closes sent are due (0: none awaited).
  int64_t closeRoundTripMs = 0;
  std::atomic<int64_t> answersDueMs{0};
};
