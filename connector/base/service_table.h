// connector/base/service_table.h — the two built-in service templates, the
// process-wide globalServiceTable and the announced-port table.
//
// Owns: the templates (constant after start), globalServiceTable (256
// entries, built once by the main thread at start-up and only read after
// that, without a lock) and globalServicePortTable (one port and host per
// built-in service; the IPC thread writes it, tunnel threads read it; each
// entry is one atomic word, so a reader never sees a port with another
// entry's host).
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "connector/base/service_rec.h"

/// 127.0.0.1 in host order.
constexpr uint32_t kLoopbackAddress = 0x7f000001u;

using ServiceTemplate = std::array<ServiceRec, kBuiltInServiceCount>;

/// The host side's 14 built-in services (mode SERVICE_MODE_CONNECT).
const ServiceTemplate &hostServiceTemplate();
/// The remote side's 14 built-in services (mode SERVICE_MODE_LISTEN).
const ServiceTemplate &remoteServiceTemplate();

/// Builds globalServiceTable from the host (1) or remote (0) template and the
/// port settings: entry 1 always takes commandSvcPort; entries 2 to 13 take
/// their setting when it differs from its default. In per-user mode without
/// connectToQEV, entries 2, 4 and 7 whose setting stands at its default get a
/// free loopback port instead. Entries 14 to 255 are empty. Main thread,
/// before any tunnel exists.
void buildGlobalServiceTable(int useHostTemplate);
/// The table (all 256 entries). Read-only after start-up.
std::span<const ServiceRec, kServiceTableSize> getGlobalServiceTable();

/// Every announced port 0 and every host 127.0.0.1 (start-up).
void initGlobalServicePortTable();
/// Stores an announced port and host interface for service ids 0 to 13, both
/// at once; any other id, or a port outside 0 to 65535, changes nothing.
void setGlobalServicePort(int serviceId, int port, uint32_t hostInterface);
/// The announced port of ids 0 to 13 (0 when none); 0 for any other id.
int getGlobalServicePort(int serviceId);
/// The announced host of ids 0 to 13; 127.0.0.1 for any other id.
uint32_t getGlobalServiceHost(int serviceId);
/// Port and host of one announcement, read together: a reader never sees a
/// new port with the host that went with the old one.
struct GlobalServicePortRec {
  int port = 0;
  uint32_t host = kLoopbackAddress;
};
GlobalServicePortRec getGlobalServicePortEntry(int serviceId);

/// A free TCP port on 127.0.0.1: up to 20 candidates from 49652 + rand() %
/// 5000, each next one 1 + rand() % 200 higher, tested by binding without
/// SO_REUSEADDR. 0 when none of them is free.
int findFreeLoopbackPort();
