// connector/pending_parts.cpp — provisional stand-ins for calls into modules
// that are not in the tree yet (see pending_parts.h). Each keeps just enough
// behaviour for start-up and the exit path to run: everything here does
// nothing. (The run action is connector/run_action.cpp.)
#include "connector/pending_parts.h"

int daemonize(int) { return 0; }

int HaltService(const char *) { return 0; }
int NotifyServiceResetErrorLog(const char *) { return 0; }

void anyThreadBroadcastShutdown() {}
void sendShutdownIPCOnce() {}
int requestReloadConfiguration() { return 0; }
int requestRotateErrorLog() { return 0; }
int runStopHostMode() { return 0; }
int startConnectToQEVConnectors() { return 0; }
