// tests/support/peer_fixtures.cpp — see peer_fixtures.h.
#include "support/peer_fixtures.h"

#include <cstring>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "connector/engine/tunnel_registry.h"
#include "support/test_certs.h"
#include "utils/common/sockets.h"
#include "utils/common/system_log.h"
#include "utils/messaging/daemon_ctrl.h"
#include "utils/messaging/stream_ipc.h"

// The socket is bound at a file in this fixture's own directory, and the system log is pointed at
// it. The console path goes to a second file in the same directory. strncpy stops one byte short
// of sun_path, so the path always ends in a zero. The destructor resets both paths before it
// closes the socket.
LogSocket::LogSocket() {
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = dir_.file("log");
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
    ADD_FAILURE() << "log socket: " << std::strerror(errno);
  // A 1 MiB receive buffer gives bursts of records room to queue until records() drains them.
  int big = 1 << 20;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  setSystemLogPathsForTest(path.c_str(), dir_.file("console").c_str());
}

LogSocket::~LogSocket() {
  setSystemLogPathsForTest(nullptr, nullptr);
  ::close(fd_);
}

// Each wait lasts 2000 ms while fewer than |want| records have come, and |quietMs| after that. The
// first wait that sees nothing ends the loop. For example, with want=2 and quietMs=20, a third
// record is kept only if it arrives within 20 ms of the second. A record longer than 4096 bytes is
// cut to the buffer.
std::vector<std::string> LogSocket::records(size_t want, int quietMs) {
  std::vector<std::string> got;
  pollfd p{fd_, POLLIN, 0};
  while (::poll(&p, 1, got.size() < want ? 2000 : quietMs) == 1) {
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0)
      break;
    got.emplace_back(buf, static_cast<size_t>(n));
  }
  return got;
}

DaemonStandin::DaemonStandin(const char *name) {
  // The length passed counts the path's terminating zero.
  setIPCControlDir(dir_.path().c_str(), dir_.path().size() + 1);
  setIPCTimeoutMs(2000);
  // This process speaks to it as a connector that does not listen.
  ipc_ = initStreamIPC(0, "OrvantaRCConnector", 0) == 1;
  if (name != nullptr)
    start(name);
}

DaemonStandin::~DaemonStandin() {
  if (child_.pid() > 0) {
    ::kill(child_.pid(), SIGTERM);
    child_.wait(5000);
  }
  termStreamIPC();
}

bool DaemonStandin::start(const char *name) {
  uint16_t port = freeLoopbackPort();
  if (!ipc_ || !child_.start({standinPath("ipc_daemon_standin"), "--name", name, "--dir",
                              dir_.path(), "--log", dir_.path(), "--port", std::to_string(port)}))
    return false;
  std::string line = child_.readLine(5000);
  if (line.rfind("ready ", 0) == 0)
    port_ = std::stoi(line.substr(6));
  return port_ > 0;
}

std::string DaemonStandin::next(int timeoutMs) {
  std::string line = child_.readLine(timeoutMs);
  // Lines that do not begin with "got " become "", and so does the empty line from a time-out.
  return line.rfind("got ", 0) == 0 ? line.substr(4) : "";
}

EnginePair::EnginePair()
    : hostTable(makeTestServiceTable(SERVICE_MODE_CONNECT)),
      remoteTable(makeTestServiceTable(SERVICE_MODE_LISTEN)) {}

EnginePair::~EnginePair() {
  // A test that stopped half-way leaves circuits open: hang the transport up
  // so that both engines end instead of holding the test.
  if (hostThread && !hostThread->waitEnded(0))
    ::shutdown(hostFd_, SHUT_RDWR);
  if (remoteThread && !remoteThread->waitEnded(0))
    ::shutdown(remoteFd_, SHUT_RDWR);
  // The threads are released first and the contexts made in start() after them. SSL_CTX_free
  // accepts null, which covers a pair that was never started.
  hostThread.reset();
  remoteThread.reset();
  SSL_CTX_free(sctx_);
  SSL_CTX_free(cctx_);
}

bool EnginePair::start() {
  sctx_ = makeTestServerCtx(getTestCerts());
  cctx_ = makeTestClientCtx(getTestCerts());
  SSL *server = nullptr, *client = nullptr;
  if (!makeTlsPair(sctx_, cctx_, &server, &client))
    return false;
  // The raw descriptors are kept before the SSL objects go to the engines, so the destructor can
  // still shut the transport down.
  hostFd_ = SSL_get_fd(server);
  remoteFd_ = SSL_get_fd(client);
  TunnelSettingsRec hostSettings = testTunnelSettings(0);
  TunnelSettingsRec remoteSettings = testTunnelSettings(1);
  // The tables are moved into the engines, so after start() the pair's table pointers are null.
  // Any listen() call has to come before start().
  host = initConnectTunnel(server, std::move(hostTable), kServiceTableSize, &hostSettings);
  remote = initConnectTunnel(client, std::move(remoteTable), kServiceTableSize, &remoteSettings);
  if (host == nullptr || remote == nullptr)
    return false;
  // The session decision is not made here: the test grants it.
  host->authorized = 1;
  host->hostPermissions = hostPermissions;
  host->remoteUser = hostRemoteUser;
  // hostPermissions, hostRemoteUser and the authorization are stored before the threads exist, so
  // each engine sees them from its first step.
  hostThread = std::make_unique<EngineThread>(host);
  remoteThread = std::make_unique<EngineThread>(remote);
  return true;
}
