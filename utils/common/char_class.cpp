// utils/common/char_class.cpp — see char_class.h.
#include "utils/common/char_class.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "utils/common/error_log.h"
#include "utils/common/memory.h"
#include "utils/common/msg_codes.h"
#include "utils/common/text.h"

// The '-' after ')' stays plain because ')' is no letter or digit, while the path string escapes
// it; either way '-' is marked.
const char kTextClass[] = "[\\\\\\133\\135a-zA-Z0-9*$#&@!%^~`?/<>,:;=+|()-{}'_.\\40\"\\177]";
const char kPathClass[] = "[\\\\\\133\\135a-zA-Z0-9*$#&@!%^~`?/<>,:;=+|()\\-{}'_.\\40\"\\177]";

namespace {
bool isAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool isOctal(char c) { return c >= '0' && c <= '7'; }

// Parses one bracket class at p (optional '['), adding or removing its
// characters, and leaves p after its ']' or at the end of the text.
void parseOneClass(const char *&p, BitSetRec *set, bool add) {
  auto mark = [&](unsigned value) { setBit(value, set, add ? 1 : 0); };
  if (*p == '[')
    ++p;
  const char *start = p;
  while (*p != '\0' && *p != ']') {
    if (*p == '\\') {
      ++p;
      // A backslash before the NUL counts as itself, and breaking leaves p on the NUL so the ']'
      // check below does not step past it.
      if (*p == '\0') {
        mark('\\');
        break;
      }
      switch (std::tolower(static_cast<unsigned char>(*p))) {
      case 'b':
        mark(8);
        break;
      case 'n':
        mark(10);
        break;
      case 'r':
        mark(13);
        break;
      case 's':
        mark(32);
        break;
      case 't':
        mark(9);
        break;
      default:
        // Octal digits are read greedily, at most four: "\12" gives 1*8+2 = 10, while "\1000"
        // gives 512 and marks nothing.
        if (isOctal(*p)) {
          unsigned value = 0;
          for (int digits = 0; digits < 4 && isOctal(*p); ++digits, ++p)
            value = value * 8 + static_cast<unsigned>(*p - '0');
          if (value < 256)
            mark(value);
          // The digit loop already moved p past the digits, so this skips the shared ++p below.
          continue;
        }
        mark(static_cast<unsigned char>(*p));
      }
      ++p;
      continue;
    }
    // A range uses the raw previous byte, marked on the last pass, so only x+1..y are added: "a-c"
    // marks a, then b and c, and p jumps past 'c'.
    if (*p == '-' && p != start) {
      char x = p[-1];
      char y = p[1];
      if (isAlnum(x) && isAlnum(y) && y >= x) {
        for (int c = x + 1; c <= y; ++c)
          mark(static_cast<unsigned>(c));
        p += 2;
        continue;
      }
    }
    mark(static_cast<unsigned char>(*p));
    ++p;
  }
  if (*p == ']')
    ++p;
}

// The set has 256 bits and an octal escape can mark a high byte, but this check ignores every byte
// of 128 or more.
bool inSet(unsigned char ch, const BitSetRec *set) { return ch < 128 && testBit(ch, set) != 0; }

// The two validation classes, parsed once; never freed.
const BitSetRec *builtinClass(const char *classText) {
  // Both classes are parsed on the first call. The match is by address, so only these exact arrays
  // use the cache and a copied class text is parsed anew.
  static const BitSetRec *text = parseCharClass(kTextClass);
  static const BitSetRec *path = parseCharClass(kPathClass);
  if (classText == kTextClass)
    return text;
  if (classText == kPathClass)
    return path;
  return nullptr;
}
} // namespace

BitSetRec *newBitSet(uint32_t count) {
  auto *set = static_cast<BitSetRec *>(connMallocZero(sizeof(BitSetRec)));
  set->count = count;
  // The byte count is count/8 rounded up: 256 bits take 32 bytes, 10 bits take 2.
  set->bits = static_cast<uint8_t *>(connMallocZero(count / 8 + (count % 8 != 0 ? 1 : 0)));
  return set;
}

void freeBitSet(BitSetRec *set) {
  if (set == nullptr)
    return;
  connFree(set->bits);
  connFree(set);
}

int setBit(uint32_t bit, BitSetRec *set, int on) {
  if (set == nullptr || bit >= set->count)
    return 0;
  // Bit 10 lands in byte 1 under mask 0x04.
  auto mask = static_cast<uint8_t>(1u << (bit % 8));
  if (on != 0)
    set->bits[bit / 8] |= mask;
  else
    set->bits[bit / 8] &= static_cast<uint8_t>(~mask);
  return 1;
}

int testBit(uint32_t bit, const BitSetRec *set) {
  if (set == nullptr || bit >= set->count)
    return 0;
  return (set->bits[bit / 8] >> (bit % 8)) & 1;
}

int setBitsFromList(const int *list, BitSetRec *set) {
  // Stops at the first 0, or at once for a null list; negative entries are skipped and ones past
  // count are dropped by setBit.
  for (const int *p = list; p != nullptr && *p != 0; ++p)
    if (*p > 0)
      setBit(static_cast<uint32_t>(*p), set, 1);
  return 0;
}

BitSetRec *parseCharClass(const char *text) {
  if (text == nullptr)
    return nullptr;
  BitSetRec *set = newBitSet(256);
  const char *p = text;
  parseOneClass(p, set, true);
  // Chaining goes on only at "+[" or "-["; anything else after a class is ignored, so "[a-z]-[q]"
  // yields a..z without q. The caller frees the result with freeBitSet.
  while ((*p == '-' || *p == '+') && p[1] == '[') {
    bool add = *p == '+';
    ++p;
    parseOneClass(p, set, add);
  }
  return set;
}

int charInClass(unsigned char ch, const char *classText) {
  BitSetRec *set = parseCharClass(classText);
  int in = set != nullptr && inSet(ch, set) ? 1 : 0;
  freeBitSet(set);
  return in;
}

int allCharsInClass(const char *text, const char *classText) {
  if (text == nullptr || classText == nullptr)
    return 0;
  const BitSetRec *set = builtinClass(classText);
  // parsed stays null when the cached set is used, so the final freeBitSet does nothing then.
  BitSetRec *parsed = set == nullptr ? parseCharClass(classText) : nullptr;
  if (set == nullptr)
    set = parsed;
  int all = 1;
  for (const char *p = text; *p != '\0' && all != 0; ++p)
    if (!inSet(static_cast<unsigned char>(*p), set))
      all = 0;
  freeBitSet(parsed);
  return all;
}

void joinClassUnion(char *classText, const char *other) {
  if (classText == nullptr || other == nullptr)
    return;
  // The appended class is read only when other starts with '[', since parsing continues only at
  // "+[" or "-[".
  std::strcat(classText, "+");
  std::strcat(classText, other);
}

void joinClassDifference(char *classText, const char *other) {
  if (classText == nullptr || other == nullptr)
    return;
  std::strcat(classText, "-");
  std::strcat(classText, other);
}

int validateString(const char *text, int maxLength, const char *classText) {
  if (text == nullptr || text[0] == '\0')
    return -1;
  // With maxLength 255, a 255-character text gives strnlen 255 and is refused, while a
  // 254-character one passes.
  if (maxLength > 0 &&
      strnlen(text, static_cast<size_t>(maxLength)) >= static_cast<size_t>(maxLength))
    return -3;
  if (classText != nullptr && classText[0] != '\0' && allCharsInClass(text, classText) == 0)
    return -4;
  return 0;
}

int validateText(const char *text) { return validateString(text, kTextMaxLength, kTextClass); }
int checkTextChars(const char *text) { return validateText(text); }
int validatePathText(const char *text) { return validateString(text, kPathMaxLength, kPathClass); }

const char *getValidatedEnv(const char *name, int maxLength, const char *classText, int *error) {
  int code = 0;
  const char *value = nullptr;
  if (name == nullptr || name[0] == '\0') {
    code = -1;
  } else if ((value = std::getenv(name)) == nullptr) {
    code = -2;
  } else if ((code = validateString(value, maxLength, classText)) != 0) {
    // A set but empty value yields -1, the same code as an empty name, and is refused without a
    // log line.
    if (code != -1)
      LOG_ERROR(MSG_ENV_VALUE_REFUSED,
                "Environment variable %.64s refused: too long or holds a character outside its "
                "class (code %d).",
                name, code);
    value = nullptr;
  }
  if (error != nullptr)
    *error = code;
  return value;
}

const char *getValidatedEnvPath(const char *name, int *error) {
  return getValidatedEnv(name, kPathMaxLength, kPathClass, error);
}

const char *getValidatedEnvText(const char *name, int *error) {
  return getValidatedEnv(name, kTextMaxLength, kTextClass, error);
}

const char *getTermType(int *error) { return getValidatedEnvText("TERM", error); }

const char *getLoginShell() {
  static char shell[kPathMaxLength];
  static std::once_flag once;
  // A value passing the path class has at most 271 characters, so it and its NUL fit the 272-byte
  // buffer.
  std::call_once(once, [] {
    const char *value = getValidatedEnvPath("SHELL", nullptr);
    copyText(shell, value != nullptr ? value : "/bin/sh");
  });
  return shell;
}
