// connector/settings_hooks_provisional.cpp — stand-ins for the IPC control
// directory setter, the daemon name and identity, and the version text.
//
// XXX: remove each once stream IPC, start-up and the command line define it.
#include "connector/settings_hooks.h"

void setIPCControlDir(const char *, size_t) {}

const char *getConnectorProgramName() { return "OrvantaRCConnector"; }
const char *getComponentIdentity() { return "Orvanta Tolvasen Connector"; }
const char *getVersionString() { return "7.0.00"; }
