// connector/filters/dynamic_services.h — dynamic services: services that the
// controller announces in the command stream (messages 76 and 92), entered
// into the tunnel's own service table at the host's numbering on both ends.
//
// Owns: nothing global. Both registrations run on the tunnel's own thread,
// from inside the command-stream filters, and change only that tunnel's
// table:
//
//   index  0, 1   never taken
//          2..13  built-in entries: only retargeted
//          20..   new dynamic entries; a service at i has its subsidiary
//                 ports at i+1, i+2, ... (mainIndex = i)
//
// The host side's entries connect to the announced address; the remote
// side's listen on 127.0.0.1 (a port at or below 1024 moves up by 2000, a
// taken one steps on) and, with a tag list, carry the rule set that rewrites
// the service's pages to the remote side's subsidiary ports. An entry is
// released again by the engine when its last circuit closes.
#pragma once

#include <cstdint>

#include "connector/engine/tunnel_records.h"

/// Most ports a list can name; further items are ignored.
constexpr int kMaxPortListEntries = 99;
/// First index of a new dynamic entry.
constexpr int kFirstDynamicIndex = 20;

/// Reads a comma-separated list of decimal ports into |ports|, skipping empty
/// items; an item that is not a number counts as 0. Returns the number stored
/// (0 when either argument is null).
int parsePortList(const char *text, int ports[kMaxPortListEntries]);

/// The host end: enters the service (and its subsidiaries) as connecting
/// entries, retargets a built-in entry, or refreshes an owner's entry, and
/// stores the index used in |index| (when given). Returns it, or -1 when
/// refused. |portList| may be null.
int registerHostDynamicService(TunnelRec &tunnel, uint32_t ownerId, uint32_t port,
                               uint32_t ipAddress, int requestedIndex, uint32_t priority,
                               uint32_t wellKnownPort, const char *name, const char *portList,
                               int *index);
/// The remote end at |index|: a listening entry with its own listener, its
/// subsidiaries, and a rule set when a tag list is given. 1 on success, 0 on
/// refusal or failure. |portList| and |tagList| may be null.
int registerRemoteDynamicService(TunnelRec &tunnel, uint32_t ownerId, uint32_t port,
                                 uint32_t ipAddress, int index, uint32_t priority,
                                 uint32_t wellKnownPort, const char *name, const char *portList,
                                 const char *tagList);
