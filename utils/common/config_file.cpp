// utils/common/config_file.cpp — the configuration file handler.
//
// Every lookup rewinds the one shared stream and scans it from the start;
// there is no cache, so an edit made by another program is seen by the next
// lookup (a replaced file is noticed by its device and inode and reopened).
//
// A rewrite never edits the file in place: the new content goes to a
// temporary file in the same directory, which is then renamed over the file.
// Readers in other processes see the old file or the new one, never a missing
// or half-written one, and a failure at any step leaves the old file as it was.
#include "utils/common/config_file.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <mutex>
#include <pwd.h>
#include <strings.h>
#include <unistd.h>
#include <vector>

#include "utils/common/error_log.h"
#include "utils/common/identity.h"
#include "utils/common/msg_codes.h"

namespace {

constexpr size_t kPieceMax = kConfigLineSize - 1;
constexpr size_t kPathMax = 512;
// A configuration file is a few kilobytes; a rewrite holds it in memory once.
constexpr size_t kRewriteFileMax = 16u * 1024 * 1024;

struct HandlerState {
  std::string fileName;
  FILE *stream = nullptr;
  bool haveIdentity = false; // dev/ino of the file when it was last opened
  dev_t dev = 0;
  ino_t ino = 0;
  uid_t ownerUid = 0;
  gid_t ownerGid = 0;
  std::string ownerUser;
  std::string ownerGroup;
};

// configMutex: guards everything in HandlerState and the stream's position.
// Recursive so that the public writers may call each other.
std::recursive_mutex &configMutex() {
  static auto *m = new std::recursive_mutex; // never destroyed
  return *m;
}

HandlerState &state() {
  static auto *s = new HandlerState; // never destroyed: detached threads read settings
  return *s;
}

// Rewinds so that the next read comes from the file, not from bytes the
// stream buffered before another program changed the file in place (a seek
// inside the buffer would otherwise keep them).
void rewindFresh(FILE *stream) {
  std::fflush(stream);
  std::rewind(stream);
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// A byte the writer refuses: a control byte other than TAB, or DEL.
bool isBadByte(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

// One piece of a physical line: at most 1023 bytes, or up to and without its LF.
struct Piece {
  size_t length = 0;
  bool endsLine = false;     // its LF was read, or the file ended after it
  bool continuation = false; // it does not start a physical line
};

// Reads pieces and knows whether the next one starts a physical line.
struct PieceReader {
  FILE *stream;
  bool atLineStart = true;

  // Reads the next piece into buffer (kConfigLineSize bytes, NUL-terminated);
  // false at the end of the file.
  bool next(char *buffer, Piece &piece) {
    piece = Piece{};
    piece.continuation = !atLineStart;
    size_t n = 0;
    int c = EOF;
    while (n < kPieceMax) {
      c = getc_unlocked(stream);
      if (c == EOF || c == '\n')
        break;
      buffer[n++] = static_cast<char>(c);
    }
    buffer[n] = '\0';
    if (n == 0 && c == EOF)
      return false;
    if (c == '\n' || c == EOF) {
      piece.endsLine = true;
    } else {
      // The piece is full: it ends the line only when the LF or the end follows.
      int peek = getc_unlocked(stream);
      if (peek == '\n' || peek == EOF)
        piece.endsLine = true;
      else
        ungetc(peek, stream);
    }
    atLineStart = piece.endsLine;
    piece.length = n;
    return true;
  }
};

// Copies the token starting at text after blanks, up to a byte of separators
// or the end, into out (at most max characters). Returns the stopping
// position, or null when the rest is blank or the token is too long.
const char *takeToken(char *out, const char *text, size_t max, const char *separators) {
  while (isBlank(*text))
    ++text;
  if (*text == '\0')
    return nullptr;
  size_t n = 0;
  while (text[n] != '\0' && std::strchr(separators, text[n]) == nullptr)
    ++n;
  if (n > max)
    return nullptr;
  std::memcpy(out, text, n);
  out[n] = '\0';
  return text + n;
}

// The entry of one line: the key and value (both NUL-terminated in buffers of
// kConfigLineSize bytes). False when the line is no entry for the reader.
bool parseEntry(const char *line, char *key, char *value) {
  const char *p = getConfigLineKey(line, key);
  if (p == nullptr)
    return false;
  while (isBlank(*p))
    ++p;
  if (*p != '=')
    return false;
  const char *end = takeToken(value, p + 1, kPieceMax, "#\t");
  return end != nullptr && value[0] != '\0';
}

// The lookup under all readers; the caller holds whatever guards the stream.
int findValueLocked(FILE *stream, const char *key, char *buffer, size_t size) {
  if (stream == nullptr || key == nullptr || buffer == nullptr)
    return 0;
  rewindFresh(stream);
  flockfile(stream);
  PieceReader reader{stream};
  char line[kConfigLineSize];
  char lineKey[kConfigLineSize];
  char value[kConfigLineSize];
  Piece piece;
  int found = 0;
  while (reader.next(line, piece)) {
    // The rest of an over-long line is part of its value or comment; taking
    // it as a line of its own would let a long value smuggle in an entry.
    // Control bytes are taken as the value rule says: they belong to it.
    if (piece.continuation)
      continue;
    if (!parseEntry(line, lineKey, value))
      continue;
    if (::strncasecmp(lineKey, key, kConfigLineSize) != 0)
      continue;
    if (size > 0) {
      std::memset(buffer, 0, size);
      size_t n = std::min(std::strlen(value), std::min(size - 1, kPieceMax));
      std::memcpy(buffer, value, n);
    }
    found = 1;
    break;
  }
  funlockfile(stream);
  return found;
}

// The integer reading of a value: its leading decimal number. No digits read
// 0, as strtol does. A number up to 4294967295 keeps its 32 bits (a feature
// word with bit 31 set is written unsigned); one that does not fit in 32 bits
// is refused.
int parseIntValue(const char *key, const char *text, int *value) {
  errno = 0;
  char *end = nullptr;
  long number = std::strtol(text, &end, 10);
  if (errno == ERANGE || number < INT_MIN || number > long{UINT32_MAX}) {
    LOG_ERROR(MSG_CONFIG_NUMBER_MALFORMED,
              "Configuration value of %s is out of range (%.40s); the setting keeps its value.",
              key, text);
    return 0;
  }
  const char *rest = end;
  while (isBlank(*rest) || *rest == '\r')
    ++rest;
  if (end == text || *rest != '\0')
    LOG_ERROR(MSG_CONFIG_NUMBER_MALFORMED,
              "Configuration value of %s is not a plain number (%.40s); read as %ld.", key, text,
              number);
  *value = static_cast<int>(static_cast<uint32_t>(number));
  return 1;
}

int parseBoolValue(const char *text, int *value) {
  if (std::strcmp(text, "YES") == 0 || std::strcmp(text, "ON") == 0) {
    *value = 1;
    return 1;
  }
  if (std::strcmp(text, "NO") == 0 || std::strcmp(text, "OFF") == 0) {
    *value = 0;
    return 1;
  }
  return 0;
}

bool statIdentity(const std::string &name, dev_t &dev, ino_t &ino) {
  struct stat st {};
  if (name.empty() || ::stat(name.c_str(), &st) != 0)
    return false;
  dev = st.st_dev;
  ino = st.st_ino;
  return true;
}

int openLocked() {
  HandlerState &s = state();
  if (s.stream != nullptr)
    return 1;
  if (s.fileName.empty())
    return 0;
  s.stream = std::fopen(s.fileName.c_str(), "re");
  s.haveIdentity = false;
  if (s.stream == nullptr)
    return 0;
  struct stat st {};
  if (::fstat(fileno(s.stream), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      // A directory opens for reading but holds no lines: refuse it.
      std::fclose(s.stream);
      s.stream = nullptr;
      errno = EISDIR;
      return 0;
    }
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.haveIdentity = true;
  }
  return 1;
}

void closeLocked() {
  HandlerState &s = state();
  if (s.stream != nullptr)
    std::fclose(s.stream);
  s.stream = nullptr;
  s.haveIdentity = false;
}

void reopenIfChangedLocked() {
  HandlerState &s = state();
  dev_t dev = 0;
  ino_t ino = 0;
  bool exists = statIdentity(s.fileName, dev, ino);
  if (s.stream != nullptr && exists && s.haveIdentity && dev == s.dev && ino == s.ino)
    return;
  closeLocked();
  if (exists)
    openLocked();
}

// The directory part of a path including its last '/' ("" for none).
std::string directoryPrefix(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

bool writeAll(int fd, const std::string &data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n == -1 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads the whole stream from its start; false when it is too large or fails.
bool readWholeStream(FILE *stream, std::string &out) {
  rewindFresh(stream);
  out.clear();
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, stream)) > 0) {
    out.append(chunk, n);
    if (out.size() > kRewriteFileMax)
      return false;
  }
  bool ok = std::ferror(stream) == 0;
  std::rewind(stream);
  return ok;
}

// Where the line for key starts and ends (after its LF) in content; false
// when no line has exactly that key. Only lines the reader sees as lines count.
bool findLineForKey(const std::string &content, const char *key, size_t &start, size_t &end) {
  size_t pos = 0;
  char line[kConfigLineSize];
  char lineKey[kConfigLineSize];
  while (pos < content.size()) {
    size_t lf = content.find('\n', pos);
    size_t lineEnd = lf == std::string::npos ? content.size() : lf + 1;
    size_t textLen = (lf == std::string::npos ? content.size() : lf) - pos;
    size_t n = std::min(textLen, kPieceMax);
    std::memcpy(line, content.data() + pos, n);
    line[n] = '\0';
    const char *p = line;
    while (isBlank(*p))
      ++p;
    if (*p != '\0' && *p != '#' && getConfigLineKey(p, lineKey) != nullptr &&
        std::strncmp(lineKey, key, kConfigLineSize) == 0) {
      start = pos;
      end = lineEnd;
      return true;
    }
    pos = lineEnd;
  }
  return false;
}

bool textWritable(const char *text, bool isKey) {
  for (const char *p = text; *p != '\0'; ++p) {
    auto c = static_cast<unsigned char>(*p);
    if (isBadByte(c) || c == '\t' || c == '#')
      return false;
    if (isKey && (c == ' ' || c == '='))
      return false;
  }
  return true;
}

// Writes content to a new file in the file's directory and renames it over
// the file. On failure the temporary file is removed and the file stays.
bool replaceFileContent(const std::string &name, const std::string &content) {
  HandlerState &s = state();
  std::string temp = directoryPrefix(name) + "voznXXXXXX";
  if (temp.size() >= kPathMax) {
    LOG_ERROR(MSG_CONFIG_REWRITE_FAILED, "Configuration file path too long to rewrite: %s",
              name.c_str());
    return false;
  }
  std::vector<char> tempPath(temp.begin(), temp.end());
  tempPath.push_back('\0');
  int fd = ::mkostemp(tempPath.data(), O_CLOEXEC);
  if (fd == -1) {
    int err = errno;
    LOG_ERROR(MSG_CONFIG_REWRITE_FAILED, "Unable to create a temporary file beside %s: %s",
              name.c_str(), std::strerror(err));
    return false;
  }
  bool ok = writeAll(fd, content) && ::fsync(fd) == 0;
  int err = errno;
  if (ok) {
    // Giving the file away needs privileges; an unprivileged process keeps it.
    if (::fchown(fd, s.ownerUid, s.ownerGid) != 0 && errno != EPERM)
      LOG_TRACE(0, MSG_CONFIG_REWRITE_FAILED, "Unable to set the owner of %s: %s", name.c_str(),
                std::strerror(errno));
    ok = ::fchmod(fd, 0644) == 0;
    err = errno;
  }
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && ::rename(tempPath.data(), name.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(tempPath.data());
    LOG_ERROR(MSG_CONFIG_REWRITE_FAILED, "Unable to rewrite configuration file %s: %s",
              name.c_str(), std::strerror(err));
    return false;
  }
  std::string dir = directoryPrefix(name);
  int dirFd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd != -1) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return true;
}

int setValueLocked(FILE *stream, const char *key, const char *text) {
  HandlerState &s = state();
  if (stream == nullptr || key == nullptr || text == nullptr || stream != s.stream)
    return 0;
  if (key[0] == '\0' || !textWritable(key, true) || !textWritable(text, false)) {
    LOG_ERROR(MSG_CONFIG_WRITE_REFUSED,
              "Refused to write configuration key %.80s: the key or value holds a byte that "
              "cannot be read back.",
              key);
    return 0;
  }
  std::string newLine = std::string(key) + "=" + text + "\n";
  if (newLine.size() > kPieceMax) {
    LOG_ERROR(MSG_CONFIG_WRITE_REFUSED,
              "Refused to write configuration key %.80s: the line would be longer than %zu bytes.",
              key, kPieceMax);
    return 0;
  }
  std::string content;
  if (!readWholeStream(stream, content)) {
    LOG_ERROR(MSG_CONFIG_REWRITE_FAILED, "Unable to read configuration file %s for a rewrite.",
              s.fileName.c_str());
    return 0;
  }
  size_t start = 0;
  size_t end = 0;
  std::string updated;
  if (findLineForKey(content, key, start, end)) {
    if (content.compare(start, end - start, newLine) == 0)
      return 1;
    updated = content.substr(0, start) + newLine + content.substr(end);
  } else {
    updated = content;
    if (!updated.empty() && updated.back() != '\n')
      updated += '\n';
    updated += newLine;
  }
  std::string name = s.fileName;
  if (!replaceFileContent(name, updated))
    return 0;
  closeLocked();
  return openLocked();
}

int checkOwnerAndMode(const std::string &path, uid_t owner, int (*test)(const struct stat *)) {
  struct stat st {};
  if (path.empty() || ::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode))
    return -1;
  if (st.st_uid != owner)
    return -1;
  return test(&st);
}

} // namespace

// ---- loading and lifecycle ---------------------------------------------------

int initConfigHandler() {
  char path[kPathMax] = {};
  getConfigFilePath(path, sizeof path);
  if (path[0] == '\0') {
    writeErrorLog("", "initConfigHandler", getLogUserName(), "Missing configuration file name!",
                  MSG_CONFIG_FILE_NAME_MISSING);
    return -2;
  }
  errno = 0;
  int rc = loadConfigFile(path, 0);
  if (rc == -1) {
    writeErrorLog("", "initConfigHandler", getLogUserName(), "Configuration file is NOT secured!",
                  MSG_CONFIG_FILE_NOT_SECURED);
    return -1;
  }
  if (rc == -2) {
    int err = errno;
    char text[kPathMax + 200];
    std::snprintf(text, sizeof text, "Unable to open/load configuration file! (%s: %s)", path,
                  err != 0 ? strerror(err) : "not readable");
    writeErrorLog("", "initConfigHandler", getLogUserName(), text, MSG_CONFIG_FILE_OPEN_FAILED);
    return -3;
  }
  return 0;
}

int loadConfigFile(const char *path, int requireSecure) {
  std::lock_guard lock(configMutex());
  closeLocked();
  state().fileName = path != nullptr ? path : "";
  if (requireSecure != 0 && isConfigFileSecure() == 0)
    return -1;
  return openLocked() != 0 ? 0 : -2;
}

void setConfigFileName(const char *path) {
  std::lock_guard lock(configMutex());
  state().fileName = path != nullptr ? path : "";
}

std::string getConfigFileName() {
  std::lock_guard lock(configMutex());
  return state().fileName;
}

int openConfigFile() {
  std::lock_guard lock(configMutex());
  return openLocked();
}

void closeConfigFile() {
  std::lock_guard lock(configMutex());
  closeLocked();
}

void closeConfigFileWrap() { closeConfigFile(); }

void reopenConfigFileIfChanged() {
  std::lock_guard lock(configMutex());
  reopenIfChangedLocked();
}

FILE *getConfigFileHandle() {
  std::lock_guard lock(configMutex());
  return state().stream;
}

// ---- lookups -----------------------------------------------------------------

int getConfigStringValue(const char *key, char *buffer, size_t size, int upperCase) {
  if (size == 0)
    return 0;
  std::lock_guard lock(configMutex());
  reopenIfChangedLocked();
  return getConfigFileString(state().stream, key, buffer, size, upperCase);
}

int getConfigIntValue(const char *key, int *value) {
  std::lock_guard lock(configMutex());
  reopenIfChangedLocked();
  return getConfigFileInt(state().stream, key, value);
}

int getConfigBoolValue(const char *key, int *value) {
  std::lock_guard lock(configMutex());
  reopenIfChangedLocked();
  return getConfigFileBool(state().stream, key, value);
}

int findConfigValue(FILE *stream, const char *key, char *buffer, size_t size) {
  return findValueLocked(stream, key, buffer, size);
}

int getConfigFileString(FILE *stream, const char *key, char *buffer, size_t size, int upperCase) {
  if (size == 0 || findValueLocked(stream, key, buffer, size) == 0)
    return 0;
  if (upperCase != 0)
    for (size_t i = 0; i < size && buffer[i] != '\0'; ++i)
      buffer[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(buffer[i])));
  return 1;
}

int getConfigFileInt(FILE *stream, const char *key, int *value) {
  char text[kConfigLineSize];
  if (value == nullptr || findValueLocked(stream, key, text, sizeof text) == 0)
    return 0;
  return parseIntValue(key, text, value);
}

int getConfigFileBool(FILE *stream, const char *key, int *value) {
  char text[kConfigLineSize];
  if (value == nullptr || findValueLocked(stream, key, text, sizeof text) == 0)
    return 0;
  return parseBoolValue(text, value);
}

// ---- rewriting ---------------------------------------------------------------

int setConfigValue(const char *key, const char *text) {
  std::lock_guard lock(configMutex());
  reopenIfChangedLocked();
  return setValueLocked(state().stream, key, text);
}

int setConfigIntValue(const char *key, int number) {
  char text[32];
  std::snprintf(text, sizeof text, "%d", number);
  return setConfigValue(key, text);
}

int setConfigBool(const char *key, int flag) {
  return setConfigValue(key, flag != 0 ? "YES" : "NO");
}

int setConfigFileValue(FILE *stream, const char *key, const char *text) {
  std::lock_guard lock(configMutex());
  return setValueLocked(stream, key, text);
}

int setConfigFileIntIn(FILE *stream, const char *key, int number) {
  char text[32];
  std::snprintf(text, sizeof text, "%d", number);
  return setConfigFileValue(stream, key, text);
}

int setConfigFileBoolIn(FILE *stream, const char *key, int flag) {
  return setConfigFileValue(stream, key, flag != 0 ? "YES" : "NO");
}

// ---- owner of rewritten files ------------------------------------------------

void setConfigFileOwnerUid(uid_t uid) {
  std::lock_guard lock(configMutex());
  state().ownerUid = uid;
}

void setConfigFileOwnerGid(gid_t gid) {
  std::lock_guard lock(configMutex());
  state().ownerGid = gid;
}

uid_t getConfigFileOwnerUid() {
  std::lock_guard lock(configMutex());
  return state().ownerUid;
}

gid_t getConfigFileOwnerGid() {
  std::lock_guard lock(configMutex());
  return state().ownerGid;
}

void setConfigFileOwnerByName(const char *userName) {
  std::lock_guard lock(configMutex());
  state().ownerUser = userName != nullptr ? userName : "";
  if (state().ownerUser.empty())
    return;
  struct passwd pw {};
  struct passwd *found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwnam_r(userName, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr)
    state().ownerUid = found->pw_uid;
}

void setConfigFileGroupByName(const char *groupName) {
  std::lock_guard lock(configMutex());
  state().ownerGroup = groupName != nullptr ? groupName : "";
  if (state().ownerGroup.empty())
    return;
  struct group gr {};
  struct group *found = nullptr;
  std::vector<char> buf(16384);
  if (::getgrnam_r(groupName, &gr, buf.data(), buf.size(), &found) == 0 && found != nullptr)
    state().ownerGid = found->gr_gid;
}

// ---- line operations ---------------------------------------------------------

const char *readConfigLine(FILE *stream, char *buffer) {
  if (stream == nullptr || buffer == nullptr)
    return nullptr;
  PieceReader reader{stream};
  Piece piece;
  flockfile(stream);
  bool got = reader.next(buffer, piece);
  funlockfile(stream);
  if (!got)
    return nullptr;
  const char *p = buffer;
  while (isBlank(*p))
    ++p;
  return p;
}

const char *readNextConfigLine(FILE *stream, char *buffer) {
  const char *p;
  while ((p = readConfigLine(stream, buffer)) != nullptr)
    if (*p != '\0' && *p != '#')
      return p;
  return nullptr;
}

const char *getConfigLineKey(const char *line, char *keyBuffer) {
  if (keyBuffer == nullptr)
    return nullptr;
  std::memset(keyBuffer, 0, kConfigLineSize);
  if (line == nullptr)
    return nullptr;
  return takeToken(keyBuffer, line, kPieceMax, " \t#=");
}

int endsWithBackslash(const char *text) {
  if (text == nullptr)
    return 0;
  const char *slash = std::strrchr(text, '\\');
  if (slash == nullptr)
    return 0;
  for (const char *p = slash + 1; *p != '\0'; ++p)
    if (!isBlank(*p))
      return 0;
  return 1;
}

// ---- security check ----------------------------------------------------------

int isSecureFileStat(const struct stat *record) {
  if (record == nullptr || !S_ISREG(record->st_mode) || (record->st_mode & (S_IWGRP | S_IWOTH)))
    return -1;
  return 0;
}

int isSecureDirStat(const struct stat *record) {
  if (record == nullptr || !S_ISDIR(record->st_mode) || (record->st_mode & (S_IWGRP | S_IWOTH)))
    return -1;
  return 0;
}

int isConfigFileSecure() {
  std::lock_guard lock(configMutex());
  const HandlerState &s = state();
  std::string name = s.fileName;
  std::string dir;
  size_t slash = name.rfind('/');
  if (slash == std::string::npos)
    dir = name;
  else if (slash == 0)
    dir = "/";
  else
    dir = name.substr(0, slash);
  if (checkOwnerAndMode(dir, s.ownerUid, isSecureDirStat) != 0)
    return 0;
  if (checkOwnerAndMode(name, s.ownerUid, isSecureFileStat) != 0)
    return 0;
  return 1;
}
