// Tests of the connector settings: defaults, the configuration load with its
// storing rules, reloads against option values, connect group sections, the
// initial-configuration log and the start-up file check.
#include "connector/base/connector_settings.h"

#include <cstring>
#include <regex>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "connector/base/connect_groups.h"
#include "support/config_fixture.h"
#include "utils/common/config_file.h"
#include "utils/common/error_log.h"
#include "utils/common/identity.h"
#include "utils/common/paths.h"
#include "utils/common/sharedtls.h"
#include "utils/common/system_log.h"

namespace {

// Each case starts from the defaults and with no connect groups, and TearDown restores both,
// because the settings and groups are process-wide and would otherwise leak into later suites.
class ConnectorSettingsTest : public ::testing::Test {
protected:
  void SetUp() override {
    setDefaultConnectorSettings();
    resetConnectGroups();
  }
  void TearDown() override {
    closeConfigFile();
    resetConnectGroups();
    setDefaultConnectorSettings();
  }
  // The helper writes the text, opens it as the configuration file and stores its connector keys.
  // A failed ASSERT here ends only this helper, not the calling test.
  void load(const std::string &content) {
    writeFileText(path_, content);
    ASSERT_EQ(loadConfigFile(path_.c_str(), 0), 0);
    loadConfiguration();
  }
  TempDir dir_;
  // Relies on dir_ being declared before path_, so the directory exists when the path is built.
  std::string path_ = dir_.file("Kestil.conf");
};

// Maps an absent value to "<unset>", so a failure message tells a missing value apart from an
// empty one.
std::string text(std::optional<std::string> value) { return value.value_or("<unset>"); }

TEST_F(ConnectorSettingsTest, AbsentKeysKeepDefaults) {
  // Empty values, including one that holds only a trailing comment, count as absent and leave the
  // defaults. Keys of other sections are ignored.
  load("# nothing of the connector here\nProcessor_mg/other=1\nConnector_mg/transportPort=\n"
       "Connector_mg/transportTimeout=  # empty\n");
  struct Case {
    const char *name;
    int got, want;
  };
  const Case cases[] = {
      {"startSysLogMask", getStartSysLogMask(), 1},
      {"proxyServiceSysLogMask", getProxyServiceSysLogMask(), 0},
      {"connectToQEVCycleTime", getConnectToQEVCycleTime(), 300000},
      {"connectToQEVMaxRetries", getConnectToQEVMaxRetries(), -1},
      {"transportPort", getTransportPort(), 21800},
      {"transportTimeout", getTransportTimeout(), 90000},
      {"serviceTimeout", getServiceTimeout(), 45000},
      {"socksPort", getSocksPort(), 1080},
      {"hProxyPort", getHProxyPort(), 8080},
      {"commandSvcPort", getCommandSvcPort(), 6800},
      {"maxHostPermissions", getMaxHostPermissions(), 0x3fff},
      {"allowSessionDialogTimeout", getAllowSessionDialogTimeout(), 15},
      {"showConnectQEVDialog", getShowConnectQEVDialog(), 1},
      {"disableNagleLocal", getDisableNagleLocal(), 1},
      {"connectorType", getConnectorType(), 1},
      {"sessionId", getSessionId(), -1},
      {"certChainingDepth", getCertChainingDepth(), 9},
  };
  for (const auto &c : cases)
    EXPECT_EQ(c.got, c.want) << c.name;
  EXPECT_EQ(getTransportHostCopy(), std::nullopt);
  char cipher[kTLSTextSize];
  getCipherList(cipher, sizeof cipher);
  EXPECT_STREQ(cipher, "AES256-SHA:AES128-SHA:DES-CBC3-SHA");
  // Nothing in the file names a connect group, so every slot stays empty.
  for (int n = 0; n < kConnectGroupCount; ++n)
    EXPECT_EQ(getConnectGroup(n), nullptr);
}

TEST_F(ConnectorSettingsTest, FileValuesWithStoringRules) {
  // Each key checks a storing rule. Ports are cut to 16 bits (65537 becomes 1), flags become 1 (5
  // and 7 give 1), the log mask 65543 becomes 7, a number followed by text keeps its leading
  // digits, and a "#" comment after a value is dropped.
  load("Connector_mg/transportPort=65537\n"
       "connector_mg/MAXHOSTPERMISSIONS=65535\n"
       "Connector_mg/encryptTunnel=5\n"
       "Connector_mg/disableNagleLocal=0\n"
       "Connector_mg/connectSysLogMask=65543\n"
       "Connector_mg/transportTimeout=30000 # ms\n"
       "Connector_mg/serviceTimeout=12x\n"
       "Connector_mg/transportHost=tunnel.example\n"
       "Connector_mg/socksHost=socks.example\n"
       "Connector_mg/dataDir=/var/lib/orvanta\n"
       "Connector_mg/debugMode=3\n"
       "Connector_mg/cipherList=AES128-SHA\n"
       "Connector_mg/autoAcceptAllCerts=7\n"
       "Connector_mg/sshSvcPort=2222\n"
       "transportPort=1\n" /* top level: not a connector key */);
  // Comes from 65537 in the connector section. The top-level "transportPort=1" is not read.
  EXPECT_EQ(getTransportPort(), 1);
  // The lower-case section name and upper-case key still end at 0x3fff, the default.
  EXPECT_EQ(getMaxHostPermissions(), 0x3fff);
  EXPECT_EQ(getEncryptTunnel(), 1);
  EXPECT_EQ(getDisableNagleLocal(), 0);
  EXPECT_EQ(getConnectSysLogMask(), 7);
  EXPECT_EQ(getTransportTimeout(), 30000);
  EXPECT_EQ(getServiceTimeout(), 12); // the leading number
  EXPECT_EQ(text(getTransportHostCopy()), "tunnel.example");
  EXPECT_EQ(text(getSocksHostCopy()), "socks.example");
  EXPECT_EQ(text(getConnectorDataDirCopy()), "/var/lib/orvanta");
  EXPECT_EQ(getDebugMode(), 3);
  EXPECT_EQ(getAutoAcceptAllCerts(), 1);
  EXPECT_EQ(getSshSvcPort(), 2222);
  char buffer[kTLSTextSize];
  getCipherList(buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "AES128-SHA"); // the cipher key, not encryptTunnel, sets it
  getSSLPeerHost(buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "tunnel.example");
  // An 8-byte buffer takes seven characters and a NUL. The call still returns 1 for the cut text.
  char small[8];
  EXPECT_EQ(getTransportHost(small, sizeof small), 1);
  EXPECT_STREQ(small, "tunnel.");
  setDebugMode(0);
}

TEST_F(ConnectorSettingsTest, OverLongTextIsCut) {
  std::string host(700, 'h');
  load("Connector_mg/qevServerHost=" + host + "\n");
  // A longer value keeps only its first kSettingTextMax characters.
  EXPECT_EQ(text(getQEVServerHostCopy()), host.substr(0, kSettingTextMax));
}

TEST_F(ConnectorSettingsTest, CommandServicePortPrecedence) {
  struct Case {
    const char *file;
    int want;
  };
  // Processor_mg/connectPort is used when the connector key is absent. Connector_mg/commandSvcPort
  // wins whenever it is present.
  const Case cases[] = {
      {"", 6800},
      {"Processor_mg/connectPort=7000\n", 7000},
      {"Processor_mg/connectPort=7000\nConnector_mg/commandSvcPort=6900\n", 6900},
      {"Connector_mg/commandSvcPort=6900\n", 6900},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    // Defaults are reset for every case, so a port from the previous case cannot carry over.
    setDefaultConnectorSettings();
    load(c.file);
    EXPECT_EQ(getCommandSvcPort(), c.want);
  }
}

// A reload reads the file with every current value as its default: a key in
// the file replaces an option's value, an absent key keeps it.
TEST_F(ConnectorSettingsTest, ReloadReplacesPresentKeysAndKeepsAbsentOnes) {
  load("Connector_mg/transportPort=21800\nConnector_mg/socksMode=2\n");
  // Options given at start, after the first load.
  setTransportPort(1234);
  // These setters stand in for command-line options given after the first load. The text setters
  // take a length that counts the closing NUL.
  setRfbSvcPort(5999);
  setSocksHost("opt.example", sizeof "opt.example");
  EXPECT_EQ(getTransportPort(), 1234);

  replaceFile(path_, "Connector_mg/transportPort=21800\nConnector_mg/socksMode=3\n"
                     "Connector_mg/chatSvcPort=9000\n");
  // transportPort is in the file, so 21800 replaces the option value 1234. rfbSvcPort and
  // socksHost are absent, so they keep their option values.
  reloadConfiguration();
  EXPECT_EQ(getTransportPort(), 21800);
  EXPECT_EQ(getSocksMode(), 3);
  EXPECT_EQ(getChatSvcPort(), 9000);
  EXPECT_EQ(getRfbSvcPort(), 5999);
  EXPECT_EQ(text(getSocksHostCopy()), "opt.example");

  // Keys removed from the file keep what the last read gave.
  replaceFile(path_, "# emptied\n");
  // With every key gone, each setting keeps the value of the last read instead of going back to
  // its default.
  reloadConfiguration();
  EXPECT_EQ(getChatSvcPort(), 9000);
  EXPECT_EQ(getSocksMode(), 3);
}

TEST_F(ConnectorSettingsTest, ConnectGroupSections) {
  std::string longHosts(200, 'a');
  // Group 1 sets its own SOCKS host and an oversized HTTP proxy port. Group 2 has only a
  // 200-character host list, group 3 has only a port list, and group 15 is the highest slot used.
  load("Connector_mg/socksHost=global.socks\n"
       "Connector_mg/socksPort=1081\n"
       "Connector_mg/qevServerPort=24000\n"
       "Connector_mg/ConnectGroup1/hostlist=one.example, two.example\n"
       "Connector_mg/ConnectGroup1/portlist=443,8443\n"
       "Connector_mg/ConnectGroup1/groupname=First\n"
       "Connector_mg/ConnectGroup1/socksHost=own.socks\n"
       "Connector_mg/ConnectGroup1/hProxyPort=65539\n"
       "Connector_mg/ConnectGroup2/hostlist=" +
       longHosts +
       "\n"
       "Connector_mg/ConnectGroup3/portlist=1\n"
       "Connector_mg/ConnectGroup15/hostlist=last.example\n");
  ConnectGroupRec *g1 = getConnectGroup(1);
  ASSERT_NE(g1, nullptr);
  ConnectGroupConfig c1 = snapshotConnectGroup(*g1);
  EXPECT_EQ(g1->groupIndex, 1);
  EXPECT_EQ(c1.groupName, "First");
  // The space after the comma is trimmed, so there are two hosts and the second is "two.example".
  EXPECT_EQ(c1.hostCount, 2u);
  EXPECT_EQ(c1.hosts[1], "two.example");
  EXPECT_EQ(c1.portCount, 2);
  EXPECT_EQ(c1.ports[1], 8443);
  EXPECT_EQ(c1.proxy.socksHost, "own.socks");
  EXPECT_EQ(c1.proxy.socksPort, 1081); // the process-wide value
  // 65539 is cut to 16 bits: 65539 - 65536 = 3.
  EXPECT_EQ(c1.proxy.hProxyPort, 3);

  ConnectGroupConfig c2 = snapshotConnectGroup(*getConnectGroup(2));
  // The host list text is cut to 127 characters, and a group without a groupname takes that cut
  // text as its name.
  EXPECT_EQ(c2.hostListText, longHosts.substr(0, 127));
  EXPECT_EQ(c2.groupName, c2.hostListText);
  EXPECT_EQ(c2.proxy.socksHost, "global.socks");
  // A group without its own SOCKS host takes the process-wide one. Without a port list it uses
  // qevServerPort, which is also written back as its port list text.
  EXPECT_EQ(c2.ports[0], 24000); // no port list: qevServerPort
  EXPECT_EQ(c2.portListText, "24000");

  // A section is read only when it has a hostlist. Slot 0 is never filled from a section.
  EXPECT_EQ(getConnectGroup(3), nullptr); // no hostlist: not read
  EXPECT_NE(getConnectGroup(15), nullptr);
  EXPECT_EQ(getConnectGroup(0), nullptr);

  // A reload with the same lists keeps the group and its run state.
  g1->failedAttempts = 4;
  g1->lastHostIndex = 1;
  reloadConfiguration();
  EXPECT_EQ(getConnectGroup(1), g1);
  EXPECT_EQ(g1->failedAttempts, 4);
  EXPECT_EQ(g1->lastHostIndex, 1);
}

TEST_F(ConnectorSettingsTest, ConnectGroupWriters) {
  load("Connector_mg/ConnectGroup2/hostlist=a.example,b.example\n"
       "Connector_mg/ConnectGroup2/portlist=443\n");
  ConnectGroupRec *g = getConnectGroup(2);
  ASSERT_NE(g, nullptr);
  // Both writers return 1 for a group and 0 for null.
  EXPECT_EQ(writeConnectGroupHosts(g), 1);
  EXPECT_EQ(writeConnectGroupSocks(g), 1);
  EXPECT_EQ(writeConnectGroupHosts(nullptr), 0);
  std::string file = readFileText(path_);
  // Group 2 has no groupname, so its host list text is what gets written under that key.
  EXPECT_NE(file.find("Connector_mg/ConnectGroup2/groupname=a.example,b.example\n"),
            std::string::npos);
  // The written SOCKS values come from the process-wide defaults: port 1080, mode 1.
  EXPECT_NE(file.find("Connector_mg/ConnectGroup2/socksPort=1080\n"), std::string::npos);
  EXPECT_NE(file.find("Connector_mg/ConnectGroup2/socksMode=1\n"), std::string::npos);

  // A group in slot 0 is written to the top-level qevServerHost and qevServerPort keys, not to a
  // ConnectGroup section.
  ConnectGroupRec *zero =
      createOrUpdateConnectGroupWithGlobalProxy(nullptr, "q.example", "q.example", "23800");
  zero->groupIndex = 0;
  setConnectGroup(0, zero);
  EXPECT_EQ(writeConnectGroupHosts(zero), 1);
  file = readFileText(path_);
  EXPECT_NE(file.find("\nConnector_mg/qevServerHost=q.example\n"), std::string::npos);
  EXPECT_NE(file.find("\nConnector_mg/qevServerPort=23800\n"), std::string::npos);
}

TEST_F(ConnectorSettingsTest, InitialConfigLogTexts) {
  TempDir logDir;
  std::string dir = logDir.path();
  ASSERT_EQ(initErrorLog(dir.data()), 1);
  load("Connector_mg/transportHost=th.example\nConnector_mg/socksUser=su\n");
  setConnectorDataDir("/data/dir", sizeof "/data/dir");
  setKeyFile("/k.pem", sizeof "/k.pem");
  setCAFile("/r.pem", sizeof "/r.pem");
  setRandomFile("/random.dat", sizeof "/random.dat");
  setDebugMode(0);
  // With debugMode at 0 nothing is written, so all eight entries below come from the second call.
  logInitialConfig(); // written only while debugMode is not 0
  setDebugMode(1);
  logInitialConfig();
  setDebugMode(0);
  closeErrorLog();
  // The connector's entries go to Tolvasen.log in the directory given to initErrorLog.
  std::string log = readFileText(dir + "/Tolvasen.log");
  const char *expected[] = {
      "Message 1410:logInitialConfig:Component identity: Orvanta Tolvasen Connector version "
      "7.0.00 full of the product Kestil for Red Hat Linux 2.6.\n",
      "Message 1410:logInitialConfig:General: connectorType=remoteMode\nlogDir=(null)\n"
      "authenticateOnly=0 silentOpts=0 quietOpts=0 inDebugMode=1.\n",
      "Message 1410:logInitialConfig:Comms: transportPort=21800 transportHost=th.example\n"
      "transportTimeout=90000 serviceTimeout=45000.\n",
      "Message 1410:logInitialConfig:Permissions: maxHostPermissions=0x3fff "
      "defaultHostPermissions=0x3fff\ntimeoutHostPermissions=0x3fff "
      "nouserHostPermissions=0x3fff.\n",
      "Message 1410:logInitialConfig:Encryption: encryptTunnel=1 "
      "transportCiphers=AES256-SHA:AES128-SHA:DES-CBC3-SHA\ncertChainingDepth=9 dataDir=/data/dir\n"
      "keyFile=/k.pem\ncaFile=/r.pem\nrandomFile=/random.dat\nverify_flags=0.\n",
      "Message 1410:logInitialConfig:Orvanta Dumaren: listenForQEV=0 serialTunnelQEV=0 "
      "connectToQEV=0 qevServerPort=0 qevServerHost=null.\n",
      "Message 1410:logInitialConfig:Services, general: commandSvcPort=6800 rfbSvcPort=5900 "
      "telnetSvcPort=23 ftpCtlSvcPort=21 ftpDataSvcPort=20 proxySvcPort=21800 chatSvcPort=8800 "
      "termRCSvcPort=7851 ttyListSvcPort=7850 rdpSvcPort=3389 sshSvcPort=22 vimboSvcPort=5900 "
      "echoSvcPort=7.\n",
      "Message 1410:logInitialConfig:SOCKS: socksMode=1 socksHost=N/A socksPort=1080 "
      "socksUser=su.\n",
  };
  // Each expected text is searched for from where the previous one was found, so the entries must
  // appear in this order.
  size_t from = 0;
  for (const char *want : expected) {
    size_t at = log.find(want, from);
    EXPECT_NE(at, std::string::npos) << want;
    if (at != std::string::npos)
      from = at;
  }
  size_t count = 0;
  for (size_t at = log.find(":logInitialConfig:"); at != std::string::npos;
       at = log.find(":logInitialConfig:", at + 1))
    ++count;
  // The count covers every entry, so it fails if the first call also wrote or if any section is
  // repeated.
  EXPECT_EQ(count, 8u);
}

TEST_F(ConnectorSettingsTest, MissingConfigurationFileEndsWithStatus1424) {
  std::string missing = dir_.file("missing.conf");
  // The path length passed includes the closing NUL.
  setConfigFilePath(missing.c_str(), missing.size() + 1);
  // The refusal goes to the system log: read it back from a log socket of our own.
  int logFd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_NE(logFd, -1);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string logPath = dir_.file("syslog");
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", logPath.c_str());
  ASSERT_EQ(::bind(logFd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  setSystemLogPathsForTest(logPath.c_str(), dir_.file("console").c_str());
  // Forked, not re-run: the child must write to this test's own log socket.
  GTEST_FLAG_SET(death_test_style, "fast");
  // The exit status is the low byte of -1424: 1424 = 5*256 + 144, so the status is 256 - 144 =
  // 112.
  EXPECT_EXIT(checkConfigurationFile(), ::testing::ExitedWithCode(-1424 & 0xff), "");
  setSystemLogPathsForTest(nullptr, nullptr);
  pollfd ready{logFd, POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 2000), 1);
  char record[2048] = {};
  // Receiving one byte less than the buffer keeps a NUL at the end for regex_search.
  ASSERT_GT(::recv(logFd, record, sizeof record - 1, 0), 0);
  ::close(logFd);
  EXPECT_TRUE(std::regex_search(
      record, std::regex("could not start because the configuration file \\(.*missing.conf\\) "
                         "could not be opened\\.")))
      << record;
  writeFileText(missing, "k=v\n");
  checkConfigurationFile(); // returns when the file opens
  // Once the file exists, checkConfigurationFile returns and leaves it open. Reading "k" gives
  // "v", which fits four bytes with its NUL.
  char value[4];
  EXPECT_EQ(getConfigStringValue("k", value, sizeof value, 0), 1);
}

} // namespace
