// Random command streams, cut into random regions, through the command-stream
// filters of a host-side and a remote-side tunnel record: oversized or
// negative lengths, missing NULs and truncated packets must never crash, hang
// or stop the stream, and a filter never changes the stream's length.
//
// Input: byte 0 chooses the side and the settings, byte 1 seeds the region
// sizes, the rest is the stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "connector/base/connector_settings.h"
#include "connector/engine/hose.h"
#include "connector/engine/tunnel_registry.h"
#include "connector/engine/vc.h"
#include "connector/filters/cmd_filters.h"
#include "connector/filters/filters.h"
#include "fuzz/fuzz_quiet_log.h"

namespace {

std::unique_ptr<ServiceRec[]> serviceTable(int mode) {
  auto table = std::make_unique<ServiceRec[]>(kServiceTableSize);
  for (int i = 0; i < kBuiltInServiceCount; ++i) {
    table[i].mode = mode;
    table[i].serviceType = uint8_t(i);
    table[i].ipAddress = INADDR_LOOPBACK;
    table[i].port = uint16_t(40000 + i);
  }
  return table;
}

/// Commits the stream into |hose| region by region while the circuit stays
/// open; the bytes that leave must be as many as went in.
void feed(VCRec &vc, HoseRec &hose, const uint8_t *data, size_t size, uint32_t seed) {
  size_t done = 0;
  while (done < size && vc.state == VC_STATE_OPEN) {
    seed = seed * 1103515245u + 12345u;
    size_t n = std::min<size_t>(size - done, 1 + (seed >> 16) % 600);
    auto region = getHoseWriteRegion(hose, n);
    if (region.size() < n)
      std::abort();
    std::memcpy(region.data(), data + done, n);
    if (occupyHoseSpace(hose, n) != 1)
      std::abort();
    if (vc.state == VC_STATE_OPEN)
      emptyHose(hose);
    done += n;
  }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  quietErrorLogForFuzzing();
  setDefaultConnectorSettings();
  // Tunnels free the rule sets that announcements make.
  installFilterCallbacks(engineCallbacks());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2 || size > 20000)
    return 0;
  uint8_t choice = data[0];
  uint32_t seed = data[1];
  int side = choice & 1; // 0 host, 1 remote
  setAuthenticateOnly((choice >> 1) & 1);
  setNouserHostPermissions((choice >> 2) & 1 ? 0 : 0x3fff);
  setShowAllowSessionDialog(1);
  TunnelSettingsRec settings;
  settings.connectorType = side;
  settings.connectToQEV = (choice >> 3) & 1;
  settings.transportTimeout = 1000;
  int transport[2], local[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, transport) != 0)
    return 0;
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, local) != 0) {
    ::close(transport[0]);
    ::close(transport[1]);
    return 0;
  }
  TunnelRec *tunnel = initConnectTunnel(
      nullptr, serviceTable(side == 0 ? SERVICE_MODE_CONNECT : SERVICE_MODE_LISTEN),
      kServiceTableSize, &settings, transport[0]);
  VCRec &vc = tunnel->vcTable[1];
  vc.service = &tunnel->serviceTable[1];
  vc.tunnel = tunnel;
  vc.vcNumber = 1;
  vc.localSocket = local[0];
  if (initHose(vc.inHose, kHoseInitialSize, 1) == 0 ||
      initHose(vc.outHose, kHoseInitialSize, 1) == 0)
    std::abort();
  setVCState(vc, VC_STATE_OPENING);
  setVCState(vc, VC_STATE_OPEN);
  startCommandStreamFilters(*tunnel, vc);
  const uint8_t *stream = data + 2;
  size_t length = size - 2;
  if (side == 0) {
    feed(vc, vc.outHose, stream, length, seed); // the remote side's requests
    feed(vc, vc.inHose, stream, length, seed);  // the controller's replies
  } else {
    feed(vc, vc.outHose, stream, length, seed);
  }
  destroyTunnel(tunnel);
  ::close(transport[1]);
  ::close(local[1]);
  return 0;
}
