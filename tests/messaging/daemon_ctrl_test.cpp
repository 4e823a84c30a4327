// Tests of the daemon records, the single-instance lock and the control
// files, partly with stand-in daemons in child processes. Loopback only.
#include "utils/messaging/daemon_ctrl.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/ipc_fixtures.h"
#include "utils/common/error_log.h"
#include "utils/common/msg_codes.h"
#include "utils/common/sockets.h"
#include "utils/messaging/stream_ipc.h"

namespace {

class DaemonCtrlTest : public testing::Test {
protected:
  void SetUp() override {
    logToDir(dir);
    setDebugMode(0);
    // The second argument counts the terminating NUL. ControlDirSettingRules shows that a size of
    // 6 keeps only "/some" of "/some/where", so passing size()+1 keeps the whole path.
    setIPCControlDir(dir.path().c_str(), dir.path().size() + 1);
    setIPCTimeoutMs(2000);
  }
  void TearDown() override {
    // Shuts stream IPC down after every test so that a table, a listener or a lock from one test
    // cannot reach the next. Several tests also call it themselves part way through.
    termStreamIPC();
    setDebugMode(0);
  }

  // Command line for the ipc_daemon_standin helper program. It takes the daemon name, the fixture
  // directory as both control and log directory, and the port the helper should try first; the
  // port it actually binds may be higher.
  std::vector<std::string> standinArgs(const std::string &name, int port) {
    return {standinPath("ipc_daemon_standin"),
            "--name",
            name,
            "--dir",
            dir.path(),
            "--log",
            dir.path(),
            "--port",
            std::to_string(port)};
  }

  // Starts a stand-in daemon and waits for its "ready <port>" line.
  int startStandin(ChildProcess &child, const std::string &name, int port,
                   const std::string &record = "") {
    std::vector<std::string> args = standinArgs(name, port);
    // The record file is passed only when one is given. Tests later search it for the "type="
    // entries of the messages the helper received.
    if (!record.empty()) {
      args.push_back("--record");
      args.push_back(record);
    }
    // A failure to start and a wrong first line both return -1, so callers can simply assert that
    // the result is above 0.
    if (!child.start(args))
      return -1;
    // Waits at most 5000 ms for the first line. rfind with position 0 is a prefix test, so "ready
    // 12345" passes, and substr(6) skips the six characters of "ready " to parse the port the
    // helper really bound.
    std::string line = child.readLine(5000);
    if (line.rfind("ready ", 0) != 0)
      return -1;
    return std::stoi(line.substr(6));
  }

  TempDir dir;
};

// Permission bits of the file, masked with 07777 so that set-id and sticky bits count but
// file-type bits do not. Returns -1 when stat fails, for example when the file does not exist.
int modeOf(const std::string &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

} // namespace

TEST_F(DaemonCtrlTest, DefaultPortsByNamePrefix) {
  struct Case {
    const char *name;
    uint16_t preset, want;
  };
  // Each case gives a name, a preset port and the expected port. A preset of 0 is replaced by the
  // default for the name's prefix, an unknown prefix leaves 0, and a non-zero preset is kept (4000
  // stays 4000).
  const Case cases[] = {
      {"OrvantaRCConnector_127.0.0.1_4242", 0, 11795},
      {"OrvantaRCConnectToQEVConnector", 0, 13800},
      {"OrvantaRCListenForQEVConnector", 0, 13800},
      {"OrvantaRCSerialQEVConnector", 0, 17800},
      {"OrvantaRCController", 0, 11790},
      {"OrvantaRCOUTDB", 0, 11780},
      {"SomethingElse", 0, 0},
      {"OrvantaRCController", 4000, 4000},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    DaemonCtrlRec r;
    r.name = c.name;
    r.port = c.preset;
    setDaemonDefaultPort(&r);
    EXPECT_EQ(r.port, c.want);
  }
  // A null record must be tolerated without a crash. A record that has no name keeps port 0.
  setDaemonDefaultPort(nullptr);
  DaemonCtrlRec unnamed;
  setDaemonDefaultPort(&unnamed);
  EXPECT_EQ(unnamed.port, 0);
}

TEST_F(DaemonCtrlTest, TableReplacesStaleRefusesLiveAndRemovesByIdentity) {
  // Sets up a table of three slots. The own record is not inserted here, so all three slots are
  // free for A, B and C.
  ASSERT_EQ(initStreamIPC(3, "TableOwner", 0), 1);
  EXPECT_EQ(isStreamIPCInitialised(), 1);
  auto make = [](const char *name, int connected) {
    DaemonCtrlRec *r = newDaemonCtrlRec();
    r->name = name;
    r->connected = connected;
    r->lastActivity = time(nullptr); // busy: none gives way in a full table
    return r;
  };
  DaemonCtrlRec *stale = make("A", 0);
  // The first A has connected == 0, so the live A that follows replaces it, and the insert returns
  // the newcomer.
  ASSERT_EQ(insertDaemonCtrlRec(stale), stale);
  DaemonCtrlRec *fresh = make("A", 1);
  EXPECT_EQ(insertDaemonCtrlRec(fresh), fresh) << "a stale namesake gives way";
  EXPECT_EQ(findDaemonCtrlRec("A"), fresh);
  DaemonCtrlRec *duplicate = make("A", 1);
  // A live namesake keeps its slot. The insert returns the record already in the table and leaves
  // the newcomer out, so the caller still owns duplicate and must free it.
  EXPECT_EQ(insertDaemonCtrlRec(duplicate), fresh) << "a live namesake stays";
  freeDaemonCtrlRec(duplicate);
  DaemonCtrlRec *b = make("B", 1);
  DaemonCtrlRec *c = make("C", 1);
  DaemonCtrlRec *d = make("D", 1);
  EXPECT_EQ(insertDaemonCtrlRec(b), b);
  EXPECT_EQ(insertDaemonCtrlRec(c), c);
  // A, B and C fill the three slots and all were active just now, so none gives way. D is refused
  // and stays with the caller.
  EXPECT_EQ(insertDaemonCtrlRec(d), nullptr) << "three slots only";
  freeDaemonCtrlRec(d);
  // A record that is not in the table is not removed, even with a namesake.
  DaemonCtrlRec outsider;
  outsider.name = "B";
  // Removal goes by pointer identity, not by name. An object outside the table that shares B's
  // name returns null and leaves B in place.
  EXPECT_EQ(removeDaemonCtrlRec(&outsider), nullptr);
  EXPECT_EQ(findDaemonCtrlRec("B"), b);
  EXPECT_EQ(removeDaemonCtrlRec(b), b);
  EXPECT_EQ(findDaemonCtrlRec("B"), nullptr);
  freeDaemonCtrlRec(b);
  // Null arguments are tolerated and give null.
  EXPECT_EQ(findDaemonCtrlRec(nullptr), nullptr);
  EXPECT_EQ(insertDaemonCtrlRec(nullptr), nullptr);
}

// A full table: idle connections give way to a newcomer, strangers give way
// to the product's daemons, and the own record and the own loop's connection
// never do.
TEST_F(DaemonCtrlTest, FullTableIdleRecordsGiveWay) {
  const time_t now = time(nullptr);
  // One second past kIdleGiveWaySeconds, so records stamped idle are just over the threshold. The
  // values idle - 5 and idle - 50 are idler still and set the order among idle records.
  const time_t idle = now - kIdleGiveWaySeconds - 1;
  struct Case {
    const char *label;
    std::vector<std::pair<const char *, time_t>> held; // besides the own record
    const char *newcomer;
    const char *gone; // nullptr: the newcomer is refused
  };
  const Case cases[] = {
      {"busy strangers keep their slots from a stranger",
       {{"X1", now}, {"X2", now}},
       "X3",
       nullptr},
      {"the longest idle stranger gives way", {{"X1", idle}, {"X2", idle - 5}}, "X3", "X2"},
      {"a busy stranger gives way to a daemon of the product",
       {{"X1", now}, {"OrvantaRCController", now}},
       "OrvantaRCConnector_127.0.0.1_99",
       "X1"},
      {"strangers first, even when a daemon has been idle longer",
       {{"OrvantaRCController", idle - 50}, {"X1", idle}},
       "X2",
       "X1"},
      {"busy daemons of the product keep their slots",
       {{"OrvantaRCController", now}, {"OrvantaRCConnectToQEVConnector", now}},
       "OrvantaRCConnector_127.0.0.1_99",
       nullptr},
      {"the own loop's connection never gives way",
       {{"internal_FullOwner", idle - 50}, {"X1", now}},
       "X2",
       nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    // Each case builds a fresh table of three slots. The own record plus the two held records fill
    // it, so the newcomer gets in only if one of them is pushed out.
    ASSERT_EQ(initStreamIPC(3, "FullOwner", 0), 1);
    ASSERT_EQ(insertDaemonCtrlRec(getOwnDaemonCtrlRec()), getOwnDaemonCtrlRec());
    // The own record gets lastActivity 0, the idlest value possible. If it were ever chosen to
    // give way, this case would show it.
    getOwnDaemonCtrlRec()->lastActivity = 0;
    for (const auto &[name, last] : c.held) {
      DaemonCtrlRec *r = newDaemonCtrlRec();
      r->name = name;
      r->connected = 1;
      r->lastActivity = last;
      ASSERT_EQ(insertDaemonCtrlRec(r), r);
    }
    DaemonCtrlRec *n = newDaemonCtrlRec();
    n->name = c.newcomer;
    n->connected = 1;
    n->lastActivity = now;
    DaemonCtrlRec *got = insertDaemonCtrlRec(n);
    // When the newcomer is refused, the caller frees it, and every held record must still be
    // found.
    if (c.gone == nullptr) {
      EXPECT_EQ(got, nullptr);
      freeDaemonCtrlRec(n);
      for (const auto &held : c.held)
        EXPECT_NE(findDaemonCtrlRec(held.first), nullptr) << held.first;
    } else {
      EXPECT_EQ(got, n);
      EXPECT_EQ(findDaemonCtrlRec(c.gone), nullptr);
      // An eviction is logged with the name of the connection that was dropped.
      EXPECT_NE(
          readLog(dir).find(std::string("Stream IPC table full: the connection of ") + c.gone),
          std::string::npos)
          << readLog(dir);
    }
    EXPECT_EQ(findDaemonCtrlRec("FullOwner"), getOwnDaemonCtrlRec());
    // Tearing down between cases makes the next initStreamIPC start from an empty table.
    termStreamIPC();
  }
}

TEST_F(DaemonCtrlTest, ListenerMovesUpPublishesAndCleansUp) {
  unsigned short taken = 0;
  // Keeps a loopback port busy. With that port configured, the listener has to bind a higher one,
  // and the own record must carry the port actually bound.
  int blocker = listenOnLoopback(&taken);
  ASSERT_GE(blocker, 0);
  setIPCListenPort(taken);
  // The third argument 1 asks for a listener, unlike the 0 used by the client-only tests.
  ASSERT_EQ(initStreamIPC(0, "PublishTest", 1), 1);
  const uint16_t port = getIPCListenPort();
  EXPECT_GT(port, taken);
  EXPECT_EQ(getOwnDaemonCtrlRec()->port, port);
  // A second set-up while one is active returns 1 but keeps the first name and listener.
  EXPECT_EQ(initStreamIPC(0, "Other", 1), 1) << "a second set-up changes nothing";
  EXPECT_EQ(getOwnDaemonCtrlRec()->name, "PublishTest");
  // Writes the pid, interface and port files and the hidden lock file, named "<name>_ctrl.*" and
  // ".<name>_ctrl.lock" in the control directory.
  publishIPCControlFiles();

  const std::string pidFile = dir.file("PublishTest_ctrl.pid");
  const std::string ifFile = dir.file("PublishTest_ctrl.interface");
  const std::string portFile = dir.file("PublishTest_ctrl.port");
  const std::string lockFile = dir.file(".PublishTest_ctrl.lock");
  EXPECT_EQ(readFileText(pidFile), std::to_string(::getpid()));
  EXPECT_EQ(readFileText(ifFile), "127.0.0.1");
  EXPECT_EQ(readFileText(portFile), std::to_string(port));
  for (const auto &f : {pidFile, ifFile, portFile, lockFile}) {
    SCOPED_TRACE(f);
    EXPECT_EQ(modeOf(f), 0644);
  }
  EXPECT_EQ(isDaemonRunning("PublishTest"), 1);

  // Shutting down deletes the pid and lock files but leaves the interface and port files behind.
  termStreamIPC();
  EXPECT_FALSE(fileExists(pidFile));
  EXPECT_FALSE(fileExists(lockFile));
  EXPECT_TRUE(fileExists(ifFile));
  EXPECT_TRUE(fileExists(portFile));
  EXPECT_EQ(isStreamIPCInitialised(), 0);
  // The blocker is closed only at the end, so its port stays taken for the whole test.
  closeFd(blocker);
}

TEST_F(DaemonCtrlTest, ReadControlFilesCases) {
  struct Case {
    const char *pid, *iface, *port; // nullptr: file missing
    int wantPid;
    const char *wantHost;
    uint16_t wantPort;
  };
  // Case 1 has no files, so it expects pid -1 and the default host and port for this name. Case 2
  // keeps only the first word of the interface file. Case 3 parses "77\n", skips leading blanks,
  // and turns port 70000 into 4464, which is 70000 − 65536, the value left in 16 bits. Case 4
  // turns junk into pid -1, an empty host and the default port.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, -1, "127.0.0.1", 11790},
      {"4242", "127.0.0.1 more text\nsecond line", "12000", 4242, "127.0.0.1", 12000},
      {"77\n", "  10.1.2.3\n", "70000", 77, "10.1.2.3", 4464},
      {"junk", "", "notaport", -1, "", 11790},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << (c.pid ? c.pid : "-") << "/" << (c.port ? c.port : "-"));
    const char *name = "OrvantaRCController";
    // Removes the previous case's files, so that a file this case leaves out really is missing.
    for (const char *suffix : {"_ctrl.pid", "_ctrl.interface", "_ctrl.port"})
      ::unlink(dir.file(std::string(name) + suffix).c_str());
    if (c.pid)
      writeFileText(dir.file("OrvantaRCController_ctrl.pid"), c.pid);
    if (c.iface)
      writeFileText(dir.file("OrvantaRCController_ctrl.interface"), c.iface);
    if (c.port)
      writeFileText(dir.file("OrvantaRCController_ctrl.port"), c.port);
    DaemonCtrlRec r;
    readDaemonCtrlFiles(&r, name);
    EXPECT_EQ(r.name, name);
    EXPECT_EQ(r.pid, c.wantPid);
    EXPECT_EQ(r.host, c.wantHost);
    EXPECT_EQ(r.port, c.wantPort);
  }
}

namespace {
// Whether another process sees a write lock held on |path| by |holder|: a
// fork tests it, so that no descriptor of the file is ever closed here.
bool lockHeldBy(const std::string &path, pid_t holder) {
  const pid_t child = ::fork();
  if (child == 0) {
    // Runs in the child. F_GETLK reports a conflicting lock and its owner. A process's own POSIX
    // record locks never conflict with its own probe, which is a second reason the check needs
    // another process.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    ::_exit(fd != -1 && ::fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type == F_WRLCK && fl.l_pid == holder
                ? 0
                : 1);
  }
  // Waits up to 10000 ms. Any end other than a normal exit with code 0 counts as false.
  const int status = waitChild(child, 10000);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The run state of |name| as a process that may not write the directory nor
// the file tells it: a child that drops to the unprivileged user when it
// runs as root. -1 when the child failed.
int runStateWithoutWriteAccess(const char *name) {
  const pid_t child = ::fork();
  if (child == 0) {
    // Exit code 100 marks a failed privilege drop. The run state travels as the exit status, so
    // only values below 100 count as answers.
    if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
      ::_exit(100);
    ::_exit(int(getDaemonRunState(name)));
  }
  const int status = waitChild(child, 10000);
  // Returns -1 for a crash, a timeout or the code 100.
  return WIFEXITED(status) && WEXITSTATUS(status) < 100 ? WEXITSTATUS(status) : -1;
}
} // namespace

TEST_F(DaemonCtrlTest, LockProbeCases) {
  // Not running: the probe finds no holder and removes the lock file.
  writeFileText(dir.file(".Idle_ctrl.lock"), "");
  // An empty lock file that no process locks reads as not running, and the probe deletes it.
  EXPECT_EQ(isDaemonRunning("Idle"), 0);
  EXPECT_FALSE(fileExists(dir.file(".Idle_ctrl.lock")));
  EXPECT_EQ(isDaemonRunning("NeverSeen"), 0);
  EXPECT_FALSE(fileExists(dir.file(".NeverSeen_ctrl.lock"))) << "the probe creates nothing";
  EXPECT_EQ(isDaemonRunning(nullptr), 0);

  // Nothing runs where there is no lock file, nor where its directory is
  // missing; a lock file that cannot be opened for reading tells nothing.
  const std::string file = dir.file("plain");
  writeFileText(file, "");
  // The lock file is a symlink, and opening it fails with ELOOP. The case below expects
  // DAEMON_RUN_UNKNOWN in that state, with ELOOP in err.
  ASSERT_EQ(::symlink("elsewhere", dir.file(".Linked_ctrl.lock").c_str()), 0);
  const struct {
    std::string controlDir;
    const char *name;
    DaemonRunState state;
    int err;
  } cases[] = {
      {dir.path() + "/no/such/dir", "Anything", DAEMON_NOT_RUNNING, 0},
      {file, "Anything", DAEMON_NOT_RUNNING, 0}, // the "directory" is a file
      {dir.path(), "Linked", DAEMON_RUN_UNKNOWN, ELOOP},
  };
  // Each case points the control directory elsewhere. err receives the errno behind the answer,
  // and 0 when there is none. isDaemonRunning reports 1 for any state but DAEMON_NOT_RUNNING,
  // DAEMON_RUN_UNKNOWN included.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.controlDir + " " + c.name);
    setIPCControlDir(c.controlDir.c_str(), c.controlDir.size() + 1);
    int err = 0;
    EXPECT_EQ(getDaemonRunState(c.name, &err), c.state);
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(isDaemonRunning(c.name), c.state == DAEMON_NOT_RUNNING ? 0 : 1);
  }
  EXPECT_FALSE(fileExists(dir.path() + "/no")) << "the probe creates no directory";
  // Restores the fixture directory for the own-name checks that follow.
  setIPCControlDir(dir.path().c_str(), dir.path().size() + 1);

  // The own name of a listening process answers without opening its lock
  // file: the process keeps its lock.
  setIPCListenPort(freeLoopbackPort());
  ASSERT_EQ(initStreamIPC(0, "SelfProbe", 1), 1);
  const std::string own = dir.file(".SelfProbe_ctrl.lock");
  // lockHeldBy checks from a forked child, so the check itself cannot disturb the lock it looks
  // at.
  ASSERT_TRUE(lockHeldBy(own, ::getpid()));
  EXPECT_EQ(isDaemonRunning("SelfProbe"), 1);
  EXPECT_EQ(getDaemonRunState("SelfProbe"), DAEMON_RUNNING);
  EXPECT_TRUE(lockHeldBy(own, ::getpid())) << "a probe of the own name dropped the own lock";
  ::unlink(own.c_str());
  EXPECT_EQ(isDaemonRunning("SelfProbe"), 1);
  EXPECT_FALSE(fileExists(own));
}

TEST_F(DaemonCtrlTest, LockHeldByAnotherProcessIsSeenAndNotStolen) {
  int fd = -1;
  ChildProcess holder;
  ASSERT_GT(startStandin(holder, "Holder", freeLoopbackPort()), 0);
  // When another process holds the lock, obtaining it returns 0 and leaves fd at -1.
  EXPECT_EQ(obtainIPCStreamLockParam("Holder", &fd), 0);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(isDaemonRunning("Holder"), 1);
  EXPECT_EQ(isDaemonRunning("Holder"), 1) << "probing never takes the lock away";
  EXPECT_TRUE(fileExists(dir.file(".Holder_ctrl.lock")));

  // Testing the lock needs no write access: another user tells it, and
  // tells it once the holder has gone.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir.file(".Holder_ctrl.lock").c_str(), 0444), 0);
  EXPECT_EQ(runStateWithoutWriteAccess("Holder"), int(DAEMON_RUNNING));
  ::kill(holder.pid(), SIGKILL);
  (void)holder.wait(10000);
  // A leftover lock file that no one holds reads as not running, even without write access.
  EXPECT_EQ(runStateWithoutWriteAccess("Holder"), int(DAEMON_NOT_RUNNING));
}

TEST_F(DaemonCtrlTest, SecondInstanceFailsFirstKeepsRunningThenRestarts) {
  const std::string record = dir.file("record.txt");
  const uint16_t port = freeLoopbackPort();
  ChildProcess first;
  const int firstPort = startStandin(first, "SingleDaemon", port, record);
  ASSERT_GT(firstPort, 0);

  ChildProcess second;
  std::vector<std::string> args = standinArgs("SingleDaemon", port);
  ASSERT_TRUE(second.start(args));
  // The second instance must exit by itself within 10 s.
  int status = second.wait(10000);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  // An exit status keeps only the low 8 bits, so the message code is compared after masking with
  // 0xFF.
  EXPECT_EQ(WEXITSTATUS(status), (MSG_IPC_INSTANCE_ALREADY_RUNNING & 0xFF));
  std::string text = readLog(dir);
  EXPECT_NE(text.find("Message 10022:initStreamIPC:Could not obtain stream IPC file lock for "
                      "SingleDaemon."),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Error -1425:main:SingleDaemon could not initialize stream IPC "
                      "messsaging.  Likely another instance is already running."),
            std::string::npos)
      << text;

  // The first instance still serves, on its own port, which its files name.
  EXPECT_EQ(readFileText(dir.file("SingleDaemon_ctrl.port")), std::to_string(firstPort));
  // The test process joins as a client with no listener, to talk to the first instance.
  ASSERT_EQ(initStreamIPC(0, "SingleClient", 0), 1);
  EXPECT_EQ(isDaemonRunning("SingleDaemon"), 1);
  // Head fields in order: type, payload length 4, p1 7, p2 7. The payload is the single int32
  // style.
  IPCPacketHeadRec head{IPC_ACCESS_STYLE, 4, 7, 7};
  int32_t style = 7;
  ASSERT_EQ(forwardIPCPacket("SingleDaemon", &head, &style), 1);
  std::string got = first.readLine(5000);
  EXPECT_EQ(got, "got from=SingleClient_127.0.0.1_" + std::to_string(::getpid()) +
                     " type=24 p1=7 p2=7 len=4 ints=7 strs=");

  // A shutdown carries no payload, and p1 and p2 are -1.
  head = IPCPacketHeadRec{IPC_SHUTDOWN, 0, -1, -1};
  ASSERT_EQ(forwardIPCPacket("SingleDaemon", &head, nullptr), 1);
  status = first.wait(10000);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // A clean shutdown removes the lock and pid files, unlike the SIGKILL in the previous test.
  EXPECT_FALSE(fileExists(dir.file(".SingleDaemon_ctrl.lock")));
  EXPECT_FALSE(fileExists(dir.file("SingleDaemon_ctrl.pid")));
  // The first "type=10" sits where the last "type=" does, so nothing was recorded after the stop
  // message.
  EXPECT_EQ(readFileText(record).find("type=10"), readFileText(record).rfind("type="))
      << "the stop message is the last one recorded";

  ChildProcess third;
  // With the lock released, the same name starts again from the same requested port.
  EXPECT_GT(startStandin(third, "SingleDaemon", port), 0);
}

TEST_F(DaemonCtrlTest, ClientReadsFilesAndReachesAMovedPort) {
  // The daemon's configured port is taken, so it binds higher; a client in
  // another process finds it through the port file.
  unsigned short taken = 0;
  int blocker = listenOnLoopback(&taken);
  ASSERT_GE(blocker, 0);
  const std::string record = dir.file("moved.txt");
  ChildProcess daemon;
  const int actual = startStandin(daemon, "MovedDaemon", taken, record);
  // The port in the helper's ready line must be above the one that is taken.
  ASSERT_GT(actual, int(taken));

  ASSERT_EQ(initStreamIPC(0, "MovedClient", 0), 1);
  char text[16] = "hello";
  // Payload length 4 + 6: a 4-byte session number copied in this host's byte order, then "hello"
  // with its NUL.
  IPCPacketHeadRec head{IPC_QEV_INFO, 4 + 6, 9, 9};
  char payload[32] = {};
  int32_t session = 9;
  std::memcpy(payload, &session, 4);
  std::memcpy(payload + 4, text, 6);
  ASSERT_EQ(forwardIPCPacket("MovedDaemon", &head, payload), 1);
  EXPECT_EQ(daemon.readLine(5000), "got from=MovedClient_127.0.0.1_" + std::to_string(::getpid()) +
                                       " type=14 p1=9 p2=9 len=10 ints=9 strs=hello");
  // After the forward, the table holds a record for the daemon carrying its moved port and its
  // pid.
  DaemonCtrlRec *r = findDaemonCtrlRec("MovedDaemon");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->port, actual);
  EXPECT_EQ(r->pid, daemon.pid());
  EXPECT_NE(readFileText(record).find("type=14"), std::string::npos);
  // The blocker stays open until here, so the daemon could never fall back to the taken port.
  closeFd(blocker);
}

TEST_F(DaemonCtrlTest, ControlDirSettingRules) {
  char buf[600];
  // A size of 6 counts the NUL, so only the five characters "/some" are kept.
  setIPCControlDir("/some/where", 6);
  getIPCControlDir(buf, sizeof buf);
  EXPECT_STREQ(buf, "/some");
  char tiny[4];
  // Output is cut to the buffer size: 4 bytes hold three characters and a NUL.
  getIPCControlDir(tiny, sizeof tiny);
  EXPECT_STREQ(tiny, "/so");
  // File names are built from the current control directory: the lock file is hidden with a
  // leading dot, and the port file is not.
  EXPECT_EQ(getIPCLockFileName("X"), "/some/.X_ctrl.lock");
  EXPECT_EQ(getIPCPortFileName("X"), "/some/X_ctrl.port");
}
