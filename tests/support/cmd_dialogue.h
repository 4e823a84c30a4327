// tests/support/cmd_dialogue.h — small pieces shared by the controller and
// manager stand-ins: bounded command packet reads, address words, options.
#pragma once

#include <cstdint>
#include <string>

#include "utils/messaging/cmd_packet.h"

/// Receives one command packet within timeoutMs. 1 received, 0 closed or
/// failed, -1 timed out.
int readCommandPacket(int fd, CmdPacketRec &packet, int timeoutMs);
/// "a.b.c.d:port" into an address number (host order) and a port; false
/// when malformed.
bool parseAddressPort(const std::string &text, uint32_t *address, uint16_t *port);
/// Dotted text of an address number (host order).
std::string addressText(uint32_t address);
/// The value after option |name| in argv ("" when absent), and whether a flag is present.
std::string optionValue(int argc, char **argv, const char *name);
bool hasFlag(int argc, char **argv, const char *name);
