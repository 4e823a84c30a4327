// Feeds arbitrary byte streams to the stream IPC packet reader through a
// socket pair, checks every packet it accepts as the receive loop does, and
// hands each sound packet to the connector's message handlers (with their
// effects on the process replaced). The same input also drives the bounded
// message writer: whatever texts it is given, the packet it builds passes the
// receiver's checks and carries a prefix of every text in its place.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "connector/base/service_table.h"
#include "connector/peers/ipc_loop.h"
#include "utils/common/error_log.h"
#include "utils/messaging/ipc_messages.h"
#include "utils/messaging/stream_ipc.h"

namespace {
constexpr size_t kMaxInput = 16384; // fits the socket pair's buffer

std::string gLogDir;
unsigned long gRuns = 0;

void noReload() {}
void noSession(int) {}
int noRotate() { return 1; }
void noStop() {}

// The handlers' effects: the port table is real (it only stores), the rest
// do nothing, so no input can end or reconfigure the fuzzing process.
void installHarmlessActions() {
  resetIPCLoopForTests();
  ipcLoopActions() =
      IPCLoopActions{noReload, noSession, noRotate, noRotate, setGlobalServicePort, noStop};
}

// Builds a message from the input: its first bytes choose the type and the
// integers, the rest split at NULs into texts. The result must pass the
// receiver's checks with every text a prefix of what was given.
void checkWriter(const uint8_t *data, size_t size) {
  if (size < 2)
    return;
  static constexpr uint32_t kTypes[] = {2, 3, 5, 6, 7, 11, 12, 13, 14, 23};
  const uint32_t type = kTypes[data[0] % (sizeof kTypes / sizeof kTypes[0])];
  const int wantTexts = ipcStringCount(type);
  std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
  std::vector<std::string> texts;
  for (size_t at = 0; int(texts.size()) < wantTexts;) {
    size_t nul = rest.find('\0', at);
    texts.push_back(rest.substr(at, nul == std::string::npos ? std::string::npos : nul - at));
    at = nul == std::string::npos ? rest.size() : nul + 1;
  }
  std::vector<const char *> pointers;
  for (const auto &t : texts)
    pointers.push_back(t.c_str());
  std::vector<int32_t> ints(size_t(ipcIntegerCount(type)), int32_t(data[1]));
  IPCPacketRec packet;
  if (!buildIPCMessage(packet, type, -1, -1, ints, pointers))
    std::abort();
  const char *why = nullptr;
  if (!checkIPCPacket(packet.head, packet.payload.data(), &why))
    std::abort();
  for (int i = 0; i < wantTexts; ++i) {
    const char *got = getIPCPacketString(packet.head, packet.payload.data(), i);
    if (got == nullptr || texts[size_t(i)].compare(0, std::strlen(got), got) != 0)
      std::abort();
  }
}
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
  installHarmlessActions();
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
    // The trace entries of the handlers are formatted too, now and then.
    setDebugMode(packet.head.param1 == 9 ? 9 : 0);
    (void)handleIPCMessage(packet.head, packet.payload.data());
    installHarmlessActions(); // a stop sets its flag for good
  }
  setDebugMode(0);
  checkWriter(data, size);
  ::close(sp[0]);
  ::close(sp[1]);
  return 0;
}
