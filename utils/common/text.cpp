// utils/common/text.cpp — see text.h.
#include "utils/common/text.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <regex.h>
#include <strings.h>

#include "utils/common/char_class.h"
#include "utils/common/error_log.h"
#include "utils/common/memory.h"
#include "utils/common/msg_codes.h"

namespace {
// Only space and TAB count as blanks here; newlines and other whitespace do not.
bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Writes text into path (size bytes, at most size - 1 characters).
int replacePath(char *path, int size, const char *text) {
  // A zero or negative size leaves path untouched and reports failure.
  if (size <= 0)
    return 0;
  copyText(std::span<char>(path, static_cast<size_t>(size)), text);
  return 1;
}
} // namespace

void copyText(std::span<char> dst, std::string_view src) noexcept {
  if (dst.empty())
    return;
  // The whole span is zeroed first, so every byte after the copy is NUL. Example: a 4-byte dst
  // given "abcdef" becomes "abc" and a NUL.
  std::memset(dst.data(), 0, dst.size());
  size_t n = std::min(src.size(), dst.size() - 1);
  if (n > 0) // an empty view may carry a null pointer
    std::memcpy(dst.data(), src.data(), n);
}

size_t safeStrlen(const char *text) { return text == nullptr ? 0 : std::strlen(text); }

char *safeStrncpy(char *dst, const char *src, int n) {
  if (dst == nullptr)
    return nullptr;
  if (n < 0)
    n = 0;
  // strnlen stops at n, so src need not be terminated within n bytes. dst[n] is written even when
  // len < n, so dst must hold n + 1 bytes.
  size_t len = src == nullptr ? 0 : strnlen(src, static_cast<size_t>(n));
  if (len > 0)
    std::memcpy(dst, src, len);
  dst[len] = '\0';
  dst[n] = '\0';
  return dst;
}

char *safeStrcat(char *dst, const char *src, int limit) {
  if (dst == nullptr || src == nullptr || limit < 0)
    return dst;
  // Example: limit 5, dst "abc", src "xyz". Here have is 3 and add is strnlen(src, 2) = 2, giving
  // "abcxy".
  size_t have = strnlen(dst, static_cast<size_t>(limit));
  if (have >= static_cast<size_t>(limit))
    return dst;
  size_t add = strnlen(src, static_cast<size_t>(limit) - have);
  std::memcpy(dst + have, src, add);
  dst[have + add] = '\0';
  return dst;
}

char *strDupLen(const char *text, size_t length) {
  if (text == nullptr)
    return nullptr;
  // The block comes zero-filled, so the terminator is already in place. For text "ab" and length
  // 5, the copy is "ab" followed by four NULs.
  auto *copy = static_cast<char *>(connMallocZero(length + 1));
  std::memcpy(copy, text, strnlen(text, length));
  return copy;
}

char *strDup(const char *text) {
  if (text == nullptr)
    return nullptr;
  return strDupLen(text, std::strlen(text));
}

char *strToUpper(char *text) {
  // The unsigned char cast keeps bytes above 127 from reaching toupper as negative values.
  for (char *p = text; p != nullptr && *p != '\0'; ++p)
    *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
  return text;
}

char *strToLower(char *text) {
  for (char *p = text; p != nullptr && *p != '\0'; ++p)
    *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
  return text;
}

char *fillChars(char *buffer, char ch, int n) {
  if (buffer == nullptr)
    return nullptr;
  if (n < 0)
    n = 0;
  std::memset(buffer, ch, static_cast<size_t>(n));
  buffer[n] = '\0';
  return buffer;
}

char *centerString(char *buffer, const char *text, int width, char fill) {
  if (buffer == nullptr || text == nullptr)
    return nullptr;
  if (width < 0)
    width = 0;
  fillChars(buffer, fill, width);
  size_t len = std::min(std::strlen(text), static_cast<size_t>(width));
  // Example: width 7 and "abc" give start (7 - 3) / 2 = 2, so fill '.' yields "..abc..". With an
  // odd remainder the extra fill goes to the right.
  size_t start = (static_cast<size_t>(width) - len) / 2;
  std::memcpy(buffer + start, text, len);
  return buffer;
}

char *insertChars(char *text, size_t size, char fill, int position, int n) {
  if (text == nullptr || position < 0 || n < 0)
    return nullptr;
  size_t len = std::strlen(text);
  auto pos = static_cast<size_t>(position);
  auto count = static_cast<size_t>(n);
  // The final text plus its terminator must fit in size. A position equal to the length appends at
  // the end.
  if (pos > len || len + count + 1 > size)
    return nullptr;
  // memmove is used because source and destination overlap; the tail, including its terminator,
  // moves right by count.
  std::memmove(text + pos + count, text + pos, len - pos + 1);
  std::memset(text + pos, fill, count);
  return text;
}

int deleteChars(char *text, int position, int n) {
  if (text == nullptr || position < 0)
    return 0;
  size_t len = std::strlen(text);
  auto pos = static_cast<size_t>(position);
  if (pos >= len)
    return 0;
  // A negative n deletes nothing yet still returns 1. count is capped at what remains, so "abcdef"
  // with position 4 and n 10 leaves "abcd".
  size_t count = n < 0 ? 0 : std::min(static_cast<size_t>(n), len - pos);
  std::memmove(text + pos, text + pos + count, len - pos - count + 1);
  return 1;
}

char *replaceChar(char *text, char from, char to) {
  for (char *p = text; p != nullptr && *p != '\0'; ++p)
    if (*p == from)
      *p = to;
  return text;
}

const char *findString(const char *needle, const char *haystack) {
  // strstr would match an empty needle at the start of the haystack; here that case gives NULL
  // instead.
  if (needle == nullptr || haystack == nullptr || *needle == '\0' || *haystack == '\0')
    return nullptr;
  return std::strstr(haystack, needle);
}

const char *skipBlanks(const char *text) {
  if (text == nullptr)
    return nullptr;
  while (isBlank(*text))
    ++text;
  return text;
}

char *trimTrailingBlanks(char *text, int length) {
  if (text == nullptr || length <= 0)
    return text;
  int i = length - 1;
  // Trimming happens only when the last byte is a blank or NUL. "ab  \0" with length 5 becomes
  // "ab", while "a b" with length 3 is left as it is.
  if (text[i] != '\0' && !isBlank(text[i]))
    return text;
  while (i >= 0 && (text[i] == '\0' || isBlank(text[i])))
    text[i--] = '\0';
  return text;
}

const char *getTokenUntil(char *out, const char *text, int max, const char *separators) {
  if (out == nullptr || text == nullptr || max <= 0)
    return nullptr;
  out[0] = '\0';
  const char *p = skipBlanks(text);
  if (*p == '\0')
    return nullptr;
  const char *end = p;
  // With NULL separators the token runs to the end of the text. A separator is not consumed: the
  // return points at it, and blanks just before it stay in the token.
  while (*end != '\0' && (separators == nullptr || std::strchr(separators, *end) == nullptr))
    ++end;
  auto len = static_cast<size_t>(end - p);
  // A token longer than max gives NULL, and out stays empty.
  if (len > static_cast<size_t>(max))
    return nullptr;
  std::memcpy(out, p, len);
  out[len] = '\0';
  return end;
}

void stripTrailingSlashes(char *path) {
  if (path == nullptr)
    return;
  size_t n = std::strlen(path);
  while (n > 0 && path[n - 1] == '/')
    path[--n] = '\0';
}

const char *getBaseName(const char *path) {
  if (path == nullptr)
    return nullptr;
  const char *slash = std::strrchr(path, '/');
  return slash == nullptr ? path : slash + 1;
}

char *getDirName(const char *path, char *out, size_t outSize) {
  if (path == nullptr || out == nullptr || outSize == 0)
    return nullptr;
  const char *slash = std::strrchr(path, '/');
  size_t len = slash == nullptr ? std::strlen(path) : static_cast<size_t>(slash - path);
  // "/usr" gives "/" rather than an empty text; "a/b" gives "a".
  if (slash == path)
    len = 1; // the root directory keeps its '/'
  if (len >= outSize)
    return nullptr;
  std::memcpy(out, path, len);
  out[len] = '\0';
  return out;
}

char *skipFirstPathComponent(const char *path, char *out, size_t outSize) {
  if (path == nullptr || out == nullptr || outSize == 0)
    return nullptr;
  const char *p = path[0] == '/' ? path + 1 : path;
  const char *slash = std::strchr(p, '/');
  // Example: "/a/b/c" gives "b/c". "/a" has no later slash, so "a" is copied whole.
  const char *rest = slash == nullptr ? p : slash + 1;
  if (std::strlen(rest) >= outSize)
    return nullptr;
  std::strcpy(out, rest);
  return out;
}

const char *stripDevPrefix(const char *name) {
  if (name == nullptr)
    return nullptr;
  return std::strncmp(name, "/dev/", 5) == 0 ? name + 5 : name;
}

char *addDevPrefix(const char *name, char *out, int size) {
  if (name == nullptr || out == nullptr || size <= 0)
    return out;
  std::span<char> dst(out, static_cast<size_t>(size));
  if (std::strncmp(name, "/dev/", 5) == 0) {
    copyText(dst, name);
  } else {
    char work[1024];
    // The joined "/dev/" and name is first bounded by the 1024-byte work buffer, then cut to size
    // - 1 by copyText.
    std::snprintf(work, sizeof work, "/dev/%s", name);
    copyText(dst, work);
  }
  return out;
}

char *makePathFromEnv(const char *variable, const char *defaultDir, const char *fileName,
                      char *out) {
  if (out == nullptr)
    return nullptr;
  // All kEnvPathSize bytes are cleared, so out must be at least that large.
  std::memset(out, 0, kEnvPathSize);
  const char *dir = nullptr;
  if (variable != nullptr) {
    int error = 0;
    // error is not examined; any failure or empty value falls back to defaultDir.
    const char *value = getValidatedEnvPath(variable, &error);
    if (value != nullptr && value[0] != '\0')
      dir = value;
  }
  if (dir == nullptr)
    dir = defaultDir != nullptr ? defaultDir : "";
  const char *name = fileName != nullptr ? fileName : "";
  size_t dirLen = std::strlen(dir);
  bool needSlash = dirLen == 0 || dir[dirLen - 1] != '/';
  constexpr size_t kMax = kEnvPathSize - 1;
  // When the directory does not fit, the result becomes "/" plus the name, a path from the root;
  // snprintf still cuts a name that alone is too long.
  if (dirLen >= kMax || dirLen + (needSlash ? 1 : 0) + std::strlen(name) > kMax) {
    dir = "";
    dirLen = 0;
    needSlash = true;
  }
  std::snprintf(out, kEnvPathSize, "%s%s%s", dir, needSlash ? "/" : "", name);
  return out;
}

int escapeBlanks(char *text, int size) {
  if (text == nullptr || size <= 0)
    return 0;
  size_t len = std::strlen(text);
  size_t spaces = static_cast<size_t>(std::count(text, text + len, ' '));
  size_t result = len + spaces;
  if (result > 510 || result >= static_cast<size_t>(size) - 1)
    return 0;
  text[result] = '\0';
  // Walk backwards so each byte moves once.
  for (size_t from = len, to = result; from > 0;) {
    char c = text[--from];
    text[--to] = c;
    if (c == ' ')
      text[--to] = '\\';
  }
  return 1;
}

int unixPathToDrivePath(char *path, int size, const char *prefix) {
  if (path == nullptr || size <= 0)
    return 0;
  // A path already in "X:" form is left as it is and counted as success.
  if (std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':')
    return 1;
  if (path[0] != '/')
    return 0;
  char prefixPath[512];
  std::snprintf(prefixPath, sizeof prefixPath, "/%s", prefix != nullptr ? prefix : "");
  size_t plen = std::strlen(prefixPath);
  size_t letterAt = 1;
  if (plen > 1) {
    // Only a path under the prefix directory itself ("/pfx/..."), not one
    // that merely starts with the same letters ("/pfxfoo/...").
    if (strncasecmp(path, prefixPath, plen) != 0 || path[plen] != '/')
      return 0;
    // letterAt is the index of the drive letter, just after "/pfx/".
    letterAt = plen + 1;
  }
  char letter = path[letterAt];
  char after = letter == '\0' ? '\0' : path[letterAt + 1];
  // The letter must be followed by '/' or the end. "/pfx/c" becomes "c:\", while "/pfx/cd/x" is
  // rejected.
  if (!std::isalpha(static_cast<unsigned char>(letter)) || (after != '/' && after != '\0'))
    return 0;
  char result[1024];
  const char *rest = after == '\0' ? "" : path + letterAt + 2;
  std::snprintf(result, sizeof result, "%c:\\%s", letter, rest);
  // Every remaining '/' in the rest becomes '\', so "/pfx/c/a/b" becomes "c:\a\b".
  replaceChar(result, '/', '\\');
  return replacePath(path, size, result);
}

int drivePathToUnixPath(char *path, int size, const char *prefix) {
  if (path == nullptr || size <= 0)
    return 0;
  char prefixPath[512];
  std::snprintf(prefixPath, sizeof prefixPath, "/%s", prefix != nullptr ? prefix : "");
  size_t plen = std::strlen(prefixPath);
  // A path that already starts with the prefix, compared without case, counts as converted and is
  // left untouched.
  if (plen > 1 && strncasecmp(path, prefixPath, plen) == 0)
    return 1;
  char work[1024];
  if (std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':') {
    // Skips "X:" and one separator. With prefix "pfx", "c:\a\b" becomes "/pfx/c/a\b", and the
    // replace below gives "/pfx/c/a/b". An empty prefix gives "/c/a/b".
    const char *rest = std::strlen(path) > 3 ? path + 3 : "";
    std::snprintf(work, sizeof work, "%s%s%c/%s", prefixPath, plen >= 2 ? "/" : "",
                  std::tolower(static_cast<unsigned char>(path[0])), rest);
  } else {
    std::snprintf(work, sizeof work, "%s", path);
  }
  replaceChar(work, '\\', '/');
  if (work[0] == '\0')
    return 0;
  return replacePath(path, size, work);
}

const char *intToText(int number) {
  // The buffer is per thread, so another thread cannot overwrite the result, but the next call in
  // the same thread does.
  thread_local char buffer[100];
  std::snprintf(buffer, sizeof buffer, "%d", number);
  return buffer;
}

void swapInts(int *a, int *b) {
  if (a == nullptr || b == nullptr)
    return;
  std::swap(*a, *b);
}

int unixSimpleRegexMatch(const char *pattern, const char *text) {
  if (pattern == nullptr || text == nullptr)
    return 0;
  regex_t re;
  // REG_NOSUB asks only whether the text matches; no match positions are recorded.
  int rc = ::regcomp(&re, pattern, REG_EXTENDED | REG_NOSUB);
  if (rc != 0) {
    char error[512];
    ::regerror(rc, &re, error, sizeof error);
    writeErrorLog(getProgramPathName(), "unixSimpleRegexMatch", getLogUserName(), error,
                  MSG_REGEX_COMPILE_FAILED);
    return 0;
  }
  rc = ::regexec(&re, text, 0, nullptr, 0);
  // regexec gives 0 for a match and REG_NOMATCH for none. Any other code is logged and also counts
  // as no match.
  if (rc != 0 && rc != REG_NOMATCH) {
    char error[512];
    ::regerror(rc, &re, error, sizeof error);
    writeErrorLog(getProgramPathName(), "unixSimpleRegexMatch", getLogUserName(), error,
                  MSG_REGEX_MATCH_FAILED);
  }
  ::regfree(&re);
  return rc == 0 ? 1 : 0;
}

int matchSimpleRegex(const char *pattern, const char *text) {
  // Same result as unixSimpleRegexMatch, including its error logging.
  return unixSimpleRegexMatch(pattern, text);
}
