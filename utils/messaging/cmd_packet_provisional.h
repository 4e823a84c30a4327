// utils/messaging/cmd_packet_provisional.h — stand-in for the identity value
// that the broadcast and host-information builders read before the runtime
// provides it.
//
// Owns: one stored match list behind a mutex. Once the runtime's identity
// module offers getMatchList/setMatchList, the builders switch to it and this
// file goes away.
#pragma once

#include <cstddef>

/// The match list (comma-separated names, at most 255 characters); empty
/// until set. Clears the buffer and copies at most size - 1 characters.
void provisionalGetMatchList(char *buffer, size_t size);
/// Stores a copy of the list, cut to 255 characters; null clears it.
void provisionalSetMatchList(const char *list);
