// Random client bytes against the server side of the authentication
// exchange. The first four bytes choose the mask the server offers; the rest
// is what the client sends before it closes its side. Whatever arrives, the
// server must end (the closed side ends every wait) without reading or
// writing outside its buffers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "fuzz/fuzz_quiet_log.h"
#include "utils/messaging/auth_exchange.h"

namespace {

int checkCredentials(void *, uint32_t mechanism, const char *user, const char *password,
                     const char *third) {
  if (user == nullptr || password == nullptr || third == nullptr)
    std::abort();
  return mechanism == AUTH_MECH_NO_AUTH ||
         (std::strcmp(user, "fuzz-user") == 0 && std::strcmp(password, "fuzz-pass") == 0);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  quietErrorLogForFuzzing();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Small enough for the socket buffer, so the write below never waits.
  if (size < 4 || size > 8192)
    return 0;
  int fd[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd) != 0)
    std::abort();
  uint32_t mask = uint32_t(data[0]) << 24 | uint32_t(data[1]) << 16 | uint32_t(data[2]) << 8 |
                  uint32_t(data[3]);
  if (size > 4 && ::send(fd[1], data + 4, size - 4, MSG_NOSIGNAL) != ssize_t(size - 4))
    std::abort();
  ::shutdown(fd[1], SHUT_WR);
  CmdPacketRec logInfo;
  int logInfoReceived = -1;
  AuthServerRec server;
  server.authAllowMask = mask;
  server.check = checkCredentials;
  server.logInfo = &logInfo;
  server.logInfoReceived = &logInfoReceived;
  server.timeoutMs = 1000;
  int accepted = serveOrvantaAuthOverCmdProto(fd[0], server);
  if ((accepted != 0 && accepted != 1) || (logInfoReceived != 0 && logInfoReceived != 1))
    std::abort();
  ::close(fd[0]);
  ::close(fd[1]);
  return 0;
}
