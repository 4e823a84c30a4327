// utils/common/name_list.h — comma-separated name lists matched by suffix,
// a few list and line helpers, and 24-bit random identifiers.
//
// Owns: the parsed stored match list (parsed on first use from getMatchList,
// kept for the life of the process, behind its own mutex). Everything else
// works on caller-owned records and buffers.
//
// A name list keeps each item reversed, so "ends with" becomes "begins
// with", and keeps the items sorted without regard to case, so two lists
// meet in one merging pass:
//
//   text      "host.example.com,lab"      (normalised: items trimmed,
//   reversed  "moc.elpmaxe.tsoh\0bal"      empty items dropped)
//   items     ["bal", "moc.elpmaxe.tsoh"]  sorted, at most 16
//
// A given name matches a stored one when it is a suffix of it, ignoring case
// and with no regard to label boundaries ("ample.com" matches "example.com").
// A list text is at most 255 characters; the rest is cut before parsing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>

constexpr size_t kNameListMaxItems = 16;
constexpr size_t kNameListTextSize = 256; // normalising buffer: 255 characters kept
constexpr size_t kTrimmedLineSize = 80;   // readTrimmedLine: 79 characters kept

struct NameListRec {
  int32_t empty = 0;        // 1 when the list has no text or an empty one
  char *text = nullptr;     // the normalised list text, always owned
  int32_t ownsText = 0;     // 1 when text is owned (always, once parsed)
  int32_t textLength = 0;   // characters in text
  char *reversed = nullptr; // textLength + 1 bytes: items reversed in place
  uint32_t itemCount = 0;   // at most kNameListMaxItems
  std::array<const char *, kNameListMaxItems> items{}; // into reversed, sorted
  std::array<uint32_t, kNameListMaxItems> itemLengths{};
  uint32_t shortest = 0; // shortest item length
  uint32_t longest = 0;  // longest item length
};

/// Clears size bytes of out and rebuilds the list from at most size - 1
/// characters of text: items trimmed of spaces and TABs, empty items dropped,
/// joined with ','. Returns 1 when the result differs from text (compared
/// over size characters), else 0. A null out or text, or a size of 0, gives 0.
int normaliseCommaList(char *out, const char *text, size_t size);
/// Writes the first n characters of text into out in reverse order; no
/// terminator is written.
void reverseCopy(const char *text, char *out, size_t n);
/// A new list from text (null or empty: the empty list). The text is
/// normalised first, and the list always keeps its own copy. Never null.
NameListRec *parseNameList(const char *text);
/// Frees the list and everything it owns; nothing for null. Returns null for
/// the caller to store.
NameListRec *freeNameList(NameListRec *list);
/// 1 when an item of given is a suffix of an item of stored (ignoring case),
/// else 0. Null lists give 0; an empty given list gives 1; an empty stored
/// list (with a non-empty given one) gives 0.
int nameListsMatch(const NameListRec *given, const NameListRec *stored);
/// nameListsMatch of text's list against the process's stored match list
/// (getMatchList, parsed once). 1 for a null text. Any thread.
int matchConfiguredNameList(const char *text);
/// Forgets the parsed stored match list, so the next match reads it again
/// (tests only).
void resetConfiguredNameListForTest();
/// 1 when every comma-separated item of list occurs in text (plain substring
/// search, case counts); 0 as soon as one does not or an item is empty.
/// Null arguments give 0; an empty text gives 1; an empty list gives 0.
/// Items are cut to 255 characters.
int allListItemsInText(const char *list, const char *text);
/// Compares the texts of two lists: 0 when either list is null; a null first
/// text matches only a null second text; otherwise 1 when the texts are equal
/// over 256 characters.
int sameOptionalString(const NameListRec *first, const NameListRec *second);
/// Reads one line of at most 79 characters into buffer (80 bytes), removes
/// trailing line feeds, spaces and TABs, and returns its
/// first non-blank character. The rest of a longer line is left for the
/// next read. Null at the end of the stream or for null arguments.
char *readTrimmedLine(FILE *stream, char *buffer);
/// readTrimmedLine until a line that is neither empty nor a '#' comment.
char *readNextDataLine(FILE *stream, char *buffer);
/// A new identifier: prefix in the top byte, a random 24-bit value below it
/// that is never 0, never 0xFFFFFF and never the value in *last, which it
/// then replaces. The value comes from the TLS library's generator; should
/// that fail (logged), the next value after *last is used. Any thread.
uint32_t nextRandomId(uint32_t *last, uint8_t prefix);

/// Where nextRandomId takes its bytes: RAND_bytes's shape (1 on success).
using RandomBytesFn = int (*)(unsigned char *buffer, int count);
/// Replaces the byte source (null: the TLS library's RAND_bytes again) and
/// returns the previous one (tests only).
RandomBytesFn setRandomBytesSourceForTest(RandomBytesFn source);
