// Feeds arbitrary transport-packet streams to a host-type engine over a
// socketpair (no TLS). The engine must end cleanly on every input: no crash,
// no hang, no busy loop. The first input byte picks the session state; the
// opening of circuit 0 is prepended so that inputs reach the circuit code.
#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "connector/base/process_state.h"
#include "connector/engine/forwarding.h"
#include "connector/engine/tunnel_registry.h"
#include "connector/process/exit_path.h"
#include "utils/common/error_log.h"

namespace {

// A local server that accepts into its backlog: circuits connect to it and
// their writes are buffered by the kernel, which exercises the data paths.
int gListener = -1;

int serverPort() {
  static int port = [] {
    gListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(gListener, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    ::listen(gListener, 512);
    ::getsockname(gListener, reinterpret_cast<sockaddr *>(&addr), &len);
    return static_cast<int>(ntohs(addr.sin_port));
  }();
  return port;
}

void drainServer() {
  int fd;
  while ((fd = ::accept4(gListener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0)
    ::close(fd);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0 || size > 60000)
    return 0;
  static bool quiet = [] {
    // Keep the error log out of the fuzzer's output.
    static char dir[] = "/tmp/transport_fuzz.XXXXXX";
    if (::mkdtemp(dir) != nullptr)
      (void)initErrorLog(dir);
    return true;
  }();
  (void)quiet;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    return 0;
  int bufferSize = 1 << 20;
  for (int fd : fds)
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof bufferSize);
  TunnelSettingsRec settings;
  settings.connectorType = 0;
  settings.transportTimeout = 100;
  settings.serviceTimeout = 50;
  auto table = std::make_unique<ServiceRec[]>(kServiceTableSize);
  for (int i = 0; i < kServiceTableSize; ++i) {
    ServiceRec &s = table[i];
    s.serviceType = static_cast<uint8_t>(i);
    s.ipAddress = INADDR_LOOPBACK;
    s.connectDelay = 0;
    s.priority = static_cast<uint32_t>(i % 12);
    if (i < 14 || i == 40) {
      s.mode = i == 12 ? SERVICE_MODE_LISTEN : SERVICE_MODE_CONNECT;
      s.port = static_cast<uint16_t>(serverPort());
    }
  }
  TunnelRec *t = initConnectTunnel(nullptr, std::move(table), kServiceTableSize, &settings, fds[1]);
  t->authorized = data[0] & 1;
  t->hostPermissions = (data[0] & 2) != 0 ? 0x3fff : 0x0800;
  std::vector<uint8_t> stream = {1, 0, 0, 1, 0};
  stream.insert(stream.end(), data + 1, data + size);
  size_t off = 0;
  while (off < stream.size()) {
    ssize_t n = ::send(fds[0], stream.data() + off, stream.size() - off, MSG_NOSIGNAL);
    if (n <= 0)
      break;
    off += static_cast<size_t>(n);
  }
  ::shutdown(fds[0], SHUT_WR);
  setExitStatus(0);
  doForwarding(t); // ends at the end of the stream at the latest
  ::close(fds[0]);
  drainServer();
  return 0;
}
