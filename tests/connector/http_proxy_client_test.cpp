// HTTP CONNECT client: request bytes, reply handling against scripted
// replies over a socketpair.
#include <gtest/gtest.h>

#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "connector/transport/http_proxy_client.h"
#include "support/ipc_fixtures.h"
#include "support/proxy_fixtures.h"
#include "utils/common/error_log.h"

namespace {

constexpr char kPassword[] = "open sesame";
// Base64 of "Aladdin:open sesame".
constexpr char kAladdinBase64[] = "QWxhZGRpbjpvcGVuIHNlc2FtZQ==";

ProxySettingsRec proxyWith(std::optional<std::string> user, std::optional<std::string> pwd) {
  ProxySettingsRec proxy;
  proxy.mode = PROXY_MODE_ONLY;
  proxy.host = "127.0.0.1";
  proxy.port = 8080;
  proxy.user = std::move(user);
  proxy.pwd = std::move(pwd);
  return proxy;
}

class HttpProxyClientTest : public ::testing::Test {
protected:
  void SetUp() override {
    setDebugMode(0);
    logToDir(dir_);
  }
  // Each test in this fixture ends by scanning its whole log for the encoded credentials and the
  // plain password. A test therefore fails if either was written, even by a path the test never
  // asserted on.
  void TearDown() override {
    setDebugMode(0);
    const std::string text = readLog(dir_);
    EXPECT_EQ(text.find(kAladdinBase64), std::string::npos);
    EXPECT_EQ(text.find(kPassword), std::string::npos);
  }
  TempDir dir_;
};

// These vectors cover each padding case: one input byte gives two '=', two bytes give one, three
// give none. The last input is built with an explicit length of 3 so its zero byte stays in the
// string, which checks that encodeBase64 encodes by length rather than stopping at a NUL.
TEST(Base64Test, Rfc4648Vectors) {
  const std::pair<std::string, const char *> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"Aladdin:open sesame", kAladdinBase64},
      {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  for (const auto &[in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(encodeBase64(in), out);
  }
}

// A user without a password is encoded as "Aladdin:" with an empty password. An empty or absent
// user sends no Proxy-Authorization header at all, and the request then ends with the blank line
// right after the request line. On success the call returns the socket it was given.
TEST_F(HttpProxyClientTest, RequestBytes) {
  struct Case {
    const char *name;
    std::optional<std::string> user, pwd;
    std::string want;
  };
  const std::string line = "CONNECT server.example:23800 HTTP/1.1\r\n";
  const Case cases[] = {
      {"user and password", "Aladdin", kPassword,
       line + "Proxy-Authorization: Basic " + kAladdinBase64 + "\r\n\r\n"},
      {"user without password", "Aladdin", std::nullopt,
       line + "Proxy-Authorization: Basic " + encodeBase64("Aladdin:") + "\r\n\r\n"},
      {"empty user with password", "", kPassword, line + "\r\n"},
      {"no user", std::nullopt, std::nullopt, line + "\r\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh pair for each case means sent() holds only the bytes of this case's request.
    ProxyPair pair;
    ASSERT_EQ(
        sendHProxyRequestConnect(pair.client, proxyWith(c.user, c.pwd), "server.example", 23800),
        pair.client);
    EXPECT_EQ(pair.sent(), c.want);
    ::close(pair.client);
  }
}

// hangUp closes the proxy side after the reply. granted expects the socket back with the tunnel
// byte still unread. wantLog is matched as a substring.
struct ReplyCase {
  const char *name;
  std::string reply;
  bool hangUp;
  bool granted;
  const char *wantLog; // fragment, or "" for no entry
};

TEST_F(HttpProxyClientTest, ReplyTable) {
  // "X-Long: " is 8 characters, so these header lines are exactly 1023 and 1022 characters long,
  // and header1500 is 1508. All three cases expect a grant, so header lines of these lengths are
  // read through to their end.
  const std::string header1023 = "X-Long: " + std::string(1023 - 8, 'a');
  const std::string header1022 = "X-Long: " + std::string(1022 - 8, 'a');
  const std::string header1500 = "X-Long: " + std::string(1500, 'a');
  // Each "X-More: yes\r\n" is 13 bytes, so the loop stops at 5385 lines, or 70005 bytes. No blank
  // line follows, and the case expects the "longer than" entry rather than an endless read.
  std::string endless;
  while (endless.size() < 70000)
    endless += "X-More: yes\r\n";
  const ReplyCase cases[] = {
      {"200", "HTTP/1.0 200 Connection established\r\nProxy-agent: tp\r\n\r\n", false, true, ""},
      {"200 without reason", "HTTP/1.1 200\r\n\r\n", false, true, ""},
      {"LF only", "HTTP/1.1 200 OK\nVia: x\n\n", false, true, ""},
      {"201", "HTTP/1.1 201 Created\r\n\r\n", false, true,
       "-1622:recvHProxyReply:HTTP proxy server response line [HTTP/1.1 201 Created]."},
      {"407", "HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n",
       false, false, "response line [HTTP/1.0 407 Proxy Authentication Required]"},
      {"garbage", "garbage\r\n\r\n", false, false,
       "HTTP proxy response not understood.\r\n[garbage]"},
      {"closed before any byte", "", true, false,
       "Failure receiving HTTP proxy CONNECT response.  Response = []."},
      {"silent", "", false, false, "Failure receiving HTTP proxy CONNECT response."},
      {"no blank line, closed", "HTTP/1.0 200 OK\r\nVia: x\r\n", true, false,
       "Failure receiving HTTP proxy response header."},
      {"no blank line, silent", "HTTP/1.0 200 OK\r\nVia: x\r\n", false, false,
       "Failure receiving HTTP proxy response header."},
      {"status line cut by close", "HTTP/1.0 200 O", true, false,
       "Failure receiving HTTP proxy response header."},
      {"header line of 1022", "HTTP/1.0 200 OK\r\n" + header1022 + "\r\nVia: x\r\n\r\n", false,
       true, ""},
      {"header line of 1023", "HTTP/1.0 200 OK\r\n" + header1023 + "\r\nVia: x\r\n\r\n", false,
       true, ""},
      {"header line of 1508", "HTTP/1.0 200 OK\r\n" + header1500 + "\r\nVia: x\r\n\r\n", false,
       true, ""},
      {"long status line", "HTTP/1.0 200 " + std::string(3000, 'r') + "\r\n\r\n", false, true, ""},
      {"header without end", "HTTP/1.0 200 OK\r\n" + endless, false, false,
       "HTTP proxy response header longer than"},
  };
  // Each case logs into its own directory, so the search for wantLog or "Error" sees only this
  // case's entries.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir caseDir;
    logToDir(caseDir);
    ProxyPair pair(300);
    // What follows the reply belongs to the tunnel and must stay in the socket.
    pair.reply(c.reply);
    // The 'T' stands for the first tunnel byte. The recv check below fails if reading the reply
    // consumed anything past the blank line that ends the header.
    if (c.granted)
      pair.reply("T");
    if (c.hangUp)
      pair.hangUp();
    const int sock = pair.client;
    // Credentials are passed on every case, so each failure path is also checked for leaking the
    // encoded header into the log.
    const int rc = negotiateHTTPOutbound(sock, proxyWith("Aladdin", kPassword), "127.0.0.1", 443);
    const std::string text = readLog(caseDir);
    EXPECT_EQ(text.find(kAladdinBase64), std::string::npos);
    // A grant returns the same socket. A refusal returns -1, and the client socket is found
    // closed.
    if (c.granted) {
      ASSERT_EQ(rc, sock);
      char next = 0;
      EXPECT_EQ(::recv(sock, &next, 1, 0), 1);
      EXPECT_EQ(next, 'T');
      ::close(sock);
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_TRUE(pair.clientClosed());
    }
    // An empty fragment only requires that no "Error" entry appears. The 201 case shows that a
    // non-200 status is still granted but leaves an entry quoting the response line.
    if (std::string(c.wantLog).empty()) {
      EXPECT_EQ(text.find("Error"), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find(c.wantLog), std::string::npos) << text;
    }
  }
}

// With a 5-byte buffer, the first four characters and a NUL are kept, and 4 is returned. The rest
// of the line up to its end is read and discarded, so the second call starts at "next". A negative
// socket or a null buffer gives -1.
TEST_F(HttpProxyClientTest, ReadLineCutsAndDropsTheRest) {
  ProxyPair pair(300);
  pair.reply("abcdefghij\r\nnext\r\n");
  char buffer[5];
  EXPECT_EQ(readHTTPLine(pair.client, buffer, sizeof buffer), 4);
  EXPECT_STREQ(buffer, "abcd");
  EXPECT_EQ(readHTTPLine(pair.client, buffer, sizeof buffer), 4);
  EXPECT_STREQ(buffer, "next");
  EXPECT_EQ(readHTTPLine(-1, buffer, sizeof buffer), -1);
  EXPECT_EQ(readHTTPLine(pair.client, nullptr, 5), -1);
  ::close(pair.client);
}

// The credentials are masked in every entry that shows the request.
TEST_F(HttpProxyClientTest, CredentialsNeverLogged) {
  // Debug level 10 makes the request appear in a 1406 trace entry, which is what this test checks
  // for masking.
  setDebugMode(10);
  {
    ProxyPair pair;
    ASSERT_EQ(
        sendHProxyRequestConnect(pair.client, proxyWith("Aladdin", kPassword), "h.example", 1),
        pair.client);
    // The bytes on the wire do carry the real encoded credentials. Only the log copies are masked.
    EXPECT_NE(pair.sent().find(kAladdinBase64), std::string::npos);
    ::close(pair.client);
  }
  {
    // Closing the proxy end makes the send fail. The failure entry (-1621) must also show the
    // request with its credentials as "****".
    ProxyPair pair;
    ::close(pair.proxy);
    pair.proxy = -1;
    EXPECT_EQ(
        sendHProxyRequestConnect(pair.client, proxyWith("Aladdin", kPassword), "h.example", 1), -1);
  }
  const std::string text = readLog(dir_);
  EXPECT_NE(text.find("1406:sendHProxyRequestConnect:CONNECT h.example:1 HTTP/1.1\r\n"
                      "Proxy-Authorization: Basic ****"),
            std::string::npos)
      << text;
  EXPECT_NE(
      text.find("-1621:sendHProxyRequestConnect:Failure sending HTTP proxy CONNECT "
                "request.\r\nCONNECT h.example:1 HTTP/1.1\r\nProxy-Authorization: Basic ****"),
      std::string::npos)
      << text;
}

// A host text that would end the request line or split it is refused before
// anything is sent.
TEST_F(HttpProxyClientTest, HostThatBreaksTheRequestLineIsRefused) {
  // A CR LF would end the request line, a space would split it, and an empty host leaves no
  // target. Each is refused with -1 before any byte is sent, and the client socket is closed.
  for (const char *host : {"a\r\nX-Injected: 1", "a b", ""}) {
    SCOPED_TRACE(host);
    ProxyPair pair;
    EXPECT_EQ(
        sendHProxyRequestConnect(pair.client, proxyWith(std::nullopt, std::nullopt), host, 80), -1);
    EXPECT_TRUE(pair.clientClosed());
  }
  // This check runs once after the loop, so it proves only that at least one refusal was logged.
  EXPECT_NE(readLog(dir_).find("cannot be sent in an HTTP proxy CONNECT request"),
            std::string::npos);
}

} // namespace
