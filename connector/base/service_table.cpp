// connector/base/service_table.cpp — service templates, globalServiceTable and the
// announced-port table.
#include "connector/base/service_table.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "connector/base/connector_log.h"
#include "connector/base/connector_settings.h"
#include "utils/common/error_log.h"
#include "utils/common/identity.h"
#include "utils/common/msg_codes.h"
#include "utils/common/paths.h"
#include "utils/common/sockets.h"
#include "utils/common/system_log.h"

namespace {

// Every template entry waits this many milliseconds between local connect attempts, 2 seconds.
constexpr uint32_t kTemplateConnectDelay = 2000;

// One row of the templates: what differs between entries and sides.
struct TemplateRow {
  const char *displayName;
  uint32_t priority;
  uint16_t remotePort;
  int remoteProgramId;
  uint16_t hostPort;
  int hostProgramId;
  int wellKnownPort;
};

// Row i becomes entry i with serviceType i, so the row order must follow the ServiceType enum. For
// example, row 3 gives Telnet host port 23 and remote port 23023.
constexpr TemplateRow kTemplateRows[kBuiltInServiceCount] = {
    {"Orvanta Kestil Connect", 0, 0, 4, 0, 4, 0},
    {"Orvanta Kestil Controller", 0, 9800, 3, 6800, 3, 6800},
    {"VNC", 1, 5961, 1001, 5900, 1000, 5900},
    {"Telnet", 1, 23023, 1100, 23, 1101, 23},
    {"FTP Control", 1, 21021, 1102, 21, 1103, 21},
    {"FTP Data", 5, 20020, 1102, 20, 1103, 20},
    {"Orvanta Kestil Proxy", 1, 24028, 1200, 21800, 1200, 21800},
    {"Orvanta Kestil Chat", 2, 18800, 1104, 8800, 1105, 8800},
    {"Orvanta Kestil Term RC", 1, 18810, 1106, 7851, 1107, 7851},
    {"Orvanta Kestil TTY List", 5, 18820, 1108, 7850, 1109, 7850},
    {"Orvanta Kestil RDP", 1, 13389, 1110, 3389, 1111, 3389},
    {"Orvanta Kestil SSH", 1, 22022, 1112, 22, 1113, 22},
    {"Orvanta Kestil Vimbo", 1, 31000, 1001, 5900, 1000, 5900},
    {"Orvanta Kestil Echo", 9, 1707, 1114, 7, 1115, 7},
};

ServiceTemplate *makeTemplate(bool host) {
  auto *table = new ServiceTemplate;
  // table->size() is kBuiltInServiceCount, the length of kTemplateRows, so each row fills exactly
  // one entry.
  for (size_t i = 0; i < table->size(); ++i) {
    const TemplateRow &row = kTemplateRows[i];
    ServiceRec &entry = (*table)[i];
    // Host entries connect to the local server's port; remote entries listen on their own port.
    // All point at loopback, with ownerId -1 and no listener yet.
    entry.mode = host ? SERVICE_MODE_CONNECT : SERVICE_MODE_LISTEN;
    entry.priority = row.priority;
    entry.listenSocket = -1;
    entry.programId = host ? row.hostProgramId : row.remoteProgramId;
    entry.connectDelay = kTemplateConnectDelay;
    entry.wellKnownPort = row.wellKnownPort;
    entry.ownerId = -1;
    entry.displayName = row.displayName;
    entry.ipAddress = kLoopbackAddress;
    entry.port = host ? row.hostPort : row.remotePort;
    entry.serviceType = static_cast<uint8_t>(i);
  }
  return table;
}

// Built once by the main thread; never destroyed, since tunnel threads copy it.
std::array<ServiceRec, kServiceTableSize> &globalTable() {
  // The array default-constructs its 256 ServiceRec, so every entry not yet written has mode
  // SERVICE_MODE_NONE.
  static auto *table = new std::array<ServiceRec, kServiceTableSize>;
  return *table;
}

// One announced port and host per built-in service, packed into one word so
// the IPC thread's update is seen whole: host in the high half, port low. The
// host is kept XORed with 127.0.0.1, so a zero word is "port 0 on loopback"
// even before start-up initialises the table.
std::atomic<uint64_t> gServicePorts[kBuiltInServiceCount];

uint64_t packServicePort(int port, uint32_t host) {
  return (static_cast<uint64_t>(host ^ kLoopbackAddress) << 32) | static_cast<uint32_t>(port);
}

// How entries 2 to 13 take their port from the settings.
struct PortRule {
  size_t entry;
  int (*setting)();
  int defaultPort;
  bool freePortRule; // at the default: a free port in per-user mode
};

// Entry 0 keeps its template port and entry 1 is always set from getCommandSvcPort, so neither
// appears here. Only entries 2, 4 and 7 carry freePortRule.
constexpr PortRule kPortRules[] = {
    {2, getRfbSvcPort, 5900, true},     {3, getTelnetSvcPort, 23, false},
    {4, getFtpCtlSvcPort, 21, true},    {5, getFtpDataSvcPort, 20, false},
    {6, getProxySvcPort, 21800, false}, {7, getChatSvcPort, 8800, true},
    {8, getTermRCSvcPort, 7851, false}, {9, getTtyListSvcPort, 7850, false},
    {10, getRdpSvcPort, 3389, false},   {11, getSshSvcPort, 22, false},
    {12, getVimboSvcPort, 5900, false}, {13, getEchoSvcPort, 7, false},
};

} // namespace

const ServiceTemplate &hostServiceTemplate() {
  // Built on the first call; every later call returns the same table.
  static const ServiceTemplate *table = makeTemplate(true);
  return *table;
}

const ServiceTemplate &remoteServiceTemplate() {
  static const ServiceTemplate *table = makeTemplate(false);
  return *table;
}

int findFreeLoopbackPort() { return findFreePort(kLoopbackAddress, 0); }

void buildGlobalServiceTable(int useHostTemplate) {
  auto &table = globalTable();
  const ServiceTemplate &chosen =
      useHostTemplate != 0 ? hostServiceTemplate() : remoteServiceTemplate();
  // Copying all 14 template entries and clearing entries 14 to 255 means a rebuild drops every
  // other entry. Port overrides are applied only after the copy, so they are not overwritten.
  for (size_t i = 0; i < chosen.size(); ++i)
    table[i] = chosen[i];
  for (size_t i = chosen.size(); i < table.size(); ++i)
    table[i] = ServiceRec{};
  table[1].port = static_cast<uint16_t>(getCommandSvcPort());
  bool freePorts = getRunMode() != 0 && getConnectToQEV() == 0;
  for (const PortRule &rule : kPortRules) {
    // If getRfbSvcPort returns 5901, entry 2 gets 5901. If it returns 5900 and freePorts is true,
    // entry 2 gets a free loopback port. Otherwise entry 2 keeps its template port: 5900 on the
    // host side, 5961 on the remote side.
    int setting = rule.setting();
    if (setting != rule.defaultPort) {
      table[rule.entry].port = static_cast<uint16_t>(setting);
    } else if (rule.freePortRule && freePorts) {
      int port = findFreeLoopbackPort();
      // Even when no port is found, the error is logged and port 0 is still stored in the entry.
      if (port == 0)
        logConnectorErrorF(MSG_NO_FREE_SERVICE_PORT, "buildGlobalServiceTable",
                           "No free local port found for service %s; it gets no listener.",
                           table[rule.entry].displayName);
      table[rule.entry].port = static_cast<uint16_t>(port);
    }
  }
}

std::span<const ServiceRec, kServiceTableSize> getGlobalServiceTable() {
  // A fixed-extent read-only view of the whole array, with no copy and no lock.
  return std::span<const ServiceRec, kServiceTableSize>(globalTable());
}

void initGlobalServicePortTable() {
  for (auto &entry : gServicePorts)
    entry.store(packServicePort(0, kLoopbackAddress), std::memory_order_relaxed);
}

void setGlobalServicePort(int serviceId, int port, uint32_t hostInterface) {
  // Ids or ports out of range return silently; a valid call replaces port and host together in one
  // store.
  if (serviceId < 0 || serviceId >= kBuiltInServiceCount || port < 0 || port > 65535)
    return;
  gServicePorts[serviceId].store(packServicePort(port, hostInterface), std::memory_order_relaxed);
}

GlobalServicePortRec getGlobalServicePortEntry(int serviceId) {
  if (serviceId < 0 || serviceId >= kBuiltInServiceCount)
    return {};
  const uint64_t word = gServicePorts[serviceId].load(std::memory_order_relaxed);
  // The low 32 bits are the port; the high 32 bits are XORed with loopback again to recover the
  // host.
  return {static_cast<int>(static_cast<uint32_t>(word & 0xffffffffu)),
          static_cast<uint32_t>(word >> 32) ^ kLoopbackAddress};
}

// Each call loads the word on its own, so this call and getGlobalServiceHost can come from
// different announcements. To read port and host as one pair, use getGlobalServicePortEntry once.
int getGlobalServicePort(int serviceId) { return getGlobalServicePortEntry(serviceId).port; }

uint32_t getGlobalServiceHost(int serviceId) { return getGlobalServicePortEntry(serviceId).host; }
