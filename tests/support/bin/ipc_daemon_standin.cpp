// A stand-in for one of the product's local daemons: it listens for stream
// IPC under a given name and records every message it receives.
//
//   ipc_daemon_standin --name NAME --dir CONTROL_DIR [--port P]
//                      [--record FILE] [--log DIR] [--timeout MS] [--echo]
//                      [--ignore-stop]
//
// It prints "ready <port>" once its control files are published, then one
// line "got <record line>" per message, each flushed, so a test can wait on
// its standard output. Each message is also appended to FILE as one line:
//   from=<source> type=<t> p1=<param1> p2=<param2> len=<n> ints=<a,b> strs=<x|y>
// With --echo it sends every message back to its sender; with --tag T each
// line of FILE begins with "T ". IPC_SHUTDOWN ends it with status 0, unless
// --ignore-stop makes it go on as a daemon that never takes a stop. A failed
// start (another instance holds the name) ends it with status -1425, as the
// connector's start-up does.
//
//   ipc_daemon_standin --name NAME --dir CONTROL_DIR [--log DIR]
//                      --send TARGET MESSAGE [ARGUMENTS...]
//
// sends one message of the catalogue to the daemon TARGET as a client named
// NAME and ends: status 0 when it was delivered, 1 when not, 2 for a bad
// command line. MESSAGE is the sender's name without its prefix, in lower
// camel case ("globalServPort 2 5961 127.0.0.1"); "-" as a text is a null
// text. Every message of the catalogue can be sent this way.
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include "utils/common/error_log.h"
#include "utils/common/msg_codes.h"
#include "utils/messaging/daemon_ctrl.h"
#include "utils/messaging/ipc_messages.h"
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

// One message of the catalogue, sent through its named sender. Returns the
// sender's result, or -1 when the words do not make a message.
int sendCatalogueMessage(const char *target, const std::vector<std::string> &words) {
  if (words.empty())
    return -1;
  const std::string &m = words[0];
  auto t = [&](size_t i) -> const char * {
    return i < words.size() && words[i] != "-" ? words[i].c_str() : nullptr;
  };
  auto n = [&](size_t i) { return i < words.size() ? std::atoi(words[i].c_str()) : 0; };
  struct Row {
    const char *word;
    size_t arguments;
    std::function<int()> send;
  };
  const Row rows[] = {
      {"newUser", 2, [&] { return sendIPCMessageNewUser(target, t(1), n(2)); }},
      {"connCount", 2, [&] { return sendIPCMessageConnCount(target, n(1), n(2)); }},
      {"newSession", 7,
       [&] { return sendIPCMessageNewSession(target, t(1), t(2), t(3), n(4), n(5), n(6), n(7)); }},
      {"newHelpRequest", 10,
       [&] {
         return sendIPCMessageNewHelpRequest(target, t(1), t(2), t(3), t(4), t(5), t(6), n(7), n(8),
                                             n(9), n(10));
       }},
      {"qevSessionPort", 2, [&] { return sendIPCMessageQEVSessionPort(target, t(1), n(2)); }},
      {"reloadConfig", 0, [&] { return sendIPCMessageReloadConfig(target); }},
      {"showHelpDiag", 0, [&] { return sendIPCMessageShowHelpDiag(target); }},
      {"shutdown", 0, [&] { return sendIPCMessageShutdown(target); }},
      {"serviceActivity", 6,
       [&] { return sendIPCMessageServiceActivity(target, t(1), t(2), t(3), t(4), n(5), n(6)); }},
      {"qevActivity", 15,
       [&] {
         QEVActivityTexts texts{};
         for (size_t i = 0; i < texts.size(); ++i)
           texts[i] = t(2 + i);
         return sendIPCMessageQEVActivity(target, t(1), texts, n(13), n(14), n(15));
       }},
      {"agentDBUpdate", 5,
       [&] { return sendIPCMessageAgentDBUpdate(target, t(1), t(2), t(3), n(4), n(5)); }},
      {"qevInfo", 2, [&] { return sendIPCMessageQEVInfo(target, t(1), n(2)); }},
      {"rotateErrorLog", 0, [&] { return sendIPCMessageRotateErrorLog(target); }},
      {"rotateActivityLog", 0, [&] { return sendIPCMessageRotateActivityLog(target); }},
      {"resetErrorLog", 0, [&] { return sendIPCMessageResetErrorLog(target); }},
      {"globalServPort", 3,
       [&] {
         in_addr a{};
         if (::inet_pton(AF_INET, words[3].c_str(), &a) != 1)
           return -1;
         return sendIPCMessageGlobalServPort(target, n(1), n(2), ntohl(a.s_addr));
       }},
      {"remoteUserMsg", 4,
       [&] { return sendIPCMessageRemoteUserMsg(target, t(1), t(2), n(3), n(4)); }},
      {"accessStyle", 1, [&] { return sendIPCMessageAccessStyle(target, n(1)); }},
      {"dataDump", 2, [&] { return sendIPCMessageDataDump(target, n(1), n(2)); }},
      {"startAutomation", 0, [&] { return sendIPCMessageStartAutomation(target); }},
  };
  for (const auto &row : rows)
    if (m == row.word)
      return words.size() == row.arguments + 1 ? row.send() : -1;
  return -1;
}

} // namespace

int main(int argc, char **argv) {
  const char *name = nullptr;
  const char *dir = nullptr;
  const char *record = nullptr;
  const char *logDir = nullptr;
  const char *tag = nullptr;
  const char *sendTarget = nullptr;
  std::vector<std::string> sendWords;
  int port = 0;
  bool echo = false;
  bool ignoreStop = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    const char *next = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--echo") {
      echo = true;
    } else if (a == "--ignore-stop") {
      ignoreStop = true;
    } else if (a == "--send" && next != nullptr) {
      sendTarget = argv[++i];
      sendWords.assign(argv + i + 1, argv + argc);
      break;
    } else if (a == "--tag" && next != nullptr) {
      tag = argv[++i];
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
                 "[--timeout MS] [--echo] [--ignore-stop] [--tag T] | --send TARGET MESSAGE "
                 "[ARGS...]\n",
                 argv[0]);
    return 2;
  }
  if (logDir != nullptr) {
    std::string d = logDir;
    initErrorLog(d.data());
  }
  setIPCControlDir(dir, std::strlen(dir) + 1);
  if (sendTarget != nullptr) {
    if (!initStreamIPC(kDefaultDaemonTableSize, name, 0))
      return 1;
    int sent = sendCatalogueMessage(sendTarget, sendWords);
    termStreamIPC();
    closeErrorLog();
    if (sent < 0)
      std::fprintf(stderr, "not a message of the catalogue, or wrong arguments\n");
    return sent < 0 ? 2 : sent == 1 ? 0 : 1;
  }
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
    appendLine(record, tag != nullptr ? std::string(tag) + " " + line : line);
    std::printf("got %s\n", line.c_str());
    std::fflush(stdout);
    if (packet.head.type == IPC_SHUTDOWN && !ignoreStop)
      break;
    if (echo)
      (void)forwardIPCPacket(source, &packet.head, packet.payload.data());
  }
  termStreamIPC();
  closeErrorLog();
  return 0;
}
