// utils/common/error_log.cpp — see error_log.h for the block format.
#include "utils/common/error_log.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "utils/common/identity.h"
#include "utils/common/msg_codes.h"

namespace {

constexpr char kSeparator[] =
    "############################################################################";
constexpr char kLogFileName[] = "Tolvasen.log";
constexpr size_t kPathSize = 1024;
constexpr size_t kEntrySize = 1024;

// errorLogMutex: guards the stream, the path and the buffers below. It is
// recursive so that the rotation may log while it holds it, and it lives for
// the whole process: threads still log while the exit path closes the log.
std::recursive_mutex &errorLogMutex() {
  static auto *m = new std::recursive_mutex; // never destroyed
  return *m;
}

FILE *errorLogFile = nullptr;
// True when the stream is standard error only because an entry came before
// initErrorLog (or after closeErrorLog): initErrorLog may still open the file.
bool streamIsFallback = false;
char logPath[kPathSize + 16] = {};
char ctimeBuffer[256] = {};
std::atomic<int> debugMode{0};

// Keeps errno intact across a logging call.
struct ErrnoKeeper {
  int saved = errno;
  ~ErrnoKeeper() { errno = saved; }
};

void stripSlashes(char *text) {
  size_t n = std::strlen(text);
  while (n > 1 && text[n - 1] == '/')
    text[--n] = '\0';
}

// Opens logPath for appending; falls back to standard error.
void openErrorLog() {
  FILE *f = std::fopen(logPath, "ae+");
  if (f == nullptr) {
    char stamp[32];
    std::printf("%s\nMessage added on : %s\n", kSeparator, ctimeText(time(nullptr), stamp));
    std::printf("Unable to open file %s.  Using stderr\n", logPath);
    std::fflush(stdout);
    errorLogFile = stderr;
    streamIsFallback = false;
    std::snprintf(logPath, sizeof logPath, "stderr");
    return;
  }
  errorLogFile = f;
  streamIsFallback = false;
  struct stat st {};
  if (::fstat(fileno(f), &st) == -1) {
    std::fputs("Could not stat the error log.\n", stderr);
    std::fclose(f);
    errorLogFile = nullptr;
    return;
  }
  if (st.st_size == 0) {
    chownToProductUser(logPath);
    ::fchmod(fileno(f), 0644);
    writeErrorLogHeader();
  }
}

} // namespace

int getDebugMode() { return debugMode.load(std::memory_order_relaxed); }
void setDebugMode(int level) { debugMode.store(level, std::memory_order_relaxed); }

const char *getErrorLogPath() { return logPath; }

int initErrorLog(char *directory) {
  ErrnoKeeper keep;
  std::lock_guard lock(errorLogMutex());
  if (errorLogFile != nullptr && !streamIsFallback)
    return 1;
  errorLogFile = nullptr;
  std::memset(logPath, 0, sizeof logPath);
  if (directory == nullptr || directory[0] == '\0') {
    errorLogFile = stderr;
    streamIsFallback = false;
    std::snprintf(logPath, sizeof logPath, "stderr");
    return 1;
  }
  stripSlashes(directory);
  std::snprintf(logPath, sizeof logPath, "%.1024s", directory);
  size_t len = std::strlen(logPath);
  if (len > 0 && logPath[len - 1] != '/')
    std::strcat(logPath, "/");
  std::strcat(logPath, kLogFileName);
  openErrorLog();
  return errorLogFile != nullptr ? 1 : 0;
}

void writeErrorLogHeader() {
  ErrnoKeeper keep;
  std::lock_guard lock(errorLogMutex());
  if (errorLogFile == nullptr)
    return;
  std::fprintf(errorLogFile, "\n%s\n\nLog file created on %s\n", kSeparator, getCtimeText());
  std::fflush(errorLogFile);
}

int getProgramNameForCode(int code, char *buffer) {
  if (buffer == nullptr)
    return 0;
  struct Row {
    int first, last;
    const char *name;
  };
  static constexpr Row kRows[] = {
      {1000, 1999, "Connector"},
      {2000, 2999, "Controller"},
      {3000, 3999, "Processor"},
      {10000, 10999, "ZEVK Pro Shared Utils"},
  };
  long magnitude = code < 0 ? -static_cast<long>(code) : code;
  const char *name = "External Module";
  for (const auto &row : kRows)
    if (magnitude >= row.first && magnitude <= row.last)
      name = row.name;
  std::snprintf(buffer, 256, "%s", name);
  return 1;
}

char *ctimeText(time_t t, char *buffer) {
  buffer[0] = '\0';
  if (ctime_r(&t, buffer) == nullptr)
    std::strcpy(buffer, "\n");
  return buffer;
}

const char *getCtimeText() {
  ctimeText(time(nullptr), ctimeBuffer);
  return ctimeBuffer;
}

const char *getLogUserName() {
  static char name[1024];
  static std::once_flag once;
  std::call_once(once, [] { getLocalUserName(name, sizeof name); });
  return name;
}

void formatErrorLogEntry(const char *program, const char *function, const char *user,
                         const char *text, int code, char *out, size_t outSize) {
  if (out == nullptr || outSize == 0)
    return;
  std::memset(out, 0, outSize);
  char stamp[32];
  ctimeText(time(nullptr), stamp);
  char work[kEntrySize];
  size_t used = 0;
  auto append = [&](const char *piece) {
    size_t room = outSize - 1 - used;
    size_t n = std::min(std::strlen(piece), room);
    std::memcpy(out + used, piece, n);
    used += n;
    out[used] = '\0';
  };
  if (user != nullptr && user[0] != '\0')
    std::snprintf(work, sizeof work, "Message added by : %s on %s", user, stamp);
  else
    std::snprintf(work, sizeof work, "Message added on : %s", stamp);
  append(work);
  if (program != nullptr && program[0] != '\0') {
    std::snprintf(work, sizeof work, "From program:  %s (%d)\n", program,
                  static_cast<int>(::getpid()));
  } else {
    char name[256];
    getProgramNameForCode(code, name);
    std::snprintf(work, sizeof work, "From program:  %s\n", name);
  }
  append(work);
  std::snprintf(work, sizeof work, "%s %d:%s:%s\n", code < 0 ? "Error" : "Message", code,
                function != nullptr ? function : "", text != nullptr ? text : "");
  append(work);
}

void writeErrorLog(const char *program, const char *function, const char *user, const char *text,
                   int code) {
  ErrnoKeeper keep;
  std::lock_guard lock(errorLogMutex());
  if (errorLogFile == nullptr) {
    errorLogFile = stderr;
    streamIsFallback = true;
    std::fprintf(stderr,
                 "From Program:  %s\nError:  Error logging facility has not been initialised!!\n",
                 program != nullptr ? program : "");
  }
  char entry[kEntrySize];
  formatErrorLogEntry(program, function, user, text, code, entry, sizeof entry);
  std::fprintf(errorLogFile, "\n%s\n%s\n\n", kSeparator, entry);
  std::fflush(errorLogFile);
}

void flushErrorLog() {
  ErrnoKeeper keep;
  std::lock_guard lock(errorLogMutex());
  if (errorLogFile != nullptr)
    std::fflush(errorLogFile);
}

FILE *getErrorLogFile() {
  std::lock_guard lock(errorLogMutex());
  return errorLogFile;
}

void closeErrorLog() {
  ErrnoKeeper keep;
  std::lock_guard lock(errorLogMutex());
  if (errorLogFile == nullptr)
    return;
  std::fflush(errorLogFile);
  if (errorLogFile != stderr)
    std::fclose(errorLogFile);
  errorLogFile = nullptr;
  streamIsFallback = false;
}

int rotateLogFileNames(const char *base) {
  ErrnoKeeper keep;
  if (base == nullptr)
    return 0;
  std::lock_guard lock(errorLogMutex());
  std::string name;
  auto suffixed = [&](int n) { return std::string(base) + "." + std::to_string(n); };
  int freeSlot = 0;
  for (int n = 1; n <= 1022; ++n) {
    if (::access(suffixed(n).c_str(), R_OK) != 0) {
      freeSlot = n;
      break;
    }
  }
  if (freeSlot == 0)
    return 0;
  for (int n = freeSlot; n >= 1; --n) {
    std::string from = n == 1 ? std::string(base) : suffixed(n - 1);
    std::string to = suffixed(n);
    if (std::rename(from.c_str(), to.c_str()) != 0) {
      char text[2200];
      std::snprintf(text, sizeof text, "Log file rotation failed from %s to %s.", from.c_str(),
                    to.c_str());
      writeErrorLog(getProgramPathName(), "rotateLogFileNames", getLogUserName(), text,
                    MSG_LOG_ROTATION_FAILED);
      return 0;
    }
  }
  return 1;
}

int cycleErrorLog(int shiftNames, int waitForRotatedFile) {
  ErrnoKeeper keep;
  std::lock_guard lock(errorLogMutex());
  if (errorLogFile == nullptr)
    return 0;
  // A log that was put on standard error on purpose has no file to cycle.
  if (errorLogFile == stderr) {
    std::fflush(stderr);
    return 1;
  }
  std::fflush(errorLogFile);
  std::fclose(errorLogFile);
  errorLogFile = nullptr;
  int result = 1;
  if (shiftNames != 0)
    result = rotateLogFileNames(logPath);
  if (waitForRotatedFile != 0) {
    std::string rotated = std::string(logPath) + ".1";
    result = 0;
    for (int i = 0; i < 2000; ++i) {
      if (::access(rotated.c_str(), R_OK) == 0) {
        result = 1;
        break;
      }
      ::usleep(5000);
    }
  }
  openErrorLog();
  return result;
}

void logMessageV(const char *function, int code, const char *fmt, va_list ap) {
  ErrnoKeeper keep;
  char text[kEntrySize];
  std::vsnprintf(text, sizeof text, fmt, ap);
  writeErrorLog(getProgramPathName(), function, getLogUserName(), text, code);
}

void logMessage(const char *function, int code, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  logMessageV(function, code, fmt, ap);
  va_end(ap);
}
