// connector/actions.cpp — what main runs for each action code.
#include "connector/actions.h"

#include "connector/exit_path.h"
#include "connector/options.h"
#include "connector/pending_parts.h"

// Unknown codes return previous untouched; the usage and version actions print and then return
// getExitStatus().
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
    return HaltService(getConnectorProgramName());
  case ACTION_STOP_HOST_MODE:
    return runStopHostMode();
  case ACTION_START_CONNECT_QEV:
    return startConnectToQEVConnectors();
  default:
    return previous;
  }
}

// Runs at most kActionListMax codes in order, each getting the prior result; returns the last
// result, or -1 when none ran or every code was unknown, e.g. [VERSION, unknown] returns the exit
// status after printing the version.
int runActionList(const ActionListRec &actions) {
  int result = -1;
  for (int i = 0; i < actions.count && i < kActionListMax; ++i)
    result = runAction(actions.codes[i], result);
  return result;
}
