// utils/common/paths.cpp — see paths.h.
#include "utils/common/paths.h"
#include "utils/common/accounts.h"
#include "utils/common/runtime_settings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "utils/common/error_log.h"
#include "utils/common/identity.h"
#include "utils/common/memory.h"
#include "utils/common/msg_codes.h"
#include "utils/common/text.h"

namespace {
// One row per companion program. Ids are sparse, and one file may sit under two ids (connector_rc
// is both 4 and 1200).
struct ProgramRow {
  unsigned id;
  const char *file;
};
// getProgramFileName scans these rows in order and returns the first id match, so a repeated id
// would hide its later rows.
constexpr ProgramRow kPrograms[] = {
    {1, "gui.jar"},         {2, "starter"},         {3, "processor_rc"}, {4, "connector_rc"},
    {5, "qevdb"},           {1000, "Xvnc"},         {1001, "vncviewer"}, {1101, "telnetd"},
    {1102, "ftp"},          {1103, "ftpd"},         {1104, "chat"},      {1105, "chatd"},
    {1107, "rcdaemon"},     {1109, "ttydaemon"},    {1110, "mstsc"},     {1111, "termsrv"},
    {1200, "connector_rc"}, {1201, "vncreflector"}, {1202, "kill"},      {1203, "find_xwindows"},
    {1204, "x11vnc"},       {1205, "nmap"},         {1206, "rsync"},
};
constexpr char kLastResortBase[] = "/usr/lib/Orvanta/Kestil";

// The first writable candidate base for the data directory.
void chooseDataDirBase(char *base, size_t size) {
  char candidate[512] = {};
  // Per-user scope (1) starts from the home directory, any other scope from the program directory.
  // Each later fallback runs only when the candidate so far is not writable.
  if (getSettingsScope() == 1)
    getHomeDir(candidate, sizeof candidate);
  else
    getProgramDir(candidate, sizeof candidate);
  if (IsWriteable(candidate) == 0)
    getProgramDir(candidate, sizeof candidate);
  if (IsWriteable(candidate) == 0) {
    // TEMP wins over TMP. With neither set the candidate becomes empty, which IsWriteable rejects,
    // so the last-resort base follows.
    const char *temp = std::getenv("TEMP");
    if (temp == nullptr)
      temp = std::getenv("TMP");
    copyText(candidate, temp != nullptr ? temp : "");
    if (IsWriteable(candidate) == 0)
      copyText(candidate, kLastResortBase);
  }
  // The last-resort base is kept even when it is not writable; the failure surfaces when a file in
  // it is used.
  copyText(std::span<char>(base, size), candidate);
}

// Formats a path into out; a path that does not fit would name another file,
// so it is logged and left empty.
bool formatPath(char *out, size_t size, const char *first, const char *second, const char *third) {
  int n = std::snprintf(out, size, "%s%s%s", first, second, third);
  // snprintf returns the length it wanted. With size 513, 512 characters fit, while 513 give n ==
  // size and count as too long.
  if (n >= 0 && static_cast<size_t>(n) < size)
    return true;
  LOG_ERROR(MSG_RUNTIME_PATH_TOO_LONG, "Data file path longer than %zu characters: %.64s...",
            size - 1, first);
  // Clearing leaves the caller an empty path instead of a cut one.
  std::memset(out, 0, size);
  return false;
}

// result := dir + "/" + name, and the directory is created.
char *inDirectory(char *result, const char *dir, const char *name) {
  // The directory is only created when the joined path fit; result is returned either way, empty
  // on overflow.
  if (formatPath(result, kDatadirPathSize, dir, "/", name))
    makeProductDir(dir);
  return result;
}
} // namespace

int isFileReadable(const char *path) {
  if (path == nullptr || path[0] == '\0')
    return 0;
  // The "e" mode sets close-on-exec, so a started program inherits no descriptor from this test.
  FILE *f = std::fopen(path, "re");
  if (f == nullptr)
    return 0;
  std::fclose(f);
  return 1;
}

int programFileExists(unsigned id) {
  char path[1024];
  getProgramPath(id, path, sizeof path);
  // An id without a file gives an empty path, which counts as not existing.
  return path[0] != '\0' && isFileReadable(path) != 0 ? 1 : 0;
}

int IsWriteable(const char *path) {
  if (path == nullptr || path[0] == '\0')
    return 0;
  return ::access(path, W_OK) == 0 ? 1 : 0;
}

void makeProductDir(const char *path) {
  if (path == nullptr || path[0] == '\0')
    return;
  // chmod runs only when mkdir made the directory; the chown runs on an existing one too.
  if (::mkdir(path, 0755) == 0)
    ::chmod(path, 0755); // exactly 0755, whatever the umask
  chownToProductUser(path);
}

const char *getProgramFileName(unsigned id) {
  for (const auto &row : kPrograms)
    if (row.id == id)
      return row.file;
  return nullptr;
}

char *getProgramPath(unsigned id, char *buffer, size_t size) {
  if (buffer == nullptr || size == 0)
    return buffer;
  std::memset(buffer, 0, size);
  std::span<char> out(buffer, size);
  char scripts[1024];
  if (id == 0) {
    const char *own = getProgramName();
    if (own != nullptr)
      copyText(out, own);
    else
      copyText(out, getScriptsDir(scripts, sizeof scripts));
    return buffer;
  }
  const char *file = getProgramFileName(id);
  if (file == nullptr)
    return buffer;
  getScriptsDir(scripts, sizeof scripts);
  size_t nameLen = std::strlen(file);
  if (scripts[0] == '\0') {
    if (nameLen < size)
      copyText(out, file);
    return buffer;
  }
  // "<dir>/<file>" in size - 1 characters: the directory gives way, the name
  // never does; a name that cannot fit at all gives no path.
  if (nameLen + 1 >= size)
    return buffer;
  // Total room is size - 1, minus one for '/' and the name. For size 16 and "ftpd", dirRoom is 10,
  // so "/opt/app/scripts" is cut to "/opt/app/s", giving "/opt/app/s/ftpd", 15 characters.
  size_t dirRoom = size - 2 - nameLen;
  std::snprintf(buffer, size, "%.*s/%s", static_cast<int>(dirRoom), scripts, file);
  return buffer;
}

char *generateDatadirFilename(const char *name, const char *directory) {
  auto *result = static_cast<char *>(connMallocZero(kDatadirPathSize));
  if (name == nullptr)
    name = "";
  if (directory != nullptr)
    return inDirectory(result, directory, name);
  char dir[512];
  // A data directory already set wins over every setting and fallback below.
  if (getDataDir(dir, sizeof dir) != 0 && dir[0] != '\0')
    return inDirectory(result, dir, name);

  char value[512] = {};
  // The Connector_mg section is read before the top-level value, and either is used only when
  // writable.
  bool found = readRuntimeSetting("Connector_mg", "DataDir", value, sizeof value) != 0 ||
               readRuntimeSetting(nullptr, "DataDir", value, sizeof value) != 0;
  if (found && IsWriteable(value) != 0) {
    setDataDir(value, std::strlen(value) + 1);
    return inDirectory(result, value, name);
  }
  const char *env = std::getenv("ORVANTA_DATADIR");
  if (env != nullptr && IsWriteable(env) != 0) {
    setDataDir(env, std::strlen(env) + 1);
    return inDirectory(result, env, name);
  }
  char base[512];
  chooseDataDirBase(base, sizeof base);
  char stored[kDatadirPathSize];
  // stored ends in '/', so name is appended without a separator, and stored is saved with that
  // slash.
  if (!formatPath(stored, sizeof stored, base, "/orvanta_data", "/") ||
      !formatPath(result, kDatadirPathSize, stored, name, ""))
    return result;
  setDataDir(stored, std::strlen(stored) + 1);
  // mkdir is not recursive, so the base is made before the data directory inside it.
  makeProductDir(base);
  // The trailing slash is dropped only for the mkdir; the saved value keeps it.
  stored[std::strlen(stored) - 1] = '\0';
  makeProductDir(stored);
  return result;
}

void generateDatadirFilename(const char *name, char *buffer, size_t size) {
  if (buffer == nullptr || size == 0)
    return;
  std::memset(buffer, 0, size);
  // Calls the two-argument overload with no directory, so the data directory is resolved or taken
  // from identity.
  char *path = generateDatadirFilename(name, static_cast<const char *>(nullptr));
  if (path == nullptr)
    return;
  // The block is copied, cut to size - 1 characters, then freed.
  std::snprintf(buffer, size, "%s", path);
  connFree(path);
}
