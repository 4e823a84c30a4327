// connector/run_pending_provisional.cpp — stand-ins for the IPC message loop
// and the broadcast discovery threads, which end at once until those loops
// exist.
//
// XXX: delete each stand-in as its module's definition arrives.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <syslog.h>
#include <unistd.h>

#include "connector/exit_path.h"
#include "connector/run_pending.h"
#include "utils/common/error_log.h"
#include "utils/common/identity.h"

void ipcThreadEntry(void *) {}
void broadcastThreadEntry(void *) {}
