// utils/messaging/auth_exchange.h — the authentication exchange over command
// packets on a connected TCP socket: both client variants and the server side.
//
// Owns: nothing global. One exchange runs on one socket in the calling
// thread; the socket stays open and belongs to the caller.
//
//   server                                   client
//   CMD_AUTH_REQUEST  word 0 authAllowMask  ->
//                     <- [log-info packet]     (full exchange, when the mask
//                                               has AUTH_FLAG_LOG_INFO and the
//                                               caller gave one)
//                     <- CMD_AUTH_REPLY        word 0 mechanism | flags, texts
//   CMD_AUTH_RESULT   word 0 accepted       ->
//
// The client takes the first mechanism of the mask in the order 0x01, 0x02,
// 0x04, 0x08, 0x10, 0x40. 0x01 sends no text, 0x02 the password, the other
// four the user name and password, and (full exchange, when word 0 has
// AUTH_FLAG_THIRD_STRING) the third text.
//
// Contract:
// - Every exchange is bounded by its time-out, counted from its start over all
//   of its reads and writes on the monotonic clock. A silent or slow peer gets
//   a logged refusal, never a hang.
// - A packet whose announced length lies outside 0..1242 is refused at once;
//   no buffer is ever sized from a length that a peer announced.
// - Failures return 0 and write one entry with code -10008 under the
//   function's own name. No entry ever holds a password, user name or third
//   text, at any trace level; buffers that held them are cleansed.
#pragma once

#include <cstdint>

#include "utils/messaging/cmd_packet.h"

/// Time limit of one whole exchange unless the caller gives another.
constexpr int kAuthExchangeTimeoutMs = 15000;
/// The mechanisms that carry a user name and a password.
constexpr uint32_t AUTH_MECH_USER_PASSWORD_1 = 0x04;
constexpr uint32_t AUTH_MECH_USER_PASSWORD_2 = 0x08;
constexpr uint32_t AUTH_MECH_USER_PASSWORD_3 = 0x10;
constexpr uint32_t AUTH_MECH_USER_PASSWORD_4 = 0x40;
/// Result packets other than CMD_AUTH_RESULT that the full exchange lets pass.
constexpr int kAuthMaxPacketsAwaitingResult = 5;

/// The mechanism a client takes from authAllowMask (the first of 0x01, 0x02,
/// 0x04, 0x08, 0x10, 0x40 present), or 0 when the mask names none.
uint32_t chooseAuthMechanism(uint32_t authAllowMask);

/// The full client exchange. user, password and third are the texts the
/// chosen mechanism sends (they must be given then); only the top four bits
/// of flags are used; logInfo (host order, may be null) is sent when the
/// server asks for it. Returns 1 when the server accepted, 0 when it refused
/// (no log entry) or the exchange failed (logged).
[[nodiscard]] int negotiateOrvantaAuthOverCmdProto(int sock, const char *user, const char *password,
                                                   const char *third, uint32_t flags,
                                                   const CmdPacketRec *logInfo,
                                                   int timeoutMs = kAuthExchangeTimeoutMs);

/// The short client exchange: user name and password only, then exactly one
/// 12-byte result (nothing after it is read). 1 accepted, 0 refused/failed.
[[nodiscard]] int negotiateZEVKProAuthOverCmdProto(int sock, const char *user, const char *password,
                                                   int timeoutMs = kAuthExchangeTimeoutMs);

/// Decides on the credentials of one reply: 1 accept, 0 refuse. Texts that
/// the mechanism does not carry are empty. Called on the exchange's thread;
/// the texts are cleansed after it returns.
using AuthCheckFn = int (*)(void *checkData, uint32_t mechanism, const char *user,
                            const char *password, const char *third);

/// What a server offers and how it decides.
struct AuthServerRec {
  uint32_t authAllowMask = 0;      // mechanisms and flags offered in the request
  AuthCheckFn check = nullptr;     // null refuses every client
  void *checkData = nullptr;       // passed to check
  CmdPacketRec *logInfo = nullptr; // receives the client's log-info packet (may be null)
  int *logInfoReceived = nullptr;  // set to 1 when one arrived, else 0 (may be null)
  int timeoutMs = kAuthExchangeTimeoutMs;
};

/// The server side: sends the request, takes at most one log-info packet
/// (only when the mask has AUTH_FLAG_LOG_INFO) and then the reply, checks
/// that its mechanism is one the mask offered, that it sets the third-text
/// flag only when the mask offered it, and that every text it carries (user
/// name, password, the third text beside a user name) ends with its NUL
/// inside it; asks server.check, and sends the result. A client that breaks
/// the protocol gets a result of 0 when the socket still takes one. Returns 1
/// when the client was accepted, else 0.
[[nodiscard]] int serveOrvantaAuthOverCmdProto(int sock, const AuthServerRec &server);
