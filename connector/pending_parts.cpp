// connector/pending_parts.cpp — provisional stand-ins for calls into modules
// that are not in the tree yet (see pending_parts.h). Each keeps just enough
// behaviour for start-up and the exit path to run: the run mode and the
// configuration path are stored, the configuration file is opened to check it,
// everything else does nothing. (The run action is connector/run_action.cpp.)
#include "connector/pending_parts.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <poll.h>

#include "connector/exit_path.h"

namespace {
std::atomic<int> runMode{0};
std::atomic<int> ipcListenPort{11795};
std::atomic<int> connectorType{1};
std::atomic<int> connectToQEV{0};
// pathMutex: guards configPath.
std::mutex &pathMutex() {
  static auto *m = new std::mutex; // never destroyed
  return *m;
}
char configPath[512] = {};
} // namespace

void setRunMode(int mode) { runMode.store(mode, std::memory_order_relaxed); }
int getRunMode() { return runMode.load(std::memory_order_relaxed); }

void setConfigFilePath(const char *path, size_t length) {
  if (path == nullptr)
    return;
  std::lock_guard lock(pathMutex());
  std::memset(configPath, 0, sizeof configPath);
  if (length <= 1)
    return;
  std::snprintf(configPath, sizeof configPath, "%.*s", static_cast<int>(length - 1), path);
}

void getConfigFilePath(char *buffer, size_t size) {
  std::lock_guard lock(pathMutex());
  if (configPath[0] == '\0') {
    if (getRunMode() == 0) {
      std::snprintf(configPath, sizeof configPath, "/etc/Orvanta/Kestil.conf");
    } else {
      const char *home = std::getenv("HOME");
      if (home == nullptr || std::strlen(home) <= 1)
        home = "";
      std::snprintf(configPath, sizeof configPath, "%s/.Orvanta/Kestil.conf", home);
    }
  }
  if (buffer == nullptr || size == 0)
    return;
  std::memset(buffer, 0, size);
  std::snprintf(buffer, size, "%s", configPath);
}

void setDataDir(const char *, size_t) {}
void setSystemLogServer(const char *, size_t) {}
int daemonize(int) { return 0; }

void setIPCListenPort(int port) { ipcListenPort.store(port, std::memory_order_relaxed); }
int getIPCListenPort() { return ipcListenPort.load(std::memory_order_relaxed); }
void setIPCListenHost(const char *, size_t) {}
void setIPCControlDir(const char *, size_t) {}
int initStreamIPC(int, const char *, int) { return 1; }
void termStreamIPC() {}
int HaltService(const char *) { return 0; }
int NotifyServiceResetErrorLog(const char *) { return 0; }

int getConnectorType() { return connectorType.load(std::memory_order_relaxed); }
void setConnectorType(int type) { connectorType.store(type, std::memory_order_relaxed); }
int getConnectToQEV() { return connectToQEV.load(std::memory_order_relaxed); }
void setConnectToQEV(int flag) { connectToQEV.store(flag, std::memory_order_relaxed); }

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
void buildGlobalServiceTable(int) {}
void buildDefaultConnectGroup() {}

bool hasTunnelRegistry() { return false; }
void dropActiveConnections() {}
void anyThreadBroadcastShutdown() {}
void sendShutdownIPCOnce() {}
int requestReloadConfiguration() { return 0; }
int requestRotateErrorLog() { return 0; }
int runStopHostMode() { return 0; }
int startConnectToQEVConnectors() { return 0; }
