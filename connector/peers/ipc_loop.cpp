// connector/peers/ipc_loop.cpp — the IPC message loop and the actions and
// notices that use it. Not built yet: the loop ends at once, the actions do
// nothing and no notice is sent.
#include "connector/peers/ipc_loop.h"

void ipcThreadEntry(void *) {}
void sendShutdownIPCOnce() {}

int requestReloadConfiguration() { return 0; }
int requestRotateErrorLog() { return 0; }
int runStopHostMode() { return 0; }

void notifyNextSessionPort(int) {}
void sendRemoteUserMessage(const char *, const char *, uint32_t, int) {}
void notifyConnectionCount(int, int) {}
