// connector/cmd_filter_hooks_provisional.cpp — provisional bodies of the
// command-stream filters' outward calls (see cmd_filter_hooks.h).
#include "connector/cmd_filter_hooks.h"

#include "utils/common/errno_text.h"
#include "utils/common/identity.h"
#include "utils/common/paths.h"
#include "utils/common/system_log.h"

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

void cmdFilterReportEvent(const char *source, uint32_t mask, int eventId, const char *message,
                          int eventData, const char *text1, const char *text2) {
  char host[255];
  char user[255];
  getLocalHostName(host, sizeof host);
  getLocalUserName(user, sizeof user);
  WriteEventToSystemLog(source, int(mask), 6, eventId, message, eventData, text1, text2, host,
                        user);
}
