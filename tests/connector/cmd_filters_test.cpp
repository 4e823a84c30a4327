// Tests of the command-stream filters on a tunnel record whose command circuit
// is bound by hand: bytes are committed into its hoses in chosen pieces, so
// every split of a packet across regions can be tried. The transport end is a
// scripted peer, which sees the close packets the filters cause.
#include "connector/filters/cmd_filters.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "connector/base/connector_settings.h"
#include "connector/engine/hose.h"
#include "connector/engine/transport_packet.h"
#include "connector/engine/tunnel_registry.h"
#include "connector/engine/vc.h"
#include "connector/filters/filters.h"
#include "support/cmd_packet_fixtures.h"
#include "support/engine_fixture.h"
#include "support/ipc_fixtures.h"
#include "utils/common/identity.h"
#include "utils/common/settings.h"
#include "utils/messaging/wire_order.h"

namespace {

using Bytes = std::vector<std::byte>;

// Each entry is an event id and its text, in arrival order; SetUp clears it and SessionDecision
// clears it again before each case.
std::vector<std::pair<int, std::string>> events;

void recordEvent(int eventId, const char *text) { events.emplace_back(eventId, text); }

// Tests read this image by offset: the type at byte 0, the payload length at byte 4, then word 0
// at 8, word 1 at 12, word 2 at 16 and word 3 at 20, with the texts after the words; three words
// and no text make 8 + 12 = 20 bytes.
Bytes packetBytes(uint32_t type, std::vector<uint32_t> words, std::vector<const char *> texts) {
  CmdPacketRec p;
  fillCmdPacket(&p, type, words, texts);
  return wireImage(p, CMD_TRANSPORT_TCP);
}

// Joins the parts in the order given; an empty list gives an empty buffer.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto &part : parts)
    all.insert(all.end(), part.begin(), part.end());
  return all;
}

/// A tunnel record of one side with circuit 1 bound to the command service
/// and its filters installed, as a circuit opening would leave it.
class FilterRig {
public:
  // Type 0 builds the host side on a connect-mode table, any other value the remote side on a
  // listen-mode table; |adjust| edits the settings before the tunnel is created, so its fields
  // shape initConnectTunnel.
  explicit FilterRig(int connectorType, void (*adjust)(TunnelSettingsRec &) = nullptr) {
    auto table =
        makeTestServiceTable(connectorType == 0 ? SERVICE_MODE_CONNECT : SERVICE_MODE_LISTEN);
    TunnelSettingsRec settings = testTunnelSettings(connectorType);
    if (adjust != nullptr)
      adjust(settings);
    // No TLS session here: the scripted peer's engine end serves as the transport, so close
    // packets land on |peer|.
    tunnel =
        initConnectTunnel(nullptr, std::move(table), kServiceTableSize, &settings, peer.engineFd());
    // local[0] becomes the circuit's local socket; local[1] stays with the test to read what the
    // circuit delivers locally and is closed in the destructor.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, local), 0);
    VCRec &c = vc();
    // Entry 1 of the service table is the command service, so the installed filters treat this
    // circuit as the command stream.
    c.service = &tunnel->serviceTable[1];
    c.tunnel = tunnel;
    c.vcNumber = 1;
    c.localSocket = local[0];
    EXPECT_EQ(initHose(c.inHose, kHoseInitialSize, 1), 1);
    EXPECT_EQ(initHose(c.outHose, kHoseInitialSize, 1), 1);
    // The circuit goes through OPENING to OPEN, as an opening would leave it, before the filters
    // are started.
    setVCState(c, VC_STATE_OPENING);
    setVCState(c, VC_STATE_OPEN);
    startCommandStreamFilters(*tunnel, c);
  }
  // Only local[1] is closed here; local[0] was handed to the circuit.
  ~FilterRig() {
    destroyTunnel(tunnel);
    ::close(local[1]);
  }
  VCRec &vc() { return tunnel->vcTable[1]; }
  /// Commits |bytes| into |hose| in pieces that end at |cuts| (ascending)
  /// and returns the bytes as the filter left them.
  Bytes pass(HoseRec &hose, const Bytes &bytes, const std::vector<size_t> &cuts = {}) {
    Bytes out;
    size_t from = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(bytes.size());
    for (size_t end : ends) {
      size_t n = end - from;
      if (n == 0)
        continue;
      // The full |n| bytes are expected because the hose is emptied after each piece.
      auto region = getHoseWriteRegion(hose, n);
      EXPECT_EQ(region.size(), n);
      std::copy_n(bytes.begin() + ptrdiff_t(from), n, region.begin());
      // Committing the space is what runs the hose's filter, which may edit the region in place.
      EXPECT_EQ(occupyHoseSpace(hose, n), 1);
      // The region is copied only after the commit, so |out| holds the filter's edits, not the
      // input.
      out.insert(out.end(), region.begin(), region.end());
      // Taken by the engine: the next region starts on an empty hose.
      if (vc().state == VC_STATE_OPEN)
        emptyHose(hose);
      from = end;
    }
    return out;
  }
  /// Whether the transport peer got anything at all (within |ms|).
  bool peerGotAnything(int ms = 0) {
    // A timeout of 0 checks without waiting.
    pollfd p{peer.fd(), POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
  }
  ScriptedPeer peer;
  int local[2] = {-1, -1};
  TunnelRec *tunnel = nullptr;
};

class CmdFiltersTest : public testing::Test {
protected:
  void SetUp() override {
    logToDir(dir); // the event records' stand-in writes to the error log
    setDefaultConnectorSettings();
    setLocalUserName("carol", 6);
    events.clear();
    setSessionEventObserverForTest(recordEvent);
    installFilterCallbacks(engineCallbacks()); // the tunnels free their rule sets
  }
  void TearDown() override {
    // Settings and agent features are restored so one test's configuration does not reach the
    // next.
    resetEngineCallbacks();
    setSessionEventObserverForTest(nullptr);
    setDefaultConnectorSettings();
    resetAgentFeaturesForTests();
  }
  TempDir dir;
};

// Waits for the peer to receive a close for circuit 1 and compares the parsed code and text.
void expectClose(FilterRig &rig, int code, const char *text) {
  std::vector<std::byte> payload;
  ASSERT_TRUE(rig.peer.expect(TP_CLOSE_VC, 1, &payload));
  ClosePayload close = parseClosePayload(payload);
  EXPECT_EQ(close.code, code);
  EXPECT_EQ(close.text, text);
}

} // namespace

// ---------------------------------------------------------------------------
// Remote side: service addresses point at this side's own listeners.

TEST_F(CmdFiltersTest, RemoteRewritesAddressMessagesWhateverTheSplit) {
  // For each address type, the service entry whose port the remote writes in; type 18, for
  // example, takes entry 6's port 40006.
  const struct {
    uint32_t type;
    int entry;
    uint16_t port;
  } kinds[] = {{18, 6, 40006}, {51, 3, 40003}, {58, 12, 40012}};
  for (const auto &k : kinds) {
    // A trailing text after the words must not change where the rewrite lands.
    for (bool withText : {false, true}) {
      SCOPED_TRACE(testing::Message() << "type " << k.type << (withText ? " with text" : ""));
      std::vector<const char *> texts;
      if (withText)
        texts.push_back("trailing text");
      // Type-60 packets before and after the address packet must pass untouched, which shows that
      // packet boundaries are tracked.
      Bytes before = packetBytes(60, {1, 2, 3}, {"a", "b", "c"});
      Bytes address = packetBytes(k.type, {7, 0x1234, 0x0a000005}, texts);
      Bytes stream = concat({before, address, before});
      Bytes want = stream;
      // Only word 1 (offset 12) becomes this side's listener port and word 2 (offset 16) the
      // loopback address 0x7f000001; every other byte stays as it was.
      putBE32(std::span(want).subspan(before.size()), 12, k.port);
      putBE32(std::span(want).subspan(before.size()), 16, 0x7f000001);
      // Every single cut, and every cut pair inside the address packet.
      for (size_t i = 1; i < stream.size(); ++i) {
        // A fresh rig for each split, since the filter's parsing state carries over from one
        // region to the next.
        FilterRig rig(1);
        rig.tunnel->serviceTable[k.entry].port = k.port;
        ASSERT_EQ(rig.pass(rig.vc().outHose, stream, {i}), want) << "cut at " << i;
      }
      // Both cuts fall strictly inside the address packet; a 20-byte packet gives 19 * 18 / 2 =
      // 171 pairs.
      for (size_t i = before.size() + 1; i < before.size() + address.size(); ++i)
        for (size_t j = i + 1; j < before.size() + address.size(); ++j) {
          FilterRig rig(1);
          rig.tunnel->serviceTable[k.entry].port = k.port;
          ASSERT_EQ(rig.pass(rig.vc().outHose, stream, {i, j}), want)
              << "cuts at " << i << ", " << j;
        }
    }
  }
}

TEST_F(CmdFiltersTest, RemoteFilterSurvivesHostileStreamsAndKeepsItsFooting) {
  // A 40008-byte packet, a short one and a valid one in 41 pieces cut every 1000 bytes: only the
  // last packet is rewritten.
  FilterRig rig(1);
  rig.tunnel->serviceTable[6].port = 40006;
  Bytes address = packetBytes(18, {0, 1, 2}, {});
  Bytes rewritten = address;
  putBE32(rewritten, 12, 40006);
  putBE32(rewritten, 16, 0x7f000001);
  // A packet far larger than the work hose is counted through unexamined.
  Bytes big(8 + 40000, std::byte{0x41});
  // Type 18 with a declared length of 40000, matching the 40000 payload bytes that follow.
  putBE32(big, 0, 18);
  putBE32(big, 4, 40000);
  // Payload shorter than its words: passes unchanged.
  Bytes shortOne = packetBytes(18, {5}, {});
  Bytes stream = concat({big, shortOne, address});
  Bytes want = concat({big, shortOne, rewritten});
  std::vector<size_t> cuts;
  for (size_t at = 1000; at < stream.size(); at += 1000)
    cuts.push_back(at);
  EXPECT_EQ(rig.pass(rig.vc().outHose, stream, cuts), want);
  // A "negative" length swallows what follows, without stopping the stream.
  Bytes negative(8);
  putBE32(negative, 0, 18);
  // The length is taken as given: both address packets after this header fall inside its payload,
  // so neither is rewritten, even with cuts at 3 and 9 inside the header.
  putBE32(negative, 4, 0xfffffff0u);
  Bytes tail = concat({negative, address, address});
  EXPECT_EQ(rig.pass(rig.vc().outHose, tail, {3, 9}), tail);
}

TEST_F(CmdFiltersTest, NewCommandCircuitStartsAFreshPacket) {
  FilterRig rig(1);
  rig.tunnel->serviceTable[6].port = 40006;
  Bytes address = packetBytes(18, {0, 1, 2}, {});
  // Half a packet is left over when the first command stream ends...
  rig.pass(rig.vc().outHose, Bytes(address.begin(), address.begin() + 10));
  // Starting the filters again must reset the packet position; otherwise the next header would be
  // read as the old packet's tail.
  startCommandStreamFilters(*rig.tunnel, rig.vc());
  // ...and the next stream's first packet is still read from its own head.
  Bytes out = rig.pass(rig.vc().outHose, address);
  // Word 1 and word 2 are rewritten, so the new packet was parsed from its first byte.
  EXPECT_EQ(getBE32(out, 12), 40006u);
  EXPECT_EQ(getBE32(out, 16), 0x7f000001u);
}

TEST_F(CmdFiltersTest, RemoteDynamicAnnouncementNamesTheLocalListener) {
  // Registered at the host's index with a listener of its own; a whole
  // packet leaves naming it, a split one passes as it came.
  Bytes announce = packetBytes(76, {9, 8080, 0x0a000002, 20, 1, 81}, {"web", "", "8081", "a"});
  {
    FilterRig rig(1);
    Bytes out = rig.pass(rig.vc().outHose, announce);
    const ServiceRec &entry = rig.tunnel->serviceTable[20];
    // A whole packet makes a listener at entry 20 and writes that listener's port and the loopback
    // address into words 1 and 2.
    ASSERT_TRUE(isSocket(entry.listenSocket));
    EXPECT_EQ(getBE32(out, 12), entry.port);
    EXPECT_EQ(getBE32(out, 16), 0x7f000001u);
    // The original port and address are put back, so any other change would show in the
    // comparison.
    Bytes rest = out;
    putBE32(rest, 12, 8080);
    putBE32(rest, 16, 0x0a000002);
    EXPECT_EQ(rest, announce) << "nothing else changes";
  }
  // With the packet split, the listener is still made, but the bytes pass unchanged.
  for (size_t cut : {size_t(4), size_t(13), size_t(20), size_t(33)}) {
    SCOPED_TRACE(testing::Message() << "cut " << cut);
    FilterRig rig(1);
    EXPECT_EQ(rig.pass(rig.vc().outHose, announce, {cut}), announce);
    EXPECT_TRUE(isSocket(rig.tunnel->serviceTable[20].listenSocket));
  }
  // A refused announcement (index -1, as the host writes a refusal) passes.
  FilterRig rig(1);
  // Word 3 is 0xffffffff here.
  Bytes refused = packetBytes(76, {9, 8080, 0x0a000002, 0xffffffff, 1, 81}, {"web", "", "", ""});
  EXPECT_EQ(rig.pass(rig.vc().outHose, refused), refused);
}

// ---------------------------------------------------------------------------
// Host side: the controller's replies.

TEST_F(CmdFiltersTest, HostRetargetsServiceEntriesFromAddressMessages) {
  // On the host, the controller's address messages arrive in the in-hose and retarget these
  // entries.
  const struct {
    uint32_t type;
    int entry;
  } kinds[] = {{18, 6}, {51, 3}, {58, 12}};
  for (const auto &k : kinds) {
    // Cut 0 means no cut: it is not added to the list.
    for (size_t cut : {size_t(0), size_t(4), size_t(13), size_t(19)}) {
      SCOPED_TRACE(testing::Message() << "type " << k.type << " cut " << cut);
      FilterRig rig(0);
      Bytes address = packetBytes(k.type, {0, 0xabcd1f90, 0x0a000005}, {});
      std::vector<size_t> cuts;
      if (cut != 0)
        cuts.push_back(cut);
      EXPECT_EQ(rig.pass(rig.vc().inHose, address, cuts), address) << "the host never patches";
      // Word 1 is 0xabcd1f90, and the entry's port is expected to be 0x1f90, its low 16 bits.
      EXPECT_EQ(rig.tunnel->serviceTable[k.entry].port, 0x1f90);
      EXPECT_EQ(rig.tunnel->serviceTable[k.entry].ipAddress, 0x0a000005u);
    }
  }
}

TEST_F(CmdFiltersTest, HostWritesTheAssignedIndexOnlyIntoAWholePacket) {
  // The registration happens whatever the split; its index goes into w3 only
  // when the whole packet lies in one region (after another packet, too).
  Bytes announce = packetBytes(76, {9, 8080, 0x0a000002, 0xffffffff, 1, 80}, {"web", "", "81"});
  Bytes plain = packetBytes(92, {9, 8080, 0x0a000002, 0xffffffff, 1, 80}, {"web"});
  Bytes before = packetBytes(18, {0, 1, 2}, {});
  for (const Bytes *message : {&announce, &plain}) {
    {
      FilterRig rig(0);
      Bytes out = rig.pass(rig.vc().inHose, concat({before, *message}));
      // before.size() + 20 is word 3 of the second packet in the joined stream.
      EXPECT_EQ(getBE32(out, before.size() + 20), 20u);
      EXPECT_EQ(rig.tunnel->serviceTable[20].ownerId, 9);
    }
    // Each single split of the message: the registration at entry 20 with owner 9 and port 8080
    // still happens, but word 3 is left as it came.
    for (size_t cut = 1; cut < message->size(); ++cut) {
      SCOPED_TRACE(testing::Message() << "type " << getBE32(*message, 0) << " cut " << cut);
      FilterRig rig(0);
      EXPECT_EQ(rig.pass(rig.vc().inHose, *message, {cut}), *message) << "w3 passes unchanged";
      EXPECT_EQ(rig.tunnel->serviceTable[20].ownerId, 9) << "registered all the same";
      EXPECT_EQ(rig.tunnel->serviceTable[20].port, 8080);
    }
  }
  // A refusal (another owner's index) is written as -1.
  FilterRig rig(0);
  // Word 3 is 25, an index the host writes back as 0xffffffff.
  Bytes taken = packetBytes(76, {9, 8080, 0x0a000002, 25, 1, 80}, {"web", "", ""});
  Bytes out = rig.pass(rig.vc().inHose, taken);
  EXPECT_EQ(getBE32(out, 20), 0xffffffffu);
}

TEST_F(CmdFiltersTest, MalformedAnnouncementsAreRefusedWithALogEntry) {
  // Each registers nothing and is logged; the host writes its refusal (-1)
  // into a whole message, the remote passes it unchanged.
  Bytes shortWords = packetBytes(76, {9, 8080, 0x0a000002}, {});
  // The length now covers three of the six words, so the packet ends before word 3.
  putBE32(shortWords, 4, 12); // three of six words
  const struct {
    const char *name;
    Bytes packet;
    const char *logged;
  } cases[] = {
      {"too short for its words", shortWords, "shorter than its words"},
      {"no owner", packetBytes(76, {0, 8080, 0x0a000002, 0xffffffff, 1, 80}, {"web"}), "refused"},
      {"port 0", packetBytes(92, {9, 0, 0x0a000002, 0xffffffff, 1, 80}, {"web"}), "no TCP port"},
      {"a port list item that is no number",
       packetBytes(76, {9, 8080, 0x0a000002, 0xffffffff, 1, 80}, {"web", "", "80,http", "a"}),
       "no TCP port"},
      {"the reserved index 1", packetBytes(76, {9, 8080, 0x0a000002, 1, 1, 80}, {"web"}),
       "refused"},
  };
  for (const auto &c : cases) {
    for (int side : {0, 1}) {
      SCOPED_TRACE(testing::Message() << c.name << (side == 0 ? ", host" : ", remote"));
      // A separate log directory per case, so each case's log entry is searched for on its own.
      TempDir log;
      logToDir(log);
      FilterRig rig(side);
      HoseRec &hose = side == 0 ? rig.vc().inHose : rig.vc().outHose;
      Bytes in = c.packet, want = c.packet;
      // A length of at least 24 means all six words, word 3 included, are present.
      bool whole = getBE32(in, 4) >= 24;
      // The remote side is given index 20 where the packet carries 0xffffffff, since the remote
      // receives an index the host has already written.
      if (side == 1 && whole && getBE32(in, 20) == 0xffffffff)
        putBE32(in, 20, 20); // the remote is handed an index
      // The remote side passes every case unchanged; the host writes 0xffffffff into word 3 only
      // when the packet holds it.
      if (side == 1)
        want = in;
      else if (whole)
        putBE32(want, 20, 0xffffffff);
      EXPECT_EQ(rig.pass(hose, in), want);
      // Owner 9 must hold no entry from index 2 up: nothing was registered.
      for (int i = 2; i < kServiceTableSize; ++i)
        EXPECT_NE(rig.tunnel->serviceTable[i].ownerId, 9) << i;
      EXPECT_NE(readLog(log).find(c.logged), std::string::npos) << readLog(log);
    }
  }
  // Logging goes back to the fixture's directory for the rest of the test.
  logToDir(dir);
}

struct DecisionCase {
  // Settings and agent feature bit 23 as input, the result packet's word 0, and then the expected
  // permissions, close and event; wantEvent 0 means no event.
  const char *name;
  int connectToQEV, listenForQEV, bit23;
  int nouser, max, show, mask;
  const char *reason;
  uint32_t resultWord;
  uint32_t wantPerm;
  bool wantClose;
  int wantEvent; // 0 none
  const char *wantText;
};

TEST_F(CmdFiltersTest, SessionDecision) {
  // The cases fit permissions = nouser AND max: 0x0006 & 0x3fff gives 6, 0x3fff & 0x0022 gives
  // 0x22 (34), and 0x0100 & 0x00ff gives 0, a rejection; with connectToQEV set, fixed values
  // replace this.
  const DecisionCase cases[] = {
      {"accepted", 0, 0, 0, 0x0006, 0x3fff, 1, 1, "", 1, 0x0006, false, 204,
       "Orvanta Unattended Kestil user carol ACCEPTED session request by Orvanta Manager Remote "
       "user bob with permissions = 6 (0x6)."},
      {"accepted with reason", 0, 0, 0, 0x3fff, 0x0022, 1, 4, "support call", 7, 0x0022, false, 204,
       "Orvanta Unattended Kestil user carol ACCEPTED session request by Orvanta Manager Remote "
       "user bob for reason \"support call\" with permissions = 34 (0x22)."},
      {"no dialog, no event", 0, 0, 0, 0x0006, 0x3fff, 0, 1, "", 1, 0x0006, false, 0, ""},
      {"mask 0, no event", 0, 0, 0, 0x0006, 0x3fff, 1, 0, "", 1, 0x0006, false, 0, ""},
      {"rejected", 0, 0, 0, 0, 0x3fff, 1, 1, "", 1, 0, true, 205,
       "Orvanta Unattended Kestil user carol REJECTED session request by Orvanta Manager Remote "
       "user bob."},
      {"rejected with reason", 0, 0, 0, 0x0100, 0x00ff, 1, 1, "audit", 1, 0, true, 205,
       "Orvanta Unattended Kestil user carol REJECTED session request by Orvanta Manager Remote "
       "user bob for reason \"audit\"."},
      {"rejected quietly in a central-server mode", 0, 1, 0, 0, 0x3fff, 1, 1, "", 1, 0, true, 0,
       ""},
      {"central server", 1, 0, 0, 0, 0, 1, 1, "", 1, 0x1021, false, 0, ""},
      {"central server with Vimbo", 1, 0, 1, 0, 0, 1, 1, "", 1, 0x1421, false, 0, ""},
      {"refusing result leaves the tunnel as it was", 0, 0, 0, 0x3fff, 0x3fff, 1, 1, "", 0, 0,
       false, 0, ""}, // wantPerm unused: the word stays as it was
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    setNouserHostPermissions(c.nouser);
    setShowAllowSessionDialog(c.show);
    setAllowSysLogMask(c.mask);
    resetAgentFeaturesForTests();
    if (c.bit23 != 0)
      addAgentFeatures(1u << 23);
    // |adjust| is a plain function pointer, so the lambda cannot capture |c|; it reads the current
    // case through this pointer.
    static thread_local const DecisionCase *current;
    current = &c;
    FilterRig rig(0, [](TunnelSettingsRec &s) {
      s.connectToQEV = current->connectToQEV;
      s.listenForQEV = current->listenForQEV;
      s.maxHostPermissions = uint32_t(current->max);
    });
    rig.tunnel->remoteUser = "bob";
    rig.tunnel->reason = c.reason;
    // Taken before the result arrives, so a result word of 0 can be shown to leave the permissions
    // unchanged.
    const uint32_t permBefore = rig.tunnel->hostPermissions;
    Bytes result = packetBytes(CMD_AUTH_RESULT, {c.resultWord}, {});
    // The result packet passes unchanged in every case; only the tunnel's fields and the circuit
    // state differ.
    EXPECT_EQ(rig.pass(rig.vc().inHose, result), result);
    if (c.resultWord == 0) {
      EXPECT_EQ(rig.tunnel->hostPermissions, permBefore);
      EXPECT_EQ(rig.tunnel->authorized, 0);
    } else {
      EXPECT_EQ(rig.tunnel->hostPermissions, c.wantPerm);
      // The tunnel counts as authorized only when the resulting permissions are non-zero.
      EXPECT_EQ(rig.tunnel->authorized, c.wantPerm != 0 ? 1 : 0);
    }
    if (c.wantClose) {
      // The answer itself still reaches the remote side, then the close.
      std::string data;
      // The close packet's data is exactly the result packet: the answer goes out ahead of the
      // close.
      ASSERT_TRUE(rig.peer.expect(TP_CLOSE_VC, 1, nullptr, &data));
      EXPECT_EQ(data.size(), result.size());
      EXPECT_EQ(rig.vc().state, VC_STATE_CLOSING);
    } else {
      // Without a close, the peer receives nothing and the circuit stays open.
      EXPECT_FALSE(rig.peerGotAnything());
      EXPECT_EQ(rig.vc().state, VC_STATE_OPEN);
    }
    if (c.wantEvent == 0) {
      EXPECT_TRUE(events.empty());
    } else {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].first, c.wantEvent);
      EXPECT_EQ(events[0].second, c.wantText);
    }
  }
}

TEST_F(CmdFiltersTest, RejectionClosesWithItsCodeAndText) {
  setNouserHostPermissions(0);
  FilterRig rig(0);
  // With nouser permissions 0 the result is a rejection.
  rig.pass(rig.vc().inHose, packetBytes(CMD_AUTH_RESULT, {1}, {}));
  expectClose(rig, VC_CLOSE_HOST_REJECTED, kRejectedSessionText);
}

TEST_F(CmdFiltersTest, ShortResultIsNotActedOn) {
  FilterRig rig(0);
  // A result header with payload length 0, so it has no word 0 to read.
  Bytes empty(8);
  putBE32(empty, 0, CMD_AUTH_RESULT);
  // The type-60 packet after it shows that parsing continues past the empty result.
  rig.pass(rig.vc().inHose, concat({empty, packetBytes(60, {1, 1, 1}, {"x", "y", "z"})}));
  EXPECT_EQ(rig.tunnel->authorized, 0);
  EXPECT_TRUE(events.empty());
}

// ---------------------------------------------------------------------------
// Host side: what the remote side asks of the controller.

struct MechanismCase {
  uint32_t word0;
  const char *before, *after;
};

TEST_F(CmdFiltersTest, AuthReplyNamesTheRemoteUserThenTheFilterEnds) {
  // As the cases show, 8, 4, 16, 64 and 0x10000008 take the first text "alice", 1 sets a fixed
  // text, and 2, 0x20 and 0x05 leave the name as it was.
  const MechanismCase cases[] = {
      {0x10000008, "", "alice"}, {8, "User Authentication in Progress.", "alice"},
      {4, "bob", "alice"},       {16, "", "alice"},
      {64, "", "alice"},         {1, "", "Unknown User (No Auth or Simple)"},
      {2, "bob", "bob"},         {0x20, "bob", "bob"},
      {0x05, "bob", "bob"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "word0 0x" << c.word0);
    FilterRig rig(0);
    rig.tunnel->remoteUser = c.before;
    Bytes reply = packetBytes(CMD_AUTH_REPLY, {c.word0}, {"alice", "secret"});
    // The cut at 5 falls inside the length field.
    EXPECT_EQ(rig.pass(rig.vc().outHose, reply, {5}), reply);
    EXPECT_EQ(rig.tunnel->remoteUser, c.after);
    EXPECT_EQ(rig.vc().outHose.filter, nullptr) << "the request filter ends after message 2";
    EXPECT_FALSE(rig.tunnel->hostRequestHose);
    EXPECT_NE(rig.vc().inHose.filter, nullptr) << "the reply filter stays";
    // Later messages no longer change anything.
    rig.pass(rig.vc().outHose, packetBytes(CMD_SESSION_ID, {77, 0, 0, 0}, {}));
    EXPECT_EQ(rig.tunnel->sessionWord, -1);
  }
}

TEST_F(CmdFiltersTest, UnterminatedUserNameIsCutAtThePacketEnd) {
  FilterRig rig(0);
  Bytes reply = packetBytes(CMD_AUTH_REPLY, {8}, {"alice"});
  // Without its NUL, the name runs up to the end of the packet.
  reply.pop_back(); // the name's NUL
  // The length is the bytes after the 8-byte header.
  putBE32(reply, 4, uint32_t(reply.size() - 8));
  // Sixteen 'Z' bytes follow; the name must stop at the packet end and not pick them up.
  rig.pass(rig.vc().outHose, concat({reply, Bytes(16, std::byte{'Z'})}));
  EXPECT_EQ(rig.tunnel->remoteUser, "alice");
}

TEST_F(CmdFiltersTest, CentralServerModeWaitsForTheSessionId) {
  // With connectToQEV set, the request filter outlives the auth reply and ends only on the session
  // id packet.
  FilterRig rig(0, [](TunnelSettingsRec &s) { s.connectToQEV = 1; });
  rig.pass(rig.vc().outHose, packetBytes(CMD_AUTH_REPLY, {8}, {"alice", "pw"}));
  EXPECT_EQ(rig.tunnel->remoteUser, "alice");
  EXPECT_NE(rig.vc().outHose.filter, nullptr);
  rig.pass(rig.vc().outHose, packetBytes(CMD_SESSION_ID, {0xffffffffu, 0, 0, 0}, {}));
  EXPECT_EQ(rig.tunnel->sessionWord, -1) << "-1 is no session";
  EXPECT_EQ(rig.vc().outHose.filter, nullptr) << "message 43 ends the filter";
  FilterRig second(0, [](TunnelSettingsRec &s) { s.connectToQEV = 1; });
  // Word 0 of 42 is taken even with the packet cut at 10, inside word 0.
  second.pass(second.vc().outHose, packetBytes(CMD_SESSION_ID, {42, 0, 0, 0}, {}), {10});
  EXPECT_EQ(second.tunnel->sessionWord, 42);
}

struct SessionInfoCase {
  // The remote user before, the manager and server names sent, and the user expected afterwards.
  const char *userBefore;
  const char *manager, *server;
  const char *userAfter;
};

TEST_F(CmdFiltersTest, SessionInfoFillsTheSessionFields) {
  const SessionInfoCase cases[] = {
      {"", "mgr", "srv", "srv on Orvanta Dumaren"},
      {"Unknown User (No Auth or Simple)", "mgr", "", "mgr on Orvanta Manager"},
      {"User Authentication in Progress.", "", "", "User Authentication in Progress."},
      {"User Authentication in Progress.x", "mgr", "", "User Authentication in Progress.x"},
      {"bob", "mgr", "srv", "bob"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.userBefore);
    FilterRig rig(0);
    rig.tunnel->remoteUser = c.userBefore;
    // Word 0 is the session word; text 1 is the reason, text 2 the manager user and text 8 the
    // server user.
    Bytes info = packetBytes(CMD_SESSION_INFO, {31, 0, 0, 0, 0, 0, 0},
                             {"t1", "why", c.manager, "t4", "t5", "t6", "t7", c.server, "t9"});
    // The cut at 30 falls among the packet's words.
    rig.pass(rig.vc().outHose, info, {30});
    EXPECT_EQ(rig.tunnel->remoteUser, c.userAfter);
    EXPECT_EQ(rig.tunnel->reason, "why");
    EXPECT_EQ(rig.tunnel->managerUser, c.manager);
    EXPECT_EQ(rig.tunnel->serverUser, c.server);
    EXPECT_EQ(rig.tunnel->sessionWord, 31);
    // The session word is taken once; texts are replaced each time.
    rig.pass(rig.vc().outHose, packetBytes(CMD_SESSION_INFO, {32, 0, 0, 0, 0, 0, 0}, {"", "new"}));
    EXPECT_EQ(rig.tunnel->sessionWord, 31);
    EXPECT_EQ(rig.tunnel->reason, "new");
    EXPECT_EQ(rig.tunnel->serverUser, "") << "an absent text clears the field";
    EXPECT_NE(rig.vc().outHose.filter, nullptr) << "message 42 does not end the filter";
  }
}

TEST_F(CmdFiltersTest, AuthenticateOnlyClosesAfterTheReplyReachedTheController) {
  setAuthenticateOnly(1);
  FilterRig rig(0);
  Bytes reply = packetBytes(CMD_AUTH_REPLY, {8}, {"alice", "pw"});
  // The region stays in the out-hose: the close flushes it to the controller.
  auto region = getHoseWriteRegion(rig.vc().outHose, reply.size());
  ASSERT_EQ(region.size(), reply.size());
  std::copy(reply.begin(), reply.end(), region.begin());
  ASSERT_EQ(occupyHoseSpace(rig.vc().outHose, reply.size()), 1);
  // Committing the reply is enough to cause the close.
  expectClose(rig, VC_CLOSE_AUTH_ONLY, kAuthenticateOnlyText);
  // The peer's answer frees the circuit, which decides the clean end.
  freeVC(rig.vc());
  Bytes got(reply.size());
  ASSERT_TRUE(readExactFd(rig.local[1], got.data(), got.size()));
  EXPECT_EQ(got, reply);
  EXPECT_TRUE(waitEof(rig.local[1], 5000));
  EXPECT_EQ(rig.tunnel->remoteUser, "alice");
}

TEST_F(CmdFiltersTest, InstallersNeedACommandCircuit) {
  FilterRig rig(0);
  // Once circuit 1 is cleared, each installer returns 0 for it.
  clearVC(rig.vc());
  EXPECT_EQ(installHostCommandFilter(*rig.tunnel, 1, 0), 0);
  EXPECT_EQ(installCommandAuthFilter(*rig.tunnel, 1, 0), 0);
  EXPECT_EQ(installRemoteCommandFilter(*rig.tunnel, 1, 0), 0);
}
