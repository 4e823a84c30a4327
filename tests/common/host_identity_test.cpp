// Host identity and status: the code tables from fabricated kernel names, the
// host identifier and description made from the settings and the host name,
// the per-thread suffix, the identity kept until a refresh (no configuration
// scan or resolver lookup per use), and the status record's words.
#include "utils/common/host_identity.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <thread>

#include <gtest/gtest.h>

#include "support/config_fixture.h"
#include "utils/common/config_file.h"
#include "utils/common/text.h"

namespace {

utsname makeUname(const char *release, const char *machine) {
  utsname info{};
  copyText(info.sysname, "Linux");
  copyText(info.nodename, "node1");
  copyText(info.release, release);
  copyText(info.version, "#1 SMP");
  copyText(info.machine, machine);
  return info;
}

TEST(HostIdentityCodes, FromReleaseAndMachine) {
  struct Case {
    const char *release, *machine;
    int32_t kernel, wordSize, kind;
  } cases[] = {
      {"6.1.0-18-amd64", "x86_64", -1, -1, -1},
      {"2.6.32", "i686", 1005, 32, 1007},
      {"3.0.1", "I386", 1007, 32, 1004}, // case does not matter
      {"3.10.0", "i686", -1, 32, 1007},  // "3.1" is no row
      {"2.0.36", "i886", 1002, 32, 1009},
      {"3.6.11", "i786", 1010, 32, 1008},
      {"2.4", "i58", 1004, -1, -1}, // three characters of a machine match nothing
      {"", "", -1, -1, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.release << " / " << c.machine);
    HostIdentityRec record;
    initHostIdentity(&record, 2);
    setOSAndCPUCodes(&record, makeUname(c.release, c.machine));
    EXPECT_EQ(record.words[0], 2);
    EXPECT_EQ(record.words[1], 15);
    EXPECT_EQ(record.words[2], c.kernel);
    EXPECT_EQ(record.words[3], c.wordSize);
    EXPECT_EQ(record.words[4], c.kind);
    EXPECT_EQ(record.words[5], -1);
  }
}

TEST(HostIdentityCodes, ProcessorCountAndItsReport) {
  static std::string reported;
  int n = GetNumCpus(1, [](const char *text) { reported = text; });
  EXPECT_EQ(n, int(::get_nprocs()));
  EXPECT_EQ(reported, "GetNumCpus : function call used = [sysconf( _SC_NPROCESSORS_ONLN )] "
                      "function return value = " +
                          std::to_string(n) + " errno = 0.");
  reported.clear();
  EXPECT_EQ(GetNumCpus(0, [](const char *text) { reported = text; }), n);
  EXPECT_EQ(reported, "");
}

// --- The identity from settings and host names --------------------------------

// Scripted sources: the names below, and a count of resolver lookups.
std::string gNode = "node1";
std::string gHostName = "host1";
std::string gCanonical = "host1.example.test";
std::atomic<int> gLookups{0};

int fakeUname(utsname *info) {
  *info = makeUname("6.1.0", "x86_64");
  copyText(info->nodename, gNode);
  copyText(info->domainname, "dom.test");
  return 0;
}
int fakeHostName(char *buffer, size_t size) {
  copyText(std::span<char>(buffer, size), gHostName);
  return 0;
}
int fakeCanonical(const char *name, char *out, size_t size) {
  ++gLookups;
  if (gCanonical.empty())
    return 0;
  copyText(std::span<char>(out, size), gCanonical + (std::string(name) == gHostName ? "" : "?"));
  return 1;
}

class HostIdentityTest : public ::testing::Test {
protected:
  void SetUp() override {
    gNode = "node1";
    gHostName = "host1";
    gCanonical = "host1.example.test";
    gLookups = 0;
    load("");
    HostIdentitySourcesRec sources;
    sources.uname = fakeUname;
    sources.hostName = fakeHostName;
    sources.canonicalName = fakeCanonical;
    setHostIdentitySourcesForTest(sources);
  }
  void TearDown() override {
    setHostIdentitySourcesForTest({});
    closeConfigFile();
  }
  void load(const std::string &content) {
    writeFileText(path_, content);
    ASSERT_EQ(loadConfigFile(path_.c_str(), 0), 0);
  }
  static HostIdentityTextsRec identity(HostIdentityRec *record = nullptr) {
    HostIdentityRec r;
    HostIdentityTextsRec texts;
    getHostIdentity(&r, &texts, 7, 0, 0, "full");
    if (record != nullptr)
      *record = r;
    return texts;
  }
  TempDir dir_;
  std::string path_ = dir_.file("Kestil.conf");
};

TEST_F(HostIdentityTest, WordsAndFixedTexts) {
  HostIdentityRec record;
  HostIdentityTextsRec texts = identity(&record);
  EXPECT_EQ(record.words[0], 2);
  EXPECT_EQ(record.words[1], 15);
  EXPECT_EQ(record.words[2], -1);
  EXPECT_EQ(record.words[3], -1);
  EXPECT_EQ(record.words[4], -1);
  EXPECT_EQ(record.words[5], GetNumCpus(0, nullptr));
  EXPECT_STREQ(texts.systemName, "Linux");
  EXPECT_STREQ(texts.release, "6.1.0.#1 SMP");
  EXPECT_STREQ(texts.version, "7.0.00: full");
  EXPECT_STREQ(texts.description, "Orvanta Unattended Kestil Linux (on x86_64)");
  // No display name: the node name, ',' and the canonical host name.
  EXPECT_STREQ(texts.hostIdentifier, "node1,host1.example.test");

  HostIdentityTextsRec other;
  getHostIdentity(&record, &other, 12, 3, 4, nullptr);
  EXPECT_STREQ(other.version, "12.3.04: ");
}

TEST_F(HostIdentityTest, HostIdentifierComposition) {
  const std::string longName(300, 'n');
  struct Case {
    std::string config, node, hostName, canonical, want;
  } cases[] = {
      {"", "node1", "host1", "", "node1,host1"},                  // no canonical form
      {"", "node1", "host1", "c.test", "node1,c.test"},           // canonical replaces
      {"", "", "host1", "", "host1"},                             // no display name at all
      {"", "node1", "", "", "node1,node1.dom.test"},              // no host name: node.domain
      {"vnchostname=Desk\n", "node1", "host1", "", "Desk,host1"}, // display name set
      {"vnchostname=Top\nConnector_mg/vnchostname=Conn\n", "n", "h", "", "Conn,h"}, // section wins
      {"vnchostname=Desk\n", "node1", "", "", "Desk,node1.dom.test"},
      {"vnchostname=" + longName + "\n", "node1", "host1", "", longName.substr(0, 255)}, // cut
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "config=" << c.config.substr(0, 40) << " node=" << c.node
                                    << " host=" << c.hostName);
    load(c.config);
    gNode = c.node;
    gHostName = c.hostName;
    gCanonical = c.canonical;
    refreshHostIdentity();
    EXPECT_EQ(std::string(identity().hostIdentifier), c.want);
  }
}

TEST_F(HostIdentityTest, DescriptionFromSettings) {
  load("vnchostdesc=Top desc\n");
  refreshHostIdentity();
  EXPECT_STREQ(identity().description, "Top desc");
  load("vnchostdesc=Top desc\nConnector_mg/vnchostdesc=Section desc\n");
  refreshHostIdentity();
  EXPECT_STREQ(identity().description, "Section desc");
}

// With customvnchostflag every thread reports an identifier of its own, each
// still within 255 characters and with the whole suffix.
TEST_F(HostIdentityTest, CustomFlagGivesEachThreadItsOwnIdentifier) {
  const std::string display(300, 'x');
  load("customvnchostflag=1\nvnchostname=" + display + "\n");
  refreshHostIdentity();
  std::string mine = identity().hostIdentifier;
  std::string theirs;
  std::thread([&] { theirs = identity().hostIdentifier; }).join();
  EXPECT_NE(mine, theirs);
  for (const std::string &id : {mine, theirs}) {
    EXPECT_EQ(id.size(), 255u);
    EXPECT_NE(id.rfind('_'), std::string::npos);
    EXPECT_GT(std::stoul(id.substr(id.rfind('_') + 1)), 0u);
  }
  // The flag is read at the top level only.
  load("Connector_mg/customvnchostflag=1\nvnchostname=" + display + "\n");
  refreshHostIdentity();
  EXPECT_EQ(std::string(identity().hostIdentifier), std::string(255, 'x'));
}

// The identity is made once: later uses neither read the settings again nor
// ask the resolver; a refresh (the reload) picks up the change.
TEST_F(HostIdentityTest, KeptUntilRefreshed) {
  load("vnchostname=Before\n");
  refreshHostIdentity();
  const int lookups = gLookups.load();
  EXPECT_EQ(lookups, 1);
  load("vnchostname=After\n");
  for (int i = 0; i < 50; ++i)
    ASSERT_STREQ(identity().hostIdentifier, "Before,host1.example.test");
  EXPECT_EQ(gLookups.load(), lookups);
  refreshHostIdentity();
  EXPECT_STREQ(identity().hostIdentifier, "After,host1.example.test");
}

TEST_F(HostIdentityTest, NullOutputsAreRefused) {
  HostIdentityRec record;
  HostIdentityTextsRec texts;
  getHostIdentity(nullptr, &texts, 7, 0, 0, "full");
  getHostIdentity(&record, nullptr, 7, 0, 0, "full");
  EXPECT_EQ(texts.hostIdentifier[0], '\0');
  initHostIdentity(nullptr, 1);
  setOSAndCPUCodes(nullptr, makeUname("2.6", "i686"));
}

// --- Status record ----------------------------------------------------------

TEST_F(HostIdentityTest, StatusRecordWords) {
  struct Case {
    const char *config;
    int32_t port;
  } cases[] = {{"", -1},
               {"connector_rc/transportPort=0\n", 21800},
               {"connector_rc/transportPort=4321\n", 4321}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.config);
    load(c.config);
    HostStatusRec status;
    char host[255], ips[255], user[255];
    getHostStatus(&status, host, ips, user, sizeof host, 11, 12);
    EXPECT_EQ(status.words[0], 11);
    EXPECT_EQ(status.words[1], 12);
    EXPECT_EQ(status.words[2], c.port);
    struct sysinfo info {};
    ASSERT_EQ(::sysinfo(&info), 0);
    EXPECT_EQ(status.words[3], int32_t((uint64_t{info.totalram} * info.mem_unit) >> 20));
    EXPECT_GE(status.words[4], 0);
    EXPECT_LE(status.words[4], status.words[3]);
    EXPECT_GT(status.words[5], 0);
    EXPECT_GE(status.words[6], 0);
    EXPECT_LE(status.words[6], status.words[5]);
    for (int i = 7; i < 10; ++i)
      EXPECT_GE(status.words[size_t(i)], 0) << i;
  }
}

TEST(HostStatus, DiskOfAMissingPathStaysMinusOne) {
  EXPECT_EQ(getDiskTotalMB("/no/such/path/here"), -1);
  EXPECT_EQ(getDiskAvailMB("/no/such/path/here"), -1);
  HostStatusRec status;
  status.words.fill(-1);
  getDiskStatus(&status, "/no/such/path/here");
  EXPECT_EQ(status.words[5], -1);
  EXPECT_EQ(status.words[6], -1);
  EXPECT_GT(getDiskTotalMB(nullptr), 0);
  EXPECT_EQ(getDiskTotalMB(nullptr), getDiskTotalMB("/"));
}

// The available space is what an unprivileged user may still take (f_bavail),
// not the free blocks that include the reserve of the superuser (f_bfree).
// Told apart only on a file system where the two differ by much more than
// what other processes may write between the calls.
TEST(HostStatus, DiskAvailableLeavesOutTheReservedBlocks) {
  bool compared = false;
  for (const char *path : {"/", "/tmp", "/var", "/home"}) {
    SCOPED_TRACE(path);
    struct statvfs fs {};
    if (::statvfs(path, &fs) != 0)
      continue;
    const int64_t avail = int64_t((uint64_t{fs.f_bavail} * fs.f_frsize) >> 20);
    const int64_t free = int64_t((uint64_t{fs.f_bfree} * fs.f_frsize) >> 20);
    if (free - avail < 256)
      continue;
    const int64_t slack = (free - avail) / 4;
    const int64_t got = getDiskAvailMB(path);
    EXPECT_LT(std::llabs(got - avail), slack) << "available " << avail << ", free " << free;
    HostStatusRec status;
    status.words.fill(-1);
    getDiskStatus(&status, path);
    EXPECT_LT(std::llabs(int64_t{status.words[6]} - avail), slack);
    compared = true;
  }
  if (!compared)
    GTEST_SKIP() << "no file system here keeps blocks for the superuser";
}

} // namespace
