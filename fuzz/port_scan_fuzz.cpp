// Feeds arbitrary child output to the port-line scan: the bytes arrive on a
// pipe that ends after them, as a companion's standard output does.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "fuzz_quiet_log.h"
#include "utils/common/process_launch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool quiet = [] {
    quietErrorLogForFuzzing();
    return true;
  }();
  (void)quiet;
  // A pipe holds 64 KiB without a reader; the scan reads at most that.
  if (size > 60000)
    return 0;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0)
    return 0;
  if (size > 0 && ::write(p[1], data, size) != static_cast<ssize_t>(size)) {
    ::close(p[0]);
    ::close(p[1]);
    return 0;
  }
  ::close(p[1]);
  FILE *in = ::fdopen(p[0], "r");
  if (in == nullptr) {
    ::close(p[0]);
    return 0;
  }
  const char *names[] = {"rfb", "telnet", "chat"};
  uint16_t ports[] = {5900, 23, 8800};
  (void)scanServicePorts(in, names, ports, 3, 1000);
  ::fclose(in);
  return 0;
}
