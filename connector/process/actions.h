// connector/process/actions.h — the action codes of the command line and the run of
// the action list.
//
// The second pass appends codes in command-line order; when it names none, the
// list is the single run action. Each code runs in turn and leaves its result;
// the last result becomes the process's exit status.
#pragma once

#include <cstdint>

#include "connector/process/startup.h"

enum ActionCode : int32_t {
  ACTION_RUN = 1,
  ACTION_USAGE = 2,
  ACTION_RELOAD_CONFIG = 3,
  ACTION_ROTATE_ERROR_LOG = 4,
  ACTION_VERSION = 5,
  ACTION_STOP_SERVICE = 104,
  ACTION_STOP_HOST_MODE = 110,
  ACTION_START_CONNECT_QEV = 118,
};

/// Runs one action and returns the result it leaves: the run action's
/// return, exitStatus for usage and version, the function's return otherwise.
/// A code that is no action leaves previous unchanged.
int runAction(int32_t code, int previous);
/// Runs the list from first to last; the result starts at -1.
int runActionList(const ActionListRec &actions);
