#include "utils/common/identity.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <grp.h>
#include <mutex>
#include <pwd.h>
#include <unistd.h>

namespace {
constexpr size_t kTextSize = 255;
// identityMutex: guards the stored texts below.
std::mutex &identityMutex() {
  static auto *m = new std::mutex;
  return *m;
}
char localUserName[kTextSize] = {};
bool localUserNameSet = false;
std::atomic<const char *> programName{nullptr};

void copyOut(char *buffer, size_t size, const char *value, size_t limit) {
  if (buffer == nullptr || size == 0)
    return;
  std::memset(buffer, 0, size);
  if (size <= 1)
    return;
  size_t n = std::min({std::strlen(value), size - 1, limit});
  std::memcpy(buffer, value, n);
}
} // namespace

void setLocalUserName(const char *name, size_t length) {
  if (name == nullptr)
    return;
  std::lock_guard lock(identityMutex());
  std::memset(localUserName, 0, sizeof localUserName);
  localUserNameSet = false;
  if (length <= 1)
    return;
  size_t n = std::min({length - 1, kTextSize - 1, std::strlen(name)});
  std::memcpy(localUserName, name, n);
  localUserNameSet = true;
}

void getLocalUserName(char *buffer, size_t size) {
  std::lock_guard lock(identityMutex());
  if (!localUserNameSet) {
    struct passwd pw {};
    struct passwd *found = nullptr;
    char work[4096];
    if (getpwuid_r(::getuid(), &pw, work, sizeof work, &found) == 0 && found != nullptr)
      std::snprintf(localUserName, sizeof localUserName, "%s", found->pw_name);
    localUserNameSet = true;
  }
  copyOut(buffer, size, localUserName, kTextSize - 1);
}

void setProgramName(const char *path) { programName.store(path, std::memory_order_relaxed); }
const char *getProgramName() { return programName.load(std::memory_order_relaxed); }
const char *getProgramPathName() {
  const char *name = getProgramName();
  return name != nullptr ? name : "";
}

int chownToProductUser(const char *path) {
  if (path == nullptr)
    return 0;
  struct passwd pw {};
  struct passwd *user = nullptr;
  struct group gr {};
  struct group *grp = nullptr;
  char work[4096], work2[4096];
  if (getpwnam_r("orvanta", &pw, work, sizeof work, &user) != 0 || user == nullptr)
    return 0;
  gid_t gid = user->pw_gid;
  if (getgrnam_r("orvanta", &gr, work2, sizeof work2, &grp) == 0 && grp != nullptr)
    gid = grp->gr_gid;
  return ::chown(path, user->pw_uid, gid) == 0 ? 1 : 0;
}
