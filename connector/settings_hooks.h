// connector/settings_hooks.h — calls that the connector settings make into
// modules that own the values: local messaging (the IPC control directory),
// start-up (the daemon name and identity) and the command line (the version).
//
// Owns: nothing. settings_hooks_provisional.cpp gives minimal stand-ins until
// those modules land; their definitions then replace that file.
#pragma once

#include <cstddef>

#include "utils/messaging/daemon_ctrl.h" // setIPCControlDir

/// The daemon name of this process (start-up owns it).
const char *getConnectorProgramName();
/// The display identity of this process (start-up owns it).
const char *getComponentIdentity();
/// The version text "7.0.00" (the command-line module owns it).
const char *getVersionString();
