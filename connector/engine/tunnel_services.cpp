// connector/engine/tunnel_services.cpp — per-tunnel service tables and local listeners.
#include "connector/engine/tunnel_services.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "connector/base/connector_log.h"
#include "connector/base/process_state.h"
#include "connector/engine/engine_callbacks.h"
#include "connector/engine/vc.h"
#include "utils/common/error_log.h"
#include "utils/common/msg_codes.h"
#include "utils/common/sockets.h"

namespace {

// The number of ports one listener tries before giving up, counted across the wrapping search.
constexpr int kBindAttempts = 750;
// Room for a burst of local clients: one that finds the queue full has its
// connection attempt dropped and retried only a second or more later, while
// the loop takes a client per listener each pass.
constexpr int kServiceListenBacklog = 128;
// Indexed by serviceType for the built-in types; formatPortLine prints these words.
constexpr const char *kServiceWords[kBuiltInServiceCount] = {
    "connectSvc", "commandSvc", "rfbSvc",     "telnetSvc", "ftpCtlSvc", "ftpDataSvc", "proxySvc",
    "chatSvc",    "termRCSvc",  "ttyListSvc", "rdpSvc",    "sshSvc",    "vimboSvc",   "echoSvc"};

// Makes a non-blocking stream socket with the service timeout and address reuse. TCP_NODELAY is
// set to 1 only when disableNagleLocal is set. Returns -1 when no socket opens; failures to set an
// option are not checked.
int makeListenSocket(const TunnelSettingsRec &s) {
  int fd = static_cast<int>(openSocket(SOCK_STREAM | SOCK_NONBLOCK).rc);
  if (fd < 0)
    return -1;
  setSocketTimeouts(fd, s.serviceTimeout);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int nagle = s.disableNagleLocal != 0 ? 1 : 0;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nagle, sizeof nagle);
  return fd;
}

} // namespace

// Computed in 32 bits so 65535 + 1 does not wrap to 0. On reaching wrapPoint the search restarts
// at wrapPoint / 10 + 47: 1047 for 10000, 6547 for 65000.
uint16_t nextListenPort(uint16_t port, uint16_t wrapPoint) {
  uint32_t next = uint32_t{port} + 1;
  if (next >= wrapPoint || next > 65535)
    next = wrapPoint / 10 + 47;
  return static_cast<uint16_t>(next);
}

// Built-in types print their word and others their number. Type 2 on port 5961 gives "rfbSvc:
// 5961", and type 20 on 8080 gives "service(20): 8080". snprintf truncates to the span.
void formatPortLine(const ServiceRec &entry, std::span<char> out) {
  if (entry.serviceType < kBuiltInServiceCount)
    std::snprintf(out.data(), out.size(), "%s: %d\n", kServiceWords[entry.serviceType], entry.port);
  else
    std::snprintf(out.data(), out.size(), "service(%d): %d\n", entry.serviceType, entry.port);
}

// Entries the global table lacks keep their defaults.
std::unique_ptr<ServiceRec[]> newServiceTable() {
  auto table = std::make_unique<ServiceRec[]>(kServiceTableSize);
  for (int i = 0; i < kBuiltInServiceCount; ++i)
    if (const ServiceRec *global = engineGlobalServiceEntry(i); global != nullptr) {
      table[i] = *global;
      table[i].ruleSet = nullptr; // the global table keeps its own rules
    }
  return table;
}

int initSingleLocalComms(ServiceRec *entry, const TunnelSettingsRec *settings,
                         bool exitWhenNoPort) {
  // A null entry is a failure. A non-listening entry, or one without a port, has nothing to open
  // and succeeds.
  if (entry == nullptr)
    return 0;
  if (entry->mode != SERVICE_MODE_LISTEN || entry->port == 0)
    return 1;
  TunnelSettingsRec processSettings;
  if (settings == nullptr) {
    engineLoadTunnelSettings(processSettings);
    settings = &processSettings;
  }
  // Privileged ports move up by 2000, so 23 becomes 2023. The entry keeps the moved value even if
  // binding fails.
  if (entry->port <= 1024)
    entry->port = static_cast<uint16_t>(entry->port + 2000);
  uint16_t first = entry->port;
  // Ports below 10000 search up to 9999 and then wrap to 1047; higher ports wrap at 65000 to 6547.
  uint16_t wrapPoint = entry->port < 10000 ? 10000 : 65000;
  uint16_t port = entry->port;
  uint16_t lastTried = port;
  int fd = -1;
  int attempt = 0;
  int lastErrno = 0;
  for (; attempt < kBindAttempts; ++attempt) {
    // A socket whose bind failed is reused for the next port. Only a failed listen closes it, and
    // then a fresh one is made here.
    if (fd < 0)
      fd = makeListenSocket(*settings);
    if (fd < 0) {
      logConnectorErrorF(MSG_ENGINE_SOCKET_FAILED, "initSingleLocalComms",
                         "socket() failed. errno=%d [%s]", errno, std::strerror(errno));
      if (!exitWhenNoPort)
        return 0;
      char text[256];
      std::snprintf(text, sizeof text, "%s could not create a new socket.", getComponentIdentity());
      fatalConnectorError(MSG_ENGINE_SOCKET_FAILED, "initSingleLocalComms", text);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(entry->ipAddress);
    addr.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
      if (::listen(fd, kServiceListenBacklog) == 0)
        break;
      lastErrno = errno;
      // Another thread bound the same free port first (address reuse lets
      // both bind): take the next port on a fresh socket.
      closeSocketRef(fd);
      if (lastErrno != EADDRINUSE) {
        logConnectorErrorF(MSG_ENGINE_SOCKET_FAILED, "initSingleLocalComms",
                           "listen() returned an error. errno=%d [%s]", lastErrno,
                           std::strerror(lastErrno));
        return 0;
      }
    } else {
      lastErrno = errno;
      CONN_TRACE(3, MSG_TUNNEL_NOTICE,
                 "Process already listening (bind result=%d), could not bind socket to port: %d, "
                 "trying next.",
                 -1, port);
    }
    // lastTried gives the end of the range in the exhaustion message.
    lastTried = port;
    port = nextListenPort(port, wrapPoint);
  }
  // All 750 ports failed. With exitWhenNoPort the process ends; otherwise the error is logged and
  // 0 returned.
  if (attempt == kBindAttempts) {
    closeSocketRef(fd);
    logConnectorErrorF(MSG_ENGINE_BIND_EXHAUSTED, "initSingleLocalComms",
                       "Could not bind socket to any port last network error was %d [%s].",
                       lastErrno, std::strerror(lastErrno));
    char text[256];
    std::snprintf(text, sizeof text,
                  "Processes already listening, could not bind socket to any port in range: %d "
                  "to %d.",
                  first, lastTried);
    if (!exitWhenNoPort) {
      logConnectorError(MSG_ENGINE_BIND_EXHAUSTED, "initSingleLocalComms", text);
      return 0;
    }
    fatalConnectorError(MSG_ENGINE_BIND_EXHAUSTED, "initSingleLocalComms", text);
  }
  // The entry records the port actually bound, which may differ from the one asked for.
  entry->port = port;
  entry->listenSocket = fd;
  char line[64];
  formatPortLine(*entry, line);
  // The line goes to stdout only in per-user run mode and only for built-in types. It is flushed
  // at once so a reader sees it without waiting.
  if (settings->perUserRunMode != 0 && entry->serviceType < kBuiltInServiceCount) {
    std::fputs(line, stdout);
    std::fflush(stdout);
  }
  CONN_TRACE(2, MSG_TUNNEL_NOTICE, "%s", line);
  return 1;
}

int initLocalComms(ServiceRec *table, uint32_t count, const TunnelSettingsRec *settings) {
  // Listeners opened before the failing entry stay open.
  for (uint32_t i = 0; i < count; ++i)
    if (initSingleLocalComms(&table[i], settings) == 0)
      return 0;
  return 1;
}
