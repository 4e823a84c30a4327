// The run action's decisions per mode (role, threads, records, TLS wait), the
// start and stop record texts, and the accept loop's handshake failure texts.
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "connector/base/connector_settings.h"
#include "connector/base/process_state.h"
#include "connector/process/run_action.h"
#include "connector/transport/listen_transport.h"
#include "connector/transport/tls_context.h"
#include "support/engine_fixture.h"
#include "support/ipc_fixtures.h"
#include "support/tls_test_env.h"
#include "utils/common/certs.h"
#include "utils/common/sharedtls.h"
#include "utils/common/system_log.h"

namespace {

// What each mode option leaves in the connector type, the swap flag and the
// central-server flags, and what the run then does.
struct ModeCase {
  // The mode option text. It serves only as the trace label.
  const char *word;
  // The inputs to planRun: the connector type, the swap flag and the three central-server flags.
  int type, swap, connectToQEV, listenForQEV, serialTunnelQEV;
  // The expected outputs: role, the two thread flags, the TLS wait in milliseconds, the label, and
  // the start and stop event ids.
  TransportRole role;
  bool ipcThread, broadcastThread;
  int tlsWaitMs;
  const char *label;
  int startId, stopId;
};
// In this table the role is LISTEN when type equals swap (0,0 or 1,1) and CONNECT otherwise. Only
// type 0 with swap 0 starts the broadcast thread. Any set central-server flag gives a 20000 ms TLS
// wait. When connectToQEV and listenForQEV are both set, the label and ids come from connectToQEV
// (105/106), while the role still follows type and swap.
const ModeCase kModes[] = {
    {"(none)", 1, 0, 0, 0, 0, TRANSPORT_ROLE_CONNECT, false, false, 0, "Orvanta Unattended Kestil",
     103, 104},
    {"hostMode", 0, 0, 0, 0, 0, TRANSPORT_ROLE_LISTEN, true, true, 0, "Orvanta Unattended Kestil",
     103, 104},
    {"remoteMode", 1, 0, 0, 0, 0, TRANSPORT_ROLE_CONNECT, false, false, 0,
     "Orvanta Unattended Kestil", 103, 104},
    {"connectHostMode", 0, 1, 0, 0, 0, TRANSPORT_ROLE_CONNECT, true, false, 0,
     "Orvanta Unattended Kestil", 103, 104},
    {"listenRemoteMode", 1, 1, 0, 0, 0, TRANSPORT_ROLE_LISTEN, false, false, 0,
     "Orvanta Unattended Kestil", 103, 104},
    {"connectInetAccess", 0, 1, 1, 0, 0, TRANSPORT_ROLE_CONNECT, true, false, 20000,
     "Orvanta Kestil Connect", 105, 106},
    {"listenInetAccess", 1, 1, 0, 1, 0, TRANSPORT_ROLE_LISTEN, true, false, 20000,
     "Orvanta Listen For Dumaren", 107, 108},
    {"listenSerialAccess", 1, 1, 0, 0, 1, TRANSPORT_ROLE_LISTEN, true, false, 20000,
     "Orvanta Multiplex Dialout", 109, 110},
    // A hostMode word after a central-server word keeps that word's flag.
    {"listenInetAccess hostMode", 0, 0, 0, 1, 0, TRANSPORT_ROLE_LISTEN, true, true, 20000,
     "Orvanta Listen For Dumaren", 107, 108},
    {"listenSerialAccess hostMode", 0, 0, 0, 0, 1, TRANSPORT_ROLE_LISTEN, true, true, 20000,
     "Orvanta Multiplex Dialout", 109, 110},
    {"connectInetAccess listenInetAccess", 1, 1, 1, 1, 0, TRANSPORT_ROLE_LISTEN, true, false, 20000,
     "Orvanta Kestil Connect", 105, 106},
};

TEST(RunActionTest, PlanPerModeOption) {
  for (const auto &m : kModes) {
    SCOPED_TRACE(m.word);
    RunPlanRec plan = planRun(m.type, m.swap, m.connectToQEV, m.listenForQEV, m.serialTunnelQEV);
    EXPECT_EQ(plan.role, m.role);
    EXPECT_EQ(plan.startsIPCThread, m.ipcThread);
    EXPECT_EQ(plan.startsBroadcastThread, m.broadcastThread);
    // Start and stop records are written exactly in the rows that start the broadcast thread.
    EXPECT_EQ(plan.writesStartStopRecords, m.broadcastThread);
    EXPECT_EQ(plan.tlsWaitMs, m.tlsWaitMs);
    EXPECT_STREQ(plan.label, m.label);
    EXPECT_EQ(plan.startEventId, m.startId);
    EXPECT_EQ(plan.stopEventId, m.stopId);
  }
}

TEST(RunActionTest, RoleOutsideTheTwoTypesIsNone) {
  // Each pair has an argument outside 0 and 1, and each gives TRANSPORT_ROLE_NONE.
  EXPECT_EQ(getTransportRole(2, 0), TRANSPORT_ROLE_NONE);
  EXPECT_EQ(getTransportRole(0, 2), TRANSPORT_ROLE_NONE);
  EXPECT_EQ(getTransportRole(-1, 1), TRANSPORT_ROLE_NONE);
}

// The record reads "Starting" or "Stopping", then the plan's label, then " on ", the host name and
// a period.
TEST(RunActionTest, StartAndStopRecordTexts) {
  struct Case {
    int connectToQEV, listenForQEV, serialTunnelQEV;
    const char *start, *stop;
  };
  const Case cases[] = {
      {0, 0, 0, "Starting Orvanta Unattended Kestil on vm7.",
       "Stopping Orvanta Unattended Kestil on vm7."},
      {1, 0, 0, "Starting Orvanta Kestil Connect on vm7.",
       "Stopping Orvanta Kestil Connect on vm7."},
      {0, 1, 0, "Starting Orvanta Listen For Dumaren on vm7.",
       "Stopping Orvanta Listen For Dumaren on vm7."},
      {0, 0, 1, "Starting Orvanta Multiplex Dialout on vm7.",
       "Stopping Orvanta Multiplex Dialout on vm7."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.start);
    // Type and swap stay 0, so only the three flags choose the label.
    RunPlanRec plan = planRun(0, 0, c.connectToQEV, c.listenForQEV, c.serialTunnelQEV);
    char text[1024];
    // true formats the start text and false the stop text, both into the same 1024-byte buffer.
    formatStartStopRecord(plan, true, "vm7", text, sizeof text);
    EXPECT_STREQ(text, c.start);
    formatStartStopRecord(plan, false, "vm7", text, sizeof text);
    EXPECT_STREQ(text, c.stop);
  }
}

// A host's listening run writes its start record before the accept loop and
// its stop record after it, once per bit of each mask, to the system log.
TEST(RunActionTest, StartAndStopRecordsReachTheSystemLogWithTheirMasks) {
  struct Case {
    int startMask, stopMask;
    int wantStarts, wantStops;
  };
  // The mask's bit count gives the record count. Start mask 3 has two bits, so two start records;
  // stop mask 4 has one bit, so one stop record; mask 0 gives none.
  const Case cases[] = {{3, 4, 2, 1}, {7, 0, 3, 0}, {0, 1, 0, 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "start " << c.startMask << " stop " << c.stopMask);
    TempDir dir;
    const std::string logPath = dir.file("syslog");
    // A datagram socket bound at a temporary path stands as the system log. The forked child's
    // records queue here and are read after the child exits.
    int logFd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_NE(logFd, -1);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", logPath.c_str());
    ASSERT_EQ(::bind(logFd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    uint16_t port = 0;
    // listenOnLoopback stores the chosen port in port, which the child connects to.
    const int listener = listenOnLoopback(&port);
    ASSERT_NE(listener, -1);
    // Forked, not re-run: the child writes to this test's log socket.
    GTEST_FLAG_SET(death_test_style, "fast");
    // Type 0 with swap 0 is the host's listening role, the only role that writes start and stop
    // records. The empty regex accepts any stderr; only exit code 0 is required.
    EXPECT_EXIT(
        {
          setSystemLogPathsForTest(logPath.c_str(), dir.file("console").c_str());
          setConnectorType(0);
          setSwapTransportRole(0);
          setStartSysLogMask(c.startMask);
          setStopSysLogMask(c.stopMask);
          setListenSocket(listener);
          setShutdownFlag(1); // the accept loop ends at its first wake-up
          const int client = connectLocal(port);
          doListenMode();
          ::close(client);
          ::_exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    ::close(listener);
    std::vector<std::string> records;
    char record[2048];
    // A zero timeout drains only the datagrams already queued and stops at the first empty poll.
    for (pollfd p{logFd, POLLIN, 0}; ::poll(&p, 1, 0) == 1;) {
      // Each recv returns one whole datagram, so each entry is one record.
      const ssize_t n = ::recv(logFd, record, sizeof record, 0);
      ASSERT_GT(n, 0);
      records.emplace_back(record, size_t(n));
    }
    ::close(logFd);
    int starts = 0, stops = 0;
    for (size_t i = 0; i < records.size(); ++i) {
      SCOPED_TRACE(records[i]);
      // The "]: " anchors the text just after the bracketed process tag that precedes it.
      const bool start =
          records[i].find("]: Starting Orvanta Unattended Kestil on ") != std::string::npos;
      const bool stop =
          records[i].find("]: Stopping Orvanta Unattended Kestil on ") != std::string::npos;
      EXPECT_TRUE(start || stop);
      // Priority 29 is facility daemon (3 × 8 = 24) plus severity notice (5).
      EXPECT_EQ(records[i].rfind("<29>", 0), 0u) << "daemon facility, notice";
      // Every start record comes before every stop record.
      EXPECT_FALSE(start && stops > 0);
      starts += start;
      stops += stop;
    }
    EXPECT_EQ(starts, c.wantStarts);
    EXPECT_EQ(stops, c.wantStops);
  }
}

// Only SSL_ERROR_NONE, SSL_ERROR_SYSCALL and SSL_ERROR_ZERO_RETURN get worded causes. Any other
// class is printed as its SSL_get_error number, and its errno is not shown, as the EAGAIN case
// shows. Only the system-call text includes errno with its strerror text.
TEST(ListenTransportTest, HandshakeFailureTexts) {
  struct Case {
    int cls, err;
    const char *text;
  };
  const Case cases[] = {
      {SSL_ERROR_NONE, 0,
       "Failed ssl connection setup and hand-shake (SSL_accept) due to I/O operation completed, "
       "SSL_ERROR_NONE."},
      {SSL_ERROR_SYSCALL, ECONNRESET,
       "Failed ssl connection setup and hand-shake (SSL_accept) due to System call error, "
       "errno=104 [Connection reset by peer], SSL_ERROR_SYSCALL."},
      {SSL_ERROR_ZERO_RETURN, 0,
       "Failed ssl connection setup and hand-shake (SSL_accept) due to connection closed cleanly, "
       "SSL_ERROR_ZERO_RETURN."},
      {SSL_ERROR_WANT_READ, EAGAIN,
       "Failed ssl connection setup and hand-shake (SSL_accept) due to SSL_get_error=2."},
      {SSL_ERROR_SSL, 0,
       "Failed ssl connection setup and hand-shake (SSL_accept) due to SSL_get_error=1."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.cls);
    char text[1024];
    formatHandshakeFailure(c.cls, c.err, text, sizeof text);
    EXPECT_STREQ(text, c.text);
  }
}

// A peer that closes mid-handshake: the library's "unexpected eof" counts as
// the system-call class with errno 0 and an empty queue (the quiet case); a
// peer that sends garbage stays a protocol error.
TEST(ListenTransportTest, UnexpectedEofCountsAsPeerGone) {
  TempDir dir;
  // The TLS settings point into the temp directory before the shared TLS state is set up, so the
  // context loads its keys from there.
  pointTLSSettingsAt(dir);
  initSharedTLS();
  SSL_CTX *ctx = newSSLContextWithCiphers();
  // The context must accept its keys before any handshake can run.
  ASSERT_EQ(setSSLContextKeysAndVerify(ctx, 1, 0), 1);
  struct Case {
    const char *name;
    std::string bytes;
    int cls;
    bool queueEmpty;
  };
  const Case cases[] = {
      {"close at once", "", SSL_ERROR_SYSCALL, true},
      {"part of a record, then close", std::string("\x16\x03\x01\x00\xc8\x01", 6),
       SSL_ERROR_SYSCALL, true},
      {"plain text", "GET / HTTP/1.0\r\n\r\n", SSL_ERROR_SSL, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SSL *ssl = SSL_new(ctx);
    // The server reads exactly these bytes and nothing more.
    BIO *in = BIO_new_mem_buf(c.bytes.data(), static_cast<int>(c.bytes.size()));
    BIO_set_mem_eof_return(in, 0); // the end of the bytes is the peer's close
    // Whatever the server answers collects in this memory BIO. SSL_set_bio hands both BIOs to ssl,
    // so SSL_free releases them.
    BIO *out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    // errno is cleared so a value left over from earlier calls cannot pass for the handshake's
    // own.
    errno = 0;
    int r = SSL_accept(ssl);
    ASSERT_LE(r, 0);
    // The 77 seed shows that classifySSLFailure actually writes 0 rather than leaving the value
    // untouched.
    int savedErrno = 77;
    EXPECT_EQ(classifySSLFailure(ssl, r, &savedErrno), c.cls);
    if (c.cls == SSL_ERROR_SYSCALL) {
      EXPECT_EQ(savedErrno, 0);
    }
    // An empty error queue marks the quiet peer-gone case. The queue is then cleared so the next
    // case starts empty.
    EXPECT_EQ(ERR_peek_error() == 0, c.queueEmpty);
    ERR_clear_error();
    SSL_free(ssl);
  }
  SSL_CTX_free(ctx);
}

} // namespace
