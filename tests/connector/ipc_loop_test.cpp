// Tests of the connector's IPC loop: what each message type does, the loop
// over the real transport with misbehaving peers, the stop from another
// process and the exit path's own stop, the engine's notices, and the actions
// that address running daemons (stand-in daemons in child processes).
#include "connector/peers/ipc_loop.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <future>
#include <gtest/gtest.h>
#include <malloc.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "connector/base/process_state.h"
#include "connector/base/service_table.h"
#include "connector/process/actions.h"
#include "support/ipc_fixtures.h"
#include "utils/common/error_log.h"
#include "utils/common/msg_codes.h"
#include "utils/common/sockets.h"
#include "utils/messaging/daemon_ctrl.h"
#include "utils/messaging/ipc_messages.h"
#include "utils/messaging/ipc_notices.h"
#include "utils/messaging/service_control.h"

namespace {

// What the fake actions saw, in order, one word or phrase per call.
std::mutex effectsMutex;
std::vector<std::string> effects;

void note(const std::string &what) {
  std::lock_guard lock(effectsMutex);
  effects.push_back(what);
}
std::vector<std::string> takeEffects() {
  std::lock_guard lock(effectsMutex);
  return std::exchange(effects, {});
}

void fakeReload() { note("reload"); }
void fakeSession(int id) { note("session " + std::to_string(id)); }
int fakeRotate() {
  note("rotate");
  return 1;
}
int fakeReopen() {
  note("reopen");
  return 1;
}
void fakePort(int id, int port, uint32_t host) {
  char text[64];
  std::snprintf(text, sizeof text, "port %d %d %x", id, port, host);
  note(text);
}
void fakeStop() { note("stop"); }

void installFakes() {
  ipcLoopActions() =
      IPCLoopActions{fakeReload, fakeSession, fakeRotate, fakeReopen, fakePort, fakeStop};
}

std::atomic<int> sleptMs{0};
void fakeSleep(int64_t ms) {
  sleptMs += static_cast<int>(ms);
  ::poll(nullptr, 0, ms > 0 ? 20 : 0);
}

using Bytes = std::vector<unsigned char>;

Bytes be32(uint32_t v) {
  return {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
          static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
}
Bytes head(uint32_t type, uint32_t length) {
  Bytes b;
  for (uint32_t w : {type, length, uint32_t(-1), uint32_t(-1)}) {
    Bytes x = be32(w);
    b.insert(b.end(), x.begin(), x.end());
  }
  return b;
}
Bytes concat(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes text(const char *s) { return Bytes(s, s + std::strlen(s) + 1); }
Bytes prefix(Bytes b, size_t n) {
  b.resize(n);
  return b;
}
bool sendRaw(int fd, const Bytes &b) {
  return ::send(fd, b.data(), b.size(), MSG_NOSIGNAL) == ssize_t(b.size());
}

class IpcLoopTest : public testing::Test {
protected:
  void SetUp() override {
    logToDir(dir);
    setDebugMode(0);
    setIPCControlDir(dir.path().c_str(), dir.path().size() + 1);
    setIPCTimeoutMs(400);
    resetIPCLoopForTests();
    installFakes();
    takeEffects();
  }
  void TearDown() override {
    (void)endIPCNotices(0); // nothing one test posted reaches the next
    termStreamIPC();
    if (loop_.joinable())
      loop_.join();
    resetIPCLoopForTests();
    setDebugMode(0);
  }
  void listenAs(const char *name) {
    setIPCListenPort(freeLoopbackPort());
    ASSERT_EQ(initStreamIPC(0, name, 1), 1);
    publishIPCControlFiles();
  }
  void startLoop() {
    loop_ = std::thread([] { ipcThreadEntry(nullptr); });
    for (int i = 0; i < 200 && isIPCLoopRunning() == 0; ++i)
      ::poll(nullptr, 0, 5);
    ASSERT_EQ(isIPCLoopRunning(), 1);
  }
  // Waits until the fake actions have seen n effects; returns them.
  std::vector<std::string> waitEffects(size_t n, int timeoutMs = 3000) {
    std::vector<std::string> seen;
    for (int waited = 0; waited < timeoutMs; waited += 5) {
      {
        std::lock_guard lock(effectsMutex);
        if (effects.size() >= n)
          break;
      }
      ::poll(nullptr, 0, 5);
    }
    return takeEffects();
  }
  bool loopEnds(int timeoutMs) {
    for (int waited = 0; waited < timeoutMs && isIPCLoopRunning() != 0; waited += 5)
      ::poll(nullptr, 0, 5);
    if (isIPCLoopRunning() != 0)
      return false;
    loop_.join();
    return true;
  }
  // A raw peer that has done the ident exchange with the listener.
  int identifiedPeer(const char *peerName) {
    int fd = connectToLoopback(getIPCListenPort());
    EXPECT_GE(fd, 0);
    IPCPacketRec mine;
    const int32_t ints[] = {4242, 1234};
    const char *texts[] = {peerName, "127.0.0.1"};
    EXPECT_EQ(buildIPCMessage(mine, IPC_IDENT, -1, -1, ints, texts), 1);
    EXPECT_EQ(sendIPCPacket(fd, &mine.head, mine.payload.data()), 1);
    IPCPacketRec theirs;
    EXPECT_EQ(recvIPCPacket(fd, &theirs.head, theirs.payload.data(), kIPCPayloadCapacity), 1);
    return fd;
  }

  TempDir dir;
  std::thread loop_;
};

// A message as the transport hands it over: integers in host order.
struct Message {
  IPCPacketRec packet;
  Message(uint32_t type, std::initializer_list<int32_t> ints,
          std::initializer_list<const char *> texts = {}) {
    std::vector<int32_t> i(ints);
    std::vector<const char *> t(texts);
    (void)buildIPCMessage(packet, type, -1, -1, i, t);
  }
};

} // namespace

TEST_F(IpcLoopTest, EachTypeHasItsEffectAndOnlyItsOwn) {
  struct Case {
    uint32_t type;
    std::vector<int32_t> ints;
    std::vector<const char *> texts;
    const char *effect; // "" for none
    IPCLoopStep step;
  };
  const Case cases[] = {
      {IPC_RELOAD_CONFIG, {}, {}, "reload", IPC_LOOP_GO_ON},
      {IPC_QEV_INFO, {42}, {"info"}, "session 42", IPC_LOOP_GO_ON},
      {IPC_ROTATE_ERROR_LOG, {}, {}, "rotate", IPC_LOOP_GO_ON},
      {IPC_RESET_ERROR_LOG, {}, {}, "reopen", IPC_LOOP_GO_ON},
      {IPC_GLOBAL_SERV_PORT, {2, 5961, 0x7F000001}, {}, "port 2 5961 7f000001", IPC_LOOP_GO_ON},
      {IPC_GLOBAL_SERV_PORT, {-1, 80, 0x0A000001}, {}, "port -1 80 a000001", IPC_LOOP_GO_ON},
      {IPC_ACCESS_STYLE, {3}, {}, "", IPC_LOOP_GO_ON},
      {IPC_NULL, {}, {}, "", IPC_LOOP_GO_ON},
      {IPC_IDENT, {1, 2}, {"n", "127.0.0.1"}, "", IPC_LOOP_GO_ON},
      {IPC_NEW_HELP_REQUEST, {1, 2, 3, 4}, {"a", "b", "c", "d", "e", "f"}, "", IPC_LOOP_GO_ON},
      {IPC_QEV_ACTIVITY,
       {1, 2, 3},
       {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"},
       "",
       IPC_LOOP_GO_ON},
      {IPC_AGENT_DB_UPDATE, {1, 2}, {"a", "b", "c"}, "", IPC_LOOP_GO_ON},
      {IPC_NEW_USER, {1}, {"u"}, "", IPC_LOOP_GO_ON},
      {IPC_CONN_COUNT, {1, 0}, {}, "", IPC_LOOP_GO_ON},
      {IPC_NEW_SESSION, {1, 2, 3, 4}, {"a", "b", "c"}, "", IPC_LOOP_GO_ON},
      {IPC_QEV_SESSION_PORT, {5900}, {"127.0.0.1"}, "", IPC_LOOP_GO_ON},
      {IPC_SHOW_HELP_DIAG, {}, {}, "", IPC_LOOP_GO_ON},
      {IPC_SERVICE_ACTIVITY, {1, 2}, {"t", "a", "b", "c"}, "", IPC_LOOP_GO_ON},
      {IPC_ROTATE_ACTIVITY_LOG, {}, {}, "", IPC_LOOP_GO_ON},
      {IPC_REMOTE_USER_MSG, {1, 3}, {"t", "x"}, "", IPC_LOOP_GO_ON},
      {IPC_DATA_DUMP, {1, 2}, {}, "", IPC_LOOP_GO_ON},
      {IPC_START_AUTOMATION, {}, {}, "", IPC_LOOP_GO_ON},
      {IPC_SHUTDOWN, {}, {}, "stop", IPC_LOOP_END},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "type=" << c.type << " expecting [" << c.effect << "]");
    IPCPacketRec p;
    ASSERT_EQ(buildIPCMessage(p, c.type, -1, -1, c.ints, c.texts), 1);
    EXPECT_EQ(handleIPCMessage(p.head, p.payload.data()), c.step);
    std::vector<std::string> want;
    if (c.effect[0] != '\0')
      want.push_back(c.effect);
    EXPECT_EQ(takeEffects(), want);
  }
}

TEST_F(IpcLoopTest, OwnStopEndsTheLoopWithoutTheSequence) {
  Message stop(IPC_SHUTDOWN, {});
  EXPECT_EQ(handleIPCMessage(stop.packet.head, stop.packet.payload.data()), IPC_LOOP_END);
  EXPECT_EQ(takeEffects(), std::vector<std::string>{"stop"});
  EXPECT_EQ(isIPCShutdownSent(), 1);
  // Once the flag is set (the exit path sent it), a stop only ends the loop.
  EXPECT_EQ(handleIPCMessage(stop.packet.head, stop.packet.payload.data()), IPC_LOOP_END);
  EXPECT_TRUE(takeEffects().empty());
}

// The reopen after another process's rotation waits for the renamed file;
// the IPC thread does not wait with it.
TEST_F(IpcLoopTest, ReopenAfterRotationLeavesTheLoopFree) {
  resetIPCLoopForTests(); // the real actions
  const std::string path = getErrorLogPath();
  ::unlink((path + ".1").c_str());
  setErrorLogRotationWaitForTest(400, 5); // up to 2 s
  Message reset(IPC_RESET_ERROR_LOG, {});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(handleIPCMessage(reset.packet.head, reset.packet.payload.data()), IPC_LOOP_GO_ON);
  EXPECT_EQ(handleIPCMessage(reset.packet.head, reset.packet.payload.data()), IPC_LOOP_GO_ON);
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start)
                .count(),
            250);
  // The rotation is done: the waiting reopen ends.
  ASSERT_TRUE(writeFileText(path + ".1", "rotated\n"));
  EXPECT_EQ(waitSharedLogReopenForTests(5000), 1);
  setErrorLogRotationWaitForTest(0, 0);
}

TEST_F(IpcLoopTest, GlobalServicePortTableKeepsPortAndHostTogether) {
  resetIPCLoopForTests(); // the real table
  initGlobalServicePortTable();
  Message vnc(IPC_GLOBAL_SERV_PORT, {2, 5961, 0x7F000001});
  handleIPCMessage(vnc.packet.head, vnc.packet.payload.data());
  GlobalServicePortRec e = getGlobalServicePortEntry(2);
  EXPECT_EQ(e.port, 5961);
  EXPECT_EQ(e.host, 0x7F000001u);
  Message moved(IPC_GLOBAL_SERV_PORT, {2, 5962, 0x0A000002});
  handleIPCMessage(moved.packet.head, moved.packet.payload.data());
  e = getGlobalServicePortEntry(2);
  EXPECT_EQ(e.port, 5962);
  EXPECT_EQ(e.host, 0x0A000002u);
  // Ids outside 0..13 and ports outside 0..65535 change nothing.
  for (auto [id, port] : {std::pair{14, 80}, {-1, 80}, {2, 70000}, {2, -5}}) {
    SCOPED_TRACE(testing::Message() << "id=" << id << " port=" << port);
    Message m(IPC_GLOBAL_SERV_PORT, {id, port, 0x01020304});
    handleIPCMessage(m.packet.head, m.packet.payload.data());
    e = getGlobalServicePortEntry(2);
    EXPECT_EQ(e.port, 5962);
    EXPECT_EQ(e.host, 0x0A000002u);
    EXPECT_EQ(getGlobalServicePortEntry(13).port, 0);
  }

  // A reader racing with updates never sees a port with another update's
  // host: each update pairs port p with host p.
  std::atomic<bool> stop{false};
  std::atomic<int> mismatches{0};
  std::thread reader([&] {
    while (!stop) {
      GlobalServicePortRec r = getGlobalServicePortEntry(5);
      if (r.port != 0 && uint32_t(r.port) != r.host)
        mismatches++;
    }
  });
  for (int p = 1; p <= 20000; ++p)
    setGlobalServicePort(5, p, uint32_t(p));
  stop = true;
  reader.join();
  EXPECT_EQ(mismatches.load(), 0);
  initGlobalServicePortTable();
}

TEST_F(IpcLoopTest, TraceEntriesOnlyAboveLevelEight) {
  Message port(IPC_GLOBAL_SERV_PORT, {2, 5961, 0x7F000001});
  Message style(IPC_ACCESS_STYLE, {4});
  setDebugMode(8);
  handleIPCMessage(port.packet.head, port.packet.payload.data());
  handleIPCMessage(style.packet.head, style.packet.payload.data());
  EXPECT_EQ(readLog(dir).find("1406"), std::string::npos);
  setDebugMode(9);
  handleIPCMessage(port.packet.head, port.packet.payload.data());
  handleIPCMessage(style.packet.head, style.packet.payload.data());
  std::string log = readLog(dir);
  EXPECT_NE(log.find("Message 1406:handleGlobalServicePortMessage:Next global service id: 2 "
                     "port: 5961 hostInterface: 7f000001."),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Message 1406:handleAccessStyleMessage:Next access style: 4."),
            std::string::npos)
      << log;
}

TEST_F(IpcLoopTest, BadPeersAreDroppedAloneAndTheLoopServesOn) {
  listenAs("LoopDaemon");
  startLoop();
  struct Case {
    const char *label;
    Bytes bytes;       // sent after the ident exchange
    bool identify;     // false: the peer never sends its ident
    bool closeAfter;   // close at once instead of going silent
    bool kept;         // only the packet is dropped: the connection stays in step
    const char *entry; // nullptr: no entry at all
  };
  const Case cases[] = {
      {"wrong length", concat(head(IPC_SHUTDOWN, 4), be32(0)), true, false, true,
       "(length does not match its type: type=10 length=4); packet dropped."},
      {"unknown type", head(19, 0), true, false, true, nullptr},
      {"partial head, closed", prefix(head(IPC_SHUTDOWN, 0), 10), true, true, false,
       "Socket connection closed after 10 of 16 bytes of a packet head."},
      {"partial head, silent", prefix(head(IPC_SHUTDOWN, 0), 7), true, false, false,
       "Socket connection stalled after 7 of 16 bytes of a packet head; dropped."},
      {"no ident, silent",
       {},
       false,
       false,
       false,
       "Did not receive ident packet from incoming daemon"},
      {"no ident, closed",
       {},
       false,
       true,
       false,
       "Did not receive ident packet from incoming daemon"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    const size_t logBefore = readLog(dir).size();
    int fd = c.identify ? identifiedPeer("BadPeer") : connectToLoopback(getIPCListenPort());
    ASSERT_GE(fd, 0);
    if (!c.bytes.empty()) {
      ASSERT_TRUE(sendRaw(fd, c.bytes));
    }
    if (c.closeAfter)
      ::shutdown(fd, SHUT_WR);
    if (c.kept) {
      // The same peer's next message is served.
      ASSERT_TRUE(sendRaw(fd, concat(concat(head(IPC_QEV_INFO, 6), be32(8)), text("s"))));
      EXPECT_EQ(waitEffects(1), std::vector<std::string>{"session 8"});
      EXPECT_FALSE(peerClosed(fd, 50));
    } else {
      EXPECT_TRUE(peerClosed(fd, 3000)) << "the loop dropped the peer";
    }
    ::close(fd);
    // The loop goes on: the next message is served.
    ASSERT_EQ(sendIPCMessageQEVInfo("LoopDaemon", "s", 7), 1);
    EXPECT_EQ(waitEffects(1), std::vector<std::string>{"session 7"});
    std::string log = readLog(dir).substr(logBefore);
    if (c.entry != nullptr)
      EXPECT_NE(log.find(c.entry), std::string::npos) << log;
    else
      EXPECT_EQ(log, "") << "skipped without a trace";
  }
  EXPECT_EQ(isIPCLoopRunning(), 1);
  EXPECT_EQ(isIPCShutdownSent(), 0) << "no bad peer stopped the connector";
}

TEST_F(IpcLoopTest, StopFromAnotherProcessRunsTheStopOnceAndEndsTheLoop) {
  listenAs("LoopDaemon");
  startLoop();
  int peer = identifiedPeer("Stopper");
  // A message of a type outside the catalogue first, in the same write: it
  // is skipped and the stop behind it still counts.
  ASSERT_TRUE(sendRaw(peer, concat(concat(head(19, 5), text("abcd")), head(IPC_SHUTDOWN, 0))));
  EXPECT_TRUE(loopEnds(3000));
  EXPECT_EQ(takeEffects(), std::vector<std::string>{"stop"});
  EXPECT_EQ(isIPCShutdownSent(), 1);
  // The exit path that follows sends nothing more.
  sendShutdownIPCOnce();
  pollfd none{peer, POLLIN, 0};
  EXPECT_EQ(::poll(&none, 1, 50), 0);
  ::close(peer);
}

TEST_F(IpcLoopTest, ExitPathStopEndsTheLoopOnceWithoutTheSequence) {
  listenAs(getConnectorProgramName());
  startLoop();
  ASSERT_EQ(isIPCShutdownSent(), 0);
  sendShutdownIPCOnce();
  EXPECT_EQ(isIPCShutdownSent(), 1);
  EXPECT_TRUE(loopEnds(3000));
  EXPECT_TRUE(takeEffects().empty()) << "the shutdown sequence did not run a second time";
  // Once only: a second call while nothing reads sends nothing either.
  sendShutdownIPCOnce();
  EXPECT_EQ(isIPCLoopRunning(), 0);
}

TEST_F(IpcLoopTest, NoStopToItselfWithoutLoopOrListener) {
  // A listening process whose loop never ran.
  listenAs(getConnectorProgramName());
  sendShutdownIPCOnce();
  EXPECT_EQ(isIPCShutdownSent(), 0);
  termStreamIPC();
  // A client process whose name a running daemon holds: nothing reaches it.
  unsigned short port = 0;
  int listener = listenOnLoopback(&port);
  ASSERT_TRUE(writeFileText(dir.file(std::string(getConnectorProgramName()) + "_ctrl.port"),
                            std::to_string(port)));
  ASSERT_EQ(initStreamIPC(0, getConnectorProgramName(), 0), 1);
  sendShutdownIPCOnce();
  notifyConnectionCount(1, 0);
  pollfd pfd{listener, POLLIN, 0};
  EXPECT_EQ(::poll(&pfd, 1, 100), 0) << "no connection was attempted";
  EXPECT_EQ(isIPCShutdownSent(), 0);
  closeFd(listener);
}

TEST_F(IpcLoopTest, ConnectionCountReachesTheOwnLoop) {
  listenAs(getConnectorProgramName());
  notifyConnectionCount(3, 2);
  IPCPacketRec p;
  char source[600];
  ASSERT_EQ(
      getNextIPCMessageWSrc(&p.head, p.payload.data(), kIPCPayloadCapacity, source, sizeof source),
      1);
  EXPECT_EQ(p.head.type, IPC_CONN_COUNT);
  EXPECT_EQ(p.head.param1, 3);
  EXPECT_EQ(p.head.param2, 2);
  EXPECT_EQ(std::string(source), std::string("internal_") + getConnectorProgramName());
}

namespace {

// Starts the stand-in daemon NAME in the test's control directory, its
// messages appended to record with the tag NAME.
// With ignoreStop it takes the stop message and runs on.
bool startStandin(ChildProcess &child, const TempDir &dir, const char *name,
                  const std::string &record, bool ignoreStop = false) {
  std::vector<std::string> argv = {
      standinPath("ipc_daemon_standin"),  "--name",   name,   "--dir", dir.path(), "--port",
      std::to_string(freeLoopbackPort()), "--record", record, "--tag", name};
  if (ignoreStop)
    argv.push_back("--ignore-stop");
  if (!child.start(argv))
    return false;
  return child.readLine(5000).rfind("ready ", 0) == 0;
}

// Counts the time the actions ask to wait and lets only a little pass, so
// that their 15 s waits run out quickly.
std::atomic<pid_t> killOnSleep{-1};
void quickSleep(int64_t ms) {
  // A daemon that goes while a stop waits: it ends at the first pause.
  if (const pid_t pid = killOnSleep.exchange(-1); pid > 0)
    ::kill(pid, SIGKILL);
  sleptMs += static_cast<int>(ms);
  ::poll(nullptr, 0, ms > 0 ? 1 : 0);
}

} // namespace

TEST_F(IpcLoopTest, NoticesToTheController) {
  ASSERT_EQ(initStreamIPC(0, "NoticeTester", 0), 1);
  ChildProcess controller;
  const std::string record = dir.file("record");
  ASSERT_TRUE(startStandin(controller, dir, "OrvantaRCController", record));
  notifyNextSessionPort(40001);
  sendRemoteUserMessage("Title", "Text", 6801, 3);
  const std::string from = "from=NoticeTester_127.0.0.1_" + std::to_string(::getpid());
  EXPECT_EQ(controller.readLine(3000),
            "got " + from + " type=7 p1=40001 p2=40001 len=14 ints=40001 strs=127.0.0.1");
  EXPECT_EQ(controller.readLine(3000),
            "got " + from + " type=23 p1=6801 p2=6801 len=19 ints=6801,3 strs=Title|Text");
  (void)sendIPCMessageShutdown("OrvantaRCController");
  EXPECT_EQ(controller.wait(5000), 0);
}

// A message for the local user waits in the controller's line counted as
// what it holds (its title and text among it): the heap the waiting
// messages take is no more than what the line counts for them.
TEST_F(IpcLoopTest, MessagesForTheUserAreCountedAsWhatTheyHold) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP()
      << "the sanitizer's allocator keeps its own books: the C library's counts say nothing";
#endif
  ASSERT_EQ(initStreamIPC(0, "NoticeTester", 0), 1);
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  std::atomic<bool> holding{false};
  postIPCNotice("OrvantaRCController", [&holding, opened] {
    holding = true;
    opened.wait();
    return 1;
  });
  for (int i = 0; i < 500 && !holding.load(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(holding.load());
  const std::string title = "Connection to the local service failed";
  const std::string text(200, 't');
  const LineFill fill = fillLineUntilDrop(dir, "OrvantaRCController", "messages for the user", [&] {
    sendRemoteUserMessage(title.c_str(), text.c_str(), 6801, 3);
  });
  ASSERT_TRUE(fill.fits);
  EXPECT_GE(fill.counted, fill.heap) << "the line counts less than its messages hold";
  open.set_value();
  (void)endIPCNotices(0); // nobody listens: what waits goes
}

TEST_F(IpcLoopTest, ActionsAddressTheDaemonsInTurn) {
  setIPCActionSleepForTests(fakeSleep);
  ASSERT_EQ(initStreamIPC(0, "ActionTester", 0), 1);
  const std::string record = dir.file("record");
  ChildProcess connector, qev;
  ASSERT_TRUE(startStandin(connector, dir, "OrvantaRCConnector", record));
  ASSERT_TRUE(startStandin(qev, dir, "OrvantaRCConnectToQEVConnector", record));

  // Reload: the controller is absent; the others still receive it.
  EXPECT_EQ(requestReloadConfiguration(), 0);
  ASSERT_NE(connector.readLine(3000).find(" type=8 "), std::string::npos);
  ASSERT_NE(qev.readLine(3000).find(" type=8 "), std::string::npos);
  EXPECT_NE(readLog(dir).find("Could not send reload configuration packet to "
                              "OrvantaRCController."),
            std::string::npos);

  // Rotate: one message to the connector, then the pause.
  sleptMs = 0;
  EXPECT_EQ(requestRotateErrorLog(), 0);
  ASSERT_NE(connector.readLine(3000).find(" type=15 "), std::string::npos);
  EXPECT_EQ(sleptMs.load(), 3000);

  // Stop: connector, controller, connect-to-QEV connector, in that order,
  // each waited for until gone.
  ChildProcess controller;
  ASSERT_TRUE(startStandin(controller, dir, "OrvantaRCController", record));
  EXPECT_EQ(runStopHostMode(), 0);
  EXPECT_EQ(connector.wait(3000), 0);
  EXPECT_EQ(controller.wait(3000), 0);
  EXPECT_EQ(qev.wait(3000), 0);
  std::string stops;
  std::string text = readFileText(record);
  for (size_t start = 0, end; start < text.size(); start = end + 1) {
    end = text.find('\n', start);
    if (end == std::string::npos)
      end = text.size();
    std::string line = text.substr(start, end - start);
    if (line.find(" type=10 ") != std::string::npos)
      stops += line.substr(0, line.find(' ')) + ";";
  }
  EXPECT_EQ(stops, "OrvantaRCConnector;OrvantaRCController;OrvantaRCConnectToQEVConnector;");
  for (const char *name :
       {"OrvantaRCConnector", "OrvantaRCController", "OrvantaRCConnectToQEVConnector"})
    EXPECT_EQ(isServiceRunning(name), 0) << name;
}

// The stop run is done only when the daemon has gone. A daemon that does not
// run has nothing to stop, nor has a data directory that does not exist; a
// daemon whose stop is refused as it goes (its listener already shut) is
// waited for like any other; one that runs and cannot be reached, or takes
// the stop and runs on through the whole wait, makes the run fail with one
// line on standard error; and a lock that cannot be tested is said as such.
TEST_F(IpcLoopTest, StopServiceReportsOnlyAStopThatHappened) {
  setIPCActionSleepForTests(quickSleep);
  ASSERT_EQ(initStreamIPC(0, "StopTester", 0), 1);
  const char *name = getConnectorProgramName();
  const std::string record = dir.file("record");
  const std::string lockFile = getIPCLockFileName(name);
  enum Daemon { NONE, NO_DIRECTORY, TAKES_STOP, UNREACHABLE, GOES_UNREACHED, RUNS_ON, UNTESTABLE };
  const struct {
    const char *label;
    Daemon daemon;
    int result;
    const char *stderrLine; // "" for none; a beginning when it ends in "..."
    int sleptMinMs, sleptMaxMs;
  } cases[] = {
      {"no daemon runs", NONE, 0, "", 0, 0},
      {"the data directory does not exist", NO_DIRECTORY, 0, "", 0, 0},
      {"the daemon takes the stop", TAKES_STOP, 0, "", 0, 15000},
      {"the daemon runs but cannot be reached", UNREACHABLE, MSG_SERVICE_NOT_STOPPED,
       "OrvantaRCConnector was not stopped: the stop message could not be delivered.\n", 7500,
       15000},
      // It is killed at the first pause, and gone a moment later.
      {"the daemon refuses the stop as it goes", GOES_UNREACHED, 0, "", 50, 5000},
      {"the daemon takes the stop and runs on", RUNS_ON, MSG_SERVICE_NOT_STOPPED,
       "OrvantaRCConnector was not stopped: it still runs 15 s after the stop message.\n", 15000,
       15000},
      {"the lock cannot be tested", UNTESTABLE, MSG_SERVICE_STATE_UNKNOWN,
       "OrvantaRCConnector: whether it still runs cannot be told: its lock file ...", 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    ChildProcess daemon;
    HeldPort refused(SOCK_STREAM, kLoopbackAddressNum);
    if (c.daemon != NONE && c.daemon != NO_DIRECTORY && c.daemon != UNTESTABLE) {
      ASSERT_TRUE(startStandin(daemon, dir, name, record, c.daemon == RUNS_ON));
    }
    if (c.daemon == UNREACHABLE || c.daemon == GOES_UNREACHED) {
      ASSERT_TRUE(
          writeFileText(dir.file(std::string(name) + "_ctrl.port"), std::to_string(refused.port)));
    }
    if (c.daemon == GOES_UNREACHED)
      killOnSleep = daemon.pid();
    if (c.daemon == UNTESTABLE) {
      (void)::unlink(lockFile.c_str()); // a lock file left by a daemon that was killed
      ASSERT_EQ(::symlink("elsewhere", lockFile.c_str()), 0);
    }
    const std::string missing = dir.file("missing/data");
    if (c.daemon == NO_DIRECTORY)
      setIPCControlDir(missing.c_str(), missing.size() + 1);
    sleptMs = 0;
    testing::internal::CaptureStderr();
    const int result = runAction(ACTION_STOP_SERVICE, -1);
    const std::string err = testing::internal::GetCapturedStderr();
    killOnSleep = -1;
    setIPCControlDir(dir.path().c_str(), dir.path().size() + 1);
    if (c.daemon == UNTESTABLE)
      (void)::unlink(lockFile.c_str());
    EXPECT_EQ(result, c.result);
    const std::string line = c.stderrLine;
    if (line.size() > 3 && line.compare(line.size() - 3, 3, "...") == 0) {
      EXPECT_EQ(err.rfind(line.substr(0, line.size() - 3), 0), 0u) << err;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    } else {
      EXPECT_EQ(err, line);
    }
    EXPECT_GE(sleptMs.load(), c.sleptMinMs);
    EXPECT_LE(sleptMs.load(), c.sleptMaxMs);
    if (c.daemon == TAKES_STOP) {
      EXPECT_EQ(daemon.wait(3000), 0) << "the daemon ended by the stop";
      EXPECT_EQ(isServiceRunning(name), 0);
    }
    if (c.daemon == RUNS_ON) {
      EXPECT_NE(daemon.readLine(3000).find(" type=10 "), std::string::npos)
          << "the daemon got the stop";
      EXPECT_EQ(isServiceRunning(name), 1);
    }
  }
}

// The same for stopHostMode: a daemon that runs on makes the action fail,
// and the daemons after it are still stopped.
TEST_F(IpcLoopTest, StopHostModeFailsWhenADaemonRunsOn) {
  setIPCActionSleepForTests(quickSleep);
  ASSERT_EQ(initStreamIPC(0, "StopHostTester", 0), 1);
  const std::string record = dir.file("record");
  ChildProcess connector, controller, qev;
  ASSERT_TRUE(startStandin(connector, dir, "OrvantaRCConnector", record, true));
  ASSERT_TRUE(startStandin(controller, dir, "OrvantaRCController", record));
  ASSERT_TRUE(startStandin(qev, dir, "OrvantaRCConnectToQEVConnector", record));
  testing::internal::CaptureStderr();
  EXPECT_EQ(runStopHostMode(), MSG_SERVICE_NOT_STOPPED);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "OrvantaRCConnector was not stopped: it still runs 15 s after the stop message.\n");
  EXPECT_EQ(controller.wait(3000), 0);
  EXPECT_EQ(qev.wait(3000), 0);
  EXPECT_EQ(isServiceRunning("OrvantaRCConnector"), 1);
}
