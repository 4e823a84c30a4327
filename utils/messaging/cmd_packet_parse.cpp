// utils/messaging/cmd_packet_parse.cpp — the packet parsers, text accessors
// and comparators.
//
// Everything here reads packets that came from a peer or the network, so
// every read is bounded by the payload that the head announces and by the
// buffer, whichever ends first. Texts are found by walking from NUL to NUL
// inside that bound:
//
//   payload: | words | "ab\0" | "\0" | "xyz"        |  end
//                      text 1   text 2  text 3 (unterminated: cut at end)
//   text 4 begins exactly at the end: read as empty; text 5: absent.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "utils/messaging/cmd_packet.h"
#include "utils/messaging/wire_order.h"

namespace {

/// The payload bytes that the head announces, limited to the buffer.
std::span<const std::byte> payloadOf(const CmdPacketRec &packet) {
  // A negative announced length counts as no payload, and a length above kCmdMaxPayload is cut to
  // it: length 10 yields the first 10 bytes, length -3 an empty span.
  size_t length = packet.head.length < 0 ? 0 : size_t(packet.head.length);
  return std::span<const std::byte>(packet.payload).first(std::min(length, kCmdMaxPayload));
}

// text never includes the NUL; when terminated is false the text runs up to the area's end and was
// cut there.
struct FoundText {
  std::string_view text;
  bool terminated = false; // its NUL lies inside the area
};

/// Text n (from 1) of the texts from `offset`; nullopt when it begins past
/// the area's end.
std::optional<FoundText> findText(std::span<const std::byte> area, size_t offset, int n) {
  if (n < 1)
    return std::nullopt;
  size_t pos = offset;
  for (int i = 1;; ++i) {
    // pos passes the end only after stepping over an unterminated text, which is how a later text
    // becomes absent; pos equal to the size is allowed and reads as an empty text.
    if (pos > area.size())
      return std::nullopt;
    size_t left = area.size() - pos;
    const char *start = reinterpret_cast<const char *>(area.data()) + pos;
    // strnlen reads at most `left` bytes, so a text with no NUL stops at the area's end; when left
    // is 0 the start pointer is never read.
    size_t length = left == 0 ? 0 : strnlen(start, left);
    if (i == n)
      return FoundText{std::string_view(start, length), length < left};
    // Steps over the text and its NUL: "ab\0" found at offset 8 puts the next text at 11.
    pos += length + 1;
  }
}

/// Reads the texts of one packet in turn.
struct TextReader {
  std::span<const std::byte> area;
  // Offset of the next text to read; it moves past the area's end after an unterminated text, so
  // the following next() returns nullopt.
  size_t pos;

  std::optional<FoundText> next() {
    // Always asks for the first text at pos, so each call yields exactly one text and advances by
    // its length plus the NUL.
    auto found = findText(area, pos, 1);
    if (found)
      pos += found->text.size() + 1;
    return found;
  }
};

// Zero-fills the whole output and copies at most out.size() - 1 bytes, so the result is always
// NUL-terminated: a 4-byte out with "abcdef" holds "abc\0"; an empty out is left untouched.
void copyOut(std::span<char> out, std::string_view text) {
  if (out.empty())
    return;
  std::memset(out.data(), 0, out.size());
  if (size_t n = std::min(text.size(), out.size() - 1); n > 0)
    std::memcpy(out.data(), text.data(), n);
}

// A single empty output makes the whole parse fail before anything is written.
bool allPresent(std::span<const std::span<char>> outs) {
  for (auto out : outs)
    if (out.empty())
      return false;
  return true;
}

/// The common fixed-layout parser behind the getPacket... functions.
int parseFixed(const CmdPacketRec *packet, bool typeMatches, std::span<uint32_t> words,
               std::span<const std::span<char>> texts) {
  // These checks happen before any output changes; a failure later on leaves the words and texts
  // already written in place.
  if (packet == nullptr || !typeMatches || words.data() == nullptr || !allPresent(texts))
    return 0;
  auto payload = payloadOf(*packet);
  // The word area must fit in the payload: 7 words need 28 bytes.
  if (payload.size() < 4 * words.size())
    return 0;
  for (size_t i = 0; i < words.size(); ++i)
    words[i] = getHost32(payload, 4 * i);
  // Every text output is cleared before reading, so the outputs after a missing text are empty,
  // never stale.
  for (auto out : texts)
    std::memset(out.data(), 0, out.size());
  TextReader reader{payload, 4 * words.size()};
  for (auto out : texts) {
    auto found = reader.next();
    // A missing text fails the parse, but an unterminated last text is accepted, cut at the
    // payload's end.
    if (!found)
      return 0;
    copyOut(out, found->text);
  }
  return 1;
}

template <size_t W, size_t S>
int parseTyped(const CmdPacketRec *packet, uint32_t type, CmdWords<W> *words,
               const CmdTextOuts<S> &texts) {
  if (packet == nullptr || words == nullptr)
    return 0;
  // The type comparison travels as a flag, so a mismatched type returns 0 from parseFixed before
  // anything is read.
  return parseFixed(packet, packet->head.type == type, *words, texts);
}

/// The count text of a list form, or -1 when it is absent or out of range.
int parseCount(std::string_view text) {
  // Copying into a zeroed buffer gives strtol a NUL-terminated string; a text of 32 or more
  // characters is rejected. An empty or non-numeric text yields 0, and "12x" yields 12.
  char digits[32] = {};
  if (text.size() >= sizeof digits)
    return -1;
  if (!text.empty())
    std::memcpy(digits, text.data(), text.size());
  errno = 0;
  long count = std::strtol(digits, nullptr, 10);
  // errno catches a value too large for long; the bounds keep the result within int.
  if (errno != 0 || count < 0 || count > INT_MAX)
    return -1;
  return int(count);
}

/// Walks the list form of CMD_AUTH_REQUEST or CMD_AUTH_REPLY: after word 0
/// (32) and the count, calls take(i, entry) for each entry. Returns the count
/// or -1.
template <typename TakeFn>
int walkStrList(const CmdPacketRec &packet, uint32_t type, size_t capacity, TakeFn take) {
  auto payload = payloadOf(packet);
  // Word 0 must equal AUTH_MECH_STR_LIST exactly; other bits set alongside it reject the packet.
  if (packet.head.type != type || payload.size() < 4 || getHost32(payload, 0) != AUTH_MECH_STR_LIST)
    return -1;
  TextReader reader{payload, 4};
  auto countText = reader.next();
  // The count must end with a NUL inside the payload, so a count that runs to the payload's end is
  // rejected.
  if (!countText || !countText->terminated)
    return -1;
  int count = parseCount(countText->text);
  // A count above the caller's capacity is rejected before any entry is written; a count of 0
  // returns 0 with nothing written.
  if (count < 0 || size_t(count) > capacity)
    return -1;
  for (int i = 0; i < count; ++i) {
    // An entry starting exactly at the payload's end would read as empty; this check rejects it
    // instead.
    if (reader.pos >= payload.size())
      return -1;
    auto entry = reader.next();
    // On failure the entries already handed to take stay written.
    if (!entry || !entry->terminated || !take(size_t(i), entry->text))
      return -1;
  }
  return count;
}

/// An accessor's text: present and terminated inside the area, else null.
const char *accessText(std::span<const std::byte> area, size_t offset, int n, int first, int last) {
  // n must lie in the accessor's own range, e.g. 6 to 10 for getPayloadStr64n.
  if (area.data() == nullptr || n < first || n > last)
    return nullptr;
  auto found = findText(area, offset, n);
  if (!found || !found->terminated)
    return nullptr;
  // The pointer points into the caller's area and is NUL-terminated there, so it stays valid only
  // as long as that buffer does.
  return found->text.data();
}

/// strncmp over bounded texts: the area's end counts as a NUL.
int compareTexts(std::string_view a, std::string_view b, size_t limit) {
  for (size_t i = 0; i < limit; ++i) {
    // Bytes are compared unsigned and a text's end reads as 0, so "ab" against "abc" differs at
    // index 2 with 0 - 'c', a negative result.
    int ca = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    int cb = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    if (ca != cb)
      return ca - cb;
    if (ca == 0)
      return 0;
  }
  return 0;
}

/// Words in the given order (descending), then `texts` texts from textOffset
/// (ascending).
int compareRecords(std::span<const std::byte> a, std::span<const std::byte> b,
                   std::span<const int> wordOrder, size_t textOffset, int texts) {
  // A null record sorts before a non-null one; two nulls are equal.
  if (a.data() == nullptr || b.data() == nullptr) {
    if (a.data() == b.data())
      return 0;
    return a.data() == nullptr ? -1 : 1;
  }
  for (int w : wordOrder) {
    uint32_t wa = getHost32(a, 4 * size_t(w));
    uint32_t wb = getHost32(b, 4 * size_t(w));
    if (wa != wb)
      return wa > wb ? -1 : 1;
  }
  for (int n = 1; n <= texts; ++n) {
    auto ta = findText(a, textOffset, n);
    auto tb = findText(b, textOffset, n);
    int r =
        compareTexts(ta ? ta->text : std::string_view(), tb ? tb->text : std::string_view(), 1024);
    if (r != 0)
      return r;
  }
  return 0;
}

} // namespace

// ---------------------------------------------------------------------------
// Fixed-layout parsers.

int getPacket64(const CmdPacketRec *packet, CmdWords<7> *words, const CmdTextOuts<4> &texts) {
  return parseTyped(packet, 64, words, texts);
}
int getPacket65(const CmdPacketRec *packet, CmdWords<12> *words, const CmdTextOuts<5> &texts) {
  return parseTyped(packet, 65, words, texts);
}
int getPacket2001(const CmdPacketRec *packet, CmdWords<8> *words, const CmdTextOuts<7> &texts) {
  return parseTyped(packet, 2001, words, texts);
}
int getPacket2002(const CmdPacketRec *packet, CmdWords<12> *words, const CmdTextOuts<7> &texts) {
  return parseTyped(packet, 2002, words, texts);
}
int getPacket2003(const CmdPacketRec *packet, CmdWords<9> *words, const CmdTextOuts<7> &texts) {
  return parseTyped(packet, 2003, words, texts);
}
int getPacket2004(const CmdPacketRec *packet, CmdWords<5> *words, const CmdTextOuts<8> &texts) {
  return parseTyped(packet, 2004, words, texts);
}
int getPacket2005(const CmdPacketRec *packet, CmdWords<5> *words, const CmdTextOuts<7> &texts) {
  return parseTyped(packet, 2005, words, texts);
}
int getPacket2006(const CmdPacketRec *packet, CmdWords<6> *words, const CmdTextOuts<7> &texts) {
  return parseTyped(packet, 2006, words, texts);
}
int getPacket2007(const CmdPacketRec *packet, CmdWords<7> *words, const CmdTextOuts<9> &texts) {
  return parseTyped(packet, 2007, words, texts);
}
int getPacket11x11(const CmdPacketRec *packet, CmdWords<11> *words, const CmdTextOuts<11> &texts) {
  if (packet == nullptr || words == nullptr)
    return 0;
  uint32_t type = packet->head.type;
  // Types 79, 81 and 83 share one layout of 11 words and 11 texts.
  return parseFixed(packet, type == 79 || type == 81 || type == 83, *words, texts);
}
int getPacket2101(const CmdPacketRec *packet, CmdWords<3> *words, const CmdTextOuts<3> &texts) {
  return parseTyped(packet, 2101, words, texts);
}
int getPacket2103(const CmdPacketRec *packet, CmdWords<5> *words, const CmdTextOuts<6> &texts) {
  return parseTyped(packet, 2103, words, texts);
}

// ---------------------------------------------------------------------------
// Authentication packets.

int getAuthReply(const CmdPacketRec *packet, uint32_t *mechanism, uint32_t *flags,
                 std::span<char> user, std::span<char> password, std::span<char> third) {
  if (packet == nullptr || mechanism == nullptr || flags == nullptr || user.empty() ||
      password.empty() || third.empty() || packet->head.type != CMD_AUTH_REPLY)
    return 0;
  auto payload = payloadOf(*packet);
  if (payload.size() < 4)
    return 0;
  uint32_t word0 = getHost32(payload, 0);
  // List-form replies are refused here; getStrListReply reads them.
  if ((word0 & AUTH_MECH_STR_LIST) != 0)
    return 0;
  *mechanism = word0 & AUTH_MECH_MASK;
  *flags = word0 & AUTH_FLAG_MASK;
  // All three outputs are cleared, so a text the mechanism does not carry reads as empty.
  copyOut(user, {});
  copyOut(password, {});
  copyOut(third, {});
  // Texts fill only the selected outputs, in the order user, password, third: with only the
  // password and third bits, text 1 goes to password and text 2 to third.
  std::span<char> outs[3];
  size_t count = 0;
  if ((*mechanism & kAuthUserMechBits) != 0)
    outs[count++] = user;
  if ((*mechanism & kAuthPasswordMechBits) != 0)
    outs[count++] = password;
  if ((*flags & AUTH_FLAG_THIRD_STRING) != 0)
    outs[count++] = third;
  TextReader reader{payload, 4};
  for (size_t i = 0; i < count; ++i) {
    auto found = reader.next();
    if (!found)
      return 0;
    copyOut(outs[i], found->text);
  }
  return 1;
}

int getStrListReply(const CmdPacketRec *packet, std::span<const char *> pointers) {
  if (packet == nullptr || pointers.data() == nullptr)
    return -1;
  return walkStrList(*packet, CMD_AUTH_REPLY, pointers.size(),
                     [&](size_t i, std::string_view name) {
                       // The pointers point into the packet's payload and are valid only while
                       // that packet stays alive and unchanged.
                       pointers[i] = name.data();
                       return true;
                     });
}

int getStrListRequest(const CmdPacketRec *packet, std::span<const char *> names,
                      std::span<int> flags) {
  if (packet == nullptr || names.data() == nullptr || flags.data() == nullptr)
    return -1;
  return walkStrList(*packet, CMD_AUTH_REQUEST, std::min(names.size(), flags.size()),
                     [&](size_t i, std::string_view entry) {
                       // An entry is a flag character, '|', then the name: "*|plain" yields
                       // "plain" with flag 1, "-|x" yields "x" with flag 0, and "ab" fails the
                       // walk.
                       if (entry.size() < 2 || entry[1] != '|')
                         return false;
                       names[i] = entry.data() + 2;
                       flags[i] = entry[0] == '*' ? 1 : 0;
                       return true;
                     });
}

int getLayoutPacket(const CmdPacketRec *packet, uint32_t *type,
                    const std::array<uint32_t *, 9> &words, const CmdTextOuts<9> &texts) {
  if (packet == nullptr || type == nullptr)
    return 0;
  int textOffset = 8;
  int wordCount = 0;
  int textCount = 0;
  if (!getPacketLayout(packet->head.type, &textOffset, &wordCount, &textCount))
    return 0;
  *type = packet->head.type;
  auto payload = payloadOf(*packet);
  if (payload.size() < 4 * size_t(wordCount))
    return 0;
  for (size_t i = 0; i < size_t(wordCount); ++i)
    if (words[i] != nullptr)
      *words[i] = getHost32(payload, 4 * i);
  // textOffset counts from the start of the packet, head included, so subtracting the head size
  // turns it into a payload offset.
  TextReader reader{payload, size_t(textOffset) - kCmdHeadSize};
  for (size_t i = 0; i < size_t(textCount); ++i) {
    auto found = reader.next();
    if (!found)
      return 0;
    copyOut(texts[i], found->text);
    // An unterminated text is still copied out, cut short, but the parse then returns 0.
    if (!found->terminated)
      return 0;
  }
  return 1;
}

// ---------------------------------------------------------------------------
// Text accessors.

const char *getPacketStr20n(const CmdPacketRec *packet, int n) {
  return packet == nullptr ? nullptr : accessText(payloadOf(*packet), 12, n, 1, 6);
}
const char *getPacketStr32n(const CmdPacketRec *packet, int n) {
  return packet == nullptr ? nullptr : accessText(payloadOf(*packet), 24, n, 1, 9);
}
const char *getPacketStr36n(const CmdPacketRec *packet, int n) {
  return packet == nullptr ? nullptr : accessText(payloadOf(*packet), 28, n, 1, 9);
}
const char *getPayloadStr24n(std::span<const std::byte> payload, int n) {
  return accessText(payload, 24, n, 1, 5);
}
const char *getPayloadStr64n(std::span<const std::byte> payload, int n) {
  // Only texts 6 to 10 are reachable through this accessor; n from 1 to 5 returns null.
  return accessText(payload, 64, n, 6, 10);
}
const char *getPayloadStr88n(std::span<const std::byte> payload, int n) {
  return accessText(payload, 88, n, 1, 11);
}
const char *getMessagePacketStr1(const CmdPacketRec *packet) {
  if (packet == nullptr || packet->head.type != CMD_MESSAGE)
    return nullptr;
  return accessText(payloadOf(*packet), 8, 1, 1, 1);
}
const char *getMessagePacketStr2(const CmdPacketRec *packet) {
  if (packet == nullptr || packet->head.type != CMD_MESSAGE)
    return nullptr;
  // Both message texts are counted from offset 8, so text 2 is simply the text after text 1.
  return accessText(payloadOf(*packet), 8, 2, 2, 2);
}

std::optional<std::string_view> findCmdText(std::span<const std::byte> area, size_t offset, int n) {
  // Unlike the accessors, this returns an unterminated text as well, cut at the area's end, and
  // applies no upper bound to n.
  auto found = findText(area, offset, n);
  if (!found)
    return std::nullopt;
  return found->text;
}

// ---------------------------------------------------------------------------
// Comparators.

int compareCmdRecord30(std::span<const std::byte> a, std::span<const std::byte> b) {
  // Words 10 to 15 decide first, then words 0 to 9; the texts start at 64, right after the 16
  // words.
  static constexpr int kOrder[] = {10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  return compareRecords(a, b, kOrder, 64, 10);
}

int compareCmdRecord96(std::span<const std::byte> a, std::span<const std::byte> b) {
  // Words 16 to 21 decide first, then 6 to 15, then 0 to 5; the texts start at 88, right after the
  // 22 words.
  static constexpr int kOrder[] = {16, 17, 18, 19, 20, 21, 6, 7, 8, 9, 10,
                                   11, 12, 13, 14, 15, 0,  1, 2, 3, 4, 5};
  return compareRecords(a, b, kOrder, 88, 11);
}
