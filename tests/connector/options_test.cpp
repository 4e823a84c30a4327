// Tests of the two command-line passes: matching, every option word, the mode
// words and their order effects, the action list, and the first pass.
#include "connector/base/connector_log.h"
#include "connector/process/options.h"

#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <string>
#include <strings.h>
#include <unistd.h>
#include <vector>

#include "connector/base/connect_groups.h"
#include "connector/base/connector_settings.h"
#include "connector/base/process_state.h"
#include "connector/base/service_table.h"
#include "connector/peers/ipc_loop.h"
#include "connector/process/actions.h"
#include "connector/process/exit_path.h"
#include "connector/process/startup.h"
#include "support/child_process.h"
#include "utils/common/config_file.h"
#include "utils/common/error_log.h"
#include "utils/common/identity.h"
#include "utils/common/os_utils.h"
#include "utils/common/paths.h"
#include "utils/common/settings.h"
#include "utils/common/sharedtls.h"
#include "utils/common/sockets.h"
#include "utils/common/system_log.h"
#include "utils/messaging/daemon_ctrl.h"
#include "utils/messaging/service_control.h"
#include "utils/messaging/stream_ipc.h"

namespace {

// An argv that lives as long as the test needs it.
class Argv {
public:
  // The program name goes in front, so the option words start at index 1 as the parsers expect.
  // Pointers are taken only once `words_` is complete, because inserting later could move the
  // strings and leave the pointers dangling. The object must outlive every use of `argv()`.
  explicit Argv(std::vector<std::string> words) : words_(std::move(words)) {
    words_.insert(words_.begin(), "connector");
    for (auto &word : words_)
      pointers_.push_back(word.data());
    // This is the closing null entry that `main`'s argv carries after the last word.
    pointers_.push_back(nullptr);
  }
  // The count includes the program name, so an empty word list gives 1.
  int argc() const { return static_cast<int>(words_.size()); }
  // It is non-const because both parsers take `char **`.
  char **argv() { return pointers_.data(); }

private:
  std::vector<std::string> words_;
  std::vector<char *> pointers_;
};

class OptionsTest : public testing::Test {
protected:
  // Each test starts from the start-up defaults. Loops over cases call `resetAll` again so that no
  // case sees what an earlier one set.
  void SetUp() override { resetAll(); }
  // This clears the start-up state, empties the configuration file path and unsets the log
  // directory. The first-pass tests depend on all three being cleared.
  static void resetAll() {
    resetStartupStateForTests();
    setConfigFilePath("", 1);
    setLogDirectory(nullptr);
  }
  // Both passes, as start-up runs them; returns the action list.
  static ActionListRec parseBoth(std::vector<std::string> words) {
    // Both passes run over the same argv, first pass first, which is the order start-up uses.
    Argv args(std::move(words));
    // The first pass handles paths, run mode, version and help before any other option is applied.
    parseFirstPassArgs(args.argc(), args.argv());
    ActionListRec actions;
    parseArgs(args.argc(), args.argv(), actions);
    return actions;
  }
  // The getter's return value is ignored. The result is whatever the getter wrote into the
  // 1024-byte buffer, up to its first NUL.
  static std::string text(int (*getter)(char *, size_t)) {
    char buffer[1024];
    getter(buffer, sizeof buffer);
    return buffer;
  }
  // This is the same as `text` for the TLS getters, which return nothing.
  static std::string tlsText(void (*getter)(char *, size_t)) {
    char buffer[1024];
    getter(buffer, sizeof buffer);
    return buffer;
  }
};

// The count pins the table's size, so adding or removing a word means changing this test.
// Comparing only as many characters as `a`'s word has, without regard to case, catches any word
// that starts another. That is what lets an argument with extra characters, such as
// `-hostModeExtra`, still match exactly one word.
TEST(OptionTableTest, WordsAreUniqueAndNoneStartsAnother) {
  auto table = getOptionTable();
  EXPECT_EQ(table.size(), 106u);
  for (const auto &a : table) {
    for (const auto &b : table) {
      if (&a == &b)
        continue;
      SCOPED_TRACE(testing::Message() << a.word << " / " << b.word);
      EXPECT_NE(::strncasecmp(a.word, b.word, std::strlen(a.word)), 0);
    }
    // Kinds up to `OPTION_PERM` are the integer kinds and need `setInt`. Only `OPTION_TEXT` needs
    // `setText`. Every other word must have neither.
    bool needsIntSetter = a.kind <= OPTION_PERM;
    bool needsTextSetter = a.kind == OPTION_TEXT;
    EXPECT_EQ(a.setInt != nullptr, needsIntSetter) << a.word;
    EXPECT_EQ(a.setText != nullptr, needsTextSetter) << a.word;
  }
}

// A single leading `-` or `/` is optional and case is ignored. Trailing characters are allowed,
// but a doubled prefix or a word cut short does not match.
TEST(OptionTableTest, Matching) {
  struct Case {
    const char *arg;
    const char *word; // null: no match
  };
  constexpr Case kCases[] = {
      {"-hostMode", "hostMode"},
      {"/HOSTMODE", "hostMode"},
      {"-hostmode", "hostMode"},
      {"-hostModeExtra", "hostMode"},
      {"hostMode", "hostMode"},
      {"--hostMode", nullptr},
      {"//hostMode", nullptr},
      {"-host", nullptr},
      {"", nullptr},
      {"-", nullptr},
      {"/", nullptr},
      {"-LOGFILEX", "logFile"},
      {"-usage", "usage"},
      {"-transportPortX", "transportPort"},
      {"-dataDirectory", "dataDir"},
      {"-run", nullptr},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.arg);
    const OptionRec *option = matchOption(c.arg);
    if (c.word == nullptr) {
      EXPECT_EQ(option, nullptr);
    } else {
      ASSERT_NE(option, nullptr);
      EXPECT_STREQ(option->word, c.word);
    }
  }
}

// Every word with an integer value stores it by its kind.
TEST_F(OptionsTest, EveryIntegerWordStoresByItsKind) {
  // The macro gives one entry per integer setting, key to `get<Name>`. The four listed after it
  // are integer words whose getters are outside that list.
  const std::map<std::string, std::function<int()>> getters = {
#define INT_GETTER(Name, key, def, kind, after) {key, [] { return get##Name(); }},
      CONNECTOR_INT_SETTINGS(INT_GETTER)
#undef INT_GETTER
          {"autoAcceptAllCerts", getAutoAcceptAllCerts},
      {"certChainingDepth", getCertChainingDepth},
      {"enableHardwareEncryption", getEnableHardwareEncryption},
      {"debugMode", getDebugMode},
  };
  // 0x54321 is 344865. Stored as `LOW16` it is 0x4321 (17185). Stored as `PERM` it is 0x0321
  // (801). Stored as `BOOL` it is 1.
  constexpr int kValue = 0x54321; // wider than 16 bits and than 0x3fff
  for (const auto &option : getOptionTable()) {
    // Only integer kinds are checked here; text words are checked in the next test.
    if (option.kind > OPTION_PERM)
      continue;
    SCOPED_TRACE(option.word);
    // This resets before each word so that one word's value cannot satisfy the next word's check.
    resetAll();
    parseBoth({std::string("-") + option.word, std::to_string(kValue)});
    auto getter = getters.find(option.word);
    // Every integer word needs a getter in the map, so a new integer option fails here until the
    // map is given its getter.
    ASSERT_NE(getter, getters.end());
    int expected = kValue;
    switch (option.kind) {
    case OPTION_LOW16:
      expected = kValue & 0xffff;
      break;
    // Any nonzero value is stored as 1.
    case OPTION_BOOL:
      expected = 1;
      break;
    case OPTION_PERM:
      expected = kValue & 0x3fff;
      break;
    default:
      break;
    }
    EXPECT_EQ(getter->second(), expected);
  }
}

// For each text word, the value comes back unchanged, even when it looks like an option.
TEST_F(OptionsTest, EveryTextWordStoresItsValue) {
  const std::map<std::string, std::function<std::string()>> getters = {
      {"randomFile", [] { return tlsText(getRandomFile); }},
      {"keyFile", [] { return tlsText(getKeyFile); }},
      {"caFile", [] { return tlsText(getCAFile); }},
      {"caPath", [] { return tlsText(getCAPath); }},
      {"cipherList", [] { return tlsText(getCipherList); }},
      {"sslEngineType", [] { return tlsText(getSSLEngineType); }},
      {"transportHost", [] { return text(getTransportHost); }},
      {"qevServerHost", [] { return text(getQEVServerHost); }},
      {"qevSerialHost", [] { return text(getQEVSerialHost); }},
      {"systemLogServer", [] { return text(getConnectorSystemLogServer); }},
      {"socksHost", [] { return text(getSocksHost); }},
      {"socksUser", [] { return text(getSocksUser); }},
      {"socksPwd", [] { return text(getSocksPwd); }},
      {"hProxyHost", [] { return text(getHProxyHost); }},
      {"hProxyUser", [] { return text(getHProxyUser); }},
      {"hProxyPwd", [] { return text(getHProxyPwd); }},
      {"titleQEVStatusDialog", [] { return text(getTitleQEVStatusDialog); }},
  };
  for (const auto &option : getOptionTable()) {
    if (option.kind != OPTION_TEXT)
      continue;
    SCOPED_TRACE(option.word);
    resetAll();
    // A value that looks like an option is still the value.
    parseBoth({std::string("/") + option.word, "-hostMode"});
    auto getter = getters.find(option.word);
    ASSERT_NE(getter, getters.end());
    EXPECT_EQ(getter->second(), "-hostMode");
    // A connector type of 1, the default, shows that the value `-hostMode` was not also applied as
    // a mode word, since `-hostMode` sets the type to 0.
    EXPECT_EQ(getConnectorType(), 1);
  }
}

// A 600-character value keeps only its first 512 characters.
TEST_F(OptionsTest, LongTextKeepsFirst512Characters) {
  std::string longHost(600, 'h');
  parseBoth({"-socksHost", longHost});
  EXPECT_EQ(text(getSocksHost), longHost.substr(0, 512));
}

// One word sets two settings: the transport host and the TLS peer host.
TEST_F(OptionsTest, TransportHostIsAlsoThePeerHost) {
  parseBoth({"-transportHost", "server.test"});
  EXPECT_EQ(tlsText(getSSLPeerHost), "server.test");
}

// A relative directory is joined to the working directory with `/`. An absolute one is kept as
// given.
TEST_F(OptionsTest, DataDirIsMadeAbsolute) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  parseBoth({"-dataDir", "rel/data"});
  EXPECT_EQ(text(getConnectorDataDir), std::string(cwd) + "/rel/data");
  resetAll();
  parseBoth({"-dataDir", "/abs/data"});
  EXPECT_EQ(text(getConnectorDataDir), "/abs/data");
}

// These are the expected values after both passes; `programName` is compared as a string.
struct ModeCase {
  std::vector<std::string> words;
  int type, swap, hostTemplate, verify, runMode;
  int connectToQEV, listenForQEV, serialTunnelQEV;
  int transportPort, ipcPort;
  const char *programName;
};

// By default the type is 1 and the ports are 21800 and 11795. `encryptTunnel 0` adds 100 to a
// transport port the user did not give, for example 23800 becomes 23900. A port given before or
// after the mode word is kept. `65537` is stored as 16 bits, which is 1, and because it was given,
// `encryptTunnel` leaves it alone.
TEST_F(OptionsTest, ModeWords) {
  const char *kDefaultName = "OrvantaRCConnector";
  const char *kToQEV = "OrvantaRCConnectToQEVConnector";
  const ModeCase kCases[] = {
      {{}, 1, 0, 0, 0, 1, 0, 0, 0, 21800, 11795, kDefaultName},
      {{"-hostMode"}, 0, 0, 1, 0, 0, 0, 0, 0, 21800, 11795, kDefaultName},
      {{"-perUser", "-hostMode"}, 0, 0, 1, 0, 1, 0, 0, 0, 21800, 11795, kDefaultName},
      {{"-remoteMode"}, 1, 0, 0, 1, 1, 0, 0, 0, 21800, 11795, kDefaultName},
      {{"-perMachine", "-remoteMode"}, 1, 0, 0, 1, 0, 0, 0, 0, 21800, 11795, kDefaultName},
      {{"-connectHostMode"}, 0, 1, 1, 1, 1, 0, 0, 0, 23800, 13800, kDefaultName},
      {{"-encryptTunnel", "0", "-connectHostMode"},
       0,
       1,
       1,
       1,
       1,
       0,
       0,
       0,
       23900,
       13800,
       kDefaultName},
      {{"-transportPort", "1234", "-connectHostMode"},
       0,
       1,
       1,
       1,
       1,
       0,
       0,
       0,
       1234,
       13800,
       kDefaultName},
      {{"-connectHostMode", "-transportPort", "1234"},
       0,
       1,
       1,
       1,
       1,
       0,
       0,
       0,
       1234,
       13800,
       kDefaultName},
      {{"-listenRemoteMode"}, 1, 1, 0, 1, 1, 0, 0, 0, 23800, 13800, kDefaultName},
      {{"-connectInetAccess"}, 0, 1, 1, 1, 1, 1, 0, 0, 23800, 13800, kToQEV},
      {{"-qevServerPort", "30000", "-connectInetAccess"},
       0,
       1,
       1,
       1,
       1,
       1,
       0,
       0,
       30000,
       13800,
       kToQEV},
      {{"-listenInetAccess"},
       1,
       1,
       0,
       1,
       1,
       0,
       1,
       0,
       23800,
       13800,
       "OrvantaRCListenForQEVConnector"},
      {{"-listenSerialAccess"},
       1,
       1,
       0,
       1,
       1,
       0,
       0,
       1,
       27800,
       17800,
       "OrvantaRCSerialQEVConnector"},
      {{"-encryptTunnel", "0", "-listenSerialAccess"},
       1,
       1,
       0,
       1,
       1,
       0,
       0,
       1,
       27900,
       17800,
       "OrvantaRCSerialQEVConnector"},
      {{"-qevSerialPort", "4000", "-listenSerialAccess"},
       1,
       1,
       0,
       1,
       1,
       0,
       0,
       1,
       4000,
       17800,
       "OrvantaRCSerialQEVConnector"},
      // A later encryptTunnel uses the swap state the mode left.
      {{"-listenSerialAccess", "-encryptTunnel", "1"},
       1,
       1,
       0,
       1,
       1,
       0,
       0,
       1,
       23800,
       13800,
       "OrvantaRCSerialQEVConnector"},
      {{"-encryptTunnel", "0"}, 1, 0, 0, 0, 1, 0, 0, 0, 21900, 11795, kDefaultName},
      {{"-transportPort", "65537", "-encryptTunnel", "0"},
       1,
       0,
       0,
       0,
       1,
       0,
       0,
       0,
       1,
       11795,
       kDefaultName},
      // Mode flags stick; a later mode word changes type and swap only.
      {{"-listenInetAccess", "-hostMode"},
       0,
       0,
       1,
       0,
       0,
       0,
       1,
       0,
       23800,
       13800,
       "OrvantaRCListenForQEVConnector"},
      {{"-startConnectQEV"}, 1, 0, 0, 0, 1, 0, 0, 0, 21800, 11795, kToQEV},
  };
  // The joined words label each case in failure output.
  for (const auto &c : kCases) {
    std::string line;
    for (const auto &w : c.words)
      line += w + " ";
    SCOPED_TRACE(line);
    // Mode flags stick within a parse, so each case starts from a reset.
    resetAll();
    parseBoth(c.words);
    EXPECT_EQ(getConnectorType(), c.type);
    EXPECT_EQ(getSwapTransportRole(), c.swap);
    EXPECT_EQ(getUseHostTemplate(), c.hostTemplate);
    EXPECT_EQ(getVerifyFlags(), c.verify);
    EXPECT_EQ(getRunMode(), c.runMode);
    EXPECT_EQ(getConnectToQEV(), c.connectToQEV);
    EXPECT_EQ(getListenForQEV(), c.listenForQEV);
    EXPECT_EQ(getSerialTunnelQEV(), c.serialTunnelQEV);
    EXPECT_EQ(getTransportPort(), c.transportPort);
    EXPECT_EQ(getIPCListenPort(), c.ipcPort);
    EXPECT_STREQ(getConnectorProgramName(), c.programName);
  }
}

// A value of 0 sets the cipher list to `NULL`. A nonzero value replaces a cipher list given
// earlier with a fixed list. In both cases the integer is kept as given, and the port is not
// recorded as given by the user.
TEST_F(OptionsTest, EncryptTunnelSetsCipherListAndKeepsTheInteger) {
  parseBoth({"-encryptTunnel", "0"});
  EXPECT_EQ(tlsText(getCipherList), "NULL");
  EXPECT_EQ(getEncryptTunnel(), 0);
  resetAll();
  parseBoth({"-cipherList", "AES128-SHA", "-encryptTunnel", "5"});
  EXPECT_EQ(tlsText(getCipherList), "AES256-SHA:AES128-SHA:DES-CBC3-SHA");
  EXPECT_EQ(getEncryptTunnel(), 5);
  EXPECT_EQ(getTransportPortGiven(), 0);
}

// The proxy service port takes the transport port as it stands when `-connectInetAccess` is read,
// which is 21800. `-rfbSvcPort` given after the word overrides its own port.
TEST_F(OptionsTest, ServiceModesSetTheirServicePorts) {
  parseBoth({"-connectInetAccess", "-rfbSvcPort", "5900"});
  EXPECT_EQ(getProxySvcPort(), 21800); // the transport port before the word
  EXPECT_EQ(getEndToEndKeepAlive(), 1);
  EXPECT_EQ(getRfbSvcPort(), 5900); // given back after the word
  EXPECT_EQ(getSshSvcPort(), 0);
  EXPECT_EQ(getVimboSvcPort(), 0);
  EXPECT_STREQ(getComponentIdentity(), "Orvanta Kestil Connector To QEV");

  resetAll();
  parseBoth({"-transportHost", "a.test", "-qevServerHost", "b.test", "-listenInetAccess"});
  // `-listenInetAccess` keeps an earlier transport host.
  EXPECT_EQ(text(getTransportHost), "a.test"); // set before: kept
  EXPECT_EQ(getCommandSvcPort(), 6850);
  EXPECT_EQ(getProxySvcPort(), 15028);
  EXPECT_EQ(getDisableSessionDNSLookup(), 1);

  resetAll();
  parseBoth({"-transportHost", "a.test", "-qevServerHost", "b.test", "-connectInetAccess"});
  // `-connectInetAccess` takes the QEV server host for both the transport host and the TLS peer
  // host.
  EXPECT_EQ(text(getTransportHost), "b.test"); // always taken here
  EXPECT_EQ(tlsText(getSSLPeerHost), "b.test");

  resetAll();
  parseBoth({"-qevSerialHost", "s.test", "-listenSerialAccess"});
  // `-listenSerialAccess` takes the QEV serial host as the transport host.
  EXPECT_EQ(text(getTransportHost), "s.test");
  EXPECT_EQ(getCommandSvcPort(), 5850);
  EXPECT_EQ(getProxySvcPort(), 14028);
  EXPECT_EQ(getVimboSvcPort(), 16028);
  EXPECT_EQ(getTelnetSvcPort(), 0);
}

// Codes seen here: reloadConfig 3, rotateErrorLog 4, stopService 104, stopHostMode 110,
// startConnectQEV 118. The cases with `-stopService` and `-perUser` show that the later of the two
// sets the run mode: 0 when `-stopService` is last, 1 when `-perUser` is last.
TEST_F(OptionsTest, ActionList) {
  struct Case {
    std::vector<std::string> words;
    std::vector<int32_t> codes;
    int runMode;
  };
  const Case kCases[] = {
      {{}, {}, 1},
      {{"-reloadConfig", "-hostMode", "-stopService"}, {3, 104}, 0},
      {{"-stopService", "-perUser"}, {104}, 1},
      {{"-perUser", "-stopService"}, {104}, 0},
      {{"-rotateErrorLog", "-stopHostMode", "-startConnectQEV"}, {4, 110, 118}, 1},
      {{"-noDaemonMode", "-logDir", "-reloadConfig"}, {}, 1}, // a value, not an action
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.words.size());
    resetAll();
    ActionListRec actions = parseBoth(c.words);
    EXPECT_EQ(std::vector<int32_t>(actions.codes, actions.codes + actions.count), c.codes);
    EXPECT_EQ(getRunMode(), c.runMode);
  }
}

TEST_F(OptionsTest, SixtyFourActionsThenTheRestIsIgnored) {
  // The list holds 64 actions. With 65 words, parsing stops at the first action that no longer
  // fits. After that, `-debugMode 7` is not stored and `-noSuchWord`, which is otherwise fatal, is
  // never reached.
  std::vector<std::string> words(65, "-reloadConfig");
  words.push_back("-debugMode");
  words.push_back("7");
  words.push_back("-noSuchWord");
  ActionListRec actions = parseBoth(words);
  EXPECT_EQ(actions.count, 64);
  EXPECT_EQ(getDebugMode(), 0);

  resetAll();
  // With 63 actions the list has room left, so the `-debugMode 3` that follows is still applied.
  std::vector<std::string> fewer(63, "-rotateErrorLog");
  fewer.push_back("-debugMode");
  fewer.push_back("3");
  actions = parseBoth(fewer);
  EXPECT_EQ(actions.count, 63);
  EXPECT_EQ(getDebugMode(), 3);
}

TEST_F(OptionsTest, FirstPassPathsAndRunMode) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // The first pass makes the configuration file and log directory absolute against the working
  // directory. `-perMachine` sets run mode 0 and marks the run mode as explicit.
  Argv args({"-configFile", "rel.conf", "-logDir", "logs", "-perMachine"});
  parseFirstPassArgs(args.argc(), args.argv());
  char path[512];
  getConfigFilePath(path, sizeof path);
  EXPECT_EQ(std::string(path), std::string(cwd) + "/rel.conf");
  EXPECT_EQ(std::string(getLogDirectory()), std::string(cwd) + "/logs");
  EXPECT_EQ(getRunMode(), 0);
  EXPECT_EQ(getExplicitRunMode(), 1);

  resetAll();
  // A log directory of `-` is kept literally, as is an absolute configuration path. `-perUser`
  // sets run mode 1.
  Argv dash({"-logDir", "-", "-configFile", "/etc/x.conf", "-perUser"});
  parseFirstPassArgs(dash.argc(), dash.argv());
  getConfigFilePath(path, sizeof path);
  EXPECT_STREQ(path, "/etc/x.conf");
  EXPECT_STREQ(getLogDirectory(), "-");
  EXPECT_EQ(getRunMode(), 1);
  EXPECT_EQ(getExplicitRunMode(), 1);

  // A value word that stands last is ignored in the first pass.
  resetAll();
  Argv last({"-logDir"});
  parseFirstPassArgs(last.argc(), last.argv());
  EXPECT_EQ(getLogDirectory(), nullptr);
}

// With `-hostMode` alone, the configuration file is under `HOME`, so in the first pass only
// `-perMachine` selects the file under `/etc`.
TEST_F(OptionsTest, ConfigurationFileFollowsTheFirstPassRunMode) {
  ::setenv("HOME", "/home/tester", 1);
  Argv hostOnly({"-hostMode"});
  parseFirstPassArgs(hostOnly.argc(), hostOnly.argv());
  char path[512];
  getConfigFilePath(path, sizeof path);
  EXPECT_STREQ(path, "/home/tester/.Orvanta/Kestil.conf");

  resetAll();
  Argv perMachine({"-perMachine", "-hostMode"});
  parseFirstPassArgs(perMachine.argc(), perMachine.argv());
  getConfigFilePath(path, sizeof path);
  EXPECT_STREQ(path, "/etc/Orvanta/Kestil.conf");
}

// Each case runs in a child process because printing the version or the usage ends the process.
// `-configFile` takes `-help` as its value, so nothing is printed. In contrast, `version`
// following `-transportHost` is still matched as a word in the first pass. An unknown word does
// not stop the first pass before `-Usage`, which prints the usage text to stderr.
TEST(FirstPassExitTest, HelpAndVersionEndTheProcess) {
  struct Case {
    std::vector<std::string> words;
    const char *out;
    bool usage;
  };
  const Case kCases[] = {
      {{"-version"}, "7.0.00\n", false},
      {{"-transportHost", "version"}, "7.0.00\n", false},
      {{"-noSuchWord", "-Usage"}, "", true},
      {{"-configFile", "-help"}, "", false}, // the value of configFile
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.words.front());
    auto child = runInChild([&] {
      Argv args(c.words);
      parseFirstPassArgs(args.argc(), args.argv());
    });
    ASSERT_TRUE(child.exited);
    EXPECT_EQ(child.status, 0);
    EXPECT_EQ(child.out, c.out);
    EXPECT_EQ(child.err.find("-hostMode                   Run the connector") == 0, c.usage);
  }
  EXPECT_STREQ(getVersionString(), "7.0.00");
}

// The second pass ends the process with status 129. A log directory of `-` makes the error entry
// appear on the child's stderr. A doubled prefix is reported with only one prefix character
// removed.
TEST(SecondPassFailureTest, UnknownWordAndMissingValueAreFatal) {
  struct Case {
    std::vector<std::string> words;
    const char *entry;
  };
  const Case kCases[] = {
      {{"-remoteMode", "-bogus"}, "Error -1407:parseArgs:Unknown command line parameter: bogus\n"},
      {{"--hostMode"}, "Error -1407:parseArgs:Unknown command line parameter: -hostMode\n"},
      {{"-run"}, "Error -1407:parseArgs:Unknown command line parameter: run\n"},
      {{"-socksHost"},
       "Error -1407:parseArgs:Missing value for command line parameter: socksHost\n"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.words.front());
    auto child = runInChild([&] {
      resetStartupStateForTests();
      // Installing the exit handler is what writes the `exit:invalid_parameter` line to stdout.
      setProcessExitHandler(cleanupForExit); // as start-up installs it
      setLogDirectory("-");
      initLogDirectory();
      Argv args(c.words);
      ActionListRec actions;
      parseArgs(args.argc(), args.argv(), actions);
    });
    ASSERT_TRUE(child.exited);
    EXPECT_EQ(child.status, 129);
    EXPECT_NE(child.err.find(c.entry), std::string::npos) << child.err;
    EXPECT_EQ(child.out, "exit:invalid_parameter -1407\n");
  }
}

// The version action prints the version, and the unknown code 999 leaves the result at the exit
// status set just before, 7. An empty list returns -1.
TEST(ActionRunTest, ResultsOfTheList) {
  setExitStatus(0);
  auto child = runInChild([] {
    setExitStatus(7);
    ActionListRec actions;
    actions.codes[actions.count++] = ACTION_VERSION;
    actions.codes[actions.count++] = 999; // no action: keeps the result
    std::printf("%d\n", runActionList(actions));
    ActionListRec none;
    std::printf("%d\n", runActionList(none));
  });
  EXPECT_EQ(child.out, "7.0.00\n7\n-1\n");
}

} // namespace

namespace {

// The listening check is true for `-hostMode` and `-connectInetAccess` runs, even with
// `-noDaemonMode`. It is false once the list holds any action other than the run action.
TEST(StartupRoleTest, OnlyAHostRunListens) {
  struct Case {
    std::vector<std::string> words;
    bool listening;
  };
  const Case kCases[] = {
      {{"-hostMode"}, true},
      {{"-hostMode", "-noDaemonMode"}, true},
      {{}, false},
      {{"-remoteMode"}, false},
      {{"-hostMode", "-reloadConfig"}, false},
      {{"-reloadConfig", "-hostMode", "-stopService"}, false},
      {{"-connectInetAccess"}, true},
      {{"-listenInetAccess"}, false},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.words.empty() ? "(none)" : c.words.front());
    resetStartupStateForTests();
    Argv args(c.words);
    ActionListRec actions;
    parseArgs(args.argc(), args.argv(), actions);
    // When no action word was given, the run action is added to the empty list, so the check sees
    // a plain run.
    if (actions.count == 0)
      actions.codes[actions.count++] = ACTION_RUN;
    EXPECT_EQ(isListeningHostRun(actions), c.listening);
  }
}

} // namespace
