// utils/common/tls_runtime_hooks_provisional.cpp — stand-ins for the runtime
// values of tls_runtime_hooks.h until the paths, identity and socket modules
// provide them. They read the environment and the interfaces only: no name
// service lookups, so nothing here sends a packet.
//
// XXX: replace each body with a call to the owning module once it lands.
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <string>
#include <unistd.h>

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
  copyOut(buffer, size, dir + "/" + (name != nullptr ? name : ""));
}

void tlsProgramDir(char *buffer, size_t size) { copyOut(buffer, size, ""); }

void tlsLocalHostName(char *buffer, size_t size) {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0)
    host[0] = '\0';
  copyOut(buffer, size, host);
}

void tlsLocalIPAddresses(char *buffer, size_t size) {
  std::string list;
  ifaddrs *all = nullptr;
  if (getifaddrs(&all) == 0) {
    for (ifaddrs *i = all; i != nullptr; i = i->ifa_next) {
      if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET)
        continue;
      char text[INET_ADDRSTRLEN] = {};
      auto *in = reinterpret_cast<sockaddr_in *>(i->ifa_addr);
      if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr)
        continue;
      if (!list.empty())
        list += ", ";
      list += text;
    }
    freeifaddrs(all);
  }
  copyOut(buffer, size, list);
}

int64_t tlsLocalIPAddressNum() {
  char list[256];
  tlsLocalIPAddresses(list, sizeof list);
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (std::sscanf(list, "%u.%u.%u.%u", &a, &b, &c, &d) != 4)
    return -1;
  return static_cast<int64_t>((a << 24) | (b << 16) | (c << 8) | d);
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
