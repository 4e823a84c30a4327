// connector/process/actions.cpp — what main runs for each action code.
#include "connector/process/actions.h"

#include "connector/base/connect_groups.h"
#include "connector/base/connector_settings.h"
#include "connector/base/process_state.h"
#include "connector/base/service_table.h"
#include "connector/peers/companions.h"
#include "connector/peers/ipc_loop.h"
#include "connector/process/options.h"
#include "connector/process/run_action.h"
#include "utils/common/config_file.h"
#include "utils/common/identity.h"
#include "utils/common/os_utils.h"
#include "utils/common/paths.h"
#include "utils/common/settings.h"
#include "utils/common/sockets.h"
#include "utils/common/system_log.h"
#include "utils/messaging/daemon_ctrl.h"
#include "utils/messaging/stream_ipc.h"

// Each case returns its action's own result and ignores previous. Usage and version print, then
// return getExitStatus(). Only a code that matches no action hands previous on unchanged.
int runAction(int32_t code, int previous) {
  switch (code) {
  case ACTION_RUN:
    return ConnectorMain();
  case ACTION_USAGE:
    printUsage();
    return getExitStatus();
  case ACTION_RELOAD_CONFIG:
    return requestReloadConfiguration();
  case ACTION_ROTATE_ERROR_LOG:
    return requestRotateErrorLog();
  case ACTION_VERSION:
    printVersion();
    return getExitStatus();
  case ACTION_STOP_SERVICE:
    // Done only when the daemon has gone: a stop that a running daemon never
    // took is a failure.
    return stopServiceAndWait(getConnectorProgramName());
  case ACTION_STOP_HOST_MODE:
    return runStopHostMode();
  case ACTION_START_CONNECT_QEV:
    return startConnectToQEVConnectors();
  default:
    return previous;
  }
}

int runActionList(const ActionListRec &actions) {
  // With an empty list the result stays -1. The loop stops at kActionListMax even when count is
  // larger. For example, the list {ACTION_VERSION, 999} leaves the exit status from the version
  // action, because 999 passes it on unchanged.
  int result = -1;
  for (int i = 0; i < actions.count && i < kActionListMax; ++i)
    result = runAction(actions.codes[i], result);
  return result;
}
