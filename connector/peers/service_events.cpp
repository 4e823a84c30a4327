// connector/peers/service_events.cpp — service events and activity reports.
// Not built yet: nothing is reported.
#include "connector/peers/service_events.h"

void reportServiceActivity(TunnelRec &, VCRec &, int) {}
