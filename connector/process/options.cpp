// connector/process/options.cpp — the command-line passes, usage and version.
#include "connector/process/options.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <strings.h>
#include <unistd.h>

#include "connector/base/connect_groups.h"
#include "connector/base/connector_log.h"
#include "connector/base/connector_settings.h"
#include "connector/base/process_state.h"
#include "connector/base/service_table.h"
#include "connector/peers/companions.h"
#include "connector/peers/ipc_loop.h"
#include "utils/common/config_file.h"
#include "utils/common/error_log.h"
#include "utils/common/identity.h"
#include "utils/common/msg_codes.h"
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

// Set to 1 once -transportPort is applied in the second pass, and read through
// getTransportPortGiven. While it is 0, mode words and encryptTunnel may replace the transport
// port; once it is 1 they leave it alone. Only resetOptionStateForTests clears it again.
std::atomic<int> transportPortGiven{0};

// The second pass's words, in the order they are tested.
constexpr OptionRec kOptionTable[] = {
    {"hostMode", OPTION_MODE, nullptr, nullptr, 0},
    {"remoteMode", OPTION_MODE, nullptr, nullptr, 0},
    {"connectHostMode", OPTION_MODE, nullptr, nullptr, 0},
    {"listenRemoteMode", OPTION_MODE, nullptr, nullptr, 0},
    {"connectInetAccess", OPTION_MODE, nullptr, nullptr, 0},
    {"listenInetAccess", OPTION_MODE, nullptr, nullptr, 0},
    {"listenSerialAccess", OPTION_MODE, nullptr, nullptr, 0},
    {"dataDir", OPTION_SPECIAL, nullptr, nullptr, 0},
    {"randomFile", OPTION_TEXT, nullptr, setRandomFile, 0},
    {"keyFile", OPTION_TEXT, nullptr, setKeyFile, 0},
    {"caFile", OPTION_TEXT, nullptr, setCAFile, 0},
    {"caPath", OPTION_TEXT, nullptr, setCAPath, 0},
    {"autoAcceptAllCerts", OPTION_BOOL, setAutoAcceptAllCerts, nullptr, 0},
    {"connectSysLogMask", OPTION_INT, setConnectSysLogMask, nullptr, 0},
    {"disconnSysLogMask", OPTION_INT, setDisconnSysLogMask, nullptr, 0},
    {"startSysLogMask", OPTION_INT, setStartSysLogMask, nullptr, 0},
    {"stopSysLogMask", OPTION_INT, setStopSysLogMask, nullptr, 0},
    {"allowSysLogMask", OPTION_INT, setAllowSysLogMask, nullptr, 0},
    {"viewServiceSysLogMask", OPTION_INT, setViewServiceSysLogMask, nullptr, 0},
    {"controlServiceSysLogMask", OPTION_INT, setControlServiceSysLogMask, nullptr, 0},
    {"telnetServiceSysLogMask", OPTION_INT, setTelnetServiceSysLogMask, nullptr, 0},
    {"ftpServiceSysLogMask", OPTION_INT, setFtpServiceSysLogMask, nullptr, 0},
    {"proxyServiceSysLogMask", OPTION_INT, setProxyServiceSysLogMask, nullptr, 0},
    {"chatServiceSysLogMask", OPTION_INT, setChatServiceSysLogMask, nullptr, 0},
    {"termRCServiceSysLogMask", OPTION_INT, setTermRCServiceSysLogMask, nullptr, 0},
    {"ttyListServiceSysLogMask", OPTION_INT, setTtyListServiceSysLogMask, nullptr, 0},
    {"rdpServiceSysLogMask", OPTION_INT, setRdpServiceSysLogMask, nullptr, 0},
    {"sshServiceSysLogMask", OPTION_INT, setSshServiceSysLogMask, nullptr, 0},
    {"vimboServiceSysLogMask", OPTION_INT, setVimboServiceSysLogMask, nullptr, 0},
    {"echoServiceSysLogMask", OPTION_INT, setEchoServiceSysLogMask, nullptr, 0},
    {"dynaServiceSysLogMask", OPTION_INT, setDynaServiceSysLogMask, nullptr, 0},
    {"transportPort", OPTION_SPECIAL, nullptr, nullptr, 0},
    {"transportHost", OPTION_TEXT, nullptr, setTransportHost, 0},
    {"transportTimeout", OPTION_INT, setTransportTimeout, nullptr, 0},
    {"serviceTimeout", OPTION_INT, setServiceTimeout, nullptr, 0},
    {"endToEndKeepAlive", OPTION_INT, setEndToEndKeepAlive, nullptr, 0},
    {"directVerifySessionFlag", OPTION_INT, setDirectVerifySessionFlag, nullptr, 0},
    {"directVerifySessionTimeout", OPTION_INT, setDirectVerifySessionTimeout, nullptr, 0},
    {"qevVerifySessionFlag", OPTION_INT, setQevVerifySessionFlag, nullptr, 0},
    {"qevVerifySessionTimeout", OPTION_INT, setQevVerifySessionTimeout, nullptr, 0},
    {"qevServerPort", OPTION_LOW16, setQEVServerPort, nullptr, 0},
    {"qevServerHost", OPTION_TEXT, nullptr, setQEVServerHost, 0},
    {"qevSerialPort", OPTION_LOW16, setQEVSerialPort, nullptr, 0},
    {"qevSerialHost", OPTION_TEXT, nullptr, setQEVSerialHost, 0},
    {"encryptTunnel", OPTION_SPECIAL, nullptr, nullptr, 0},
    {"compressTunnel", OPTION_INT, setCompressTunnel, nullptr, 0},
    {"disableSessionDNSLookup", OPTION_INT, setDisableSessionDNSLookup, nullptr, 0},
    {"disableNagleEndToEnd", OPTION_BOOL, setDisableNagleEndToEnd, nullptr, 0},
    {"disableNagleLocal", OPTION_BOOL, setDisableNagleLocal, nullptr, 0},
    {"systemLogServer", OPTION_TEXT, nullptr, setConnectorSystemLogServer, 0},
    {"cipherList", OPTION_TEXT, nullptr, setCipherList, 0},
    {"certChainingDepth", OPTION_INT, setCertChainingDepth, nullptr, 0},
    {"enableHardwareEncryption", OPTION_BOOL, setEnableHardwareEncryption, nullptr, 0},
    {"sslEngineType", OPTION_TEXT, nullptr, setSSLEngineType, 0},
    {"socksMode", OPTION_INT, setSocksMode, nullptr, 0},
    {"socksHost", OPTION_TEXT, nullptr, setSocksHost, 0},
    {"socksPort", OPTION_LOW16, setSocksPort, nullptr, 0},
    {"socksUser", OPTION_TEXT, nullptr, setSocksUser, 0},
    {"socksPwd", OPTION_TEXT, nullptr, setSocksPwd, 0},
    {"hProxyMode", OPTION_INT, setHProxyMode, nullptr, 0},
    {"hProxyHost", OPTION_TEXT, nullptr, setHProxyHost, 0},
    {"hProxyPort", OPTION_LOW16, setHProxyPort, nullptr, 0},
    {"hProxyUser", OPTION_TEXT, nullptr, setHProxyUser, 0},
    {"hProxyPwd", OPTION_TEXT, nullptr, setHProxyPwd, 0},
    {"stopService", OPTION_ACTION, nullptr, nullptr, ACTION_STOP_SERVICE},
    {"stopHostMode", OPTION_ACTION, nullptr, nullptr, ACTION_STOP_HOST_MODE},
    {"startConnectQEV", OPTION_ACTION, nullptr, nullptr, ACTION_START_CONNECT_QEV},
    {"commandSvcPort", OPTION_INT, setCommandSvcPort, nullptr, 0},
    {"rfbSvcPort", OPTION_INT, setRfbSvcPort, nullptr, 0},
    {"telnetSvcPort", OPTION_INT, setTelnetSvcPort, nullptr, 0},
    {"ftpCtlSvcPort", OPTION_INT, setFtpCtlSvcPort, nullptr, 0},
    {"ftpDataSvcPort", OPTION_INT, setFtpDataSvcPort, nullptr, 0},
    {"proxySvcPort", OPTION_INT, setProxySvcPort, nullptr, 0},
    {"chatSvcPort", OPTION_INT, setChatSvcPort, nullptr, 0},
    {"termRCSvcPort", OPTION_INT, setTermRCSvcPort, nullptr, 0},
    {"ttyListSvcPort", OPTION_INT, setTtyListSvcPort, nullptr, 0},
    {"rdpSvcPort", OPTION_INT, setRdpSvcPort, nullptr, 0},
    {"sshSvcPort", OPTION_INT, setSshSvcPort, nullptr, 0},
    {"vimboSvcPort", OPTION_INT, setVimboSvcPort, nullptr, 0},
    {"echoSvcPort", OPTION_INT, setEchoSvcPort, nullptr, 0},
    {"maxHostPermissions", OPTION_PERM, setMaxHostPermissions, nullptr, 0},
    {"defaultHostPermissions", OPTION_PERM, setDefaultHostPermissions, nullptr, 0},
    {"timeoutHostPermissions", OPTION_PERM, setTimeoutHostPermissions, nullptr, 0},
    {"nouserHostPermissions", OPTION_PERM, setNouserHostPermissions, nullptr, 0},
    {"showAllowSessionDialog", OPTION_INT, setShowAllowSessionDialog, nullptr, 0},
    {"showConnectQEVDialog", OPTION_INT, setShowConnectQEVDialog, nullptr, 0},
    {"showQEVStatusDialog", OPTION_INT, setShowQEVStatusDialog, nullptr, 0},
    {"titleQEVStatusDialog", OPTION_TEXT, nullptr, setTitleQEVStatusDialog, 0},
    {"endToEndCircuitPresent", OPTION_INT, setEndToEndCircuitPresent, nullptr, 0},
    {"allowSessionDialogTimeout", OPTION_INT, setAllowSessionDialogTimeout, nullptr, 0},
    {"authenticateOnly", OPTION_INT, setAuthenticateOnly, nullptr, 0},
    {"perUser", OPTION_FLAG, nullptr, nullptr, 0},
    {"perMachine", OPTION_FLAG, nullptr, nullptr, 0},
    {"silent", OPTION_INT, setSilent, nullptr, 0},
    {"configureSilent", OPTION_INT, setConfigureSilent, nullptr, 0},
    {"quiet", OPTION_INT, setQuiet, nullptr, 0},
    {"debugMode", OPTION_INT, setDebugMode, nullptr, 0},
    {"noDaemonMode", OPTION_FLAG, nullptr, nullptr, 0},
    {"reloadConfig", OPTION_ACTION, nullptr, nullptr, ACTION_RELOAD_CONFIG},
    {"rotateErrorLog", OPTION_ACTION, nullptr, nullptr, ACTION_ROTATE_ERROR_LOG},
    {"help", OPTION_ACTION, nullptr, nullptr, ACTION_USAGE},
    {"usage", OPTION_ACTION, nullptr, nullptr, ACTION_USAGE},
    {"version", OPTION_ACTION, nullptr, nullptr, ACTION_VERSION},
    {"logDir", OPTION_SKIP, nullptr, nullptr, 0},
    {"logFile", OPTION_SKIP, nullptr, nullptr, 0},
    {"configFile", OPTION_SKIP, nullptr, nullptr, 0},
};

// The argument after its one leading '-' or '/'.
const char *dropPrefix(const char *arg) { return (arg[0] == '-' || arg[0] == '/') ? arg + 1 : arg; }

// Exact, case-sensitive comparison against the entry's own word. It runs after matchOption has
// picked the entry, so it tells which table row was found rather than re-matching the argument. A
// null entry never matches.
bool wordIs(const OptionRec *option, const char *word) {
  return option != nullptr && std::strcmp(option->word, word) == 0;
}

// Relies on the enum order in options.h: OPTION_INT through OPTION_SKIP take the next argument as
// their value, and OPTION_MODE, OPTION_ACTION and OPTION_FLAG take none. A kind inserted before
// OPTION_SKIP would therefore start consuming a value.
bool takesValue(OptionKind kind) { return kind <= OPTION_SKIP; }

// Base-10 strtol with no end check, so trailing text is ignored and text with no leading digits
// gives 0: "12abc" reads as 12 and "abc" as 0. The long result is narrowed to int.
int parseInt(const char *text) { return static_cast<int>(std::strtol(text, nullptr, 10)); }

// A relative path from the command line, made absolute against the start-up
// directory; absolute and empty texts stay as they are.
std::string absolutePath(const char *path) {
  // A null path gives an empty string, and an empty or already absolute path is returned
  // unchanged.
  if (path == nullptr || path[0] == '\0' || path[0] == '/')
    return path != nullptr ? path : "";
  // If getcwd fails, for example with a directory deeper than this buffer, the relative path is
  // returned as given and stays relative to wherever the process later runs.
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr)
    return path;
  std::string full = cwd;
  // Avoids a doubled slash: with cwd "/opt/app" and path "data" the result is "/opt/app/data",
  // while with cwd "/" it is "/data".
  if (full.back() != '/')
    full += '/';
  return full + path;
}

// Ends the process through fatalConnectorError. The final snprintf cuts the text to 1023
// characters, so in debug mode a long command line may be truncated.
[[noreturn]] void failUnknownParameter(int argc, char **argv, int index) {
  char text[1024];
  const char *arg = argv[index];
  // Without debug mode only the word is reported. With debugMode above 0 the text adds argc, the
  // index, the raw argument with its prefix, and every argv entry.
  if (getDebugMode() <= 0) {
    std::snprintf(text, sizeof text, "Unknown command line parameter: %s\n", dropPrefix(arg));
  } else {
    std::string longText = "Unknown command line parameter: ";
    longText += dropPrefix(arg);
    char head[256];
    std::snprintf(head, sizeof head, "\nargc=%d index=%d argv[index]=", argc, index);
    longText += head;
    longText += arg;
    longText += "\ncommand line=\n";
    for (int i = 0; i < argc; ++i) {
      longText += ' ';
      longText += argv[i];
    }
    longText += '\n';
    std::snprintf(text, sizeof text, "%s", longText.c_str());
  }
  fatalConnectorError(MSG_UNKNOWN_COMMAND_LINE_PARAMETER, "parseArgs", text);
}

// Reached when a value-taking word stands last in the second pass; the first pass simply ignores
// that case.
[[noreturn]] void failMissingValue(const char *arg) {
  char text[1024];
  std::snprintf(text, sizeof text, "Missing value for command line parameter: %s\n",
                dropPrefix(arg));
  fatalConnectorError(MSG_UNKNOWN_COMMAND_LINE_PARAMETER, "parseArgs", text);
}

// The transport port a mode word gives when none was given on the line.
void setModeTransportPort(int port) {
  // Lets an explicit -transportPort win whatever the order. "-transportPort 9000 -connectHostMode"
  // keeps 9000 because the flag is set, and "-connectHostMode -transportPort 9000" ends at 9000
  // because the later value overwrites.
  if (getTransportPortGiven() == 0)
    setTransportPort(port);
}

// Reads the encryptTunnel setting as it stands at this moment, so a mode word sees an
// -encryptTunnel only when it appears earlier on the line or came from the configuration file.
int encryptedPort(int encrypted, int unencrypted) {
  return getEncryptTunnel() != 0 ? encrypted : unencrypted;
}

// Clears the rfb, telnet, ftp control and data, chat, termRC, ttyList, rdp, ssh and echo ports.
// The command, proxy and vimbo ports are not touched, so the mode words set those separately.
void clearLocalServicePorts() {
  setRfbSvcPort(0);
  setTelnetSvcPort(0);
  setFtpCtlSvcPort(0);
  setFtpDataSvcPort(0);
  setChatSvcPort(0);
  setTermRCSvcPort(0);
  setTtyListSvcPort(0);
  setRdpSvcPort(0);
  setSshSvcPort(0);
  setEchoSvcPort(0);
}

// transportHost := the central server's host, when that is set (and, with
// onlyIfUnset, transportHost is not).
void takeServerHost(int (*getHost)(char *, size_t), bool onlyIfUnset) {
  // Both buffers hold kSettingTextMax characters plus the terminator. A getter result of 0 is
  // taken as no host set, and transportHost then stays as it is.
  char host[kSettingTextMax + 1];
  if (getHost(host, sizeof host) == 0)
    return;
  char current[kSettingTextMax + 1];
  if (onlyIfUnset && getTransportHost(current, sizeof current) != 0)
    return;
  // The length passed includes the terminating zero, the convention every text setter in this file
  // follows.
  setTransportHost(host, std::strlen(host) + 1);
}

// Also resets the cipher list and, unless -transportPort was given, the transport port. A later
// -encryptTunnel therefore replaces ports chosen by an earlier mode word: "-listenSerialAccess
// -encryptTunnel 1" ends with transport port 23800 and IPC listen port 13800 rather than the
// serial values.
void applyEncryptTunnel(int value) {
  setEncryptTunnel(value);
  // The swap role set by an earlier mode word picks the port pair. With swapTransportRole 1 and
  // value 0 the transport port becomes 23900; with role 0 and value 0 it becomes 21900.
  bool swapped = getSwapTransportRole() != 0;
  if (value != 0) {
    setCipherList(kDefaultCipherList, sizeof kDefaultCipherList);
    setModeTransportPort(swapped ? 23800 : 21800);
  } else {
    setCipherList(kNullCipherList, sizeof kNullCipherList);
    setModeTransportPort(swapped ? 23900 : 21900);
  }
  // The IPC listen port is set on every call, with no given-flag guard like the one on the
  // transport port.
  setIPCListenPort(swapped ? 13800 : 11795);
}

// One row per mode word, holding the values applyMode writes into the connector settings before
// its per-word branch. setModeFlag, when non-null, is called with 1 to raise one extra flag.
struct ModeRec {
  const char *word;
  int connectorType;
  int swapTransportRole;
  int useHostTemplate;
  int verifyFlags;
  int runMode; // -1: unchanged; else set unless the first pass fixed it
  void (*setModeFlag)(int);
};

// Rows must carry the same words as the OPTION_MODE entries of kOptionTable. A mode word with no
// row here is still matched, but applyMode returns without changing anything.
constexpr ModeRec kModes[] = {
    {"hostMode", 0, 0, 1, 0, 0, nullptr},
    {"remoteMode", 1, 0, 0, 1, 1, nullptr},
    {"connectHostMode", 0, 1, 1, 1, -1, nullptr},
    {"listenRemoteMode", 1, 1, 0, 1, -1, nullptr},
    {"connectInetAccess", 0, 1, 1, 1, -1, setConnectToQEV},
    {"listenInetAccess", 1, 1, 0, 1, -1, setListenForQEV},
    {"listenSerialAccess", 1, 1, 0, 1, -1, setSerialTunnelQEV},
};

// Applies a mode word in two steps: the common fields from its kModes row, then a per-word branch
// that sets ports, hosts and names. hostMode and remoteMode have no branch and change only the
// common fields.
void applyMode(const OptionRec &option) {
  const ModeRec *mode = nullptr;
  // The loop does not stop at the first hit; because the words are distinct, at most one row
  // matches.
  for (const auto &m : kModes)
    if (wordIs(&option, m.word))
      mode = &m;
  if (mode == nullptr)
    return;
  // The port a word replaces is the one that stood before it.
  int previousTransportPort = getTransportPort();
  setConnectorType(mode->connectorType);
  setSwapTransportRole(mode->swapTransportRole);
  setUseHostTemplate(mode->useHostTemplate);
  setVerifyFlags(mode->verifyFlags);
  // A run mode fixed by -perUser or -perMachine in the first pass wins over the row. "-perUser
  // -hostMode" therefore keeps run mode 1 even though hostMode's row carries 0.
  if (mode->runMode >= 0 && getExplicitRunMode() == 0)
    setRunMode(mode->runMode);
  if (mode->setModeFlag != nullptr)
    mode->setModeFlag(1);

  std::string_view word = mode->word;
  // The branches compare the row's word rather than the argument, so the argument's case and any
  // trailing characters do not matter here.
  if (word == "connectHostMode" || word == "listenRemoteMode") {
    setModeTransportPort(encryptedPort(23800, 23900));
    setIPCListenPort(13800);
  } else if (word == "connectInetAccess") {
    setEndToEndKeepAlive(1);
    // The proxy service port takes the transport port in force before this word, from the
    // configuration or an earlier -transportPort. That port was captured above, before
    // setModeTransportPort below can change it.
    setProxySvcPort(previousTransportPort);
    clearLocalServicePorts();
    // clearLocalServicePorts leaves the vimbo port alone, so it is cleared here only when
    // hasAgentFeatureBit23 returns 0; otherwise the configured value stays.
    if (hasAgentFeatureBit23() == 0)
      setVimboSvcPort(0);
    // A configured QEV server port wins over the default pair. With none set, the port becomes
    // 23800 with encryption on and 23900 with it off, and in every case only when -transportPort
    // was not given.
    setModeTransportPort(getQEVServerPort() != 0 ? getQEVServerPort()
                                                 : encryptedPort(23800, 23900));
    setIPCListenPort(13800);
    // Overwrites transportHost whenever a QEV server host is set, whereas the two listen words
    // below keep an existing transportHost.
    takeServerHost(getQEVServerHost, false);
    setConnectorProgramName("OrvantaRCConnectToQEVConnector");
    setComponentIdentity("Orvanta Kestil Connector To QEV");
  } else if (word == "listenInetAccess") {
    setDisableSessionDNSLookup(1);
    setModeTransportPort(getQEVServerPort() != 0 ? getQEVServerPort()
                                                 : encryptedPort(23800, 23900));
    setIPCListenPort(13800);
    takeServerHost(getQEVServerHost, true);
    setCommandSvcPort(6850);
    setProxySvcPort(15028);
    clearLocalServicePorts();
    // With the feature bit the vimbo port becomes 17028, else 0. This runs after
    // clearLocalServicePorts, which would not touch it anyway.
    setVimboSvcPort(hasAgentFeatureBit23() != 0 ? 17028 : 0);
    setConnectorProgramName("OrvantaRCListenForQEVConnector");
    setComponentIdentity("Orvanta Kestil Connector QEV Listen");
  } else if (word == "listenSerialAccess") {
    setDisableSessionDNSLookup(1);
    setModeTransportPort(getQEVSerialPort() != 0 ? getQEVSerialPort()
                                                 : encryptedPort(27800, 27900));
    setIPCListenPort(17800);
    takeServerHost(getQEVSerialHost, true);
    setCommandSvcPort(5850);
    setProxySvcPort(14028);
    // Set before clearLocalServicePorts but survives it, since that helper does not clear the
    // command, proxy or vimbo ports.
    setVimboSvcPort(16028);
    clearLocalServicePorts();
    setConnectorProgramName("OrvantaRCSerialQEVConnector");
    setComponentIdentity("Orvanta Kestil Connector QEV Serial");
  }
}

// A null setter means the word has no effect beyond consuming its value. The value-less kinds
// return at once; parseArgs only calls this for kinds that takesValue accepts.
void applyValue(const OptionRec &option, const char *value) {
  switch (option.kind) {
  case OPTION_INT:
    if (option.setInt != nullptr)
      option.setInt(parseInt(value));
    return;
  case OPTION_LOW16:
    if (option.setInt != nullptr)
      option.setInt(parseInt(value) & 0xffff);
    return;
  case OPTION_BOOL:
    if (option.setInt != nullptr)
      option.setInt(parseInt(value) != 0 ? 1 : 0);
    return;
  case OPTION_PERM:
    if (option.setInt != nullptr)
      option.setInt(parseInt(value) & 0x3fff);
    return;
  case OPTION_TEXT:
    if (option.setText != nullptr)
      option.setText(value, std::strlen(value) + 1);
    return;
  case OPTION_SPECIAL:
    if (wordIs(&option, "dataDir")) {
      // The data directory is made absolute against the working directory at the time of this
      // pass.
      std::string path = absolutePath(value);
      setConnectorDataDir(path.c_str(), path.size() + 1);
    } else if (wordIs(&option, "transportPort")) {
      setTransportPort(parseInt(value) & 0xffff);
      // The flag is raised after the port is stored, so every later setModeTransportPort in this
      // pass leaves the port in place.
      transportPortGiven.store(1, std::memory_order_relaxed);
    } else if (wordIs(&option, "encryptTunnel")) {
      // The whole integer is passed on, so any non-zero value selects the encrypted cipher list
      // and port pair.
      applyEncryptTunnel(parseInt(value));
    }
    return;
  // OPTION_SKIP words took effect in the first pass. Here parseArgs consumes their value and
  // nothing else happens.
  case OPTION_SKIP:
  case OPTION_MODE:
  case OPTION_ACTION:
  case OPTION_FLAG:
    return;
  }
}

// In the second pass perUser and perMachine only set the run mode. The explicit-run-mode mark was
// already set by the first pass, which saw the same arguments.
void applyFlag(const OptionRec &option) {
  if (wordIs(&option, "perUser"))
    setRunMode(1);
  else if (wordIs(&option, "perMachine"))
    setRunMode(0);
  else if (wordIs(&option, "noDaemonMode"))
    setNoDaemonMode(1);
}

// Codes are appended in command-line order and duplicates are kept. Once the list holds
// kActionListMax codes further actions are dropped, although parseArgs already stops its loop at
// that count.
void applyAction(const OptionRec &option, ActionListRec &actions) {
  if (actions.count >= kActionListMax)
    return;
  actions.codes[actions.count++] = option.actionCode;
  if (option.actionCode == ACTION_STOP_SERVICE) {
    // Stopping the service forces per-machine run mode, even over an explicit -perUser.
    setRunMode(0);
  } else if (option.actionCode == ACTION_START_CONNECT_QEV) {
    // Sets the same program name and identity as -connectInetAccess, without the rest of that
    // mode's settings.
    setConnectorProgramName("OrvantaRCConnectToQEVConnector");
    setComponentIdentity("Orvanta Kestil Connector To QEV");
  }
}

} // namespace

// The span covers the whole constant table, in the order matchOption tests it.
std::span<const OptionRec> getOptionTable() { return kOptionTable; }

// The first row, in table order, whose word is a case-insensitive prefix of the argument wins.
// "-HOSTMODE" and "/hostmode2" match hostMode, while "-host" matches nothing: the comparison runs
// over all eight characters of the word and meets the argument's terminator.
const OptionRec *matchOption(const char *arg) {
  if (arg == nullptr)
    return nullptr;
  // Only one prefix character is dropped, so "--hostMode" is tested as "-hostMode" and matches no
  // word.
  const char *text = dropPrefix(arg);
  for (const auto &option : kOptionTable)
    if (::strncasecmp(text, option.word, std::strlen(option.word)) == 0)
      return &option;
  return nullptr;
}

// A relaxed load; no other memory is ordered with this flag.
int getTransportPortGiven() { return transportPortGiven.load(std::memory_order_relaxed); }

// Unknown words are skipped here; the second pass is the one that rejects them. Value words other
// than logDir, logFile and configFile do not consume their value in this pass, so that value is
// tested as a word of its own.
void parseFirstPassArgs(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    const OptionRec *option = matchOption(argv[i]);
    if (option == nullptr)
      continue;
    // A value word in last place is skipped, so "-configFile" alone leaves the configuration path
    // unchanged.
    bool hasValue = i + 1 < argc;
    if (wordIs(option, "logDir") || wordIs(option, "logFile")) {
      if (!hasValue)
        continue;
      // Both logDir and logFile feed setLogDirectory. The value is consumed by advancing i, so it
      // is not tested as a word.
      const char *dir = argv[++i];
      // "-" (standard error) is not a path.
      setLogDirectory(std::strcmp(dir, "-") == 0 ? dir : absolutePath(dir).c_str());
    } else if (wordIs(option, "configFile")) {
      if (!hasValue)
        continue;
      std::string path = absolutePath(argv[++i]);
      setConfigFilePath(path.c_str(), path.size() + 1);
    } else if (wordIs(option, "perUser")) {
      setRunMode(1);
      // The explicit mark keeps mode words in the second pass from resetting the run mode chosen
      // here.
      setExplicitRunMode(1);
    } else if (wordIs(option, "perMachine")) {
      setRunMode(0);
      setExplicitRunMode(1);
    } else if (wordIs(option, "help") || wordIs(option, "usage")) {
      printUsage();
      // fflush(nullptr) flushes every output stream, which _exit would otherwise discard. _exit
      // also skips static destructors and atexit handlers.
      std::fflush(nullptr);
      ::_exit(0);
    } else if (wordIs(option, "version")) {
      printVersion();
      std::fflush(nullptr);
      ::_exit(0);
    }
  }
}

// Runs after the configuration file was read, so each setting here overrides the file, and later
// arguments override earlier ones. An unmatched argument or a missing value ends the process;
// arguments after the action list fills are never examined.
void parseArgs(int argc, char **argv, ActionListRec &actions) {
  for (int i = 1; i < argc && actions.count < kActionListMax; ++i) {
    const OptionRec *option = matchOption(argv[i]);
    if (option == nullptr)
      failUnknownParameter(argc, argv, i);
    if (takesValue(option->kind)) {
      if (i + 1 >= argc)
        failMissingValue(argv[i]);
      // The next argument is the value whatever it looks like. "-quiet -debugMode" therefore sets
      // quiet to 0, since strtol reads "-debugMode" as 0.
      applyValue(*option, argv[++i]);
      continue;
    }
    switch (option->kind) {
    case OPTION_MODE:
      applyMode(*option);
      break;
    case OPTION_ACTION:
      applyAction(*option, actions);
      break;
    case OPTION_FLAG:
      applyFlag(*option);
      break;
    // takesValue has already handled every kind up to OPTION_SKIP, so this branch has nothing left
    // to do.
    default:
      break;
    }
  }
}

// Lists only part of the table's words, writes them to stderr and flushes; in the first pass the
// caller then ends the process.
void printUsage() {
  std::fprintf(stderr, "-%s                   Run the connector in %s (default).\n", "hostMode",
               "Orvanta Unattended Kestil");
  std::fprintf(stderr, "-%s                 Run the connector in %s.\n", "remoteMode",
               "Orvanta Manager Remote");
  std::fprintf(stderr, "-%s <dir_path>         Specify the data file directory (log, certs...).\n",
               "dataDir");
  std::fprintf(stderr, "-%s <file_path>         Specify the random.dat seed file path.\n",
               "randomFile");
  std::fprintf(stderr,
               "-%s <file_path>           Specify the keys.pem private key and cert file path.\n",
               "keyFile");
  std::fprintf(stderr, "-%s <file_path>         Specify the root.pem trusted CA list file path.\n",
               "caFile");
  std::fprintf(stderr,
               "-%s <dir_path>         Specify the CA trusted certificate directory path.\n",
               "caPath");
  std::fprintf(stderr, "-%s <port_num>   Set the ssl/tls/tunnel connection/listen port.\n",
               "transportPort");
  std::fprintf(stderr,
               "-%s <host_name>  Set the ssl/tls/tunnel connection/listen host/interface.\n",
               "transportHost");
  std::fprintf(stderr, "-%s <0/1>        Enable (default) or disable encryption of tunnel data.\n",
               "encryptTunnel");
  std::fprintf(stderr, "-%s <0/1>       Enable (default) or disable compression of tunnel data.\n",
               "compressTunnel");
  std::fprintf(stderr, "-%s <file_path>        Specify the orvanta.log log directory path.\n",
               "logDir");
  std::fprintf(stderr, "-%s <cipher_list>   Specify the openssl acceptable cipher list.\n",
               "cipherList");
  std::fprintf(stderr, "-%s <port_num>  Specify the %s command service protocol port.\n",
               "commandSvcPort", "Orvanta");
  std::fprintf(stderr, "-%s <port_num>      Specify the RFB/VNC service protocol port.\n",
               "rfbSvcPort");
  std::fprintf(
      stderr,
      "-%s <0/1>               Specify that the connector work without interacting with the "
      "user.\n",
      "silent");
  std::fprintf(
      stderr,
      "-%s <0/1>               Specify that the connector output extra debugging info to the log "
      "file.\n",
      "debugMode");
  std::fprintf(stderr, "-%s                       Display this help/usage listing.\n", "help");
  std::fprintf(stderr, "-%s                      Display this usage/help listing.\n", "usage");
  std::fflush(stderr);
}

void printVersion() {
  // The line goes to stdout and is flushed before the first pass calls _exit.
  std::fprintf(stdout, "%s\n", getVersionString());
  std::fflush(stdout);
}

// Clears only the transport-port-given flag; settings written by the parsers are left as they are.
void resetOptionStateForTests() { transportPortGiven.store(0, std::memory_order_relaxed); }
