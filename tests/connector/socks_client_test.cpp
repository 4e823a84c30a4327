// SOCKS client negotiation against scripted proxy replies over a socketpair.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "connector/transport/socks_client.h"
#include "support/ipc_fixtures.h"
#include "support/proxy_fixtures.h"
#include "utils/common/error_log.h"

namespace {

// Password that must never appear in any log. TearDown checks the fixture's log for it, and every
// V5 case checks its own log.
constexpr char kPassword[] = "Pa55-secret";
// Greeting the client must send first in every V5 case. Each case's expected sent bytes begin with
// it.
const std::string kGreeting = hexBytes("05 02 00 02");
// CONNECT to 127.0.0.1:0x1234 as the client sends it.
const std::string kRequest = hexBytes("05 01 00 01 7f000001 1234");
// Success reply to the request. It is appended after the method reply in the cases that must be
// granted.
const std::string kGrant = hexBytes("05 00 00 01 7f000001 0050");

ProxySettingsRec credentials(bool withUser, bool withPwd) {
  ProxySettingsRec socks;
  socks.mode = PROXY_MODE_ONLY;
  socks.host = "127.0.0.1";
  socks.port = 1080;
  if (withUser)
    socks.user = "bob";
  if (withPwd)
    socks.pwd = kPassword;
  return socks;
}

// Fixture that logs to a temporary directory with debug mode off. Cases that log to a directory of
// their own are also checked for the password in their own text.
class SocksClientTest : public ::testing::Test {
protected:
  void SetUp() override {
    setDebugMode(0);
    logToDir(dir_);
  }
  void TearDown() override {
    // Whatever happened, the password never reaches the shared log.
    EXPECT_EQ(readLog(dir_).find(kPassword), std::string::npos);
  }
  std::string log() { return readLog(dir_); }
  TempDir dir_;
};

struct V5Case {
  const char *name;
  std::string reply; // everything the proxy answers, written up front
  // Without a hang-up, a short or empty reply leaves the client waiting on an open socket. With
  // one, the read meets end of stream.
  bool hangUp;       // the proxy closes after its reply
  bool withUser, withPwd;
  bool granted;
  std::string wantSent; // exact bytes the client sent
  const char *wantLog;  // code and text fragment, or "" for no entry at all
};

// Each case gets a fresh log directory and proxy pair, and the proxy's whole reply is queued
// before negotiation starts. The test checks the exact bytes the client sent, that the password
// stays out of the log, and the return value. It then checks either the expected log fragment or
// the absence of any "Error" text.
TEST_F(SocksClientTest, V5ReplyTable) {
  // Expected user/password exchange: a two-byte prefix, the user, a length byte for the password,
  // then the password.
  const std::string auth = hexBytes("01 03") + "bob" + char(11) + kPassword;
  // Failures before the request leave only the greeting, or the greeting plus the auth exchange,
  // on the wire. A missing user or password is refused locally with -1607 without sending
  // credentials. A proxy answering in V4 fails without an "Error" entry. A refusal is reported by
  // its cause code even when the proxy hangs up before the rest of its reply.
  const V5Case cases[] = {
      {"no auth", hexBytes("05 00") + kGrant, false, false, false, true, kGreeting + kRequest, ""},
      {"user/password", hexBytes("05 02 01 00") + kGrant, false, true, true, true,
       kGreeting + auth + kRequest, ""},
      {"password asked, none set", hexBytes("05 02"), false, true, false, false, kGreeting,
       "-1607:negotiateUserPwdAuth"},
      {"password asked, no user", hexBytes("05 02"), false, false, true, false, kGreeting,
       "-1607:"},
      {"GSSAPI", hexBytes("05 01"), false, false, false, false, kGreeting, "(GSSAPI): 1."},
      {"V4-only proxy", hexBytes("00 5B"), false, false, false, false, kGreeting, ""},
      {"no acceptable method", hexBytes("05 FF"), false, false, false, false, kGreeting,
       "our authentication methods: 255."},
      {"unknown method", hexBytes("05 07"), false, false, false, false, kGreeting,
       "Unknown SOCKS authentication method: 7."},
      {"wrong version", hexBytes("04 00") + kGrant, false, false, false, false, kGreeting,
       "version 4 instead of 5"},
      {"short method reply", hexBytes("05"), true, false, false, false, kGreeting,
       "-1602:recvSOCKSV5SelectMethod"},
      {"silent proxy", "", false, false, false, false, kGreeting, "-1602:recvSOCKSV5SelectMethod"},
      {"closes before auth reply", hexBytes("05 02 01"), true, true, true, false, kGreeting + auth,
       "-1606:negotiateUserPwdAuth:Error receiving"},
      {"refused", hexBytes("05 00 05 02 00 01 00000000 0000"), false, false, false, false,
       kGreeting + kRequest, "cause code: 2."},
      {"refused, then hangs up", hexBytes("05 00 05 05 00"), true, false, false, false,
       kGreeting + kRequest, "cause code: 5."},
      {"reply of wrong version", hexBytes("05 00 04 00 00 01 7f000001 0050"), false, false, false,
       false, kGreeting + kRequest, "version 4 instead of 5"},
      {"unknown bound address type", hexBytes("05 00 05 00 00 09 7f000001 0050"), false, false,
       false, false, kGreeting + kRequest, "Unknown address type 9"},
      {"reply cut in its address", hexBytes("05 00 05 00 00 01 7f00"), true, false, false, false,
       kGreeting + kRequest, "-1602:recvSOCKSV5NetAddress"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir caseDir;
    logToDir(caseDir);
    ProxyPair pair(300);
    pair.reply(c.reply);
    if (c.hangUp)
      pair.hangUp();
    const int sock = pair.client;
    int rc = negotiateV5Outbound(sock, credentials(c.withUser, c.withPwd), "127.0.0.1", 0x1234);
    EXPECT_EQ(pair.sent(), c.wantSent);
    const std::string text = readLog(caseDir);
    EXPECT_EQ(text.find(kPassword), std::string::npos);
    if (c.granted) {
      // On success the negotiation returns the client socket still open, so the test closes it. On
      // failure it must already be closed and -1 returned.
      EXPECT_EQ(rc, sock);
      ::close(sock);
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_TRUE(pair.clientClosed());
    }
    if (std::string(c.wantLog).empty()) {
      EXPECT_EQ(text.find("Error"), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find(c.wantLog), std::string::npos) << text;
    }
  }
}

// The bound address is read to its exact length whatever its type, so the
// first byte the target sends after the reply is still in the socket.
TEST_F(SocksClientTest, V5ReplyConsumedExactly) {
  // Four bound-address forms, including a named host and an empty name, each followed by 'X'.
  // After a granted negotiation that 'X' must be the next byte read, which shows no reply byte was
  // left unread or taken too many.
  const std::string replies[] = {
      hexBytes("05 00 00 01 7f000001 0050"),
      hexBytes("05 00 00 03 0b") + "proxy.local" + hexBytes("0050"),
      hexBytes("05 00 00 04 00000000000000000000000000000001 0050"),
      hexBytes("05 00 00 03 00 0050"),
  };
  for (const auto &reply : replies) {
    SCOPED_TRACE(reply.size());
    ProxyPair pair(300);
    pair.reply(hexBytes("05 00") + reply + "X");
    ASSERT_EQ(negotiateV5Outbound(pair.client, credentials(false, false), "127.0.0.1", 0x1234),
              pair.client);
    char next = 0;
    EXPECT_EQ(::recv(pair.client, &next, 1, 0), 1);
    EXPECT_EQ(next, 'X');
    ::close(pair.client);
  }
}

TEST_F(SocksClientTest, V5AddressTable) {
  struct Case {
    const char *host;
    int rc;
    std::string bytes;
  };
  const std::string longName(300, 'a');
  const Case cases[] = {
      {"host", 1, hexBytes("03 04") + "host"},
      {longName.c_str(), 1, hexBytes("03 ff") + std::string(255, 'a')},
      {"10.0.0.1", 1, hexBytes("01 0a000001")},
      {"0.0.0.0", -1, ""},
      {"255.255.255.255", -1, ""},
      {"1.2.3", -1, ""},
      {"1.2.3.4.5", -1, ""},
      {"", 0, ""},
      {nullptr, 0, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.host != nullptr ? c.host : "(null)");
    std::vector<uint8_t> out;
    EXPECT_EQ(fillInSocksAddr(c.host, out), c.rc);
    EXPECT_EQ(std::string(out.begin(), out.end()), c.bytes);
  }
  const std::string text = log();
  EXPECT_NE(text.find("-1608:fillInSocksAddr:Invalid IP address specified for remote host: 1.2.3."),
            std::string::npos);
  // The empty host is refused without an entry of its own: four invalid texts, four entries.
  size_t entries = 0;
  // Counts every "-1608:" entry by restarting the search one past each hit.
  for (size_t at = text.find("-1608:"); at != std::string::npos; at = text.find("-1608:", at + 1))
    ++entries;
  EXPECT_EQ(entries, 4u);
}

// An invalid target ends the V5 attempt after the greeting, nothing more sent.
TEST_F(SocksClientTest, V5InvalidTargetSendsNoRequest) {
  // The method reply asks for no authentication, so the client moves straight on to the target.
  // The target is rejected, so the client must close the socket after the greeting alone.
  ProxyPair pair(300);
  pair.reply(hexBytes("05 00"));
  EXPECT_EQ(negotiateV5Outbound(pair.client, credentials(false, false), "0.0.0.0", 80), -1);
  EXPECT_EQ(pair.sent(), kGreeting);
  EXPECT_TRUE(pair.clientClosed());
}

// The V4 request is a fixed part with port and address, then the user id and a NUL. A missing user
// sends only the NUL, and a 300-character user is cut to 254. A reply starting with 0 or 4 and
// carrying 0x5a is granted, and 0x5b is refused with its cause code logged as 91.
TEST_F(SocksClientTest, V4Table) {
  struct Case {
    const char *name;
    std::optional<std::string> user;
    std::string reply;
    bool hangUp;
    bool granted;
    std::string wantUserId;
    const char *wantLog;
  };
  const std::string longUser(300, 'u');
  const Case cases[] = {
      {"granted", std::string("bob"), hexBytes("00 5a 0000 00000000"), false, true, "bob", ""},
      {"granted, version 4 reply", std::nullopt, hexBytes("04 5a 0000 00000000"), false, true, "",
       ""},
      {"user cut to 254", longUser, hexBytes("00 5a 0000 00000000"), false, true,
       std::string(254, 'u'), ""},
      {"refused", std::string("bob"), hexBytes("00 5b 0000 00000000"), false, false, "bob",
       "V4 connect request failed with cause code: 91."},
      {"V5 proxy answers", std::nullopt, hexBytes("05 ff"), true, false, "",
       "-1602:recvSOCKSV4ServiceReply"},
      {"silent", std::nullopt, "", false, false, "", "-1602:recvSOCKSV4ServiceReply"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir caseDir;
    logToDir(caseDir);
    ProxyPair pair(300);
    pair.reply(c.reply);
    if (c.hangUp)
      pair.hangUp();
    ProxySettingsRec socks = credentials(false, false);
    socks.user = c.user;
    const int sock = pair.client;
    const int rc = negotiateV4Outbound(sock, socks, "127.0.0.1", 0x1234);
    // The request is checked in every case, refused ones included, because it is sent before any
    // reply is read.
    EXPECT_EQ(pair.sent(), hexBytes("04 01 1234 7f000001") + c.wantUserId + '\0');
    const std::string text = readLog(caseDir);
    if (c.granted) {
      EXPECT_EQ(rc, sock);
      EXPECT_EQ(text.find("Error"), std::string::npos) << text;
      ::close(sock);
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_TRUE(pair.clientClosed());
      EXPECT_NE(text.find(c.wantLog), std::string::npos) << text;
    }
  }
}

// A rejected password ends the process, so the negotiation runs inside EXPECT_EXIT. The exit
// status is -1606 cut to one byte. The log must name the user and call the error unrecoverable,
// while TearDown confirms the password itself was not written.
TEST_F(SocksClientTest, RejectedPasswordEndsTheProcess) {
  EXPECT_EXIT(
      {
        ProxyPair pair(300);
        pair.reply(hexBytes("05 02 01 01"));
        negotiateV5Outbound(pair.client, credentials(true, true), "127.0.0.1", 0x1234);
      },
      ::testing::ExitedWithCode(uint8_t(-1606)), "");
  const std::string text = log();
  EXPECT_NE(text.find("-1606:negotiateUserPwdAuth:Proxy server (SOCKS V5) rejected "
                      "authentication for: bob."),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("unrecoverable error"), std::string::npos);
}

} // namespace
