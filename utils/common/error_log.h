// utils/common/error_log.h — the shared error log "Tolvasen.log".
//
// Owns: the process's log stream, its path, and errorLogMutex (recursive,
// process-wide, never destroyed). Every entry is one block written with one
// formatted write and a flush, so processes sharing the file never tear each
// other's entries:
//
//   \n
//   ############################################################################\n
//   Message added by : <user> on <ctime text>       (or "Message added on : ...")
//   From program:  <program> (<pid>)\n               (or the name for the code)
//   Error|Message <code>:<function>:<text>\n
//   \n\n
//
// Lines 3 to 5 together are cut at 1023 characters. errno is preserved by every
// call here, so callers may log errno after another log call. Entries bound
// for standard error are written with write(2) on descriptor 2, so a stderr
// stream that the exit path has already closed is never touched.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <ctime>

/// Opens "<dir>/Tolvasen.log" (trailing '/' removed in place); a NULL or empty
/// directory puts the log on standard error. Returns 1 when a stream is in
/// place afterwards, else 0. A stream that initErrorLog itself chose stays.
int initErrorLog(char *directory);
/// Writes the new-file header under the mutex; nothing when no stream is open.
void writeErrorLogHeader();
/// Appends one entry block. An empty program name takes the name for the code;
/// an empty or null user gives the "Message added on : " form. An entry that
/// repeats an earlier one (same code, function and text) is written at most
/// 10 times a minute, and the entries of one code and function, whatever their
/// texts, at most 50 times a minute; one entry then says how many were left
/// out (written when such an entry comes again after the minute, when its
/// place in the table of 64 recent kinds is taken, or at closeErrorLog). A
/// file that refuses an entry (a full disk) is said once on standard error
/// when that leads anywhere but /dev/null, else in the system log; again only
/// after a write has succeeded.
void writeErrorLog(const char *program, const char *function, const char *user, const char *text,
                   int code);
/// Builds lines 3 to 5 of an entry into `out` (at most outSize - 1 characters,
/// so a 1024-byte buffer cuts the entry at 1023).
void formatErrorLogEntry(const char *program, const char *function, const char *user,
                         const char *text, int code, char *out, size_t outSize);
/// Copies the owning program's name for |code| into buffer (>= 256 bytes).
/// Returns 1, or 0 for a null buffer.
int getProgramNameForCode(int code, char *buffer);
/// ctime text of now in a process-wide buffer (call under errorLogMutex only).
const char *getCtimeText();
/// Reentrant ctime text of |t| into buffer (at least 26 bytes); returns buffer.
char *ctimeText(time_t t, char *buffer);
/// Login name of the real user, copied once per run.
const char *getLogUserName();
void flushErrorLog();
/// The current stream (null when none is open).
FILE *getErrorLogFile();
/// Writes the counts of left-out repeats, then flushes and closes the stream;
/// later entries go to standard error. Standard error itself is never closed.
void closeErrorLog();
/// Closes, optionally shifts the names (".1" and up) or waits up to 10 s for
/// "<log>.1" to appear, then reopens (also after an earlier failed open).
/// Returns 1 on success, 0 otherwise; 0 when no log was opened; 1 without
/// doing anything when the log was put on standard error on purpose.
int cycleErrorLog(int shiftNames, int waitForRotatedFile);
/// Renames base.(N-1)->base.N ... base->base.1 for the first free N <= 1022.
/// Returns 1 when shifted, 0 when all 1022 exist or a rename failed.
int rotateLogFileNames(const char *base);
/// The full path of the log ("stderr" while the log is on standard error).
const char *getErrorLogPath();
/// Shrinks the wait of cycleErrorLog for "<log>.1" (tests only): tries and
/// the pause between them. Values <= 0 restore 2000 tries of 5 ms.
void setErrorLogRotationWaitForTest(int tries, int intervalMs);
/// Replaces the monotonic clock of the repeat limit (tests only; null restores).
void setErrorLogClockForTest(int64_t (*nowMs)());
/// Takes the unwritable-log notice in place of the system log (tests only).
void setErrorLogNoticeSinkForTest(void (*sink)(const char *text));

/// Runtime-style entry: program path as invoked, real user's login name,
/// printf-formatted text. Always writes; the caller tests the debug level.
void logMessage(const char *function, int code, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void logMessageV(const char *function, int code, const char *fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));
/// The same, never left out by the limits on repeated entries nor counted
/// against them: for entries whose writer bounds their rate itself and
/// whose every one counts (a sum of lost notices gathered over seconds, an
/// account written once at the end).
void logMessageUnlimited(const char *function, int code, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

/// The process-wide trace level (relaxed atomic underneath).
int getDebugMode();
void setDebugMode(int level);

#define LOG_ERROR(code, ...) logMessage(__func__, (code), __VA_ARGS__)
#define LOG_TRACE(level, code, ...)                                                                \
  do {                                                                                             \
    if (getDebugMode() > (level))                                                                  \
      logMessage(__func__, (code), __VA_ARGS__);                                                   \
  } while (0)

/// The program's own path as invoked; the pointer is kept, not copied.
void setProgramName(const char *path);
const char *getProgramName();
/// The program name for log entries: the path as invoked, or "" when unset.
const char *getProgramPathName();
