// bench/traffic_tool.cpp: traffic generator and sink for TCP on 127.0.0.1.
//
// One program plays both ends. `serve` is the far end: an echo, sink and
// source server. The client modes connect to it, directly or through a tunnel,
// a SOCKS5 proxy or an HTTP CONNECT proxy, and measure:
//   bulk   N MiB one way (up, or down with --down), MB/s
//   rtt    small-message ping-pong: round trips per second, median and p99 RTT
//   load   the RTT of small messages on one connection while another carries bulk
//   many   64 (--conns) connections at once, each carrying data, total MB/s
//   halfclose  both ends of many two-way circuits, which close from either
//          end at once (see runHalfClose)
//   tail   both ends of circuits where one end sends a tail and closes while
//          the other reads slowly, late or never (see runTail)
//   cut    as tail, for streams that are cut: by the tunnel's end while they
//          run, or by the sending end's own reset (see runTail)
//   bothshut  both ends of circuits that stream both ways and shut their
//          sending sides at once (see runBothShut)
//   pausehalf  both ends of circuits where one end sends while the other
//          reads nothing, then ends its sending side (see runPauseHalf)
//   reply  both ends of circuits where the client sends a request and ends
//          its sending side, and the server replies (see runReply)
//   probe  one new client of a port: refused, reset, an end, or left hanging
//   cpu    the CPU share of a process, from /proc, while it lives
// Every byte is checked against a fixed pattern, so the tool also proves that a
// tunnel carries data byte-exact. Every mode is bounded in count and time
// (--max-seconds) and stops by itself; the server only ever binds 127.0.0.1 and
// the clients only ever connect to 127.0.0.1.
//
// Wire protocol, client first: a 9-byte head, one op byte and a 64-bit
// big-endian length.
//   'S' len  sink: the server reads len bytes (0: until EOF) and, for len > 0,
//            answers 'K' (all matched) or 'X' (mismatch) and the count it read
//   'G' len  source: the server sends len pattern bytes
//   'E' 0    echo: the server writes back every byte until EOF
// Output: one line of key=value words on stdout per run; errors on stderr and
// exit status 1 (2 for a bad command line).
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kChunk = 64 * 1024;
constexpr size_t kPeriod = 65521; // prime, so a lost or repeated chunk shows
constexpr size_t kHeadSize = 9;
constexpr int kMaxServerConns = 512;
constexpr int kServerIdleMs = 60000;

std::vector<unsigned char> gPattern; // kPeriod + kChunk bytes: any chunk is contiguous

void buildPattern() {
  gPattern.resize(kPeriod + kChunk);
  uint32_t x = 2463534242u;
  for (size_t i = 0; i < kPeriod; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    gPattern[i] = static_cast<unsigned char>(x >> 24);
  }
  for (size_t i = kPeriod; i < gPattern.size(); ++i)
    gPattern[i] = gPattern[i - kPeriod];
}

const unsigned char *patternAt(uint64_t offset) { return &gPattern[offset % kPeriod]; }

struct Options {
  std::string mode;
  int port = -1;
  std::string portFile;
  double maxSeconds = 0;
  uint64_t mib = 64;
  bool down = false;
  int count = 2000;
  size_t size = 64;
  int conns = 64;
  uint64_t mibEach = 4;
  int socksPort = 0;
  int httpPort = 0;
  std::string proxyAuth; // user:password
  std::string connectPortFile;
  int connectPort = 0;
  std::vector<int> connectPorts; // every port --connect-port-file names, connectPort first
  int extra = 4;
  uint64_t warmKib = 256;
  int rounds = 1;
  int closePauseMs = 0;
  uint64_t extraKib = 1024;
  int buffer = 0; // a client's socket buffers, set before it connects (0: the kernel's)
  bool closerIsClient = false;
  uint64_t tailKib = 256;
  long long readRate = 0;
  int readAfterMs = 0;
  bool neverRead = false;
  int chatterMs = 0;
  size_t chatterBytes = 1024;
  int rttCount = 0;
  int idle = 0;
  int thenConns = 0;
  uint64_t thenKib = 64;
  int thenMs = 3000;
  int settleMs = 500;
  uint64_t resetAfterKib = 0;      // cut: the closing end resets after this much (0: never)
  std::string closedFile;          // tail: written once every closing end has closed
  std::string goFile;              // reply: the clients end their side once it exists
  int replyAfterMs = 0;            // reply: the server replies this long after the client's end
  std::string endedFile;           // tail: written once every reading end has ended
  int sendMs = 1500;               // pausehalf: how long the sender sends
  std::string thenConnectPortFile; // tail: the new circuits' tunnel (empty: the first one)
  uint64_t fastKib = 0;            // tail: the reader first takes this much at once
  int slowSeconds = 0;             // tail: the reader takes all it can this long after the close
  int closeAfterMs = 0;            // tail: the closer shuts this long after its last byte
  bool fill = false;               // tail: the tail fills the reader's window, then --tail-kib
  bool readerSends = false;        // cut: the reader streams to the closer meanwhile
  bool closerDeaf = false;         // cut: the closer never reads
  std::string deadFile;            // cut: once it exists, --dead-conns readers end badly
  int deadConns = 0;
  int deadCloseMs = 500;
  int waitMs = 2000;          // probe, cpu: how long to wait or sample
  int pid = 0;                // cpu: the process sampled
  bool kernelBuffers = false; // openCircuits: the ends keep the kernel's buffers
  bool ipv6 = false; // the listener on [::] (dual-stack), clients in IPv6 to ::ffff:127.0.0.1
};

[[noreturn]] void fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void fail(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::fputs("traffic_tool: ", stderr);
  std::vfprintf(stderr, fmt, ap);
  std::fputc('\n', stderr);
  va_end(ap);
  std::fflush(stdout);
  _exit(1);
}

// ---- deadline-bounded socket I/O -------------------------------------------

struct Deadline {
  Clock::time_point at;
  int remainingMs() const {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at - Clock::now()).count();
    return ms <= 0 ? 0 : static_cast<int>(std::min<long long>(ms, 1000000));
  }
};

// Waits for `events` on fd; false when the deadline passed first.
bool waitFd(int fd, short events, const Deadline &dl) {
  for (;;) {
    int ms = dl.remainingMs();
    if (ms == 0)
      return false;
    pollfd p{fd, events, 0};
    int rc = poll(&p, 1, ms);
    if (rc > 0)
      return true;
    if (rc == -1 && errno != EINTR)
      return false;
  }
}

// Sends all n bytes; returns an empty text or the reason it could not.
std::string sendAll(int fd, const void *data, size_t n, const Deadline &dl) {
  auto *p = static_cast<const char *>(data);
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w > 0) {
      p += w;
      n -= static_cast<size_t>(w);
      continue;
    }
    if (w == -1 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
      return std::string("send: ") + std::strerror(errno);
    if (!waitFd(fd, POLLOUT, dl))
      return "send: timed out";
  }
  return {};
}

// Reads up to n bytes (at least one); 0 means the peer closed, -1 an error or
// the deadline (reason in *why).
ssize_t recvSome(int fd, void *data, size_t n, const Deadline &dl, std::string *why) {
  for (;;) {
    ssize_t r = recv(fd, data, n, MSG_DONTWAIT);
    if (r >= 0)
      return r;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      *why = std::string("recv: ") + std::strerror(errno);
      return -1;
    }
    if (!waitFd(fd, POLLIN, dl)) {
      *why = "recv: timed out";
      return -1;
    }
  }
}

std::string recvAll(int fd, void *data, size_t n, const Deadline &dl) {
  auto *p = static_cast<char *>(data);
  std::string why;
  while (n > 0) {
    ssize_t r = recvSome(fd, p, n, dl, &why);
    if (r == 0)
      return "recv: peer closed";
    if (r < 0)
      return why;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return {};
}

void putBE64(unsigned char *p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8)
    p[i] = static_cast<unsigned char>(v);
}
uint64_t getBE64(const unsigned char *p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i)
    v = (v << 8) | p[i];
  return v;
}

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// 127.0.0.1:|port|, or with --ipv6 its mapped form ::ffff:127.0.0.1 (|any|:
// [::], which a dual-stack socket listens on).
socklen_t addressOf(const Options &o, int port, sockaddr_storage &to, bool any = false) {
  to = sockaddr_storage{};
  if (!o.ipv6) {
    reinterpret_cast<sockaddr_in &>(to) = loopback(port);
    return sizeof(sockaddr_in);
  }
  auto &a = reinterpret_cast<sockaddr_in6 &>(to);
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(static_cast<uint16_t>(port));
  if (!any)
    inet_pton(AF_INET6, "::ffff:127.0.0.1", &a.sin6_addr);
  return sizeof a;
}

std::string base64(std::string_view in) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v =
        (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6)
      out += kAlphabet[(v >> s) & 63];
  }
  if (i < in.size()) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    if (i + 1 < in.size())
      v |= uint32_t(uint8_t(in[i + 1])) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// ---- proxies ---------------------------------------------------------------

std::string socks5Connect(int fd, int targetPort, const std::string &auth, const Deadline &dl) {
  const unsigned char hello[] = {5, 2, 0, 2}; // no auth, or user/password
  const unsigned char helloNoAuth[] = {5, 1, 0};
  std::string err = auth.empty() ? sendAll(fd, helloNoAuth, sizeof helloNoAuth, dl)
                                 : sendAll(fd, hello, sizeof hello, dl);
  unsigned char r[262];
  if (err.empty())
    err = recvAll(fd, r, 2, dl);
  if (!err.empty())
    return "socks5 greeting: " + err;
  if (r[0] != 5 || (r[1] != 0 && r[1] != 2))
    return "socks5 refused every method (reply " + std::to_string(r[0]) + " " +
           std::to_string(r[1]) + ")";
  if (r[1] == 2) {
    size_t colon = auth.find(':');
    std::string user = auth.substr(0, colon);
    std::string pwd = colon == std::string::npos ? "" : auth.substr(colon + 1);
    if (user.size() > 255 || pwd.size() > 255)
      return "socks5: user or password longer than 255";
    std::string m;
    m += char(1);
    m += char(user.size());
    m += user;
    m += char(pwd.size());
    m += pwd;
    if (err = sendAll(fd, m.data(), m.size(), dl); err.empty())
      err = recvAll(fd, r, 2, dl);
    if (!err.empty())
      return "socks5 authentication: " + err;
    if (r[1] != 0)
      return "socks5 authentication refused (status " + std::to_string(r[1]) + ")";
  }
  unsigned char req[10] = {5, 1, 0, 1, 127, 0, 0, 1, 0, 0};
  req[8] = static_cast<unsigned char>(targetPort >> 8);
  req[9] = static_cast<unsigned char>(targetPort);
  if (err = sendAll(fd, req, sizeof req, dl); err.empty())
    err = recvAll(fd, r, 4, dl);
  if (!err.empty())
    return "socks5 connect: " + err;
  if (r[1] != 0)
    return "socks5 connect refused (reply " + std::to_string(r[1]) + ")";
  size_t rest = 0;
  if (r[3] == 1)
    rest = 4 + 2;
  else if (r[3] == 4)
    rest = 16 + 2;
  else if (r[3] == 3) {
    if (err = recvAll(fd, r, 1, dl); !err.empty())
      return "socks5 connect: " + err;
    rest = size_t(r[0]) + 2;
  } else
    return "socks5 connect: unknown address type " + std::to_string(r[3]);
  if (err = recvAll(fd, r, rest, dl); !err.empty())
    return "socks5 connect: " + err;
  return {};
}

std::string httpConnect(int fd, int targetPort, const std::string &auth, const Deadline &dl) {
  std::string target = "127.0.0.1:" + std::to_string(targetPort);
  std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (!auth.empty())
    req += "Proxy-Authorization: Basic " + base64(auth) + "\r\n";
  req += "\r\n";
  if (std::string err = sendAll(fd, req.data(), req.size(), dl); !err.empty())
    return "http proxy: " + err;
  // Byte at a time, so nothing after the reply's blank line is taken.
  std::string reply;
  while (reply.size() < 8192 &&
         (reply.size() < 4 || reply.compare(reply.size() - 4, 4, "\r\n\r\n") != 0)) {
    char c;
    if (std::string err = recvAll(fd, &c, 1, dl); !err.empty())
      return "http proxy reply: " + err;
    reply += c;
  }
  std::string status = reply.substr(0, reply.find("\r\n"));
  int code = 0;
  if (std::sscanf(status.c_str(), "HTTP/%*d.%*d %d", &code) != 1 || code != 200)
    return "http proxy refused: " + status;
  return {};
}

int connectTo(const Options &o, const Deadline &dl) {
  int fd = socket(o.ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd == -1)
    fail("socket: %s", std::strerror(errno));
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (o.buffer > 0) {
    // Before the connect: the window offered then never passes the buffer.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &o.buffer, sizeof o.buffer);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &o.buffer, sizeof o.buffer);
  }
  int first = o.socksPort ? o.socksPort : o.httpPort ? o.httpPort : o.port;
  sockaddr_storage a;
  socklen_t len = addressOf(o, first, a);
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), len) == -1) {
    if (errno != EINPROGRESS)
      fail("connect to 127.0.0.1:%d: %s", first, std::strerror(errno));
    if (!waitFd(fd, POLLOUT, dl))
      fail("connect to 127.0.0.1:%d: timed out", first);
    int soErr = 0;
    len = sizeof soErr;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
    if (soErr != 0)
      fail("connect to 127.0.0.1:%d: %s", first, std::strerror(soErr));
  }
  std::string err;
  if (o.socksPort)
    err = socks5Connect(fd, o.port, o.proxyAuth, dl);
  else if (o.httpPort)
    err = httpConnect(fd, o.port, o.proxyAuth, dl);
  if (!err.empty())
    fail("%s", err.c_str());
  return fd;
}

void sendHead(int fd, char op, uint64_t len, const Deadline &dl) {
  unsigned char head[kHeadSize];
  head[0] = static_cast<unsigned char>(op);
  putBE64(head + 1, len);
  if (std::string err = sendAll(fd, head, sizeof head, dl); !err.empty())
    fail("%s", err.c_str());
}

double secondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// ---- server ----------------------------------------------------------------

std::atomic<int> gServerConns{0};

void serveConnection(int fd) {
  // The idle bound keeps a silent client from holding a thread for ever.
  auto idle = [] { return Deadline{Clock::now() + std::chrono::milliseconds(kServerIdleMs)}; };
  unsigned char head[kHeadSize];
  if (recvAll(fd, head, sizeof head, idle()).empty()) {
    uint64_t len = getBE64(head + 1);
    std::vector<unsigned char> buf(kChunk);
    std::string why;
    if (head[0] == 'S') {
      uint64_t got = 0;
      bool same = true;
      while (len == 0 || got < len) {
        size_t want =
            len == 0 ? kChunk : static_cast<size_t>(std::min<uint64_t>(kChunk, len - got));
        ssize_t r = recvSome(fd, buf.data(), want, idle(), &why);
        if (r <= 0)
          break;
        same = same && std::memcmp(buf.data(), patternAt(got), static_cast<size_t>(r)) == 0;
        got += static_cast<uint64_t>(r);
      }
      if (len != 0) {
        unsigned char reply[kHeadSize];
        reply[0] = same && got == len ? 'K' : 'X';
        putBE64(reply + 1, got);
        (void)sendAll(fd, reply, sizeof reply, idle());
      }
    } else if (head[0] == 'G') {
      for (uint64_t sent = 0; sent < len;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, len - sent));
        if (!sendAll(fd, patternAt(sent), n, idle()).empty())
          break;
        sent += n;
      }
      // Hold the connection until the client has read everything and closes.
      (void)recvSome(fd, buf.data(), buf.size(), idle(), &why);
    } else if (head[0] == 'E') {
      for (;;) {
        ssize_t r = recvSome(fd, buf.data(), buf.size(), idle(), &why);
        if (r <= 0 || !sendAll(fd, buf.data(), static_cast<size_t>(r), idle()).empty())
          break;
      }
    } else {
      std::fprintf(stderr, "traffic_tool: refused a connection with unknown op 0x%02x\n", head[0]);
    }
  }
  close(fd);
  gServerConns.fetch_sub(1);
}

// Listens on 127.0.0.1 (--port, 0 for any) and names the port on stdout and
// in --port-file; returns the listening socket.
int listenLoopback(const Options &o, int backlog) {
  int lfd = socket(o.ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (lfd == -1)
    fail("socket: %s", std::strerror(errno));
  int one = 1, off = 0;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (o.ipv6)
    setsockopt(lfd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_storage a;
  socklen_t len = addressOf(o, o.port < 0 ? 0 : o.port, a, true);
  if (bind(lfd, reinterpret_cast<sockaddr *>(&a), len) == -1 || listen(lfd, backlog) == -1)
    fail("listen on %s:%d: %s", o.ipv6 ? "[::]" : "127.0.0.1", o.port, std::strerror(errno));
  getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &len);
  int port = ntohs(reinterpret_cast<sockaddr_in &>(a).sin_port); // at the same place in both
  if (!o.portFile.empty()) {
    // Written under another name and renamed, so a reader never sees half a line.
    std::string tmp = o.portFile + ".tmp";
    FILE *f = std::fopen(tmp.c_str(), "w");
    if (!f || std::fprintf(f, "%d\n", port) < 0 || std::fclose(f) != 0 ||
        std::rename(tmp.c_str(), o.portFile.c_str()) != 0)
      fail("cannot write the port file %s", o.portFile.c_str());
  }
  std::printf("port=%d\n", port);
  std::fflush(stdout);
  return lfd;
}

int runServe(const Options &o) {
  int lfd = listenLoopback(o, 128);
  int one = 1;
  Deadline dl{Clock::now() + std::chrono::milliseconds(static_cast<long long>(
                                 (o.maxSeconds > 0 ? o.maxSeconds : 900) * 1000))};
  while (waitFd(lfd, POLLIN, dl)) {
    int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd == -1)
      continue; // a client that vanished between poll and accept
    if (gServerConns.load() >= kMaxServerConns) {
      std::fprintf(stderr, "traffic_tool: more than %d connections, refusing one\n",
                   kMaxServerConns);
      close(fd);
      continue;
    }
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    gServerConns.fetch_add(1);
    std::thread(serveConnection, fd).detach();
  }
  std::fflush(stdout);
  _exit(0); // connection threads may still run; nothing to tear down
}

// ---- clients ---------------------------------------------------------------

struct BulkResult {
  uint64_t bytes = 0;
  double seconds = 0;
};

// One bulk transfer on an open connection; `start` is when timing begins.
BulkResult bulkTransfer(int fd, uint64_t bytes, bool down, const Deadline &dl) {
  auto t0 = Clock::now();
  if (!down) {
    sendHead(fd, 'S', bytes, dl);
    for (uint64_t sent = 0; sent < bytes;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, bytes - sent));
      if (std::string err = sendAll(fd, patternAt(sent), n, dl); !err.empty())
        fail("bulk after %llu bytes: %s", static_cast<unsigned long long>(sent), err.c_str());
      sent += n;
    }
    unsigned char reply[kHeadSize];
    if (std::string err = recvAll(fd, reply, sizeof reply, dl); !err.empty())
      fail("bulk acknowledgement: %s", err.c_str());
    if (reply[0] != 'K')
      fail("bulk: the far end received %llu of %llu bytes%s",
           static_cast<unsigned long long>(getBE64(reply + 1)),
           static_cast<unsigned long long>(bytes), reply[0] == 'X' ? ", not byte-exact" : "");
  } else {
    sendHead(fd, 'G', bytes, dl);
    std::vector<unsigned char> buf(kChunk);
    std::string why;
    for (uint64_t got = 0; got < bytes;) {
      ssize_t r = recvSome(fd, buf.data(), buf.size(), dl, &why);
      if (r <= 0)
        fail("bulk down after %llu bytes: %s", static_cast<unsigned long long>(got),
             r == 0 ? "peer closed" : why.c_str());
      if (r > static_cast<ssize_t>(bytes - got) ||
          std::memcmp(buf.data(), patternAt(got), static_cast<size_t>(r)) != 0)
        fail("bulk down: data differ after byte %llu", static_cast<unsigned long long>(got));
      got += static_cast<uint64_t>(r);
    }
  }
  return {bytes, secondsSince(t0)};
}

double mbPerSecond(uint64_t bytes, double seconds) {
  return seconds > 0 ? static_cast<double>(bytes) / 1e6 / seconds : 0;
}

int runBulk(const Options &o, const Deadline &dl) {
  int fd = connectTo(o, dl);
  BulkResult r = bulkTransfer(fd, o.mib << 20, o.down, dl);
  close(fd);
  std::printf("bulk direction=%s bytes=%llu seconds=%.3f mb_per_s=%.1f\n", o.down ? "down" : "up",
              static_cast<unsigned long long>(r.bytes), r.seconds, mbPerSecond(r.bytes, r.seconds));
  return 0;
}

struct RttStats {
  int count = 0;
  double seconds = 0;
  double medianUs = 0;
  double p99Us = 0;
  double maxUs = 0;
};

// Round trips of `size` bytes on an open echo connection, from pattern offset
// `offset` on: `count` of them, or until `stop` is set. Each one's time in
// microseconds is added to `us`.
void pingSamples(int fd, int count, size_t size, const std::atomic<bool> *stop, uint64_t &offset,
                 std::vector<double> &us, const Deadline &dl) {
  std::vector<unsigned char> back(size);
  for (int i = 0; (count == 0 || i < count) && !(stop && stop->load()); ++i) {
    auto s = Clock::now();
    if (std::string err = sendAll(fd, patternAt(offset), size, dl); !err.empty())
      fail("round trip %d: %s", i, err.c_str());
    if (std::string err = recvAll(fd, back.data(), size, dl); !err.empty())
      fail("round trip %d: %s", i, err.c_str());
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
    if (std::memcmp(back.data(), patternAt(offset), size) != 0)
      fail("round trip %d: the echo differs from what was sent", i);
    offset += size;
  }
}

RttStats statsOf(std::vector<double> us, double seconds) {
  RttStats st;
  st.count = static_cast<int>(us.size());
  st.seconds = seconds;
  if (us.empty())
    return st;
  std::sort(us.begin(), us.end());
  st.medianUs = us[us.size() / 2];
  st.p99Us = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  st.maxUs = us.back();
  return st;
}

// Ping-pong of `count` messages of `size` bytes on an open echo connection.
RttStats pingPong(int fd, int count, size_t size, const Deadline &dl) {
  std::vector<double> us;
  us.reserve(static_cast<size_t>(count));
  uint64_t offset = 0;
  auto t0 = Clock::now();
  pingSamples(fd, count, size, nullptr, offset, us, dl);
  return statsOf(std::move(us), secondsSince(t0));
}

int runRtt(const Options &o, const Deadline &dl) {
  int fd = connectTo(o, dl);
  sendHead(fd, 'E', 0, dl);
  RttStats st = pingPong(fd, o.count, o.size, dl);
  close(fd);
  std::printf("rtt count=%d size=%zu per_sec=%.0f median_us=%.1f p99_us=%.1f\n", st.count, o.size,
              st.count / st.seconds, st.medianUs, st.p99Us);
  return 0;
}

int runLoad(const Options &o, const Deadline &dl) {
  // The bulk connection sinks until it is closed; it must have filled the
  // path's queues before the round trips count.
  constexpr uint64_t kWarmBytes = 4u << 20;
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::condition_variable cv;
  bool warm = false;
  std::string bulkError;
  uint64_t bulkBytes = 0;
  double bulkSeconds = 0;
  int bulkFd = connectTo(o, dl);
  sendHead(bulkFd, 'S', 0, dl);
  std::thread bulk([&] {
    auto t0 = Clock::now();
    uint64_t sent = 0;
    std::string err;
    while (!stop.load() && err.empty()) {
      Deadline step{std::min(dl.at, Clock::now() + std::chrono::milliseconds(100))};
      size_t n = kChunk;
      const unsigned char *p = patternAt(sent);
      // A short step lets the thread see `stop` even when the path is full.
      while (n > 0 && !stop.load()) {
        ssize_t w = send(bulkFd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) {
          p += w;
          n -= static_cast<size_t>(w);
          sent += static_cast<uint64_t>(w);
        } else if (w == -1 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
          if (dl.remainingMs() == 0) {
            err = "bulk: timed out";
            break;
          }
          waitFd(bulkFd, POLLOUT, step);
        } else {
          err = std::string("bulk send: ") + std::strerror(errno);
          break;
        }
      }
      if (sent >= kWarmBytes || !err.empty()) {
        std::lock_guard lk(mu);
        if (!warm) {
          warm = true;
          cv.notify_all();
        }
      }
    }
    std::lock_guard lk(mu);
    bulkError = err;
    bulkBytes = sent;
    bulkSeconds = secondsSince(t0);
    warm = true;
    cv.notify_all();
  });
  {
    std::unique_lock lk(mu);
    if (!cv.wait_until(lk, dl.at, [&] { return warm; })) {
      stop = true;
      lk.unlock();
      bulk.join();
      fail("load: the bulk connection never got going");
    }
    if (!bulkError.empty()) {
      std::string e = bulkError;
      lk.unlock();
      bulk.join();
      fail("load: %s", e.c_str());
    }
  }
  int fd = connectTo(o, dl);
  sendHead(fd, 'E', 0, dl);
  RttStats st = pingPong(fd, o.count, o.size, dl);
  stop = true;
  bulk.join();
  close(fd);
  close(bulkFd);
  if (!bulkError.empty())
    fail("load: %s", bulkError.c_str());
  std::printf("load count=%d size=%zu per_sec=%.0f median_us=%.1f p99_us=%.1f "
              "bulk_mb_per_s=%.1f\n",
              st.count, o.size, st.count / st.seconds, st.medianUs, st.p99Us,
              mbPerSecond(bulkBytes, bulkSeconds));
  return 0;
}

int runMany(const Options &o, const Deadline &dl) {
  std::vector<int> fds;
  for (int i = 0; i < o.conns; ++i)
    fds.push_back(connectTo(o, dl));
  uint64_t each = o.mibEach << 20;
  std::vector<std::thread> threads;
  auto t0 = Clock::now();
  for (int fd : fds)
    threads.emplace_back([fd, each, &dl] { bulkTransfer(fd, each, false, dl); });
  for (auto &t : threads)
    t.join();
  double seconds = secondsSince(t0);
  for (int fd : fds)
    close(fd);
  uint64_t total = each * static_cast<uint64_t>(o.conns);
  std::printf("many conns=%d bytes=%llu seconds=%.3f mb_per_s=%.1f\n", o.conns,
              static_cast<unsigned long long>(total), seconds, mbPerSecond(total, seconds));
  return 0;
}

// ---- both ends at once: circuits that close from either end --------------
//
// `halfclose` plays the local server behind a tunnel and the local clients in
// front of it. In each of --rounds rounds, --conns new circuits stream the
// pattern both ways; once every circuit has carried --warm-kib each way, the
// server ends of the first half and the client ends of the second half stop
// writing, all at the same moment, and a pause later (0 to 3 times
// --close-pause-ms, by round) close their sending side. The other end must
// then receive exactly what the closing end wrote, and the end of the stream.
// Afterwards --extra new circuits each carry --extra-kib both ways,
// byte-exact.

struct DuplexEnd {
  int fd = -1;
  int circuit = -1; // a server end learns it from the client's head
  bool server = false;
  unsigned char head[4]{}; // the circuit's number, big-endian
  size_t headDone = 0;     // head bytes sent (client) or received (server)
  uint64_t sent = 0;       // pattern bytes written
  uint64_t got = 0;        // pattern bytes received, every one checked
  uint64_t limit = 0;      // bytes this end writes; 0: until it closes
  bool writing = true;
  bool shut = false; // closed its sending side
  bool eof = false;
  bool reset = false;     // the stream ended in a reset, not an orderly end
  bool sendReset = false; // a send met a reset (the reset a later read no longer shows)
  bool lateReset = false; // after the orderly end, the socket's error showed a reset
  std::string error;      // a wrong byte, or a failed read
};

struct DuplexCircuit {
  DuplexEnd *client = nullptr;
  DuplexEnd *server = nullptr;
  bool serverCloses = true;
  bool closed = false; // the closing end has closed its sending side
};

std::string text(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string text(const char *fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

const char *endName(bool server) { return server ? "server" : "client"; }

void closeSending(DuplexEnd &e) {
  e.writing = false;
  if (!e.shut && e.fd >= 0) {
    shutdown(e.fd, SHUT_WR);
    e.shut = true;
  }
}

void readEnd(DuplexEnd &e, std::vector<unsigned char> &buf, size_t most = SIZE_MAX) {
  ssize_t r = recv(e.fd, buf.data(), std::min(buf.size(), most), MSG_DONTWAIT);
  if (r < 0) {
    if (errno == ECONNRESET) {
      e.reset = true;
      e.eof = true;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      e.error =
          std::string("recv after ") + std::to_string(e.got) + " bytes: " + std::strerror(errno);
      e.eof = true;
    }
    return;
  }
  if (r == 0) {
    e.eof = true;
    return;
  }
  size_t off = 0;
  size_t n = static_cast<size_t>(r);
  if (e.server && e.headDone < sizeof e.head) {
    size_t take = std::min(n, sizeof e.head - e.headDone);
    std::memcpy(e.head + e.headDone, buf.data(), take);
    e.headDone += take;
    off = take;
  }
  if (off < n && e.error.empty() && std::memcmp(buf.data() + off, patternAt(e.got), n - off) != 0)
    e.error = "data differ after byte " + std::to_string(e.got);
  e.got += n - off;
}

void writeEnd(DuplexEnd &e) {
  size_t n = kChunk;
  if (e.limit != 0)
    n = static_cast<size_t>(std::min<uint64_t>(n, e.limit - e.sent));
  ssize_t w = send(e.fd, patternAt(e.sent), n, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (w < 0) {
    // Refused once the far end has closed: the end of the stream follows.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
      e.writing = false;
    // A reset: ECONNRESET, or EPIPE while this end's own side is open (the
    // reset came after the far end's orderly end; its error went to this send).
    if (errno == ECONNRESET || errno == EPIPE)
      e.sendReset = true;
    return;
  }
  e.sent += static_cast<uint64_t>(w);
  if (e.limit != 0 && e.sent == e.limit)
    e.writing = false;
}

// Waits up to |stepMs| for the ends |fds| names (|polled|, in the same order)
// and serves each that is ready: reads what arrived, writes more while it
// writes. False once the deadline has passed.
bool serveReadyEnds(std::vector<pollfd> &fds, std::vector<DuplexEnd *> &polled,
                    std::vector<unsigned char> &buf, const Deadline &dl, int stepMs) {
  int ms = dl.remainingMs();
  if (ms == 0)
    return false;
  int rc = poll(fds.data(), fds.size(), std::min(ms, stepMs));
  if (rc < 0 && errno != EINTR)
    fail("poll: %s", std::strerror(errno));
  for (size_t i = 0; rc > 0 && i < fds.size(); ++i) {
    DuplexEnd &e = *polled[i];
    if (fds[i].revents & (POLLIN | POLLHUP | POLLERR))
      readEnd(e, buf);
    if ((fds[i].revents & (POLLOUT | POLLERR)) && e.writing && !e.shut)
      writeEnd(e);
    // An end that saw the far end close stops writing into a dead circuit.
    if (e.eof)
      e.writing = false;
  }
  return true;
}

// Runs the circuits until every end has seen the end of its stream.
// `shouldClose` says, after every step, whether a circuit's closing end
// closes its sending side now (`ready` first, once per step, says whether
// any may). False when the deadline passed first.
template <typename Ready, typename ShouldClose>
bool runDuplex(std::vector<DuplexCircuit> &circuits, std::vector<DuplexEnd *> &ends,
               const Deadline &dl, Ready ready, ShouldClose shouldClose) {
  std::vector<unsigned char> buf(kChunk);
  std::vector<pollfd> fds;
  std::vector<DuplexEnd *> polled;
  for (;;) {
    fds.clear();
    polled.clear();
    for (DuplexEnd *e : ends) {
      if (e->fd < 0)
        continue;
      if (e->eof && (e->shut || !e->writing)) {
        close(e->fd);
        e->fd = -1;
        continue;
      }
      short ev = e->eof ? 0 : POLLIN;
      if (e->writing && !e->shut)
        ev |= POLLOUT;
      fds.push_back({e->fd, ev, 0});
      polled.push_back(e);
    }
    if (fds.empty())
      return true;
    if (!serveReadyEnds(fds, polled, buf, dl, 100))
      return false;
    if (!ready())
      continue;
    for (DuplexCircuit &c : circuits) {
      if (c.closed)
        continue;
      if (shouldClose(c)) {
        closeSending(c.serverCloses ? *c.server : *c.client);
        c.closed = true;
      }
    }
  }
}

// A small send buffer: what an end writes reaches the tunnel soon, so the
// connector sees a close right after the moment it was made.
void smallSendBuffer(int fd) {
  int size = 4096;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

// True when the tunnel has ended a client's connection before any server end
// wrote to it: its circuit was refused.
bool endedByTunnel(int fd) {
  unsigned char byte;
  ssize_t r = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return r == 0 || (r == -1 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// Accepts a server end from `lfd` for each of `clients` that reaches the
// server. Without `refused`, every one must arrive before the deadline. With
// it, a client whose connection the tunnel ends first, or that has not arrived
// by the deadline, is closed (its fd set to -1) and counted in *refused.
std::vector<int> acceptServerEnds(const Options &o, int lfd, std::vector<DuplexCircuit> &clients,
                                  int *refused, const Deadline &dl) {
  const int count = static_cast<int>(clients.size());
  std::vector<int> accepted;
  std::vector<pollfd> fds;
  std::vector<DuplexEnd *> waiting;
  int gone = 0;
  while (static_cast<int>(accepted.size()) + gone < count) {
    fds.assign(1, {lfd, POLLIN, 0});
    waiting.clear();
    for (DuplexCircuit &c : clients)
      if (refused != nullptr && c.client->fd >= 0) {
        fds.push_back({c.client->fd, POLLIN, 0});
        waiting.push_back(c.client);
      }
    int ms = dl.remainingMs();
    int rc = ms == 0 ? 0 : poll(fds.data(), fds.size(), std::min(ms, 100));
    if (rc < 0 && errno != EINTR)
      fail("poll: %s", std::strerror(errno));
    if (rc == 0 && dl.remainingMs() == 0) {
      if (refused == nullptr)
        fail("%s: %zu of %d circuits reached the server", o.mode.c_str(), accepted.size(), count);
      break;
    }
    for (size_t i = 1; rc > 0 && i < fds.size(); ++i)
      if (fds[i].revents != 0 && endedByTunnel(waiting[i - 1]->fd)) {
        close(waiting[i - 1]->fd);
        waiting[i - 1]->fd = -1;
        ++gone;
      }
    if (rc > 0 && (fds[0].revents & POLLIN)) {
      int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0)
        accepted.push_back(fd);
      else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        fail("accept: %s", std::strerror(errno));
    }
  }
  if (refused != nullptr)
    *refused = count - static_cast<int>(accepted.size());
  return accepted;
}

// Opens `count` circuits numbered from `first`: each client connects through
// the tunnel and the server end is accepted from `lfd`. With `refused`, the
// circuits that never reach the server are left out of `out` and counted in
// *refused instead of ending the program.
void openCircuits(const Options &o, int lfd, int first, int count,
                  std::vector<std::unique_ptr<DuplexEnd>> &store, std::vector<DuplexCircuit> &out,
                  const Deadline &dl, int *refused = nullptr) {
  Options target = o;
  target.port = o.connectPort;
  out.assign(static_cast<size_t>(count), DuplexCircuit{});
  for (int i = 0; i < count; ++i) {
    auto e = std::make_unique<DuplexEnd>();
    e->fd = connectTo(target, dl);
    if (!o.kernelBuffers)
      smallSendBuffer(e->fd);
    e->circuit = first + i;
    uint32_t n = static_cast<uint32_t>(first + i);
    e->head[0] = static_cast<unsigned char>(n >> 24);
    e->head[1] = static_cast<unsigned char>(n >> 16);
    e->head[2] = static_cast<unsigned char>(n >> 8);
    e->head[3] = static_cast<unsigned char>(n);
    if (std::string err = sendAll(e->fd, e->head, sizeof e->head, dl); !err.empty())
      fail("%s: circuit %d: %s", o.mode.c_str(), first + i, err.c_str());
    e->headDone = sizeof e->head;
    out[static_cast<size_t>(i)].client = e.get();
    store.push_back(std::move(e));
  }
  // Each accepted end names its circuit in the first bytes it reads.
  std::vector<DuplexEnd *> pending;
  for (int fd : acceptServerEnds(o, lfd, out, refused, dl)) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (!o.kernelBuffers)
      smallSendBuffer(fd);
    auto e = std::make_unique<DuplexEnd>();
    e->fd = fd;
    e->server = true;
    e->writing = false; // until it knows its circuit
    pending.push_back(e.get());
    store.push_back(std::move(e));
  }
  for (DuplexEnd *e : pending) {
    while (e->headDone < sizeof e->head) {
      ssize_t r = recv(e->fd, e->head + e->headDone, sizeof e->head - e->headDone, MSG_DONTWAIT);
      if (r > 0)
        e->headDone += static_cast<size_t>(r);
      else if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
        fail("%s: an accepted circuit ended before naming itself", o.mode.c_str());
      else if (!waitFd(e->fd, POLLIN, dl))
        fail("%s: an accepted circuit did not name itself", o.mode.c_str());
    }
    int n = (e->head[0] << 24) | (e->head[1] << 16) | (e->head[2] << 8) | e->head[3];
    if (n < first || n >= first + count || out[static_cast<size_t>(n - first)].server != nullptr)
      fail("%s: an accepted circuit named itself %d", o.mode.c_str(), n);
    e->circuit = n;
    e->writing = true;
    out[static_cast<size_t>(n - first)].server = e;
  }
  std::erase_if(out, [](const DuplexCircuit &c) {
    if (c.server == nullptr && c.client->fd >= 0)
      close(c.client->fd);
    return c.server == nullptr;
  });
}

std::vector<DuplexEnd *> endsOf(std::vector<DuplexCircuit> &circuits) {
  std::vector<DuplexEnd *> ends;
  for (DuplexCircuit &c : circuits) {
    ends.push_back(c.client);
    ends.push_back(c.server);
  }
  return ends;
}

// One round: `conns` new circuits stream both ways until each has carried
// --warm-kib each way; then the closing ends all stop writing at once and,
// `pauseMs` later, all close their sending side. The report goes to stdout
// and the circuits that came out wrong are added to `bad`; false when the
// closes did not finish in time.
bool halfCloseRound(const Options &o, const Options &target, int lfd, int round, int pauseMs,
                    std::vector<std::unique_ptr<DuplexEnd>> &store, int &bad, const Deadline &dl) {
  std::vector<DuplexCircuit> circuits;
  openCircuits(target, lfd, round * o.conns, o.conns, store, circuits, dl);
  for (size_t i = 0; i < circuits.size(); ++i)
    circuits[i].serverCloses = i < circuits.size() / 2;
  std::vector<DuplexEnd *> ends = endsOf(circuits);
  uint64_t warm = o.warmKib << 10;
  bool triggered = false;
  auto t0 = Clock::now();
  auto t1 = t0;
  auto closing = [&] {
    if (!triggered) {
      for (const DuplexCircuit &c : circuits)
        if (c.client->got < warm || c.server->got < warm)
          return false;
      triggered = true;
      t1 = Clock::now();
      for (DuplexCircuit &c : circuits)
        (c.serverCloses ? c.server : c.client)->writing = false;
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - t1).count() >= pauseMs;
  };
  bool done = runDuplex(circuits, ends, dl, closing, [](const DuplexCircuit &) { return true; });
  int wrong = 0, resets = 0;
  uint64_t minClose = UINT64_MAX, maxClose = 0;
  auto report = [&](const DuplexCircuit &c, const std::string &what) {
    if (++wrong + bad <= 20)
      std::fprintf(stderr, "traffic_tool: halfclose round %d circuit %d (closed by the %s): %s\n",
                   round, c.client->circuit, endName(c.serverCloses), what.c_str());
  };
  for (const DuplexCircuit &c : circuits) {
    const DuplexEnd &closer = c.serverCloses ? *c.server : *c.client;
    const DuplexEnd &other = c.serverCloses ? *c.client : *c.server;
    if (!triggered)
      break;
    minClose = std::min(minClose, closer.sent);
    maxClose = std::max(maxClose, closer.sent);
    for (const DuplexEnd *e : {c.client, c.server})
      if (!e->error.empty())
        report(c, text("the %s: %s", endName(e->server), e->error.c_str()));
    resets += other.reset ? 1 : 0;
    if (other.got != closer.sent)
      report(c, text("the %s received %llu of the %llu bytes the %s wrote before its close",
                     endName(other.server), static_cast<unsigned long long>(other.got),
                     static_cast<unsigned long long>(closer.sent), endName(closer.server)));
    else if (!other.eof)
      report(c, text("the %s never saw the end after all %llu bytes", endName(other.server),
                     static_cast<unsigned long long>(other.got)));
    if (!closer.eof)
      report(c, text("the %s (closing) never saw the circuit end", endName(closer.server)));
  }
  bad += wrong;
  std::printf("halfclose round=%d conns=%d warm_seconds=%.2f pause_ms=%d close_seconds=%.2f "
              "closed_at_min=%llu closed_at_max=%llu resets=%d wrong=%d%s\n",
              round, o.conns, std::chrono::duration<double>(t1 - t0).count(), pauseMs,
              triggered ? secondsSince(t1) : 0.0,
              static_cast<unsigned long long>(triggered ? minClose : 0),
              static_cast<unsigned long long>(maxClose), resets, wrong,
              !triggered ? " (never warm)"
              : !done    ? " (timed out)"
                         : "");
  std::fflush(stdout);
  return triggered && done;
}

// Waits for the tunnel's far end, which is known only once the tunnel is up:
// the port in --connect-port-file (or in `file`, when given). The file may
// name several ports, one per tunnel; connectPort is the first of them.
Options connectTarget(const Options &o, const Deadline &dl, const std::string &file = {}) {
  const std::string &name = file.empty() ? o.connectPortFile : file;
  while (access(name.c_str(), R_OK) != 0) {
    if (dl.remainingMs() == 0)
      fail("%s: no %s", o.mode.c_str(), name.c_str());
    usleep(20000);
  }
  Options target = o;
  target.connectPorts.clear();
  FILE *f = std::fopen(name.c_str(), "r");
  int port = 0;
  while (f && std::fscanf(f, "%d", &port) == 1)
    target.connectPorts.push_back(port);
  if (f)
    std::fclose(f);
  if (target.connectPorts.empty())
    fail("%s: no port in %s", o.mode.c_str(), name.c_str());
  target.connectPort = target.connectPorts.front();
  return target;
}

// Opens `count` new circuits numbered from `first`, each carrying `each`
// bytes both ways; the server end closes once it has sent and received all of
// it. Returns how many ends came out wrong (each named on stderr); `done` is
// false when the deadline passed first. With `refused`, circuits that never
// reach the server are counted there (and `done` is false) instead of ending
// the program.
int carryNewCircuits(const Options &target, int lfd, int first, int count, uint64_t each,
                     std::vector<std::unique_ptr<DuplexEnd>> &store, bool &done, const Deadline &dl,
                     int *refused = nullptr) {
  std::vector<DuplexCircuit> more;
  openCircuits(target, lfd, first, count, store, more, dl, refused);
  for (DuplexCircuit &c : more) {
    c.client->limit = each;
    c.server->limit = each;
  }
  std::vector<DuplexEnd *> moreEnds = endsOf(more);
  done = runDuplex(
      more, moreEnds, dl, [] { return true; },
      [&](const DuplexCircuit &c) { return c.server->sent == each && c.server->got == each; });
  int bad = 0;
  for (const DuplexCircuit &c : more)
    for (const DuplexEnd *e : {c.client, c.server})
      if (!e->error.empty() || e->reset || e->got != each) {
        ++bad;
        std::fprintf(stderr, "traffic_tool: new circuit %d: the %s received %llu of %llu %s\n",
                     c.client->circuit, endName(e->server), static_cast<unsigned long long>(e->got),
                     static_cast<unsigned long long>(each), e->error.c_str());
      }
  if (refused != nullptr && *refused > 0) {
    done = false;
    std::fprintf(stderr, "traffic_tool: %d of %d new circuits never reached the server\n", *refused,
                 count);
  }
  return bad;
}

int runHalfClose(const Options &o, const Deadline &dl) {
  int lfd = listenLoopback(o, 1024);
  Options target = connectTarget(o, dl);
  std::vector<std::unique_ptr<DuplexEnd>> store;
  int bad = 0;
  // The pause between the last write and the close varies from round to
  // round: how much each circuit still holds in the connectors then varies
  // with it.
  for (int round = 0; round < o.rounds; ++round)
    if (!halfCloseRound(o, target, lfd, round, (round % 4) * o.closePauseMs, store, bad, dl))
      fail("halfclose: round %d did not finish (%d circuits wrong)", round, bad);
  if (bad > 0)
    fail("halfclose: %d circuits wrong", bad);

  // The session still serves new circuits: each carries the same count both
  // ways, and the server closes once it has sent and received all of it.
  if (o.extra > 0) {
    uint64_t each = o.extraKib << 10;
    bool moreDone = false;
    bad = carryNewCircuits(target, lfd, o.rounds * o.conns, o.extra, each, store, moreDone, dl);
    std::printf("halfclose new_circuits=%d bytes_each_way=%llu wrong=%d%s\n", o.extra,
                static_cast<unsigned long long>(each), bad, moreDone ? "" : " (timed out)");
    if (!moreDone || bad > 0)
      fail("halfclose: the new circuits were not carried byte-exact");
  }
  close(lfd);
  return 0;
}

// ---- a tail and a close from one end; a slow, late or absent reader -------
//
// `tail` plays both ends of --conns circuits through a tunnel, beside --idle
// circuits that are opened and only held. Once all are open, the closing end
// of each (the server behind the tunnel; with --closer client, the client in
// front of it) writes --tail-kib of the pattern at once, shuts its sending
// side and reads until its end. The reading end, the other one, keeps its
// socket buffers at --buffer bytes, so that its kernel does not take the tail
// for it; it takes at most --read-rate bytes a second (0: all it can),
// nothing until --read-after-ms after the close, or nothing at all
// (--never-read), and meanwhile sends --chatter-bytes every --chatter-ms
// until its stream ends, as an interactive program does. Each reading end
// comes out as one of:
//   end    every byte of the tail, then the orderly end
//   reset  a reset that it saw (ECONNRESET), after any count of bytes, or
//          one that waits behind what its kernel holds for it
//   cut    fewer bytes than the tail, then the orderly end: a cut that looks
//          like a clean end
//   open   no end before the deadline
//   wrong  a byte that differs, or another error
// With --rtt-count N one more circuit echoes --size byte messages: N round
// trips before the tails (the usual figure), then round trips until every
// end has ended. With --then-conns N, --settle-ms after the last close N new
// circuits open at once and each carries --then-kib both ways, all within
// --then-ms (the tails' ends are not served meanwhile). One line of
// key=value words reports it all; the exit status is 0 once it is printed.
// When --connect-port-file names several ports, one per tunnel, --conns
// closing circuits open through each (the others through the first);
// --closed-file F is written once every closing end has closed; with
// --then-connect-port-file F2 the new circuits go through the port F2 names,
// read once they are due, and a line `then ...` reports them at once, with
// those that never reached the server (refused).
//
// `cut` runs the same circuits for streams that must end in an error: the
// closing end writes --tail-kib and shuts its sending side as in `tail`, but
// the test ends the tunnel while the streams run; or, with --reset-after-kib
// K, the closing end resets its connection (SO_LINGER 0 and close) once its
// kernel has taken K KiB, as a program that fails in mid-stream. The report
// adds how the closing ends came out: closer_resets (a reset that it saw),
// closer_eofs (an orderly end) and got_max, the most bytes a reader got.
//
// More ways to read and end, for both modes:
//   --fast-kib N   the closer sends N KiB before its tail, and the reader
//                  takes them as fast as it can (its kernel grows its receive
//                  buffer meanwhile), then reads at --read-rate
//   --slow-seconds S  the reader takes all it can from S s after the close:
//                  a slow phase long enough to show a cut, then the rest at once
//   --fill         with --fast-kib: once the reader has its fast part, it
//                  pauses while the closer sends in steps of 64 KiB, each
//                  once the last has reached the reader's kernel, until one
//                  does not arrive within 1 s (the reader's window is full,
//                  whatever its kernel grew it to); then the closer sends
//                  --tail-kib more and closes, and the reader reads on at
//                  --read-rate. So the far
//                  connector holds about --tail-kib for the reader when the
//                  close reaches it, and the close is not held up by flow
//                  control. The stream's length is known only then.
//   --close-after-ms N  the closer shuts its sending side N ms after its
//                  kernel took its last byte, not at once: with --fill, the
//                  reader's kernel is full, its window shut, at the close
//   --ipv6         the tool listens on [::] (dual-stack: a connector's IPv4
//                  connection reaches it on a socket of mapped addresses) and
//                  its clients connect in IPv6 to ::ffff:127.0.0.1
//   --never-read   the report adds unread_max, the most a reader's kernel held
//   --reader-sends the reader streams the pattern to the closer until its own
//                  stream ends; a send refused with ECONNRESET (a reset before
//                  any orderly end) tells it of the cut as a read would
//   --closer-deaf  the closer never reads: what the reader sends waits for it
//   --ended-file F F is written once every reader has ended
//   --dead-file F  once F exists, the first --dead-conns readers stop reading,
//                  close their sending side and, --dead-close-ms (500) later,
//                  close with bytes unread (their kernel resets the
//                  connection); then F.closed is written. With
//                  --dead-close-ms 0 they close at once, without the
//                  half-close. The report gives them as dead, with
//                  dead_unread_min, the fewest bytes one left unread, and
//                  leaves them out of the other counts.

struct TailCircuit {
  DuplexEnd *closer = nullptr;
  DuplexEnd *reader = nullptr;
  Clock::time_point closedAt; // when the closer shut its sending side
  Clock::time_point nextChatter;
  double readerEndS = -1; // from the close to the reader's end
  double closerEndS = -1;
  bool chatting = true;
  bool closerReset = false;     // the closer reset its own connection (--reset-after-kib)
  Clock::time_point slowFrom;   // when the reader had taken its --fast-kib
  uint64_t length = 0;          // the whole stream (0: with --fill, not known yet)
  bool filling = false;         // --fill: the closer sends in steps
  Clock::time_point stepAt;     // --fill: when the last step was sent
  bool slow = false;            // the reader is past its fast phase
  bool dead = false;            // one of the --dead-conns readers, told to end
  uint64_t deadUnread = 0;      // bytes its kernel held when it closed
  uint64_t unreadMax = 0;       // --never-read: the most its kernel held for it
  Clock::time_point lastByteAt; // when the closer's kernel took its last byte
};

const char *tailOutcome(const TailCircuit &c, uint64_t tail) {
  const DuplexEnd &r = *c.reader;
  if (!r.error.empty())
    return "wrong";
  if (r.reset || r.sendReset)
    return "reset";
  if (!r.eof) {
    // A reset that came while its kernel still holds bytes for it reaches the
    // reader only once it has read them: its connection is closed already.
    tcp_info info{};
    socklen_t len = sizeof info;
    if (r.fd >= 0 && getsockopt(r.fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
        info.tcpi_state == TCP_CLOSE)
      return "reset";
    return "open";
  }
  return r.got == tail ? "end" : "cut";
}

double secondsBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// The reader's chatter: --chatter-bytes when it is due. A send refused with
// a reset is a reset that the application saw.
void chatter(const Options &o, TailCircuit &c, Clock::time_point now) {
  DuplexEnd &r = *c.reader;
  if (o.chatterMs == 0 || !c.chatting || r.eof || now < c.nextChatter)
    return;
  c.nextChatter = now + std::chrono::milliseconds(o.chatterMs);
  ssize_t w = send(r.fd, patternAt(r.sent), o.chatterBytes, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (w > 0) {
    r.sent += static_cast<uint64_t>(w);
  } else if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    c.chatting = false;
    if (errno == ECONNRESET) {
      r.reset = true;
      r.eof = true;
    }
  }
}

// How much the reader may take now; 0 while it must not read.
size_t readerAllowance(const Options &o, const TailCircuit &c, bool closed, Clock::time_point start,
                       Clock::time_point now) {
  if (o.neverRead || c.dead || (o.readAfterMs > 0 && !closed))
    return 0;
  if (o.slowSeconds > 0 && closed && now >= c.closedAt + std::chrono::seconds(o.slowSeconds))
    return SIZE_MAX;
  const uint64_t fast = o.fastKib << 10;
  if (fast > 0) {
    if (c.reader->got < fast)
      return static_cast<size_t>(fast - c.reader->got);
    if (!c.slow || (o.fill && c.length == 0))
      return 0; // nothing while the closer fills the window
    if (o.readRate == 0)
      return SIZE_MAX;
    double owed = static_cast<double>(o.readRate) * secondsBetween(c.slowFrom, now);
    double taken = static_cast<double>(c.reader->got - fast);
    return owed > taken ? static_cast<size_t>(owed - taken) : 0;
  }
  Clock::time_point from = start;
  if (o.readAfterMs > 0) {
    from = c.closedAt + std::chrono::milliseconds(o.readAfterMs);
    if (now < from)
      return 0;
  }
  if (o.readRate == 0)
    return SIZE_MAX;
  double owed = static_cast<double>(o.readRate) * secondsBetween(from, now);
  double taken = static_cast<double>(c.reader->got);
  return owed > taken ? static_cast<size_t>(owed - taken) : 0;
}

// A reader that does not read sees a reset only as an error on its socket.
void takeSocketError(DuplexEnd &r) {
  int soErr = 0;
  socklen_t len = sizeof soErr;
  getsockopt(r.fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
  if (soErr == ECONNRESET)
    r.reset = true;
  else if (soErr != 0)
    r.error = std::string("socket error: ") + std::strerror(soErr);
  r.eof = true;
}

// The closing end fails in mid-stream: its connection ends with a reset,
// and what its kernel still held for the far end is dropped.
void resetConnection(DuplexEnd &e) {
  linger hard{1, 0};
  setsockopt(e.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  close(e.fd);
  e.fd = -1;
  e.writing = false;
  e.shut = true;
  e.eof = true;
}

// --fill: the closer's next step. A step of 64 KiB goes once the last one has
// all reached the reader's kernel (read or queued there); one that has not
// within 1 s found the reader's window full: then the last --tail-kib.
void fillStep(const Options &o, TailCircuit &c, Clock::time_point now) {
  constexpr uint64_t kStep = 64 * 1024;
  DuplexEnd &w = *c.closer;
  DuplexEnd &r = *c.reader;
  if (!c.filling) {
    c.filling = true;
  } else {
    int queued = 0;
    if (w.writing || r.fd < 0 || ioctl(r.fd, FIONREAD, &queued) != 0)
      return;
    if (r.got + static_cast<uint64_t>(queued) < w.sent) {
      if (now - c.stepAt < std::chrono::seconds(1))
        return;
      c.length = w.sent + (o.tailKib << 10);
      w.limit = c.length;
      w.writing = true;
      return;
    }
  }
  w.limit = w.sent + kStep;
  w.writing = true;
  c.stepAt = now;
}

// Tells a script that every closing end has closed its sending side.
void writeClosedFile(const std::string &name, size_t closes) {
  std::string tmp = name + ".tmp";
  FILE *f = std::fopen(tmp.c_str(), "w");
  if (!f || std::fprintf(f, "%zu\n", closes) < 0 || std::fclose(f) != 0 ||
      std::rename(tmp.c_str(), name.c_str()) != 0)
    fail("cannot write %s", name.c_str());
}

int runTail(const Options &o, const Deadline &dl) {
  int lfd = listenLoopback(o, 1024);
  if (o.buffer > 0 && o.closerIsClient) {
    // The reading ends are accepted: they take the listener's buffers.
    setsockopt(lfd, SOL_SOCKET, SO_RCVBUF, &o.buffer, sizeof o.buffer);
    setsockopt(lfd, SOL_SOCKET, SO_SNDBUF, &o.buffer, sizeof o.buffer);
  }
  Options target = connectTarget(o, dl);
  target.buffer = 0;
  Options readerTarget = target;
  readerTarget.buffer = o.closerIsClient ? 0 : o.buffer;
  std::vector<std::unique_ptr<DuplexEnd>> store;
  std::vector<DuplexCircuit> held, opened, echo;
  if (o.idle > 0)
    openCircuits(target, lfd, 0, o.idle, store, held, dl);
  // --conns closing circuits through each tunnel the port file names.
  const int tunnels = static_cast<int>(target.connectPorts.size());
  for (int k = 0; k < tunnels; ++k) {
    Options through = o.closerIsClient ? target : readerTarget;
    through.connectPort = target.connectPorts[static_cast<size_t>(k)];
    std::vector<DuplexCircuit> some;
    openCircuits(through, lfd, o.idle + k * o.conns, o.conns, store, some, dl);
    opened.insert(opened.end(), some.begin(), some.end());
  }
  const int closing = tunnels * o.conns;
  // The whole stream: the fast phase, then the tail.
  const uint64_t tail = (o.fastKib << 10) + (o.tailKib << 10);
  const uint64_t resetAfter = std::min(o.resetAfterKib << 10, tail);
  std::vector<TailCircuit> circuits;
  for (DuplexCircuit &d : opened) {
    TailCircuit c;
    c.closer = o.closerIsClient ? d.client : d.server;
    c.reader = o.closerIsClient ? d.server : d.client;
    c.closer->limit = resetAfter > 0 ? resetAfter : o.fill ? (o.fastKib << 10) : tail;
    c.length = o.fill ? 0 : tail;
    c.reader->writing = o.readerSends;
    // The closer's kernel takes its whole tail at once.
    int big = static_cast<int>(std::min<uint64_t>(2 * tail, 64u << 20));
    setsockopt(c.closer->fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    circuits.push_back(c);
  }

  // The echo circuit: its usual figure first, then round trips until the end.
  std::atomic<bool> stopPing{false};
  std::vector<double> closeUs;
  RttStats base;
  std::thread echoServer, pinger;
  // The echo outlives the tails' deadline, so that the report comes first.
  Deadline echoDl{dl.at + std::chrono::seconds(5)};
  if (o.rttCount > 0) {
    openCircuits(target, lfd, o.idle + closing, 1, store, echo, dl);
    echoServer = std::thread([fd = echo[0].server->fd, &echoDl] {
      std::vector<unsigned char> buf(kChunk);
      std::string why;
      for (;;) {
        ssize_t r = recvSome(fd, buf.data(), buf.size(), echoDl, &why);
        if (r <= 0 || !sendAll(fd, buf.data(), static_cast<size_t>(r), echoDl).empty())
          break;
      }
    });
    base = pingPong(echo[0].client->fd, o.rttCount, o.size, echoDl);
    // One round trip every 2 ms or so, as an interactive session makes them.
    pinger = std::thread([&, fd = echo[0].client->fd] {
      uint64_t offset = static_cast<uint64_t>(o.rttCount) * o.size;
      while (!stopPing.load()) {
        pingSamples(fd, 1, o.size, &stopPing, offset, closeUs, echoDl);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }

  std::vector<unsigned char> buf(kChunk);
  std::vector<pollfd> fds;
  std::vector<DuplexEnd *> polled;
  const auto start = Clock::now();
  Clock::time_point lastClose{};
  size_t closes = 0;
  bool thenDone = o.thenConns == 0, thenInTime = false, closedTold = false, endedTold = false;
  int thenWrong = 0, thenRefused = 0;
  double thenSeconds = 0;
  for (TailCircuit &c : circuits)
    c.nextChatter = start;
  const int deadConns = std::min(o.deadConns, static_cast<int>(circuits.size()));
  bool deadTold = false, deadClosed = deadConns == 0;
  Clock::time_point deadAt{};
  for (;;) {
    auto now = Clock::now();
    if (!deadTold && deadConns > 0 && access(o.deadFile.c_str(), F_OK) == 0) {
      // The application ends its side, then goes with bytes unread.
      deadTold = true;
      deadAt = now;
      for (int i = 0; i < deadConns; ++i) {
        TailCircuit &c = circuits[static_cast<size_t>(i)];
        c.dead = true;
        if (c.reader->fd >= 0 && o.deadCloseMs > 0)
          shutdown(c.reader->fd, SHUT_WR);
        c.reader->writing = false;
      }
    }
    if (deadTold && !deadClosed && now >= deadAt + std::chrono::milliseconds(o.deadCloseMs)) {
      deadClosed = true;
      for (int i = 0; i < deadConns; ++i) {
        DuplexEnd &r = *circuits[static_cast<size_t>(i)].reader;
        int unread = 0;
        if (r.fd >= 0 && ioctl(r.fd, FIONREAD, &unread) == 0)
          circuits[static_cast<size_t>(i)].deadUnread = static_cast<uint64_t>(unread);
        if (r.fd >= 0)
          close(r.fd);
        r.fd = -1;
        r.eof = true;
        r.shut = true;
      }
      writeClosedFile(o.deadFile + ".closed", static_cast<size_t>(deadConns));
    }
    if (!thenDone && closes == circuits.size() &&
        now >= lastClose + std::chrono::milliseconds(o.settleMs)) {
      thenDone = true;
      // Through a tunnel of their own, known once it is their turn.
      const bool own = !o.thenConnectPortFile.empty();
      Options thenTarget = own ? connectTarget(o, dl, o.thenConnectPortFile) : target;
      Deadline thenDl{Clock::now() + std::chrono::milliseconds(o.thenMs)};
      auto t0 = Clock::now();
      thenWrong = carryNewCircuits(thenTarget, lfd, o.idle + closing + 1, o.thenConns,
                                   o.thenKib << 10, store, thenInTime, thenDl, &thenRefused);
      thenSeconds = secondsSince(t0);
      if (own) {
        std::printf("then conns=%d refused=%d seconds=%.2f wrong=%d in_time=%d\n", o.thenConns,
                    thenRefused, thenSeconds, thenWrong, thenInTime ? 1 : 0);
        std::fflush(stdout);
      }
      now = Clock::now();
    }
    fds.clear();
    polled.clear();
    bool busy = !thenDone;
    for (TailCircuit &c : circuits) {
      DuplexEnd &w = *c.closer;
      DuplexEnd &r = *c.reader;
      bool closed = w.shut;
      if (resetAfter > 0 && !w.shut && w.sent == resetAfter) {
        resetConnection(w);
        c.closerReset = true;
        c.closedAt = now;
        lastClose = now;
        ++closes;
      }
      if (o.fill && c.slow && c.length == 0)
        fillStep(o, c, now);
      if (!w.shut && c.length > 0 && w.sent == c.length && c.lastByteAt == Clock::time_point{})
        c.lastByteAt = now;
      if (!w.shut && c.length > 0 && w.sent == c.length &&
          now >= c.lastByteAt + std::chrono::milliseconds(o.closeAfterMs)) {
        closeSending(w);
        c.closedAt = now;
        lastClose = now;
        ++closes;
      }
      if (!w.eof) {
        busy = true;
        short ev = static_cast<short>((o.closerDeaf ? 0 : POLLIN) | (w.writing ? POLLOUT : 0));
        fds.push_back({w.fd, ev, 0});
        polled.push_back(&w);
      } else if (c.closerEndS < 0) {
        c.closerEndS = closed ? secondsBetween(c.closedAt, now) : 0;
      }
      if (r.eof) {
        if (c.readerEndS < 0)
          c.readerEndS = closed ? secondsBetween(c.closedAt, now) : 0;
        continue;
      }
      busy = true;
      if (c.dead)
        continue; // until it closes
      if (int unread = 0; o.neverRead && ioctl(r.fd, FIONREAD, &unread) == 0)
        c.unreadMax = std::max(c.unreadMax, static_cast<uint64_t>(unread));
      chatter(o, c, now);
      if (!c.slow && o.fastKib > 0 && r.got >= (o.fastKib << 10)) {
        c.slow = true;
        c.slowFrom = now;
      }
      size_t most = readerAllowance(o, c, closed, start, now);
      const bool sending = r.writing && !r.shut;
      if (most > 0 || o.neverRead || sending) {
        short ev = static_cast<short>((most > 0 ? POLLIN : 0) | (sending ? POLLOUT : 0));
        fds.push_back({r.fd, ev, 0});
        polled.push_back(&r);
      }
    }
    if (!closedTold && closes == circuits.size() && !o.closedFile.empty()) {
      writeClosedFile(o.closedFile, closes);
      closedTold = true;
    }
    if (!endedTold && !o.endedFile.empty() &&
        std::all_of(circuits.begin(), circuits.end(),
                    [](const TailCircuit &c) { return c.reader->eof; })) {
      writeClosedFile(o.endedFile, circuits.size());
      endedTold = true;
    }
    if (!busy || dl.remainingMs() == 0)
      break;
    int rc = poll(fds.data(), fds.size(), std::min(dl.remainingMs(), 10));
    if (rc < 0 && errno != EINTR)
      fail("poll: %s", std::strerror(errno));
    now = Clock::now();
    for (size_t i = 0; rc > 0 && i < fds.size(); ++i) {
      DuplexEnd &e = *polled[i];
      short ev = fds[i].revents;
      if (ev == 0)
        continue;
      bool isReader = std::any_of(circuits.begin(), circuits.end(),
                                  [&](const TailCircuit &c) { return c.reader == &e; });
      if (isReader && !(fds[i].events & POLLIN)) {
        if (e.writing && (ev & (POLLOUT | POLLERR)))
          writeEnd(e); // a reset shows on the send
        else if (ev & (POLLERR | POLLHUP))
          takeSocketError(e);
        continue;
      }
      if (ev & (POLLIN | POLLHUP | POLLERR)) {
        if (isReader) {
          auto it = std::find_if(circuits.begin(), circuits.end(),
                                 [&](const TailCircuit &c) { return c.reader == &e; });
          readEnd(e, buf, readerAllowance(o, *it, it->closer->shut, start, now));
        } else {
          readEnd(e, buf);
        }
      }
      if ((ev & (POLLOUT | POLLERR)) && e.writing && !e.shut)
        writeEnd(e);
    }
  }
  stopPing = true;
  if (pinger.joinable())
    pinger.join();
  if (!echo.empty())
    shutdown(echo[0].client->fd, SHUT_WR);
  if (echoServer.joinable())
    echoServer.join();

  int ends = 0, resets = 0, cuts = 0, open = 0, wrong = 0, closerOpen = 0;
  int closerResets = 0, closerEofs = 0;
  uint64_t gotMin = UINT64_MAX, gotMax = 0;
  double endMin = 1e9, endMax = 0, closerEndMax = 0;
  uint64_t deadUnreadMin = UINT64_MAX, unreadMax = 0;
  int receiveBufferMax = 0; // of the readers still open: what their kernels grew to
  for (const TailCircuit &c : circuits) {
    unreadMax = std::max(unreadMax, c.unreadMax);
    int bytes = 0;
    socklen_t len = sizeof bytes;
    if (c.reader->fd >= 0 && getsockopt(c.reader->fd, SOL_SOCKET, SO_RCVBUF, &bytes, &len) == 0)
      receiveBufferMax = std::max(receiveBufferMax, bytes);
    if (c.dead) {
      deadUnreadMin = std::min(deadUnreadMin, c.deadUnread);
      continue;
    }
    const char *outcome = tailOutcome(c, c.length);
    std::string_view out = outcome;
    if (!c.reader->error.empty() || c.reader->got > c.length || !c.closer->error.empty()) {
      out = "wrong";
      ++wrong;
    } else {
      ends += out == "end";
      resets += out == "reset";
      cuts += out == "cut";
      open += out == "open";
    }
    closerOpen += c.closer->eof ? 0 : 1;
    bool closerSawReset = c.closer->reset || c.closer->sendReset;
    closerResets += !c.closerReset && closerSawReset ? 1 : 0;
    closerEofs += !c.closerReset && !closerSawReset && c.closer->eof ? 1 : 0;
    gotMin = std::min(gotMin, c.reader->got);
    gotMax = std::max(gotMax, c.reader->got);
    if (c.readerEndS >= 0) {
      endMin = std::min(endMin, c.readerEndS);
      endMax = std::max(endMax, c.readerEndS);
    }
    closerEndMax = std::max(closerEndMax, c.closerEndS);
    if (out != "end")
      std::fprintf(stderr,
                   "traffic_tool: tail circuit %d: the %s came out %s after %llu of %llu bytes, "
                   "%.2f s after the close%s%s%s%s\n",
                   c.reader->circuit, endName(c.reader->server), std::string(out).c_str(),
                   static_cast<unsigned long long>(c.reader->got),
                   static_cast<unsigned long long>(c.length), c.readerEndS,
                   c.reader->error.empty() ? "" : ": ", c.reader->error.c_str(),
                   c.closer->error.empty() ? "" : "; the closer: ", c.closer->error.c_str());
  }
  RttStats during = statsOf(closeUs, 0);
  std::printf("%s conns=%d closer=%s tail=%llu idle=%d closes=%zu ends=%d resets=%d cuts=%d "
              "open=%d wrong=%d closer_open=%d got_min=%llu end_after_min_s=%.2f "
              "end_after_max_s=%.2f closer_end_max_s=%.2f",
              o.mode.c_str(), closing, endName(!o.closerIsClient),
              static_cast<unsigned long long>(tail), o.idle, closes, ends, resets, cuts, open,
              wrong, closerOpen, static_cast<unsigned long long>(gotMin == UINT64_MAX ? 0 : gotMin),
              endMin > endMax ? -1.0 : endMin, endMax, closerEndMax);
  if (o.rttCount > 0)
    std::printf(" rtt_base_p50_us=%.0f rtt_base_max_us=%.0f rtt_close_count=%d "
                "rtt_close_p50_us=%.0f rtt_close_max_us=%.0f",
                base.medianUs, base.maxUs, during.count, during.medianUs, during.maxUs);
  std::printf(" closer_resets=%d closer_eofs=%d", closerResets, closerEofs);
  if (o.neverRead)
    std::printf(" unread_max=%llu", static_cast<unsigned long long>(unreadMax));
  std::printf(" reader_rcvbuf_max=%d", receiveBufferMax);
  if (o.mode == "cut")
    std::printf(" got_max=%llu reset_after=%llu", static_cast<unsigned long long>(gotMax),
                static_cast<unsigned long long>(resetAfter));
  if (tunnels > 1)
    std::printf(" tunnels=%d", tunnels);
  if (deadConns > 0)
    std::printf(" dead=%d dead_unread_min=%llu", deadClosed ? deadConns : 0,
                static_cast<unsigned long long>(deadUnreadMin == UINT64_MAX ? 0 : deadUnreadMin));
  if (o.thenConns > 0)
    std::printf(" then_conns=%d then_seconds=%.2f then_wrong=%d then_in_time=%d", o.thenConns,
                thenSeconds, thenWrong, thenInTime ? 1 : 0);
  std::printf("\n");
  std::fflush(stdout);
  _exit(0); // the held circuits close with the process
}

// ---- ends that must be whole or told ---------------------------------------

// Opens --conns circuits whose ends keep the kernel's socket buffers.
std::vector<DuplexCircuit> openKernelBufferCircuits(const Options &o, int lfd,
                                                    std::vector<std::unique_ptr<DuplexEnd>> &store,
                                                    const Deadline &dl) {
  Options target = connectTarget(o, dl);
  target.kernelBuffers = true;
  std::vector<DuplexCircuit> circuits;
  openCircuits(target, lfd, 0, o.conns, store, circuits, dl);
  return circuits;
}

// How the readers of a mode came out, and whether the senders whose bytes did
// not all arrive were told. Each reader is one of:
//   whole   every byte its sender wrote, then the orderly end
//   told    a reset that it saw, on a read or a send (ECONNRESET)
//   silent  fewer bytes, then the orderly end: a cut that looks complete
//   open    no end before the deadline
//   wrong   a byte that differs, or another error
// and a sender whose bytes did not all reach its reader must have seen a
// reset (told_senders): on a read, on a send, or after the orderly end as its
// socket's error (takeResetAfterEnd); not the orderly end alone or none
// (untold).
struct Outcomes {
  int whole = 0, told = 0, silent = 0, open = 0, wrong = 0, toldSenders = 0, untold = 0;
  uint64_t gotMin = UINT64_MAX, sentMin = UINT64_MAX;
  void add(const char *mode, const DuplexEnd &r, const DuplexEnd &w) {
    const char *out = !r.error.empty() || !w.error.empty() ? "wrong"
                      : r.reset || r.sendReset             ? "told"
                      : !r.eof                             ? "open"
                      : r.got == w.sent                    ? "whole"
                                                           : "silent";
    std::string_view v = out;
    whole += v == "whole";
    told += v == "told";
    silent += v == "silent";
    open += v == "open";
    wrong += v == "wrong";
    bool senderTold = w.reset || w.sendReset || w.lateReset;
    bool dropped = r.got < w.sent;
    toldSenders += dropped && senderTold ? 1 : 0;
    untold += dropped && !senderTold ? 1 : 0;
    gotMin = std::min(gotMin, r.got);
    sentMin = std::min(sentMin, w.sent);
    if (v != "whole" || (dropped && !senderTold))
      std::fprintf(stderr,
                   "traffic_tool: %s circuit %d: the %s came out %s after %llu of %llu bytes; "
                   "the %s saw %s%s%s\n",
                   mode, r.circuit, endName(r.server), out, static_cast<unsigned long long>(r.got),
                   static_cast<unsigned long long>(w.sent), endName(w.server),
                   w.lateReset  ? "the orderly end, then a reset"
                   : senderTold ? "a reset"
                   : w.eof      ? "the orderly end"
                                : "no end",
                   r.error.empty() ? "" : ": ", r.error.c_str());
  }
  // The report's counts, after its mode's own words.
  void print() const {
    std::printf(" whole=%d told=%d silent=%d open=%d wrong=%d told_senders=%d untold=%d "
                "sent_min=%llu got_min=%llu",
                whole, told, silent, open, wrong, toldSenders, untold,
                static_cast<unsigned long long>(sentMin == UINT64_MAX ? 0 : sentMin),
                static_cast<unsigned long long>(gotMin == UINT64_MAX ? 0 : gotMin));
  }
};

// A sender that saw the orderly end and then had its bytes dropped: its
// connector passed the far application's end to it, and what it had written
// meanwhile arrived after the close, to be dropped and the connection reset.
// Linux shows a reset that follows a received end only to a send or as the
// socket's error, never to a read, so such a sender stops writing without
// seeing it. Once its socket shows an error (a reset only: the sender never
// ends its own side), that error is taken; the wait ends with the deadline.
void takeResetAfterEnd(DuplexEnd &w, const DuplexEnd &r, const Deadline &dl) {
  if (w.reset || w.sendReset || !w.eof || r.got >= w.sent || w.fd < 0)
    return;
  if (!waitFd(w.fd, 0, dl)) // POLLERR or POLLHUP only
    return;
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(w.fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
      (err == ECONNRESET || err == EPIPE))
    w.lateReset = true;
}

// `bothshut` plays both ends of --conns circuits through a tunnel, each end
// with the kernel's socket buffers. Each end writes --tail-kib of the pattern
// while it reads what the other writes; once both ends of a circuit have
// written all of theirs, both shut their sending side in the same step and
// read on until their stream ends. Each end is a reader and a sender of
// Outcomes; one line of key=value words reports the counts.
int runBothShut(const Options &o, const Deadline &dl) {
  int lfd = listenLoopback(o, 1024);
  std::vector<std::unique_ptr<DuplexEnd>> store;
  std::vector<DuplexCircuit> circuits = openKernelBufferCircuits(o, lfd, store, dl);
  const uint64_t each = o.tailKib << 10;
  for (DuplexCircuit &c : circuits) {
    c.client->limit = each;
    c.server->limit = each;
  }
  std::vector<DuplexEnd *> ends = endsOf(circuits);
  bool done = runDuplex(
      circuits, ends, dl, [] { return true; },
      [&](DuplexCircuit &c) {
        if (c.client->sent < each || c.server->sent < each)
          return false;
        closeSending(*c.client);
        closeSending(*c.server); // runDuplex shuts it again: no-op
        return true;
      });
  Outcomes out;
  for (const DuplexCircuit &c : circuits) {
    out.add("bothshut", *c.server, *c.client);
    out.add("bothshut", *c.client, *c.server);
  }
  std::printf("bothshut conns=%zu each=%llu", circuits.size(),
              static_cast<unsigned long long>(each));
  out.print();
  std::printf("%s\n", done ? "" : " (timed out)");
  std::fflush(stdout);
  _exit(0);
}

// `pausehalf` plays both ends of --conns circuits through a tunnel, each end
// with the kernel's socket buffers. The sender (the client; with --closer
// client, the server) writes the pattern for --send-ms (1500), then stops
// writing without closing and reads on. The closer reads nothing for
// --read-after-ms (2000), so that its connector pauses the circuit and what
// the sender wrote waits in the connectors and the kernels; then it shuts its
// sending side and reads to the end. The closer is the reader of Outcomes,
// the sender its sender; one line of key=value words reports the counts.
int runPauseHalf(const Options &o, const Deadline &dl) {
  int lfd = listenLoopback(o, 1024);
  std::vector<std::unique_ptr<DuplexEnd>> store;
  std::vector<DuplexCircuit> circuits = openKernelBufferCircuits(o, lfd, store, dl);
  auto senderOf = [&](DuplexCircuit &c) { return o.closerIsClient ? c.server : c.client; };
  auto closerOf = [&](DuplexCircuit &c) { return o.closerIsClient ? c.client : c.server; };
  const auto start = Clock::now();
  const auto sendUntil = start + std::chrono::milliseconds(o.sendMs);
  const auto readFrom = start + std::chrono::milliseconds(o.readAfterMs);
  for (DuplexCircuit &c : circuits)
    closerOf(c)->writing = false;
  std::vector<unsigned char> buf(kChunk);
  std::vector<pollfd> fds;
  std::vector<DuplexEnd *> polled;
  for (;;) {
    const auto now = Clock::now();
    const bool reading = now >= readFrom;
    fds.clear();
    polled.clear();
    for (DuplexCircuit &c : circuits) {
      DuplexEnd &w = *senderOf(c), &r = *closerOf(c);
      if (w.writing && now >= sendUntil)
        w.writing = false; // it stops, and reads on
      if (reading && !r.shut)
        closeSending(r);
      if (!w.eof) {
        fds.push_back({w.fd, static_cast<short>(POLLIN | (w.writing ? POLLOUT : 0)), 0});
        polled.push_back(&w);
      }
      if (reading && !r.eof) {
        fds.push_back({r.fd, POLLIN, 0});
        polled.push_back(&r);
      }
    }
    if (polled.empty() && reading)
      break;
    if (!serveReadyEnds(fds, polled, buf, dl, 10))
      break;
  }
  Outcomes out;
  for (DuplexCircuit &c : circuits) {
    takeResetAfterEnd(*senderOf(c), *closerOf(c), dl);
    out.add("pausehalf", *closerOf(c), *senderOf(c));
  }
  std::printf("pausehalf conns=%zu closer=%s", circuits.size(), endName(!o.closerIsClient));
  out.print();
  std::printf("\n");
  std::fflush(stdout);
  _exit(0);
}

// `reply` plays both ends of --conns circuits through a tunnel, each end with
// the kernel's socket buffers, for --rounds rounds: the client sends a
// request of 64 pattern bytes and ends its sending side (once --go-file
// exists, when given), then reads to the end; the server reads the request
// to its end, then writes --tail-kib and ends its side. With
// --reply-after-ms M the server writes M ms after the client's end, without
// waiting for it to arrive, and ends its side once it has the request's end
// too. The client is the reader of Outcomes, the server its sender; one line
// of key=value words reports the counts.
int runReply(const Options &o, const Deadline &dl) {
  int lfd = listenLoopback(o, 1024);
  Options target = connectTarget(o, dl);
  target.kernelBuffers = true;
  std::vector<std::unique_ptr<DuplexEnd>> store;
  std::vector<unsigned char> buf(kChunk);
  Outcomes out;
  bool done = true;
  for (int round = 0; round < o.rounds && done; ++round) {
    std::vector<DuplexCircuit> circuits;
    openCircuits(target, lfd, round * o.conns, o.conns, store, circuits, dl);
    for (DuplexCircuit &c : circuits) {
      c.client->limit = 64;
      c.server->limit = o.tailKib << 10;
      c.server->writing = false;
    }
    if (!o.goFile.empty()) { // F.wait tells the test that the circuits stand
      writeClosedFile(o.goFile + ".wait", circuits.size());
      while (access(o.goFile.c_str(), F_OK) != 0 && dl.remainingMs() > 0)
        poll(nullptr, 0, 10);
    }
    std::vector<Clock::time_point> shutAt(circuits.size());
    std::vector<pollfd> fds;
    std::vector<DuplexEnd *> polled;
    for (;;) {
      const auto now = Clock::now();
      fds.clear();
      polled.clear();
      for (size_t i = 0; i < circuits.size(); ++i) {
        DuplexEnd &cl = *circuits[i].client, &sv = *circuits[i].server;
        if (!cl.shut && cl.sent == cl.limit) {
          closeSending(cl);
          shutAt[i] = now;
        }
        bool due = o.replyAfterMs > 0
                       ? cl.shut && now >= shutAt[i] + std::chrono::milliseconds(o.replyAfterMs)
                       : sv.eof;
        if (due && !sv.shut && sv.sent == 0 && !sv.writing)
          sv.writing = true;
        if (!sv.shut && sv.sent == sv.limit && sv.eof)
          closeSending(sv);
        for (DuplexEnd *e : {&cl, &sv}) {
          short ev =
              static_cast<short>((e->eof ? 0 : POLLIN) | (e->writing && !e->shut ? POLLOUT : 0));
          if (ev != 0) {
            fds.push_back({e->fd, ev, 0});
            polled.push_back(e);
          }
        }
      }
      if (fds.empty())
        break;
      if (dl.remainingMs() == 0) {
        done = false;
        break;
      }
      int rc = poll(fds.data(), fds.size(), std::min(dl.remainingMs(), 10));
      if (rc < 0 && errno != EINTR)
        fail("poll: %s", std::strerror(errno));
      for (size_t i = 0; rc > 0 && i < fds.size(); ++i) {
        DuplexEnd &e = *polled[i];
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR))
          readEnd(e, buf);
        if ((fds[i].revents & (POLLOUT | POLLERR)) && e.writing && !e.shut)
          writeEnd(e);
      }
    }
    for (const DuplexCircuit &c : circuits)
      out.add("reply", *c.client, *c.server);
  }
  std::printf("reply conns=%d rounds=%d tail=%llu", o.conns, o.rounds,
              static_cast<unsigned long long>(o.tailKib << 10));
  out.print();
  std::printf("%s\n", done ? "" : " (timed out)");
  std::fflush(stdout);
  _exit(0);
}

// ---- a new client of a listener; a process's CPU time ----------------------

// `probe`: one client connects to --port and waits up to --wait-ms for what
// happens: refused (the connect), reset, eof (an orderly end), data, or hang
// (nothing: the kernel took the connection and nobody serves it).
int runProbe(const Options &o) {
  const auto t0 = Clock::now();
  Deadline dl{t0 + std::chrono::milliseconds(o.waitMs)};
  const char *outcome = "hang";
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd == -1)
    fail("socket: %s", std::strerror(errno));
  sockaddr_in a = loopback(o.port);
  int soErr = 0;
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == -1) {
    soErr = errno;
    if (soErr == EINPROGRESS && waitFd(fd, POLLOUT, dl)) {
      socklen_t len = sizeof soErr;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
    }
  }
  if (soErr == ECONNREFUSED) {
    outcome = "refused";
  } else if (soErr == ECONNRESET) {
    outcome = "reset";
  } else if (soErr == 0) {
    if (waitFd(fd, POLLIN, dl)) {
      char byte;
      ssize_t r = recv(fd, &byte, 1, MSG_DONTWAIT);
      outcome = r > 0 ? "data" : r == 0 ? "eof" : errno == ECONNRESET ? "reset" : "error";
    }
  } else if (soErr != EINPROGRESS) {
    outcome = "error";
  }
  std::printf("probe port=%d outcome=%s ms=%.0f\n", o.port, outcome, secondsSince(t0) * 1000);
  std::fflush(stdout);
  close(fd);
  return 0;
}

// The CPU time (user + system, in clock ticks) of a live process; false once
// it has ended (a zombie's figures are not kept).
bool cpuTicks(int pid, long long &ticks) {
  FILE *f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f)
    return false;
  char line[4096];
  size_t n = std::fread(line, 1, sizeof line - 1, f);
  std::fclose(f);
  line[n] = '\0';
  const char *p = std::strrchr(line, ')'); // the name may hold spaces and parentheses
  char state = 0;
  unsigned long long utime = 0, stime = 0;
  // After the name: state, then fields 4..13, then utime (14) and stime (15).
  if (!p ||
      std::sscanf(p + 1, " %c %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu %llu", &state, &utime,
                  &stime) != 3 ||
      state == 'Z' || state == 'X')
    return false;
  ticks = static_cast<long long>(utime + stime);
  return true;
}

// `cpu`: samples the CPU time of --pid every 50 ms for --wait-ms, or until it
// ends, and reports its share of one core over the time it was seen alive
// (none, when it had ended before the first sample).
int runCpu(const Options &o) {
  long long first = 0, last = 0, now = 0;
  bool ended = !cpuTicks(o.pid, first); // gone already: seen alive for no time
  const auto t0 = Clock::now();
  auto seen = t0;
  last = first;
  while (!ended && secondsSince(t0) * 1000 < o.waitMs) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!cpuTicks(o.pid, now)) {
      ended = true;
      break;
    }
    last = now;
    seen = Clock::now();
  }
  const double seconds = secondsBetween(t0, seen);
  const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double share = seconds > 0 ? static_cast<double>(last - first) / hz / seconds : 0;
  std::printf("cpu pid=%d ticks=%lld seconds=%.2f share=%.4f ended=%d\n", o.pid, last - first,
              seconds, share, ended ? 1 : 0);
  std::fflush(stdout);
  return 0;
}

// ---- command line ----------------------------------------------------------

void usage() {
  std::fputs(
      "usage: traffic_tool MODE [options]\n"
      "  serve  [--port P (0: any)] [--port-file F] [--max-seconds S (900)]\n"
      "  bulk   --port P [--mib N (64)] [--down]\n"
      "  rtt    --port P [--count N (2000)] [--size B (64)]\n"
      "  load   --port P [--count N (2000)] [--size B (64)]\n"
      "  many   --port P [--conns N (64)] [--mib-each N (4)]\n"
      "  halfclose --connect-port-file F [--port P (0)] [--port-file F2] [--conns N (64)]\n"
      "         [--rounds N (1)] [--warm-kib N (256)] [--close-pause-ms N (0)]\n"
      "         [--extra N (4)] [--extra-kib N (1024)]\n"
      "  tail   --connect-port-file F [--port P (0)] [--port-file F2] [--conns N (64)]\n"
      "         [--closer server|client] [--tail-kib N (256)] [--buffer B (0)]\n"
      "         [--read-rate B/s (0)] [--read-after-ms N (0)] [--never-read]\n"
      "         [--chatter-ms N (0)] [--chatter-bytes B (1024)] [--rtt-count N (0)]\n"
      "         [--size B (64)] [--idle N (0)] [--then-conns N (0)] [--then-kib N (64)]\n"
      "         [--then-ms N (3000)] [--settle-ms N (500)] [--closed-file F3]\n"
      "         [--then-connect-port-file F4]\n"
      "         [--fast-kib N (0) [--fill]] [--slow-seconds S (0: none)] [--ipv6]\n"
      "         [--close-after-ms N (0)]\n"
      "  cut    the options of tail, and [--reset-after-kib K (0: none)] [--reader-sends]\n"
      "         [--closer-deaf] [--dead-file F5 --dead-conns N [--dead-close-ms N (500)]]\n"
      "  bothshut --connect-port-file F [--port P (0)] [--port-file F2] [--conns N (64)]\n"
      "         [--tail-kib N (256)]\n"
      "  pausehalf --connect-port-file F [--port P (0)] [--port-file F2] [--conns N (64)]\n"
      "         [--closer server|client] [--send-ms N (1500)] [--read-after-ms N]\n"
      "  reply  --connect-port-file F [--port P (0)] [--port-file F2] [--conns N (64)]\n"
      "         [--rounds N (1)] [--tail-kib N (256)] [--reply-after-ms N (0)] [--go-file F3]\n"
      "  probe  --port P [--wait-ms N (2000)]\n"
      "  cpu    --pid PID [--wait-ms N (2000)]\n"
      "client options: [--max-seconds S (120)] [--socks5 PORT | --http-proxy PORT]\n"
      "                [--proxy-auth USER:PASSWORD]\n"
      "Every address is 127.0.0.1.\n",
      stderr);
}

std::optional<long long> number(const char *text, long long lo, long long hi) {
  char *end = nullptr;
  errno = 0;
  long long v = std::strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi)
    return std::nullopt;
  return v;
}

std::optional<Options> parse(int argc, char **argv) {
  if (argc < 2)
    return std::nullopt;
  Options o;
  o.mode = argv[1];
  struct NumberOption {
    const char *name;
    long long lo, hi;
    void (*store)(Options &, long long);
  };
  static const NumberOption kNumbers[] = {
      {"--port", 0, 65535, [](Options &x, long long v) { x.port = int(v); }},
      {"--max-seconds", 1, 86400, [](Options &x, long long v) { x.maxSeconds = double(v); }},
      {"--mib", 1, 1 << 20, [](Options &x, long long v) { x.mib = uint64_t(v); }},
      {"--count", 1, 10000000, [](Options &x, long long v) { x.count = int(v); }},
      {"--size", 1, 65536, [](Options &x, long long v) { x.size = size_t(v); }},
      {"--conns", 1, 256, [](Options &x, long long v) { x.conns = int(v); }},
      {"--mib-each", 1, 1 << 16, [](Options &x, long long v) { x.mibEach = uint64_t(v); }},
      {"--socks5", 1, 65535, [](Options &x, long long v) { x.socksPort = int(v); }},
      {"--http-proxy", 1, 65535, [](Options &x, long long v) { x.httpPort = int(v); }},
      {"--extra", 0, 64, [](Options &x, long long v) { x.extra = int(v); }},
      {"--rounds", 1, 100, [](Options &x, long long v) { x.rounds = int(v); }},
      {"--close-pause-ms", 0, 10000, [](Options &x, long long v) { x.closePauseMs = int(v); }},
      {"--warm-kib", 1, 1 << 20, [](Options &x, long long v) { x.warmKib = uint64_t(v); }},
      {"--extra-kib", 1, 1 << 20, [](Options &x, long long v) { x.extraKib = uint64_t(v); }},
      {"--buffer", 0, 1 << 24, [](Options &x, long long v) { x.buffer = int(v); }},
      {"--tail-kib", 1, 1 << 20, [](Options &x, long long v) { x.tailKib = uint64_t(v); }},
      {"--read-rate", 0, 1LL << 34, [](Options &x, long long v) { x.readRate = v; }},
      {"--read-after-ms", 0, 600000, [](Options &x, long long v) { x.readAfterMs = int(v); }},
      {"--send-ms", 0, 600000, [](Options &x, long long v) { x.sendMs = int(v); }},
      {"--reply-after-ms", 0, 600000, [](Options &x, long long v) { x.replyAfterMs = int(v); }},
      {"--chatter-ms", 0, 60000, [](Options &x, long long v) { x.chatterMs = int(v); }},
      {"--chatter-bytes", 1, 65536, [](Options &x, long long v) { x.chatterBytes = size_t(v); }},
      {"--rtt-count", 0, 1000000, [](Options &x, long long v) { x.rttCount = int(v); }},
      {"--idle", 0, 255, [](Options &x, long long v) { x.idle = int(v); }},
      {"--then-conns", 0, 255, [](Options &x, long long v) { x.thenConns = int(v); }},
      {"--then-kib", 1, 1 << 20, [](Options &x, long long v) { x.thenKib = uint64_t(v); }},
      {"--then-ms", 1, 600000, [](Options &x, long long v) { x.thenMs = int(v); }},
      {"--settle-ms", 0, 60000, [](Options &x, long long v) { x.settleMs = int(v); }},
      {"--reset-after-kib", 0, 1 << 20,
       [](Options &x, long long v) { x.resetAfterKib = uint64_t(v); }},
      {"--fast-kib", 0, 1 << 20, [](Options &x, long long v) { x.fastKib = uint64_t(v); }},
      {"--slow-seconds", 0, 86400, [](Options &x, long long v) { x.slowSeconds = int(v); }},
      {"--close-after-ms", 0, 600000, [](Options &x, long long v) { x.closeAfterMs = int(v); }},
      {"--dead-conns", 0, 256, [](Options &x, long long v) { x.deadConns = int(v); }},
      {"--dead-close-ms", 0, 60000, [](Options &x, long long v) { x.deadCloseMs = int(v); }},
      {"--wait-ms", 1, 3600000, [](Options &x, long long v) { x.waitMs = int(v); }},
      {"--pid", 1, 1 << 30, [](Options &x, long long v) { x.pid = int(v); }},
  };
  struct TextOption {
    const char *name;
    std::string Options::*field;
  };
  static const TextOption kTexts[] = {
      {"--port-file", &Options::portFile},
      {"--connect-port-file", &Options::connectPortFile},
      {"--closed-file", &Options::closedFile},
      {"--go-file", &Options::goFile},
      {"--ended-file", &Options::endedFile},
      {"--then-connect-port-file", &Options::thenConnectPortFile},
      {"--dead-file", &Options::deadFile},
      {"--proxy-auth", &Options::proxyAuth},
  };
  for (int i = 2; i < argc; ++i) {
    std::string_view w = argv[i];
    if (w == "--down") {
      o.down = true;
      continue;
    }
    if (w == "--never-read" || w == "--ipv6") {
      (w == "--ipv6" ? o.ipv6 : o.neverRead) = true;
      continue;
    }
    if (w == "--reader-sends" || w == "--closer-deaf" || w == "--fill") {
      (w == "--reader-sends" ? o.readerSends : w == "--fill" ? o.fill : o.closerDeaf) = true;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "traffic_tool: %s needs a value\n", argv[i]);
      return std::nullopt;
    }
    const char *v = argv[++i];
    auto text = std::find_if(std::begin(kTexts), std::end(kTexts),
                             [w](const TextOption &t) { return w == t.name; });
    if (text != std::end(kTexts)) {
      o.*(text->field) = v;
      continue;
    }
    if (w == "--closer") {
      if (std::string_view(v) != "server" && std::string_view(v) != "client") {
        std::fprintf(stderr, "traffic_tool: --closer is server or client, not '%s'\n", v);
        return std::nullopt;
      }
      o.closerIsClient = std::string_view(v) == "client";
      continue;
    }
    const NumberOption *opt = nullptr;
    for (const auto &c : kNumbers)
      if (w == c.name)
        opt = &c;
    if (!opt) {
      std::fprintf(stderr, "traffic_tool: unknown option %s\n", argv[i - 1]);
      return std::nullopt;
    }
    auto n = number(v, opt->lo, opt->hi);
    if (!n) {
      std::fprintf(stderr, "traffic_tool: %s wants a number from %lld to %lld, not '%s'\n",
                   opt->name, opt->lo, opt->hi, v);
      return std::nullopt;
    }
    opt->store(o, *n);
  }
  if (o.deadConns > 0 && o.deadFile.empty()) {
    std::fputs("traffic_tool: --dead-conns needs --dead-file\n", stderr);
    return std::nullopt;
  }
  if (o.mode == "cpu") {
    if (o.pid == 0) {
      std::fputs("traffic_tool: cpu needs --pid\n", stderr);
      return std::nullopt;
    }
  } else if (o.mode == "halfclose" || o.mode == "tail" || o.mode == "cut" || o.mode == "bothshut" ||
             o.mode == "pausehalf" || o.mode == "reply") {
    if (o.connectPortFile.empty()) {
      std::fprintf(stderr, "traffic_tool: %s needs --connect-port-file\n", o.mode.c_str());
      return std::nullopt;
    }
    if (o.port < 0)
      o.port = 0;
  } else if (o.mode != "serve" && o.port <= 0) {
    std::fprintf(stderr, "traffic_tool: %s needs --port\n", o.mode.c_str());
    return std::nullopt;
  }
  if (o.socksPort && o.httpPort) {
    std::fputs("traffic_tool: --socks5 and --http-proxy exclude each other\n", stderr);
    return std::nullopt;
  }
  return o;
}

} // namespace

int main(int argc, char **argv) {
  std::signal(SIGPIPE, SIG_IGN);
  auto o = parse(argc, argv);
  if (!o) {
    usage();
    return 2;
  }
  buildPattern();
  if (o->mode == "serve")
    return runServe(*o);
  if (o->mode == "probe")
    return runProbe(*o);
  if (o->mode == "cpu")
    return runCpu(*o);
  Deadline dl{Clock::now() + std::chrono::milliseconds(static_cast<long long>(
                                 (o->maxSeconds > 0 ? o->maxSeconds : 120) * 1000))};
  if (o->mode == "bulk")
    return runBulk(*o, dl);
  if (o->mode == "rtt")
    return runRtt(*o, dl);
  if (o->mode == "load")
    return runLoad(*o, dl);
  if (o->mode == "many")
    return runMany(*o, dl);
  if (o->mode == "halfclose")
    return runHalfClose(*o, dl);
  if (o->mode == "tail" || o->mode == "cut")
    return runTail(*o, dl);
  if (o->mode == "bothshut")
    return runBothShut(*o, dl);
  if (o->mode == "pausehalf")
    return runPauseHalf(*o, dl);
  if (o->mode == "reply")
    return runReply(*o, dl);
  std::fprintf(stderr, "traffic_tool: unknown mode %s\n", o->mode.c_str());
  usage();
  return 2;
}
