// utils/messaging/auth_exchange.cpp — see auth_exchange.h.
//
// Every read and write waits with poll() for at most what is left of the
// exchange's time-out, so neither side can be held by a peer that stops half
// way through a packet. Replies go out as one buffer, written until every
// byte has gone: a short send must never cut the credentials and leave the
// server reading the rest of the stream as a new packet.
#include "utils/messaging/auth_exchange.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <openssl/crypto.h>
#include <poll.h>
#include <span>

#include "utils/common/clock.h"
#include "utils/common/errno_text.h"
#include "utils/common/error_log.h"
#include "utils/common/msg_codes.h"
#include "utils/common/sockets.h"
#include "utils/messaging/wire_order.h"

namespace {

constexpr const char kFullExchange[] = "negotiateOrvantaAuthOverCmdProto";
constexpr const char kShortExchange[] = "negotiateZEVKProAuthOverCmdProto";
constexpr const char kServerExchange[] = "serveOrvantaAuthOverCmdProto";
constexpr size_t kAuthPacketSize = 12; // head and word 0: request, short result
constexpr uint32_t kAuthMechOrder[] = {AUTH_MECH_NO_AUTH,         AUTH_MECH_SIMPLE,
                                       AUTH_MECH_USER_PASSWORD_1, AUTH_MECH_USER_PASSWORD_2,
                                       AUTH_MECH_USER_PASSWORD_3, AUTH_MECH_USER_PASSWORD_4};
constexpr uint32_t kUserMechanisms = AUTH_MECH_USER_PASSWORD_1 | AUTH_MECH_USER_PASSWORD_2 |
                                     AUTH_MECH_USER_PASSWORD_3 | AUTH_MECH_USER_PASSWORD_4;

/// The end of one exchange on the monotonic clock.
struct Deadline {
  explicit Deadline(int timeoutMs) : limitMs(std::max(timeoutMs, 0)) {
    at = monotonicMs() + limitMs;
  }
  int leftMs() const { return int(std::clamp<int64_t>(at - monotonicMs(), 0, limitMs)); }
  int limitMs;
  int64_t at;
};

enum IoEnd : int { IO_DONE = 0, IO_CLOSED, IO_FAILED, IO_TIMED_OUT };

/// Waits until the socket is ready for `events`: IO_DONE when it is.
IoEnd waitReady(int sock, short events, const Deadline &deadline, int *err) {
  if (sock < 0) {
    // poll() skips a negative descriptor: it would only wait out the time-out.
    *err = EBADF;
    return IO_FAILED;
  }
  SysResult ready = waitSocket(sock, events, deadline.leftMs());
  if (ready.rc == -1) {
    *err = ready.err;
    return IO_FAILED;
  }
  return ready.rc == 0 ? IO_TIMED_OUT : IO_DONE;
}

/// Reads exactly into.size() bytes before the deadline. *err receives the
/// errno of a failure.
IoEnd readExact(int sock, std::span<std::byte> into, const Deadline &deadline, int *err) {
  size_t got = 0;
  while (got < into.size()) {
    IoEnd ready = waitReady(sock, POLLIN, deadline, err);
    if (ready != IO_DONE)
      return ready;
    SysResult r = readSocket(sock, into.subspan(got));
    if (r.rc == 0)
      return IO_CLOSED;
    if (r.rc == -1) {
      if (r.err == EAGAIN || r.err == EWOULDBLOCK)
        continue;
      *err = r.err;
      return IO_FAILED;
    }
    got += size_t(r.rc);
  }
  return IO_DONE;
}

/// Reads and drops count bytes through a small buffer.
IoEnd discardExact(int sock, size_t count, const Deadline &deadline, int *err) {
  std::array<std::byte, 256> chunk;
  while (count > 0) {
    size_t n = std::min(count, chunk.size());
    IoEnd end = readExact(sock, std::span<std::byte>(chunk).first(n), deadline, err);
    if (end != IO_DONE)
      return end;
    count -= n;
  }
  return IO_DONE;
}

/// Writes every byte of from before the deadline.
IoEnd writeExact(int sock, std::span<const std::byte> from, const Deadline &deadline, int *err) {
  size_t sent = 0;
  while (sent < from.size()) {
    IoEnd ready = waitReady(sock, POLLOUT, deadline, err);
    if (ready != IO_DONE)
      return ready;
    SysResult r = writeSocket(sock, from.subspan(sent));
    if (r.rc == -1) {
      if (r.err == EAGAIN || r.err == EWOULDBLOCK)
        continue;
      *err = r.err;
      return IO_FAILED;
    }
    sent += size_t(r.rc);
  }
  return IO_DONE;
}

/// The texts that say how one step of an exchange went wrong.
struct StepTexts {
  const char *closed;   // the peer closed the connection
  const char *failed;   // a socket call failed
  const char *activity; // "reading auth request packet": for the time-out entry
};

constexpr StepTexts kRequestStep = {
    "Command protocol socket unexpectedly closed reading auth request packet",
    "Command protocol socket descriptor error reading auth request packet",
    "reading auth request packet"};
constexpr StepTexts kResultStep = {
    "Command protocol socket unexpectedly closed receiving auth result packet",
    "Command protocol socket descriptor error reading auth result packet",
    "reading auth result packet"};
constexpr StepTexts kCredentialsStep = {
    "Error sending user credentials to the authentication server.",
    "Error sending user credentials to the authentication server.", "sending user credentials"};
constexpr StepTexts kReplyStep = {
    "Command protocol socket unexpectedly closed reading auth reply packet",
    "Command protocol socket descriptor error reading auth reply packet",
    "reading auth reply packet"};
constexpr StepTexts kServerRequestStep = {"Error sending the authentication request to the client.",
                                          "Error sending the authentication request to the client.",
                                          "sending auth request packet"};
constexpr StepTexts kServerResultStep = {"Error sending the authentication result to the client.",
                                         "Error sending the authentication result to the client.",
                                         "sending auth result packet"};

/// Logs the end of a step that did not complete.
void logStepEnd(const char *function, IoEnd end, int err, const StepTexts &texts,
                const Deadline &deadline) {
  switch (end) {
  case IO_DONE:
    return;
  case IO_CLOSED:
    errno = 0;
    logErrnoText(function, texts.closed, MSG_CMD_AUTH_FAILED);
    return;
  case IO_FAILED:
    errno = err;
    logErrnoText(function, texts.failed, MSG_CMD_AUTH_FAILED);
    return;
  case IO_TIMED_OUT:
    logMessage(function, MSG_CMD_AUTH_FAILED, "Command protocol time-out %s after %d ms.",
               texts.activity, deadline.limitMs);
    return;
  }
}

/// Reads the server's request; refuses a type other than CMD_AUTH_REQUEST and
/// a length that cannot hold word 0 or does not fit a packet. A longer
/// request's remaining bytes are read and dropped, so they are never taken
/// for the result. Returns 1 with *mask set, else 0 (logged).
int readAuthRequest(int sock, const char *function, const Deadline &deadline, uint32_t *mask) {
  std::array<std::byte, kAuthPacketSize> wire{};
  int err = 0;
  IoEnd end = readExact(sock, wire, deadline, &err);
  if (end != IO_DONE) {
    logStepEnd(function, end, err, kRequestStep, deadline);
    return 0;
  }
  uint32_t type = getBE32(wire, 0);
  auto length = int32_t(getBE32(wire, 4));
  if (type != CMD_AUTH_REQUEST || length < 4 || size_t(length) > kCmdMaxPayload) {
    logMessage(function, MSG_CMD_AUTH_FAILED,
               "Command protocol error receiving authentication request from auth server "
               "(type=%d, data length=%d).",
               int(type), length);
    return 0;
  }
  end = discardExact(sock, size_t(length) - 4, deadline, &err);
  if (end != IO_DONE) {
    logStepEnd(function, end, err, kRequestStep, deadline);
    return 0;
  }
  *mask = getBE32(wire, 8);
  return 1;
}

/// Sends CMD_AUTH_REPLY: word 0, then each text with its NUL, as one
/// buffer. A text that the mechanism needs must be given, and the whole
/// must fit one packet; either refusal is logged before anything is sent.
int sendAuthReply(int sock, const char *function, uint32_t word0,
                  std::span<const char *const> texts, const Deadline &deadline) {
  size_t length = 4;
  for (const char *text : texts) {
    if (text == nullptr) {
      logMessage(function, MSG_CMD_AUTH_FAILED,
                 "Authentication credentials missing for the chosen mechanism (0x%x).",
                 word0 & AUTH_MECH_MASK);
      return 0;
    }
    length += std::strlen(text) + 1;
  }
  if (length > kCmdMaxPayload) {
    logMessage(function, MSG_CMD_AUTH_FAILED,
               "Authentication credentials too long for one command packet (data length=%zu, "
               "at most %zu).",
               length, kCmdMaxPayload);
    return 0;
  }
  std::array<std::byte, kCmdPacketSize> wire{};
  putBE32(wire, 0, CMD_AUTH_REPLY);
  putBE32(wire, 4, uint32_t(length));
  putBE32(wire, 8, word0);
  size_t at = kAuthPacketSize;
  for (const char *text : texts) {
    size_t n = std::strlen(text) + 1;
    std::memcpy(wire.data() + at, text, n);
    at += n;
  }
  int err = 0;
  IoEnd end = writeExact(sock, std::span<const std::byte>(wire).first(at), deadline, &err);
  OPENSSL_cleanse(wire.data(), wire.size());
  if (end != IO_DONE) {
    logStepEnd(function, end, err, kCredentialsStep, deadline);
    return 0;
  }
  return 1;
}

void logNoMechanism(const char *function, uint32_t mask) {
  logMessage(function, MSG_CMD_AUTH_FAILED,
             "Remote %s authentication server accepts no known authentication mechanism "
             "(authAllowMask=%d,0x%x).",
             "Orvanta", int(mask), mask);
}

void logNoResult(const char *function, uint32_t type, int32_t length) {
  logMessage(function, MSG_CMD_AUTH_FAILED,
             "Command protocol error receiving authentication result from auth server (cmd "
             "type=%d, data length=%d).",
             int(type), length);
}

} // namespace

uint32_t chooseAuthMechanism(uint32_t authAllowMask) {
  for (uint32_t mechanism : kAuthMechOrder)
    if ((authAllowMask & mechanism) != 0)
      return mechanism;
  return 0;
}

int negotiateOrvantaAuthOverCmdProto(int sock, const char *user, const char *password,
                                     const char *third, uint32_t flags, const CmdPacketRec *logInfo,
                                     int timeoutMs) {
  const Deadline deadline(timeoutMs);
  uint32_t mask = 0;
  if (readAuthRequest(sock, kFullExchange, deadline, &mask) != 1)
    return 0;
  if ((mask & AUTH_FLAG_LOG_INFO) != 0 && logInfo != nullptr) {
    // sendCmdPacket does not wait on its own; a packet of at most 1250 bytes
    // goes out whole once the socket takes data.
    SysResult ready = waitSocket(sock, POLLOUT, deadline.leftMs());
    if (ready.rc != 1 || sendCmdPacket(sock, *logInfo) != 1) {
      if (ready.rc == 0)
        errno = ETIMEDOUT;
      logErrnoText(kFullExchange, "Error sending log info to the authentication server.",
                   MSG_CMD_AUTH_FAILED);
      return 0;
    }
  }
  uint32_t mechanism = chooseAuthMechanism(mask);
  if (mechanism == 0) {
    logNoMechanism(kFullExchange, mask);
    return 0;
  }
  uint32_t word0 = (flags & AUTH_FLAG_MASK) | mechanism;
  const char *texts[3];
  size_t count = 0;
  if (mechanism == AUTH_MECH_SIMPLE) {
    texts[count++] = password;
  } else if ((mechanism & kUserMechanisms) != 0) {
    word0 |= mask & (AUTH_FLAG_THIRD_STRING | AUTH_FLAG_LOG_INFO);
    texts[count++] = user;
    texts[count++] = password;
    if ((word0 & AUTH_FLAG_THIRD_STRING) != 0)
      texts[count++] = third;
  }
  if (sendAuthReply(sock, kFullExchange, word0, std::span<const char *const>(texts, count),
                    deadline) != 1)
    return 0;

  uint32_t type = 0;
  int32_t length = 0;
  int err = 0;
  for (int packets = 0; packets < kAuthMaxPacketsAwaitingResult; ++packets) {
    std::array<std::byte, kCmdHeadSize> head{};
    IoEnd end = readExact(sock, head, deadline, &err);
    if (end != IO_DONE) {
      logStepEnd(kFullExchange, end, err, kResultStep, deadline);
      return 0;
    }
    type = getBE32(head, 0);
    length = int32_t(getBE32(head, 4));
    if (length < 0 || size_t(length) > kCmdMaxPayload) {
      // No command packet is this long: the stream is not one we can follow.
      logNoResult(kFullExchange, type, length);
      return 0;
    }
    uint32_t result = 0;
    if (type == CMD_AUTH_RESULT && length == 4) {
      std::array<std::byte, 4> word{};
      end = readExact(sock, word, deadline, &err);
      result = getBE32(word, 0);
    } else {
      end = discardExact(sock, size_t(length), deadline, &err);
    }
    if (end != IO_DONE) {
      logStepEnd(kFullExchange, end, err, kResultStep, deadline);
      return 0;
    }
    if (type == CMD_AUTH_RESULT)
      return result != 0 ? 1 : 0;
  }
  if (getDebugMode() > 0)
    logNoResult(kFullExchange, type, length);
  return 0;
}

int negotiateZEVKProAuthOverCmdProto(int sock, const char *user, const char *password,
                                     int timeoutMs) {
  const Deadline deadline(timeoutMs);
  uint32_t mask = 0;
  if (readAuthRequest(sock, kShortExchange, deadline, &mask) != 1)
    return 0;
  uint32_t mechanism = chooseAuthMechanism(mask);
  if (mechanism == 0) {
    logNoMechanism(kShortExchange, mask);
    return 0;
  }
  const char *texts[2];
  size_t count = 0;
  if ((mechanism & kUserMechanisms) != 0)
    texts[count++] = user;
  if (mechanism != AUTH_MECH_NO_AUTH)
    texts[count++] = password;
  if (sendAuthReply(sock, kShortExchange, mechanism, std::span<const char *const>(texts, count),
                    deadline) != 1)
    return 0;

  std::array<std::byte, kAuthPacketSize> wire{};
  int err = 0;
  IoEnd end = readExact(sock, wire, deadline, &err);
  if (end != IO_DONE) {
    logStepEnd(kShortExchange, end, err, kResultStep, deadline);
    return 0;
  }
  uint32_t type = getBE32(wire, 0);
  auto length = int32_t(getBE32(wire, 4));
  if (type == CMD_AUTH_RESULT)
    return getBE32(wire, 8) != 0 ? 1 : 0;
  if (getDebugMode() > 0) {
    if (type == CMD_MESSAGE)
      logMessage(kShortExchange, MSG_CMD_AUTH_FAILED,
                 "Authentication rejected.  Message arrived awaiting authentication result (cmd "
                 "type=%d, data length=%d).",
                 int(type), length);
    else
      logNoResult(kShortExchange, type, length);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// The server side.

namespace {

/// Sends a 12-byte packet of the given type and word 0. A failure is logged
/// with `texts`, or not at all when they are null (the last word to a client
/// that already broke the protocol, whose failure was logged).
int sendAuthWord(int sock, uint32_t type, uint32_t word0, const StepTexts *texts,
                 const Deadline &deadline) {
  std::array<std::byte, kAuthPacketSize> wire{};
  putBE32(wire, 0, type);
  putBE32(wire, 4, 4);
  putBE32(wire, 8, word0);
  int err = 0;
  IoEnd end = writeExact(sock, wire, deadline, &err);
  if (end != IO_DONE) {
    if (texts != nullptr)
      logStepEnd(kServerExchange, end, err, *texts, deadline);
    return 0;
  }
  return 1;
}

/// The last word to a client that broke the protocol (its failure was
/// logged): a result of 0, sent when the socket still takes it. Returns 0.
int refuseClient(int sock, const Deadline &deadline) {
  (void)sendAuthWord(sock, CMD_AUTH_RESULT, 0, nullptr, deadline);
  return 0;
}

/// Reads one whole packet into `packet` (words in host order). A length
/// outside 0..1242 is refused (logged) before any of the payload is read.
int readClientPacket(int sock, CmdPacketRec &packet, const Deadline &deadline) {
  std::array<std::byte, kCmdHeadSize> head{};
  int err = 0;
  IoEnd end = readExact(sock, head, deadline, &err);
  if (end == IO_DONE) {
    packet.head.type = getBE32(head, 0);
    packet.head.length = int32_t(getBE32(head, 4));
    if (packet.head.length < 0 || size_t(packet.head.length) > kCmdMaxPayload) {
      logMessage(kServerExchange, MSG_CMD_AUTH_FAILED,
                 "Command protocol error receiving authentication reply from auth client (cmd "
                 "type=%d, data length=%d).",
                 int(packet.head.type), packet.head.length);
      return 0;
    }
    auto body = std::span<std::byte>(packet.payload).first(size_t(packet.head.length));
    end = readExact(sock, body, deadline, &err);
    if (end == IO_DONE) {
      size_t words = std::min(size_t(cmdPacketWordCount(packet.head.type, CMD_TRANSPORT_TCP)),
                              body.size() / 4);
      for (size_t i = 0; i < words; ++i)
        putHost32(body, 4 * i, getBE32(body, 4 * i));
      return 1;
    }
  }
  logStepEnd(kServerExchange, end, err, kReplyStep, deadline);
  return 0;
}

/// 1 when the reply names exactly one known mechanism that the mask offered.
bool offeredMechanism(uint32_t mechanism, uint32_t mask) {
  bool known = std::find(std::begin(kAuthMechOrder), std::end(kAuthMechOrder), mechanism) !=
               std::end(kAuthMechOrder);
  return known && (mask & mechanism) != 0;
}

/// The texts a reply of this mechanism and these flags carries: the user
/// name, the password, and the third text only beside a user name (as a
/// client sends it).
size_t replyTextCount(uint32_t mechanism, uint32_t flags) {
  const bool user = (mechanism & kAuthUserMechBits) != 0;
  return size_t(user) + size_t((mechanism & kAuthPasswordMechBits) != 0) +
         size_t(user && (flags & AUTH_FLAG_THIRD_STRING) != 0);
}

/// How many of the first `wanted` texts after word 0 end with their NUL
/// inside the reply's payload (its length was checked as it was read).
size_t wholeReplyTexts(const CmdPacketRec &packet, size_t wanted) {
  const auto payload = std::span<const std::byte>(packet.payload).first(size_t(packet.head.length));
  size_t at = 4;
  size_t count = 0;
  while (count < wanted && at < payload.size()) {
    const void *nul = std::memchr(payload.data() + at, 0, payload.size() - at);
    if (nul == nullptr)
      break;
    at = size_t(static_cast<const std::byte *>(nul) - payload.data()) + 1;
    ++count;
  }
  return count;
}

/// Cleanses the credentials of one exchange when it ends, whichever way.
struct Credentials {
  CmdPacketRec packet;
  std::array<char, kCmdMaxPayload + 1> user{};
  std::array<char, kCmdMaxPayload + 1> password{};
  std::array<char, kCmdMaxPayload + 1> third{};
  Credentials() = default;
  Credentials(const Credentials &) = delete;
  Credentials &operator=(const Credentials &) = delete;
  ~Credentials() {
    OPENSSL_cleanse(&packet, sizeof packet);
    OPENSSL_cleanse(user.data(), user.size());
    OPENSSL_cleanse(password.data(), password.size());
    OPENSSL_cleanse(third.data(), third.size());
  }
};

} // namespace

int serveOrvantaAuthOverCmdProto(int sock, const AuthServerRec &server) {
  const Deadline deadline(server.timeoutMs);
  if (server.logInfoReceived != nullptr)
    *server.logInfoReceived = 0;
  if (sendAuthWord(sock, CMD_AUTH_REQUEST, server.authAllowMask, &kServerRequestStep, deadline) !=
      1)
    return 0;
  // The buffers are far larger than any text a packet can hold, so no
  // credential is ever cut short (a cut password could match a shorter one).
  Credentials c;
  bool logInfoTaken = false;
  for (;;) {
    if (readClientPacket(sock, c.packet, deadline) != 1) {
      return refuseClient(sock, deadline);
    }
    if (c.packet.head.type == CMD_AUTH_REPLY)
      break;
    if ((server.authAllowMask & AUTH_FLAG_LOG_INFO) == 0 || logInfoTaken) {
      logMessage(kServerExchange, MSG_CMD_AUTH_FAILED,
                 "Command protocol error receiving authentication reply from auth client (cmd "
                 "type=%d, data length=%d).",
                 int(c.packet.head.type), c.packet.head.length);
      return refuseClient(sock, deadline);
    }
    logInfoTaken = true;
    if (server.logInfo != nullptr)
      *server.logInfo = c.packet;
    if (server.logInfoReceived != nullptr)
      *server.logInfoReceived = 1;
  }
  uint32_t mechanism = 0;
  uint32_t flags = 0;
  if (getAuthReply(&c.packet, &mechanism, &flags, c.user, c.password, c.third) != 1) {
    logMessage(kServerExchange, MSG_CMD_AUTH_FAILED,
               "Malformed authentication reply from auth client (data length=%d).",
               c.packet.head.length);
    return refuseClient(sock, deadline);
  }
  if (!offeredMechanism(mechanism, server.authAllowMask)) {
    logMessage(kServerExchange, MSG_CMD_AUTH_FAILED,
               "Authentication client chose a mechanism that was not offered (mechanism=0x%x, "
               "authAllowMask=0x%x).",
               mechanism, server.authAllowMask);
    return refuseClient(sock, deadline);
  }
  if ((flags & AUTH_FLAG_THIRD_STRING) != 0 &&
      (server.authAllowMask & AUTH_FLAG_THIRD_STRING) == 0) {
    logMessage(kServerExchange, MSG_CMD_AUTH_FAILED,
               "Authentication client sent the third-text flag, which was not offered (flags=0x%x, "
               "authAllowMask=0x%x).",
               flags, server.authAllowMask);
    return refuseClient(sock, deadline);
  }
  // Each text the reply carries must end inside it: a missing password is
  // never taken as an empty one, nor an unterminated text as a whole one.
  const size_t wanted = replyTextCount(mechanism, flags);
  if (size_t whole = wholeReplyTexts(c.packet, wanted); whole != wanted) {
    logMessage(kServerExchange, MSG_CMD_AUTH_FAILED,
               "Malformed authentication reply from auth client (data length=%d): %zu of the %zu "
               "texts of mechanism 0x%x end with their NUL inside it.",
               c.packet.head.length, whole, wanted, mechanism);
    return refuseClient(sock, deadline);
  }
  if ((mechanism & kAuthUserMechBits) == 0)
    OPENSSL_cleanse(c.third.data(), c.third.size()); // no third text beside a password alone
  int accepted = 0;
  if (server.check != nullptr)
    accepted = server.check(server.checkData, mechanism, c.user.data(), c.password.data(),
                            c.third.data()) != 0
                   ? 1
                   : 0;
  if (accepted == 0 && getDebugMode() > 0)
    logMessage(kServerExchange, MSG_CMD_AUTH_FAILED,
               "Authentication refused by the credential check (mechanism=0x%x).", mechanism);
  if (sendAuthWord(sock, CMD_AUTH_RESULT, uint32_t(accepted), &kServerResultStep, deadline) != 1)
    return 0;
  return accepted;
}
