// connector/filters/dynamic_services.cpp — dynamic services (not built yet).
#include "connector/filters/dynamic_services.h"

// Every announcement is refused, so the host
// passes the index -1 on and the remote side leaves the message as it came.
int cmdFilterRegisterHostDynamicService(TunnelRec &, uint32_t, uint32_t, uint32_t, int, uint32_t,
                                        uint32_t, const char *, const char *) {
  return -1;
}

int cmdFilterRegisterRemoteDynamicService(TunnelRec &, uint32_t, uint32_t, int, uint32_t, uint32_t,
                                          const char *, const char *, const char *) {
  return 0;
}
