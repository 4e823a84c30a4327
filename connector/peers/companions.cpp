// connector/peers/companions.cpp — companion programs. Not built yet: none can
// be started, no local daemon is seen as running, and startConnectQEV does
// nothing.
#include "connector/peers/companions.h"

int launchCompanion(ServiceRec &) { return -1; }
int isCompanionDaemonRunning(const char *) { return 0; }
int startConnectToQEVConnectors() { return 0; }
