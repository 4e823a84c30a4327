// utils/common/name_list.cpp — see name_list.h.
//
// A parsed list always owns its text. Keeping a pointer to the caller's text
// instead (when normalising changed nothing) would leave the process's stored
// match list pointing into a buffer that is gone once the first match
// returns, so the copy is made every time; it is at most 256 bytes.
#include "utils/common/name_list.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <openssl/rand.h>
#include <strings.h>

#include "utils/common/error_log.h"
#include "utils/common/identity.h"
#include "utils/common/memory.h"
#include "utils/common/msg_codes.h"

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

/// Case-blind order of two reversed items over `length` characters.
int compareItems(const char *a, const char *b, size_t length) {
  return ::strncasecmp(a, b, length);
}

/// Puts item i (already written into the reversed buffer) into its sorted
/// place among the items before it: before the first item it sorts below, so
/// an equal item goes after the ones already there.
void insertSorted(NameListRec &list, const char *item, uint32_t length) {
  uint32_t at = 0;
  while (at < list.itemCount &&
         compareItems(item, list.items[at], std::max(length, list.itemLengths[at])) >= 0)
    ++at;
  for (uint32_t k = list.itemCount; k > at; --k) {
    list.items[k] = list.items[k - 1];
    list.itemLengths[k] = list.itemLengths[k - 1];
  }
  list.items[at] = item;
  list.itemLengths[at] = length;
  if (list.itemCount == 0) {
    list.shortest = length;
    list.longest = length;
  } else {
    list.shortest = std::min(list.shortest, length);
    list.longest = std::max(list.longest, length);
  }
  ++list.itemCount;
}

// The stored match list, parsed on first use. Guarded by storedListMutex;
// both are never destroyed.
std::mutex &storedListMutex() {
  static std::mutex *lock = new std::mutex;
  return *lock;
}
NameListRec *storedList = nullptr;

std::atomic<RandomBytesFn> randomBytesSource{nullptr};

} // namespace

int normaliseCommaList(char *out, const char *text, size_t size) {
  if (out == nullptr || text == nullptr || size == 0)
    return 0;
  std::memset(out, 0, size);
  size_t inLength = ::strnlen(text, size - 1);
  size_t written = 0;
  size_t pos = 0;
  while (pos < inLength) {
    size_t end = pos;
    while (end < inLength && text[end] != ',')
      ++end;
    size_t first = pos;
    size_t last = end;
    while (first < last && isBlank(text[first]))
      ++first;
    while (last > first && isBlank(text[last - 1]))
      --last;
    if (last > first) {
      // The result never grows past the input, so it always fits in size - 1.
      if (written > 0)
        out[written++] = ',';
      std::memcpy(out + written, text + first, last - first);
      written += last - first;
    }
    pos = end + 1;
  }
  return std::strncmp(out, text, size) != 0 ? 1 : 0;
}

void reverseCopy(const char *text, char *out, size_t n) {
  if (text == nullptr || out == nullptr)
    return;
  for (size_t i = 0; i < n; ++i)
    out[i] = text[n - 1 - i];
}

NameListRec *parseNameList(const char *text) {
  auto *list = new NameListRec{};
  char normalised[kNameListTextSize] = {};
  if (text != nullptr && text[0] != '\0')
    normaliseCommaList(normalised, text, sizeof normalised);
  list->text = connStrDup(normalised, kNameListTextSize - 1);
  list->ownsText = 1;
  list->textLength = int32_t(std::strlen(list->text));
  list->empty = list->textLength == 0 ? 1 : 0;
  auto length = size_t(list->textLength);
  list->reversed = static_cast<char *>(connMallocZero(length + 1));
  size_t pos = 0;
  while (pos < length && list->itemCount < kNameListMaxItems) {
    const char *comma = static_cast<const char *>(std::memchr(list->text + pos, ',', length - pos));
    size_t itemLength = comma != nullptr ? size_t(comma - list->text) - pos : length - pos;
    if (itemLength > 0) {
      // The separator's byte stays 0 in the zero-filled buffer: it ends the item.
      reverseCopy(list->text + pos, list->reversed + pos, itemLength);
      insertSorted(*list, list->reversed + pos, uint32_t(itemLength));
    }
    if (comma == nullptr)
      break;
    pos += itemLength + 1;
  }
  return list;
}

NameListRec *freeNameList(NameListRec *list) {
  if (list == nullptr)
    return nullptr;
  connFree(list->reversed);
  if (list->ownsText != 0)
    connFree(list->text);
  delete list;
  return nullptr;
}

int nameListsMatch(const NameListRec *given, const NameListRec *stored) {
  if (given == nullptr || stored == nullptr)
    return 0;
  if (given->empty != 0 || given->text == nullptr || given->textLength == 0)
    return 1;
  if (stored->empty != 0 || stored->itemCount == 0 || given->itemCount == 0)
    return 0;
  // Both lists are sorted, so a given item that sorts below the stored item
  // cannot begin any later stored item, and one that sorts above cannot be
  // begun by it: each step drops one item for good.
  uint32_t i = 0;
  uint32_t j = 0;
  while (i < given->itemCount && j < stored->itemCount) {
    if (given->itemLengths[i] > stored->longest) {
      ++i;
    } else if (stored->itemLengths[j] < given->shortest) {
      ++j;
    } else {
      int order = compareItems(given->items[i], stored->items[j], given->itemLengths[i]);
      if (order == 0)
        return 1;
      if (order < 0)
        ++i;
      else
        ++j;
    }
  }
  return 0;
}

int matchConfiguredNameList(const char *text) {
  if (text == nullptr)
    return 1;
  NameListRec *given = parseNameList(text);
  int matched;
  {
    std::lock_guard guard(storedListMutex());
    if (storedList == nullptr) {
      char value[kNameListTextSize] = {};
      getMatchList(value, sizeof value);
      storedList = parseNameList(value);
    }
    matched = nameListsMatch(given, storedList);
  }
  freeNameList(given);
  return matched;
}

void resetConfiguredNameListForTest() {
  std::lock_guard guard(storedListMutex());
  storedList = freeNameList(storedList);
}

int allListItemsInText(const char *list, const char *text) {
  if (list == nullptr || text == nullptr)
    return 0;
  if (text[0] == '\0')
    return 1;
  if (list[0] == '\0')
    return 0;
  const char *pos = list;
  for (;;) {
    const char *comma = std::strchr(pos, ',');
    size_t length = comma != nullptr ? size_t(comma - pos) : std::strlen(pos);
    char item[256] = {};
    std::memcpy(item, pos, std::min(length, sizeof item - 1));
    if (item[0] == '\0' || std::strstr(text, item) == nullptr)
      return 0;
    if (comma == nullptr)
      return 1;
    pos = comma + 1;
  }
}

int sameOptionalString(const NameListRec *first, const NameListRec *second) {
  if (first == nullptr || second == nullptr)
    return 0;
  if (first->text == nullptr)
    return second->text == nullptr ? 1 : 0;
  if (second->text == nullptr)
    return 0;
  return std::strncmp(first->text, second->text, kNameListTextSize) == 0 ? 1 : 0;
}

char *readTrimmedLine(FILE *stream, char *buffer) {
  if (stream == nullptr || buffer == nullptr)
    return nullptr;
  if (std::fgets(buffer, int(kTrimmedLineSize), stream) == nullptr)
    return nullptr;
  size_t length = std::strlen(buffer);
  while (length > 0 && (buffer[length - 1] == '\n' || isBlank(buffer[length - 1])))
    buffer[--length] = '\0';
  char *first = buffer;
  while (isBlank(*first))
    ++first;
  return first;
}

char *readNextDataLine(FILE *stream, char *buffer) {
  for (;;) {
    char *line = readTrimmedLine(stream, buffer);
    if (line == nullptr)
      return nullptr;
    if (line[0] != '\0' && line[0] != '#')
      return line;
  }
}

RandomBytesFn setRandomBytesSourceForTest(RandomBytesFn source) {
  return randomBytesSource.exchange(source);
}

uint32_t nextRandomId(uint32_t *last, uint8_t prefix) {
  constexpr uint32_t kValueMask = 0xFFFFFF;
  constexpr int kDraws = 8;
  uint32_t previous = last != nullptr ? *last & kValueMask : 0;
  RandomBytesFn source = randomBytesSource.load();
  if (source == nullptr)
    source = RAND_bytes;
  uint32_t value = 0;
  bool drawn = false;
  // 0 and 0xFFFFFF are never handed out, and neither is the last value; a
  // few draws make a repeat vanishingly rare, and the fallback below ends it.
  for (int draw = 0; draw < kDraws && !drawn; ++draw) {
    unsigned char bytes[3] = {};
    if (source(bytes, int(sizeof bytes)) != 1) {
      logMessage("nextRandomId", MSG_RANDOM_ID_FAILED,
                 "The random generator gave no bytes; using the next identifier in turn.");
      break;
    }
    value = uint32_t(bytes[0]) << 16 | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]);
    drawn = value != 0 && value != kValueMask && value != previous;
  }
  if (!drawn) {
    value = previous + 1;
    if (value >= kValueMask)
      value = 1;
  }
  if (last != nullptr)
    *last = value;
  return uint32_t(prefix) << 24 | value;
}
