// Feeds arbitrary files to the configuration reader (string, integer and
// yes/no lookups, line helpers) and to the single-entry rewrite.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "utils/common/config_file.h"
#include "utils/common/error_log.h"

namespace {

// Lookups cover keys in differing case, a one-letter key, an empty key and a nested path, run
// against every input.
const char *const kKeys[] = {"Connector_mg/transportPort",
                             "connector_mg/TRANSPORTHOST",
                             "a",
                             "",
                             "Connector_mg/ConnectGroup1/hostlist",
                             "x/y"};

struct Paths {
  std::string dir;
  std::string file;
};

// Made once on first call and kept for the whole process; if mkdtemp fails the files go straight
// into /tmp. The error log is pointed at the same directory.
const Paths &paths() {
  static const Paths *p = [] {
    char templ[] = "/tmp/config_fuzz_XXXXXX";
    auto *made = new Paths;
    made->dir = ::mkdtemp(templ) != nullptr ? templ : "/tmp";
    made->file = made->dir + "/Kestil.conf";
    // Malformed numbers and lines are logged; keep that off the terminal.
    std::string logDir = made->dir;
    initErrorLog(logDir.data());
    return made;
  }();
  return *p;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const Paths &p = paths();
  // The stream reads the input in place; the const_cast only satisfies fmemopen's signature, as
  // mode "r" never writes.
  FILE *stream = ::fmemopen(const_cast<uint8_t *>(data), size, "r");
  if (stream == nullptr)
    return 0;
  for (const char *key : kKeys) {
    char buffer[1024];
    // Filling with '@' means a value stored without a terminator makes strlen reach the end of the
    // buffer and abort.
    std::memset(buffer, '@', sizeof buffer);
    if (findConfigValue(stream, key, buffer, sizeof buffer) == 1 &&
        std::strlen(buffer) >= sizeof buffer)
      std::abort();
    char small[5];
    getConfigFileString(stream, key, small, sizeof small, 1);
    int value = 0;
    getConfigFileInt(stream, key, &value);
    getConfigFileBool(stream, key, &value);
  }
  // The lookups leave the position wherever they stopped, so the line walk rewinds first.
  std::rewind(stream);
  char line[kConfigLineSize];
  char key[kConfigLineSize];
  const char *text;
  while ((text = readNextConfigLine(stream, line)) != nullptr) {
    getConfigLineKey(text, key);
    endsWithBackslash(text);
  }
  std::fclose(stream);

  // The rewrite: whatever the file holds, a written key reads back.
  FILE *out = std::fopen(p.file.c_str(), "w");
  if (out == nullptr)
    return 0;
  std::fwrite(data, 1, size, out);
  std::fclose(out);
  // The read-back is checked only when the file loaded and the write reported success.
  if (loadConfigFile(p.file.c_str(), 0) == 0 && setConfigValue("Fuzz/written", "value 1") == 1) {
    char buffer[16] = {};
    if (getConfigStringValue("Fuzz/written", buffer, sizeof buffer, 0) != 1)
      std::abort();
  }
  closeConfigFile();
  return 0;
}
