// utils/common/text.h — the runtime's text and path helpers.
//
// Owns: nothing global (intToText uses a per-thread buffer). Texts are
// NUL-terminated byte strings in caller buffers. Nothing here allocates except
// strDupLen/strDup (free with connFree) and the drive-path converters, which
// free what they take. Every function tolerates NULL where its comment says so
// and never writes past the size it is given.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

/// Clears dst over its whole size and copies at most dst.size() - 1 bytes of
/// src, so the result is always terminated. Nothing for an empty span.
void copyText(std::span<char> dst, std::string_view src) noexcept;

/// strlen that gives 0 for NULL.
size_t safeStrlen(const char *text);
/// Copies at most n characters (negative n counts as 0) and terminates at
/// dst[n]: dst holds n + 1 bytes. NULL src copies nothing.
char *safeStrncpy(char *dst, const char *src, int n);
/// Appends src so the whole text has at most limit characters (dst holds
/// limit + 1 bytes); nothing when dst already holds limit characters or more.
char *safeStrcat(char *dst, const char *src, int limit);
/// New block of length + 1 bytes holding at most length characters of text;
/// NULL for a NULL text. Free with connFree.
char *strDupLen(const char *text, size_t length);
/// strDupLen over the whole text; NULL for NULL.
char *strDup(const char *text);

/// In-place case changes through the current locale; NULL is returned as is.
char *strToUpper(char *text);
char *strToLower(char *text);
/// n copies of ch and a terminator (only the terminator for n <= 0).
char *fillChars(char *buffer, char ch, int n);
/// buffer := width fill characters and a terminator, with text copied in at
/// (width - length) / 2 (at least 0); a text wider than width is cut to it.
/// buffer holds width + 1 bytes. NULL when buffer or text is NULL.
char *centerString(char *buffer, const char *text, int width, char fill);
/// Inserts n copies of fill at position, moving the rest on. The buffer holds
/// size bytes; NULL (and no change) for a negative position or n, a position
/// past the end of the text, or a result that would not fit.
char *insertChars(char *text, size_t size, char fill, int position, int n);
/// Removes n characters at position (fewer at the end). Returns 0 and changes
/// nothing when position is negative or not inside the text, else 1.
int deleteChars(char *text, int position, int n);
/// Replaces every byte equal to from with to.
char *replaceChar(char *text, char from, char to);

/// First position of needle in haystack; NULL for NULL or empty arguments.
const char *findString(const char *needle, const char *haystack);
/// First character that is not a space or TAB; NULL for NULL.
const char *skipBlanks(const char *text);
/// When text[length - 1] is a blank or a terminator, clears it and every blank
/// or terminator before it back to the start.
char *trimTrailingBlanks(char *text, int length);
/// Skips blanks, copies up to the first separator byte or the end into out
/// (max + 1 bytes) and returns the position of the stopping byte. NULL when out
/// or text is NULL, max <= 0, nothing but blanks remains, or the token is
/// longer than max characters.
const char *getTokenUntil(char *out, const char *text, int max, const char *separators);

/// Removes every trailing '/' in place ("///" becomes empty).
void stripTrailingSlashes(char *path);
/// The part after the last '/'; NULL for NULL.
const char *getBaseName(const char *path);
/// Copies path into out (outSize bytes) cut at its last '/' ("/" when that is
/// the first character, the whole path without one). NULL for NULL arguments
/// or a path that does not fit.
char *getDirName(const char *path, char *out, size_t outSize);
/// Skips one leading '/', then copies what follows the next '/' (the whole
/// rest without one) into out. NULL for NULL arguments or a result too long.
char *skipFirstPathComponent(const char *path, char *out, size_t outSize);
/// Skips a leading "/dev/".
const char *stripDevPrefix(const char *name);
/// out := name with a "/dev/" prefix (added when missing), at most size - 1
/// characters. Nothing for a NULL name or size <= 0.
char *addDevPrefix(const char *name, char *out, int size);

/// Longest path makePathFromEnv builds; out holds kEnvPathSize bytes.
constexpr size_t kEnvPathSize = 272;
/// out := directory, '/' (unless it ends with one) and fileName. The directory
/// is the variable's value when it is set, passes the path class and is
/// non-empty, else defaultDir; a directory that would not fit with the name
/// becomes empty.
char *makePathFromEnv(const char *variable, const char *defaultDir, const char *fileName,
                      char *out);
/// Puts a backslash before every space, in place. 0 and no change when the
/// result would exceed 510 characters or reach size - 1.
int escapeBlanks(char *text, int size);
/// "/<prefix>/c/a/b" becomes "c:\a\b". 1 on success or for a path that already
/// is a drive path; 0 and no change for anything else.
int unixPathToDrivePath(char *path, int size, const char *prefix);
/// "c:\a\b" becomes "/<prefix>/c/a/b"; other paths only get '\' turned into
/// '/'. 1 on success, 0 for an empty result or NULL arguments.
int drivePathToUnixPath(char *path, int size, const char *prefix);

/// The number as "%d" in a per-thread buffer (the next call overwrites it).
const char *intToText(int number);
/// Exchanges two integers; nothing when either is NULL.
void swapInts(int *a, int *b);

/// Extended POSIX match of pattern anywhere in text. 1 on a match, else 0. A
/// pattern that does not compile logs -10034, a failing match -10035.
int unixSimpleRegexMatch(const char *pattern, const char *text);
int matchSimpleRegex(const char *pattern, const char *text);
