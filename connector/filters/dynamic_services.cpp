// connector/cmd_filter_hooks_provisional.cpp — provisional bodies of the
// command-stream filters' outward calls (see cmd_filter_hooks.h).
#include "connector/filters/dynamic_services.h"

// Dynamic services pending: every announcement is refused, so the host
// passes the index -1 on and the remote side leaves the message as it came.
int cmdFilterRegisterHostDynamicService(TunnelRec &, uint32_t, uint32_t, uint32_t, int, uint32_t,
                                        uint32_t, const char *, const char *) {
  return -1;
}

int cmdFilterRegisterRemoteDynamicService(TunnelRec &, uint32_t, uint32_t, int, uint32_t, uint32_t,
                                          const char *, const char *, const char *) {
  return 0;
}
