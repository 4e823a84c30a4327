// connector/pending_parts.cpp — provisional stand-ins for calls into modules
// that are not in the tree yet (see pending_parts.h). Each keeps just enough
// behaviour for start-up and the exit path to run: the
// configuration file is opened to check it,
// the run action waits until a shutdown sequence starts, everything else does
// nothing.
#include "connector/pending_parts.h"

#include <cstdio>
#include <poll.h>

#include "connector/exit_path.h"

int daemonize(int) { return 0; }

int HaltService(const char *) { return 0; }
int NotifyServiceResetErrorLog(const char *) { return 0; }

void checkConfigurationFile() {
  char path[512];
  getConfigFilePath(path, sizeof path);
  FILE *f = path[0] != '\0' ? std::fopen(path, "re") : nullptr;
  if (f == nullptr)
    cleanupForExit(1, -1424);
  std::fclose(f);
}
void loadConfiguration() {}
void reloadConfiguration() {}
void logInitialConfig() {}
void closeConfigFileWrap() {}
int hasAgentFeatureBit23() { return 0; }
void buildGlobalServiceTable(int) {}
void buildDefaultConnectGroup() {}

int ConnectorMain() {
  // Stands in for the run action: stays "running" until a shutdown sequence
  // starts, so that signals and stop requests meet a live process.
  while (getShutdownFlag() == 0)
    ::poll(nullptr, 0, 50);
  cleanupForExit(0, getExitStatus());
  return getExitStatus();
}
void releaseSSLContextForExit() {}
bool hasTunnelRegistry() { return false; }
void dropActiveConnections() {}
void anyThreadBroadcastShutdown() {}
void sendShutdownIPCOnce() {}
int requestReloadConfiguration() { return 0; }
int requestRotateErrorLog() { return 0; }
int runStopHostMode() { return 0; }
int startConnectToQEVConnectors() { return 0; }
