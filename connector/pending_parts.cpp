// connector/pending_parts.cpp — provisional stand-ins for calls into modules
// that are not in the tree yet (see pending_parts.h). Each keeps just enough
// behaviour for start-up and the exit path to run: the run action waits until
// a shutdown sequence starts, everything else does nothing.
#include "connector/pending_parts.h"

#include <poll.h>

#include "connector/exit_path.h"

int daemonize(int) { return 0; }

int HaltService(const char *) { return 0; }
int NotifyServiceResetErrorLog(const char *) { return 0; }

int ConnectorMain() {
  // Stands in for the run action: stays "running" until a shutdown sequence
  // starts, so that signals and stop requests meet a live process.
  while (getShutdownFlag() == 0)
    ::poll(nullptr, 0, 50);
  cleanupForExit(0, getExitStatus());
  return getExitStatus();
}
void releaseSSLContextForExit() {}
void anyThreadBroadcastShutdown() {}
void sendShutdownIPCOnce() {}
int requestReloadConfiguration() { return 0; }
int requestRotateErrorLog() { return 0; }
int runStopHostMode() { return 0; }
int startConnectToQEVConnectors() { return 0; }
