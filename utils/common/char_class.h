// utils/common/char_class.h — bit sets, character classes written as bracket
// expressions, and the validation of texts and environment values.
//
// Owns: the two validation classes (built once) and the login-shell cache.
//
// Class notation: an optional '[', then characters up to ']' or the end.
//   \b \n \r \s \t   backspace, LF, CR, space, TAB (either case)
//   \ooo             one to four octal digits (256 and above add nothing)
//   \x               any other character x; a final '\' adds '\'
//   x-y              x+1..y when '-' is not first and x, y are letters or
//                    digits with y >= x; otherwise '-' is plain
//   ]-[...]  ]+[...] after ']': remove or add a further class
// A byte of 128 or above is never in a class.
#pragma once

#include <cstddef>
#include <cstdint>

struct BitSetRec {
  uint32_t count = 0;      // number of bits
  uint8_t *bits = nullptr; // count / 8 bytes, rounded up; bit i in byte i / 8
};

/// New zero-filled set of count bits.
BitSetRec *newBitSet(uint32_t count);
void freeBitSet(BitSetRec *set);
/// 1 after setting or clearing the bit; 0 for NULL or a bit out of range.
int setBit(uint32_t bit, BitSetRec *set, int on);
/// 0/1; 0 for NULL or a bit out of range.
int testBit(uint32_t bit, const BitSetRec *set);
/// Sets the bit of every integer of a 0-terminated list. Returns 0.
int setBitsFromList(const int *list, BitSetRec *set);

/// A new 256-bit set from the notation above; NULL for NULL.
BitSetRec *parseCharClass(const char *text);
int charInClass(unsigned char ch, const char *classText);
/// 1 when every character of text is in the class (empty text gives 1).
int allCharsInClass(const char *text, const char *classText);
/// Append "+<other>" or "-<other>" to classText (its buffer holds both).
void joinClassUnion(char *classText, const char *other);
void joinClassDifference(char *classText, const char *other);

/// Printable ASCII, space and DEL; used with at most 254 characters.
extern const char kTextClass[];
/// The same set written for paths; used with at most 271 characters.
extern const char kPathClass[];
constexpr int kTextMaxLength = 255;
constexpr int kPathMaxLength = 272;

/// 0 when valid; -1 NULL or empty; -3 maxLength > 0 and the text has maxLength
/// characters or more; -4 a character outside a non-empty class.
int validateString(const char *text, int maxLength, const char *classText);
int validateText(const char *text);
int checkTextChars(const char *text);
int validatePathText(const char *text);
/// The variable's value when it passes validateString, else NULL. error (when
/// given): 0, -1 NULL or empty name, -2 not set, else validateString's code.
/// A value that is set but refused is logged.
const char *getValidatedEnv(const char *name, int maxLength, const char *classText, int *error);
const char *getValidatedEnvPath(const char *name, int *error);
const char *getValidatedEnvText(const char *name, int *error);
const char *getTermType(int *error);
/// $SHELL when it passes the path class, else "/bin/sh"; worked out once.
const char *getLoginShell();
