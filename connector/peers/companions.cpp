// connector/peers/companions.cpp — see companions.h.
#include "connector/peers/companions.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "connector/base/process_state.h"
#include "utils/common/clock.h"
#include "utils/common/error_log.h"
#include "utils/common/identity.h"
#include "utils/common/process_launch.h"
#include "utils/common/sockets.h"
#include "utils/messaging/daemon_ctrl.h"
#include "utils/messaging/service_control.h"

namespace {

constexpr const char *kControllerName = "OrvantaRCController";
constexpr const char *kConnectorName = "OrvantaRCConnector";
constexpr const char *kConnectToQEVName = "OrvantaRCConnectToQEVConnector";
constexpr int kControllerProgram = 3;
constexpr int kConnectorProgram = 4;
constexpr int kChatDaemonProgram = 1105;
constexpr int kProxyCompanionProgram = 1200;
constexpr int kWaitStepMs = 250;
constexpr int kCompanionChecks = 8;
constexpr int kDaemonChecks = 60;
constexpr int kPortTries = 20;

// The sleep every wait here goes through. It is atomic so that a test can swap it from another
// thread; the default is sleepMs.
std::atomic<CompanionSleepFn> sleepFn{sleepMs};

void pause(int64_t ms) { sleepFn.load()(ms); }

// Up to |checks| checks of the named daemon, |stepMs| apart, ending at the
// first that finds it running.
void waitUntilRunning(const char *name, int checks, int stepMs) {
  // The running check comes before each pause, so the wait ends at the first check that finds the
  // daemon. With 8 checks at 250 ms, it sleeps at most 2 s.
  for (int i = 0; i < checks && isCompanionDaemonRunning(name) == 0; ++i)
    pause(stepMs);
}

std::string option(const char *word) { return std::string("-") + word; }

const char *runModeOption() { return getRunMode() != 0 ? "perUser" : "perMachine"; }

std::string configFilePath() {
  char path[1024];
  getConfigFilePath(path, sizeof path);
  return path;
}

// The vector launchProcess takes: a placeholder for the path, the words, NULL.
int launch(int programId, const std::vector<std::string> &words) {
  std::vector<const char *> argv;
  argv.push_back("");
  for (const auto &w : words)
    argv.push_back(w.c_str());
  argv.push_back(nullptr);
  return launchProcess(static_cast<unsigned>(programId), argv.data());
}

// Controller or proxy companion, with config /x.cfg, per-machine mode and debug 3, gives
// -configFile /x.cfg -perMachine -debugMode 3. The chat daemon gets -P with its port, then the
// mode. Any other id gets no words.
std::vector<std::string> companionArguments(const ServiceRec &service) {
  std::vector<std::string> words;
  switch (service.programId) {
  case kControllerProgram:
  case kProxyCompanionProgram: {
    std::string config = configFilePath();
    if (!config.empty()) {
      words.push_back(option("configFile"));
      words.push_back(config);
    }
    words.push_back(option(runModeOption()));
    if (getDebugMode() != 0) {
      words.push_back(option("debugMode"));
      words.push_back(std::to_string(getDebugMode()));
    }
    break;
  }
  case kChatDaemonProgram:
    words.push_back(option("P"));
    words.push_back(std::to_string(service.port));
    words.push_back(option(runModeOption()));
    break;
  default:
    break;
  }
  return words;
}

// The daemon a companion program becomes, for the ids that have one.
const char *companionDaemon(int programId) {
  if (programId == kControllerProgram)
    return kControllerName;
  if (programId == kProxyCompanionProgram)
    return kConnectorName;
  return nullptr;
}

} // namespace

// Null puts sleepMs back.
void setCompanionSleepForTest(CompanionSleepFn sleep) {
  sleepFn.store(sleep != nullptr ? sleep : sleepMs);
}

int isCompanionDaemonRunning(const char *daemonName) { return isServiceRunning(daemonName); }

int launchProcessFromServicePtr(ServiceRec *service) {
  // Ids 0 and -1 mean the service has no companion program; they return -1 before the launch mutex
  // is taken.
  if (service == nullptr || service->programId == 0 || service->programId == -1)
    return -1;
  // The recursive mutex covers the running check, the launch and the wait. A second caller waits
  // here, then finds the daemon running and returns 0.
  std::lock_guard<std::recursive_mutex> hold(getLaunchMutex());
  const char *daemon = companionDaemon(service->programId);
  // Ids with no daemon name are never found running, so they are launched on every call.
  if (daemon != nullptr && isCompanionDaemonRunning(daemon) != 0)
    return 0;
  int r = launch(service->programId, companionArguments(*service));
  // The pauses follow only a launch that returned 0; any other result is returned at once. Worst
  // case: 250 ms plus 8 × 250 ms, which is 2.25 s.
  if (r == 0) {
    pause(kWaitStepMs);
    if (daemon != nullptr)
      waitUntilRunning(daemon, kCompanionChecks, kWaitStepMs);
  }
  return r;
}

int launchCompanion(ServiceRec &service) { return launchProcessFromServicePtr(&service); }

int startConnectToQEVConnectors() {
  bool perUser = getRunMode() != 0;
  uint16_t commandPort = 0, transportPort = 0;
  if (perUser) {
    // Both ports are searched on loopback, starting from 0. They are used only in per-user mode
    // and stay 0 otherwise.
    commandPort = findFreePort(kLoopbackAddressNum, 0);
    // Two searches from random starts may meet: the two ports must differ.
    for (int i = 0; i < kPortTries && (transportPort == 0 || transportPort == commandPort); ++i)
      transportPort = findFreePort(kLoopbackAddressNum, 0);
  }
  std::string config = configFilePath();
  std::string level = std::to_string(getDebugMode());

  // Unlike companionArguments, -configFile is passed here even when the path is empty.
  std::vector<std::string> host = {option("hostMode"), option("configFile"), config};
  if (getDebugMode() != 0) {
    host.push_back(option("debugMode"));
    host.push_back(level);
  }
  host.push_back(option(runModeOption()));
  if (perUser) {
    host.insert(host.end(), {option("transportPort"), std::to_string(transportPort),
                             option("commandSvcPort"), std::to_string(commandPort)});
  }
  // The host-mode launch result is ignored. The wait still runs: up to 60 checks, 250 ms apart,
  // about 15 s.
  if (isCompanionDaemonRunning(kConnectorName) == 0)
    (void)launch(kConnectorProgram, host);
  waitUntilRunning(kConnectorName, kDaemonChecks, kWaitStepMs);
  pause(kWaitStepMs);

  std::vector<std::string> inet = {option("connectInetAccess"), option("configFile"), config};
  if (getDebugMode() != 0) {
    inet.push_back(option("debugMode"));
    inet.push_back(level);
  }
  if (perUser) {
    // The connect-to-QEV connector's proxySvcPort is the host-mode connector's transportPort,
    // which ties the two together.
    inet.insert(inet.end(),
                {option("perUser"), option("proxySvcPort"), std::to_string(transportPort),
                 option("commandSvcPort"), std::to_string(commandPort)});
  }
  int result = 0;
  // Only this launch sets the result. It stays 0 when the daemon already runs.
  if (isCompanionDaemonRunning(kConnectToQEVName) == 0)
    result = launch(kConnectorProgram, inet);
  waitUntilRunning(kConnectToQEVName, kDaemonChecks, kWaitStepMs);
  // Waits for the controller, which this function does not launch, in 500 ms steps: up to 60
  // checks, about 30 s.
  waitUntilRunning(kControllerName, kDaemonChecks, 2 * kWaitStepMs);
  return result;
}
