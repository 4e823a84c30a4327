// utils/common/accounts.cpp — the service account and the real user's name.
// Logs nothing: the error log stands on this module.
#include "utils/common/accounts.h"

#include <cstdio>
#include <grp.h>
#include <mutex>
#include <pwd.h>
#include <unistd.h>

namespace {
constexpr char kServiceAccount[] = "orvanta";

// accountMutex: guards the cached ids of the service account.
std::mutex &accountMutex() {
  static auto *m = new std::mutex; // never destroyed
  return *m;
}
uid_t accountUid = static_cast<uid_t>(-1);
gid_t accountGid = static_cast<gid_t>(-1);

// Looks the account up until both ids are known; a missing entry stays -1.
void lookUpServiceAccount(uid_t &uid, gid_t &gid) {
  std::lock_guard lock(accountMutex());
  char work[4096];
  if (accountUid == static_cast<uid_t>(-1)) {
    struct passwd pw {};
    struct passwd *found = nullptr;
    if (::getpwnam_r(kServiceAccount, &pw, work, sizeof work, &found) == 0 && found != nullptr)
      accountUid = found->pw_uid;
  }
  if (accountGid == static_cast<gid_t>(-1)) {
    struct group gr {};
    struct group *found = nullptr;
    if (::getgrnam_r(kServiceAccount, &gr, work, sizeof work, &found) == 0 && found != nullptr)
      accountGid = found->gr_gid;
  }
  uid = accountUid;
  gid = accountGid;
}
} // namespace

int chownToServiceAccount(const char *path) {
  if (path == nullptr)
    return -1;
  uid_t uid;
  gid_t gid;
  lookUpServiceAccount(uid, gid);
  if (uid == static_cast<uid_t>(-1) && gid == static_cast<gid_t>(-1))
    return 0; // no such account here: nothing to give the file to
  return ::chown(path, uid, gid);
}

int serviceAccountExists() {
  uid_t uid;
  gid_t gid;
  lookUpServiceAccount(uid, gid);
  return uid != static_cast<uid_t>(-1) || gid != static_cast<gid_t>(-1) ? 1 : 0;
}

char *getCurrentUserName(char *buffer, size_t size) {
  thread_local char own[256];
  char work[4096];
  struct passwd pw {};
  struct passwd *found = nullptr;
  bool known = ::getpwuid_r(::getuid(), &pw, work, sizeof work, &found) == 0 && found != nullptr;
  if (buffer != nullptr) {
    if (size > 0)
      std::snprintf(buffer, size, "%s", known ? found->pw_name : "");
    return buffer;
  }
  if (!known)
    return nullptr;
  std::snprintf(own, sizeof own, "%s", found->pw_name);
  return own;
}

int chownToProductUser(const char *path) {
  if (path == nullptr || path[0] == '\0')
    return 0;
  return chownToServiceAccount(path) == 0 && serviceAccountExists() != 0 ? 1 : 0;
}
