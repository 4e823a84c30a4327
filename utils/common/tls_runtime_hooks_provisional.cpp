// utils/common/tls_runtime_hooks_provisional.cpp — stand-ins for the runtime
// values of tls_runtime_hooks.h until the paths and identity modules provide
// them (the address list already comes from the socket utilities). They read
// the environment only.
//
// XXX: replace each body with a call to the owning module once it lands.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "utils/common/sockets.h"
#include "utils/common/tls_runtime_hooks.h"

namespace {
void copyOut(char *buffer, size_t size, const std::string &value) {
  if (buffer == nullptr || size == 0)
    return;
  std::memset(buffer, 0, size);
  std::strncpy(buffer, value.c_str(), size - 1);
}

std::string envOr(const char *name, const char *fallback) {
  const char *v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? v : fallback;
}
} // namespace

void tlsDatadirFilename(const char *name, char *buffer, size_t size) {
  std::string dir = envOr("ORVANTA_DATADIR", "");
  if (dir.empty())
    dir = envOr("HOME", "/tmp") + "/orvanta_data";
  while (dir.size() > 1 && dir.back() == '/')
    dir.pop_back();
  // The data directory is made on first need, as the paths module does.
  mkdir(dir.c_str(), 0755);
  copyOut(buffer, size, dir + "/" + (name != nullptr ? name : ""));
}

void tlsProgramDir(char *buffer, size_t size) { copyOut(buffer, size, ""); }

void tlsLocalHostName(char *buffer, size_t size) {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0)
    host[0] = '\0';
  copyOut(buffer, size, host);
}

void tlsLocalIPAddresses(char *buffer, size_t size) { getLocalIPAddresses(buffer, size); }

int64_t tlsLocalIPAddressNum() {
  uint32_t number = getLocalIPAddressNum();
  return number == 0xFFFFFFFFu ? -1 : static_cast<int64_t>(number);
}

void tlsHomeDir(char *buffer, size_t size) { copyOut(buffer, size, envOr("HOME", "")); }
void tlsMatchList(char *buffer, size_t size) { copyOut(buffer, size, ""); }
void tlsSysLogServer(char *buffer, size_t size) { copyOut(buffer, size, ""); }

void tlsLocalDateTimeStr(char *buffer, size_t size) {
  char text[64] = {};
  time_t now = time(nullptr);
  tm local{};
  if (localtime_r(&now, &local) != nullptr)
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  copyOut(buffer, size, text);
}

void tlsConfigFilePath(char *buffer, size_t size) { copyOut(buffer, size, ""); }
