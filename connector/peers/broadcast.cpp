// connector/peers/broadcast.cpp — broadcast discovery. Not built yet: the
// thread ends at once and nothing is announced.
#include "connector/peers/broadcast.h"

void broadcastThreadEntry(void *) {}
void anyThreadBroadcastShutdown() {}
