// utils/messaging/stream_ipc.h — framed IPC packets between the local daemons.
//
// Owns: the listen host and port settings, the receive loop's wake
// descriptor and its thread id. The daemon records and their table are in
// daemon_ctrl.h; the two modules share one state (stream_ipc_state.h).
//
// Wire format (all integers big-endian):
//
//   0       4        8        12       16
//   | type  | length | param1 | param2 | payload: the type's integers (4
//   |       |   L    |        |        | bytes each), then NUL-ended strings
//
// Contract: a packet is at most 16 + 1234 bytes. A negative length or one
// above the capacity breaks the framing: the connection is dropped, as is a
// peer that stops in the middle of a packet for longer than the IPC time-out.
// A whole packet of a type outside the catalogue is skipped without a trace;
// one whose layout does not match its type (a payload shorter than its
// integers, a type without texts whose length is not exactly its integers',
// texts that are not NUL-terminated) is dropped with an entry. Both leave the
// connection in step. Integers are converted only where they are present.
// Sends never raise SIGPIPE, and no send waits for this process's own
// receive loop: the own name is reached through an in-process socket pair.
//
// Waiting: the receive loop reads every connection without waiting, outside
// the table mutex, so one slow client holds back nobody. An accepted
// connection gets this process's ident at once and must send its own within
// a short time. A connect and an ident to another daemon run without the
// table mutex, and so does a send: only the lookup holds it. Sends on one
// connection take turns on its lane. A send, and the wait for its turn, fail
// once the daemon has taken nothing of the connection for the IPC time-out
// (its kernel's acknowledgements, or on this machine its reads, are its
// progress): a daemon that takes bytes is waited for, however slowly it
// drains.
//
// Order across reconnections: a connection that packets were sent on and
// that is dropped while its daemon still holds it open is shut for sending
// and kept aside, not closed (RetiringConnection in stream_ipc_state.h).
// Nothing is sent to that daemon, on any connection, while that one holds
// something for it: until the daemon has read every byte of it (its kernel on
// this machine tells), or it failed, or, where the kernel cannot tell, the
// daemon has closed it or has acknowledged every byte and the end and a short
// grace has passed. A daemon that shut only its own sending side still reads
// it. A sender
// waits for that, without a lock, for as long as the daemon takes bytes of
// it, and fails with an entry once the daemon has taken nothing for the IPC
// time-out. So no packet of an older connection reaches a daemon that reads
// its connections in the order it accepted them after one of a newer
// connection, and a daemon that resumes reading loses nothing of what had
// left.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "utils/messaging/daemon_ctrl.h"

constexpr int kIPCPacketSize = 1250;
constexpr int kIPCHeadSize = 16;
constexpr int kIPCPayloadCapacity = kIPCPacketSize - kIPCHeadSize; // 1234

enum IPCMessageType : uint32_t {
  IPC_NULL = 1,
  IPC_IDENT = 2,
  IPC_NEW_USER = 3,
  IPC_CONN_COUNT = 4,
  IPC_NEW_SESSION = 5,
  IPC_NEW_HELP_REQUEST = 6,
  IPC_QEV_SESSION_PORT = 7,
  IPC_RELOAD_CONFIG = 8,
  IPC_SHOW_HELP_DIAG = 9,
  IPC_SHUTDOWN = 10,
  IPC_SERVICE_ACTIVITY = 11,
  IPC_QEV_ACTIVITY = 12,
  IPC_AGENT_DB_UPDATE = 13,
  IPC_QEV_INFO = 14,
  IPC_ROTATE_ERROR_LOG = 15,
  IPC_ROTATE_ACTIVITY_LOG = 16,
  IPC_RESET_ERROR_LOG = 17,
  IPC_GLOBAL_SERV_PORT = 22,
  IPC_REMOTE_USER_MSG = 23,
  IPC_ACCESS_STYLE = 24,
  IPC_DATA_DUMP = 25,
  IPC_START_AUTOMATION = 26,
};

struct IPCPacketHeadRec {
  uint32_t type = 0;
  int32_t length = 0; // payload bytes after the head
  int32_t param1 = -1;
  int32_t param2 = -1;
};

struct IPCPacketRec {
  IPCPacketHeadRec head;
  std::array<std::byte, kIPCPayloadCapacity> payload{};
};
// 16 head bytes and 1234 payload bytes (the struct itself is padded to 1252).
static_assert(sizeof(IPCPacketHeadRec) == kIPCHeadSize);
static_assert(sizeof(IPCPacketRec::payload) == kIPCPayloadCapacity);

// Packets ------------------------------------------------------------------

/// A zero-filled packet buffer (head fields 0); never null.
IPCPacketRec *newIPCPacket();
/// Releases a packet; returns nullptr to be stored.
IPCPacketRec *freeIPCPacket(IPCPacketRec *packet);
/// Number of leading 32-bit integers of a message type.
int ipcIntegerCount(uint32_t type);
/// Number of NUL-terminated strings a message type carries after them.
int ipcStringCount(uint32_t type);
/// 1 for the message types of the catalogue, else 0.
int isKnownIPCType(uint32_t type);
/// Checks a received packet against its type: a known type, all its
/// integers present, every string NUL-terminated inside the length. Returns
/// 1 when sound, else 0 with a short reason in *why.
int checkIPCPacket(const IPCPacketHeadRec &head, const void *payload, const char **why);
/// The index-th string after the type's integers, bounded by the length;
/// nullptr when it is not there or not terminated.
const char *getIPCPacketString(const IPCPacketHeadRec &head, const void *payload, int index);
/// Reads the index-th leading integer of a payload in host order; 0 when the
/// length does not hold it.
int getIPCPacketInt(const IPCPacketHeadRec &head, const void *payload, int index, int32_t *value);
/// Appends a NUL-terminated string at *used, refusing what does not fit in
/// the capacity. Returns 1, or 0 with nothing written.
int putIPCPacketString(void *payload, int capacity, int *used, const char *text);

// Transfer on one socket -----------------------------------------------------

/// Sends head and payload (the type's integers converted to big-endian in a
/// copy), waiting while the peer takes bytes: it fails once the peer has
/// taken nothing for the IPC time-out. Returns 1, or 0 (logged 10022 except
/// when the send returned 0).
int sendIPCPacket(int sock, const IPCPacketHeadRec *head, const void *payload);
/// Receives one packet into head and payload within the IPC time-out.
/// Returns 1, or 0: peer closed at a packet boundary (nothing logged), or a
/// refused or broken packet (logged 10023).
int recvIPCPacket(int sock, IPCPacketHeadRec *head, void *payload, int capacity);

// Connections --------------------------------------------------------------

/// The ident exchange on the record's socket; both ends send first. 1/0.
int establishStreamIPCProtocol(DaemonCtrlRec *record);
/// Connects the record to its host and port and runs the ident exchange.
/// The own record of a listening process is joined to its receive loop by
/// a socket pair instead. 1/0.
int connectDaemonCtrlRec(DaemonCtrlRec *record);
/// The connected record of a named daemon, made and connected when needed;
/// nullptr while the daemon has not yet read a connection that was given up.
DaemonCtrlRec *getDaemonCtrlRec(const char *name);

// Sending and receiving --------------------------------------------------------

/// Sends one packet to the named daemon, after the daemon has read any
/// connection to it that was given up. 1 when sent, else 0, and
/// lastIPCSendFailure() tells why.
int forwardIPCPacket(const char *name, const IPCPacketHeadRec *head, const void *payload);

/// Why the calling thread's last forwardIPCPacket failed.
enum IPCSendFailure {
  IPC_SEND_OK,
  // No working connection could be made: nothing listens there, or what
  // listens closed or refused the ident exchange.
  IPC_SEND_NOT_LISTENING,
  IPC_SEND_STALLED, // the daemon took nothing for the whole IPC time-out
  IPC_SEND_BROKEN,  // anything else: a broken connection, a refused packet
};
IPCSendFailure lastIPCSendFailure();
/// Sets what lastIPCSendFailure() tells, for a send that fails or is tried
/// without forwardIPCPacket.
void noteIPCSendFailure(IPCSendFailure why);

/// Makes sure the named daemon can be sent to: a connection to it is open,
/// or one is being given up (a send then waits for the daemon to read it).
/// Opens one when there is none. IPC_SEND_OK, or why none could be made
/// (nothing is logged but the connect's or the ident's own entry).
IPCSendFailure reachIPCDaemon(const char *name);
/// Runs |hook| in each sender between the taking of its connection's turn
/// and its first write (tests); null: nothing.
void setIPCSendTurnHookForTests(void (*hook)());

/// Wakes this process's receive loop so that it waits on new sockets too;
/// nothing in a process that does not listen.
void sendNullMessageToMe();
/// Waits for the next message of a type other than IPC_NULL. Returns 1 with
/// head and payload filled (and the sender's name when sourceName is given),
/// or 0 when the process does not listen, the listener was closed, or the
/// wait failed. Only the IPC thread calls it.
int getNextIPCMessageWSrc(IPCPacketHeadRec *head, void *payload, int capacity, char *sourceName,
                          size_t sourceSize);
int getNextIPCMessage(IPCPacketHeadRec *head, void *payload, int capacity);
