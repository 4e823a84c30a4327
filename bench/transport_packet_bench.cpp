// Transport packet encode/decode and the one-write send over a socketpair.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "connector/engine/transport_packet.h"

// Flipping the low bit each pass makes the length alternate between 1446 and 1447, so the encode
// input changes and the work cannot be lifted out of the loop.
static void BM_HeadEncodeDecode(benchmark::State &state) {
  std::byte buf[4];
  PacketHead head{TP_APP_DATA, 7, 1446}, out;
  for (auto _ : state) {
    encodeTransportHead(buf, head);
    decodeTransportHead(buf, out);
    benchmark::DoNotOptimize(out);
    head.length = static_cast<uint16_t>(head.length ^ 1);
  }
}
BENCHMARK(BM_HeadEncodeDecode);

static void BM_ClosePayloadEncodeParse(benchmark::State &state) {
  std::byte buf[128];
  for (auto _ : state) {
    size_t n = encodeClosePayload(buf, 8, "The host user or system does not permit viewing.");
    ClosePayload p = parseClosePayload(std::span<const std::byte>(buf, n));
    benchmark::DoNotOptimize(p.code);
  }
}
BENCHMARK(BM_ClosePayloadEncodeParse);

static void BM_SendDataPacket(benchmark::State &state) {
  int fds[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
  // fds[0] is the sending end given to conn; fds[1] is drained below.
  TransportConn conn;
  conn.fd = fds[0];
  const size_t length = static_cast<size_t>(state.range(0));
  std::vector<std::byte> payload(length, std::byte{1}), sink(1 << 16);
  for (auto _ : state) {
    if (sendTransportPacket(conn, {TP_APP_DATA, 3, static_cast<uint16_t>(length)},
                            payload.data()) == 0)
      state.SkipWithError("send failed");
    // Each packet arrives as a 4-byte head plus the payload, e.g. 1446 + 4 = 1450 bytes; draining
    // it all keeps the socket buffer from filling and stalling later sends.
    size_t left = length + 4;
    while (left > 0) {
      ssize_t n = ::recv(fds[1], sink.data(), std::min(left, sink.size()), 0);
      if (n <= 0)
        break;
      left -= static_cast<size_t>(n);
    }
  }
  // Only payload bytes are counted, not the heads.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(length));
  ::close(fds[0]);
  ::close(fds[1]);
}
// Runs with payloads of 361 and 1446 bytes.
BENCHMARK(BM_SendDataPacket)->Arg(361)->Arg(1446);

BENCHMARK_MAIN();
