// Tests of command packets: the word-count table and exact wire bytes per
// transport, every builder and parser through TCP and UDP, text cutting and
// the buffer bound, the list forms, bounded reads of malformed packets, the
// comparators and the transfer operations' refusals and log entries.
#include "utils/messaging/cmd_packet.h"

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/cmd_packet_fixtures.h"
#include "support/ipc_fixtures.h"
#include "utils/common/error_log.h"
#include "utils/common/identity.h"
#include "utils/messaging/wire_order.h"

namespace {

// Fixture shared by every test here: each test gets its own TempDir for the error log and starts
// at debug mode 0, so log() and anyEntry() see only what that test caused.
class CmdPacketTest : public testing::Test {
protected:
  void SetUp() override {
    // The log is directed to the same directory that log() later reads back, so entries from
    // earlier tests can never satisfy a search here.
    logToDir(dir);
    setDebugMode(0);
  }
  std::string log() { return readLog(dir); }
  /// Whether any entry (not just the new file's header) was written.
  bool anyEntry() { return log().find("From program:") != std::string::npos; }
  // Owned by the fixture, so the log directory lives exactly as long as one test.
  TempDir dir;
};

// Both transports every round trip loops over; TCP comes first, so a failed ASSERT on TCP stops
// UDP from running in the same helper.
constexpr CmdTransport kTransports[] = {CMD_TRANSPORT_TCP, CMD_TRANSPORT_UDP};

// Label for SCOPED_TRACE only; any value other than TCP reads as "udp".
const char *transportName(CmdTransport t) { return t == CMD_TRANSPORT_TCP ? "tcp" : "udp"; }

// Only the first head.length bytes count as payload. Callers must keep that length between 0 and
// the buffer size, because a negative length turned into size_t would be huge.
std::span<const std::byte> usedPayload(const CmdPacketRec &p) {
  return std::span<const std::byte>(p.payload).first(size_t(p.head.length));
}

// Packets are equal when type, length and the used bytes match; bytes past the length are ignored.
// Two packets of length 6 that differ only at byte 6 compare equal.
bool samePacket(const CmdPacketRec &a, const CmdPacketRec &b) {
  if (a.head.type != b.head.type || a.head.length != b.head.length)
    return false;
  auto pa = usedPayload(a);
  auto pb = usedPayload(b);
  return std::equal(pa.begin(), pa.end(), pb.begin(), pb.end());
}

/// Runs check on the built packet and on what arrives after it crossed each
/// transport, so every builder/parser pair is proven on both wires.
template <typename Check> void checkBuiltAndThroughWire(const CmdPacketRec &built, Check check) {
  {
    // Kept in its own block so the "as built" trace ends before the transport traces start.
    SCOPED_TRACE("as built");
    check(built);
  }
  for (CmdTransport t : kTransports) {
    SCOPED_TRACE(transportName(t));
    // ok starts false, so the ASSERT below passes only if throughWire reports success through it.
    bool ok = false;
    CmdPacketRec received = throughWire(built, t, &ok);
    // An ASSERT returns from this helper, so a failed TCP crossing also skips UDP and the
    // remaining checks.
    ASSERT_TRUE(ok);
    // The byte comparison proves the wire kept every used byte; check then proves the parser reads
    // the received copy the same way it read the original.
    EXPECT_TRUE(samePacket(built, received));
    check(received);
  }
}

// Numbering starts at 1: names(3) gives "text1", "text2", "text3", and names(0) gives an empty
// vector.
std::vector<std::string> names(size_t n, const char *prefix = "text") {
  std::vector<std::string> v;
  for (size_t i = 1; i <= n; ++i)
    v.push_back(std::string(prefix) + std::to_string(i));
  return v;
}

// The pointers refer into v's strings, so v must hold at least N entries and must outlive the
// result, unchanged.
template <size_t N> CmdTexts<N> textPtrs(const std::vector<std::string> &v) {
  CmdTexts<N> t{};
  for (size_t i = 0; i < N; ++i)
    t[i] = v[i].c_str();
  return t;
}

// Each word steps by 0x01010101, which gives bytes that differ inside a word, so a byte swap
// always shows. wordSeq<3>(0x10) gives 0x10, 0x01010111 and 0x02020212.
template <size_t N> CmdWords<N> wordSeq(uint32_t base) {
  CmdWords<N> w{};
  for (size_t i = 0; i < N; ++i)
    w[i] = base + uint32_t(i) * 0x01010101u;
  return w;
}

// The 300-byte buffers start zeroed, so a text a parser never writes reads back as "". Being
// larger than the 256-character cut, they let a test see where the cut happened.
template <size_t N> struct TextBufs {
  std::array<std::array<char, 300>, N> bufs{};
  // Hands the parser one output per buffer, in index order; the TextBufs must outlive these
  // outputs.
  CmdTextOuts<N> outs() {
    CmdTextOuts<N> o;
    for (size_t i = 0; i < N; ++i)
      o[i] = bufs[i];
    return o;
  }
  // Each buffer is read up to its first NUL, so the parser must leave a NUL inside the 300 bytes.
  std::vector<std::string> strings() const {
    std::vector<std::string> v;
    for (const auto &b : bufs)
      v.emplace_back(b.data());
    return v;
  }
};

} // namespace

// ---------------------------------------------------------------------------
// Word counts and wire bytes.

struct WordCountCase {
  // type is the packet type; tcp and udp are how many leading 32-bit words that transport carries
  // big-endian. A count of 0 means every word crosses in host order.
  uint32_t type;
  int tcp, udp;
};

// A row whose tcp count is 0 but whose udp count is not (20, 22 to 25) is converted only on UDP.
// The rows for 0, 4, 21, 26, 27, 70, 2000 and 4000 convert no words on either transport.
constexpr WordCountCase kWordCounts[] = {
    {1, 1, 1},    {2, 1, 1},    {3, 1, 1},    {17, 1, 1},   {19, 1, 1},   {31, 1, 1},
    {32, 1, 1},   {37, 1, 1},   {49, 1, 1},   {50, 1, 1},   {52, 1, 1},   {55, 1, 1},
    {57, 1, 1},   {59, 1, 1},   {75, 1, 1},   {77, 1, 1},   {90, 1, 1},   {91, 1, 1},
    {93, 1, 1},   {12, 2, 2},   {38, 2, 2},   {18, 3, 3},   {33, 3, 3},   {34, 3, 3},
    {35, 3, 3},   {39, 3, 3},   {51, 3, 3},   {58, 3, 3},   {60, 3, 3},   {61, 3, 3},
    {62, 3, 3},   {74, 3, 3},   {89, 3, 3},   {94, 3, 3},   {2101, 3, 3}, {25, 0, 3},
    {43, 4, 4},   {44, 4, 4},   {102, 4, 4},  {2102, 4, 4}, {40, 5, 5},   {53, 5, 5},
    {78, 5, 5},   {80, 5, 5},   {82, 5, 5},   {84, 5, 5},   {2004, 5, 5}, {2005, 5, 5},
    {2103, 5, 5}, {5, 6, 6},    {36, 6, 6},   {45, 6, 6},   {46, 6, 6},   {47, 6, 6},
    {54, 6, 6},   {76, 6, 6},   {92, 6, 6},   {97, 6, 6},   {98, 6, 6},   {99, 6, 6},
    {100, 6, 6},  {101, 6, 6},  {2006, 6, 6}, {42, 7, 7},   {64, 7, 7},   {2007, 7, 7},
    {20, 0, 7},   {22, 0, 7},   {23, 0, 7},   {24, 0, 7},   {41, 8, 8},   {56, 8, 8},
    {2001, 8, 8}, {63, 9, 9},   {71, 9, 9},   {72, 9, 9},   {73, 9, 9},   {2003, 9, 9},
    {28, 10, 10}, {79, 11, 11}, {81, 11, 11}, {83, 11, 11}, {65, 12, 12}, {2002, 12, 12},
    {30, 16, 16}, {13, 17, 17}, {14, 17, 17}, {15, 17, 17}, {96, 22, 22}, {85, 23, 23},
    {86, 23, 23}, {87, 23, 23}, {21, 0, 0},   {26, 0, 0},   {27, 0, 0},   {0, 0, 0},
    {4, 0, 0},    {70, 0, 0},   {2000, 0, 0}, {4000, 0, 0},
};

TEST_F(CmdPacketTest, EveryTypeCrossesBothTransportsWithItsWordCount) {
  for (const auto &c : kWordCounts) {
    // Words beyond the converted ones prove that nothing else is touched.
    size_t words = std::min(size_t(std::max(c.tcp, c.udp)) + 2, kCmdMaxWordBytes / 4);
    std::vector<uint32_t> values(words);
    for (size_t i = 0; i < words; ++i)
      values[i] = 0x01020304u + uint32_t(i) * 0x10101010u;
    // The empty middle text still takes its own NUL: "alpha\0" plus "\0" plus "omega\0" makes the
    // 13 bytes checked below.
    const char *texts[] = {"alpha", "", "omega"};
    CmdPacketRec built;
    fillCmdPacket(&built, c.type, values, texts);
    // This copy shows that neither building the wire image nor sending converts the caller's
    // packet in place.
    const CmdPacketRec before = built;
    for (CmdTransport t : kTransports) {
      SCOPED_TRACE(testing::Message() << "type " << c.type << " " << transportName(t));
      int converted = t == CMD_TRANSPORT_TCP ? c.tcp : c.udp;
      // The library's own table has to agree with the expected row for this transport.
      EXPECT_EQ(cmdPacketWordCount(c.type, t), converted);
      auto wire = wireImage(built, t);
      // The wire frame is the 8-byte head followed by exactly head.length payload bytes. Both head
      // fields are checked big-endian below, whatever the type.
      ASSERT_EQ(wire.size(), kCmdHeadSize + size_t(built.head.length));
      EXPECT_EQ(getBE32(wire, 0), c.type);
      EXPECT_EQ(getBE32(wire, 4), uint32_t(built.head.length));
      auto body = std::span<const std::byte>(wire).subspan(kCmdHeadSize);
      for (size_t i = 0; i < words; ++i) {
        // Words below the converted count must be big-endian on the wire; the rest must keep the
        // host order they were stored in.
        uint32_t onWire = int(i) < converted ? getBE32(body, 4 * i) : getHost32(body, 4 * i);
        EXPECT_EQ(onWire, values[i]) << "word " << i;
      }
      auto textBytes = body.subspan(4 * words);
      // The literal holds 14 bytes with its implicit final NUL, so comparing the 13 text bytes
      // stays within it.
      EXPECT_EQ(std::memcmp(textBytes.data(), "alpha\0\0omega\0", textBytes.size()), 0);
      EXPECT_EQ(textBytes.size(), 13u);
      EXPECT_TRUE(samePacket(built, before)) << "the sender converts a copy";
      bool ok = false;
      // The receiver must undo exactly the conversion the sender did, so the received packet
      // matches the built one byte for byte.
      CmdPacketRec back = throughWire(built, t, &ok);
      EXPECT_TRUE(ok);
      EXPECT_TRUE(samePacket(back, built));
    }
  }
}

TEST_F(CmdPacketTest, ShortPayloadConvertsOnlyTheWholeWordsPresent) {
  // A 3-word type whose payload holds one word and two stray bytes: only the
  // first word may be converted, on both ends, and nothing past the payload.
  CmdPacketRec p;
  // The length is 6: one whole word and two stray bytes. Byte 6 lies past the length and must not
  // travel.
  p.head = {CMD_PROXY_SERVICE_ADDR, 6};
  // Words are stored in host order, as a sender holds them before conversion.
  putHost32(p.payload, 0, 0x0a0b0c0d);
  p.payload[4] = std::byte{0x11};
  p.payload[5] = std::byte{0x22};
  p.payload[6] = std::byte{0x33};
  for (CmdTransport t : kTransports) {
    SCOPED_TRACE(transportName(t));
    auto wire = wireImage(p, t);
    // The frame is 14 bytes: 8 of head and 6 of payload.
    ASSERT_EQ(wire.size(), 14u);
    // The one whole word sits right after the head, at frame offset 8, and is converted.
    EXPECT_EQ(getBE32(wire, 8), 0x0a0b0c0du);
    // The two stray bytes cross unchanged; a partial word is never swapped.
    EXPECT_EQ(wire[12], std::byte{0x11});
    EXPECT_EQ(wire[13], std::byte{0x22});
    bool ok = false;
    CmdPacketRec back = throughWire(p, t, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(packetWord(back, 0), 0x0a0b0c0du);
    EXPECT_EQ(back.payload[4], std::byte{0x11});
    EXPECT_EQ(back.payload[6], std::byte{0}) << "nothing past the payload arrives";
  }
}

// ---------------------------------------------------------------------------
// Builders with their parsers.

namespace {

// W is the number of words and S the number of texts. fill builds the packet and get parses it
// back; each type gets its own word values because the base includes the type.
template <size_t W, size_t S, typename Fill, typename Get>
void checkFixedPair(uint32_t type, Fill fill, Get get) {
  SCOPED_TRACE(testing::Message() << "type " << type);
  auto words = wordSeq<W>(0x01000000u + type);
  auto texts = names(S, "t");
  CmdPacketRec p;
  fill(&p, words, textPtrs<S>(texts));
  EXPECT_EQ(p.head.type, type);
  // The expected length is the word bytes plus each text with its NUL. For <7, 4> with "t1" to
  // "t4" that is 28 + 4 × 3 = 40.
  size_t textBytes = 0;
  for (const auto &t : texts)
    textBytes += t.size() + 1;
  EXPECT_EQ(size_t(p.head.length), 4 * W + textBytes);
  // The whole frame adds the 8-byte head to the payload.
  EXPECT_EQ(size_t(p.head.length) + kCmdHeadSize, 8 + 4 * W + textBytes);
  checkBuiltAndThroughWire(p, [&](const CmdPacketRec &q) {
    CmdWords<W> gotWords{};
    TextBufs<S> gotTexts;
    // Parsers return 1 on success and 0 on refusal.
    ASSERT_EQ(get(&q, &gotWords, gotTexts.outs()), 1);
    EXPECT_EQ(gotWords, words);
    EXPECT_EQ(gotTexts.strings(), texts);
    // Another type is refused before anything is written.
    CmdPacketRec other = q;
    other.head.type = type + 1;
    CmdWords<W> untouched{};
    EXPECT_EQ(get(&other, &untouched, gotTexts.outs()), 0);
    // The word outputs stay zero, so the type check comes before any write.
    EXPECT_EQ(untouched, CmdWords<W>{});
  });
}

} // namespace

TEST_F(CmdPacketTest, FixedBuildersRoundTripThroughTheirParsers) {
  checkFixedPair<7, 4>(64, fillPacket64, getPacket64);
  checkFixedPair<12, 5>(65, fillPacket65, getPacket65);
  checkFixedPair<8, 7>(2001, fillPacket2001, getPacket2001);
  checkFixedPair<12, 7>(2002, fillPacket2002, getPacket2002);
  checkFixedPair<9, 7>(2003, fillPacket2003, getPacket2003);
  checkFixedPair<5, 8>(2004, fillPacket2004, getPacket2004);
  checkFixedPair<5, 7>(2005, fillPacket2005, getPacket2005);
  checkFixedPair<6, 7>(2006, fillPacket2006, getPacket2006);
  checkFixedPair<7, 9>(2007, fillPacket2007, getPacket2007);
  checkFixedPair<3, 3>(2101, fillPacket2101, getPacket2101);
  checkFixedPair<5, 6>(2103, fillPacket2103, getPacket2103);
  // 79, 81 and 83 share one builder that takes the type. The lambda adapts it to the fill(p,
  // words, texts) form that checkFixedPair calls.
  for (uint32_t type : {79u, 81u, 83u}) {
    checkFixedPair<11, 11>(
        type,
        [type](CmdPacketRec *p, const CmdWords<11> &w, const CmdTexts<11> &t) {
          fillPacket11x11(p, type, w, t);
        },
        getPacket11x11);
  }
}

TEST_F(CmdPacketTest, ParsersRefuseNullOutputs) {
  CmdPacketRec p;
  fillPacket64(&p, wordSeq<7>(1), {"a", "b", "c", "d"});
  CmdWords<7> words{};
  TextBufs<4> texts;
  auto outs = texts.outs();
  // Each refusal takes a single missing pointer: first the packet, then the word output, then one
  // text output in the middle.
  EXPECT_EQ(getPacket64(nullptr, &words, outs), 0);
  EXPECT_EQ(getPacket64(&p, nullptr, outs), 0);
  outs[2] = {};
  // With only text output 2 missing, the words stay zero, so every output is checked before
  // anything is written.
  EXPECT_EQ(getPacket64(&p, &words, outs), 0);
  EXPECT_EQ(words, CmdWords<7>{}) << "nothing is written before the refusal";
}

struct ShapeCase {
  const char *name;
  uint32_t type;
  // Each case is checked on its built packet and on what arrives after crossing each transport.
  size_t words;                    // N of the built packet
  std::vector<uint32_t> wantWords; // the first words; the rest must be 0
  std::vector<std::string> wantTexts;
};

TEST_F(CmdPacketTest, BuildersWithoutParsersLayOutTheirShapes) {
  // These supply the user name and match list that the broadcast builder inserts. The lengths
  // count the terminating NUL: 6 for a 5-character name, 10 for "grp1,grp2".
  setLocalUserName("alice", 6);
  setMatchList("grp1,grp2", 10);
  std::vector<ShapeCase> cases;
  const std::vector<std::string> t3 = {"a", "bb", "ccc"};
  using Fill3 = void (*)(CmdPacketRec *, const CmdWords<3> &, const CmdTexts<3> &);
  // Five types share the three-words, three-texts builder shape, so they are driven through one
  // function-pointer table.
  const std::pair<uint32_t, Fill3> threeByThree[] = {
      {60, fillPacket60}, {61, fillPacket61}, {62, fillPacket62},
      {74, fillPacket74}, {89, fillPacket89},
  };
  // built and cases grow together, so index k pairs a packet with its expectation; the ASSERT
  // below guards that pairing.
  std::vector<CmdPacketRec> built;
  for (auto [type, fill] : threeByThree) {
    built.emplace_back();
    fill(&built.back(), {7, 8, 9}, {"a", "bb", "ccc"});
    cases.push_back({"3x3", type, 3, {7, 8, 9}, t3});
  }
  built.emplace_back();
  fillPacket92(&built.back(), {1, 2, 3, 4, 5, 6}, "svc");
  cases.push_back({"92", 92, 6, {1, 2, 3, 4, 5, 6}, {"svc"}});
  built.emplace_back();
  const auto nineWords = wordSeq<9>(5);
  // A null text pointer is stored as an empty text, as the expected "" shows.
  fillPacket63(&built.back(), nineWords, {"x", nullptr, "z"});
  cases.push_back(
      {"63", 63, 9, std::vector<uint32_t>(nineWords.begin(), nineWords.end()), {"x", "", "z"}});
  built.emplace_back();
  fillPacket2102(&built.back(), {1, 2, 3, 4}, {"p", "q", "r", "s"});
  cases.push_back({"2102", 2102, 4, {1, 2, 3, 4}, {"p", "q", "r", "s"}});
  auto six = names(6);
  built.emplace_back();
  // Only three words are passed, but the packet has eight; words 3 to 7 must be zero.
  fillPacket56(&built.back(), {11, 12, 13}, textPtrs<6>(six));
  cases.push_back({"56", 56, 8, {11, 12, 13}, six});
  auto nine = names(9);
  for (uint32_t type : {45u, 46u, 47u, 54u}) {
    built.emplace_back();
    // Each of the four types gets three given words, a six-word packet and nine texts.
    fillPacket45to47or54(&built.back(), type, {21, 22, 23}, textPtrs<9>(nine));
    cases.push_back({"45to47or54", type, 6, {21, 22, 23}, nine});
  }
  built.emplace_back();
  fillPacket5x3(&built.back(), 40, {1, 2, 3, 4, 5}, {"u", "v", "w"});
  cases.push_back({"5x3", 40, 5, {1, 2, 3, 4, 5}, {"u", "v", "w"}});
  built.emplace_back();
  // The type is set before the call and expected unchanged afterward, so this builder keeps the
  // head's type rather than choosing one.
  built.back().head.type = CMD_SESSION_ID;
  fillNamedPacket4(&built.back(), 0xffffffffu, "name");
  // One word is given for a four-word packet, and one name fills the first of four text slots.
  cases.push_back({"named4", CMD_SESSION_ID, 4, {0xffffffffu}, {"name", "", "", ""}});
  auto seven = names(7);
  built.emplace_back();
  built.back().head.type = CMD_SESSION_INFO;
  fillNamedPacket7(&built.back(), 5, 6, textPtrs<7>(seven));
  // Seven given texts plus four empty ones make the eleven texts this shape carries.
  auto elevenTexts = seven;
  elevenTexts.insert(elevenTexts.end(), {"", "", "", ""});
  cases.push_back({"named7", CMD_SESSION_INFO, 7, {5, 6}, elevenTexts});
  built.emplace_back();
  // The arguments 102, 100, 101 are expected as words 100, 101, 102: the first numeric argument
  // becomes word 2. The texts become the first text, then the match list, then the user name, then
  // the remaining three.
  built.back().head.type = 33;
  fillBroadcastInfoPacket(&built.back(), 102, 100, 101, "one", "four", "five", "six");
  cases.push_back({"broadcastInfo",
                   33,
                   3,
                   {100, 101, 102},
                   {"one", "grp1,grp2", "alice", "four", "five", "six"}});

  ASSERT_EQ(built.size(), cases.size());
  for (size_t k = 0; k < cases.size(); ++k) {
    const auto &c = cases[k];
    SCOPED_TRACE(testing::Message() << c.name << " type " << c.type);
    // Words past the given ones must read as zero, texts start right after c.words words, and the
    // length must equal words plus texts with their NULs.
    checkBuiltAndThroughWire(built[k], [&](const CmdPacketRec &p) {
      EXPECT_EQ(p.head.type, c.type);
      for (size_t i = 0; i < c.words; ++i)
        EXPECT_EQ(packetWord(p, i), i < c.wantWords.size() ? c.wantWords[i] : 0u) << "word " << i;
      EXPECT_EQ(packetTexts(p, c.words), c.wantTexts);
      size_t textBytes = 0;
      for (const auto &t : c.wantTexts)
        textBytes += t.size() + 1;
      EXPECT_EQ(size_t(p.head.length), 4 * c.words + textBytes);
    });
  }
  // The name of a type-92 packet begins right after the six words.
  CmdPacketRec p92;
  fillPacket92(&p92, {}, "svc");
  // The frame offset 32 minus the 8-byte head is payload offset 24, right after the six words.
  EXPECT_STREQ(reinterpret_cast<const char *>(p92.payload.data()) + (32 - kCmdHeadSize), "svc");
  // The broadcast shape's texts are what getPacketStr20n reads.
  EXPECT_STREQ(getPacketStr20n(&built.back(), 3), "alice");
  EXPECT_STREQ(getPacketStr20n(&built.back(), 6), "six");
  // Clearing the match list keeps later tests from seeing it in built packets.
  setMatchList("", 1);
}

TEST_F(CmdPacketTest, HostInfoPacketCarriesSeventeenTextsInOrder) {
  setMatchList("m", 2);
  auto ten = names(10);
  CmdPacketRec p;
  // The type is set first, as with the other named builders.
  p.head.type = 36;
  fillHostInfoPacket(&p, {1, 2, 3}, textPtrs<10>(ten));
  // The builder takes three words and ten texts but lays out eight words and seventeen texts. The
  // match list comes third and the host name ninth; text 10 is not checked, and four empty texts
  // close the packet.
  auto texts = packetTexts(p, 8);
  ASSERT_EQ(texts.size(), 17u);
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  const std::vector<std::string> head = {"text1", "text2", "m",     "text3",
                                         "text4", "text5", "text6", "text7"};
  EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.begin() + 8), head);
  // The host name is held to 256 characters, like other texts.
  EXPECT_EQ(texts[8], std::string(host).substr(0, 256));
  EXPECT_EQ(std::vector<std::string>(texts.begin() + 10, texts.end()),
            (std::vector<std::string>{"text8", "text9", "text10", "", "", "", ""}));
  // Words 3 to 7 were not given and must be zero.
  for (size_t i = 3; i < 8; ++i)
    EXPECT_EQ(packetWord(p, i), 0u);
  setMatchList("", 1);
}

TEST_F(CmdPacketTest, TypeSelectingBuildersLeaveOtherTypesUntouched) {
  CmdPacketRec p;
  // A marker packet with type 99, length 3 and a known first byte; any write by the builders below
  // would change it.
  p.head = {99, 3};
  p.payload[0] = std::byte{0x5a};
  const CmdPacketRec before = p;
  auto nine = names(9);
  // 48 is not one of 45, 46, 47 or 54, so this builder must not touch the packet.
  fillPacket45to47or54(&p, 48, {1, 2, 3}, textPtrs<9>(nine));
  // 70 has no layout, as the layout test's refusal for 70 shows, so nothing is written.
  fillLayoutPacket(&p, 70, {}, {});
  EXPECT_TRUE(samePacket(p, before));
  EXPECT_EQ(p.payload[0], std::byte{0x5a});
  // Null packets are ignored without a crash.
  fillPacket64(nullptr, {}, {});
  fillAuthReply(nullptr, 2, 0, "u", "p", "t");
  fillMessagePacket(nullptr, 1, "a", "b");
  // A null first text on a real packet must also leave it unchanged, not build a half packet.
  fillMessagePacket(&p, 1, nullptr, "b");
  EXPECT_TRUE(samePacket(p, before));
}

// ---------------------------------------------------------------------------
// Texts: cutting and the buffer bound.

TEST_F(CmdPacketTest, TextsAreCutTo256AndNullIsEmpty) {
  std::string longText(300, 'x');
  CmdPacketRec p;
  fillPacket2101(&p, {1, 2, 3}, {longText.c_str(), nullptr, "end"});
  // 12 bytes of words, then 256 'x' plus NUL, then one NUL for the null text, then "end" and its
  // NUL: 274 bytes.
  EXPECT_EQ(p.head.length, int32_t(12 + 257 + 1 + 4));
  EXPECT_EQ(packetTexts(p, 3), (std::vector<std::string>{std::string(256, 'x'), "", "end"}));
}

TEST_F(CmdPacketTest, OversizedTextsStayInsideTheBufferAndEveryTextKeepsItsPlace) {
  std::string big(300, 'y');
  // Every text points at the same 300-character string, so each would need cutting.
  CmdTexts<9> nineBig;
  nineBig.fill(big.c_str());
  CmdTexts<11> elevenBig;
  elevenBig.fill(big.c_str());
  // 2000 characters on their own exceed the payload buffer.
  std::string huge(2000, 'z');

  CmdPacketRec p2007, p11, pMsg, pLayout;
  fillPacket2007(&p2007, wordSeq<7>(1), nineBig);
  fillPacket11x11(&p11, 79, wordSeq<11>(1), elevenBig);
  fillMessagePacket(&pMsg, 7, huge.c_str(), huge.c_str());
  fillLayoutPacket(&pLayout, 71, wordSeq<9>(1), nineBig);
  struct Case {
    const char *name;
    const CmdPacketRec *packet;
    size_t words, texts;
  } cases[] = {{"2007", &p2007, 7, 9},
               {"11x11", &p11, 11, 11},
               {"message", &pMsg, 2, 2},
               {"layout 71", &pLayout, 9, 9}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Each builder fills the payload buffer exactly, no more.
    EXPECT_EQ(size_t(c.packet->head.length), kCmdMaxPayload);
    auto texts = packetTexts(*c.packet, c.words);
    // Every text is there, the last ones shortened, each with its NUL.
    ASSERT_EQ(texts.size(), c.texts);
    // Adding the word bytes and every text with its NUL must reach the buffer size exactly, so
    // later texts are shortened rather than dropped or pushed past the end.
    size_t total = 4 * c.words;
    for (const auto &t : texts)
      total += t.size() + 1;
    EXPECT_EQ(total, kCmdMaxPayload);
    // The last byte is a NUL, so the final text ends inside the buffer.
    EXPECT_EQ(c.packet->payload[kCmdMaxPayload - 1], std::byte{0});
  }
  // The message packet keeps more than 256 characters of its first text.
  EXPECT_GT(std::strlen(getMessagePacketStr1(&pMsg)), 256u);
  TextBufs<9> outs;
  CmdWords<7> words{};
  EXPECT_EQ(getPacket2007(&p2007, &words, outs.outs()), 1);
  // The parser gives back the first text already cut to 256 characters.
  EXPECT_EQ(outs.strings()[0], std::string(256, 'y'));
}

TEST_F(CmdPacketTest, MessagePacketKeepsWholeTexts) {
  std::string t1(400, 'm');
  CmdPacketRec p;
  fillMessagePacket(&p, 42, t1.c_str(), "second");
  EXPECT_EQ(p.head.type, uint32_t(CMD_MESSAGE));
  // Two words (8 bytes), 400 characters, 6 characters and two NULs make 416.
  EXPECT_EQ(p.head.length, int32_t(8 + 400 + 6 + 2));
  checkBuiltAndThroughWire(p, [&](const CmdPacketRec &q) {
    EXPECT_EQ(packetWord(q, 0), 42u);
    // Only word 0 comes from the argument; the builder always sets word 1 to 0xffffffff.
    EXPECT_EQ(packetWord(q, 1), 0xffffffffu);
    ASSERT_NE(getMessagePacketStr1(&q), nullptr);
    EXPECT_EQ(std::string(getMessagePacketStr1(&q)), t1);
    EXPECT_STREQ(getMessagePacketStr2(&q), "second");
  });
  CmdPacketRec other = p;
  other.head.type = 39;
  // The text accessors return null for any other type rather than reading its payload.
  EXPECT_EQ(getMessagePacketStr1(&other), nullptr);
}

// ---------------------------------------------------------------------------
// Layout table.

TEST_F(CmdPacketTest, LayoutTypesBuildAndParse) {
  // offset is where the texts begin in the frame, head included: 8 + 4 × words, for example 44 for
  // nine words and 24 for four.
  const struct {
    uint32_t type;
    int offset, words, texts;
  } rows[] = {{71, 44, 9, 9}, {72, 44, 9, 9},  {73, 44, 9, 9},  {97, 32, 6, 7}, {98, 32, 6, 7},
              {99, 32, 6, 4}, {101, 32, 6, 4}, {100, 32, 6, 8}, {102, 24, 4, 4}};
  auto nine = names(9, "L");
  for (const auto &r : rows) {
    SCOPED_TRACE(testing::Message() << "type " << r.type);
    int offset = 0, w = 0, s = 0;
    // Known layout types return 1 and fill all three outputs.
    ASSERT_EQ(getPacketLayout(r.type, &offset, &w, &s), 1);
    EXPECT_EQ(offset, r.offset);
    EXPECT_EQ(w, r.words);
    EXPECT_EQ(s, r.texts);
    CmdPacketRec p;
    auto words = wordSeq<9>(0x10);
    fillLayoutPacket(&p, r.type, words, textPtrs<9>(nine));
    // The expected size includes the head. Type 102 with "L1" to "L4" gives 24 + 4 × 3 = 36 in
    // all, so head.length is 28.
    long wantSize = r.offset;
    for (int i = 0; i < r.texts; ++i)
      wantSize += long(nine[size_t(i)].size()) + 1;
    EXPECT_EQ(p.head.length, wantSize - 8);
    // The size calculator counts the head too, so it equals the frame size, not head.length.
    EXPECT_EQ(sizeOfLayoutPacket(r.type, textPtrs<9>(nine)), wantSize);
    checkBuiltAndThroughWire(p, [&](const CmdPacketRec &q) {
      uint32_t type = 0;
      std::array<uint32_t, 9> got{};
      std::array<uint32_t *, 9> wordOuts{};
      for (size_t i = 0; i < 9; ++i)
        wordOuts[i] = &got[i];
      // A null word output is skipped while the walk goes on, so the later words still land.
      wordOuts[1] = nullptr; // skipped, the walk goes on
      TextBufs<9> texts;
      ASSERT_EQ(getLayoutPacket(&q, &type, wordOuts, texts.outs()), 1);
      EXPECT_EQ(type, r.type);
      for (size_t i = 0; i < 9; ++i) {
        // The skipped slot stays 0, words past the type's count stay 0, and texts past its count
        // read empty.
        uint32_t want = (i == 1 || int(i) >= r.words) ? 0 : words[i];
        EXPECT_EQ(got[i], want) << "word " << i;
        EXPECT_EQ(texts.strings()[i], int(i) < r.texts ? nine[i] : "") << "text " << i;
      }
    });
  }
  int offset = 0;
  // An unknown type returns 0 but still reports offset 8, the head alone; null count outputs are
  // accepted.
  EXPECT_EQ(getPacketLayout(70, &offset, nullptr, nullptr), 0);
  EXPECT_EQ(offset, 8);
  EXPECT_EQ(sizeOfLayoutPacket(70, {}), -1);
  // 24 + (1 + 2 + 3 + 4) characters + 4 NULs = 38.
  EXPECT_EQ(sizeOfLayoutPacket(102, {"a", "bb", "ccc", "dddd"}), 38);
}

TEST_F(CmdPacketTest, SizeCalculators) {
  auto nine = names(9); // "text1".."text9": 5 or 6 characters
  auto eleven = names(11);
  auto six = names(6);
  size_t nineLen = 0, elevenLen = 0, sixLen = 0;
  for (const auto &t : nine)
    nineLen += t.size();
  for (const auto &t : eleven)
    elevenLen += t.size();
  for (const auto &t : six)
    sixLen += t.size();
  // 41 is the 8-byte head plus six words (24) plus nine NULs.
  EXPECT_EQ(sizeOfPacket6x9(textPtrs<9>(nine)), 41 + nineLen);
  // 63 is the 8-byte head plus eleven words (44) plus eleven NULs.
  EXPECT_EQ(sizeOfPacket11x11(textPtrs<11>(eleven)), 63 + elevenLen);
  // 31 is the head, five words and three NULs; the null text counts as empty, so the characters
  // are 1 + 0 + 3.
  EXPECT_EQ(sizeOfPacket5x3({"a", nullptr, "ccc"}), 31u + 4);
  // 28 is the head, four words and four NULs, plus four one-character texts.
  EXPECT_EQ(sizeOfPacket2102({"a", "b", "c", "d"}), 28u + 4);
  // 34 is the head, five words and six NULs.
  EXPECT_EQ(sizeOfPacket2103(textPtrs<6>(six)), 34 + sixLen);
  // Nothing is cut when sizing.
  std::string longText(300, 'k');
  EXPECT_EQ(sizeOfPacket5x3({longText.c_str(), "", ""}), 31u + 300);
  // A size matches what the builder makes when nothing needs cutting.
  CmdPacketRec p;
  fillPacket11x11(&p, 81, {}, textPtrs<11>(eleven));
  // Built with no cutting, the frame (head plus length) matches the calculator exactly.
  EXPECT_EQ(size_t(p.head.length) + kCmdHeadSize, sizeOfPacket11x11(textPtrs<11>(eleven)));
}

// ---------------------------------------------------------------------------
// Authentication packets.

struct AuthCase {
  // wantTexts are the texts stored after the one leading word; user, password and third are what
  // the parser must give back.
  uint32_t mechanism, flags;
  std::vector<std::string> wantTexts;  // as stored
  const char *user, *password, *third; // what getAuthReply gives back
};

TEST_F(CmdPacketTest, AuthReplyCarriesTheTextsItsMechanismCallsFor) {
  // The mechanism decides which of user and password are stored: none, password only, or both for
  // 0x04, 0x10 and 0x40. The third text appears only with AUTH_FLAG_THIRD_STRING;
  // AUTH_FLAG_LOG_INFO adds none.
  const AuthCase cases[] = {
      {AUTH_MECH_NO_AUTH, 0, {}, "", "", ""},
      {AUTH_MECH_SIMPLE, 0, {"pw"}, "", "pw", ""},
      {0x04, 0, {"usr", "pw"}, "usr", "pw", ""},
      {0x08, AUTH_FLAG_THIRD_STRING, {"usr", "pw", "3rd"}, "usr", "pw", "3rd"},
      {0x10, AUTH_FLAG_LOG_INFO, {"usr", "pw"}, "usr", "pw", ""},
      {0x40, 0, {"usr", "pw"}, "usr", "pw", ""},
      {AUTH_MECH_NO_AUTH, AUTH_FLAG_THIRD_STRING, {"3rd"}, "", "", "3rd"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message()
                 << std::hex << "mechanism 0x" << c.mechanism << " flags 0x" << c.flags);
    CmdPacketRec p;
    // All three texts are always passed, so what gets stored depends only on the mechanism and
    // flags.
    fillAuthReply(&p, c.mechanism, c.flags, "usr", "pw", "3rd");
    EXPECT_EQ(p.head.type, uint32_t(CMD_AUTH_REPLY));
    EXPECT_EQ(packetTexts(p, 1), c.wantTexts);
    checkBuiltAndThroughWire(p, [&](const CmdPacketRec &q) {
      uint32_t mech = 0, flags = 0;
      char user[64], password[64], third[64];
      // third starts filled with 'q', so an expected empty third text shows that getAuthReply
      // writes it even when none was stored.
      std::memset(third, 'q', sizeof third);
      ASSERT_EQ(getAuthReply(&q, &mech, &flags, user, password, third), 1);
      EXPECT_EQ(mech, c.mechanism);
      EXPECT_EQ(flags, c.flags);
      EXPECT_STREQ(user, c.user);
      EXPECT_STREQ(password, c.password);
      EXPECT_STREQ(third, c.third);
    });
  }
  // The list form and other types are refused.
  CmdPacketRec list;
  const char *one[] = {"n"};
  // A one-name list reply is an auth reply in list form, which getAuthReply must refuse.
  ASSERT_EQ(fillStrListReply(&list, 1, one), 1);
  uint32_t mech = 0, flags = 0;
  char a[8], b[8], c[8];
  EXPECT_EQ(getAuthReply(&list, &mech, &flags, a, b, c), 0);
  // The same bytes under CMD_AUTH_RESULT are refused by type.
  list.head.type = CMD_AUTH_RESULT;
  EXPECT_EQ(getAuthReply(&list, &mech, &flags, a, b, c), 0);
}

TEST_F(CmdPacketTest, StringListsRoundTrip) {
  const char *names3[] = {"alpha", nullptr, "gamma"};
  int f0 = 1, f1 = 0, f2 = 3;
  const int *flags3[] = {&f0, &f1, &f2};
  CmdPacketRec req;
  ASSERT_EQ(fillStrListRequest(&req, 3, names3, flags3), 1);
  // The request starts with the count as text, then one "flag|name" entry per name: "*" for a
  // nonzero flag, "-" for zero, and an empty name for null.
  EXPECT_EQ(packetTexts(req, 1), (std::vector<std::string>{"3", "*|alpha", "-|", "*|gamma"}));
  CmdPacketRec rep;
  ASSERT_EQ(fillStrListReply(&rep, 3, names3), 1);
  EXPECT_EQ(packetTexts(rep, 1), (std::vector<std::string>{"3", "alpha", "", "gamma"}));
  checkBuiltAndThroughWire(req, [&](const CmdPacketRec &q) {
    const char *gotNames[3] = {};
    int gotFlags[3] = {-1, -1, -1};
    // The parser returns the count; flags come back as 1 for any nonzero value sent, so 3 reads
    // back as 1.
    ASSERT_EQ(getStrListRequest(&q, gotNames, gotFlags), 3);
    EXPECT_STREQ(gotNames[0], "alpha");
    EXPECT_STREQ(gotNames[1], "");
    EXPECT_STREQ(gotNames[2], "gamma");
    EXPECT_EQ(gotFlags[0], 1);
    EXPECT_EQ(gotFlags[1], 0);
    EXPECT_EQ(gotFlags[2], 1);
    const char *tooFew[2] = {};
    int tooFewFlags[2] = {};
    // The capacity comes from the array size, 2, which is below the count 3, so the result is −1.
    EXPECT_EQ(getStrListRequest(&q, tooFew, tooFewFlags), -1) << "count above capacity";
  });
  checkBuiltAndThroughWire(rep, [&](const CmdPacketRec &q) {
    const char *got[4] = {};
    ASSERT_EQ(getStrListReply(&q, got), 3);
    EXPECT_STREQ(got[0], "alpha");
    EXPECT_STREQ(got[2], "gamma");
    // Only count entries are written; the fourth slot keeps its null.
    EXPECT_EQ(got[3], nullptr);
    const char *small[2] = {};
    EXPECT_EQ(getStrListReply(&q, small), -1);
  });
}

TEST_F(CmdPacketTest, StringListParsersRefuseBadCounts) {
  struct Case {
    const char *name;
    uint32_t type;
    std::vector<const char *> texts;
    int want;
  } cases[] = {
      {"three said, two there", CMD_AUTH_REPLY, {"3", "a", "b"}, -1},
      {"zero", CMD_AUTH_REPLY, {"0"}, 0},
      {"zero request", CMD_AUTH_REQUEST, {"0"}, 0},
      {"negative", CMD_AUTH_REPLY, {"-1", "a"}, -1},
      {"beyond int", CMD_AUTH_REPLY, {"99999999999", "a"}, -1},
      {"entry without bar", CMD_AUTH_REQUEST, {"1", "*alpha"}, -1},
      {"two there", CMD_AUTH_REQUEST, {"2", "*|a", "-|b"}, 2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    CmdPacketRec p;
    // The list form is built by hand: one AUTH_MECH_STR_LIST word followed by the raw texts, so
    // each bad count reaches the parser unchanged.
    const uint32_t words[] = {AUTH_MECH_STR_LIST};
    fillCmdPacket(&p, c.type, words, c.texts);
    const char *ptrs[8] = {};
    int flags[8] = {};
    int got =
        c.type == CMD_AUTH_REPLY ? getStrListReply(&p, ptrs) : getStrListRequest(&p, ptrs, flags);
    EXPECT_EQ(got, c.want);
  }
  // Not the list form.
  CmdPacketRec p;
  // A simple-mechanism reply is not the list form, so the list parser returns −1.
  fillAuthReply(&p, AUTH_MECH_SIMPLE, 0, nullptr, "pw", nullptr);
  const char *ptrs[4] = {};
  EXPECT_EQ(getStrListReply(&p, ptrs), -1);
}

TEST_F(CmdPacketTest, StringListBuildersRefuseWhatCannotFit) {
  // Every request entry is at least "*|n" (3 bytes), so 700 of them exceed the payload.
  std::vector<const char *> many(700, "n");
  std::vector<int> bits(700, 1);
  std::vector<const int *> flags;
  for (const int &b : bits)
    flags.push_back(&b);
  CmdPacketRec p;
  p.head = {77, 0};
  // The send refusals below report the payload range as 0 to 1242.
  EXPECT_EQ(fillStrListRequest(&p, 700, many, flags), 0) << "700 x 3 bytes cannot fit";
  EXPECT_EQ(fillStrListReply(&p, 700, many), 1) << "700 one-character names fit once cut";
  EXPECT_LE(size_t(p.head.length), kCmdMaxPayload);
  const char *ptrs[700] = {};
  EXPECT_EQ(getStrListReply(&p, ptrs), 700);
  std::vector<const char *> tooMany(1300, "n");
  CmdPacketRec q;
  q.head = {77, 0};
  EXPECT_EQ(fillStrListReply(&q, 1300, tooMany), 0);
  // A refused build leaves the head as it was.
  EXPECT_EQ(q.head.type, 77u);
  // A count larger than the names given is refused.
  EXPECT_EQ(fillStrListReply(&q, 5, std::span<const char *const>(many).first(3)), 0)
      << "count above the names given";
}

// ---------------------------------------------------------------------------
// Malformed packets: bounded reads.

TEST_F(CmdPacketTest, ParsersAndAccessorsStayInsideMalformedPackets) {
  // A packet that fills the whole buffer without a single NUL.
  auto *full = allocCmdPacket();
  full->head = {2007, int32_t(kCmdMaxPayload)};
  std::fill(full->payload.begin(), full->payload.end(), std::byte{'A'});
  CmdWords<7> words{};
  TextBufs<9> texts;
  // The texts run to the end of the payload, so text 3 has nowhere to begin and the parse fails.
  EXPECT_EQ(getPacket2007(full, &words, texts.outs()), 0) << "text 3 begins past the end";
  // The first text is cut to its 300-byte output: 299 characters and a NUL.
  EXPECT_EQ(std::string(texts.bufs[0].data()).size(), 299u) << "first text cut to its buffer";
  for (int n = 1; n <= 9; ++n)
    EXPECT_EQ(getPacketStr36n(full, n), nullptr);
  EXPECT_EQ(getPacketStr20n(full, 1), nullptr);
  full->head.type = 71;
  uint32_t type = 0;
  // Empty word outputs are accepted; the refusal comes from the texts.
  EXPECT_EQ(getLayoutPacket(full, &type, {}, texts.outs()), 0);
  full->head.type = CMD_AUTH_REPLY;
  const char *ptrs[4] = {};
  EXPECT_EQ(getStrListReply(full, ptrs), -1);
  // freeCmdPacket returns null, so the pointer can be cleared in the same statement.
  full = freeCmdPacket(full);
  EXPECT_EQ(full, nullptr);

  // Texts end exactly at the payload's end: the next reads as empty, the one
  // after that is absent.
  CmdPacketRec p;
  fillPacket2101(&p, {1, 2, 3}, {"a", "b", "c"});
  // Two bytes are "c" and its NUL.
  p.head.length -= 2; // drop "c" and its NUL
  // The bytes past the new length become 'Z', so any read beyond the length would show up as stray
  // characters.
  std::fill(p.payload.begin() + p.head.length, p.payload.end(), std::byte{'Z'});
  CmdWords<3> w3{};
  TextBufs<3> t3;
  EXPECT_EQ(getPacket2101(&p, &w3, t3.outs()), 1);
  // A text that begins exactly at the end reads as empty, not as absent.
  EXPECT_EQ(t3.strings(), (std::vector<std::string>{"a", "b", ""}));
  p.head.length -= 2; // drop "b" too: text 3 begins past the end
  // Now text 3 would begin past the end, so the parse is refused.
  EXPECT_EQ(getPacket2101(&p, &w3, t3.outs()), 0);

  // An unterminated last text is cut at the end; accessors refuse it.
  CmdPacketRec u;
  fillPacket45to47or54(&u, 45, {1, 2, 3}, textPtrs<9>(names(9)));
  // The last NUL now lies one byte past the length, and it is overwritten with '!' so it cannot
  // end text 9 by accident.
  u.head.length -= 1; // the last NUL falls outside
  u.payload[size_t(u.head.length)] = std::byte{'!'};
  // Text 8 still ends inside the payload.
  EXPECT_STREQ(getPacketStr32n(&u, 8), "text8");
  EXPECT_EQ(getPacketStr32n(&u, 9), nullptr);
  EXPECT_EQ(getPacketStr32n(&u, 10), nullptr) << "outside the family";
  // Texts are numbered 1 to 9 here, so 0 and 10 fall outside the family.
  EXPECT_EQ(getPacketStr32n(&u, 0), nullptr);

  // A payload shorter than the type's words.
  CmdPacketRec s;
  fillPacket64(&s, wordSeq<7>(1), {"a", "b", "c", "d"});
  // A length of 8 holds only two of the seven words, so the parser refuses.
  s.head.length = 8;
  CmdWords<7> w7{};
  TextBufs<4> t4;
  EXPECT_EQ(getPacket64(&s, &w7, t4.outs()), 0);
  s.head.length = -5;
  EXPECT_EQ(getPacket64(&s, &w7, t4.outs()), 0);
  uint32_t mech = 0, flags = 0;
  char a[4], b[4], c[4];
  CmdPacketRec zero;
  // A zero-length reply has no room even for its first word.
  zero.head = {CMD_AUTH_REPLY, 0};
  EXPECT_EQ(getAuthReply(&zero, &mech, &flags, a, b, c), 0);
}

TEST_F(CmdPacketTest, PayloadAccessorsAreBoundedBySpan) {
  // A type-96 payload: 22 words, then eleven texts.
  CmdPacketRec p;
  auto eleven = names(11, "r");
  std::vector<uint32_t> words(22, 9);
  std::vector<const char *> texts;
  for (const auto &t : eleven)
    texts.push_back(t.c_str());
  fillCmdPacket(&p, 96, words, texts);
  auto payload = usedPayload(p);
  // Texts are numbered from 1 within the span.
  EXPECT_STREQ(getPayloadStr88n(payload, 1), "r1");
  EXPECT_STREQ(getPayloadStr88n(payload, 11), "r11");
  EXPECT_EQ(getPayloadStr88n(payload, 12), nullptr);
  // Dropping the last byte removes r11's NUL, so text 11 is refused.
  EXPECT_EQ(getPayloadStr88n(payload.first(payload.size() - 1), 11), nullptr);
  EXPECT_EQ(getPayloadStr88n({}, 1), nullptr);
  // Type 30: sixteen words, ten texts; the family serves texts 6 to 10.
  CmdPacketRec q;
  std::vector<uint32_t> w16(16, 1);
  auto ten = names(10, "s");
  std::vector<const char *> t10;
  for (const auto &t : ten)
    t10.push_back(t.c_str());
  fillCmdPacket(&q, 30, w16, t10);
  EXPECT_STREQ(getPayloadStr64n(usedPayload(q), 6), "s6");
  EXPECT_STREQ(getPayloadStr64n(usedPayload(q), 10), "s10");
  // Text 5 is below the family's range and is refused.
  EXPECT_EQ(getPayloadStr64n(usedPayload(q), 5), nullptr);
  // Five texts after six words.
  CmdPacketRec r;
  std::vector<uint32_t> w6(6, 2);
  const char *five[] = {"f1", "f2", "f3", "f4", "f5"};
  fillCmdPacket(&r, 97, w6, five);
  EXPECT_STREQ(getPayloadStr24n(usedPayload(r), 1), "f1");
  EXPECT_STREQ(getPayloadStr24n(usedPayload(r), 5), "f5");
  EXPECT_EQ(getPayloadStr24n(usedPayload(r), 6), nullptr);
  // The first 20 bytes do not even cover the six words (24 bytes).
  EXPECT_EQ(getPayloadStr24n(usedPayload(r).first(20), 1), nullptr);
}

// ---------------------------------------------------------------------------
// Comparators.

namespace {

// A type-30 record whose only differences are word 10, word 0 and the first text; the other nine
// texts are all "same".
CmdPacketRec record30(uint32_t word10, uint32_t word0, const char *text1) {
  CmdPacketRec p;
  std::vector<uint32_t> words(16, 0);
  words[10] = word10;
  words[0] = word0;
  std::vector<const char *> texts(10, "same");
  texts[0] = text1;
  fillCmdPacket(&p, 30, words, texts);
  return p;
}

} // namespace

TEST_F(CmdPacketTest, ComparatorsSortWordsDescendingThenTextsAscending) {
  auto hi = record30(5, 0, "b");
  auto lo = record30(4, 9, "a");
  // The larger word 10 sorts first, giving −1; the reverse gives 1.
  EXPECT_EQ(compareCmdRecord30(usedPayload(hi), usedPayload(lo)), -1);
  EXPECT_EQ(compareCmdRecord30(usedPayload(lo), usedPayload(hi)), 1);
  auto w0big = record30(5, 7, "a");
  EXPECT_EQ(compareCmdRecord30(usedPayload(w0big), usedPayload(hi)), -1)
      << "words 10..15 tie, then word 0 decides";
  auto ta = record30(5, 0, "a");
  // With equal words, text order decides: "a" sorts before "b".
  EXPECT_LT(compareCmdRecord30(usedPayload(ta), usedPayload(hi)), 0);
  EXPECT_GT(compareCmdRecord30(usedPayload(hi), usedPayload(ta)), 0);
  EXPECT_EQ(compareCmdRecord30(usedPayload(hi), usedPayload(hi)), 0);
  // Two empty spans are equal, and an empty span sorts after a nonempty one.
  EXPECT_EQ(compareCmdRecord30({}, {}), 0);
  EXPECT_EQ(compareCmdRecord30(usedPayload(hi), {}), 1);
  EXPECT_EQ(compareCmdRecord30({}, usedPayload(hi)), -1);
  // Words compare as unsigned.
  auto neg = record30(0xffffffffu, 0, "a");
  // 0xffffffff counts as the largest value, so it sorts first.
  EXPECT_EQ(compareCmdRecord30(usedPayload(neg), usedPayload(hi)), -1);

  CmdPacketRec a, b;
  std::vector<uint32_t> wa(22, 1), wb(22, 1);
  wa[16] = 2; // word 16 comes first
  // b's larger word 0 does not matter, because a's word 16 (2 against 1) decides first.
  wb[0] = 50;
  std::vector<const char *> texts(11, "t");
  fillCmdPacket(&a, 96, wa, texts);
  fillCmdPacket(&b, 96, wb, texts);
  EXPECT_EQ(compareCmdRecord96(usedPayload(a), usedPayload(b)), -1);
  texts[10] = "u";
  fillCmdPacket(&b, 96, wa, texts);
  // Words equal and texts equal through the tenth, "t" before "u" in the eleventh gives a negative
  // result.
  EXPECT_LT(compareCmdRecord96(usedPayload(a), usedPayload(b)), 0) << "the eleventh text decides";
}

// ---------------------------------------------------------------------------
// Buffers.

TEST_F(CmdPacketTest, MakeCmdPacketCopiesOrRefuses) {
  const std::byte payload[6] = {std::byte{1}, std::byte{2}, std::byte{3},
                                std::byte{4}, std::byte{5}, std::byte{6}};
  CmdPacketHeadRec head{61, 6};
  // The copy takes head.length bytes from the given payload.
  CmdPacketRec *p = makeCmdPacket(&head, payload);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->head.type, 61u);
  EXPECT_EQ(p->payload[5], std::byte{6});
  // The rest of the buffer past the length is zero.
  EXPECT_EQ(p->payload[6], std::byte{0});
  // The delete and free calls return the pointer's new value, which is assigned back.
  p = deleteCmdPacket(p);
  CmdPacketHeadRec noPayload{61, 6};
  // An empty span with a nonzero length is accepted, and the payload stays zero.
  p = makeCmdPacket(&noPayload, {});
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->payload[0], std::byte{0});
  p = freeCmdPacket(p);
  EXPECT_EQ(makeCmdPacket(nullptr, payload), nullptr);
  CmdPacketHeadRec tooLong{61, int32_t(kCmdMaxPayload) + 1};
  EXPECT_EQ(makeCmdPacket(&tooLong, {}), nullptr);
  CmdPacketHeadRec negative{61, -1};
  EXPECT_EQ(makeCmdPacket(&negative, {}), nullptr);
  CmdPacketHeadRec longerThanGiven{61, 7};
  // A length of 7 with only 6 bytes given is refused rather than read past them.
  EXPECT_EQ(makeCmdPacket(&longerThanGiven, payload), nullptr);
  CmdPacketRec *fresh = newCmdPacket();
  EXPECT_EQ(fresh->head.length, 0);
  // A new packet has length 0 and a zeroed buffer down to its last byte.
  EXPECT_EQ(fresh->payload[kCmdMaxPayload - 1], std::byte{0});
  freeCmdPacket(fresh);
}

// ---------------------------------------------------------------------------
// TCP transfer.

TEST_F(CmdPacketTest, TcpSendOfEmptyPacketIsTheHeadAlone) {
  StreamPair pair;
  CmdPacketHeadRec head{CMD_AUTH_RESULT, 0};
  const std::byte stray[4] = {};
  // A head of length 0 with no payload is sent silently.
  ASSERT_EQ(sendCmdPacket(pair.fd[0], &head, {}), 1);
  EXPECT_FALSE(anyEntry());
  // A payload given for a zero-length head is still sent as the head alone, but it is logged.
  ASSERT_EQ(sendCmdPacket(pair.fd[0], &head, stray), 1);
  EXPECT_NE(log().find("payload data present when none indicated by the header.  Packet type is "
                       "[3]."),
            std::string::npos);
  ::shutdown(pair.fd[0], SHUT_WR);
  std::byte got[32];
  size_t total = 0;
  ssize_t n;
  while ((n = ::recv(pair.fd[1], got + total, sizeof got - total, 0)) > 0)
    total += size_t(n);
  // Two 8-byte heads make 16 bytes; the stray payload bytes were never sent.
  ASSERT_EQ(total, 16u);
  // The type field is big-endian on the wire; 3 is the type named in the log entry above.
  EXPECT_EQ(getBE32(got, 0), 3u);
  EXPECT_EQ(getBE32(got, 4), 0u);
}

TEST_F(CmdPacketTest, TcpSendRefusesInconsistentHeads) {
  StreamPair pair;
  const std::byte four[4] = {};
  struct Case {
    CmdPacketHeadRec head;
    std::span<const std::byte> payload;
    const char *wantLog;
  } cases[] = {
      {{18, 12}, {}, "no payload data given when required by the header.  Packet type is [18]."},
      {{18, 12}, four, "header length 12 exceeds the 4 payload bytes given"},
      {{18, -4}, four, "payload length -4 outside 0 to 1242"},
      {{18, 1243}, four, "payload length 1243 outside 0 to 1242"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.wantLog);
    EXPECT_EQ(sendCmdPacket(pair.fd[0], &c.head, c.payload), 0);
    EXPECT_NE(log().find(c.wantLog), std::string::npos);
    // Every refusal is logged under message number 10207.
    EXPECT_NE(log().find("Message 10207:sendCmdPacket:"), std::string::npos);
  }
  CmdPacketHeadRec ok{18, 0};
  EXPECT_EQ(sendCmdPacket(-1, &ok, {}), 0);
  EXPECT_EQ(sendCmdPacket(pair.fd[0], nullptr, {}), 0);
  pollfd pfd{pair.fd[1], POLLIN, 0};
  // A zero-timeout poll finding nothing proves no refusal sent any bytes.
  EXPECT_EQ(::poll(&pfd, 1, 0), 0) << "nothing was sent";
}

TEST_F(CmdPacketTest, TcpReceiveChecksTheAnnouncedLengthAgainstTheBuffer) {
  StreamPair pair;
  CmdPacketRec p;
  std::string ten(9, 'x'); // 3 words + 9 characters + NUL = 22 bytes
  fillPacket2101(&p, {1, 2, 3}, {ten.c_str(), nullptr, nullptr});
  // Three words (12), 9 characters and a NUL (10), and two NULs for the null texts make 24.
  ASSERT_EQ(p.head.length, 12 + 10 + 2);
  // Length equal to the buffer: accepted.
  ASSERT_EQ(sendCmdPacket(pair.fd[0], p), 1);
  std::vector<std::byte> exact(size_t(p.head.length));
  CmdPacketHeadRec head;
  // A buffer exactly as large as the announced length is accepted.
  EXPECT_EQ(recvCmdPacket(pair.fd[1], &head, exact), 1);
  // Word 2, at offset 8, is back in host order after receiving.
  EXPECT_EQ(getHost32(exact, 8), 3u);
  // One byte short: refused, and the payload stays on the stream.
  ASSERT_EQ(sendCmdPacket(pair.fd[0], p), 1);
  std::vector<std::byte> small(size_t(p.head.length) - 1);
  // A buffer of 23 for a length of 24 is refused after only the head has been read.
  EXPECT_EQ(recvCmdPacket(pair.fd[1], &head, small), 0);
  EXPECT_NE(log().find("Message 10208:recvCmdPacket:Socket connection recvCmdPacket() error, "
                       "size=23 too small for incoming packet data length=24."),
            std::string::npos);
  std::byte rest[64];
  // All 24 payload bytes are still on the stream, unread.
  EXPECT_EQ(::recv(pair.fd[1], rest, sizeof rest, MSG_DONTWAIT), 24);
  // The raw first word is still in network order, as it was sent.
  EXPECT_EQ(getBE32(rest, 0), 1u);
  // A negative length is refused.
  std::byte negative[8];
  putBE32(negative, 0, 18);
  // 0xfffffffc is the length field −4 when read as signed.
  putBE32(negative, 4, 0xfffffffcu);
  ASSERT_EQ(::send(pair.fd[0], negative, 8, 0), 8);
  EXPECT_EQ(recvCmdPacket(pair.fd[1], &head, small), 0);
  EXPECT_NE(log().find("incoming packet data length=-4."), std::string::npos);
  EXPECT_EQ(recvCmdPacket(-1, &head, small), 0);
  EXPECT_EQ(recvCmdPacket(pair.fd[1], nullptr, small), 0);
}

TEST_F(CmdPacketTest, TcpPeerClosingMidPacketGivesZeroSilently) {
  // The cuts fall before the head, inside the head, right after the head and inside the payload;
  // each must return 0.
  for (size_t cut : {size_t(0), size_t(5), size_t(8), size_t(15)}) {
    SCOPED_TRACE(testing::Message() << "closed after " << cut << " bytes");
    StreamPair pair;
    CmdPacketRec p;
    fillPacket2101(&p, {1, 2, 3}, {"abc", "", ""});
    auto wire = wireImage(p, CMD_TRANSPORT_TCP);
    ASSERT_GT(wire.size(), cut);
    ASSERT_EQ(::send(pair.fd[0], wire.data(), cut, 0), ssize_t(cut));
    ::close(pair.fd[0]);
    // The end is already closed, so −1 takes its place.
    pair.fd[0] = -1;
    CmdPacketRec got;
    EXPECT_EQ(recvCmdPacket(pair.fd[1], got), 0);
  }
  // A peer closing is not an error, so none of the four cuts may log anything.
  EXPECT_FALSE(anyEntry());
}

TEST_F(CmdPacketTest, TcpCarriesDiscoveryTypesUnconverted) {
  CmdPacketRec p;
  const uint32_t words[] = {1, 2, 3, 4, 5, 6, 7};
  const char *none[] = {"x"};
  // Type 22 is converted only on UDP, per the table's row 22 (0, 7).
  fillCmdPacket(&p, 22, words, none);
  auto tcp = wireImage(p, CMD_TRANSPORT_TCP);
  auto udp = wireImage(p, CMD_TRANSPORT_UDP);
  // Both frames have the same size; only the byte order of the seven words differs.
  ASSERT_EQ(tcp.size(), udp.size());
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(getHost32(tcp, 8 + 4 * i), words[i]);
    EXPECT_EQ(getBE32(udp, 8 + 4 * i), words[i]);
  }
}

// ---------------------------------------------------------------------------
// UDP transfer.

TEST_F(CmdPacketTest, UdpReceiveReportsCorruptDatagramsAndGoesOn) {
  UdpPair pair;
  // Sends the bytes as given, bypassing the library, so malformed datagrams can be produced.
  auto sendRaw = [&](const std::vector<uint8_t> &bytes) {
    ASSERT_EQ(::sendto(pair.sender, bytes.data(), bytes.size(), 0,
                       reinterpret_cast<const sockaddr *>(&pair.receiverAddress),
                       sizeof pair.receiverAddress),
              ssize_t(bytes.size()));
  };
  CmdPacketRec packet;
  // size goes in as the capacity and comes back as the number of bytes received.
  size_t size = kCmdPacketSize;
  sockaddr_in from{};
  socklen_t fromLength = sizeof from;

  // A 7-byte datagram is shorter than any head. The call still returns 1 so a reading loop goes
  // on, and it reports 7 and logs the corrupt head.
  sendRaw({0, 0, 0, 18, 0, 0, 0});
  EXPECT_EQ(recvFromCmdPacket(pair.receiver, &from, &fromLength, &packet, &size), 1);
  EXPECT_EQ(size, 7u);
  // The sender's address is filled in when outputs are given.
  EXPECT_EQ(from.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  EXPECT_NE(log().find("Message 10211:recvFromCmdPacket:Corrupt packet header in recvfrom(), "
                       "recvfrom() returned 7 datalen+header=8."),
            std::string::npos);

  // Length field 10 in a 20-byte datagram: head converted, payload not.
  std::vector<uint8_t> twenty = {0, 0, 0, 18, 0, 0, 0, 10, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3};
  sendRaw(twenty);
  size = kCmdPacketSize;
  EXPECT_EQ(recvFromCmdPacket(pair.receiver, nullptr, nullptr, &packet, &size), 1);
  EXPECT_EQ(size, 20u);
  EXPECT_EQ(packet.head.type, 18u);
  EXPECT_EQ(packet.head.length, 10);
  // A corrupt datagram gets its head converted but its payload left in network order.
  EXPECT_EQ(getBE32(packet.payload, 0), 1u) << "payload left in network order";
  EXPECT_NE(log().find("Corrupt packet in recvfrom() error, recvfrom() returned 20 "
                       "datalen+header=18."),
            std::string::npos);

  // An empty datagram must not stop the reader.
  sendRaw({});
  size = kCmdPacketSize;
  EXPECT_EQ(recvFromCmdPacket(pair.receiver, nullptr, nullptr, &packet, &size), 1);
  // An empty datagram gives 1 with size 0, not the 0 that stops a reader.
  EXPECT_EQ(size, 0u);

  // A well-formed one after all that.
  CmdPacketRec good;
  fillBroadcastInfoPacket(&good, 3, 1, 2, "a", "b", "c", "d");
  // The type is changed after building, so a packet of type 34 crosses with the broadcast shape.
  good.head.type = 34;
  ASSERT_EQ(sendToCmdPacket(pair.sender, pair.receiverAddress, good), 1);
  size = kCmdPacketSize;
  EXPECT_EQ(recvFromCmdPacket(pair.receiver, nullptr, nullptr, &packet, &size), 1);
  // For a good datagram, size is the payload length plus the 8-byte head.
  EXPECT_EQ(size, size_t(good.head.length) + 8);
  EXPECT_TRUE(samePacket(packet, good));

  // A datagram larger than the capacity is cut and reported.
  size = 12;
  ASSERT_EQ(sendToCmdPacket(pair.sender, pair.receiverAddress, good), 1);
  EXPECT_EQ(recvFromCmdPacket(pair.receiver, nullptr, nullptr, &packet, &size), 1);
  // The datagram is cut to the 12-byte capacity, and the call still returns 1.
  EXPECT_EQ(size, 12u);

  // A socket shut down from another thread stops the reader.
  ::shutdown(pair.receiver, SHUT_RDWR);
  size = kCmdPacketSize;
  EXPECT_EQ(recvFromCmdPacket(pair.receiver, nullptr, nullptr, &packet, &size), 0);
  EXPECT_EQ(size, 0u);
  size = kCmdPacketSize;
  // A null packet is refused with 0.
  EXPECT_EQ(recvFromCmdPacket(pair.receiver, nullptr, nullptr, nullptr, &size), 0);
}

TEST_F(CmdPacketTest, UdpReceiveInterruptedGoesOnWithoutAnEntry) {
  struct sigaction quiet {};
  // The handler does nothing; the signal only has to break into the blocking receive.
  quiet.sa_handler = [](int) {};
  sigemptyset(&quiet.sa_mask);
  quiet.sa_flags = 0; // no restart: the signal must interrupt recvfrom
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGALRM, &quiet, &old), 0);
  UdpPair pair;
  // The eventfd becomes readable when the reader returns, so the main thread can wait on it with
  // poll.
  int done = ::eventfd(0, EFD_CLOEXEC);
  ASSERT_NE(done, -1);
  std::atomic<int> result{-1};
  size_t size = kCmdPacketSize;
  std::thread reader([&] {
    CmdPacketRec packet;
    // This read blocks until a signal, a datagram or a shutdown ends it; no datagram is ever sent.
    result = recvFromCmdPacket(pair.receiver, nullptr, nullptr, &packet, &size);
    uint64_t one = 1;
    (void)!::write(done, &one, sizeof one);
  });
  // Signal until the reader comes back, waiting on its descriptor between
  // signals; a bound keeps a broken reader from hanging the test.
  pollfd pfd{done, POLLIN, 0};
  // At most 500 rounds of 10 ms, about 5 seconds, each sending SIGALRM to the reader thread alone.
  for (int i = 0; i < 500 && ::poll(&pfd, 1, 10) == 0; ++i)
    ::pthread_kill(reader.native_handle(), SIGALRM);
  // If the reader is still blocked, shutting the socket down releases it, so join cannot hang;
  // that path returns 0 and fails the check below.
  if (::poll(&pfd, 1, 0) == 0) {
    ::shutdown(pair.receiver, SHUT_RDWR);
  }
  reader.join();
  ::close(done);
  ::sigaction(SIGALRM, &old, nullptr);
  // An interrupted receive returns 1 with size 0, so a reading loop goes on, and it logs nothing.
  EXPECT_EQ(result.load(), 1);
  EXPECT_EQ(size, 0u);
  EXPECT_FALSE(anyEntry());
}

TEST_F(CmdPacketTest, UdpSendRefusesInconsistentHeads) {
  UdpPair pair;
  const std::byte four[4] = {};
  CmdPacketHeadRec missing{25, 12};
  // A length of 12 with no payload is refused and logged under message number 10209.
  EXPECT_EQ(sendToCmdPacket(pair.sender, pair.receiverAddress, &missing, {}), 0);
  EXPECT_NE(log().find("Message 10209:sendToCmdPacket:Broadcast protocol logical send error, no "
                       "payload data given when required by the header."),
            std::string::npos);
  // A length of 12 with only 4 bytes given is refused as well.
  EXPECT_EQ(sendToCmdPacket(pair.sender, pair.receiverAddress, &missing, four), 0);
  CmdPacketHeadRec negative{25, -1};
  EXPECT_EQ(sendToCmdPacket(pair.sender, pair.receiverAddress, &negative, four), 0);
  EXPECT_EQ(sendToCmdPacket(pair.sender, pair.receiverAddress, nullptr, four), 0);
  pollfd pfd{pair.receiver, POLLIN, 0};
  // None of the four refusals put a datagram on the socket.
  EXPECT_EQ(::poll(&pfd, 1, 0), 0) << "nothing was sent";
  // A head alone is a valid 8-byte datagram.
  CmdPacketHeadRec bare{21, 0};
  // With length 0, the given bytes are ignored and only the 8-byte head is sent.
  EXPECT_EQ(sendToCmdPacket(pair.sender, pair.receiverAddress, &bare, four), 1);
  CmdPacketRec packet;
  size_t size = kCmdPacketSize;
  // Waiting up to 5 seconds for the datagram keeps the receive below from blocking forever.
  ASSERT_EQ(::poll(&pfd, 1, 5000), 1);
  EXPECT_EQ(recvFromCmdPacket(pair.receiver, nullptr, nullptr, &packet, &size), 1);
  // The received size is the head alone, with no payload.
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(packet.head.type, 21u);
}
