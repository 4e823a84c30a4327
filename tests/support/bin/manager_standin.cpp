// manager_standin — plays a support-side manager program: connects to the
// remote side's command service listener and asks for a session.
//
//   manager_standin --port N [--user NAME] [--password PW] [--reason TEXT]
//                   [--until TYPE] [--request-session] [--timeout MS]
//
// Waits for CMD_AUTH_REQUEST, sends CMD_SESSION_INFO (manager user NAME,
// the reason) and CMD_AUTH_REPLY (user name and password), then prints what
// comes back: "result <w>" for CMD_AUTH_RESULT, "address type=T port=P
// ip=A" for the service-address messages, "dynamic index=I port=P ip=A"
// for a dynamic service announcement, "recv type=T length=L" for any
// other, and "closed" when the other end hangs up (or "done" once a packet
// of TYPE has been printed, with --until). Exit status: 0 when the
// session was accepted, 2 when refused, 3 when it ended without a result,
// 1 on a usage error or time-out. With --request-session the program ends
// (status 0) as soon as the session is accepted, while a child process keeps
// the session's connection open until the other end hangs up; a script can
// then go on to use the tunnel. The user name defaults to "support".
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/cmd_dialogue.h"
#include "utils/messaging/wire_order.h"

int main(int argc, char **argv) {
  int timeoutMs = std::atoi(optionValue(argc, argv, "--timeout").c_str());
  if (timeoutMs <= 0)
    timeoutMs = 30000;
  int port = std::atoi(optionValue(argc, argv, "--port").c_str());
  std::string user = optionValue(argc, argv, "--user");
  if (user.empty())
    user = "support";
  bool requestSession = hasFlag(argc, argv, "--request-session");
  std::string password = optionValue(argc, argv, "--password");
  std::string reason = optionValue(argc, argv, "--reason");
  std::string until = optionValue(argc, argv, "--until");
  long untilType = until.empty() ? -1 : std::strtol(until.c_str(), nullptr, 10);
  if (port <= 0 || port > 65535) {
    std::fprintf(stderr, "usage: manager_standin --port N [--user U] [--password P]\n");
    return 1;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  if (fd == -1 || ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    std::fprintf(stderr, "manager_standin: cannot connect\n");
    return 1;
  }
  CmdPacketRec packet;
  int r = readCommandPacket(fd, packet, timeoutMs);
  if (r != 1 || packet.head.type != CMD_AUTH_REQUEST) {
    std::printf(r == -1 ? "timed out\n" : "closed\n");
    return r == -1 ? 1 : 3;
  }
  std::printf("request mechanisms=0x%x\n", getHost32(packet.payload, 0));
  CmdPacketRec info;
  fillNamedPacket7(&info, 0xffffffffu, 0, {"", reason.c_str(), user.c_str(), "", "", "", ""});
  info.head.type = CMD_SESSION_INFO;
  CmdPacketRec reply;
  fillAuthReply(&reply, 0x08, 0, user.c_str(), password.c_str(), nullptr);
  if (sendCmdPacket(fd, info) != 1 || sendCmdPacket(fd, reply) != 1)
    return 3;
  int status = 3;
  while ((r = readCommandPacket(fd, packet, timeoutMs)) == 1) {
    uint32_t type = packet.head.type;
    if (type == CMD_AUTH_RESULT) {
      uint32_t word = getHost32(packet.payload, 0);
      std::printf("result %u\n", word);
      std::fflush(stdout);
      status = word != 0 ? 0 : 2;
      // The session is open: the caller goes on while the child holds it.
      if (requestSession && status == 0) {
        if (::fork() != 0)
          return 0;
        // The child holds the session for as long as the tunnel lives (an
        // hour at most), not the dialogue's time-out: closing the command
        // connection early would end a tunnel with no other circuit open.
        timeoutMs = 3600 * 1000;
      }
    } else if (type == CMD_PROXY_SERVICE_ADDR || type == CMD_TELNET_SERVICE_ADDR ||
               type == CMD_VIMBO_SERVICE_ADDR) {
      std::printf("address type=%u port=%u ip=%s\n", type, getHost32(packet.payload, 4),
                  addressText(getHost32(packet.payload, 8)).c_str());
    } else if (type == CMD_DYNAMIC_SERVICE || type == CMD_DYNAMIC_SERVICE_PLAIN) {
      std::printf("dynamic index=%d port=%u ip=%s\n", int32_t(getHost32(packet.payload, 12)),
                  getHost32(packet.payload, 4), addressText(getHost32(packet.payload, 8)).c_str());
    } else {
      std::printf("recv type=%u length=%d\n", type, packet.head.length);
    }
    std::fflush(stdout);
    if (long(type) == untilType) {
      std::printf("done\n");
      ::close(fd);
      return status;
    }
  }
  std::printf(r == -1 ? "timed out\n" : "closed\n");
  ::close(fd);
  return r == -1 ? 1 : status;
}
