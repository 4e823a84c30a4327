// Tests of the authentication exchange: both client variants and the server
// against each other over TCP on 127.0.0.1; each client against a scripted
// server and the server against scripted clients, which send wrong, short,
// reordered and oversized packets or fall silent. Every refusal must come
// back within its time-out with a clear log entry, and no log entry may hold
// a credential.
#include "utils/messaging/auth_exchange.h"

#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/cmd_packet_fixtures.h"
#include "support/ipc_fixtures.h"
#include "utils/common/error_log.h"
#include "utils/common/sockets.h"
#include "utils/messaging/wire_order.h"

namespace {

// The credentials are distinctive strings, so expectNoSecretInLog can search the log for each of
// them and for fragments of them without false hits.
constexpr char kUser[] = "operator-Quillon";
constexpr char kPassword[] = "S3cr3t-Pa55-Vexmoor";
constexpr char kThird[] = "tenant-Brask-7";
// Bad-peer cases use the short time-out, and their elapsed-time checks allow it 2000 ms of slack.
// The long time-out only bounds exchanges that are expected to finish on their own.
constexpr int kShortTimeoutMs = 300;
constexpr int kLongTimeoutMs = 5000;
// As the mechanism cases show, the full client's word 0 carries this value's 0x40000000 bit beside
// the chosen mechanism, and never its 0xF bits.
constexpr uint32_t kCallerFlags = 0x4000000F; // the low bits must not reach the wire

/// Bytes as a peer writes them: big-endian words and NUL-terminated texts.
struct Wire {
  // Every builder appends to this buffer and returns *this, so one expression can lay out a whole
  // script of packets in order.
  std::vector<std::byte> bytes;
  // Grows the buffer by four bytes and fills them most significant byte first through putBE32;
  // w(4), for example, appends 00 00 00 04.
  Wire &w(uint32_t value) {
    size_t at = bytes.size();
    bytes.resize(at + 4);
    putBE32(bytes, at, value);
    return *this;
  }
  // Appends the characters and then a NUL, so t("hi") adds three bytes and t("") adds one.
  Wire &t(const std::string &text) {
    for (char c : text)
      bytes.push_back(std::byte(c));
    bytes.push_back(std::byte{0});
    return *this;
  }
  // Adds no NUL, which makes unterminated texts, partial bodies and trailing bytes that must stay
  // unread.
  Wire &raw(const std::string &text) {
    for (char c : text)
      bytes.push_back(std::byte(c));
    return *this;
  }
  // Concatenates another script, keeping its packets after the ones already built.
  Wire &then(const Wire &other) {
    bytes.insert(bytes.end(), other.bytes.begin(), other.bytes.end());
    return *this;
  }
};

// Builds a 12-byte packet: type, a length of 4 and one word. Requests, results and stray packets
// of the scripts all take this form.
Wire packet12(uint32_t type, uint32_t word) { return Wire().w(type).w(4).w(word); }
Wire request(uint32_t mask) { return packet12(CMD_AUTH_REQUEST, mask); }
Wire result(uint32_t word) { return packet12(CMD_AUTH_RESULT, word); }
/// A packet: head with the body's length, then the body.
Wire packet(uint32_t type, const Wire &body) {
  return Wire().w(type).w(uint32_t(body.bytes.size())).then(body);
}
/// A reply as a client builds it: head, word 0 and the texts.
Wire reply(uint32_t word0, const std::vector<std::string> &texts) {
  Wire body;
  body.w(word0);
  for (const auto &text : texts)
    body.t(text);
  return packet(CMD_AUTH_REPLY, body);
}

// Loops because send may accept only part of the buffer. MSG_NOSIGNAL makes a closed peer show up
// as a failed send instead of a signal. The fatal assertion leaves only this helper, so the
// calling test goes on.
void writeAll(int fd, const Wire &wire) {
  size_t sent = 0;
  while (sent < wire.bytes.size()) {
    ssize_t n = ::send(fd, wire.bytes.data() + sent, wire.bytes.size() - sent, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    sent += size_t(n);
  }
}

/// Everything the peer has written so far (it has finished: nothing waits).
std::vector<std::byte> drain(int fd) {
  std::vector<std::byte> got;
  std::byte chunk[4096];
  for (;;) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n <= 0)
      return got;
    got.insert(got.end(), chunk, chunk + n);
  }
}

// Two lowercase hex digits per byte turn byte buffers into strings, so a failed EXPECT_EQ prints a
// readable difference. The buffer holds the two digits and the NUL.
std::string hex(const std::vector<std::byte> &bytes) {
  std::string out;
  char two[4];
  for (std::byte b : bytes) {
    std::snprintf(two, sizeof two, "%02x", unsigned(b));
    out += two;
  }
  return out;
}

int64_t elapsedMs(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               since)
      .count();
}

enum Variant { FULL, SHORT };
const char *variantName(Variant v) { return v == FULL ? "full" : "short"; }

/// Runs one client exchange of the variant on sock.
int runClient(Variant v, int sock, const char *user, const char *password, const char *third,
              uint32_t flags, const CmdPacketRec *logInfo, int timeoutMs) {
  if (v == FULL)
    return negotiateOrvantaAuthOverCmdProto(sock, user, password, third, flags, logInfo, timeoutMs);
  return negotiateZEVKProAuthOverCmdProto(sock, user, password, timeoutMs);
}

class AuthExchangeTest : public testing::Test {
protected:
  // Points the log at the fixture's temporary directory and starts at debug level 0, where the
  // entries gated on debug output stay quiet until a test raises the level.
  void SetUp() override {
    logToDir(dir);
    setDebugMode(0);
  }
  // Puts back level 0, so a level raised by one test does not carry into the next.
  void TearDown() override { setDebugMode(0); }
  std::string log() { return readLog(dir); }
  // Relies on every log entry holding "From program:", so a test can assert that nothing at all
  // was logged.
  bool anyEntry() { return log().find("From program:") != std::string::npos; }
  /// No credential, whole or in part, ever reaches the log.
  void expectNoSecretInLog() {
    // The fragments catch a partial or cut-down echo of a credential, not only a whole one.
    std::string text = log();
    for (const char *secret : {kPassword, kUser, kThird, "S3cr3t", "Quillon", "Brask"})
      EXPECT_EQ(text.find(secret), std::string::npos) << "log holds \"" << secret << "\":\n"
                                                      << text;
  }
  TempDir dir;
};

// ---------------------------------------------------------------------------
// Client against a scripted server.

struct MechanismCase {
  // The mask the scripted server offers; the expected word 0 and texts of each variant's reply
  // follow; callerFlags goes only to the full client.
  uint32_t mask;
  uint32_t fullWord0; // with callerFlags
  std::vector<std::string> fullTexts;
  uint32_t shortWord0;
  std::vector<std::string> shortTexts;
  uint32_t callerFlags = kCallerFlags;
};

const std::vector<MechanismCase> &mechanismCases() {
  // Trace of the 0x30000004 row: the full client echoes the mask's 0x30000000 bits beside the
  // caller's 0x40000000 and mechanism 0x04, giving 0x70000004, and sends three texts. The short
  // one sends 0x04 with two texts. With mask 0x30000002 no user-name mechanism is chosen, so the
  // flags vanish. The 0x24 row chooses 0x04 while ignoring 0x20.
  static const std::vector<MechanismCase> cases = {
      {0x03, 0x40000001, {}, 0x01, {}},                   // no credentials: 12 bytes
      {0x02, 0x40000002, {kPassword}, 0x02, {kPassword}}, // password alone
      {0x48, 0x40000008, {kUser, kPassword}, 0x08, {kUser, kPassword}},
      {0x50, 0x40000010, {kUser, kPassword}, 0x10, {kUser, kPassword}},
      {0x40, 0x40000040, {kUser, kPassword}, 0x40, {kUser, kPassword}},
      {0x24, 0x40000004, {kUser, kPassword}, 0x04, {kUser, kPassword}}, // 0x20 is no mechanism
      // The mask's flags are echoed, and the third text sent, only with a
      // user-name mechanism; the short exchange never sends them.
      {0x30000004, 0x70000004, {kUser, kPassword, kThird}, 0x04, {kUser, kPassword}},
      {0x30000002, 0x40000002, {kPassword}, 0x02, {kPassword}},
      // The caller's own third-text flag sends the third text as well.
      {0x04, 0x60000004, {kUser, kPassword, kThird}, 0x04, {kUser, kPassword}, 0x6000000F},
  };
  return cases;
}

// The request and the result are written before the client runs, so both are already queued when
// it reads. The test then compares the exact bytes the client wrote back. Both verdicts are tried,
// and the client's return value must equal the result word.
TEST_F(AuthExchangeTest, ClientReplyForEachMask) {
  for (Variant v : {FULL, SHORT}) {
    for (const auto &c : mechanismCases()) {
      for (uint32_t verdict : {1u, 0u}) {
        SCOPED_TRACE(testing::Message() << variantName(v) << " mask=0x" << std::hex << c.mask
                                        << " verdict=" << verdict);
        StreamPair p;
        writeAll(p.fd[1], request(c.mask).then(result(verdict)));
        int got =
            runClient(v, p.fd[0], kUser, kPassword, kThird, c.callerFlags, nullptr, kLongTimeoutMs);
        EXPECT_EQ(got, int(verdict));
        Wire want = v == FULL ? reply(c.fullWord0, c.fullTexts) : reply(c.shortWord0, c.shortTexts);
        EXPECT_EQ(hex(drain(p.fd[1])), hex(want.bytes));
      }
    }
  }
  // A refusal (result word 0) is not a failure: nothing is logged.
  EXPECT_FALSE(anyEntry()) << log();
}

// These masks offer no mechanism the client knows: only 0x20, nothing, or flags plus 0x80. The
// client must return 0 without writing anything. Its entry shows the mask both in decimal and in
// hex.
TEST_F(AuthExchangeTest, ClientRefusesMaskWithoutMechanism) {
  setDebugMode(9);
  for (Variant v : {FULL, SHORT}) {
    for (uint32_t mask : {0x20u, 0x0u, 0x30000080u}) {
      SCOPED_TRACE(testing::Message() << variantName(v) << " mask=" << mask);
      StreamPair p;
      writeAll(p.fd[1], request(mask).then(result(1)));
      EXPECT_EQ(runClient(v, p.fd[0], kUser, kPassword, kThird, 0, nullptr, kLongTimeoutMs), 0);
      EXPECT_TRUE(drain(p.fd[1]).empty()); // no credential left the client
      char want[160];
      std::snprintf(want, sizeof want,
                    "Error -10008:%s:Remote Orvanta authentication server accepts no known "
                    "authentication mechanism (authAllowMask=%d,0x%x).",
                    v == FULL ? "negotiateOrvantaAuthOverCmdProto"
                              : "negotiateZEVKProAuthOverCmdProto",
                    int(mask), mask);
      EXPECT_NE(log().find(want), std::string::npos) << log();
    }
  }
  expectNoSecretInLog();
}

// With caller flags 0, the reply's word 0 is 0x30000004: the two offered flag bits echoed beside
// mechanism 0x04. When a log packet is given, its wire image must come first, byte for byte.
TEST_F(AuthExchangeTest, FullExchangeSendsLogInfoFirstWhenAsked) {
  CmdPacketRec info;
  fillMessagePacket(&info, 5, "client log line", "second");
  const uint32_t mask = 0x04 | AUTH_FLAG_LOG_INFO | AUTH_FLAG_THIRD_STRING;
  for (bool given : {true, false}) {
    SCOPED_TRACE(given ? "log info given" : "no log info");
    StreamPair p;
    writeAll(p.fd[1], request(mask).then(result(1)));
    EXPECT_EQ(negotiateOrvantaAuthOverCmdProto(p.fd[0], kUser, kPassword, kThird, 0,
                                               given ? &info : nullptr, kLongTimeoutMs),
              1);
    std::vector<std::byte> want;
    if (given)
      want = wireImage(info, CMD_TRANSPORT_TCP);
    Wire r = reply(0x30000004, {kUser, kPassword, kThird});
    want.insert(want.end(), r.bytes.begin(), r.bytes.end());
    EXPECT_EQ(hex(drain(p.fd[1])), hex(want));
  }
  // Without the flag the packet stays with the client.
  StreamPair p;
  // The mask lacks the log-info flag here, so the given packet must not be sent and the reply
  // carries only two texts.
  writeAll(p.fd[1], request(0x04).then(result(1)));
  EXPECT_EQ(
      negotiateOrvantaAuthOverCmdProto(p.fd[0], kUser, kPassword, kThird, 0, &info, kLongTimeoutMs),
      1);
  EXPECT_EQ(hex(drain(p.fd[1])), hex(reply(0x04, {kUser, kPassword}).bytes));
}

// The four packets: a message whose 12-byte body is 1, 0xFFFFFFFF, "hi\0" and "\0"; type 60 with
// an empty body; type 77 with three bytes; and type 2 with one word. Each is skipped by its
// announced length.
TEST_F(AuthExchangeTest, FullExchangeLetsFourOtherPacketsPassBeforeTheResult) {
  Wire others = Wire()
                    .w(CMD_MESSAGE)
                    .w(12)
                    .w(1)
                    .w(0xFFFFFFFF)
                    .t("hi")
                    .t("")
                    .then(Wire().w(60).w(0))
                    .then(Wire().w(77).w(3).raw("abc"))
                    .then(Wire().w(2).w(4).w(9));
  {
    StreamPair p;
    writeAll(p.fd[1], request(0x02).then(others).then(result(1)).raw("tail"));
    EXPECT_EQ(negotiateOrvantaAuthOverCmdProto(p.fd[0], nullptr, kPassword, nullptr, 0, nullptr,
                                               kLongTimeoutMs),
              1);
    // Nothing after the result is read.
    std::vector<std::byte> left = drain(p.fd[0]);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(left.data()), left.size()), "tail");
  }
  EXPECT_FALSE(anyEntry()) << log();
  // A fifth stray packet makes the client give up and return 0. The entry naming that packet
  // appears only when the debug level is above zero.
  for (int debug : {0, 1}) {
    SCOPED_TRACE(testing::Message() << "debug " << debug);
    setDebugMode(debug);
    StreamPair p;
    // A fifth packet that is no result ends the wait.
    writeAll(p.fd[1], request(0x02).then(others).then(Wire().w(61).w(2).raw("zz")).then(result(1)));
    EXPECT_EQ(negotiateOrvantaAuthOverCmdProto(p.fd[0], nullptr, kPassword, nullptr, 0, nullptr,
                                               kLongTimeoutMs),
              0);
    bool logged =
        log().find("Error -10008:negotiateOrvantaAuthOverCmdProto:Command protocol error receiving "
                   "authentication result from auth server (cmd type=61, data length=2).") !=
        std::string::npos;
    EXPECT_EQ(logged, debug > 0) << log();
  }
}

// The result's body is 8 bytes instead of 4, so the client returns 0. Even at debug level 9 no
// entry names the function, because this counts as a refusal and not as a protocol error.
TEST_F(AuthExchangeTest, FullExchangeResultOfAnotherLengthIsARefusal) {
  setDebugMode(9);
  StreamPair p;
  writeAll(p.fd[1], request(0x01).then(Wire().w(CMD_AUTH_RESULT).w(8).w(1).w(1)));
  EXPECT_EQ(negotiateOrvantaAuthOverCmdProto(p.fd[0], nullptr, nullptr, nullptr, 0, nullptr,
                                             kLongTimeoutMs),
            0);
  EXPECT_EQ(log().find("negotiateOrvantaAuthOverCmdProto"), std::string::npos) << log();
}

// The short client takes only one packet after the request. A result is accepted, and the "next"
// behind it stays unread. A message packet is logged as a rejection, a packet of the reply type as
// a protocol error; both entries appear only at debug levels above zero.
TEST_F(AuthExchangeTest, ShortExchangeReadsExactlyOneResult) {
  for (int debug : {0, 1}) {
    SCOPED_TRACE(testing::Message() << "debug " << debug);
    setDebugMode(debug);
    {
      StreamPair p;
      writeAll(p.fd[1], request(0x08).then(result(1)).raw("next"));
      EXPECT_EQ(negotiateZEVKProAuthOverCmdProto(p.fd[0], kUser, kPassword, kLongTimeoutMs), 1);
      std::vector<std::byte> left = drain(p.fd[0]);
      EXPECT_EQ(std::string(reinterpret_cast<const char *>(left.data()), left.size()), "next");
    }
    {
      StreamPair p;
      writeAll(p.fd[1], request(0x08).then(packet12(CMD_MESSAGE, 0)));
      EXPECT_EQ(negotiateZEVKProAuthOverCmdProto(p.fd[0], kUser, kPassword, kLongTimeoutMs), 0);
      bool logged = log().find("Error -10008:negotiateZEVKProAuthOverCmdProto:Authentication "
                               "rejected.  Message arrived awaiting authentication result (cmd "
                               "type=38, data length=4).") != std::string::npos;
      EXPECT_EQ(logged, debug > 0) << log();
    }
    {
      StreamPair p;
      writeAll(p.fd[1], request(0x08).then(packet12(CMD_AUTH_REPLY, 1)));
      EXPECT_EQ(negotiateZEVKProAuthOverCmdProto(p.fd[0], kUser, kPassword, kLongTimeoutMs), 0);
      bool logged =
          log().find("Error -10008:negotiateZEVKProAuthOverCmdProto:Command protocol error "
                     "receiving authentication result from auth server (cmd type=2, data "
                     "length=4).") != std::string::npos;
      EXPECT_EQ(logged, debug > 0) << log();
    }
  }
}

// The request announces 16 bytes, so its body is the mask plus the 12 bytes of result(0). A client
// that read only the mask would take result(0) for the verdict and return 0, so returning 1 proves
// the whole body was consumed.
TEST_F(AuthExchangeTest, ClientDropsTheRestOfALongerRequest) {
  for (Variant v : {FULL, SHORT}) {
    SCOPED_TRACE(variantName(v));
    StreamPair p;
    // A request with three words more than the mask, which read as a
    // refusal if they were taken for the result that follows.
    writeAll(p.fd[1], Wire().w(CMD_AUTH_REQUEST).w(16).w(0x04).then(result(0)).then(result(1)));
    EXPECT_EQ(runClient(v, p.fd[0], kUser, kPassword, kThird, 0, nullptr, kLongTimeoutMs), 1);
  }
}

TEST_F(AuthExchangeTest, ClientRefusesCredentialsItCannotSend) {
  // A password of 1305 bytes is too long for one packet. The test later checks that no run of its
  // 'S' characters reached the log.
  std::string huge = std::string(1300, 'S') + "3cr3t";
  for (Variant v : {FULL, SHORT}) {
    SCOPED_TRACE(variantName(v));
    {
      StreamPair p;
      writeAll(p.fd[1], request(0x04).then(result(1)));
      EXPECT_EQ(runClient(v, p.fd[0], kUser, huge.c_str(), kThird, 0, nullptr, kLongTimeoutMs), 0);
      EXPECT_TRUE(drain(p.fd[1]).empty());
      EXPECT_NE(log().find("Authentication credentials too long for one command packet"),
                std::string::npos)
          << log();
    }
    {
      StreamPair p;
      writeAll(p.fd[1], request(0x04).then(result(1)));
      // A null user under mechanism 0x04 must be refused before anything is written. The entry
      // names the mechanism, not the credentials.
      EXPECT_EQ(runClient(v, p.fd[0], nullptr, kPassword, kThird, 0, nullptr, kLongTimeoutMs), 0);
      EXPECT_TRUE(drain(p.fd[1]).empty());
      EXPECT_NE(log().find("Authentication credentials missing for the chosen mechanism (0x4)."),
                std::string::npos)
          << log();
    }
  }
  EXPECT_EQ(log().find("SSSSSSSS"), std::string::npos);
  expectNoSecretInLog();
}

/// A scripted server: what it sends, whether it then closes its side, and
/// the entry each client variant must write ("" when none).
struct BadServerCase {
  const char *name;
  Wire script;
  bool closeAfter;
  const char *wantFull;
  const char *wantShort;
};

// An orderly close makes recv return 0 with errno left at 0, hence "errno=0". The time-out texts
// name the short time-out the cases run with. Two rows differ between the clients. A message with
// a huge length is a protocol error to the full client, but a rejection to the short one. A packet
// announcing more than it sends makes the full client wait until it times out, while the short
// client reports it at once from its head. Lengths such as 0xFFFFFFFF are printed as signed
// numbers, here -1.
std::vector<BadServerCase> badServerCases() {
  const char *closedRequest =
      "Command protocol socket unexpectedly closed reading auth request packet, errno=0";
  const char *timedOutRequest =
      "Command protocol time-out reading auth request packet after 300 ms.";
  const char *closedResult =
      "Command protocol socket unexpectedly closed receiving auth result packet, errno=0";
  const char *timedOutResult = "Command protocol time-out reading auth result packet after 300 ms.";
  return {
      {"silent", Wire(), false, timedOutRequest, timedOutRequest},
      {"closes at once", Wire(), true, closedRequest, closedRequest},
      {"short request, closes", Wire().w(CMD_AUTH_REQUEST).w(4), true, closedRequest,
       closedRequest},
      {"short request, silent", Wire().w(CMD_AUTH_REQUEST).w(4).raw("x"), false, timedOutRequest,
       timedOutRequest},
      {"request announces more than it sends", Wire().w(CMD_AUTH_REQUEST).w(40).w(4).w(1), false,
       timedOutRequest, timedOutRequest},
      {"wrong request type", packet12(7, 0x04), false,
       "Command protocol error receiving authentication request from auth server (type=7, data "
       "length=4).",
       "Command protocol error receiving authentication request from auth server (type=7, data "
       "length=4)."},
      {"result before request", result(1).then(request(0x04)), false, "(type=3, data length=4).",
       "(type=3, data length=4)."},
      {"reply type from the server", packet12(CMD_AUTH_REPLY, 0x04), false,
       "(type=2, data length=4).", "(type=2, data length=4)."},
      {"oversized request", Wire().w(CMD_AUTH_REQUEST).w(0x7FFFFFFF).w(0x04), false,
       "(type=1, data length=2147483647).", "(type=1, data length=2147483647)."},
      {"negative request length", Wire().w(CMD_AUTH_REQUEST).w(0xFFFFFFFF).w(0x04), false,
       "(type=1, data length=-1).", "(type=1, data length=-1)."},
      {"request too short for its mask", Wire().w(CMD_AUTH_REQUEST).w(0).w(0x04), false,
       "(type=1, data length=0).", "(type=1, data length=0)."},
      {"closes after the request", request(0x04), true, closedResult, closedResult},
      {"silent after the request", request(0x04), false, timedOutResult, timedOutResult},
      {"half a result, closes", request(0x04).w(CMD_AUTH_RESULT).w(4), true, closedResult,
       closedResult},
      {"half a result, silent", request(0x04).w(CMD_AUTH_RESULT).w(4), false, timedOutResult,
       timedOutResult},
      {"oversized packet awaiting the result", request(0x04).w(CMD_MESSAGE).w(0x10000000).w(0).w(0),
       false,
       "Command protocol error receiving authentication result from auth server (cmd type=38, "
       "data length=268435456).",
       "Authentication rejected.  Message arrived awaiting authentication result (cmd type=38, "
       "data length=268435456)."},
      {"packet announcing more than it sends", request(0x04).w(60).w(1000).w(1), false,
       timedOutResult, "(cmd type=60, data length=1000)."},
      {"negative length awaiting the result", request(0x04).w(60).w(0x80000000).w(0), false,
       "(cmd type=60, data length=-2147483648).", "(cmd type=60, data length=-2147483648)."},
  };
}

// Each case removes the log file and re-points the log to it, so an entry can only come from that
// case. Shutting down the write side gives the client end-of-file right after the script. Every
// case must end in 0 with an Error -10008 entry well inside the time bound, and with no credential
// in the log.
TEST_F(AuthExchangeTest, ClientAgainstBadServers) {
  setDebugMode(1);
  for (Variant v : {FULL, SHORT}) {
    for (const auto &c : badServerCases()) {
      SCOPED_TRACE(testing::Message() << variantName(v) << ": " << c.name);
      ::unlink(dir.file("Tolvasen.log").c_str()); // a fresh log per case
      logToDir(dir);
      StreamPair p;
      writeAll(p.fd[1], c.script);
      if (c.closeAfter)
        ::shutdown(p.fd[1], SHUT_WR);
      auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(runClient(v, p.fd[0], kUser, kPassword, kThird, 0, nullptr, kShortTimeoutMs), 0);
      EXPECT_LT(elapsedMs(start), kShortTimeoutMs + 2000);
      const char *want = v == FULL ? c.wantFull : c.wantShort;
      EXPECT_NE(log().find(want), std::string::npos) << log();
      EXPECT_NE(log().find("Error -10008:"), std::string::npos) << log();
      expectNoSecretInLog();
    }
  }
}

// ---------------------------------------------------------------------------
// The server.

/// The credentials a test server accepts, and what its check last saw.
struct CheckData {
  std::string user = kUser;
  std::string password = kPassword;
  // Left empty, any third text passes, including none.
  std::string third; // compared only when not empty
  bool acceptNoAuth = false;
  // Stays 0 until the check runs, which ServerAgainstBadClients uses to tell whether a reply
  // reached the check.
  uint32_t seenMechanism = 0;
  std::string seenUser, seenPassword, seenThird;
};

// Records everything it was given, then decides. The no-credentials mechanism passes only when
// acceptNoAuth is set. Otherwise the password must match exactly, the user must match except under
// AUTH_MECH_SIMPLE, and the third text must match when one is configured.
int checkCredentials(void *data, uint32_t mechanism, const char *user, const char *password,
                     const char *third) {
  auto &d = *static_cast<CheckData *>(data);
  d.seenMechanism = mechanism;
  d.seenUser = user;
  d.seenPassword = password;
  d.seenThird = third;
  if (mechanism == AUTH_MECH_NO_AUTH)
    return d.acceptNoAuth ? 1 : 0;
  if (d.password != password)
    return 0;
  if (mechanism != AUTH_MECH_SIMPLE && d.user != user)
    return 0;
  return d.third.empty() || d.third == third ? 1 : 0;
}

struct PairCase {
  const char *name;
  Variant variant;
  uint32_t mask;
  const char *user;
  const char *password;
  bool sendLogInfo;
  // Left empty, the server's check accepts any third text.
  std::string wantThird; // the server's check requires this third text
  bool acceptNoAuth;
  int want;
};

// "short, third text required" fails because the short client never sends the third text, even
// when the server offers the flag. "short, wrong password" sends the right password minus its last
// character. "full, wrong user" appends to the right user name.
const PairCase kPairCases[] = {
    {"full, everything", FULL, 0x04 | AUTH_FLAG_LOG_INFO | AUTH_FLAG_THIRD_STRING, kUser, kPassword,
     true, kThird, false, 1},
    {"full, wrong password", FULL, 0x04 | AUTH_FLAG_THIRD_STRING, kUser, "S3cr3t-wrong", false,
     kThird, false, 0},
    {"full, wrong user", FULL, 0x10, "operator-Quillon-x", kPassword, false, "", false, 0},
    {"full, password only", FULL, 0x02 | 0x04, nullptr, kPassword, false, "", false, 1},
    {"full, no credentials accepted", FULL, 0x01 | 0x04, nullptr, nullptr, false, "", true, 1},
    {"full, no credentials refused", FULL, 0x01, nullptr, nullptr, false, "", false, 0},
    {"short, user and password", SHORT, 0x08 | AUTH_FLAG_THIRD_STRING, kUser, kPassword, false, "",
     false, 1},
    {"short, third text required", SHORT, 0x08 | AUTH_FLAG_THIRD_STRING, kUser, kPassword, false,
     kThird, false, 0},
    {"short, wrong password", SHORT, 0x40, kUser, "S3cr3t-Pa55-Vexmoo", false, "", false, 0},
};

// A real loopback connection is used, with the server in its own thread because both sides block
// on each other. The test checks that both sides reach the same verdict, and that the check saw
// the mechanism chooseAuthMechanism picks from the offered mask. It also checks that the log
// packet arrives exactly when the client sent one.
TEST_F(AuthExchangeTest, ClientsAndServerOverTcp) {
  setDebugMode(9);
  unsigned short port = 0;
  int listener = listenOnLoopback(&port);
  ASSERT_GE(listener, 0);
  for (const auto &c : kPairCases) {
    SCOPED_TRACE(c.name);
    int client = connectToLoopback(port);
    ASSERT_GE(client, 0);
    ASSERT_EQ(waitSocket(listener, POLLIN, kLongTimeoutMs).rc, 1);
    int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(server, 0);
    CheckData data;
    data.third = c.wantThird;
    data.acceptNoAuth = c.acceptNoAuth;
    CmdPacketRec infoIn;
    // Starts at -1 so a server that never sets it fails the test instead of passing as 0.
    int infoReceived = -1;
    AuthServerRec rec;
    rec.authAllowMask = c.mask;
    rec.check = checkCredentials;
    rec.checkData = &data;
    rec.logInfo = &infoIn;
    rec.logInfoReceived = &infoReceived;
    rec.timeoutMs = kLongTimeoutMs;
    int served = -1;
    // The lambda captures by reference, so served, data and infoIn are read only after join.
    std::thread serverThread([&] { served = serveOrvantaAuthOverCmdProto(server, rec); });
    CmdPacketRec infoOut;
    fillMessagePacket(&infoOut, 7, "client started", "v1");
    int got = runClient(c.variant, client, c.user, c.password, kThird, 0,
                        c.sendLogInfo ? &infoOut : nullptr, kLongTimeoutMs);
    serverThread.join();
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(served, c.want);
    EXPECT_EQ(data.seenMechanism, chooseAuthMechanism(c.mask));
    EXPECT_EQ(infoReceived, c.sendLogInfo ? 1 : 0);
    if (c.sendLogInfo) {
      EXPECT_EQ(infoIn.head.type, uint32_t(CMD_MESSAGE));
      EXPECT_STREQ(getMessagePacketStr1(&infoIn), "client started");
    }
    if (c.want == 1 && data.seenMechanism != AUTH_MECH_NO_AUTH) {
      EXPECT_EQ(data.seenPassword, kPassword);
    }
    ::close(client);
    ::close(server);
  }
  ::close(listener);
  expectNoSecretInLog();
}

// The rows show the preferences between mechanisms: 0x01 over 0x02, 0x08 over 0x40, 0x10 over
// 0x40, and 0x04 over 0x08, 0x10 and 0x40 (mask 0x7c). They also show that 0x20, an empty mask and
// flag bits with 0x80 choose 0.
TEST(AuthMechanismTest, ChoiceOrder) {
  struct Row {
    uint32_t mask, want;
  } rows[] = {{0x03, 0x01}, {0x02, 0x02}, {0x48, 0x08}, {0x50, 0x10},   {0x7c, 0x04},
              {0x40, 0x40}, {0x20, 0},    {0, 0},       {0xF0000080, 0}};
  for (const auto &r : rows) {
    SCOPED_TRACE(testing::Message() << "mask=0x" << std::hex << r.mask);
    EXPECT_EQ(chooseAuthMechanism(r.mask), r.want);
  }
}

/// A scripted client: what it sends, whether it then closes its side, the
/// server's mask, the entry the server must write ("" when none needed) and
/// the result word it must send (-1: none).
struct BadClientCase {
  const char *name;
  Wire script;
  bool closeAfter;
  uint32_t mask;
  const char *wantLog;
  int wantResult;
};

// Among the rows: only one non-reply packet may come first, and only when the log-info flag is
// offered. A reply whose word 0 holds two mechanisms counts as one not offered, even when both
// are. The list form is malformed even when offered. Truncated texts give data lengths such as 27
// = 4 + 17 + 6. A password alone under an offered third-text flag passes, with its extra text
// ignored. A right password followed by 300 more characters reaches the check and must be refused
// there.
std::vector<BadClientCase> badClientCases() {
  const uint32_t userMech = 0x04;
  std::string longPassword = std::string(kPassword) + std::string(300, 'x');
  return {
      {"good reply", reply(userMech, {kUser, kPassword}), false, userMech, "", 1},
      {"log info then reply", packet12(CMD_MESSAGE, 0).then(reply(userMech, {kUser, kPassword})),
       false, userMech | AUTH_FLAG_LOG_INFO, "", 1},
      {"silent", Wire(), false, userMech,
       "Command protocol time-out reading auth reply packet after 300 ms.", 0},
      {"closes at once", Wire(), true, userMech,
       "Command protocol socket unexpectedly closed reading auth reply packet, errno=0", 0},
      {"short head, closes", Wire().w(CMD_AUTH_REPLY), true, userMech,
       "unexpectedly closed reading auth reply packet", 0},
      {"short body, silent", Wire().w(CMD_AUTH_REPLY).w(40).w(userMech).t(kUser), false, userMech,
       "time-out reading auth reply packet", 0},
      {"other packet without log info asked", packet12(CMD_MESSAGE, 0), false, userMech,
       "Command protocol error receiving authentication reply from auth client (cmd type=38, data "
       "length=4).",
       0},
      {"two packets before the reply",
       packet12(CMD_MESSAGE, 0).then(packet12(61, 0)).then(reply(userMech, {kUser, kPassword})),
       false, userMech | AUTH_FLAG_LOG_INFO, "(cmd type=61, data length=4).", 0},
      {"result from the client", result(1), false, userMech, "(cmd type=3, data length=4).", 0},
      {"request from the client", request(userMech), false, userMech,
       "(cmd type=1, data length=4).", 0},
      {"oversized reply", Wire().w(CMD_AUTH_REPLY).w(0x7FFFFFFF).w(userMech), false, userMech,
       "(cmd type=2, data length=2147483647).", 0},
      {"negative length", Wire().w(CMD_AUTH_REPLY).w(0xFFFFFFF0).w(userMech), false, userMech,
       "(cmd type=2, data length=-16).", 0},
      {"reply too short for word 0", Wire().w(CMD_AUTH_REPLY).w(2).raw("ab"), false, userMech,
       "Malformed authentication reply from auth client (data length=2).", 0},
      {"reply without its texts", reply(userMech, {}), false, userMech,
       "Malformed authentication reply from auth client (data length=4).", 0},
      {"list form", reply(AUTH_MECH_STR_LIST, {"1", "a"}), false, userMech | AUTH_MECH_STR_LIST,
       "Malformed authentication reply", 0},
      {"mechanism not offered", reply(0x08, {kUser, kPassword}), false, userMech,
       "Authentication client chose a mechanism that was not offered (mechanism=0x8, "
       "authAllowMask=0x4).",
       0},
      {"two mechanisms at once", reply(0x0C, {kUser, kPassword}), false, 0x0C,
       "not offered (mechanism=0xc, authAllowMask=0xc).", 0},
      {"unterminated password", packet(CMD_AUTH_REPLY, Wire().w(userMech).t(kUser).raw("S3cr3t")),
       false, userMech,
       "Malformed authentication reply from auth client (data length=27): 1 of the 2 texts of "
       "mechanism 0x4 end with their NUL inside it.",
       0},
      {"ends after the user name", reply(userMech, {kUser}), false, userMech,
       "Malformed authentication reply from auth client (data length=21): 1 of the 2 texts of "
       "mechanism 0x4 end with their NUL inside it.",
       0},
      {"ends after the password with the third text flagged",
       reply(userMech | AUTH_FLAG_THIRD_STRING, {kUser, kPassword}), false,
       userMech | AUTH_FLAG_THIRD_STRING, "2 of the 3 texts of mechanism 0x4", 0},
      {"unterminated third text",
       packet(CMD_AUTH_REPLY,
              Wire().w(userMech | AUTH_FLAG_THIRD_STRING).t(kUser).t(kPassword).raw("tenant")),
       false, userMech | AUTH_FLAG_THIRD_STRING, "2 of the 3 texts of mechanism 0x4", 0},
      {"password alone ends early", packet(CMD_AUTH_REPLY, Wire().w(AUTH_MECH_SIMPLE).raw("S3")),
       false, AUTH_MECH_SIMPLE, "0 of the 1 texts of mechanism 0x2", 0},
      {"third-text flag not offered",
       reply(userMech | AUTH_FLAG_THIRD_STRING, {kUser, kPassword, kThird}), false, userMech,
       "Authentication client sent the third-text flag, which was not offered "
       "(flags=0x20000000, authAllowMask=0x4).",
       0},
      {"offered third-text flag beside a password alone",
       reply(AUTH_MECH_SIMPLE | AUTH_FLAG_THIRD_STRING, {kPassword, "stray"}), false,
       AUTH_MECH_SIMPLE | AUTH_FLAG_THIRD_STRING, "", 1},
      {"right password with more after it", reply(userMech, {kUser, longPassword}), false, userMech,
       "Authentication refused by the credential check (mechanism=0x4).", 0},
  };
}

// For each scripted client the server must finish inside the time bound with the expected verdict.
// It must always write the request first and then the result word, even after a time-out or a
// malformed reply. An entry with the function prefix must appear when the case names one, and no
// entry at all otherwise.
TEST_F(AuthExchangeTest, ServerAgainstBadClients) {
  setDebugMode(1);
  for (const auto &c : badClientCases()) {
    SCOPED_TRACE(c.name);
    ::unlink(dir.file("Tolvasen.log").c_str());
    logToDir(dir);
    StreamPair p;
    writeAll(p.fd[1], c.script);
    if (c.closeAfter)
      ::shutdown(p.fd[1], SHUT_WR);
    CheckData data;
    AuthServerRec rec;
    rec.authAllowMask = c.mask;
    rec.check = checkCredentials;
    rec.checkData = &data;
    rec.timeoutMs = kShortTimeoutMs;
    auto start = std::chrono::steady_clock::now();
    int accepted = serveOrvantaAuthOverCmdProto(p.fd[0], rec);
    EXPECT_LT(elapsedMs(start), kShortTimeoutMs + 2000);
    EXPECT_EQ(accepted, c.wantResult == 1 ? 1 : 0);
    // The check sees only replies that passed every test of their form.
    const bool checked =
        c.wantResult == 1 ||
        std::string(c.wantLog).find("refused by the credential check") != std::string::npos;
    // A seen mechanism of 0 means the check never ran, because checkCredentials stores the
    // mechanism before deciding anything.
    EXPECT_EQ(data.seenMechanism != 0, checked);
    // A password alone must reach the check with an empty user and third text, even when the
    // client sent an extra text after the password.
    if (data.seenMechanism == AUTH_MECH_SIMPLE) {
      EXPECT_EQ(data.seenUser, "") << "a password alone has no user name";
      EXPECT_EQ(data.seenThird, "") << "nor a third text";
    }
    Wire want = request(c.mask);
    if (c.wantResult >= 0)
      want.then(result(uint32_t(c.wantResult)));
    EXPECT_EQ(hex(drain(p.fd[1])), hex(want.bytes));
    if (c.wantLog[0] != '\0') {
      EXPECT_NE(log().find(c.wantLog), std::string::npos) << log();
      EXPECT_NE(log().find("Error -10008:serveOrvantaAuthOverCmdProto:"), std::string::npos);
    } else {
      EXPECT_FALSE(anyEntry()) << log();
    }
    expectNoSecretInLog();
  }
}

// Texts are never cut on the way to the check: a password that only begins
// with the right one must not pass, however long the right one is.
TEST_F(AuthExchangeTest, ServerNeverCutsCredentials) {
  // The lengths sit on both sides of 256 and well beyond it. Each is sent once exactly and once
  // with an extra "q", and the check must see the whole text either way.
  for (size_t length : {size_t(255), size_t(256), size_t(1000)}) {
    SCOPED_TRACE(testing::Message() << "password of " << length);
    std::string right(length, 'p');
    for (const std::string &sent : {right, right + "q"}) {
      StreamPair p;
      writeAll(p.fd[1], reply(0x04, {kUser, sent}));
      CheckData data;
      data.password = right;
      AuthServerRec rec;
      rec.authAllowMask = 0x04;
      rec.check = checkCredentials;
      rec.checkData = &data;
      rec.timeoutMs = kShortTimeoutMs;
      EXPECT_EQ(serveOrvantaAuthOverCmdProto(p.fd[0], rec), sent == right ? 1 : 0);
      EXPECT_EQ(data.seenPassword, sent);
    }
  }
}

// No check is set, so even correct credentials get result 0, written after the request.
TEST_F(AuthExchangeTest, ServerWithoutCheckRefusesEveryone) {
  StreamPair p;
  writeAll(p.fd[1], reply(0x04, {kUser, kPassword}));
  AuthServerRec rec;
  rec.authAllowMask = 0x04;
  rec.timeoutMs = kShortTimeoutMs;
  EXPECT_EQ(serveOrvantaAuthOverCmdProto(p.fd[0], rec), 0);
  EXPECT_EQ(hex(drain(p.fd[1])), hex(request(0x04).then(result(0)).bytes));
}

// A descriptor of -1 must be refused by all three functions well before the long time-out. The
// short client's entry shows errno 9, EBADF.
TEST_F(AuthExchangeTest, NoSocketIsRefusedAtOnce) {
  setDebugMode(1);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(runClient(FULL, -1, kUser, kPassword, kThird, 0, nullptr, kLongTimeoutMs), 0);
  EXPECT_EQ(runClient(SHORT, -1, kUser, kPassword, kThird, 0, nullptr, kLongTimeoutMs), 0);
  AuthServerRec rec;
  rec.authAllowMask = 0x04;
  rec.timeoutMs = kLongTimeoutMs;
  EXPECT_EQ(serveOrvantaAuthOverCmdProto(-1, rec), 0);
  EXPECT_LT(elapsedMs(start), kLongTimeoutMs);
  EXPECT_NE(log().find("Error -10008:negotiateZEVKProAuthOverCmdProto:Command protocol socket "
                       "descriptor error reading auth request packet, errno=9"),
            std::string::npos)
      << log();
}

// The peer is closed before the server writes, so sending the request fails with errno 32, EPIPE.
// The server must return 0 and log the failed send.
TEST_F(AuthExchangeTest, ServerWhosePeerIsGone) {
  setDebugMode(1);
  StreamPair p;
  ::close(p.fd[1]);
  p.fd[1] = -1;
  AuthServerRec rec;
  rec.authAllowMask = 0x04;
  rec.timeoutMs = kShortTimeoutMs;
  EXPECT_EQ(serveOrvantaAuthOverCmdProto(p.fd[0], rec), 0);
  EXPECT_NE(log().find("Error sending the authentication request to the client., errno=32"),
            std::string::npos)
      << log();
}

} // namespace
