// connector/base/connector_settings.h — the connector's process-wide settings, their
// defaults and configuration keys, the configuration load and reload, the
// start-up check of the configuration file and the initial-configuration log.
//
// Owns: every connector setting below, the mode values that the command-line
// mode words set, and the session id.
// Contract:
//   - Integer settings are relaxed atomics: any thread reads them without a
//     lock, and a reload replaces them one by one.
//   - Text settings live in fixed 513-byte stores behind one mutex. Getters
//     copy under that mutex, so a reader always sees a whole old or whole new
//     value, never a half-written one. A text is either unset or holds at most
//     512 characters.
//   - Setters store what they are given; the callers apply the storing rules
//     (low 16 bits, 0/1, & 0x3fff). loadConfiguration applies them for the file.
//   - The TLS settings (cipherList, keyFile, caFile, caPath, randomFile,
//     sslEngineType, certChainingDepth, autoAcceptAllCerts,
//     enableHardwareEncryption, verify flags) are held by the TLS set-up
//     (utils/common/sharedtls.h); this module only reads the file into them.
//   - debugMode is held by the error log (getDebugMode / setDebugMode).
//
// Configuration keys live in section "Connector_mg" ("Connector_mg/<key>"),
// except the command service's "Processor_mg/connectPort", and the connect
// groups in "Connector_mg/ConnectGroup<n>" (n = 1..15). A key absent from the
// file, or present with an empty value, leaves the setting as it stands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

struct ConnectGroupRec;

/// Longest text a text setting keeps (a longer value is cut).
constexpr size_t kSettingTextMax = 512;

/// How a value read from the file (or an option) is stored.
enum SettingStoreKind : int {
  SETTING_INT = 0, // the integer as read
  SETTING_LOW16,   // the integer cut to its low 16 bits
  SETTING_BOOL,    // 1 when the integer is non-zero, else 0
  SETTING_PERM,    // the integer ANDed with 0x3fff
};

/// Applies a storing rule to an integer read from the file or an option.
int storeSettingValue(SettingStoreKind kind, long value);

// X(Name, key, default, kind, afterGroups): one integer setting. Name makes the
// accessors getName() and setName(int). afterGroups marks the settings that a
// load reads after the connect groups (the order of a load is fixed; the groups
// take the proxy settings read before them).
#define CONNECTOR_INT_SETTINGS(X)                                                                  \
  X(ConnectSysLogMask, "connectSysLogMask", 0, SETTING_LOW16, 0)                                   \
  X(DisconnSysLogMask, "disconnSysLogMask", 0, SETTING_LOW16, 0)                                   \
  X(StartSysLogMask, "startSysLogMask", 1, SETTING_LOW16, 0)                                       \
  X(StopSysLogMask, "stopSysLogMask", 1, SETTING_LOW16, 0)                                         \
  X(AllowSysLogMask, "allowSysLogMask", 1, SETTING_LOW16, 0)                                       \
  X(ViewServiceSysLogMask, "viewServiceSysLogMask", 1, SETTING_LOW16, 0)                           \
  X(ControlServiceSysLogMask, "controlServiceSysLogMask", 1, SETTING_LOW16, 0)                     \
  X(TelnetServiceSysLogMask, "telnetServiceSysLogMask", 1, SETTING_LOW16, 0)                       \
  X(FtpServiceSysLogMask, "ftpServiceSysLogMask", 1, SETTING_LOW16, 0)                             \
  X(ProxyServiceSysLogMask, "proxyServiceSysLogMask", 0, SETTING_LOW16, 0)                         \
  X(ChatServiceSysLogMask, "chatServiceSysLogMask", 1, SETTING_LOW16, 0)                           \
  X(TermRCServiceSysLogMask, "termRCServiceSysLogMask", 1, SETTING_LOW16, 0)                       \
  X(TtyListServiceSysLogMask, "ttyListServiceSysLogMask", 1, SETTING_LOW16, 0)                     \
  X(RdpServiceSysLogMask, "rdpServiceSysLogMask", 1, SETTING_LOW16, 0)                             \
  X(SshServiceSysLogMask, "sshServiceSysLogMask", 1, SETTING_LOW16, 0)                             \
  X(VimboServiceSysLogMask, "vimboServiceSysLogMask", 1, SETTING_LOW16, 0)                         \
  X(EchoServiceSysLogMask, "echoServiceSysLogMask", 1, SETTING_LOW16, 0)                           \
  X(DynaServiceSysLogMask, "dynaServiceSysLogMask", 1, SETTING_LOW16, 0)                           \
  X(ConnectToQEVCycleTime, "connectToQEVCycleTime", 300000, SETTING_INT, 0)                        \
  X(ConnectToQEVMaxRetries, "connectToQEVMaxRetries", -1, SETTING_INT, 0)                          \
  X(ConnectToQEVIntervalRetries, "connectToQEVIntervalRetries", 288, SETTING_INT, 0)               \
  X(TransportPort, "transportPort", 21800, SETTING_LOW16, 0)                                       \
  X(TransportTimeout, "transportTimeout", 90000, SETTING_INT, 0)                                   \
  X(ServiceTimeout, "serviceTimeout", 45000, SETTING_INT, 0)                                       \
  X(EndToEndKeepAlive, "endToEndKeepAlive", 0, SETTING_INT, 0)                                     \
  X(DirectVerifySessionFlag, "directVerifySessionFlag", 1, SETTING_INT, 0)                         \
  X(DirectVerifySessionTimeout, "directVerifySessionTimeout", 1200, SETTING_INT, 0)                \
  X(QevVerifySessionFlag, "qevVerifySessionFlag", 1, SETTING_INT, 0)                               \
  X(QevVerifySessionTimeout, "qevVerifySessionTimeout", 120, SETTING_INT, 0)                       \
  X(QEVServerPort, "qevServerPort", 0, SETTING_LOW16, 0)                                           \
  X(QEVSerialPort, "qevSerialPort", 0, SETTING_LOW16, 0)                                           \
  X(AuthenticateOnly, "authenticateOnly", 0, SETTING_INT, 0)                                       \
  X(Silent, "silent", 0, SETTING_INT, 0)                                                           \
  X(ConfigureSilent, "configureSilent", 0, SETTING_INT, 0)                                         \
  X(Quiet, "quiet", 0, SETTING_INT, 0)                                                             \
  X(SocksMode, "socksMode", 1, SETTING_INT, 0)                                                     \
  X(SocksPort, "socksPort", 1080, SETTING_LOW16, 0)                                                \
  X(HProxyMode, "hProxyMode", 1, SETTING_INT, 0)                                                   \
  X(HProxyPort, "hProxyPort", 8080, SETTING_LOW16, 0)                                              \
  X(CommandSvcPort, "commandSvcPort", 6800, SETTING_LOW16, 1)                                      \
  X(RfbSvcPort, "rfbSvcPort", 5900, SETTING_LOW16, 1)                                              \
  X(TelnetSvcPort, "telnetSvcPort", 23, SETTING_LOW16, 1)                                          \
  X(FtpCtlSvcPort, "ftpCtlSvcPort", 21, SETTING_LOW16, 1)                                          \
  X(FtpDataSvcPort, "ftpDataSvcPort", 20, SETTING_LOW16, 1)                                        \
  X(ProxySvcPort, "proxySvcPort", 21800, SETTING_LOW16, 1)                                         \
  X(ChatSvcPort, "chatSvcPort", 8800, SETTING_LOW16, 1)                                            \
  X(TermRCSvcPort, "termRCSvcPort", 7851, SETTING_LOW16, 1)                                        \
  X(TtyListSvcPort, "ttyListSvcPort", 7850, SETTING_LOW16, 1)                                      \
  X(RdpSvcPort, "rdpSvcPort", 3389, SETTING_LOW16, 1)                                              \
  X(SshSvcPort, "sshSvcPort", 22, SETTING_LOW16, 1)                                                \
  X(VimboSvcPort, "vimboSvcPort", 5900, SETTING_LOW16, 1)                                          \
  X(EchoSvcPort, "echoSvcPort", 7, SETTING_LOW16, 1)                                               \
  X(MaxHostPermissions, "maxHostPermissions", 0x3fff, SETTING_PERM, 1)                             \
  X(DefaultHostPermissions, "defaultHostPermissions", 0x3fff, SETTING_PERM, 1)                     \
  X(TimeoutHostPermissions, "timeoutHostPermissions", 0x3fff, SETTING_PERM, 1)                     \
  X(NouserHostPermissions, "nouserHostPermissions", 0x3fff, SETTING_PERM, 1)                       \
  X(ShowAllowSessionDialog, "showAllowSessionDialog", 0, SETTING_BOOL, 1)                          \
  X(ShowConnectQEVDialog, "showConnectQEVDialog", 1, SETTING_BOOL, 1)                              \
  X(ShowQEVStatusDialog, "showQEVStatusDialog", 0, SETTING_BOOL, 1)                                \
  X(EndToEndCircuitPresent, "endToEndCircuitPresent", 0, SETTING_INT, 1)                           \
  X(AllowSessionDialogTimeout, "allowSessionDialogTimeout", 15, SETTING_INT, 1)                    \
  X(EncryptTunnel, "encryptTunnel", 1, SETTING_BOOL, 1)                                            \
  X(CompressTunnel, "compressTunnel", 1, SETTING_BOOL, 1)                                          \
  X(DisableSessionDNSLookup, "disableSessionDNSLookup", 0, SETTING_BOOL, 1)                        \
  X(DisableNagleEndToEnd, "disableNagleEndToEnd", 1, SETTING_BOOL, 1)                              \
  X(DisableNagleLocal, "disableNagleLocal", 1, SETTING_BOOL, 1)

// X(Name, key): one text setting (unset at start). Name makes getName(buffer,
// size), setName(text, length) and getNameCopy().
#define CONNECTOR_TEXT_SETTINGS(X)                                                                 \
  X(TransportHost, "transportHost")                                                                \
  X(QEVServerHost, "qevServerHost")                                                                \
  X(QEVSerialHost, "qevSerialHost")                                                                \
  X(ConnectorDataDir, "dataDir")                                                                   \
  X(ConnectorLogDir, "logDir")                                                                     \
  X(ConnectorSystemLogServer, "systemLogServer")                                                   \
  X(SocksHost, "socksHost")                                                                        \
  X(SocksUser, "socksUser")                                                                        \
  X(SocksPwd, "socksPwd")                                                                          \
  X(HProxyHost, "hProxyHost")                                                                      \
  X(HProxyUser, "hProxyUser")                                                                      \
  X(HProxyPwd, "hProxyPwd")                                                                        \
  X(TitleQEVStatusDialog, "titleQEVStatusDialog")

#define CONNECTOR_DECLARE_INT_SETTING(Name, key, def, kind, after)                                 \
  int get##Name();                                                                                 \
  void set##Name(int value);
CONNECTOR_INT_SETTINGS(CONNECTOR_DECLARE_INT_SETTING)
#undef CONNECTOR_DECLARE_INT_SETTING

// Text setters take the text and its length plus one (as the command line
// hands it); a null text makes the setting unset, and at most 512 characters
// are kept. A getter clears |size| bytes of the buffer, copies at most
// size - 1 characters and returns 1 when the setting is set, else 0. The Copy
// form returns the whole value, or nothing when unset.
//
// Three setters hand the value on as well: setTransportHost also sets the TLS
// peer host (setSSLPeerHost), setConnectorDataDir the data and IPC control
// directories (setDataDir, setIPCControlDir), and setConnectorSystemLogServer
// the runtime's system-log server (setSystemLogServer). A null text hands
// nothing on.
#define CONNECTOR_DECLARE_TEXT_SETTING(Name, key)                                                  \
  int get##Name(char *buffer, size_t size);                                                        \
  void set##Name(const char *text, size_t length);                                                 \
  std::optional<std::string> get##Name##Copy();
CONNECTOR_TEXT_SETTINGS(CONNECTOR_DECLARE_TEXT_SETTING)
#undef CONNECTOR_DECLARE_TEXT_SETTING

// Mode values, set by the command-line mode words and never read from the
// file: connectorType 0 host side, 1 remote side (the default);
// swapTransportRole 1 swaps listening and connecting; the central-server flags
// are set by their mode words and never cleared.
int getConnectorType();
void setConnectorType(int type);
int getSwapTransportRole();
void setSwapTransportRole(int flag);
int getConnectToQEV();
void setConnectToQEV(int flag);
int getListenForQEV();
void setListenForQEV(int flag);
int getSerialTunnelQEV();
void setSerialTunnelQEV(int flag);

/// The session id the IPC thread sets (-1 at start).
int getSessionId();
void setSessionId(int id);

/// Gives every setting of this module its default, and the TLS settings the
/// connector's start values (cipher list, chaining depth 9, engine "any",
/// auto-accept 0, verify flags 0), and debugMode 0. Start-up, and tests.
void setDefaultConnectorSettings();

/// Reads every key of the configuration file into the settings, each with the
/// setting's current value as its default, then makes or updates connect
/// groups 1 to 15 from their sections. Safe from any thread; the handler's
/// lock is held per lookup only.
void loadConfiguration();
/// The same operation, run on SIGHUP or the IPC reload message; one reload
/// at a time.
void reloadConfiguration();

/// Start-up check: opens the configuration file; when it cannot (no path, or
/// the file cannot be opened) writes event record 50 to the system log and
/// ends the process with -1424. Returns only on success.
void checkConfigurationFile();

/// Writes the eight initial-configuration entries (code 1410); they appear
/// only while debugMode is not 0.
void logInitialConfig();

/// Store a connect group back into the configuration file: its hosts (and
/// name, or qevServerHost/qevServerPort for group 0), its SOCKS or its HTTP
/// proxy settings. Nothing for null. Return 1 when every write succeeded.
int writeConnectGroupHosts(const ConnectGroupRec *group);
int writeConnectGroupSocks(const ConnectGroupRec *group);
int writeConnectGroupHProxy(const ConnectGroupRec *group);
