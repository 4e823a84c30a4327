// Tests of the FTP and HTML rewriting filters. Streams are handed to a filter
// in pieces cut where a test chooses (every split point where it matters), as
// the engine's commits would; one test drives them through real hoses.
#include "connector/filters/rewrite_filters.h"

#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "connector/engine/hose.h"
#include "connector/filters/rule_sets.h"

namespace {

/// One tunnel's service table and circuits, bound by hand.
struct Rig {
  // The tunnel owns both tables and circuits point back into it, so a Rig must outlive every VCRec
  // reference taken from it.
  TunnelRec tunnel;
  Rig() {
    tunnel.serviceTable = std::make_unique<ServiceRec[]>(kServiceTableSize);
    tunnel.serviceCount = kServiceTableSize;
    tunnel.vcTable = std::make_unique<VCRec[]>(kVCCount);
    tunnel.vcCount = kVCCount;
    // Each service entry's serviceType equals its index.
    for (int i = 0; i < kServiceTableSize; ++i)
      tunnel.serviceTable[i].serviceType = uint8_t(i);
    ServiceRec &data = tunnel.serviceTable[kFtpDataEntry];
    data.ipAddress = INADDR_LOOPBACK;
    data.port = 20020;
  }
  // Frees only the circuits' copies. A rule set attached to a service is freed by whoever attached
  // it, as HtmlRig and the installation test do.
  ~Rig() {
    for (int i = 0; i < kVCCount; ++i)
      freeFilterRuleSet(tunnel.vcTable[i].ruleSet);
  }
  // Sets the service's mode and gives the circuit its own copy of the service's rule set.
  // Per-circuit state such as insideTag therefore stays apart between circuits bound to the same
  // service.
  VCRec &bind(int number, int serviceIndex, int mode) {
    VCRec &vc = tunnel.vcTable[number];
    ServiceRec &service = tunnel.serviceTable[serviceIndex];
    service.mode = mode;
    vc.service = &service;
    vc.tunnel = &tunnel;
    vc.vcNumber = uint16_t(number);
    vc.ruleSet = copyFilterRuleSet(service.ruleSet);
    return vc;
  }
  const ServiceRec &dataEntry() const { return tunnel.serviceTable[kFtpDataEntry]; }
};

/// Passes |stream| through |filter| in pieces ending at |cuts| (ascending)
/// and returns what the filter left.
std::string pass(HoseFilterFn filter, VCRec &vc, std::string stream,
                 const std::vector<size_t> &cuts = {}) {
  // stream is taken by value, so the filter rewrites this copy in place and the caller's string is
  // untouched.
  size_t from = 0;
  auto *bytes = reinterpret_cast<std::byte *>(stream.data());
  std::vector<size_t> ends = cuts;
  // The stream's end closes the last piece. With no cuts the filter sees the whole stream in one
  // call; a cut of 0 would give an empty first call.
  ends.push_back(stream.size());
  for (size_t end : ends) {
    filter(bytes + from, end - from, &vc);
    from = end;
  }
  return stream;
}

// ---------------------------------------------------------------- FTP

TEST(RewriteFiltersTest, FindCRLF) {
  const struct {
    std::string text;
    ptrdiff_t at; // -1: none
  } cases[] = {{"ab\r\ncd", 2}, {"\r\n", 0}, {"ab\r", -1}, {"\nab\r", -1},
               {"a\rb\r\n", 3}, {"", -1},    {"\r\r\n", 1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    auto *bytes = reinterpret_cast<const std::byte *>(c.text.data());
    const std::byte *found = findCRLF(bytes, c.text.size());
    EXPECT_EQ(found == nullptr ? -1 : found - bytes, c.at);
  }
  // A null pointer gives null even with a nonzero length.
  EXPECT_EQ(findCRLF(nullptr, 4), nullptr);
}

TEST(RewriteFiltersTest, RemoteRewritesPassiveReplies) {
  const struct {
    const char *name, *in, *want;
  } cases[] = {
      {"shorter new text: padded in front", "227 Entering Passive Mode (192,168,1,10,19,137).\r\n",
       "227 Entering Passive Mode     (127,0,0,1,78,52).\r\n"},
      {"longer new text: takes the bytes in front", "227 Entering Passive Mode (10,0,0,5,4,1).\r\n",
       "227 Entering Passive M (127,0,0,1,78,52).\r\n"},
      {"too short to hold it: unchanged", "227 (1,2,3,4,5,6)\r\n", "227 (1,2,3,4,5,6)\r\n"},
      {"only the 227 line", "150 Opening (x)\r\n227 Entering Passive Mode (10,0,0,5,4,1).\r\n",
       "150 Opening (x)\r\n227 Entering Passive M (127,0,0,1,78,52).\r\n"},
      {"no parentheses", "227 Entering Passive Mode 10,0,0,5,4,1\r\n",
       "227 Entering Passive Mode 10,0,0,5,4,1\r\n"},
      {"parentheses without an address", "227 Entering Passive Mode (see the manual).\r\n",
       "227 Entering Passive Mode (see the manual).\r\n"},
      {"parentheses the wrong way", "227 Entering Passive Mode )10,0,0,5,4,1(\r\n",
       "227 Entering Passive Mode )10,0,0,5,4,1(\r\n"},
      {"other replies pass", "230 Login successful (10,0,0,5,4,1).\r\n",
       "230 Login successful (10,0,0,5,4,1).\r\n"},
      {"no line end yet", "227 Entering Passive Mode (10,0,0,5,4,1).",
       "227 Entering Passive Mode (10,0,0,5,4,1)."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // On the listening end the filter is rewriteFtpPassiveReply, which writes the data entry's
    // address into the reply.
    VCRec &vc = rig.bind(3, 4, SERVICE_MODE_LISTEN);
    EXPECT_EQ(pass(rewriteFtpPassiveReply, vc, c.in), c.want);
  }
}

TEST(RewriteFiltersTest, RemoteRewriteAtEverySplit) {
  // A reply split in two: the rewrite happens when every byte it writes lies
  // in the region that ends the line, or when the region ends on the CR.
  const struct {
    std::string in, want;
    size_t firstWritten;
  } lines[] = {{"227 Entering Passive Mode (192,168,1,10,19,137).\r\n",
                "227 Entering Passive Mode     (127,0,0,1,78,52).\r\n", 26},
               {"227 Entering Passive Mode (10,0,0,5,4,1).\r\n",
                "227 Entering Passive M (127,0,0,1,78,52).\r\n", 22}};
  for (const auto &line : lines) {
    std::string stream = "220 Welcome\r\n" + line.in + "150 Here (x)\r\n";
    std::string rewritten = "220 Welcome\r\n" + line.want + "150 Here (x)\r\n";
    // base is the 13 bytes of "220 Welcome\r\n", and lf is the stream offset of the 227 line's LF.
    const size_t base = 13, lf = base + line.in.size() - 1;
    for (size_t cut = 1; cut < stream.size(); ++cut) {
      SCOPED_TRACE(testing::Message() << line.in << " cut " << cut);
      Rig rig;
      VCRec &vc = rig.bind(3, 4, SERVICE_MODE_LISTEN);
      // For the first line the written bytes start 26 into it, so cuts 1 through 39 rewrite. The
      // line is 50 bytes and lf is 62, so cuts 40 to 61 leave the stream as it was. Cut 62 ends
      // the first region on the CR and rewrites again.
      bool whole = cut <= base + line.firstWritten || cut == lf || cut > lf;
      EXPECT_EQ(pass(rewriteFtpPassiveReply, vc, stream, {cut}), whole ? rewritten : stream);
    }
  }
}

TEST(RewriteFiltersTest, RemoteRewriteNeverWritesOverTheCode) {
  // Split after "22": the code's "7 " is in the region, and stays.
  Rig rig;
  VCRec &vc = rig.bind(3, 4, SERVICE_MODE_LISTEN);
  std::string line = "227 (10,0,0,5,4,1)\r\n";
  EXPECT_EQ(pass(rewriteFtpPassiveReply, vc, line, {2}), line);
  // With room in front of '(' beyond the code, the rewrite goes ahead.
  line = "227 Entering (10,0,0,5,4,1)\r\n";
  // The three bytes "ing" in front of '(' give way, all of them inside the second region.
  EXPECT_EQ(pass(rewriteFtpPassiveReply, vc, line, {2}), "227 Enter (127,0,0,1,78,52)\r\n");
}

// On the connecting end filterFtpPassiveReply only reads. 10,0,0,5 lands in the data entry as
// 0x0a000005 and the port as 4 * 256 + 1 = 1025. The stream passes unchanged wherever it is cut,
// so a partial line has to carry over between calls.
TEST(RewriteFiltersTest, HostLearnsPassiveAddressAtEverySplit) {
  const std::string stream = "220 Hi\r\n227 Entering Passive Mode (10,0,0,5,4,1).\r\n226 Ok\r\n";
  for (size_t cut = 0; cut < stream.size(); ++cut) {
    SCOPED_TRACE(testing::Message() << "cut " << cut);
    Rig rig;
    VCRec &vc = rig.bind(3, 4, SERVICE_MODE_CONNECT);
    std::vector<size_t> cuts;
    // Cut 0 means one call with the whole stream.
    if (cut != 0)
      cuts.push_back(cut);
    EXPECT_EQ(pass(filterFtpPassiveReply, vc, stream, cuts), stream) << "the host never patches";
    EXPECT_EQ(rig.dataEntry().ipAddress, 0x0a000005u);
    EXPECT_EQ(rig.dataEntry().port, 1025);
  }
}

TEST(RewriteFiltersTest, HostIgnoresMalformedPassiveReplies) {
  // Each line fails one check: a value above 255, fewer than six numbers, a sign, a number too
  // long to hold, a separator other than the comma, no parentheses, no CR LF, or a 227 that does
  // not start its line.
  const char *lines[] = {
      "227 Entering Passive Mode (300,0,0,5,4,1).\r\n",
      "227 Entering Passive Mode (10,0,0,5,4,256).\r\n",
      "227 Entering Passive Mode (10,0,0,5,4).\r\n",
      "227 Entering Passive Mode (10,0,-1,5,4,1).\r\n",
      "227 Entering Passive Mode (10,0,99999999999999999999,5,4,1).\r\n",
      "227 Entering Passive Mode (10;0;0;5;4;1).\r\n",
      "227 Entering Passive Mode 10,0,0,5,4,1.\r\n",
      "227 Entering Passive Mode (10,0,0,5,4,1).", // never ended
      "22\r\n7 Entering Passive Mode (10,0,0,5,4,1).\r\n",
  };
  for (const char *line : lines) {
    SCOPED_TRACE(testing::PrintToString(std::string(line)));
    Rig rig;
    VCRec &vc = rig.bind(3, 4, SERVICE_MODE_CONNECT);
    EXPECT_EQ(pass(filterFtpPassiveReply, vc, line), line);
    EXPECT_EQ(rig.dataEntry().ipAddress, INADDR_LOOPBACK);
    EXPECT_EQ(rig.dataEntry().port, 20020);
  }
}

TEST(RewriteFiltersTest, OverlongLinePassesAndTheNextLineIsRead) {
  Rig rig;
  VCRec &vc = rig.bind(3, 4, SERVICE_MODE_CONNECT);
  // This line starts like a passive reply but runs 100 bytes past kFtpLineMax before its CR LF.
  std::string junk = "227 (1,2,3,4,5,6)" + std::string(kFtpLineMax + 100, 'x');
  std::string stream = junk + "\r\n227 Entering Passive Mode (10,0,0,5,4,1).\r\n";
  std::vector<size_t> cuts;
  // Pieces of 1446 bytes, so the long line arrives over several calls.
  for (size_t at = 1446; at < stream.size(); at += 1446)
    cuts.push_back(at);
  EXPECT_EQ(pass(filterFtpPassiveReply, vc, stream, cuts), stream);
  EXPECT_EQ(rig.dataEntry().ipAddress, 0x0a000005u);
  EXPECT_EQ(rig.dataEntry().port, 1025);

  // Lines around the longest one that is examined: up to it the address is
  // read, from one byte past it the line passes unexamined; whole in one
  // region or cut as the engine commits.
  const struct {
    size_t length;
    bool examined;
  } cases[] = {{kFtpLineMax - 1, true},
               {kFtpLineMax, true},
               {kFtpLineMax + 1, false},
               {kFtpLineMax + 2, false},
               {kFtpLineMax + 117, false}};
  for (const auto &c : cases) {
    for (size_t piece : {size_t(0), size_t(1446)}) {
      SCOPED_TRACE(testing::Message() << "line of " << c.length << ", pieces of " << piece);
      Rig side;
      VCRec &control = side.bind(3, 4, SERVICE_MODE_CONNECT);
      std::string line = "227 (1,2,3,4,5,6)";
      // resize sets the length before the CR LF. If the line is examined, its own address
      // (1,2,3,4,5,6) gives 0x01020304 and port 5 * 256 + 6 = 1286.
      line.resize(c.length, 'x');
      line += "\r\n";
      std::vector<size_t> ends;
      // A piece of 0 leaves ends empty, so the line arrives in one call.
      for (size_t at = piece; piece != 0 && at < line.size(); at += piece)
        ends.push_back(at);
      EXPECT_EQ(pass(filterFtpPassiveReply, control, line, ends), line);
      EXPECT_EQ(side.dataEntry().ipAddress, c.examined ? 0x01020304u : INADDR_LOOPBACK);
      EXPECT_EQ(side.dataEntry().port, c.examined ? 1286 : 20020);
      // The next line is read whatever came before it.
      pass(filterFtpPassiveReply, control, "227 Entering Passive Mode (10,0,0,5,4,1).\r\n");
      EXPECT_EQ(side.dataEntry().ipAddress, 0x0a000005u);
    }
  }
}

TEST(RewriteFiltersTest, TwoControlCircuitsKeepTheirOwnLines) {
  // Two FTP sessions through one tunnel, their replies interleaved region by
  // region: each circuit completes its own line.
  Rig rig;
  // Both circuits use the same service entry, but each keeps its own partial-line state.
  VCRec &a = rig.bind(3, 4, SERVICE_MODE_LISTEN);
  VCRec &b = rig.bind(4, 4, SERVICE_MODE_LISTEN);
  std::string first = "227 Entering Pa";
  std::string rest = "ssive Mode (192,168,1,10,19,137).\r\n";
  std::string other = "227 Entering Passive Mode (10,0,0,5,4,1).\r\n";
  // a holds "227 Entering Pa" unfinished while b's complete reply is rewritten.
  pass(rewriteFtpPassiveReply, a, first);
  EXPECT_EQ(pass(rewriteFtpPassiveReply, b, other),
            "227 Entering Passive M (127,0,0,1,78,52).\r\n");
  // a's first region went out unchanged. Every byte the rewrite needs lies in this second region,
  // which gets the padded address.
  EXPECT_EQ(pass(rewriteFtpPassiveReply, a, rest), "ssive Mode     (127,0,0,1,78,52).\r\n");
}

// ---------------------------------------------------------------- HTML

/// A listening port-80 circuit whose service carries the rules.
struct HtmlRig : Rig {
  // Rules go on service entry 20 with wellKnownPort 80, and bind gives circuit 5 its own copy.
  VCRec *vc = nullptr;
  HtmlRig(const char *from, const char *tags, const char *to) {
    ServiceRec &web = tunnel.serviceTable[20];
    web.wellKnownPort = 80;
    web.ruleSet = buildFilterRuleSet(from, tags, to);
    vc = &bind(5, 20, SERVICE_MODE_LISTEN);
  }
  ~HtmlRig() {
    // Frees the service's set, the one bind copied from; Rig's destructor then frees the circuit's
    // copy.
    tunnel.serviceTable[20].ruleSet = freeFilterRuleSet(tunnel.serviceTable[20].ruleSet);
  }
};

TEST(RewriteFiltersTest, HtmlRulesFollowTheTags) {
  const struct {
    const char *name, *in, *want;
  } cases[] = {
      {"opening and closing tag", "<a href=h:80/p>x:80</a> 80", "<a href=h:90/p>x:90</a> 80"},
      {"self-closing tag changes only its own bytes", "<a href=h:80/p/>x:80 80",
       "<a href=h:90/p/>x:80 80"},
      {"self-closing img", "<img src=h:443/p/> 443", "<img src=h:543/p/> 443"},
      {"a prefix of the tag name matches", "<abbr title=80>80</abbr>80",
       "<abbr title=90>90</abbr>80"},
      {"tag names in upper case", "<A HREF=h:80>80</A>80", "<A HREF=h:90>90</A>80"},
      {"other tags leave it off", "<p>80</p><b x=80>80</b>", "<p>80</p><b x=80>80</b>"},
      {"the delimiters themselves are kept", "<>80<<a>80>", "<>80<<a>90>"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    HtmlRig rig("80,443", "a,img", "90,543");
    EXPECT_EQ(pass(filterHtmlStream, *rig.vc, c.in), c.want);
  }
}

TEST(RewriteFiltersTest, HtmlEverywhereRulesAndSplitPorts) {
  // An empty tag list applies the rules everywhere.
  HtmlRig rig("80,443", "", "180,444");
  // 80 -> 180 changes the length and is never applied.
  EXPECT_EQ(pass(filterHtmlStream, *rig.vc, "<a href=h:80>443</a> 80 443"),
            "<a href=h:80>444</a> 80 444");
  // A number split between two regions is not found.
  EXPECT_EQ(pass(filterHtmlStream, *rig.vc, "port 443 and 443", {15}), "port 444 and 443");
}

TEST(RewriteFiltersTest, HtmlOverlongTagIsPlainText) {
  HtmlRig rig("80", "a", "90");
  // The tag carries kHtmlTagMax + 10 bytes after "<a " and is fed in pieces of 1000.
  std::string stream = "<a " + std::string(kHtmlTagMax + 10, 'x') + ">80";
  std::vector<size_t> cuts;
  for (size_t at = 1000; at < stream.size(); at += 1000)
    cuts.push_back(at);
  std::string out = pass(filterHtmlStream, *rig.vc, stream, cuts);
  EXPECT_EQ(out, stream) << "a tag that long never switches a rule on";
  // insideTag in the circuit's copy stays 0, so the rule never switched on.
  EXPECT_EQ(rig.vc->ruleSet->insideTag, 0);
  EXPECT_EQ(pass(filterHtmlStream, *rig.vc, "<a>80"), "<a>90") << "later tags still work";
}

TEST(RewriteFiltersTest, HtmlPageAtEverySplit) {
  // Where each number lies, and the '>' of the tag it sits in when a tag
  // rule of that tag switches on there (its bytes in front of a split that
  // precedes that '>' were rewritten before the rule was on).
  const std::string page = "<html><body><A HREF=\"http://h:8081/x\">site 8081</A> text 8081\n"
                           "<img src=\"h:8082/i.png\"/> 8082 <p>port 9000 9000</p></body></html>\n";
  const std::string want = "<html><body><A HREF=\"http://h:7071/x\">site 7071</A> text 8081\n"
                           "<img src=\"h:7072/i.png\"/> 8082 <p>port 9001 9001</p></body></html>\n";
  struct Occurrence {
    size_t at, length, tagEnd; // tagEnd 0: not in a switching tag
  };
  std::vector<Occurrence> numbers;
  // Records each number that the full-page result changes. The empty last tag entry leaves 9000
  // tied to no tag, so both 9000 occurrences change, while the 8081 and 8082 outside their tags
  // stay.
  for (size_t at = 0; at < page.size(); ++at) {
    for (const char *n : {"8081", "8082", "9000"})
      if (page.compare(at, 4, n) == 0 && want.compare(at, 4, n) != 0) {
        size_t open = page.rfind('<', at), close = page.find('>', at);
        // A number sits in its own switching tag when the first '>' after the nearest '<' before
        // it is also the first '>' after it, and that tag is A or img. "site 8081" fails because
        // its nearest '<' opens the A tag, whose '>' comes earlier.
        bool inOwnTag =
            open != std::string::npos && page.find('>', open) == close &&
            (page.compare(open + 1, 1, "A") == 0 || page.compare(open + 1, 3, "img") == 0);
        numbers.push_back({at, 4, inOwnTag ? close : 0});
      }
  }
  // Two 8081, one 8082 and two 9000.
  ASSERT_EQ(numbers.size(), 5u);
  for (size_t cut = 1; cut < page.size(); ++cut) {
    SCOPED_TRACE(testing::Message() << "cut " << cut);
    HtmlRig rig("8081,8082,9000", "a,img,", "7071,7072,9001");
    std::string expected = want;
    for (const auto &n : numbers) {
      // A number cut across two regions is not recognized and keeps its original bytes.
      bool splitThrough = cut > n.at && cut < n.at + n.length;
      // A cut between a number and the '>' of its tag means the number's region was filtered
      // before the rule turned on at that '>'.
      bool beforeItsTag = n.tagEnd != 0 && cut >= n.at + n.length && cut <= n.tagEnd;
      if (splitThrough || beforeItsTag)
        expected.replace(n.at, n.length, page, n.at, n.length);
    }
    EXPECT_EQ(pass(filterHtmlStream, *rig.vc, page, {cut}), expected);
  }
}

// ---------------------------------------------------------------- installation

TEST(RewriteFiltersTest, CircuitsGetTheirFiltersAsTheyOpen) {
  Rig rig;
  VCRec &hostFtp = rig.bind(1, 4, SERVICE_MODE_CONNECT);
  startRewriteFilters(rig.tunnel, hostFtp);
  // Service entry 4 in connect mode gets the reading filter on its incoming hose, with the circuit
  // itself as filterData.
  EXPECT_EQ(hostFtp.inHose.filter, filterFtpPassiveReply);
  EXPECT_EQ(hostFtp.inHose.filterData, &hostFtp);
  EXPECT_EQ(hostFtp.outHose.filter, nullptr);
  // Passing 0 removes the filter, and the call reports 1.
  EXPECT_EQ(installFtpFilter(rig.tunnel, 0, &hostFtp), 1);
  EXPECT_EQ(hostFtp.inHose.filter, nullptr);

  VCRec &remoteFtp = rig.bind(2, 21, SERVICE_MODE_LISTEN);
  // Set after bind but before startRewriteFilters, which is where it is read.
  rig.tunnel.serviceTable[21].wellKnownPort = 21; // a dynamic FTP service
  startRewriteFilters(rig.tunnel, remoteFtp);
  EXPECT_EQ(remoteFtp.outHose.filter, rewriteFtpPassiveReply);
  EXPECT_EQ(remoteFtp.inHose.filter, nullptr);

  ServiceRec &web = rig.tunnel.serviceTable[22];
  web.wellKnownPort = 80;
  VCRec &noRules = rig.bind(3, 22, SERVICE_MODE_LISTEN);
  startRewriteFilters(rig.tunnel, noRules);
  // A port-80 service with no rule set gets no filter.
  EXPECT_EQ(noRules.outHose.filter, nullptr) << "no rule set, no filter";
  // bind copies the set, so it has to exist before circuit 4 is bound.
  web.ruleSet = buildFilterRuleSet("1", "", "2");
  VCRec &html = rig.bind(4, 22, SERVICE_MODE_LISTEN);
  startRewriteFilters(rig.tunnel, html);
  EXPECT_EQ(html.outHose.filter, filterHtmlStream);
  EXPECT_EQ(installHtmlFilter(rig.tunnel, 0, &html), 1);
  EXPECT_EQ(html.outHose.filter, nullptr);
  web.mode = SERVICE_MODE_CONNECT;
  // Once the service is in connect mode, installHtmlFilter refuses with 0.
  EXPECT_EQ(installHtmlFilter(rig.tunnel, 1, &html), 0) << "never on the connecting end";
  // Rig's destructor frees only the circuits' copies, so the service's own set is freed here.
  web.ruleSet = freeFilterRuleSet(web.ruleSet);

  // A null circuit makes both installers return 0.
  EXPECT_EQ(installFtpFilter(rig.tunnel, 1, nullptr), 0);
  EXPECT_EQ(installHtmlFilter(rig.tunnel, 1, nullptr), 0);
}

TEST(RewriteFiltersTest, FiltersRunInsideHoseCommits) {
  Rig rig;
  VCRec &vc = rig.bind(1, 4, SERVICE_MODE_LISTEN);
  ASSERT_EQ(initHose(vc.outHose, kHoseInitialSize, 1), 1);
  // The filter goes on the initialised out hose and runs as each occupyHoseSpace commits a region.
  startRewriteFilters(rig.tunnel, vc);
  const std::string reply = "227 Entering Passive Mode (192,168,1,10,19,137).\r\n";
  // Two commits, the reply's code in the first.
  for (auto [from, piece] : {std::pair<size_t, size_t>{0, 10}, {10, reply.size() - 10}}) {
    std::span<std::byte> region = getHoseWriteRegion(vc.outHose, piece);
    ASSERT_EQ(region.size(), piece);
    std::memcpy(region.data(), reply.data() + from, piece);
    ASSERT_EQ(occupyHoseSpace(vc.outHose, piece), 1);
  }
  // Reading back the full reply shows what the two commits left in the hose.
  std::span<std::byte> held = getHoseReadRegion(vc.outHose, reply.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(held.data()), held.size()),
            "227 Entering Passive Mode     (127,0,0,1,78,52).\r\n");
  destroyHose(&vc.outHose);
}

} // namespace
