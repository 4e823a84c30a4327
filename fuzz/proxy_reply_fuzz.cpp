// Feeds arbitrary proxy replies to the SOCKS and HTTP CONNECT clients over a
// socketpair. The first byte picks the client; the rest is the whole reply,
// after which the proxy side stops writing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "connector/transport/http_proxy_client.h"
#include "connector/transport/socks_client.h"
#include "utils/common/error_log.h"

namespace {

// The entries go to /dev/null: the harness checks memory safety and clean
// endings, not the texts.
void quietLog() {
  static bool done = false;
  if (done)
    return;
  done = true;
  char dir[] = "/tmp/proxy_reply_fuzz.XXXXXX";
  if (::mkdtemp(dir) == nullptr)
    return;
  const std::string log = std::string(dir) + "/Tolvasen.log";
  if (::symlink("/dev/null", log.c_str()) == 0)
    (void)initErrorLog(dir);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  quietLog();
  if (size < 1 || size > 65536)
    return 0;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    return 0;
  // Bounds a reply that the socket buffer could not take whole.
  timeval bound{0, 100000};
  ::setsockopt(fds[0], SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  ::setsockopt(fds[0], SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  (void)::send(fds[1], data + 1, size - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fds[1], SHUT_WR);

  ProxySettingsRec proxy;
  proxy.host = "127.0.0.1";
  proxy.port = 1080;
  int rc = -1;
  switch (data[0] % 4) {
  case 0:
    // No credentials: a rejected password would end the process by design.
    rc = negotiateV5Outbound(fds[0], proxy, "server.example", 23800);
    break;
  case 1:
    rc = negotiateV5Outbound(fds[0], proxy, "10.1.2.3", 23800);
    break;
  case 2:
    proxy.user = "user";
    rc = negotiateV4Outbound(fds[0], proxy, "127.0.0.1", 23800);
    break;
  default:
    proxy.user = "user";
    proxy.pwd = "pwd";
    rc = negotiateHTTPOutbound(fds[0], proxy, "server.example", 23800);
    break;
  }
  // On failure the client has closed its end itself.
  if (rc != -1)
    ::close(rc);
  ::close(fds[1]);
  return 0;
}
