// controller_standin — plays the host's controller on the command service
// port: asks for credentials, answers the session request, and can announce
// where the proxy, telnet and Vimbo services are.
//
//   controller_standin [--port N] [--accept-all | --reject] [--proxy A:P]
//                      [--telnet A:P] [--vimbo A:P] [--timeout MS]
//                      [--dynamic A:P [--dynamic-name NAME] [--dynamic-owner N]
//                       [--dynamic-index I] [--dynamic-well-known N]
//                       [--dynamic-ports LIST] [--dynamic-tags LIST]]
//
// Listens on 127.0.0.1 (port N, default any) and prints "listening <port>".
// For each client: sends CMD_AUTH_REQUEST, prints every packet it receives
// ("recv type=T length=L"), answers CMD_AUTH_REPLY with "user <name>" and a
// CMD_AUTH_RESULT (1, or 0 with --reject) printed as "result <w>", then sends
// the address messages asked for and the dynamic service announcement
// (CMD_DYNAMIC_SERVICE: owner N (7), index I (-1, any), well-known port N
// (0), the port and tag lists), and prints "closed" when the client hangs
// up. Without --accept-all it serves one client and ends (status 0; 1 on a
// usage error or when no client comes within the time-out); with it, it
// serves every client at once, each in a child process, accepting every
// request, until it is stopped.
#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/cmd_dialogue.h"

namespace {

int listenLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (fd == -1 || ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
      ::listen(fd, 64) != 0)
    return -1;
  return fd;
}

bool sendAddress(int fd, uint32_t type, const std::string &option) {
  uint32_t address = 0;
  uint16_t port = 0;
  if (!parseAddressPort(option, &address, &port))
    return false;
  CmdPacketRec p;
  const uint32_t words[] = {0, port, address};
  fillCmdPacket(&p, type, words, {});
  return sendCmdPacket(fd, p) == 1;
}

/// Announces the dynamic service the options describe.
bool sendDynamicService(int fd, int argc, char **argv) {
  uint32_t address = 0;
  uint16_t port = 0;
  if (!parseAddressPort(optionValue(argc, argv, "--dynamic"), &address, &port))
    return false;
  auto number = [&](const char *option, long fallback) {
    std::string value = optionValue(argc, argv, option);
    return uint32_t(value.empty() ? fallback : std::strtol(value.c_str(), nullptr, 10));
  };
  std::string name = optionValue(argc, argv, "--dynamic-name");
  std::string ports = optionValue(argc, argv, "--dynamic-ports");
  std::string tags = optionValue(argc, argv, "--dynamic-tags");
  CmdPacketRec p;
  const uint32_t words[] = {number("--dynamic-owner", 7),  port, address,
                            number("--dynamic-index", -1), 1,    number("--dynamic-well-known", 0)};
  // Without a tag list the message ends after the port list.
  const char *texts[] = {name.c_str(), "", ports.c_str(), tags.c_str()};
  size_t count = hasFlag(argc, argv, "--dynamic-tags") ? 4 : 3;
  fillCmdPacket(&p, CMD_DYNAMIC_SERVICE, words, std::span<const char *const>(texts, count));
  return sendCmdPacket(fd, p) == 1;
}

} // namespace

namespace {

/// One client's dialogue. Returns 0 when it hung up, 1 on a time-out or a
/// bad option.
int serveClient(int fd, int argc, char **argv, int timeoutMs) {
  CmdPacketRec request;
  const uint32_t mechanisms[] = {AUTH_MECH_SIMPLE | 0x5c};
  fillCmdPacket(&request, CMD_AUTH_REQUEST, mechanisms, {});
  if (sendCmdPacket(fd, request) != 1)
    return 0;
  CmdPacketRec packet;
  int r;
  while ((r = readCommandPacket(fd, packet, timeoutMs)) == 1) {
    std::printf("recv type=%u length=%d\n", packet.head.type, packet.head.length);
    if (packet.head.type == CMD_AUTH_REPLY) {
      uint32_t mechanism = 0, flags = 0;
      char user[257], password[257], third[257];
      if (getAuthReply(&packet, &mechanism, &flags, user, password, third) == 1)
        std::printf("user %s\n", user);
      CmdPacketRec result;
      const uint32_t answer[] = {hasFlag(argc, argv, "--reject") ? 0u : 1u};
      fillCmdPacket(&result, CMD_AUTH_RESULT, answer, {});
      if (sendCmdPacket(fd, result) != 1)
        break;
      std::printf("result %u\n", answer[0]);
      const std::pair<uint32_t, const char *> addresses[] = {{CMD_PROXY_SERVICE_ADDR, "--proxy"},
                                                             {CMD_TELNET_SERVICE_ADDR, "--telnet"},
                                                             {CMD_VIMBO_SERVICE_ADDR, "--vimbo"}};
      for (auto [type, option] : addresses) {
        std::string value = optionValue(argc, argv, option);
        if (!value.empty() && !sendAddress(fd, type, value)) {
          std::fprintf(stderr, "controller_standin: bad address %s\n", value.c_str());
          return 1;
        }
      }
      if (!optionValue(argc, argv, "--dynamic").empty()) {
        if (!sendDynamicService(fd, argc, argv)) {
          std::fprintf(stderr, "controller_standin: bad dynamic service\n");
          return 1;
        }
        std::printf("announced dynamic service\n");
      }
    }
    std::fflush(stdout);
  }
  std::printf(r == -1 ? "timed out\n" : "closed\n");
  std::fflush(stdout);
  return r == -1 ? 1 : 0;
}

} // namespace

int main(int argc, char **argv) {
  ::signal(SIGCHLD, SIG_IGN); // children are not waited for
  int timeoutMs = std::atoi(optionValue(argc, argv, "--timeout").c_str());
  if (timeoutMs <= 0)
    timeoutMs = 30000;
  bool acceptAll = hasFlag(argc, argv, "--accept-all");
  int listener = listenLoopback(uint16_t(std::atoi(optionValue(argc, argv, "--port").c_str())));
  if (listener == -1) {
    std::fprintf(stderr, "controller_standin: cannot listen\n");
    return 1;
  }
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  ::getsockname(listener, reinterpret_cast<sockaddr *>(&bound), &length);
  std::printf("listening %d\n", ntohs(bound.sin_port));
  std::fflush(stdout);
  do {
    pollfd p{listener, POLLIN, 0};
    int ready = ::poll(&p, 1, acceptAll ? -1 : timeoutMs);
    if (ready == 0) {
      std::fprintf(stderr, "controller_standin: nobody came\n");
      return 1;
    }
    int fd = ready == 1 ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    if (fd == -1)
      continue;
    if (acceptAll) {
      // Every client at once, each in a child of its own, as the controller
      // serves several sessions.
      if (::fork() == 0) {
        ::close(listener);
        int status = serveClient(fd, argc, argv, -1);
        std::fflush(stdout);
        ::_exit(status);
      }
      ::close(fd);
      continue;
    }
    int status = serveClient(fd, argc, argv, timeoutMs);
    ::close(fd);
    if (!acceptAll)
      return status;
  } while (true);
}
