// connector/cmd_filter_hooks.h — the command-stream filters' calls into the
// dynamic services and the system event log.
//
// Owns: nothing. Each function stands for an operation of another module;
// cmd_filter_hooks_provisional.cpp holds minimal bodies until that module is
// wired in, when its definitions replace that file. All are called on the
// tunnel's own thread, from inside a hose filter.
#pragma once

#include <cstdint>

#include "connector/tunnel_records.h"

/// The host end of a dynamic service announced by the controller: enters it
/// into the tunnel's table and returns the index used, or -1 when refused.
/// portList may be null.
int cmdFilterRegisterHostDynamicService(TunnelRec &tunnel, uint32_t ownerId, uint32_t port,
                                        uint32_t ipAddress, int requestedIndex, uint32_t priority,
                                        uint32_t wellKnownPort, const char *name,
                                        const char *portList);
/// The remote end of a dynamic service at |index|: a local listener and its
/// table entry. 1 on success, 0 on refusal. portList and tagList may be null.
int cmdFilterRegisterRemoteDynamicService(TunnelRec &tunnel, uint32_t ownerId, uint32_t port,
                                          int index, uint32_t priority, uint32_t wellKnownPort,
                                          const char *name, const char *portList,
                                          const char *tagList);
/// One event record to the system log, with the local host and user names
/// filled in (kind 6).
void cmdFilterReportEvent(const char *source, uint32_t mask, int eventId, const char *message,
                          int eventData, const char *text1, const char *text2);
