// utils/messaging/cmd_packet.h — command packets: framing, transfer over TCP
// and UDP, and the catalogue of builders, parsers, sizes and text accessors.
//
// Owns: nothing global; every function works on caller-owned buffers, so any
// thread may call any of them.
//
// Wire format (every integer 32 bits, big-endian):
//
//   0        4          8                 8 + 4N                 8 + length
//   | type   | length   | N words          | NUL-terminated texts |
//
// N depends on the type and, for types 20 to 25, on the transport
// (cmdPacketWordCount). In a CmdPacketRec the head and the N words are in
// host order; senders convert a copy, receivers convert what they store.
// Nothing after the N words is ever converted.
//
// Contract:
// - A CmdPacketRec holds at most 1242 payload bytes. Builders never write
//   past it: every text is cut to 256 characters and, when the texts still
//   do not fit, the later room is shared so that every text keeps its NUL
//   (the last texts are cut shorter). The payload length always matches what
//   was stored.
// - Parsers and accessors never read past min(8 + length, 1250). A text that
//   begins exactly at the payload's end reads as empty, one that begins past
//   it makes the parser fail, an unterminated last text is cut at the end.
// - Word conversion touches only the whole words that the payload holds.
// - Transfer operations log under their own names with codes 10207..10211.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <optional>
#include <span>
#include <string_view>
#include <sys/socket.h>

constexpr size_t kCmdPacketSize = 1250; // head + payload, the whole buffer
constexpr size_t kCmdHeadSize = 8;      // type + payload length
constexpr size_t kCmdMaxPayload = 1242; // kCmdPacketSize - kCmdHeadSize
constexpr size_t kCmdTextCut = 256;     // characters kept of one text
constexpr size_t kCmdMaxWordBytes = 92; // the longest run of words (23)

enum CmdPacketType : uint32_t {
  CMD_AUTH_REQUEST = 1,
  CMD_AUTH_REPLY = 2,
  CMD_AUTH_RESULT = 3,
  CMD_PROXY_SERVICE_ADDR = 18,
  CMD_MESSAGE = 38,
  CMD_SESSION_INFO = 42,
  CMD_SESSION_ID = 43,
  CMD_TELNET_SERVICE_ADDR = 51,
  CMD_VIMBO_SERVICE_ADDR = 58,
  CMD_DYNAMIC_SERVICE = 76,
  CMD_DYNAMIC_SERVICE_PLAIN = 92,
};

// Word 0 of CMD_AUTH_REPLY: bits 0..27 the mechanism, bits 28..31 flags.
constexpr uint32_t AUTH_MECH_NO_AUTH = 0x01; // no credentials
constexpr uint32_t AUTH_MECH_SIMPLE = 0x02;  // password only
constexpr uint32_t AUTH_MECH_STR_LIST = 32;  // the string-list form
constexpr uint32_t AUTH_MECH_MASK = 0x0fffffff;
constexpr uint32_t AUTH_FLAG_MASK = 0xf0000000;
constexpr uint32_t AUTH_FLAG_LOG_INFO = 0x10000000;
constexpr uint32_t AUTH_FLAG_THIRD_STRING = 0x20000000;
constexpr uint32_t kAuthUserMechBits = 0x5c;     // mechanisms that carry a user name
constexpr uint32_t kAuthPasswordMechBits = 0x5e; // mechanisms that carry a password

/// The head in memory, host order.
struct CmdPacketHeadRec {
  uint32_t type = 0;
  int32_t length = 0; // payload bytes after the head; never negative when built here
};

/// One packet buffer: the head, then the words (host order) and the texts.
/// CmdPacketRec{} is the zero-filled fresh buffer.
struct CmdPacketRec {
  CmdPacketHeadRec head;
  std::array<std::byte, kCmdMaxPayload> payload{};
};

enum CmdTransport : int { CMD_TRANSPORT_TCP = 0, CMD_TRANSPORT_UDP };

template <size_t N> using CmdWords = std::array<uint32_t, N>;
template <size_t N> using CmdTexts = std::array<const char *, N>; // null = empty text
template <size_t N> using CmdTextOuts = std::array<std::span<char>, N>;

/// The number of words converted between host and network order for a type
/// on a transport (0 for types without words).
int cmdPacketWordCount(uint32_t type, CmdTransport transport);

// ---------------------------------------------------------------------------
// Packet buffers.

/// A new zero-filled packet; never null.
CmdPacketRec *allocCmdPacket();
CmdPacketRec *newCmdPacket();
/// A new packet holding a copy of head and, when the head's length is above 0
/// and payload is not empty, that many payload bytes. Null for a null head,
/// a length outside 0..1242, or a payload shorter than the length.
CmdPacketRec *makeCmdPacket(const CmdPacketHeadRec *head, std::span<const std::byte> payload);
/// Frees a packet (null is fine); returns null for the caller to store.
CmdPacketRec *freeCmdPacket(CmdPacketRec *packet);
CmdPacketRec *deleteCmdPacket(CmdPacketRec *packet);

// ---------------------------------------------------------------------------
// Transfer.

/// Sends one packet on a TCP socket: head, then `length` bytes of payload
/// (words in host order, converted in a copy). An empty payload means none.
/// Refuses (logged 10207) a negative length, a missing payload or one
/// shorter than the length. Returns 1 when every byte went out, else 0.
[[nodiscard]] int sendCmdPacket(int sock, const CmdPacketHeadRec *head,
                                std::span<const std::byte> payload);
[[nodiscard]] int sendCmdPacket(int sock, const CmdPacketRec &packet);
/// Receives one packet from a TCP socket into head and payload; a length
/// outside 0..payload.size() is refused (logged 10208) and nothing more is
/// read. Returns 1 when received (words converted in place), else 0.
[[nodiscard]] int recvCmdPacket(int sock, CmdPacketHeadRec *head, std::span<std::byte> payload);
[[nodiscard]] int recvCmdPacket(int sock, CmdPacketRec &packet);
/// Sends one packet as one UDP datagram. Refuses (logged 10209) a negative
/// length or a payload shorter than it. Returns 1 when the whole datagram
/// went out, else 0.
[[nodiscard]] int sendToCmdPacket(int sock, const sockaddr_in &destination,
                                  const CmdPacketHeadRec *head, std::span<const std::byte> payload);
[[nodiscard]] int sendToCmdPacket(int sock, const sockaddr_in &destination,
                                  const CmdPacketRec &packet);
/// Receives one datagram into packet. `size` is the capacity in bytes on
/// entry (at most 1250 is used) and the bytes received on return (0 when
/// none). Returns 1 to go on reading, 0 to stop (socket shut down or broken).
/// Only a size above 7 that equals head.length + 8 is a whole packet; then
/// its words are in host order. source and sourceLength may be null.
[[nodiscard]] int recvFromCmdPacket(int sock, sockaddr_in *source, socklen_t *sourceLength,
                                    CmdPacketRec *packet, size_t *size);

// ---------------------------------------------------------------------------
// Building. A builder does nothing for a null packet (except where noted).

/// The common core of the builders: type, words (N = words.size(), at most
/// 23), then the texts cut as the file contract says; sets the length.
void fillCmdPacket(CmdPacketRec *packet, uint32_t type, std::span<const uint32_t> words,
                   std::span<const char *const> texts);

void fillPacket60(CmdPacketRec *packet, const CmdWords<3> &words, const CmdTexts<3> &texts);
void fillPacket61(CmdPacketRec *packet, const CmdWords<3> &words, const CmdTexts<3> &texts);
void fillPacket62(CmdPacketRec *packet, const CmdWords<3> &words, const CmdTexts<3> &texts);
void fillPacket74(CmdPacketRec *packet, const CmdWords<3> &words, const CmdTexts<3> &texts);
void fillPacket89(CmdPacketRec *packet, const CmdWords<3> &words, const CmdTexts<3> &texts);
/// CMD_DYNAMIC_SERVICE_PLAIN: six words, the service name.
void fillPacket92(CmdPacketRec *packet, const CmdWords<6> &words, const char *name);
void fillPacket63(CmdPacketRec *packet, const CmdWords<9> &words, const CmdTexts<3> &texts);
void fillPacket64(CmdPacketRec *packet, const CmdWords<7> &words, const CmdTexts<4> &texts);
void fillPacket65(CmdPacketRec *packet, const CmdWords<12> &words, const CmdTexts<5> &texts);
void fillPacket2001(CmdPacketRec *packet, const CmdWords<8> &words, const CmdTexts<7> &texts);
void fillPacket2002(CmdPacketRec *packet, const CmdWords<12> &words, const CmdTexts<7> &texts);
void fillPacket2003(CmdPacketRec *packet, const CmdWords<9> &words, const CmdTexts<7> &texts);
void fillPacket2004(CmdPacketRec *packet, const CmdWords<5> &words, const CmdTexts<8> &texts);
void fillPacket2005(CmdPacketRec *packet, const CmdWords<5> &words, const CmdTexts<7> &texts);
void fillPacket2006(CmdPacketRec *packet, const CmdWords<6> &words, const CmdTexts<7> &texts);
void fillPacket2007(CmdPacketRec *packet, const CmdWords<7> &words, const CmdTexts<9> &texts);
void fillPacket2101(CmdPacketRec *packet, const CmdWords<3> &words, const CmdTexts<3> &texts);
void fillPacket2102(CmdPacketRec *packet, const CmdWords<4> &words, const CmdTexts<4> &texts);
void fillPacket2103(CmdPacketRec *packet, const CmdWords<5> &words, const CmdTexts<6> &texts);
/// Type 56: eight words of which 0..2 are set (3..7 are 0), six texts.
void fillPacket56(CmdPacketRec *packet, const CmdWords<3> &words, const CmdTexts<6> &texts);
/// Types 45, 46, 47 and 54 only (any other type leaves the packet as it
/// was): six words of which 0..2 are set, nine texts.
void fillPacket45to47or54(CmdPacketRec *packet, uint32_t type, const CmdWords<3> &words,
                          const CmdTexts<9> &texts);
/// Any type with five words and three texts.
void fillPacket5x3(CmdPacketRec *packet, uint32_t type, const CmdWords<5> &words,
                   const CmdTexts<3> &texts);
/// Any type with eleven words and eleven texts.
void fillPacket11x11(CmdPacketRec *packet, uint32_t type, const CmdWords<11> &words,
                     const CmdTexts<11> &texts);

// These four leave the type to their caller.
/// Three words (given in the order word 2, word 0, word 1) and six texts:
/// text1, the match list, the local user name, text4, text5, text6.
void fillBroadcastInfoPacket(CmdPacketRec *packet, uint32_t word2, uint32_t word0, uint32_t word1,
                             const char *text1, const char *text4, const char *text5,
                             const char *text6);
/// Eight words (0..2 given) and seventeen texts: texts 1, 2, the match list,
/// texts 3..7, the host name, the host's addresses, texts 8..10, four empty.
void fillHostInfoPacket(CmdPacketRec *packet, const CmdWords<3> &words, const CmdTexts<10> &texts);
/// Four words (word 0 given), the text and three empty texts.
void fillNamedPacket4(CmdPacketRec *packet, uint32_t word0, const char *text);
/// Seven words (0 and 1 given), the seven texts and four empty texts.
void fillNamedPacket7(CmdPacketRec *packet, uint32_t word0, uint32_t word1,
                      const CmdTexts<7> &texts);

/// CMD_MESSAGE: word 0 value, word 1 -1, both texts whole (cut only to fit
/// the buffer). Nothing for a null packet or a null text.
void fillMessagePacket(CmdPacketRec *packet, uint32_t value, const char *text1, const char *text2);
/// CMD_AUTH_REPLY: word 0 mechanism | flags; the user name, password and
/// third text, each only when the mechanism and flags call for it.
void fillAuthReply(CmdPacketRec *packet, uint32_t mechanism, uint32_t flags, const char *user,
                   const char *password, const char *third);
/// CMD_AUTH_REQUEST in list form: word 0 32, the count, then per entry "*"
/// (bit 0 of *flags[i] set) or "-", "|" and the name (null = empty). Returns
/// 1 when built; 0 and the packet untouched for a null packet, a count
/// outside 0..names.size() / flags.size(), a null flag, or entries that
/// cannot all fit.
int fillStrListRequest(CmdPacketRec *packet, int count, std::span<const char *const> names,
                       std::span<const int *const> flags);
/// CMD_AUTH_REPLY in list form: word 0 32, the count, the names. Same
/// results as fillStrListRequest.
int fillStrListReply(CmdPacketRec *packet, int count, std::span<const char *const> names);
/// A type of the layout table: its first W words and first S texts. Nothing
/// for a null packet or a type without layout.
void fillLayoutPacket(CmdPacketRec *packet, uint32_t type, const CmdWords<9> &words,
                      const CmdTexts<9> &texts);

// ---------------------------------------------------------------------------
// Parsing. Words are copied as they stand (host order); every text output
// is cleared and then receives at most its size - 1 characters. A parser
// returns 1 when it parsed the packet; 0 for a null packet, an empty text
// output, another type, a payload shorter than the type's words or a text
// that begins past the payload's end (outputs written so far stay).

int getPacket64(const CmdPacketRec *packet, CmdWords<7> *words, const CmdTextOuts<4> &texts);
int getPacket65(const CmdPacketRec *packet, CmdWords<12> *words, const CmdTextOuts<5> &texts);
int getPacket2001(const CmdPacketRec *packet, CmdWords<8> *words, const CmdTextOuts<7> &texts);
int getPacket2002(const CmdPacketRec *packet, CmdWords<12> *words, const CmdTextOuts<7> &texts);
int getPacket2003(const CmdPacketRec *packet, CmdWords<9> *words, const CmdTextOuts<7> &texts);
int getPacket2004(const CmdPacketRec *packet, CmdWords<5> *words, const CmdTextOuts<8> &texts);
int getPacket2005(const CmdPacketRec *packet, CmdWords<5> *words, const CmdTextOuts<7> &texts);
int getPacket2006(const CmdPacketRec *packet, CmdWords<6> *words, const CmdTextOuts<7> &texts);
int getPacket2007(const CmdPacketRec *packet, CmdWords<7> *words, const CmdTextOuts<9> &texts);
/// Types 79, 81 and 83.
int getPacket11x11(const CmdPacketRec *packet, CmdWords<11> *words, const CmdTextOuts<11> &texts);
int getPacket2101(const CmdPacketRec *packet, CmdWords<3> *words, const CmdTextOuts<3> &texts);
int getPacket2103(const CmdPacketRec *packet, CmdWords<5> *words, const CmdTextOuts<6> &texts);

/// CMD_AUTH_REPLY (not the list form): mechanism and flags from word 0 and
/// the texts they call for, in order. 1 parsed, 0 refused.
int getAuthReply(const CmdPacketRec *packet, uint32_t *mechanism, uint32_t *flags,
                 std::span<char> user, std::span<char> password, std::span<char> third);
/// CMD_AUTH_REPLY in list form: pointers[i] := the i-th name inside the
/// packet (no copy). Returns the count, or -1 for another form, a bad count,
/// a count above pointers.size(), or a name missing or unterminated.
int getStrListReply(const CmdPacketRec *packet, std::span<const char *> pointers);
/// CMD_AUTH_REQUEST in list form: names[i] := the name after the entry's
/// '|' (inside the packet), flags[i] := 1 for the mark '*', else 0. Returns
/// the count, or -1 as getStrListReply (also for an entry without '|').
int getStrListRequest(const CmdPacketRec *packet, std::span<const char *> names,
                      std::span<int> flags);
/// A type of the layout table: type, its first W words and S texts; a null
/// word output or an empty text output is skipped. Each text must end with
/// its NUL inside the payload, else 0.
int getLayoutPacket(const CmdPacketRec *packet, uint32_t *type,
                    const std::array<uint32_t *, 9> &words, const CmdTextOuts<9> &texts);

// ---------------------------------------------------------------------------
// Sizes: 8 + 4N + the texts with their NULs (null = empty, nothing cut).

size_t sizeOfPacket6x9(const CmdTexts<9> &texts);
size_t sizeOfPacket11x11(const CmdTexts<11> &texts);
size_t sizeOfPacket5x3(const CmdTexts<3> &texts);
size_t sizeOfPacket2102(const CmdTexts<4> &texts);
size_t sizeOfPacket2103(const CmdTexts<6> &texts);
/// text offset + the first S texts with their NULs; -1 for a type without layout.
long sizeOfLayoutPacket(uint32_t type, const CmdTexts<9> &texts);
/// 1 for a type of the layout table, else 0. textOffset (set to 8 first),
/// words and texts receive the row; any output may be null.
int getPacketLayout(uint32_t type, int *textOffset, int *words, int *texts);

// ---------------------------------------------------------------------------
// Text accessors: the n-th text (from 1) of a family, or null when the
// packet is null, n is outside the family, or the text is absent or not
// terminated inside the payload. Packet families are bounded by the
// packet's payload length, payload families by the span.

/// Texts after three words (broadcast types 33 to 35), n 1..6.
const char *getPacketStr20n(const CmdPacketRec *packet, int n);
/// Texts after six words (types 45 to 47 and 54), n 1..9.
const char *getPacketStr32n(const CmdPacketRec *packet, int n);
/// Texts after seven words (type 2007), n 1..9.
const char *getPacketStr36n(const CmdPacketRec *packet, int n);
/// Texts from payload + 24, n 1..5.
const char *getPayloadStr24n(std::span<const std::byte> payload, int n);
/// Texts 6..10 of the ten that follow the sixteen words of a type-30 payload.
const char *getPayloadStr64n(std::span<const std::byte> payload, int n);
/// Texts 1..11 after the twenty-two words of a type-96 payload.
const char *getPayloadStr88n(std::span<const std::byte> payload, int n);
/// The first and second text of a CMD_MESSAGE packet; null for another type.
const char *getMessagePacketStr1(const CmdPacketRec *packet);
const char *getMessagePacketStr2(const CmdPacketRec *packet);

/// The n-th text (from 1) of the texts that begin at `offset` in `area`:
/// a text that begins exactly at the end is empty, one past it is absent
/// (nullopt), an unterminated one is cut at the end. For readers of
/// command streams that do not hold a CmdPacketRec.
std::optional<std::string_view> findCmdText(std::span<const std::byte> area, size_t offset, int n);

// ---------------------------------------------------------------------------
// Comparators of payloads in host order: words descending, then texts
// ascending (strncmp, at most 1024 characters). A null (empty) payload
// sorts before any other.

int compareCmdRecord30(std::span<const std::byte> a, std::span<const std::byte> b);
int compareCmdRecord96(std::span<const std::byte> a, std::span<const std::byte> b);
