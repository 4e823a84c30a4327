// connector/filters/dynamic_services.h — dynamic services: services that the
// controller announces in the command stream, entered into the tunnel's
// service table (and, on the remote side, given a local listener).
//
// Not built yet: every announcement is refused. Both are called on the
// tunnel's own thread, from inside a hose filter.
#pragma once

#include <cstdint>

#include "connector/engine/tunnel_records.h"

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
