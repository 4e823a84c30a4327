// tests/support/cmd_dialogue.cpp — see cmd_dialogue.h.
#include "support/cmd_dialogue.h"

#include <arpa/inet.h>
#include <cstring>
#include <poll.h>

int readCommandPacket(int fd, CmdPacketRec &packet, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  // A poll result of 0 means nothing arrived in time (-1). A negative result, including EINTR, is
  // reported as 0, like a closed connection.
  int ready = ::poll(&p, 1, timeoutMs);
  if (ready == 0)
    return -1;
  if (ready < 0)
    return 0;
  // The record is reset so no field of an earlier packet remains when this one is filled.
  packet = CmdPacketRec{};
  return recvCmdPacket(fd, packet) == 1 ? 1 : 0;
}

bool parseAddressPort(const std::string &text, uint32_t *address, uint16_t *port) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos)
    return false;
  in_addr a{};
  if (::inet_pton(AF_INET, text.substr(0, colon).c_str(), &a) != 1)
    return false;
  char *end = nullptr;
  long value = std::strtol(text.c_str() + colon + 1, &end, 10);
  // Rejects an empty port, trailing characters such as "80x", and values outside 0..65535; a port
  // of 0 is accepted.
  if (end == text.c_str() + colon + 1 || *end != '\0' || value < 0 || value > 65535)
    return false;
  *address = ntohl(a.s_addr);
  *port = uint16_t(value);
  return true;
}

std::string addressText(uint32_t address) {
  in_addr a{htonl(address)};
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

std::string optionValue(int argc, char **argv, const char *name) {
  // i + 1 < argc makes an option given as the last argument, with no value after it, read as
  // absent.
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0)
      return argv[i + 1];
  return "";
}

bool hasFlag(int argc, char **argv, const char *name) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], name) == 0)
      return true;
  return false;
}
