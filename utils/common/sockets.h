// utils/common/sockets.h — IPv4 socket utilities and the system-call seam.
//
// Owns: two process-wide address caches (default-route address, host address
// list), each behind its own mutex. Nothing else here keeps state.
//
// Contract:
// - A socket is a plain descriptor; -1 means none. Every destroy/close helper
//   returns -1 so the caller stores it: `sock = destroySock(sock);`.
// - Every descriptor made here is close-on-exec. A new descriptor of 1024 or
//   more is refused (closed, logged "Maximum FD overflow: %d greater than
//   %d"), because the loops that carry sockets use select()-sized sets.
// - Every send uses MSG_NOSIGNAL: a closed peer gives EPIPE, never SIGPIPE.
// - The seam functions (SysResult) retry EINTR; an interrupted wait never
//   ends a wait early or reports a failure. EAGAIN is handed back as is.
// - Ports are host order; address numbers are host order (127.0.0.1 is
//   127 << 24 | 1); a sockaddr_in is in network order.
#pragma once

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <span>
#include <sys/types.h>

/// Highest descriptor the select()-sized loops can carry.
constexpr int kMaxSelectFd = 1023;
/// Descriptors 0 to this - 1 may be used: the process's RLIMIT_NOFILE as it
/// is now, at most the 1024 that the loops can carry.
int usableDescriptorLimit();
/// The loopback address as a host-order number.
constexpr uint32_t kLoopbackAddressNum = 0x7F000001u;

/// Result of one system call: rc as the call returned it, err its errno
/// (captured at once) when rc == -1, else 0.
struct SysResult {
  ssize_t rc;
  int err;
};

// ---------------------------------------------------------------------------
// The seam: thin wrappers that capture errno, retry EINTR and keep the rules
// above. Callers compare rc with -1.

/// 1 when 0 <= fd <= 1023; otherwise logs -1209 "Maximum FD overflow: %d
/// greater than %d" under `function` and returns 0.
[[nodiscard]] int checkFdLimit(int fd, const char *function);
/// "Any descriptor": the bound of a relief that may free any of them.
constexpr int kAnyDescriptor = INT_MAX;
/// What frees a descriptor when one is short, installed by whoever holds
/// sockets that should go first (the lingering sockets): it frees one whose
/// number is below |below| and returns true only when it really freed one.
/// Null: none.
void setDescriptorRelief(bool (*relieve)(int below));
/// Frees one descriptor numbered below |below| through the installed relief;
/// false when none could be (always for a bound of 3 or less).
bool relieveDescriptors(int below = kAnyDescriptor);
/// Whether a call failed for want of descriptors: the process's (EMFILE) or
/// the system's (ENFILE). A want of memory (ENOBUFS, ENOMEM) is not one: no
/// descriptor that the relief frees would cure it.
constexpr bool descriptorsShort(int err) { return err == EMFILE || err == ENFILE; }
/// socket(AF_INET, type | SOCK_CLOEXEC): while descriptors are short the
/// relief frees one below min(|below|, 1024) and it tries again; a socket
/// past 1023 is closed and tried again once the relief frees one below that
/// bound. When the relief has none left, the call fails as the socket() did,
/// or with EMFILE for a socket past 1023 (closed, and logged "Maximum FD
/// overflow" under |function|): rc is always -1 or a descriptor that the
/// select() loops can carry.
SysResult openSocket(int type, int below = kAnyDescriptor, const char *function = nullptr);
/// While |fd| is at or above |bound|: moves it to the lowest free descriptor
/// once that is below |bound|, closing its old number, with the relief
/// freeing one below |bound| at a time (so one move costs at most one of the
/// relief's descriptors, wherever the oldest of them lie). Returns the
/// descriptor it has then, still at or above |bound| when the relief had
/// none below it.
int moveDescriptorBelow(int fd, int bound);
/// recv() into `into`; 0 means the peer closed.
SysResult readSocket(int fd, std::span<std::byte> into);
/// send(MSG_NOSIGNAL) of `from`; may be partial.
SysResult writeSocket(int fd, std::span<const std::byte> from);
/// recvfrom() of one datagram; `from` may be null.
SysResult recvFromSocket(int fd, std::span<std::byte> into, sockaddr_in *from);
/// sendto(MSG_NOSIGNAL) of one datagram.
SysResult sendToSocket(int fd, std::span<const std::byte> from, const sockaddr_in &to);
/// bind() to an IPv4 address.
SysResult bindSocket(int fd, const sockaddr_in &address);
/// listen() with the given backlog.
SysResult listenSocket(int fd, int backlog);
/// connect(). An interrupted connect goes on in the kernel, so EINTR waits
/// for it to finish instead of failing. A non-blocking socket may give
/// EINPROGRESS, handed back as is.
SysResult connectSocket(int fd, const sockaddr_in &address);
/// accept4(SOCK_CLOEXEC). rc is the new descriptor. While descriptors are
/// short the relief frees one below min(|below|, 1024) and it tries again
/// (the client waits in the queue meanwhile; a |below| of 0 asks the relief
/// for nothing). A descriptor at or above that bound moves below as the
/// relief frees them (moveDescriptorBelow); one past 1023 that cannot is
/// closed, logged under `function` and reported as rc -1, err EMFILE; one
/// below 1024 is returned where it is, for the caller to judge. `peer` may be
/// null.
SysResult acceptSocket(int listenFd, sockaddr_in *peer, const char *function,
                       int below = kMaxSelectFd + 1);
/// Waits with poll() for `events` (POLLIN, POLLOUT, POLLPRI) on fd for at
/// most timeoutMs (-1: no limit), across interruptions, measured on the
/// monotonic clock. rc is 1 when ready (err holds the revents), 0 on time-out.
SysResult waitSocket(int fd, short events, int timeoutMs);
/// Sets or clears O_NONBLOCK. Returns 1 on success, 0 on failure.
[[nodiscard]] int setSockNonBlocking(int fd, int nonBlocking);
/// Closes any descriptor >= 0 (a file, a pipe); returns -1 to be stored.
int closeFd(int fd);

// ---------------------------------------------------------------------------
// Creating and destroying.

/// TCP socket: TCP_NODELAY per noDelay, SO_KEEPALIVE per keepAlive,
/// SO_REUSEADDR on and, unless timeoutMs is -1, SO_RCVTIMEO and SO_SNDTIMEO.
/// Returns the socket or -1 (logged -10201 under "createSock").
[[nodiscard]] int createSock(int timeoutMs, int keepAlive, int noDelay);
/// UDP socket with SO_BROADCAST, or -1 (logged -10201).
[[nodiscard]] int createPacketSock();
/// Shuts down both ways and closes any socket >= 0; returns -1.
int destroySock(int sock);
/// Shuts down and closes sock when it is a socket (above 0: descriptors 0 to
/// 2 stay open for the whole run, so 0 means "no socket" in the tables) and
/// stores -1 in it, so that it is never closed twice.
void closeSocketRef(int &sock);
/// Closes sock as closeSocketRef does, but with a reset instead of an orderly
/// end: the peer reads what its kernel already holds, then ECONNRESET, never
/// a clean end; what it has not received is dropped.
void resetSocketRef(int &sock);
/// Makes any later close of |fd| a reset (SO_LINGER 0), or (off) an orderly
/// end again after every byte.
void setResettingClose(int fd, bool on);
/// Sets the receive and send time-outs of fd to timeoutMs (-1: none).
void setSocketTimeouts(int fd, int timeoutMs);
int destroyPacketSock(int sock);

// ---------------------------------------------------------------------------
// Exact transfers. Failures are logged under the caller's function and code.

/// Sends all `length` bytes. Returns length on success, 1 for length 0, 0
/// when a send returned 0, the negative send result on failure, -1 for a
/// null buffer or function name.
int sendExact(int sock, const void *buffer, unsigned int length, const char *function, int code);
/// Receives exactly `length` bytes. Returns length on success, 1 for length
/// 0, 0 when the peer closed first, negative on failure, -1 for null
/// arguments (nothing read).
int recvExact(int sock, void *buffer, int length, const char *function, int code);

// ---------------------------------------------------------------------------
// Waiting and checking.

/// Waits for the flagged conditions; timeoutMs -1 waits without limit. An
/// interruption does not end the wait. Returns the number of ready
/// conditions, 0 on time-out, -1 on failure (logged -10205 when text is
/// given) and for a descriptor outside 0..1023 (logged -1209).
int timedWaitFDViaSelect(int fd, int read, int write, int except, int timeoutMs, const char *text);
/// The same without a time limit. A thread blocked here is released by a
/// shutdown() of the socket, which makes it ready.
int awaitFDViaSelect(int fd, int read, int write, int except, const char *text);
/// Returns sock when the descriptor is usable, else -1. A descriptor that is
/// not open is not closed (its number may already be someone else's); any
/// other hard error closes it (logged 10212 when debugMode > 0).
int checkSock(int sock, const char *text);

// ---------------------------------------------------------------------------
// Addresses and ports.

/// Local port of a socket, 0 on failure (logged -10202).
uint16_t getSockLocalPort(int sock);
/// Peer port of a socket, 0 on failure (logged -10202).
uint16_t getSockPeerPort(int sock);
/// Local address as dotted text into buffer (at most size - 1 characters);
/// left as it was on failure.
void getSockLocalIPStr(int sock, char *buffer, size_t size);
/// Peer address as dotted text; "unknown IP address" when there is none.
void getSockPeerIPStr(int sock, char *buffer, size_t size);
/// Fills an IPv4 socket address from a host text (a name when it holds a
/// letter, else dotted digits) or, with no text and useNumber, from number.
/// Returns 1 when filled, else 0 (logged).
[[nodiscard]] int fillSockAddrInet(sockaddr_in *address, const char *hostText, uint16_t port,
                                   uint32_t number, int useNumber);
/// Non-zero when the port is taken on the address: for loopback and "any",
/// -1 when it cannot be bound and 0 when it can; for any other address 1
/// when a connect succeeds.
int checkListeningOnPort(uint32_t number, uint16_t port);
/// A free port at or above startPort (a random start from 49652 when its
/// low 16 bits are 0), trying at most 20 candidates and never past 65535;
/// 0 when none is free.
uint16_t findFreePort(uint32_t number, uint32_t startPort);
/// The host's address on its default route as dotted text (cached once
/// found). No packet is sent: a UDP connect only chooses the route. The
/// buffer is untouched when the address cannot be found.
void GetDefaultRouteIPAddressStr(char *buffer, size_t size);
/// The host name's IPv4 addresses joined by ", " (cached once found).
void getLocalIPAddresses(char *buffer, size_t size);
/// The first address of getLocalIPAddresses as a host-order number, or -1.
uint32_t getLocalIPAddressNum();

/// Clears the two address caches (tests only).
void resetSocketCachesForTest();
