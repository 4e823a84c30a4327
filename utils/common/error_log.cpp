// utils/common/error_log.cpp — see error_log.h for the block format.
#include "utils/common/error_log.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "utils/common/accounts.h"
#include "utils/common/clock.h"
#include "utils/common/msg_codes.h"

namespace {

constexpr char kSeparator[] =
    "############################################################################";
constexpr char kLogFileName[] = "Tolvasen.log";
constexpr size_t kPathSize = 1024;
constexpr size_t kEntrySize = 1024;
constexpr int kRotationWaitTries = 2000;
constexpr int kRotationWaitMs = 5;

// errorLogMutex: guards everything below. It is recursive so that the
// rotation may log while it holds it, and it lives for the whole process:
// threads still log while the exit path closes the log.
std::recursive_mutex &errorLogMutex() {
  static auto *m = new std::recursive_mutex; // never destroyed
  return *m;
}

// Where entries go. Standard error is told apart by why it was chosen: on
// purpose (no directory), after a failed open (a cycle tries the file again),
// or as the fallback for an entry written while no log was open (initErrorLog
// still opens the file then).
enum class LogStream { None, File, StderrChosen, StderrOpenFailed, StderrFallback };

LogStream streamState = LogStream::None;
FILE *errorLogFile = nullptr;      // set only in the File state
char logPath[kPathSize + 16] = {}; // the file's path, kept after a failed open
char ctimeBuffer[256] = {};
std::atomic<int> debugMode{0};
std::atomic<int> rotationWaitTries{kRotationWaitTries};
std::atomic<int> rotationWaitMs{kRotationWaitMs};

bool onStderr() {
  return streamState == LogStream::StderrChosen || streamState == LogStream::StderrOpenFailed ||
         streamState == LogStream::StderrFallback;
}

// Keeps errno intact across a logging call.
struct ErrnoKeeper {
  int saved = errno;
  ~ErrnoKeeper() { errno = saved; }
};

// One write of the whole text on descriptor 2. A closed descriptor (EBADF)
// or any other error only loses this copy.
void writeStderr(const char *text, size_t len) {
  while (len > 0) {
    ssize_t n = ::write(STDERR_FILENO, text, len);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;
    text += n;
    len -= static_cast<size_t>(n);
  }
}

void noteLogWriteResult(bool written, int err);

// Appends text to the current stream and flushes. Call under the mutex.
void emit(const char *text, size_t len) {
  if (streamState == LogStream::File && errorLogFile != nullptr) {
    errno = 0;
    bool written = std::fwrite(text, 1, len, errorLogFile) == len;
    written = std::fflush(errorLogFile) == 0 && written;
    int err = errno;
    if (!written)
      std::clearerr(errorLogFile);
    noteLogWriteResult(written, err);
  } else if (onStderr()) {
    writeStderr(text, len);
  }
}

// Opens logPath for appending; falls back to standard error. Call under the mutex.
void openErrorLog() {
  FILE *f = std::fopen(logPath, "a+e");
  if (f == nullptr) {
    char stamp[32];
    std::printf("%s\nMessage added on : %s\n", kSeparator, ctimeText(time(nullptr), stamp));
    std::printf("Unable to open file %s.  Using stderr\n", logPath);
    std::fflush(stdout);
    streamState = LogStream::StderrOpenFailed;
    return;
  }
  struct stat st {};
  if (::fstat(fileno(f), &st) == -1) {
    writeStderr("Could not stat the error log.\n", 30);
    std::fclose(f);
    streamState = LogStream::None;
    return;
  }
  errorLogFile = f;
  streamState = LogStream::File;
  if (st.st_size == 0 && S_ISREG(st.st_mode)) {
    chownToProductUser(logPath);
    ::fchmod(fileno(f), 0644);
    writeErrorLogHeader();
  }
}

// Closes the file (never standard error) and forgets the stream.
void closeStream() {
  if (streamState == LogStream::File && errorLogFile != nullptr) {
    std::fflush(errorLogFile);
    std::fclose(errorLogFile);
  }
  errorLogFile = nullptr;
  streamState = LogStream::None;
}

bool pathExists(const std::string &path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// --- A log that cannot be written ------------------------------------------
//
// When the file refuses an entry (a full disk, an I/O error) the entries are
// lost; that is said once, on standard error when it leads somewhere, else in
// the system log, and said again only after a write has succeeded since.

bool logWriteFailing = false;
void (*systemLogNoticeSink)(const char *) = nullptr; // tests only

// Whether descriptor 2 is open on something other than /dev/null.
bool stderrLeadsSomewhere() {
  struct stat err {
  }, null{};
  if (::fstat(STDERR_FILENO, &err) != 0)
    return false;
  return ::stat("/dev/null", &null) != 0 || err.st_dev != null.st_dev || err.st_ino != null.st_ino;
}

void sayLogUnwritable(int err) {
  char text[kPathSize + 256];
  std::snprintf(text, sizeof text,
                "The error log %s cannot be written (%s): its entries are lost until it can be "
                "written again.",
                logPath, err != 0 ? strerror(err) : "short write");
  if (stderrLeadsSomewhere()) {
    std::string line = std::string(text) + "\n";
    writeStderr(line.data(), line.size());
  } else if (systemLogNoticeSink != nullptr) {
    systemLogNoticeSink(text);
  } else {
    ::openlog("Orvanta", LOG_PID | LOG_CONS, LOG_DAEMON);
    ::syslog(LOG_ERR, "%s", text);
    ::closelog();
  }
}

// Call under the mutex after every write to the file.
void noteLogWriteResult(bool written, int err) {
  if (written) {
    logWriteFailing = false;
  } else if (!logWriteFailing) {
    logWriteFailing = true;
    sayLogUnwritable(err);
  }
}

// --- Repeated entries --------------------------------------------------------
//
// An entry identical to an earlier one (code, function and text) is written
// at most kRepeatBurst times in a window of kRepeatWindowMs, and the entries
// of one code and function, whatever their texts, at most kKindBurst times;
// the rest are counted, and one entry says how many were left out when the
// window has passed and such an entry comes again, when its slot is reused,
// or when the log is closed. So a peer that provokes the same failure again
// and again, or the same failure with one value changed each time, cannot
// fill the disk.

constexpr int kRepeatBurst = 10;
constexpr int kKindBurst = 50;
constexpr int64_t kRepeatWindowMs = 60000;
constexpr int kRepeatSlots = 64;

struct RepeatRec {
  uint64_t key = 0; // 0: a free slot
  int code = 0;
  std::string program, function, user;
  int64_t windowStartMs = 0;
  int written = 0;
  int suppressed = 0;
};

int64_t (*repeatClock)() = nullptr; // tests only

int64_t repeatNowMs() { return repeatClock != nullptr ? repeatClock() : monotonicMs(); }

// One table for identical entries, one for entries of one code and function.
RepeatRec *repeatTable(bool byKind) {
  static auto *same = new RepeatRec[kRepeatSlots]; // never destroyed
  static auto *kind = new RepeatRec[kRepeatSlots];
  return byKind ? kind : same;
}

uint64_t repeatKey(const char *function, const char *text, int code) {
  std::hash<std::string_view> h;
  uint64_t key = h(function != nullptr ? function : "");
  key = key * 1099511628211ull ^ h(text != nullptr ? text : "");
  key = key * 1099511628211ull ^ static_cast<uint32_t>(code);
  return key != 0 ? key : 1;
}

void writeEntryLocked(const char *program, const char *function, const char *user, const char *text,
                      int code);

// Writes the count of the entries left out in the slot's window, if any.
void reportSuppressed(RepeatRec &r, bool byKind, int64_t nowMs) {
  if (r.suppressed == 0)
    return;
  char text[240];
  const int64_t seconds = std::max<int64_t>(1, (nowMs - r.windowStartMs + 999) / 1000);
  if (byKind)
    std::snprintf(text, sizeof text,
                  "%d more entr%s of this code from this function came in %" PRId64
                  " s; those were not written, to keep the log from growing without bound.",
                  r.suppressed, r.suppressed == 1 ? "y" : "ies", seconds);
  else
    std::snprintf(text, sizeof text,
                  "The entry above came %d more time%s in %" PRId64
                  " s; those were not written, to keep the log from growing without bound.",
                  r.suppressed, r.suppressed == 1 ? "" : "s", seconds);
  r.suppressed = 0;
  writeEntryLocked(r.program.c_str(), r.function.c_str(), r.user.c_str(), text, r.code);
}

// The slot of |key| in its table, taken (the oldest one given up) when the key
// has none, with its window started again when it has passed.
RepeatRec &repeatSlot(bool byKind, uint64_t key, const char *program, const char *function,
                      const char *user, int code, int64_t now) {
  RepeatRec *table = repeatTable(byKind);
  RepeatRec *slot = nullptr;
  RepeatRec *oldest = &table[0];
  for (int i = 0; i < kRepeatSlots && slot == nullptr; ++i) {
    if (table[i].key == key)
      slot = &table[i];
    else if (table[i].key == 0 ||
             (oldest->key != 0 && table[i].windowStartMs < oldest->windowStartMs))
      oldest = &table[i];
  }
  if (slot == nullptr) {
    reportSuppressed(*oldest, byKind, now);
    slot = oldest;
    *slot = RepeatRec{};
    slot->key = key;
    slot->code = code;
    slot->program = program != nullptr ? program : "";
    slot->function = function != nullptr ? function : "";
    slot->user = user != nullptr ? user : "";
    slot->windowStartMs = now;
  } else if (now - slot->windowStartMs >= kRepeatWindowMs) {
    reportSuppressed(*slot, byKind, now);
    slot->windowStartMs = now;
    slot->written = 0;
  }
  return *slot;
}

// Whether this entry is to be written; counts it otherwise. An entry left out
// as a repeat does not count against its code and function. Call under the
// mutex.
bool admitRepeat(const char *program, const char *function, const char *user, const char *text,
                 int code) {
  const int64_t now = repeatNowMs();
  RepeatRec &same =
      repeatSlot(false, repeatKey(function, text, code), program, function, user, code, now);
  if (same.written >= kRepeatBurst) {
    ++same.suppressed;
    return false;
  }
  RepeatRec &kind =
      repeatSlot(true, repeatKey(function, nullptr, code), program, function, user, code, now);
  if (kind.written >= kKindBurst) {
    ++kind.suppressed;
    return false;
  }
  ++same.written;
  ++kind.written;
  return true;
}

// Writes the counts still pending and forgets every slot. Call under the mutex.
void flushRepeats() {
  int64_t now = repeatNowMs();
  for (bool byKind : {false, true}) {
    RepeatRec *table = repeatTable(byKind);
    for (int i = 0; i < kRepeatSlots; ++i) {
      if (table[i].key != 0 && streamState != LogStream::None)
        reportSuppressed(table[i], byKind, now);
      table[i] = RepeatRec{};
    }
  }
}

} // namespace

int getDebugMode() { return debugMode.load(std::memory_order_relaxed); }
void setDebugMode(int level) { debugMode.store(level, std::memory_order_relaxed); }

const char *getErrorLogPath() {
  std::lock_guard lock(errorLogMutex());
  if (streamState == LogStream::StderrChosen || streamState == LogStream::StderrOpenFailed)
    return "stderr";
  return logPath;
}

void setErrorLogRotationWaitForTest(int tries, int intervalMs) {
  rotationWaitTries.store(tries > 0 ? tries : kRotationWaitTries);
  rotationWaitMs.store(intervalMs > 0 ? intervalMs : kRotationWaitMs);
}

int initErrorLog(char *directory) {
  ErrnoKeeper keep;
  std::lock_guard lock(errorLogMutex());
  // Only a stream that initErrorLog chose counts as in place: an entry written
  // before it must not pin the whole run to standard error.
  if (streamState != LogStream::None && streamState != LogStream::StderrFallback)
    return 1;
  streamState = LogStream::None;
  std::memset(logPath, 0, sizeof logPath);
  if (directory == nullptr || directory[0] == '\0') {
    streamState = LogStream::StderrChosen;
    return 1;
  }
  // Not stripTrailingSlashes: text.cpp logs through this file.
  for (size_t n = std::strlen(directory); n > 0 && directory[n - 1] == '/';)
    directory[--n] = '\0';
  std::snprintf(logPath, sizeof logPath, "%.1024s/%s", directory, kLogFileName);
  openErrorLog();
  return streamState != LogStream::None ? 1 : 0;
}

void writeErrorLogHeader() {
  ErrnoKeeper keep;
  std::lock_guard lock(errorLogMutex());
  if (streamState == LogStream::None)
    return;
  char header[512];
  int n = std::snprintf(header, sizeof header, "\n%s\n\nLog file created on %s\n", kSeparator,
                        getCtimeText());
  emit(header, static_cast<size_t>(n));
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
  std::call_once(once, [] { getCurrentUserName(name, sizeof name); });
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

namespace {

void writeEntryLocked(const char *program, const char *function, const char *user, const char *text,
                      int code) {
  char entry[kEntrySize];
  formatErrorLogEntry(program, function, user, text, code, entry, sizeof entry);
  char block[kEntrySize + 96];
  int n = std::snprintf(block, sizeof block, "\n%s\n%s\n\n", kSeparator, entry);
  emit(block, std::min(static_cast<size_t>(n), sizeof block - 1));
}

} // namespace

void setErrorLogClockForTest(int64_t (*nowMs)()) {
  std::lock_guard lock(errorLogMutex());
  repeatClock = nowMs;
}

void setErrorLogNoticeSinkForTest(void (*sink)(const char *text)) {
  std::lock_guard lock(errorLogMutex());
  systemLogNoticeSink = sink;
}

namespace {

void writeErrorLogLimited(const char *program, const char *function, const char *user,
                          const char *text, int code, bool limited) {
  ErrnoKeeper keep;
  std::lock_guard lock(errorLogMutex());
  if (streamState == LogStream::None) {
    streamState = LogStream::StderrFallback;
    char notice[1200];
    int n = std::snprintf(
        notice, sizeof notice,
        "From Program:  %.1024s\nError:  Error logging facility has not been initialised!!\n",
        program != nullptr ? program : "");
    writeStderr(notice, std::min(static_cast<size_t>(n), sizeof notice - 1));
  }
  if (!limited || admitRepeat(program, function, user, text, code))
    writeEntryLocked(program, function, user, text, code);
}

} // namespace

void writeErrorLog(const char *program, const char *function, const char *user, const char *text,
                   int code) {
  writeErrorLogLimited(program, function, user, text, code, true);
}

void flushErrorLog() {
  ErrnoKeeper keep;
  std::lock_guard lock(errorLogMutex());
  if (streamState == LogStream::File && errorLogFile != nullptr)
    std::fflush(errorLogFile);
}

FILE *getErrorLogFile() {
  std::lock_guard lock(errorLogMutex());
  if (streamState == LogStream::File)
    return errorLogFile;
  return onStderr() ? stderr : nullptr;
}

void closeErrorLog() {
  ErrnoKeeper keep;
  std::lock_guard lock(errorLogMutex());
  flushRepeats();
  closeStream();
  logWriteFailing = false;
}

int rotateLogFileNames(const char *base) {
  ErrnoKeeper keep;
  if (base == nullptr)
    return 0;
  std::lock_guard lock(errorLogMutex());
  auto suffixed = [&](int n) { return std::string(base) + "." + std::to_string(n); };
  // An existing name counts as taken even when it cannot be read: renaming
  // onto it would silently destroy that old log.
  int freeSlot = 0;
  for (int n = 1; n <= 1022; ++n) {
    if (!pathExists(suffixed(n))) {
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
  // The wait for another process's rotation is made without the mutex:
  // threads that log meanwhile write on to the file still open.
  int waited = -1;
  if (waitForRotatedFile != 0 && shiftNames == 0) {
    std::string rotated;
    {
      std::lock_guard lock(errorLogMutex());
      if (streamState == LogStream::None || streamState == LogStream::StderrFallback)
        return 0;
      if (streamState == LogStream::StderrChosen)
        return 1;
      rotated = std::string(logPath) + ".1";
    }
    waited = 0;
    const int tries = rotationWaitTries.load();
    const int pauseMs = rotationWaitMs.load();
    for (int i = 0; i < tries; ++i) {
      if (pathExists(rotated)) {
        waited = 1;
        break;
      }
      sleepMs(pauseMs);
    }
  }
  std::lock_guard lock(errorLogMutex());
  if (streamState == LogStream::None || streamState == LogStream::StderrFallback)
    return 0;
  // A log put on standard error on purpose has no file to cycle.
  if (streamState == LogStream::StderrChosen)
    return 1;
  // From here the log is the file, or standard error after a failed open of
  // it; in both cases the cycle ends by opening the file again.
  closeStream();
  int result = 1;
  if (shiftNames != 0 && pathExists(logPath))
    result = rotateLogFileNames(logPath);
  if (waitForRotatedFile != 0)
    result = waited != -1 ? waited : (pathExists(std::string(logPath) + ".1") ? 1 : 0);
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

void logMessageUnlimited(const char *function, int code, const char *fmt, ...) {
  ErrnoKeeper keep;
  char text[kEntrySize];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  writeErrorLogLimited(getProgramPathName(), function, getLogUserName(), text, code, false);
}

namespace {
std::atomic<const char *> programName{nullptr};
} // namespace

void setProgramName(const char *path) { programName.store(path, std::memory_order_relaxed); }
const char *getProgramName() { return programName.load(std::memory_order_relaxed); }
const char *getProgramPathName() {
  const char *name = getProgramName();
  return name != nullptr ? name : "";
}
