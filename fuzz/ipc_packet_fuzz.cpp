// Feeds arbitrary byte streams to the stream IPC packet reader through a
// socket pair, and checks every packet it accepts as the receive loop does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "utils/common/error_log.h"
#include "utils/messaging/stream_ipc.h"

namespace {
constexpr size_t kMaxInput = 16384; // fits the socket pair's buffer

std::string gLogDir;
unsigned long gRuns = 0;
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  char pattern[] = "/tmp/ipc-fuzz-XXXXXX";
  if (::mkdtemp(pattern) != nullptr) {
    gLogDir = pattern;
    std::string d = gLogDir;
    initErrorLog(d.data());
    std::atexit([] {
      closeErrorLog();
      (void)!::unlink((gLogDir + "/Tolvasen.log").c_str());
      (void)!::rmdir(gLogDir.c_str());
    });
  }
  setIPCTimeoutMs(50);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > kMaxInput)
    return 0;
  // Keep the refusal entries from filling the disk during a long run.
  if (++gRuns % 4096 == 0 && !gLogDir.empty())
    (void)!::truncate((gLogDir + "/Tolvasen.log").c_str(), 0);
  int sp[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) != 0)
    return 0;
  int big = 1 << 20;
  ::setsockopt(sp[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  if (size > 0 && ::send(sp[0], data, size, MSG_NOSIGNAL) != ssize_t(size)) {
    ::close(sp[0]);
    ::close(sp[1]);
    return 0;
  }
  ::shutdown(sp[0], SHUT_WR);
  IPCPacketRec packet;
  // The reader must stop at the end of the stream; a bound on the number of
  // packets guards against a reader that makes no progress.
  for (size_t n = 0; n <= size / kIPCHeadSize + 1; ++n) {
    if (!recvIPCPacket(sp[1], &packet.head, packet.payload.data(), kIPCPayloadCapacity))
      break;
    const char *why = nullptr;
    if (!checkIPCPacket(packet.head, packet.payload.data(), &why))
      continue;
    for (int i = 0; i < ipcStringCount(packet.head.type); ++i) {
      const char *s = getIPCPacketString(packet.head, packet.payload.data(), i);
      if (s == nullptr)
        std::abort(); // a checked packet must hold all of its strings
      (void)std::strlen(s);
    }
    int32_t v;
    for (int i = 0; i < ipcIntegerCount(packet.head.type); ++i)
      if (!getIPCPacketInt(packet.head, packet.payload.data(), i, &v))
        std::abort();
  }
  ::close(sp[0]);
  ::close(sp[1]);
  return 0;
}
