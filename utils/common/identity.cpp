// utils/common/identity.cpp — see identity.h.
#include "utils/common/identity.h"
#include "utils/common/accounts.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <netdb.h>
#include <strings.h>
#include <unistd.h>

#include "utils/common/error_log.h"
#include "utils/common/msg_codes.h"
#include "utils/common/text.h"

namespace {

// One stored text: a fixed buffer and whether it counts as set. Each has its
// own lock, taken alone, so a self-fill never waits on another value.
template <size_t N> struct StoredText {
  // The mutex is kept on the heap so the lock stays usable for threads still running at exit.
  std::mutex *lock = new std::mutex; // never destroyed
  // Holds at most N-1 characters. The last byte is always NUL.
  char value[N] = {};
  bool set = false;

  // A null text leaves the old value untouched. A length of 0 or 1 clears the value and marks it
  // unset.
  void store(const char *text, size_t length) {
    if (text == nullptr)
      return;
    std::lock_guard guard(*lock);
    storeLocked(text, length);
  }
  void storeLocked(const char *text, size_t length) {
    std::memset(value, 0, sizeof value);
    set = false;
    if (length <= 1)
      return;
    // Never trust length beyond the text's own end.
    size_t n = strnlen(text, std::min(length - 1, N - 1));
    std::memcpy(value, text, n);
    set = true;
  }
  // Copies out under the lock; returns whether the value was set.
  bool copyOutLocked(char *buffer, size_t size) const {
    // The text is copied even when unset, so the caller then receives an empty string. The return
    // value tells the two cases apart.
    if (buffer != nullptr && size > 0)
      copyText(std::span<char>(buffer, size), std::string_view(value, strnlen(value, N)));
    return set;
  }
  bool copyOut(char *buffer, size_t size) const {
    std::lock_guard guard(*lock);
    return copyOutLocked(buffer, size);
  }
};

StoredText<255> &localUserName() {
  static auto *v = new StoredText<255>;
  return *v;
}
StoredText<255> &matchList() {
  static auto *v = new StoredText<255>;
  return *v;
}
StoredText<255> &systemLogServer() {
  static auto *v = new StoredText<255>;
  return *v;
}
StoredText<255> &localHostName() {
  static auto *v = new StoredText<255>;
  return *v;
}
StoredText<255> &localIPAddresses() {
  static auto *v = new StoredText<255>;
  return *v;
}
StoredText<512> &configFilePath() {
  static auto *v = new StoredText<512>;
  return *v;
}
StoredText<512> &dataDir() {
  static auto *v = new StoredText<512>;
  return *v;
}

// Mode 0 selects the system-wide defaults below. Any other value selects per-user defaults under
// the home directory.
std::atomic<int> runMode{0};

// Atomic, so a test can swap the resolver while other threads look up host names.
std::atomic<CanonicalNameFn> canonicalNameFn{lookupCanonicalHostName};

// Stores a path setting, made absolute against the current directory so a
// later chdir (the daemon moves to "/") still names the same file.
template <size_t N> void storePath(StoredText<N> &slot, const char *path, size_t length) {
  if (path == nullptr)
    return;
  // An empty or already absolute path is stored as given, after the length check. A length of 0 or
  // 1 clears the setting.
  if (length <= 1 || path[0] == '\0' || path[0] == '/') {
    if (length > 1 && strnlen(path, length - 1) > N - 1) {
      LOG_ERROR(MSG_RUNTIME_PATH_TOO_LONG, "Path refused, longer than %zu characters: %.64s...",
                N - 1, path);
      return;
    }
    slot.store(path, length);
    return;
  }
  // If the current directory cannot be read, the relative path is stored unchanged.
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) {
    slot.store(path, length);
    return;
  }
  char full[N];
  size_t want = strnlen(path, length - 1);
  // With cwd "/home/x", "conf/k.conf" becomes "/home/x/conf/k.conf". A cwd of "/" drops the prefix
  // to avoid a double slash.
  int n = std::snprintf(full, sizeof full, "%s/%.*s", std::strcmp(cwd, "/") == 0 ? "" : cwd,
                        static_cast<int>(want), path);
  // An overlong result is logged and refused, so the previously stored path stays in place.
  if (n < 0 || static_cast<size_t>(n) >= N) {
    LOG_ERROR(MSG_RUNTIME_PATH_TOO_LONG, "Path refused, longer than %zu characters: %.64s...",
              N - 1, path);
    return;
  }
  slot.store(full, static_cast<size_t>(n) + 1);
}
} // namespace

void setLocalUserName(const char *name, size_t length) { localUserName().store(name, length); }

void getLocalUserName(char *buffer, size_t size) {
  auto &slot = localUserName();
  std::lock_guard guard(*slot.lock);
  // The name is looked up only on the first call. Later calls copy the cached value.
  if (!slot.set) {
    getCurrentUserName(slot.value, sizeof slot.value);
    slot.set = true; // an empty name from a missing database entry counts as set
  }
  slot.copyOutLocked(buffer, size);
}

void setMatchList(const char *list, size_t length) { matchList().store(list, length); }
void getMatchList(char *buffer, size_t size) { matchList().copyOut(buffer, size); }
void setSystemLogServer(const char *name, size_t length) { systemLogServer().store(name, length); }
void getSystemLogServer(char *buffer, size_t size) { systemLogServer().copyOut(buffer, size); }
void setLocalHostName(const char *name, size_t length) { localHostName().store(name, length); }

void getLocalHostName(char *buffer, size_t size) {
  auto &slot = localHostName();
  std::lock_guard guard(*slot.lock);
  if (!slot.set) {
    char name[256] = {};
    // A failed gethostname leaves the slot unset, so the next call tries again and this call
    // copies out an empty string.
    if (::gethostname(name, sizeof name - 1) == 0) {
      name[sizeof name - 1] = '\0';
      char canonical[256] = {};
      // The resolver runs only once per stored name, so later callers never wait on it. It falls
      // back to the bare host name when no canonical form is found.
      if (canonicalNameFn.load()(name, canonical, sizeof canonical) != 0)
        slot.storeLocked(canonical, std::strlen(canonical) + 1);
      else
        slot.storeLocked(name, std::strlen(name) + 1);
      slot.set = true;
    }
  }
  slot.copyOutLocked(buffer, size);
}

void setLocalIPAddresses(const char *list, size_t length) {
  localIPAddresses().store(list, length);
}
int copyLocalIPAddresses(char *buffer, size_t size) {
  return localIPAddresses().copyOut(buffer, size) ? 1 : 0;
}

void setConfigFilePath(const char *path, size_t length) {
  storePath(configFilePath(), path, length);
}

void getConfigFilePath(char *buffer, size_t size) {
  auto &slot = configFilePath();
  std::lock_guard guard(*slot.lock);
  // The default is chosen by the run mode at the first call and then kept. A later setRunMode does
  // not change it.
  if (!slot.set) {
    char path[512];
    if (getRunMode() == 0) {
      std::snprintf(path, sizeof path, "/etc/Orvanta/Kestil.conf");
    } else {
      char home[512];
      getHomeDir(home, sizeof home);
      // The home directory is cut to 480 characters, so the whole path fits in 512 bytes. An empty
      // home gives "/.Orvanta/Kestil.conf".
      std::snprintf(path, sizeof path, "%.480s/.Orvanta/Kestil.conf", home);
    }
    slot.storeLocked(path, std::strlen(path) + 1);
  }
  slot.copyOutLocked(buffer, size);
}

void setDataDir(const char *path, size_t length) { storePath(dataDir(), path, length); }
int getDataDir(char *buffer, size_t size) { return dataDir().copyOut(buffer, size) ? 1 : 0; }

void setRunMode(int mode) { runMode.store(mode, std::memory_order_relaxed); }
int getRunMode() { return runMode.load(std::memory_order_relaxed); }
// Run mode 0 maps to scope 2 and any other mode to scope 1.
int getSettingsScope() { return getRunMode() == 0 ? 2 : 1; }

void getHomeDir(char *buffer, size_t size) {
  if (buffer == nullptr || size == 0)
    return;
  const char *home = std::getenv("HOME");
  copyText(std::span<char>(buffer, size),
           home != nullptr && std::strlen(home) > 1 ? home : std::string_view());
}

void getLocalDateTimeStr(char *buffer, size_t size) {
  if (buffer == nullptr || size == 0)
    return;
  // The buffer is cleared first, so a localtime_r failure leaves an empty string.
  std::memset(buffer, 0, size);
  time_t now = ::time(nullptr);
  struct tm local {};
  if (::localtime_r(&now, &local) == nullptr)
    return;
  std::snprintf(buffer, size, "%.4d-%.2d-%.2d %.2d:%.2d:%.2d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

int parseBoolStr(const char *text, int defaultValue) {
  if (text == nullptr || text[0] == '\0')
    return defaultValue;
  // Only the first letter of "y…" or "n…" is checked, while "true" and "false" must match as
  // prefixes ignoring case. Anything else counts as true when it parses to a non-zero number, so
  // "2" gives 1 and "off" gives 0.
  if (text[0] == 'y' || text[0] == 'Y' || strncasecmp(text, "true", 4) == 0)
    return 1;
  if (text[0] == 'n' || text[0] == 'N' || strncasecmp(text, "false", 5) == 0)
    return 0;
  return std::strtol(text, nullptr, 10) != 0 ? 1 : 0;
}

void setCanonicalNameResolverForTest(CanonicalNameFn fn) {
  canonicalNameFn.store(fn != nullptr ? fn : lookupCanonicalHostName);
}

int lookupCanonicalHostName(const char *name, char *out, size_t size) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = AI_CANONNAME;
  addrinfo *res = nullptr;
  // Returns 0 on any resolver failure, leaving out untouched.
  if (::getaddrinfo(name, nullptr, &hints, &res) != 0 || res == nullptr)
    return 0;
  int found = 0;
  // Success needs a non-empty canonical name. The result list is freed on both outcomes after a
  // successful lookup.
  if (res->ai_canonname != nullptr && res->ai_canonname[0] != '\0') {
    copyText(std::span<char>(out, size), res->ai_canonname);
    found = 1;
  }
  ::freeaddrinfo(res);
  return found;
}
