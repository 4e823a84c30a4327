// Random FTP control streams, cut into random regions, through the host's
// 227 reader and the remote side's 227 rewriter: overlong lines, lone CRs,
// broken numbers and splits anywhere must never crash or hang. The reader
// never changes a byte; the rewriter changes only bytes into the characters
// of an address text, and only in lines that begin with "227".
//
// Input: byte 0 seeds the region sizes, the rest is the stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <vector>

#include "connector/filters/rewrite_filters.h"
#include "fuzz/fuzz_quiet_log.h"
#include "fuzz/stream_pieces.h"

namespace {

bool isAddressChar(std::byte b) {
  auto c = char(b);
  return c == ' ' || c == '(' || c == ')' || c == ',' || (c >= '0' && c <= '9');
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  quietErrorLogForFuzzing();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 100000)
    return 0;
  TunnelRec tunnel;
  tunnel.serviceTable = std::make_unique<ServiceRec[]>(kServiceTableSize);
  tunnel.serviceCount = kServiceTableSize;
  tunnel.serviceTable[kFtpDataEntry].ipAddress = INADDR_LOOPBACK;
  tunnel.serviceTable[kFtpDataEntry].port = 20020;
  ServiceRec &host = tunnel.serviceTable[4];
  host.mode = SERVICE_MODE_CONNECT;
  VCRec reader, rewriter;
  reader.service = &host;
  reader.tunnel = &tunnel;
  ServiceRec remote = host;
  remote.mode = SERVICE_MODE_LISTEN;
  rewriter.service = &remote;
  rewriter.tunnel = &tunnel;

  const std::vector<std::byte> input(reinterpret_cast<const std::byte *>(data + 1),
                                     reinterpret_cast<const std::byte *>(data + size));
  std::vector<std::byte> stream = input;
  feedInPieces(filterFtpPassiveReply, &reader, stream, data[0], 1500);
  if (stream != input)
    std::abort();
  // The rewriter names the data entry the reader may just have changed.
  feedInPieces(rewriteFtpPassiveReply, &rewriter, stream, data[0] ^ 0x5a, 1500);
  for (size_t i = 0; i < stream.size(); ++i)
    if (stream[i] != input[i] && !isAddressChar(stream[i]))
      std::abort();
  return 0;
}
