// A stand-in for one of the product's local daemons: it listens for stream
// IPC under a given name and records every message it receives.
//
//   ipc_daemon_standin --name NAME --dir CONTROL_DIR [--port P]
//                      [--record FILE] [--log DIR] [--timeout MS] [--echo]
//
// It prints "ready <port>" once its control files are published, then one
// line "got <record line>" per message, each flushed, so a test can wait on
// its standard output. Each message is also appended to FILE as one line:
//   from=<source> type=<t> p1=<param1> p2=<param2> len=<n> ints=<a,b> strs=<x|y>
// With --echo it sends every message back to its sender. IPC_SHUTDOWN ends
// it with status 0. A failed start (another instance holds the name) ends it
// with status -1425, as the connector's start-up does.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "utils/common/error_log.h"
#include "utils/common/msg_codes.h"
#include "utils/messaging/daemon_ctrl.h"
#include "utils/messaging/stream_ipc.h"

namespace {

std::string describe(const IPCPacketHeadRec &head, const void *payload, const char *source) {
  std::string line = "from=" + std::string(source) + " type=" + std::to_string(head.type) +
                     " p1=" + std::to_string(head.param1) + " p2=" + std::to_string(head.param2) +
                     " len=" + std::to_string(head.length) + " ints=";
  for (int i = 0; i < ipcIntegerCount(head.type); ++i) {
    int32_t v = 0;
    if (!getIPCPacketInt(head, payload, i, &v))
      break;
    line += (i > 0 ? "," : "") + std::to_string(v);
  }
  line += " strs=";
  for (int i = 0; i < ipcStringCount(head.type); ++i) {
    const char *s = getIPCPacketString(head, payload, i);
    if (s == nullptr)
      break;
    line += (i > 0 ? "|" : "") + std::string(s);
  }
  return line;
}

void appendLine(const char *path, const std::string &line) {
  if (path == nullptr)
    return;
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd == -1)
    return;
  std::string l = line + "\n";
  (void)!::write(fd, l.data(), l.size());
  ::close(fd);
}

} // namespace

int main(int argc, char **argv) {
  const char *name = nullptr;
  const char *dir = nullptr;
  const char *record = nullptr;
  const char *logDir = nullptr;
  int port = 0;
  bool echo = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    const char *next = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--echo") {
      echo = true;
    } else if (next == nullptr) {
      std::fprintf(stderr, "missing value for %s\n", a.c_str());
      return 2;
    } else if (a == "--name") {
      name = argv[++i];
    } else if (a == "--dir") {
      dir = argv[++i];
    } else if (a == "--record") {
      record = argv[++i];
    } else if (a == "--log") {
      logDir = argv[++i];
    } else if (a == "--port") {
      port = std::atoi(argv[++i]);
    } else if (a == "--timeout") {
      setIPCTimeoutMs(std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  if (name == nullptr || dir == nullptr) {
    std::fprintf(stderr,
                 "usage: %s --name NAME --dir DIR [--port P] [--record FILE] [--log DIR] "
                 "[--timeout MS] [--echo]\n",
                 argv[0]);
    return 2;
  }
  if (logDir != nullptr) {
    std::string d = logDir;
    initErrorLog(d.data());
  }
  setIPCControlDir(dir, std::strlen(dir) + 1);
  if (port > 0)
    setIPCListenPort(uint16_t(port));
  if (!initStreamIPC(kDefaultDaemonTableSize, name, 1)) {
    logMessage("main", MSG_IPC_INSTANCE_ALREADY_RUNNING,
               "%s could not initialize stream IPC messsaging.  Likely another instance is "
               "already running.",
               name);
    std::exit(MSG_IPC_INSTANCE_ALREADY_RUNNING);
  }
  publishIPCControlFiles();
  std::printf("ready %d\n", int(getIPCListenPort()));
  std::fflush(stdout);

  IPCPacketRec packet;
  char source[600];
  while (getNextIPCMessageWSrc(&packet.head, packet.payload.data(), kIPCPayloadCapacity, source,
                               sizeof source)) {
    std::string line = describe(packet.head, packet.payload.data(), source);
    appendLine(record, line);
    std::printf("got %s\n", line.c_str());
    std::fflush(stdout);
    if (packet.head.type == IPC_SHUTDOWN)
      break;
    if (echo)
      (void)forwardIPCPacket(source, &packet.head, packet.payload.data());
  }
  termStreamIPC();
  closeErrorLog();
  return 0;
}
