// utils/common/host_identity.cpp — see host_identity.h.
//
// The identity used to be worked out for every packet: two settings handles,
// five configuration scans, uname and a resolver lookup of the host name,
// which with an unreachable resolver stalls each answer for seconds. It is
// now made once and swapped whole on a reload; a caller only copies it.
#include "utils/common/host_identity.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include "utils/common/identity.h"
#include "utils/common/settings.h"
#include "utils/common/sockets.h"
#include "utils/common/text.h"

namespace {

// Passed unchanged to every openSettingsSection call in this file, so both settings reads here see
// the configuration the same way.
constexpr int kSettingsReadFlags = 25;
constexpr char kConnectorSection[] = "Connector_mg";
constexpr uint16_t kDefaultTransportPort = 21800;

struct ReleaseRow {
  const char *prefix;
  int32_t code;
};
// Rows are tried in order and the first whose three-character prefix matches the kernel release,
// ignoring case, wins. For example "2.6.32" gives 1005, while "3.10.0" matches no row because its
// prefix is "3.1".
constexpr ReleaseRow kReleaseRows[] = {{"2.0", 1002}, {"2.2", 1003}, {"2.4", 1004},
                                       {"2.6", 1005}, {"2.8", 1006}, {"3.0", 1007},
                                       {"3.2", 1008}, {"3.4", 1009}, {"3.6", 1010}};
// Matched on the first four characters of the machine name. "i686" gives 1007, while "x86_64"
// matches nothing.
constexpr ReleaseRow kMachineRows[] = {{"i386", 1004}, {"i486", 1005}, {"i586", 1006},
                                       {"i686", 1007}, {"i786", 1008}, {"i886", 1009}};

// The identity without what depends on the caller (the thread suffix and the
// version text).
struct CachedIdentity {
  HostIdentityRec record;
  // Kept within 255 characters, so the thread suffix added in getHostIdentity can be fitted by
  // cutting this text.
  std::string hostIdentifier; // at most 255 characters
  std::string description;
  std::string systemName;
  std::string release;
  bool customHostFlag = false;
};

// Gives gethostname the same signature as the hostName test seam, so either can be picked through
// one function pointer.
int systemHostName(char *buffer, size_t size) { return ::gethostname(buffer, size); }

struct IdentityState {
  std::mutex mutex; // guards the two members below
  CachedIdentity *identity = nullptr;
  HostIdentitySourcesRec sources;
};
// The identity pointer is owned here. It is only replaced or deleted while the mutex is held.
IdentityState &state() {
  static auto *s = new IdentityState; // never destroyed: detached threads use it at exit
  return *s;
}

// Caps each text at 255 characters, so copying it later into a 256-byte buffer never cuts it
// again.
std::string cut255(std::string text) {
  if (text.size() > kHostIdentityTextSize - 1)
    text.resize(kHostIdentityTextSize - 1);
  return text;
}

// Reads a text setting from the top level, then from Connector_mg; the one
// read last wins. Empty when neither holds it.
std::string readTwoLevelText(const char *key) {
  SettingsSectionPtr top(openSettingsSection(0, nullptr, kSettingsReadFlags));
  SettingsSectionPtr conn(openSettingsSection(0, kConnectorSection, kSettingsReadFlags));
  char value[kHostIdentityTextSize] = {};
  getSettingsStr(top.get(), nullptr, key, value, sizeof value);
  getSettingsStr(conn.get(), nullptr, key, value, sizeof value);
  return value;
}

CachedIdentity makeIdentity(const HostIdentitySourcesRec &sources) {
  CachedIdentity id;
  struct utsname info {};
  auto unameFn = sources.uname != nullptr ? sources.uname : ::uname;
  // When uname fails, placeholder texts fill every field, so the later steps always have strings
  // to work with. The default description then reads "... unknown sysname (on unknown machine)".
  if (unameFn(&info) != 0) {
    info = utsname{};
    copyText(info.sysname, "unknown sysname");
    copyText(info.nodename, "unknown nodename");
    copyText(info.release, "unknown release");
    copyText(info.version, "unknown version");
    copyText(info.machine, "unknown machine");
  }
  id.systemName = cut255(info.sysname);
  // Release and version are joined with a dot. For example "5.15.0" and "#1 SMP" give "5.15.0.#1
  // SMP".
  id.release = cut255(std::string(info.release) + "." + info.version);

  // Starts from {2, -1, -1, -1, -1, -1}. Words 1 to 4 then come from the kernel names, and word 5
  // is the online processor count, which is -1 when sysconf fails.
  initHostIdentity(&id.record, 2);
  id.record.words[1] = 15;
  setOSAndCPUCodes(&id.record, info);
  id.record.words[5] = GetNumCpus(0, nullptr);

  std::string display = readTwoLevelText("vnchostname");
  if (display.empty())
    display = info.nodename;

  auto hostNameFn = sources.hostName != nullptr ? sources.hostName : systemHostName;
  auto canonicalFn =
      sources.canonicalName != nullptr ? sources.canonicalName : lookupCanonicalHostName;
  char host[kHostIdentityTextSize] = {};
  // One byte is held back and set to NUL below, because gethostname may leave a truncated name
  // unterminated.
  if (hostNameFn(host, sizeof host - 1) != 0)
    host[0] = '\0';
  host[sizeof host - 1] = '\0';
  std::string hostName = host;
  // When gethostname fails or gives an empty name, this falls back to nodename, with ".domainname"
  // appended when uname reported a domain.
  if (hostName.empty()) {
    hostName = info.nodename;
    if (info.domainname[0] != '\0')
      hostName += std::string(".") + info.domainname;
  }
  if (!hostName.empty()) {
    char canonical[kHostIdentityTextSize] = {};
    // The canonical name replaces the host name only when the lookup reports success and gives a
    // non-empty text.
    if (canonicalFn(hostName.c_str(), canonical, sizeof canonical) != 0 && canonical[0] != '\0')
      hostName = canonical;
  }

  // For example, display "kiosk" and host "a.example.org" give "kiosk,a.example.org". An empty
  // host name leaves just the display name.
  if (display.empty())
    id.hostIdentifier = cut255(hostName);
  else if (!hostName.empty())
    id.hostIdentifier = cut255(display + "," + hostName);
  else
    id.hostIdentifier = cut255(display);

  {
    SettingsSectionPtr top(openSettingsSection(0, nullptr, kSettingsReadFlags));
    // Unlike the two texts, this flag is read from the top-level section only, never from
    // Connector_mg.
    id.customHostFlag = getSettingsInt(top.get(), nullptr, "customvnchostflag", 0) != 0;
  }

  id.description = readTwoLevelText("vnchostdesc");
  if (id.description.empty())
    id.description = cut255(std::string("Orvanta Unattended Kestil ") + info.sysname + " (on " +
                            info.machine + ")");
  return id;
}

// The cached identity, made on first use. The caller holds state().mutex.
const CachedIdentity &cachedIdentityLocked(std::unique_lock<std::mutex> &lock) {
  IdentityState &s = state();
  if (s.identity == nullptr) {
    // The sources are copied before unlocking, so a concurrent setHostIdentitySourcesForTest
    // cannot change them while the identity is being made.
    HostIdentitySourcesRec sources = s.sources;
    // Made without the lock: a slow resolver must not hold up a reader of an
    // identity that another thread is about to store.
    lock.unlock();
    auto *made = new CachedIdentity(makeIdentity(sources));
    lock.lock();
    // Another thread may have stored an identity while this one was building. The first one stored
    // wins and the late copy is discarded.
    if (s.identity == nullptr)
      s.identity = made;
    else
      delete made;
  }
  return *s.identity;
}

} // namespace

void getHostIdentity(HostIdentityRec *record, HostIdentityTextsRec *texts, int major, int minor,
                     int patch, const char *suffix) {
  if (record == nullptr || texts == nullptr)
    return;
  *texts = HostIdentityTextsRec{};
  std::unique_lock<std::mutex> lock(state().mutex);
  const CachedIdentity &id = cachedIdentityLocked(lock);
  *record = id.record;
  std::string identifier = id.hostIdentifier;
  if (id.customHostFlag) {
    // A tail such as "_4321" is five characters, so the identifier is cut to 250 characters and
    // the whole stays within 255.
    std::string tail = "_" + std::to_string(static_cast<long>(::gettid()));
    identifier = identifier.substr(0, kHostIdentityTextSize - 1 - tail.size()) + tail;
  }
  copyText(texts->hostIdentifier, identifier);
  copyText(texts->description, id.description);
  copyText(texts->systemName, id.systemName);
  copyText(texts->release, id.release);
  // The version text does not use the cache, so it is formatted after the lock is released.
  lock.unlock();
  // For example 3, 1, 7, "beta" gives "3.1.07: beta", because the precisions pad minor to at least
  // one digit and patch to at least two.
  std::snprintf(texts->version, sizeof texts->version, "%d.%1.1d.%2.2d: %s", major, minor, patch,
                suffix != nullptr ? suffix : "");
}

void refreshHostIdentity() {
  HostIdentitySourcesRec sources;
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    sources = state().sources;
  }
  // The new identity is made without the lock, so readers keep getting the old one during slow
  // lookups. The swap itself happens under the mutex.
  auto *made = new CachedIdentity(makeIdentity(sources));
  std::lock_guard<std::mutex> lock(state().mutex);
  delete state().identity;
  state().identity = made;
}

void setHostIdentitySourcesForTest(const HostIdentitySourcesRec &sources) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().sources = sources;
  // Forgetting the identity makes the next getHostIdentity rebuild it from the new sources.
  delete state().identity;
  state().identity = nullptr;
}

void initHostIdentity(HostIdentityRec *record, int32_t first) {
  if (record == nullptr)
    return;
  record->words = {first, -1, -1, -1, -1, -1};
}

void setOSAndCPUCodes(HostIdentityRec *record, const struct utsname &info) {
  if (record == nullptr)
    return;
  record->words[1] = 15;
  for (const ReleaseRow &row : kReleaseRows)
    if (::strncasecmp(info.release, row.prefix, 3) == 0) {
      record->words[2] = row.code;
      break;
    }
  for (const ReleaseRow &row : kMachineRows)
    if (::strncasecmp(info.machine, row.prefix, 4) == 0) {
      // Word 3 becomes 32 only inside a matching row, so an unknown machine leaves both word 3 and
      // word 4 at -1.
      record->words[3] = 32;
      record->words[4] = row.code;
      break;
    }
}

int GetNumCpus(int report, void (*reporter)(const char *text)) {
  // errno is cleared first and read straight after the call, so the reported value belongs to
  // sysconf and not to the later snprintf.
  errno = 0;
  long count = ::sysconf(_SC_NPROCESSORS_ONLN);
  int err = errno;
  int result = count < 0 ? -1 : static_cast<int>(count);
  if (report != 0 && reporter != nullptr) {
    char text[256];
    std::snprintf(text, sizeof text,
                  "GetNumCpus : function call used = [%s] function return value = %d errno = %d.",
                  "sysconf( _SC_NPROCESSORS_ONLN )", result, err);
    reporter(text);
  }
  return result;
}

void getHostStatus(HostStatusRec *record, char *hostName, char *ipList, char *userName, size_t size,
                   int32_t first, int32_t second) {
  if (record == nullptr)
    return;
  // Every word starts at -1, so any query that fails leaves its words at -1.
  record->words.fill(-1);
  record->words[0] = first;
  record->words[1] = second;
  // XXX: the connector keeps its port under Connector_mg; this section name is
  // what the status record has always read, so the word is usually -1.
  int port = getSettingsIntByName("transportPort", "connector_rc");
  // A stored port of 0 is replaced by 21800. Any other value, including -1, is kept as read.
  record->words[2] = port == 0 ? kDefaultTransportPort : port;
  if (hostName != nullptr)
    getLocalHostName(hostName, size);
  if (ipList != nullptr && size > 0)
    getLocalIPAddresses(ipList, size);
  if (userName != nullptr)
    getLocalUserName(userName, size);
  getMemoryStatus(record);
  getDiskStatus(record, "/");
}

void getMemoryStatus(HostStatusRec *record) {
  struct sysinfo info {};
  if (record == nullptr || ::sysinfo(&info) != 0)
    return;
  // A mem_unit of 0 counts as 1. The product is formed in 64 bits before shifting to MiB, so
  // 4194304 units of 4096 bytes give 16384.
  const uint64_t unit = info.mem_unit == 0 ? 1 : info.mem_unit;
  record->words[3] = static_cast<int32_t>((uint64_t{info.totalram} * unit) >> 20);
  record->words[4] = static_cast<int32_t>((uint64_t{info.freeram} * unit) >> 20);
  // The three load averages are copied without scaling into words 7 to 9.
  for (size_t i = 0; i < 3; ++i)
    record->words[7 + i] = static_cast<int32_t>(info.loads[i]);
}

namespace {
int32_t diskMB(const char *path, bool available) {
  struct statvfs fs {};
  if (::statvfs(path != nullptr ? path : "/", &fs) != 0)
    return -1;
  const uint64_t blocks = available ? uint64_t{fs.f_bavail} : uint64_t{fs.f_blocks};
  // Computed in 64 bits and then shifted to MiB. For example 1000000 blocks of 4096 bytes give
  // 3906.
  return static_cast<int32_t>((blocks * uint64_t{fs.f_frsize}) >> 20);
}
} // namespace

int32_t getDiskTotalMB(const char *path) { return diskMB(path, false); }

int32_t getDiskAvailMB(const char *path) { return diskMB(path, true); }

// The path is passed through unchanged, so null measures "/".
void getDiskStatus(HostStatusRec *record, const char *path) {
  if (record == nullptr)
    return;
  record->words[5] = getDiskTotalMB(path);
  record->words[6] = getDiskAvailMB(path);
}
