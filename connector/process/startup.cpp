// connector/process/startup.cpp — start-up in its fixed order, then the action list
// and the exit.
//
// The order carries meaning: the log is open before the configuration is
// read; the configuration is read before the second pass, so options override
// the file; which file is read depends on the run mode as the first pass
// leaves it; the service table is built after both passes. Signals are
// blocked from the second step on and taken by the signal thread, which starts
// after the process has become a daemon (a fork keeps only the calling
// thread); a signal that arrives earlier waits for it.
#include "connector/process/startup.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "connector/base/connect_groups.h"
#include "connector/base/connector_log.h"
#include "connector/base/connector_settings.h"
#include "connector/base/process_state.h"
#include "connector/base/service_table.h"
#include "connector/engine/lingering.h"
#include "connector/filters/filters.h"
#include "connector/peers/peers.h"
#include "connector/process/connector_signals.h"
#include "connector/process/exit_path.h"
#include "connector/process/options.h"
#include "utils/common/config_file.h"
#include "utils/common/error_log.h"
#include "utils/common/identity.h"
#include "utils/common/memory.h"
#include "utils/common/msg_codes.h"
#include "utils/common/os_utils.h"
#include "utils/common/paths.h"
#include "utils/common/settings.h"
#include "utils/common/sockets.h"
#include "utils/common/system_log.h"
#include "utils/common/threads.h"
#include "utils/messaging/daemon_ctrl.h"
#include "utils/messaging/service_control.h"
#include "utils/messaging/stream_ipc.h"

namespace {
// The process that the shell started waits until the daemon has taken its
// single-instance lock and ends with the daemon's start-up result, so that a
// start that fails (another instance runs) is not reported as a success. The
// result comes through a pipe: SIGCHLD is ignored, so nothing can wait for a
// child's status.
int daemonizeWithReadiness() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return daemonize(0);
  // Unflushed text would otherwise be written by both processes.
  std::fflush(nullptr);
  pid_t child = ::fork();
  if (child == -1) {
    ::close(fds[0]);
    ::close(fds[1]);
    return -1;
  }
  if (child > 0) {
    ::close(fds[1]);
    int32_t status = -1;
    size_t got = 0;
    while (got < sizeof status) {
      ssize_t n = ::read(fds[0], reinterpret_cast<char *>(&status) + got, sizeof status - got);
      if (n == -1 && errno == EINTR)
        continue;
      if (n <= 0)
        break;
      got += static_cast<size_t>(n);
    }
    // A daemon that died without a word failed.
    ::_exit(got == sizeof status ? status : -1);
  }
  ::close(fds[0]);
  setDaemonReadinessFd(fds[1]);
  return daemonize(0);
}

void setStartDefaults() {
  setDefaultConnectorSettings();
  setIPCListenPort(11795);
  setIPCListenHost("127.0.0.1", static_cast<int>(std::strlen("127.0.0.1")));
  setExitStatus(0);
  setListenSocket(-1);
  setShutdownFlag(0);
}
} // namespace

bool isListeningHostRun(const ActionListRec &actions) {
  return actions.count > 0 && actions.codes[actions.count - 1] == ACTION_RUN &&
         getConnectorType() == 0;
}

void startConnector(int argc, char **argv) {
  setProgramName(argv[0]);
  setProcessExitHandler(cleanupForExit);
  installFilterCallbacks(engineCallbacks());
  installPeerCallbacks(engineCallbacks());
  installOutOfMemoryHandler();
  installConnectorSignalHandlers();
  setRunMode(1);
  reseedThreadRandom();
  setStartDefaults();
  parseFirstPassArgs(argc, argv);
  initLogDirectory();
  checkConfigurationFile();
  loadConfiguration();
  createConnectorMutexes();
  setUseHostTemplate(getConnectorType() == 0 ? 1 : 0);

  ActionListRec actions;
  parseArgs(argc, argv, actions);
  buildGlobalServiceTable(getUseHostTemplate());
  if (actions.count == 0)
    actions.codes[actions.count++] = ACTION_RUN;
  buildDefaultConnectGroup();

  bool hostRun = isListeningHostRun(actions);
  if (hostRun && getNoDaemonMode() == 0) {
    if (daemonizeWithReadiness() < 0)
      fatalConnectorError(MSG_DAEMONIZE_FAILED, "main", "Unable to convert to a daemon process!");
  }
  // A process that no signal can stop never runs: SIGTERM and the others
  // are blocked in every thread and only the signal thread takes them.
  if (startConnectorSignalThread() == 0)
    fatalConnectorError(MSG_THREAD_LAUNCH_FAILED, "main",
                        "Could not start the signal thread: no signal could stop the process, "
                        "so it does not start.");
  // A run serves its closed circuits' sockets from the start (after the fork
  // of a daemon): the keeper's descriptor and thread are never easier to
  // have than now. A hand-over that finds it not running tries again.
  if (actions.codes[actions.count - 1] == ACTION_RUN)
    (void)startLingeringKeeper();

  if (initStreamIPC(15, getConnectorProgramName(), hostRun ? 1 : 0) == 0) {
    char text[1024];
    // The instance lock lives in the control directory: one that cannot be
    // written is the cause to name, not another instance.
    char dir[512] = {};
    getIPCControlDir(dir, sizeof dir);
    if (dir[0] != '\0' && ::access(dir, W_OK) != 0) {
      int err = errno;
      std::snprintf(text, sizeof text,
                    "%s could not initialize stream IPC messsaging: its data directory %s cannot "
                    "be written (%s).",
                    getComponentIdentity(), dir, strerror(err));
    } else {
      std::snprintf(text, sizeof text,
                    "%s could not initialize stream IPC messsaging.  Likely another instance is "
                    "already running.",
                    getComponentIdentity());
    }
    fatalConnectorError(MSG_STREAM_IPC_INIT_FAILED, "main", text);
  }
  reportDaemonReadiness(0);
  if (getDebugMode() > 0)
    logInitialConfig();

  int result = runActionList(actions);
  cleanupForExit(1, result);
  __builtin_unreachable();
}

void resetStartupStateForTests() {
  resetProcessStateForTests();
  resetOptionStateForTests();
  setRunMode(1);
  setDefaultConnectorSettings();
  setConnectorType(1);
  setSwapTransportRole(0);
  setConnectToQEV(0);
  setListenForQEV(0);
  setSerialTunnelQEV(0);
  setIPCListenPort(11795);
  setDebugMode(0);
}
