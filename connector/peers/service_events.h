// connector/peers/service_events.h — service events (the system log records of
// opened and closed service circuits) and activity reports to the controller.
#pragma once

#include "connector/engine/tunnel_records.h"

/// Reports a connecting-end circuit as opened (1) or closed (0).
void reportServiceActivity(TunnelRec &tunnel, VCRec &vc, int opened);
