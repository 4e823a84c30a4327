// Tests of the IPC message catalogue and the service-control operations: the
// exact bytes every sender puts on the wire (read by a raw daemon on a
// loopback socket), the defaults and required texts, texts cut to fit, the
// failure entries, and the stop message that drops its target.
#include "utils/messaging/ipc_messages.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/ipc_fixtures.h"
#include "utils/common/error_log.h"
#include "utils/common/identity.h"
#include "utils/common/sockets.h"
#include "utils/messaging/daemon_ctrl.h"
#include "utils/messaging/ipc_notices.h"
#include "utils/messaging/service_control.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Big-endian bytes, most significant first. be32(5900) gives 00 00 17 0C, since 5900 is 0x170C.
Bytes be32(uint32_t v) {
  return {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
          static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
}

// A text as it travels: its characters followed by a NUL, so a null or empty text still takes one
// byte.
Bytes text(const std::string &s) {
  Bytes b(s.begin(), s.end());
  b.push_back(0);
  return b;
}

// A whole packet: head (type, payload length, params) and payload.
Bytes packet(uint32_t type, int32_t p1, int32_t p2, std::initializer_list<Bytes> parts) {
  // The parts are joined into one payload. The 16-byte head follows as four big-endian words:
  // type, payload length, p1, p2. For example, packet(8, -1, -1, {}) is 16 bytes with length 0 and
  // p1 and p2 as FF FF FF FF.
  Bytes payload;
  for (const auto &p : parts)
    payload.insert(payload.end(), p.begin(), p.end());
  Bytes out;
  for (uint32_t w : {type, uint32_t(payload.size()), uint32_t(p1), uint32_t(p2)}) {
    Bytes b = be32(w);
    out.insert(out.end(), b.begin(), b.end());
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Repeats poll and recv until exactly n bytes have arrived. It returns false on a poll timeout, an
// error, or a peer that closed (recv returns 0), and the caller then drops the connection.
bool readExactly(int fd, unsigned char *into, size_t n, int timeoutMs) {
  size_t got = 0;
  while (got < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1)
      return false;
    ssize_t r = ::recv(fd, into + got, n - got, 0);
    if (r <= 0)
      return false;
    got += size_t(r);
  }
  return true;
}

// A daemon that speaks the ident exchange and then keeps every message it
// receives as raw wire bytes. It serves one connection at a time and counts
// the connections it accepted.
class RawDaemon {
public:
  // Listens on a free loopback port and writes <name>_ctrl.port into the directory before the
  // thread starts, so any sender that resolves the name reaches this listener.
  explicit RawDaemon(const TempDir &dir, const char *name) : name_(name) {
    listener_ = listenOnLoopback(&port_);
    writeFileText(dir.file(std::string(name) + "_ctrl.port"), std::to_string(port_));
    thread_ = std::thread([this] { run(); });
  }
  // Sets the stop flag and joins. The thread notices the flag within one 50 ms poll.
  ~RawDaemon() {
    stop_ = true;
    thread_.join();
    closeFd(listener_);
  }
  // Waits up to timeoutMs for a message and hands out the oldest one first, so messages come back
  // in arrival order. Returns false on timeout and leaves out untouched.
  bool next(Bytes *out, int timeoutMs) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                      [this] { return !queue_.empty(); }))
      return false;
    *out = queue_.front();
    queue_.pop_front();
    return true;
  }
  int accepts() const { return accepts_.load(); }

private:
  // Serves a single connection at a time. When there is none, only the listener is polled. A new
  // connection closes the previous one and must pass the ident exchange before its messages are
  // read.
  void run() {
    int conn = -1;
    while (!stop_) {
      pollfd fds[2] = {{listener_, POLLIN, 0}, {conn, POLLIN, 0}};
      if (::poll(fds, conn == -1 ? 1 : 2, 50) <= 0)
        continue;
      if (fds[0].revents & POLLIN) {
        closeFd(conn);
        conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn != -1 && !identify(conn))
          closeFd(conn);
        // Counts every accept attempt, including one that failed or whose ident exchange was
        // refused.
        accepts_++;
        continue;
      }
      // POLLHUP is handled too: a closed peer makes the read fail, and the connection is reset to
      // -1.
      if (conn != -1 && (fds[1].revents & (POLLIN | POLLHUP))) {
        Bytes msg(16);
        if (!readExactly(conn, msg.data(), 16, 2000)) {
          closeFd(conn);
          conn = -1;
          continue;
        }
        // The payload length is bytes 4 to 7 of the head, read big-endian like every head word.
        uint32_t length = uint32_t(msg[4]) << 24 | uint32_t(msg[5]) << 16 | uint32_t(msg[6]) << 8 |
                          uint32_t(msg[7]);
        // A length above 4096 ends the connection instead of growing the buffer for it.
        if (length > 4096) {
          closeFd(conn);
          conn = -1;
          continue;
        }
        msg.resize(16 + length);
        if (length > 0 && !readExactly(conn, msg.data() + 16, length, 2000)) {
          closeFd(conn);
          conn = -1;
          continue;
        }
        // Queues the whole packet, head included, under the mutex and wakes next().
        std::lock_guard lock(mutex_);
        queue_.push_back(msg);
        cv_.notify_all();
      }
    }
    closeFd(conn);
  }
  bool identify(int fd) {
    IPCPacketRec mine;
    const char *texts[] = {name_, "127.0.0.1"};
    const int32_t ints[] = {int32_t(::getpid()), int32_t(port_)};
    if (!buildIPCMessage(mine, IPC_IDENT, -1, -1, ints, texts) ||
        !sendIPCPacket(fd, &mine.head, mine.payload.data()))
      return false;
    IPCPacketRec theirs;
    return recvIPCPacket(fd, &theirs.head, theirs.payload.data(), kIPCPayloadCapacity) == 1 &&
           theirs.head.type == IPC_IDENT;
  }

  const char *name_;
  unsigned short port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepts_{0};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Bytes> queue_;
};

class IpcMessagesTest : public testing::Test {
protected:
  // Every test runs as the client "MessageTester", with listening off (third argument 0).
  void SetUp() override {
    logToDir(dir);
    setDebugMode(0);
    setIPCControlDir(dir.path().c_str(), dir.path().size() + 1);
    setIPCTimeoutMs(2000);
    ASSERT_EQ(initStreamIPC(0, "MessageTester", 0), 1);
  }
  void TearDown() override {
    (void)endIPCNotices(0); // nothing one test posted reaches the next
    termStreamIPC();
    setDebugMode(0);
  }
  TempDir dir;
};

constexpr char kTarget[] = "Catcher";

// The eleven texts of a QEV activity message, one letter each, so their order is visible on the
// wire.
const QEVActivityTexts kElevenTexts = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"};

struct SenderCase {
  const char *label;
  std::function<int()> send;
  Bytes want;
};

std::vector<SenderCase> senderCases() {
  const uint32_t lo = 0x7F000001;
  // lo is the loopback address as a number, sent as a plain big-endian word. The expected packets
  // also fix which arguments fill p1 and p2. For example, QEVSessionPort, QEVInfo and AccessStyle
  // repeat their single number in both, and NewUser sends p1 -1 with the id in p2.
  return {
      {"NewUser", [] { return sendIPCMessageNewUser(kTarget, "alice", 7); },
       packet(3, -1, 7, {be32(7), text("alice")})},
      {"ConnCount", [] { return sendIPCMessageConnCount(kTarget, 3, 2); },
       packet(4, 3, 2, {be32(3), be32(2)})},
      {"NewSession given",
       [] {
         // The four ints come first, then the three texts in argument order.
         return sendIPCMessageNewSession(kTarget, "10.0.0.1", "10.0.0.2", "10.0.0.3", 1, 2, 3, 4);
       },
       packet(5, 1, 2,
              {be32(1), be32(2), be32(3), be32(4), text("10.0.0.1"), text("10.0.0.2"),
               text("10.0.0.3")})},
      {"NewSession defaults",
       [] { return sendIPCMessageNewSession(kTarget, nullptr, nullptr, nullptr, 9, 8, 7, 6); },
       packet(5, 9, 8,
              {be32(9), be32(8), be32(7), be32(6), text("127.0.0.1"), text("0.0.0.0"),
               text("0.0.0.0")})},
      {"NewHelpRequest",
       [] {
         // The null fifth text travels as an empty text, just its NUL. p1 and p2 carry the first
         // and third ints, 11 and 13.
         return sendIPCMessageNewHelpRequest(kTarget, "sup", "two", "desk", "desc", nullptr, "six",
                                             11, 12, 13, 14);
       },
       packet(6, 11, 13,
              {be32(11), be32(12), be32(13), be32(14), text("sup"), text("two"), text("desk"),
               text("desc"), text(""), text("six")})},
      {"QEVSessionPort", [] { return sendIPCMessageQEVSessionPort(kTarget, "127.0.0.1", 5900); },
       packet(7, 5900, 5900, {be32(5900), text("127.0.0.1")})},
      {"ReloadConfig", [] { return sendIPCMessageReloadConfig(kTarget); }, packet(8, -1, -1, {})},
      {"ShowHelpDiag", [] { return sendIPCMessageShowHelpDiag(kTarget); }, packet(9, -1, -1, {})},
      {"ServiceActivity",
       [] {
         // The activity type 401 and the port 6800 fill p1 and p2. The stamp and the three texts
         // follow the two ints.
         return sendIPCMessageServiceActivity(kTarget, "2026-01-02 03:04:05", "h", "s", "t", 401,
                                              6800);
       },
       packet(
           11, 401, 6800,
           {be32(401), be32(6800), text("2026-01-02 03:04:05"), text("h"), text("s"), text("t")})},
      {"QEVActivity", [] { return sendIPCMessageQEVActivity(kTarget, "T", kElevenTexts, 5, 6, 7); },
       packet(12, 5, 5,
              {be32(5), be32(6), be32(7), text("T"), text("a"), text("b"), text("c"), text("d"),
               text("e"), text("f"), text("g"), text("h"), text("i"), text("j"), text("k")})},
      {"AgentDBUpdate",
       [] { return sendIPCMessageAgentDBUpdate(kTarget, "x", nullptr, "z", 2, 99); },
       packet(13, 2, 99, {be32(2), be32(99), text("x"), text(""), text("z")})},
      {"QEVInfo", [] { return sendIPCMessageQEVInfo(kTarget, "info", 42); },
       packet(14, 42, 42, {be32(42), text("info")})},
      {"RotateErrorLog", [] { return sendIPCMessageRotateErrorLog(kTarget); },
       packet(15, -1, -1, {})},
      {"RotateActivityLog", [] { return sendIPCMessageRotateActivityLog(kTarget); },
       packet(16, -1, -1, {})},
      {"ResetErrorLog", [] { return sendIPCMessageResetErrorLog(kTarget); },
       packet(17, -1, -1, {})},
      {"GlobalServPort", [lo] { return sendIPCMessageGlobalServPort(kTarget, 2, 5961, lo); },
       packet(22, 2, 5961, {be32(2), be32(5961), be32(lo)})},
      {"RemoteUserMsg",
       [] { return sendIPCMessageRemoteUserMsg(kTarget, "Title", "Body", 6801, 3); },
       packet(23, 6801, 6801, {be32(6801), be32(3), text("Title"), text("Body")})},
      {"AccessStyle", [] { return sendIPCMessageAccessStyle(kTarget, -2); },
       packet(24, -2, -2, {be32(uint32_t(-2))})},
      {"DataDump", [] { return sendIPCMessageDataDump(kTarget, 0x10, 0x20); },
       packet(25, 0x10, 0x10, {be32(0x10), be32(0x20)})},
      {"StartAutomation", [] { return sendIPCMessageStartAutomation(kTarget); },
       packet(26, -1, -1, {})},
      // The stop message last: it drops the connection.
      {"Shutdown", [] { return sendIPCMessageShutdown(kTarget); }, packet(10, -1, -1, {})},
  };
}

} // namespace

TEST_F(IpcMessagesTest, EverySenderPutsItsLayoutOnTheWire) {
  RawDaemon daemon(dir, kTarget);
  // Cases run in order with the shutdown last, so every earlier message travels over the first
  // connection.
  for (const auto &c : senderCases()) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.send(), 1);
    Bytes got;
    ASSERT_TRUE(daemon.next(&got, 3000));
    EXPECT_EQ(got, c.want);
  }
  // The client kept and reused its connection for all messages: there was a single accept.
  EXPECT_EQ(daemon.accepts(), 1) << "one connection carried every message";
}

// The same messages as the command lines of the stand-in daemon's send mode
// ("-" is a null text), by the label of their case above.
const std::map<std::string, std::vector<std::string>> kStandinWords = {
    {"NewUser", {"newUser", "alice", "7"}},
    {"ConnCount", {"connCount", "3", "2"}},
    {"NewSession given", {"newSession", "10.0.0.1", "10.0.0.2", "10.0.0.3", "1", "2", "3", "4"}},
    {"NewSession defaults", {"newSession", "-", "-", "-", "9", "8", "7", "6"}},
    {"NewHelpRequest",
     {"newHelpRequest", "sup", "two", "desk", "desc", "-", "six", "11", "12", "13", "14"}},
    {"QEVSessionPort", {"qevSessionPort", "127.0.0.1", "5900"}},
    {"ReloadConfig", {"reloadConfig"}},
    {"ShowHelpDiag", {"showHelpDiag"}},
    {"ServiceActivity", {"serviceActivity", "2026-01-02 03:04:05", "h", "s", "t", "401", "6800"}},
    {"QEVActivity",
     {"qevActivity", "T", "a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "5", "6", "7"}},
    {"AgentDBUpdate", {"agentDBUpdate", "x", "-", "z", "2", "99"}},
    {"QEVInfo", {"qevInfo", "info", "42"}},
    {"RotateErrorLog", {"rotateErrorLog"}},
    {"RotateActivityLog", {"rotateActivityLog"}},
    {"ResetErrorLog", {"resetErrorLog"}},
    {"GlobalServPort", {"globalServPort", "2", "5961", "127.0.0.1"}},
    {"RemoteUserMsg", {"remoteUserMsg", "Title", "Body", "6801", "3"}},
    {"AccessStyle", {"accessStyle", "-2"}},
    {"DataDump", {"dataDump", "16", "32"}},
    {"StartAutomation", {"startAutomation"}},
    {"Shutdown", {"shutdown"}},
};

TEST_F(IpcMessagesTest, StandinSendsTheWholeCatalogue) {
  RawDaemon daemon(dir, kTarget);
  for (const auto &c : senderCases()) {
    SCOPED_TRACE(c.label);
    auto words = kStandinWords.find(c.label);
    ASSERT_NE(words, kStandinWords.end()) << "the stand-in cannot send this message";
    // The helper runs as "StandinSender" in send mode. The message words from the table follow the
    // target name.
    std::vector<std::string> argv = {standinPath("ipc_daemon_standin"),
                                     "--name",
                                     "StandinSender",
                                     "--dir",
                                     dir.path(),
                                     "--send",
                                     kTarget};
    argv.insert(argv.end(), words->second.begin(), words->second.end());
    ChildProcess sender;
    ASSERT_TRUE(sender.start(argv));
    // Each helper must exit with status 0 after sending, and the daemon must then have received
    // exactly the bytes the in-process sender produced.
    EXPECT_EQ(sender.wait(5000), 0);
    Bytes got;
    ASSERT_TRUE(daemon.next(&got, 3000));
    EXPECT_EQ(got, c.want);
  }
  // Words that make no message are refused without sending.
  ChildProcess wrong;
  ASSERT_TRUE(wrong.start({standinPath("ipc_daemon_standin"), "--name", "StandinSender", "--dir",
                           dir.path(), "--send", kTarget, "connCount", "1"}));
  // connCount needs two numbers. With one, the helper exits with code 2 and sends nothing.
  EXPECT_EQ(WEXITSTATUS(wrong.wait(5000)), 2);
}

TEST_F(IpcMessagesTest, MissingNamesAndRequiredTextsSendNothing) {
  RawDaemon daemon(dir, kTarget);
  const std::pair<const char *, std::function<int()>> refused[] = {
      {"null name", [] { return sendIPCMessageReloadConfig(nullptr); }},
      {"null name with texts", [] { return sendIPCMessageQEVInfo(nullptr, "x", 1); }},
      {"user name", [] { return sendIPCMessageNewUser(kTarget, nullptr, 1); }},
      {"interface", [] { return sendIPCMessageQEVSessionPort(kTarget, nullptr, 5900); }},
      {"title", [] { return sendIPCMessageRemoteUserMsg(kTarget, nullptr, "t", 1, 1); }},
      {"text", [] { return sendIPCMessageRemoteUserMsg(kTarget, "t", nullptr, 1, 1); }},
  };
  for (const auto &[label, send] : refused) {
    SCOPED_TRACE(label);
    // Each call returns 0 because a name or a required text is missing.
    EXPECT_EQ(send(), 0);
  }
  // The next message that arrives is the first one sent after them.
  ASSERT_EQ(sendIPCMessageAccessStyle(kTarget, 5), 1);
  Bytes got;
  ASSERT_TRUE(daemon.next(&got, 3000));
  EXPECT_EQ(got, packet(24, 5, 5, {be32(5)}));
  // -10017 is the entry a failed delivery writes, as the failed-delivery test shows. Refusals must
  // not write it.
  EXPECT_EQ(readLog(dir).find("-10017"), std::string::npos) << "refusals are not failures";
}

TEST_F(IpcMessagesTest, NullTimeStampIsNow) {
  RawDaemon daemon(dir, kTarget);
  ASSERT_EQ(sendIPCMessageServiceActivity(kTarget, nullptr, "a", "b", "c", 1, 2), 1);
  Bytes got;
  ASSERT_TRUE(daemon.next(&got, 3000));
  // The head is 16 bytes and the two ints take 8 more, so the 19-character stamp starts at offset
  // 24.
  ASSERT_GT(got.size(), size_t(16 + 8 + 19));
  // The stamp is read from offset 24 up to its NUL.
  std::string stamp(reinterpret_cast<const char *>(got.data() + 24));
  EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})")))
      << stamp;
  char now[32];
  getLocalDateTimeStr(now, sizeof now);
  struct tm a {
  }, b{};
  ASSERT_NE(strptime(stamp.c_str(), "%Y-%m-%d %H:%M:%S", &a), nullptr);
  ASSERT_NE(strptime(now, "%Y-%m-%d %H:%M:%S", &b), nullptr);
  // -1 lets mktime decide daylight saving for both times, so a DST flag left by strptime cannot
  // skew the difference.
  a.tm_isdst = b.tm_isdst = -1;
  // The generated stamp must be within 2 s of the local time read just after it.
  EXPECT_LE(std::abs(std::difftime(std::mktime(&b), std::mktime(&a))), 2.0);
}

TEST_F(IpcMessagesTest, TextsThatDoNotFitAreCutFromTheLast) {
  // 8 integer bytes leave 1226 for the texts: the stamp and the second text
  // stay whole, the third keeps what remains, the fourth only its NUL.
  const std::string stamp = "2026-01-02 03:04:05";
  const std::string big(1000, 'x');
  RawDaemon daemon(dir, kTarget);
  ASSERT_EQ(sendIPCMessageServiceActivity(kTarget, stamp.c_str(), big.c_str(), big.c_str(),
                                          big.c_str(), 1, 2),
            1);
  Bytes got;
  ASSERT_TRUE(daemon.next(&got, 3000));
  // 1226 − 20 for the stamp − 1001 for the second text − 1 for the third's NUL − 1 for the
  // fourth's NUL leaves 203 'x' characters for the third text.
  const size_t third = 1226 - (stamp.size() + 1) - (big.size() + 1) - 1 - 1;
  EXPECT_EQ(got, packet(11, 1, 2,
                        {be32(1), be32(2), text(stamp), text(big), text(std::string(third, 'x')),
                         text("")}));
  // The cut packet fills exactly kIPCPacketSize: 16 head bytes, 8 int bytes and 1226 text bytes.
  EXPECT_EQ(got.size(), size_t(kIPCPacketSize));

  // Twelve long texts: each keeps its place and its NUL.
  IPCPacketRec p;
  const std::string huge(5000, 'y');
  std::vector<const char *> texts(12, huge.c_str());
  const int32_t ints[3] = {1, 2, 3};
  int cut = 0;
  // cut receives the number of bytes left out. The call still succeeds with 1.
  ASSERT_EQ(buildIPCMessage(p, IPC_QEV_ACTIVITY, 1, 1, ints, texts, &cut), 1);
  EXPECT_EQ(p.head.length, kIPCPayloadCapacity);
  // Twelve 5000-character texts with their NULs take 60012 bytes. With the 12 int bytes that makes
  // 60024, and everything beyond the capacity is left out.
  EXPECT_EQ(cut, int(12 * 5001 + 12 - kIPCPayloadCapacity));
  const char *why = nullptr;
  // The cut packet must still pass the structural check, and why names the failure if it does not.
  EXPECT_EQ(checkIPCPacket(p.head, p.payload.data(), &why), 1) << why;
  // With the 1234-byte payload capacity this assumes, the first text keeps 1234 − 12 int bytes −
  // 12 NULs = 1210 characters. The other eleven are reduced to their NULs.
  EXPECT_EQ(std::strlen(getIPCPacketString(p.head, p.payload.data(), 0)), size_t(1234 - 12 - 12));
  for (int i = 1; i < 12; ++i)
    EXPECT_STREQ(getIPCPacketString(p.head, p.payload.data(), i), "");
}

TEST_F(IpcMessagesTest, FailedDeliveryLogsTheSendersOwnText) {
  setIPCTimeoutMs(500);
  // Holds a loopback port that accepts no connection. The port file points there, so every send
  // fails to connect, each within the shorter 500 ms timeout.
  HeldPort nobody(SOCK_STREAM, kLoopbackAddressNum); // refuses, and no other test takes it
  const uint16_t port = nobody.port;
  ASSERT_TRUE(writeFileText(dir.file("Nobody_ctrl.port"), std::to_string(port)));
  const char *n = "Nobody";
  const struct {
    std::function<int()> send;
    const char *entry;
  } cases[] = {
      {[n] { return sendIPCMessageNewUser(n, "bob", 1); },
       "sendIPCMessageNewUser:Could not send new user packet to Nobody for user bob."},
      {[n] { return sendIPCMessageConnCount(n, 2, 1); },
       "sendIPCMessageConnCount:Could not send connection count packet to Nobody with new=2 and "
       "old=1."},
      {[n] { return sendIPCMessageNewSession(n, nullptr, nullptr, nullptr, 3, 4, 0, 0); },
       "sendIPCMessageNewSession:Could not send new session packet to Nobody with "
       "interface:127.0.0.1 command=3 proxy=4."},
      {[n] {
         return sendIPCMessageNewHelpRequest(n, "s1", "s2", "s3", "s4", "s5", "s6", 1, 2, 3, 4);
       },
       "sendIPCMessageNewHelpRequest:Could not send help request packet to Nobody with "
       "supportUser:s1 desktopUser:s3 description:s4."},
      {[n] { return sendIPCMessageQEVSessionPort(n, "127.0.0.1", 5900); },
       "sendIPCMessageQEVSessionPort:Could not send QEV session port packet to Nobody for "
       "interface 127.0.0.1."},
      {[n] { return sendIPCMessageReloadConfig(n); },
       "sendIPCMessageReloadConfig:Could not send reload configuration packet to Nobody."},
      {[n] { return sendIPCMessageShowHelpDiag(n); },
       "sendIPCMessageShowHelpDiag:Could not send show help dialog packet to Nobody."},
      {[n] { return sendIPCMessageShutdown(n); },
       "sendIPCMessageShutdown:Could not send shutdown packet to Nobody."},
      {[n] { return sendIPCMessageServiceActivity(n, "T", "a", "b", "c", 401, 6800); },
       "sendIPCMessageServiceActivity:Could not send Orvanta Unattended Kestil activity packet to "
       "Nobody with connCmdPort=6800 activityType=401."},
      {[n] { return sendIPCMessageQEVActivity(n, "T0", kElevenTexts, 12, 0, 0); },
       "sendIPCMessageQEVActivity:Could not send Orvanta Dumaren activity packet to Nobody with "
       "time stamp:T0 activityType=12."},
      {[n] { return sendIPCMessageAgentDBUpdate(n, "a", "b", "c", 5, 6); },
       "sendIPCMessageAgentDBUpdate:Could not send agent DB update packet to Nobody with type=5 "
       "and session=6."},
      {[n] { return sendIPCMessageQEVInfo(n, "i", 77); },
       "sendIPCMessageQEVInfo:Could not send Orvanta Dumaren Info packet to Nobody with "
       "session=77."},
      {[n] { return sendIPCMessageRotateErrorLog(n); },
       "sendIPCMessageRotateErrorLog:Could not send rotate error log packet to Nobody."},
      {[n] { return sendIPCMessageRotateActivityLog(n); },
       "sendIPCMessageRotateActivityLog:Could not send rotate activity log packet to Nobody."},
      {[n] { return sendIPCMessageResetErrorLog(n); },
       "sendIPCMessageResetErrorLog:Could not send reset error log packet to Nobody."},
      {[n] { return sendIPCMessageGlobalServPort(n, 2, 5961, 0x7F000001); },
       "sendIPCMessageGlobalServPort:Could not send global service port packet to Nobody with "
       "serviceId=2 portNumber=5961 hostInterface=7f000001."},
      {[n] { return sendIPCMessageRemoteUserMsg(n, "Tt", "x", 1, 1); },
       "sendIPCMessageRemoteUserMsg:Could not send remote user message packet to Nobody with "
       "title [Tt]."},
      {[n] { return sendIPCMessageAccessStyle(n, 3); },
       "sendIPCMessageAccessStyle:Could not send access style packet to Nobody with style 3."},
      {[n] { return sendIPCMessageDataDump(n, 0xab, 0xcd); },
       "sendIPCMessageDataDump:Could not send data dump packet to Nobody with typeOfData=ab, "
       "destType=cd."},
      {[n] { return sendIPCMessageStartAutomation(n); },
       "sendIPCMessageStartAutomation:Could not send start automation packet to Nobody."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(c.send(), 0);
    // Every failure writes "Error -10017:" followed by the sender's own text and a newline. The
    // texts show numbers in hex for GlobalServPort and DataDump, and the title in brackets for
    // RemoteUserMsg.
    EXPECT_NE(readLog(dir).find(std::string("Error -10017:") + c.entry + "\n"), std::string::npos);
  }
}

TEST_F(IpcMessagesTest, StopDropsTheTargetSoTheNextMessageConnectsAnew) {
  RawDaemon daemon(dir, kTarget);
  ASSERT_EQ(sendIPCMessageReloadConfig(kTarget), 1);
  Bytes got;
  ASSERT_TRUE(daemon.next(&got, 3000));
  ASSERT_NE(findDaemonCtrlRec(kTarget), nullptr);
  // HaltService returns 0 once the stop message has gone out.
  EXPECT_EQ(HaltService(kTarget), 0);
  ASSERT_TRUE(daemon.next(&got, 3000));
  EXPECT_EQ(got, packet(10, -1, -1, {}));
  // After a stop, the target's record leaves the table.
  EXPECT_EQ(findDaemonCtrlRec(kTarget), nullptr);
  EXPECT_EQ(daemon.accepts(), 1);
  EXPECT_EQ(NotifyServiceReloadConfig(kTarget), 0);
  ASSERT_TRUE(daemon.next(&got, 3000));
  EXPECT_EQ(got, packet(8, -1, -1, {}));
  // With the record gone, the reload opened a second connection.
  EXPECT_EQ(daemon.accepts(), 2);

  // A listening process that stops itself keeps its own record in the
  // table: only its connection goes, and the next message to the own name
  // opens a new one.
  termStreamIPC();
  setIPCListenPort(freeLoopbackPort());
  // Restarts as a listening process under a free port, so that the own name resolves to this
  // process.
  ASSERT_EQ(initStreamIPC(0, "SelfStopper", 1), 1);
  DaemonCtrlRec *own = getOwnDaemonCtrlRec();
  ASSERT_EQ(sendIPCMessageShutdown("SelfStopper"), 1);
  EXPECT_EQ(findDaemonCtrlRec("SelfStopper"), own) << "the own record stays";
  // The own record remains, but its connection is closed and its socket set to -1.
  EXPECT_EQ(own->socket, -1);
  EXPECT_EQ(sendIPCMessageReloadConfig("SelfStopper"), 1);
  EXPECT_EQ(findDaemonCtrlRec("SelfStopper"), own);
  // The next message to the own name opened a new connection on the same record.
  EXPECT_NE(own->socket, -1);
}

TEST_F(IpcMessagesTest, ServiceOperationsPassArgumentsOnAndReturnZero) {
  RawDaemon daemon(dir, kTarget);
  char user[255] = {};
  // NotifyServiceNewUser sends the local user name, and -1 where sendIPCMessageNewUser puts the id
  // (p2 and the first int).
  getLocalUserName(user, sizeof user);
  const struct {
    const char *label;
    std::function<int()> call;
    Bytes want;
  } cases[] = {
      {"NewUser", [] { return NotifyServiceNewUser(kTarget); },
       packet(3, -1, -1, {be32(uint32_t(-1)), text(user)})},
      {"ConnCount", [] { return NotifyServiceConnCount(kTarget, 1, 0); },
       packet(4, 1, 0, {be32(1), be32(0)})},
      {"NewSession", [] { return NotifyServiceNewSession(kTarget, "a", "b", "c", 1, 2, 3, 4); },
       packet(5, 1, 2, {be32(1), be32(2), be32(3), be32(4), text("a"), text("b"), text("c")})},
      {"NextQEVSessionPort",
       [] { return NotifyServiceNextQEVSessionPort(kTarget, "127.0.0.1", 40000); },
       packet(7, 40000, 40000, {be32(40000), text("127.0.0.1")})},
      {"AgentActivity",
       [] { return NotifyServiceAgentActivity(kTarget, "T", "h", "s", "t", 1, 2); },
       packet(11, 1, 2, {be32(1), be32(2), text("T"), text("h"), text("s"), text("t")})},
      {"QEVActivity", [] { return NotifyServiceQEVActivity(kTarget, "T", kElevenTexts, 1, 2, 3); },
       packet(12, 1, 1,
              {be32(1), be32(2), be32(3), text("T"), text("a"), text("b"), text("c"), text("d"),
               text("e"), text("f"), text("g"), text("h"), text("i"), text("j"), text("k")})},
      {"AgentDBUpdate", [] { return NotifyServiceAgentDBUpdate(kTarget, "a", "b", "c", 1, 2); },
       packet(13, 1, 2, {be32(1), be32(2), text("a"), text("b"), text("c")})},
      {"QEVInfo", [] { return NotifyServiceQEVInfo(kTarget, "s", 9); },
       packet(14, 9, 9, {be32(9), text("s")})},
      {"DataDump", [] { return NotifyServiceDataDump(kTarget, 1, 2); },
       packet(25, 1, 1, {be32(1), be32(2)})},
      {"ShowHelpDiag", [] { return NotifyServiceShowHelpDiag(kTarget); }, packet(9, -1, -1, {})},
      {"RotateErrorLog", [] { return NotifyServiceRotateErrorLog(kTarget); },
       packet(15, -1, -1, {})},
      {"RotateActivityLog", [] { return NotifyServiceRotateActivityLog(kTarget); },
       packet(16, -1, -1, {})},
      {"ResetErrorLog", [] { return NotifyServiceResetErrorLog(kTarget); }, packet(17, -1, -1, {})},
      {"StartAutomation", [] { return NotifyServiceStartAutomation(kTarget); },
       packet(26, -1, -1, {})},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    // Each operation returns 0 after its message went out, and the daemon must receive the bytes
    // listed.
    EXPECT_EQ(c.call(), 0);
    Bytes got;
    ASSERT_TRUE(daemon.next(&got, 3000));
    EXPECT_EQ(got, c.want);
  }
  // And 0 when nothing runs under the name, with the failure in the log.
  setIPCTimeoutMs(500);
  HeldPort gone(SOCK_STREAM, kLoopbackAddressNum);
  ASSERT_TRUE(writeFileText(dir.file("Gone_ctrl.port"), std::to_string(gone.port)));
  // A failed delivery also returns 0. Only the log entry checked below shows the failure.
  EXPECT_EQ(HaltService("Gone"), 0);
  EXPECT_EQ(NotifyServiceReloadConfig("Gone"), 0);
  EXPECT_NE(readLog(dir).find("Error -10017:sendIPCMessageShutdown:Could not send shutdown packet "
                              "to Gone."),
            std::string::npos);
  // The port file alone does not make "Gone" count as a running service.
  EXPECT_EQ(isServiceRunning("Gone"), 0);
  // The fixture's client set-up opened no listener, so this process reports that it is not
  // listening.
  EXPECT_EQ(isIPCServiceListening(), 0);
}
