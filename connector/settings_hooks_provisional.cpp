// connector/settings_hooks_provisional.cpp — stand-in for the IPC control
// directory setter until stream IPC lands.
//
// XXX: remove once the stream IPC control files module defines it.
#include "connector/settings_hooks.h"

void setIPCControlDir(const char *, size_t) {}
