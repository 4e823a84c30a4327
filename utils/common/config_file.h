// utils/common/config_file.h — the configuration file handler: the one
// key=value file of the process, its lookups and its single-entry rewrites.
//
// Owns: the file name, the read-only stream, the remembered identity (device
// and inode) of the open file, the owner given to rewritten files, and
// configMutex, which every public operation here holds for its whole run, so
// lookups and rewrites from different threads never interleave on the shared
// stream. configMutex comes after every connector lock and before
// errorLogMutex; nothing here calls out while holding it except the log.
//
// The file format:
//   - a line is read in pieces of at most 1023 bytes; one trailing LF is
//     dropped. The pieces after the first of a longer line are never taken as
//     entries (they are the rest of a value or comment, not a new line);
//   - blanks (space, TAB) at the start are skipped; an empty line or one whose
//     first non-blank byte is '#' is a comment;
//   - key: up to the first space, TAB, '#' or '='; then blanks, then '=';
//   - value: after '=' and blanks, up to the first '#' or TAB or the end of
//     the line. Blanks after the value (before a '#') and a CR before the LF
//     belong to it. An empty value counts as absent;
//   - a control byte is part of the key or value it stands in (the writer
//     refuses to write one); opening the file logs nothing;
//   - keys match without regard to case; the first entry with a non-empty
//     value wins. Setting K of section S has the key "S/K".
//   - integers: the value's leading decimal number (strtol); no digits read 0
//     and still count as found; 2147483648 to 4294967295 read as the int of
//     the same 32 bits; a number that does not fit in 32 bits is refused.
//   - yes/no: exactly "YES"/"ON" read 1 and "NO"/"OFF" read 0; anything else
//     counts as not found.
// A lookup writes the caller's buffer or integer only when the key is found.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

/// Size of a line buffer: a piece of a line is at most 1023 bytes.
constexpr size_t kConfigLineSize = 1024;

// ---- loading and lifecycle -------------------------------------------------

/// Loads the file that getConfigFilePath names, without the security check.
/// 0 on success; -2 (logged -10014) for an empty path; -3 (logged -10016)
/// when it cannot be opened; -1 (logged -10015) when the check refused it.
int initConfigHandler();
/// Names the file and opens it. 0, or -1 when requireSecure is set and the
/// file is not secure, or -2 when it cannot be opened.
int loadConfigFile(const char *path, int requireSecure);
void setConfigFileName(const char *path);
/// The file name ("" when none).
std::string getConfigFileName();
/// Opens the named file read-only when no stream is open. 1 when a stream is
/// open afterwards, else 0.
int openConfigFile();
/// Closes the stream (the name stays).
void closeConfigFile();
/// The exit path's close.
void closeConfigFileWrap();
/// Reopens the stream when the file at the name is another file than the
/// open one (replaced, deleted, or not open before).
void reopenConfigFileIfChanged();

// ---- lookups through the handler's stream ------------------------------------

/// 1 and the value (upper-cased when upperCase) into buffer when found, else
/// 0 with the buffer untouched. A size of 0 returns 0.
int getConfigStringValue(const char *key, char *buffer, size_t size, int upperCase);
int getConfigIntValue(const char *key, int *value);
int getConfigBoolValue(const char *key, int *value);

// ---- lookups on any stream (no lock, no reopen; the caller owns the stream) --

/// The lookup under all readers: rewinds the stream and scans it. On a match
/// clears size bytes of buffer, copies at most size - 1 characters and
/// returns 1; else 0 with the buffer untouched.
int findConfigValue(FILE *stream, const char *key, char *buffer, size_t size);
int getConfigFileString(FILE *stream, const char *key, char *buffer, size_t size, int upperCase);
int getConfigFileInt(FILE *stream, const char *key, int *value);
int getConfigFileBool(FILE *stream, const char *key, int *value);

// ---- rewriting one entry ------------------------------------------------------

/// Replaces the first line whose key equals key exactly (case counts), or
/// appends "key=text" when none does. The file is rewritten into a temporary
/// file in its own directory and renamed into place, so it is never missing
/// or half-written; it then has mode 0644 and the handler's owner (when the
/// process may give it). Refuses a key or text with a line break or a control
/// byte, and a line longer than 1023 bytes. 1 on success, else 0 with the
/// file as it was.
int setConfigValue(const char *key, const char *text);
int setConfigIntValue(const char *key, int number);
/// Writes "YES" or "NO".
int setConfigBool(const char *key, int flag);
/// The same without the replaced-file test; stream must be the handler's.
int setConfigFileValue(FILE *stream, const char *key, const char *text);
int setConfigFileIntIn(FILE *stream, const char *key, int number);
int setConfigFileBoolIn(FILE *stream, const char *key, int flag);
/// The handler's stream, for the stream-level writers and tests (null when
/// none). Use it only through the functions here.
FILE *getConfigFileHandle();

// ---- owner of rewritten files ---------------------------------------------------

void setConfigFileOwnerUid(uid_t uid);
void setConfigFileOwnerGid(gid_t gid);
uid_t getConfigFileOwnerUid();
gid_t getConfigFileOwnerGid();
/// Takes the uid of the named user; an unknown or empty name changes nothing.
void setConfigFileOwnerByName(const char *userName);
/// Takes the gid of the named group; an unknown or empty name changes nothing.
void setConfigFileGroupByName(const char *groupName);

// ---- line operations --------------------------------------------------------

/// Reads one piece of a line (at most 1023 bytes) into buffer (1024 bytes),
/// drops one trailing LF and returns its first non-blank byte; null at the end.
const char *readConfigLine(FILE *stream, char *buffer);
/// readConfigLine until a line that is neither empty nor a comment.
const char *readNextConfigLine(FILE *stream, char *buffer);
/// Clears keyBuffer (1024 bytes) and copies the line's key into it. Returns
/// the position of the byte that ended the key, or null for a blank line.
const char *getConfigLineKey(const char *line, char *keyBuffer);
/// 1 when the text's last backslash is followed only by blanks, else 0.
int endsWithBackslash(const char *text);

// ---- security check ---------------------------------------------------------

/// 1 when the file and its directory are no symbolic links, belong to the
/// owner uid, and cannot be written by group or others; else 0.
int isConfigFileSecure();
/// 0 for a regular file that neither group nor others may write, else -1.
int isSecureFileStat(const struct stat *record);
/// 0 for a directory that neither group nor others may write, else -1.
int isSecureDirStat(const struct stat *record);
