// tests/support/engine_fixture.cpp — engine test fixtures.
#include "support/engine_fixture.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "connector/base/service_table.h"
#include "connector/engine/forwarding.h"
#include "connector/engine/vc.h"
#include "utils/common/clock.h"

namespace {

int64_t nowMs() { return monotonicMs(); }

// Clamps to 0 so an expired deadline makes poll return at once; a negative poll timeout would wait
// without end.
int leftMs(int64_t deadline) {
  int64_t left = deadline - nowMs();
  return left > 0 ? static_cast<int>(left) : 0;
}

int bindLoopback(int &port, int receiveBuffer = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (receiveBuffer > 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
    ADD_FAILURE() << "listener: " << std::strerror(errno);
    ::close(fd);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

} // namespace

std::vector<std::byte> toBytes(const std::string &text) {
  std::vector<std::byte> out(text.size());
  std::memcpy(out.data(), text.data(), text.size());
  return out;
}

std::string toString(const std::vector<std::byte> &bytes) {
  return std::string(reinterpret_cast<const char *>(bytes.data()), bytes.size());
}

TunnelSettingsRec testTunnelSettings(int connectorType) {
  TunnelSettingsRec s;
  s.connectorType = connectorType;
  s.transportTimeout = 10000;
  s.serviceTimeout = 5000;
  return s;
}

// kPriorities holds one priority per built-in service, indexed by service type. make_unique
// value-initializes the array, so the entries from kBuiltInServiceCount to kServiceTableSize keep
// default values. Each built-in entry points at the loopback address with a connect delay of 1.
std::unique_ptr<ServiceRec[]> makeTestServiceTable(int mode) {
  static constexpr uint32_t kPriorities[kBuiltInServiceCount] = {0, 0, 1, 1, 1, 5, 1,
                                                                 2, 1, 5, 1, 1, 1, 9};
  auto table = std::make_unique<ServiceRec[]>(kServiceTableSize);
  for (int i = 0; i < kBuiltInServiceCount; ++i) {
    ServiceRec &s = table[i];
    s.mode = mode;
    s.priority = kPriorities[i];
    s.connectDelay = 1;
    s.ownerId = -1;
    s.displayName = hostServiceTemplate()[static_cast<size_t>(i)].displayName;
    s.ipAddress = INADDR_LOOPBACK;
    s.serviceType = static_cast<uint8_t>(i);
  }
  return table;
}

// Puts the entry in listen mode on a new loopback listener and returns its port. If binding fails,
// listenSocket is -1 and the returned port is 0.
int openTestListener(ServiceRec &entry, int receiveBuffer) {
  int port = 0;
  entry.mode = SERVICE_MODE_LISTEN;
  entry.listenSocket = bindLoopback(port, receiveBuffer);
  entry.port = static_cast<uint16_t>(port);
  return port;
}

// The listener and the wake pipe exist before the thread starts, because run polls both from its
// first pass.
EchoServer::EchoServer(int receiveBuffer) : receiveBuffer_(receiveBuffer) {
  listenFd_ = bindLoopback(port_, receiveBuffer);
  EXPECT_EQ(::pipe2(wakeFd_, O_CLOEXEC), 0);
  thread_ = std::thread([this] { run(); });
}

// One byte on the wake pipe makes run's next poll report fds[0], so the loop breaks and join
// returns. The listener is closed only after join, since the thread polls it until then.
EchoServer::~EchoServer() {
  char c = 'x';
  (void)!::write(wakeFd_[1], &c, 1);
  thread_.join();
  ::close(listenFd_);
  ::close(wakeFd_[0]);
  ::close(wakeFd_[1]);
}

// Each pass rebuilds the poll set from the current clients, with a 20 ms timeout so a change of
// paused_ is noticed within one pass. paused_ is read once per pass, so the poll flags and the
// reads below agree.
void EchoServer::run() {
  struct Client {
    std::string pending;
    bool eof = false;
    int index = 0; // in the order of acceptance
  };
  std::map<int, Client> clients;
  while (true) {
    // fds[0] is the wake pipe and fds[1] the listener; clients follow from index 2 in map order,
    // the order the loop below walks.
    std::vector<pollfd> fds{{wakeFd_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}};
    bool paused = paused_;
    for (auto &[fd, c] : clients)
      fds.push_back(
          {fd,
           static_cast<short>((paused || c.eof ? 0 : POLLIN) | (c.pending.empty() ? 0 : POLLOUT)),
           0});
    ::poll(fds.data(), fds.size(), 20);
    if (fds[0].revents != 0)
      break;
    if (fds[1].revents != 0) {
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        // Clients are numbered in order of acceptance; the peer port and echoed byte count are
        // kept only for the first kTrackedClients.
        int index = accepted_++;
        ++open_;
        clients[fd] = Client{{}, false, index};
        sockaddr_in from{};
        socklen_t length = sizeof from;
        if (index < kTrackedClients &&
            ::getpeername(fd, reinterpret_cast<sockaddr *>(&from), &length) == 0)
          clientPort_[index] = ntohs(from.sin_port);
      }
    }
    for (size_t i = 2; i < fds.size(); ++i) {
      int fd = fds[i].fd;
      // Looks up the entry the poll set was built from. A client accepted in this pass is not in
      // fds yet and is first polled on the next pass.
      Client &c = clients[fd];
      // Hang-up and error also lead to recv, which then returns 0 or fails and marks the client
      // ended.
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !paused && !c.eof) {
        char buf[65536];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0)
          c.pending.append(buf, static_cast<size_t>(n));
        else if (n == 0 || (errno != EAGAIN && errno != EINTR))
          c.eof = true;
      }
      // A send is tried whenever data is pending, even without POLLOUT. EAGAIN leaves the data for
      // a later pass, and MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
      if (!c.pending.empty()) {
        ssize_t n = ::send(fd, c.pending.data(), c.pending.size(), MSG_NOSIGNAL);
        if (n > 0) {
          c.pending.erase(0, static_cast<size_t>(n));
          if (c.index < kTrackedClients)
            echoed_[c.index] += static_cast<size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR)
          c.pending.clear(), c.eof = true;
      }
      // A client is closed only when it has ended and nothing is left to echo, so a peer that
      // closes its sending side still gets all its data back.
      if (c.eof && c.pending.empty()) {
        ::close(fd);
        clients.erase(fd);
        --open_;
      }
    }
  }
  // Clients still connected at shutdown are closed without their pending data.
  for (auto &[fd, c] : clients)
    ::close(fd);
}

// doForwarding runs on its own thread. ended_ is set before the pipe byte is written, so
// waitEnded's quick check and the pipe agree.
EngineThread::EngineThread(TunnelRec *tunnel) {
  EXPECT_EQ(::pipe2(doneFd_, O_CLOEXEC), 0);
  thread_ = std::thread([this, tunnel] {
    doForwarding(tunnel);
    ended_ = true;
    char c = 'x';
    (void)!::write(doneFd_[1], &c, 1);
  });
}

EngineThread::~EngineThread() {
  // Waits up to 30 s and records a failure if the engine is still running; join then still blocks
  // until doForwarding returns.
  if (!waitEnded(30000))
    ADD_FAILURE() << "engine thread did not end";
  if (thread_.joinable())
    thread_.join();
  ::close(doneFd_[0]);
  ::close(doneFd_[1]);
}

// The byte on doneFd_ is never read, so once written the pipe stays readable and every later call
// returns true at once.
bool EngineThread::waitEnded(int timeoutMs) {
  if (ended_)
    return true;
  pollfd p{doneFd_[0], POLLIN, 0};
  return ::poll(&p, 1, timeoutMs) == 1;
}

// Reads the thread's own CPU clock, in microseconds: tv_sec 2 with tv_nsec 500000000 gives
// 2500000. It returns -1 once the engine has ended or when no clock id is available.
int64_t EngineThread::cpuMicros() {
  clockid_t clock;
  if (ended_ || pthread_getcpuclockid(thread_.native_handle(), &clock) != 0)
    return -1;
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int connectLocal(int port, int receiveBuffer) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receiveBuffer > 0) // before the connect, so that the window starts small
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Waits 20 ms without watching any descriptor.
void serveLingeringOnce() { ::poll(nullptr, 0, 20); }

// Checks done every 5 ms until ms have passed, then once more, so a condition met right at the
// deadline still counts. An ms of 0 or less gives that single check.
bool waitUntil(const std::function<bool()> &done, int64_t ms) {
  for (int64_t until = monotonicMs() + ms; monotonicMs() < until;) {
    if (done())
      return true;
    ::poll(nullptr, 0, 5);
  }
  return done();
}

// Sends 64 KiB chunks without blocking until send would block or fails, and returns the bytes
// accepted, including partial sends. This is how much the local send buffer and the peer's receive
// window took.
size_t fillSocket(int fd) {
  std::vector<char> chunk(65536, 'f');
  size_t taken = 0;
  ssize_t r;
  while ((r = ::send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL)) > 0)
    taken += static_cast<size_t>(r);
  return taken;
}

// Opens a new connection, sends "ping", and is true only when the same four bytes come back within
// the default time-outs.
bool echoesPing(int port) {
  int fd = connectLocal(port);
  if (fd < 0)
    return false;
  char back[4];
  bool ok = writeAllFd(fd, "ping", 4) && readExactFd(fd, back, 4) && std::string(back, 4) == "ping";
  ::close(fd);
  return ok;
}

// MSG_DONTWAIT keeps each send from blocking. When nothing is sent, it waits for POLLOUT with the
// time left, so timeoutMs bounds the whole write. A poll error loops back and tries again.
bool writeAllFd(int fd, const void *data, size_t n, int timeoutMs) {
  const char *p = static_cast<const char *>(data);
  int64_t deadline = nowMs() + timeoutMs;
  while (n > 0) {
    ssize_t r = ::send(fd, p, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r > 0) {
      p += r;
      n -= static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno != EAGAIN && errno != EINTR)
      return false;
    pollfd pf{fd, POLLOUT, 0};
    if (::poll(&pf, 1, leftMs(deadline)) == 0)
      return false;
  }
  return true;
}

// A recv of 0 means the peer closed before n bytes arrived, so the read fails instead of waiting.
// One deadline covers all n bytes.
bool readExactFd(int fd, void *data, size_t n, int timeoutMs) {
  char *p = static_cast<char *>(data);
  int64_t deadline = nowMs() + timeoutMs;
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, MSG_DONTWAIT);
    if (r > 0) {
      p += r;
      n -= static_cast<size_t>(r);
      continue;
    }
    if (r == 0 || (errno != EAGAIN && errno != EINTR))
      return false;
    pollfd pf{fd, POLLIN, 0};
    if (::poll(&pf, 1, leftMs(deadline)) == 0)
      return false;
  }
  return true;
}

// Discards incoming data until recv returns 0. A hard error also counts as end of file; only a
// silence lasting to the deadline gives false.
bool waitEof(int fd, int timeoutMs) {
  int64_t deadline = nowMs() + timeoutMs;
  char buf[4096];
  while (true) {
    ssize_t r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR))
      return true;
    if (r > 0)
      continue;
    pollfd pf{fd, POLLIN, 0};
    if (::poll(&pf, 1, leftMs(deadline)) == 0)
      return false;
  }
}

// Without tcp the peer is an AF_UNIX socketpair. With tcp it is a real loopback connection whose
// receive buffer is set on the peer's side, and the listener is closed after its one accept. fd_
// is the peer's end and engineFd_ the end for the engine; the destructor closes only fd_.
ScriptedPeer::ScriptedPeer(bool tcp, int receiveBuffer) {
  if (!tcp) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    fd_ = fds[0];
    engineFd_ = fds[1];
    return;
  }
  int port = 0;
  int listener = bindLoopback(port);
  fd_ = connectLocal(port, receiveBuffer);
  pollfd p{listener, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 5000), 1);
  engineFd_ = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  EXPECT_GE(engineFd_, 0);
  ::close(listener);
}

ScriptedPeer::~ScriptedPeer() { ::close(fd_); }

void ScriptedPeer::sendRaw(const std::vector<std::byte> &bytes) {
  EXPECT_TRUE(writeAllFd(fd_, bytes.data(), bytes.size()));
}

// A packet is the 4-byte transport head (type, vc, payload length) followed by the payload.
void ScriptedPeer::send(uint8_t type, uint8_t vc, const std::vector<std::byte> &payload) {
  std::vector<std::byte> packet(4 + payload.size());
  encodeTransportHead(packet, {type, vc, static_cast<uint16_t>(payload.size())});
  if (!payload.empty())
    std::memcpy(packet.data() + 4, payload.data(), payload.size());
  sendRaw(packet);
}

void ScriptedPeer::sendData(uint8_t vc, const std::string &text) {
  send(TP_APP_DATA, vc, toBytes(text));
}

// The payload is sized as the text plus 5 bytes, and encodeClosePayload fills it from the code and
// text.
void ScriptedPeer::sendClose(uint8_t type, uint8_t vc, int code, const std::string &text) {
  std::vector<std::byte> payload(text.size() + 5);
  encodeClosePayload(payload, code, text);
  send(type, vc, payload);
}

// Reads the head, then exactly the length it declares; timeoutMs applies to each of the two reads
// separately. counts_ counts only packets read in full.
bool ScriptedPeer::next(PacketHead &head, std::vector<std::byte> &payload, int timeoutMs) {
  std::byte bytes[4];
  if (!readExactFd(fd_, bytes, 4, timeoutMs))
    return false;
  decodeTransportHead(bytes, head);
  payload.resize(head.length);
  if (head.length > 0 && !readExactFd(fd_, payload.data(), head.length, timeoutMs))
    return false;
  counts_[head.type]++;
  return true;
}

// Reads packets until one has the given type and vc, all within one deadline. Along the way,
// TP_APP_DATA payloads are appended to *data, and each TP_VERIFY is answered with TP_VERIFY_REPLY
// on vc 0. A packet that matches is not appended to *data, even when it is data.
bool ScriptedPeer::expect(uint8_t type, uint8_t vc, std::vector<std::byte> *payload,
                          std::string *data, int timeoutMs) {
  int64_t deadline = nowMs() + timeoutMs;
  PacketHead head;
  std::vector<std::byte> body;
  while (next(head, body, leftMs(deadline))) {
    if (head.type == type && head.vcNumber == vc) {
      if (payload != nullptr)
        *payload = body;
      return true;
    }
    if (head.type == TP_APP_DATA && data != nullptr)
      data->append(toString(body));
    else if (head.type == TP_VERIFY)
      send(TP_VERIFY_REPLY, 0);
  }
  return false;
}

// The stream keeps order, so every packet the engine sent before its reply is read, and its data
// collected, before the reply is found.
bool ScriptedPeer::sync(std::string *data, int timeoutMs) {
  send(TP_VERIFY, 0);
  return expect(TP_VERIFY_REPLY, 0, nullptr, data, timeoutMs);
}
