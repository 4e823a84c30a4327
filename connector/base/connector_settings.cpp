// connector/base/connector_settings.cpp — the connector's settings store, the
// configuration load and reload, the start-up file check and the
// initial-configuration log.
#include "connector/base/connector_settings.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "connector/base/connect_groups.h"
#include "connector/base/connector_log.h"
#include "connector/base/process_state.h"
#include "utils/common/config_file.h"
#include "utils/common/error_log.h"
#include "utils/common/host_identity.h"
#include "utils/common/identity.h"
#include "utils/common/msg_codes.h"
#include "utils/common/paths.h"
#include "utils/common/settings.h"
#include "utils/common/sharedtls.h"
#include "utils/common/system_log.h"
#include "utils/messaging/daemon_ctrl.h"

namespace {

// Connect groups live in subsections built from this name, for example
// "Connector_mg/ConnectGroup3".
constexpr char kConnectorSection[] = "Connector_mg";
constexpr char kProcessorSection[] = "Processor_mg";
constexpr int kReadAccessFlags = 25;
constexpr int kWriteAccessFlags = 31;
// The store is 513 bytes: 512 kept characters plus a terminator, so every stored text stays
// terminated.
constexpr size_t kTextStoreSize = kSettingTextMax + 1;
constexpr char kStartCipherList[] = "AES256-SHA:AES128-SHA:DES-CBC3-SHA";

// One text setting: unset, or at most 512 characters.
struct TextSetting {
  // This flag is kept apart from text so that an unset setting differs from a set, empty one.
  bool set = false;
  char text[kTextStoreSize] = {};
};

// The integer settings, one relaxed atomic each: any thread reads them while a
// reload may replace them.
struct IntSettings {
// Each macro entry becomes an atomic that starts at its default, so reads before any load see the
// defaults.
#define CONNECTOR_INT_FIELD(Name, key, def, kind, after) std::atomic<int> Name{def};
  CONNECTOR_INT_SETTINGS(CONNECTOR_INT_FIELD)
#undef CONNECTOR_INT_FIELD
  std::atomic<int> connectorType{1};
  std::atomic<int> swapTransportRole{0};
  std::atomic<int> connectToQEV{0};
  std::atomic<int> listenForQEV{0};
  std::atomic<int> serialTunnelQEV{0};
  // Stays at -1 until setSessionId stores a session.
  std::atomic<int> sessionId{-1};
};

// There is one index per text setting, in macro order; TEXT_SETTING_COUNT sizes gTexts.
enum TextSettingId : int {
#define CONNECTOR_TEXT_ID(Name, key) TEXT_##Name,
  CONNECTOR_TEXT_SETTINGS(CONNECTOR_TEXT_ID)
#undef CONNECTOR_TEXT_ID
      TEXT_SETTING_COUNT
};

// constinit requires constant initialisation, so the atomics hold their defaults before any
// dynamic initialiser in another file can call an accessor.
constinit IntSettings gInts;

// textMutex: guards gTexts. Taken for one copy in or out, nothing else
// inside it.
std::mutex &textMutex() {
  static auto *m = new std::mutex; // never destroyed: detached threads may read at exit
  return *m;
}
constinit TextSetting gTexts[TEXT_SETTING_COUNT] = {};

// length counts the terminator, as the setters receive it. For example, "any" with length 4 keeps
// 3 characters, and any length above 513 keeps at most 512. strnlen stops early at an embedded
// terminator. Length 0 stores a set, empty text, and a null text makes the setting unset.
void storeText(TextSettingId id, const char *text, size_t length) {
  std::lock_guard lock(textMutex());
  TextSetting &t = gTexts[id];
  std::memset(t.text, 0, sizeof t.text);
  if (text == nullptr) {
    t.set = false;
    return;
  }
  size_t n = length > 0 ? length - 1 : 0;
  n = strnlen(text, std::min(n, kSettingTextMax));
  std::memcpy(t.text, text, n);
  t.set = true;
}

// Returns the set flag even for a null buffer or zero size, so a caller can test for a value
// without copying it. An unset value leaves the buffer all zeros, and snprintf cuts the copy to
// size - 1 characters.
int loadText(TextSettingId id, char *buffer, size_t size) {
  std::lock_guard lock(textMutex());
  const TextSetting &t = gTexts[id];
  if (buffer != nullptr && size > 0) {
    std::memset(buffer, 0, size);
    if (t.set)
      std::snprintf(buffer, size, "%s", t.text);
  }
  return t.set ? 1 : 0;
}

// The copy is taken under the mutex, so the caller gets one whole value, old or new, with no
// buffer size to choose.
std::optional<std::string> loadTextCopy(TextSettingId id) {
  std::lock_guard lock(textMutex());
  const TextSetting &t = gTexts[id];
  if (!t.set)
    return std::nullopt;
  return std::string(t.text);
}

// Hand-overs of the three texts that other modules hold a copy of.
void handOnText(TextSettingId id, const char *text) {
  // A null text (unsetting) hands nothing on, so the other modules keep the last value they were
  // given.
  if (text == nullptr)
    return;
  // Uses the same length-plus-one convention as the setters, so the handed-on length is at most
  // 513.
  size_t length = strnlen(text, kSettingTextMax) + 1;
  switch (id) {
  case TEXT_TransportHost:
    setSSLPeerHost(text, length);
    break;
  case TEXT_ConnectorDataDir:
    setDataDir(text, length);
    setIPCControlDir(text, length);
    break;
  case TEXT_ConnectorSystemLogServer:
    setSystemLogServer(text, length);
    break;
  default:
    break;
  }
}

} // namespace

// LOW16 of 70000 is 70000 & 0xffff = 4464, PERM of 0x7fff is 0x3fff, and BOOL of -5 is 1. Each
// rule applied to its own output returns that output unchanged.
int storeSettingValue(SettingStoreKind kind, long value) {
  switch (kind) {
  case SETTING_INT:
    return static_cast<int>(value);
  case SETTING_LOW16:
    return static_cast<int>(static_cast<unsigned long>(value) & 0xffffu);
  case SETTING_BOOL:
    return value != 0 ? 1 : 0;
  case SETTING_PERM:
    return static_cast<int>(static_cast<unsigned long>(value) & 0x3fffu);
  }
  // Reached only for a kind outside the enum, which is kept as a plain integer.
  return static_cast<int>(value);
}

// Loads and stores are relaxed: each value is atomic on its own, but during a reload a reader may
// see some settings new and others still old.
#define CONNECTOR_DEFINE_INT_SETTING(Name, key, def, kind, after)                                  \
  int get##Name() { return gInts.Name.load(std::memory_order_relaxed); }                           \
  void set##Name(int value) { gInts.Name.store(value, std::memory_order_relaxed); }
CONNECTOR_INT_SETTINGS(CONNECTOR_DEFINE_INT_SETTING)
#undef CONNECTOR_DEFINE_INT_SETTING

#define CONNECTOR_DEFINE_TEXT_SETTING(Name, key)                                                   \
  int get##Name(char *buffer, size_t size) { return loadText(TEXT_##Name, buffer, size); }         \
  void set##Name(const char *text, size_t length) {                                                \
    storeText(TEXT_##Name, text, length);                                                          \
    handOnText(TEXT_##Name, text);                                                                 \
  }                                                                                                \
  std::optional<std::string> get##Name##Copy() { return loadTextCopy(TEXT_##Name); }
CONNECTOR_TEXT_SETTINGS(CONNECTOR_DEFINE_TEXT_SETTING)
#undef CONNECTOR_DEFINE_TEXT_SETTING

int getConnectorType() { return gInts.connectorType.load(std::memory_order_relaxed); }
void setConnectorType(int type) { gInts.connectorType.store(type, std::memory_order_relaxed); }
int getSwapTransportRole() { return gInts.swapTransportRole.load(std::memory_order_relaxed); }
void setSwapTransportRole(int flag) {
  gInts.swapTransportRole.store(flag, std::memory_order_relaxed);
}
int getConnectToQEV() { return gInts.connectToQEV.load(std::memory_order_relaxed); }
void setConnectToQEV(int flag) { gInts.connectToQEV.store(flag, std::memory_order_relaxed); }
int getListenForQEV() { return gInts.listenForQEV.load(std::memory_order_relaxed); }
void setListenForQEV(int flag) { gInts.listenForQEV.store(flag, std::memory_order_relaxed); }
int getSerialTunnelQEV() { return gInts.serialTunnelQEV.load(std::memory_order_relaxed); }
void setSerialTunnelQEV(int flag) { gInts.serialTunnelQEV.store(flag, std::memory_order_relaxed); }
int getSessionId() { return gInts.sessionId.load(std::memory_order_relaxed); }
void setSessionId(int id) { gInts.sessionId.store(id, std::memory_order_relaxed); }

// Text settings are cleared with storeText rather than their setters, so nothing is handed on to
// the TLS, data-directory or system-log modules.
void setDefaultConnectorSettings() {
#define CONNECTOR_DEFAULT_INT(Name, key, def, kind, after) set##Name(def);
  CONNECTOR_INT_SETTINGS(CONNECTOR_DEFAULT_INT)
#undef CONNECTOR_DEFAULT_INT
  for (int id = 0; id < TEXT_SETTING_COUNT; ++id)
    storeText(static_cast<TextSettingId>(id), nullptr, 0);
  // These are reset by hand because the integer macro list does not include the mode values or the
  // session id.
  setConnectorType(1);
  setSwapTransportRole(0);
  setConnectToQEV(0);
  setListenForQEV(0);
  setSerialTunnelQEV(0);
  setSessionId(-1);
  setDebugMode(0);
  setCipherList(kStartCipherList, sizeof kStartCipherList);
  setCertChainingDepth(9);
  setSSLEngineType("any", sizeof "any");
  setAutoAcceptAllCerts(0);
  setVerifyFlags(0);
}

// ---- loading -------------------------------------------------------------------

namespace {

// Read buffers are larger than 512 bytes so that readTextKey can detect a longer value and log the
// cut.
constexpr size_t kReadBufferSize = 1024;
// A group's host list and port list are each cut to 127 characters.
constexpr size_t kGroupListMax = 127;
constexpr char kCentralServerLabel[] = "Orvanta Dumaren";

// Each row comes from one macro entry: its key, its storing rule, its accessors, and which pass of
// loadConfiguration reads it.
struct IntKey {
  const char *key;
  SettingStoreKind kind;
  int (*get)();
  void (*set)(int);
  bool afterGroups;
};

constexpr IntKey kIntKeys[] = {
#define CONNECTOR_INT_KEY(Name, key, def, kind, after)                                             \
  {key, kind, get##Name, set##Name, after != 0},
    CONNECTOR_INT_SETTINGS(CONNECTOR_INT_KEY)
#undef CONNECTOR_INT_KEY
};

struct TextKey {
  const char *key;
  void (*set)(const char *, size_t);
};

constexpr TextKey kTextKeys[] = {
#define CONNECTOR_TEXT_KEY(Name, key) {key, set##Name},
    CONNECTOR_TEXT_SETTINGS(CONNECTOR_TEXT_KEY)
#undef CONNECTOR_TEXT_KEY
};

// The TLS set-up holds these; the file's value goes straight to it.
constexpr TextKey kTLSTextKeys[] = {
    {"caFile", setCAFile},   {"caPath", setCAPath},         {"randomFile", setRandomFile},
    {"keyFile", setKeyFile}, {"cipherList", setCipherList}, {"sslEngineType", setSSLEngineType},
};

void readIntKey(const SettingsSectionRec *section, const IntKey &k) {
  // The stored forms are fixed points of their rules, so an absent key stores
  // the current value unchanged.
  k.set(storeSettingValue(k.kind, getSettingsInt(section, nullptr, k.key, k.get())));
}

// Reads a text key into buffer; returns its length when found, -1 when not.
// A value longer than max is cut to max characters, and the cut is logged.
long readTextKey(const SettingsSectionRec *section, const char *key, char *buffer, size_t size,
                 size_t max) {
  // The buffer is cleared first, so it stays terminated whatever the lookup writes.
  std::memset(buffer, 0, size);
  if (getSettingsStr(section, nullptr, key, buffer, size) == nullptr)
    return -1;
  size_t length = std::strlen(buffer);
  // A 600-character value with max 512 is logged and cut to its first 512 characters. A
  // 200-character host list with max 127 keeps 127.
  if (length > max) {
    logConnectorErrorF(MSG_CONFIG_VALUE_TOO_LONG, "loadConfiguration",
                       "Configuration value of %s is %zu characters long; only its first %zu "
                       "are used.",
                       key, length, max);
    buffer[max] = '\0';
    length = max;
  }
  return static_cast<long>(length);
}

// length + 1 matches the setter convention. An absent key returns -1 and leaves the setting
// untouched.
void readTextSetting(const SettingsSectionRec *section, const TextKey &k) {
  char buffer[kReadBufferSize];
  long length = readTextKey(section, k.key, buffer, sizeof buffer, kSettingTextMax);
  if (length >= 0)
    k.set(buffer, static_cast<size_t>(length) + 1);
}

// A proxy text of a group: the section's value, else the process-wide one.
std::string groupText(const SettingsSectionRec *section, const char *key,
                      const std::string &global) {
  char buffer[kReadBufferSize];
  long length = readTextKey(section, key, buffer, sizeof buffer, kSettingTextMax);
  // A value found in the section overrides the process-wide one even when it is empty.
  return length >= 0 ? std::string(buffer) : global;
}

// Reads ConnectGroup<n>. A missing or empty hostlist skips the group and leaves any existing group
// n as it is. A missing portlist becomes empty, and a missing groupname takes the host-list text.
void loadConnectGroup(int n) {
  char sectionName[64];
  std::snprintf(sectionName, sizeof sectionName, "%s%s%s%d", kConnectorSection, "/", "ConnectGroup",
                n);
  SettingsSectionPtr section(openSettingsSection(0, sectionName, kReadAccessFlags));
  char hostList[kReadBufferSize];
  if (readTextKey(section.get(), "hostlist", hostList, sizeof hostList, kGroupListMax) <= 0)
    return;
  char portList[kReadBufferSize];
  if (readTextKey(section.get(), "portlist", portList, sizeof portList, kGroupListMax) < 0)
    portList[0] = '\0';
  char name[kReadBufferSize];
  if (readTextKey(section.get(), "groupname", name, sizeof name, kSettingTextMax) < 0)
    std::snprintf(name, sizeof name, "%s", hostList);

  // Every proxy field falls back to the process-wide proxy setting, so a group section only needs
  // the keys that differ.
  const ConnectGroupProxyRec global = getGlobalProxySettings();
  ConnectGroupProxyRec proxy;
  const SettingsSectionRec *s = section.get();
  proxy.socksMode = getSettingsInt(s, nullptr, "socksMode", global.socksMode);
  proxy.socksHost = groupText(s, "socksHost", global.socksHost);
  // Ports take the low-16 rule, as the global port settings do, so 65616 is stored as 65616 &
  // 0xffff = 80.
  proxy.socksPort = static_cast<uint16_t>(
      storeSettingValue(SETTING_LOW16, getSettingsInt(s, nullptr, "socksPort", global.socksPort)));
  proxy.socksUser = groupText(s, "socksUser", global.socksUser);
  proxy.socksPwd = groupText(s, "socksPwd", global.socksPwd);
  proxy.hProxyMode = getSettingsInt(s, nullptr, "hProxyMode", global.hProxyMode);
  proxy.hProxyHost = groupText(s, "hProxyHost", global.hProxyHost);
  proxy.hProxyPort = static_cast<uint16_t>(storeSettingValue(
      SETTING_LOW16, getSettingsInt(s, nullptr, "hProxyPort", global.hProxyPort)));
  proxy.hProxyUser = groupText(s, "hProxyUser", global.hProxyUser);
  proxy.hProxyPwd = groupText(s, "hProxyPwd", global.hProxyPwd);

  // When the record returned below is not existing, it is given index n and stored in slot n. A
  // null result leaves the slot as it was.
  ConnectGroupRec *existing = getConnectGroup(n);
  ConnectGroupRec *group = createOrUpdateConnectGroup(existing, name, hostList, portList, proxy);
  if (group == nullptr)
    return;
  // An existing group already has its index; its connect thread may read it.
  if (group != existing) {
    group->groupIndex = n;
    setConnectGroup(n, group);
  }
}

} // namespace

// The order is fixed. First come the first-pass integers (the proxy modes and ports among them)
// and the texts, then the debug and TLS keys, then the groups, which fall back to the proxy values
// just read. Next is the processor's connectPort, and last the after-group integers.
// CommandSvcPort is an after-group key, so connectPort 6900 with commandSvcPort 7000 gives 7000,
// and without commandSvcPort the result is 6900.
void loadConfiguration() {
  SettingsSectionPtr section(openSettingsSection(0, kConnectorSection, kReadAccessFlags));
  const SettingsSectionRec *s = section.get();

  for (const IntKey &k : kIntKeys)
    if (!k.afterGroups)
      readIntKey(s, k);
  for (const TextKey &k : kTextKeys)
    readTextSetting(s, k);
  // debugMode and, below, certChainingDepth are stored as read, with no storing rule applied.
  setDebugMode(getSettingsInt(s, nullptr, "debugMode", getDebugMode()));
  setAutoAcceptAllCerts(storeSettingValue(
      SETTING_BOOL, getSettingsInt(s, nullptr, "autoAcceptAllCerts", getAutoAcceptAllCerts())));
  for (const TextKey &k : kTLSTextKeys)
    readTextSetting(s, k);
  setCertChainingDepth(getSettingsInt(s, nullptr, "certChainingDepth", getCertChainingDepth()));
  setEnableHardwareEncryption(
      storeSettingValue(SETTING_BOOL, getSettingsInt(s, nullptr, "enableHardwareEncryption",
                                                     getEnableHardwareEncryption())));

  // Only groups 1 to kConnectGroupCount - 1 are read here. Group 0's host and port are the main
  // section's qevServerHost and qevServerPort.
  for (int n = 1; n < kConnectGroupCount; ++n)
    loadConnectGroup(n);

  // The command service's port: the processor's connectPort, unless the
  // connector's own commandSvcPort is given.
  {
    SettingsSectionPtr processor(openSettingsSection(0, kProcessorSection, kReadAccessFlags));
    setCommandSvcPort(
        storeSettingValue(SETTING_LOW16, getSettingsInt(processor.get(), nullptr, "connectPort",
                                                        getCommandSvcPort())));
  }
  for (const IntKey &k : kIntKeys)
    if (k.afterGroups)
      readIntKey(s, k);
}

void reloadConfiguration() {
  // A reload may come from the signal thread (SIGHUP) and from the IPC thread
  // at once; two passes interleaved would mix old and new values.
  static auto *reloadMutex = new std::mutex; // never destroyed
  std::lock_guard lock(*reloadMutex);
  // The identity refresh below runs after the load and under the same lock, so it sees this pass's
  // values.
  loadConfiguration();
  // The discovery identity reads vnchostname, vnchostdesc and customvnchostflag.
  refreshHostIdentity();
}

// Return code -2 gives the "does not exist" message, and any other non-zero code gives the "could
// not be opened" one. Either way an event goes to the system log and exitConnector ends the
// process, so a return means initConfigHandler gave 0.
void checkConfigurationFile() {
  int rc = initConfigHandler();
  if (rc == 0)
    return;
  // The path buffer is 512 bytes, so the reported path keeps at most 511 characters.
  char path[kSettingTextMax] = {};
  getConfigFilePath(path, sizeof path);
  char message[1024] = {};
  if (rc == -2)
    std::snprintf(message, sizeof message,
                  "%s could not start because the configuration file (%s) does not exist.",
                  kCentralServerLabel, path);
  else
    std::snprintf(message, sizeof message,
                  "%s could not start because the configuration file (%s) could not be opened.",
                  kCentralServerLabel, path);
  WriteEventToSystemLog(getConnectorProgramName(), 4, 6, 50, message, 0, "none", "none", "none",
                        "none");
  exitConnector(MSG_INVALID_CONFIGURATION_FILE);
}

// ---- initial configuration log ----------------------------------------------------

namespace {

// Each entry picks its own placeholder for an unset text: "(null)", "null" or "N/A".
std::string textOr(std::optional<std::string> value, const char *unset) {
  return value ? *value : std::string(unset);
}

void logInitialEntry(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Text past 1023 characters is cut. logConnectorError then uses the code's sign and the debug mode
// to decide whether the entry is written.
void logInitialEntry(const char *fmt, ...) {
  char text[1024] = {};
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  logConnectorError(MSG_INITIAL_CONFIG, "logInitialConfig", text);
}

} // namespace

// Writes eight entries in a fixed order. Integers are read from the atomics, and texts as copies
// taken under the text mutex.
void logInitialConfig() {
  logInitialEntry("Component identity: %s version %s %s of the product %s.", getComponentIdentity(),
                  getVersionString(), "full", "Kestil for Red Hat Linux 2.6");
  logInitialEntry("General: connectorType=%s\nlogDir=%s\nauthenticateOnly=%d silentOpts=%d "
                  "quietOpts=%d inDebugMode=%d.",
                  getConnectorType() == 0 ? "hostMode" : "remoteMode",
                  textOr(getConnectorLogDirCopy(), "(null)").c_str(), getAuthenticateOnly(),
                  getSilent(), getQuiet(), getDebugMode());
  logInitialEntry(
      "Comms: transportPort=%d transportHost=%s\ntransportTimeout=%d serviceTimeout=%d.",
      getTransportPort(), textOr(getTransportHostCopy(), "null").c_str(), getTransportTimeout(),
      getServiceTimeout());
  logInitialEntry("Permissions: maxHostPermissions=0x%x defaultHostPermissions=0x%x\n"
                  "timeoutHostPermissions=0x%x nouserHostPermissions=0x%x.",
                  static_cast<unsigned>(getMaxHostPermissions()),
                  static_cast<unsigned>(getDefaultHostPermissions()),
                  static_cast<unsigned>(getTimeoutHostPermissions()),
                  static_cast<unsigned>(getNouserHostPermissions()));
  // The TLS texts are read from the TLS set-up, which holds them, into buffers of kTLSTextSize
  // bytes.
  char ciphers[kTLSTextSize];
  char keyFile[kTLSTextSize];
  char caFile[kTLSTextSize];
  char randomFile[kTLSTextSize];
  getCipherList(ciphers, sizeof ciphers);
  getKeyFile(keyFile, sizeof keyFile);
  getCAFile(caFile, sizeof caFile);
  getRandomFile(randomFile, sizeof randomFile);
  std::string dataDir;
  // An unset dataDir is logged as the path that generateDatadirFilename builds from an empty file
  // name.
  if (auto configured = getConnectorDataDirCopy()) {
    dataDir = *configured;
  } else {
    char path[kSettingTextMax + 1];
    generateDatadirFilename("", path, sizeof path);
    dataDir = path;
  }
  logInitialEntry("Encryption: encryptTunnel=%d transportCiphers=%s\ncertChainingDepth=%d "
                  "dataDir=%s\nkeyFile=%s\ncaFile=%s\nrandomFile=%s\nverify_flags=%d.",
                  getEncryptTunnel(), ciphers, getCertChainingDepth(), dataDir.c_str(), keyFile,
                  caFile, randomFile, getVerifyFlags());
  logInitialEntry("%s: listenForQEV=%d serialTunnelQEV=%d connectToQEV=%d qevServerPort=%d "
                  "qevServerHost=%s.",
                  kCentralServerLabel, getListenForQEV(), getSerialTunnelQEV(), getConnectToQEV(),
                  getQEVServerPort(), textOr(getQEVServerHostCopy(), "null").c_str());
  logInitialEntry("Services, general: commandSvcPort=%d rfbSvcPort=%d telnetSvcPort=%d "
                  "ftpCtlSvcPort=%d ftpDataSvcPort=%d proxySvcPort=%d chatSvcPort=%d "
                  "termRCSvcPort=%d ttyListSvcPort=%d rdpSvcPort=%d sshSvcPort=%d vimboSvcPort=%d "
                  "echoSvcPort=%d.",
                  getCommandSvcPort(), getRfbSvcPort(), getTelnetSvcPort(), getFtpCtlSvcPort(),
                  getFtpDataSvcPort(), getProxySvcPort(), getChatSvcPort(), getTermRCSvcPort(),
                  getTtyListSvcPort(), getRdpSvcPort(), getSshSvcPort(), getVimboSvcPort(),
                  getEchoSvcPort());
  logInitialEntry("SOCKS: socksMode=%d socksHost=%s socksPort=%d socksUser=%s.", getSocksMode(),
                  textOr(getSocksHostCopy(), "N/A").c_str(), getSocksPort(),
                  textOr(getSocksUserCopy(), "N/A").c_str());
}

// ---- connect group writers --------------------------------------------------------

namespace {

// An index above 0 opens ConnectGroup<index>. An index of 0 or below opens the main section, where
// group 0's keys and the process-wide proxy keys live.
SettingsSectionPtr openGroupSection(const ConnectGroupRec &group) {
  char sectionName[64];
  if (group.groupIndex > 0)
    std::snprintf(sectionName, sizeof sectionName, "%s%s%s%d", kConnectorSection, "/",
                  "ConnectGroup", group.groupIndex);
  else
    std::snprintf(sectionName, sizeof sectionName, "%s", kConnectorSection);
  return SettingsSectionPtr(openSettingsSection(0, sectionName, kWriteAccessFlags));
}

// Every write is tried; the result says whether all of them succeeded.
int allWritten(std::initializer_list<int> results) {
  return std::all_of(results.begin(), results.end(), [](int r) { return r != 0; }) ? 1 : 0;
}

} // namespace

// Writes from the ConnectGroupConfig that snapshotConnectGroup returns. A numbered group writes
// its name, host list and port list. Group 0 writes only its first host and port, as qevServerHost
// and qevServerPort.
int writeConnectGroupHosts(const ConnectGroupRec *group) {
  if (group == nullptr)
    return 0;
  ConnectGroupConfig config = snapshotConnectGroup(*group);
  SettingsSectionPtr section = openGroupSection(*group);
  if (group->groupIndex > 0)
    return allWritten({setSettingsStr(section.get(), "groupname", config.groupName.c_str()),
                       setSettingsStr(section.get(), "hostlist", config.hostListText.c_str()),
                       setSettingsStr(section.get(), "portlist", config.portListText.c_str())});
  return allWritten({setSettingsStr(section.get(), "qevServerHost", config.hosts[0].c_str()),
                     setSettingsInt(section.get(), "qevServerPort", config.ports[0])});
}

// A null group returns 0 without touching the file. Otherwise all five SOCKS keys go into the
// group's section, so a numbered group no longer falls back to the process-wide values for them on
// the next load.
int writeConnectGroupSocks(const ConnectGroupRec *group) {
  if (group == nullptr)
    return 0;
  ConnectGroupProxyRec p = snapshotConnectGroup(*group).proxy;
  SettingsSectionPtr section = openGroupSection(*group);
  return allWritten({setSettingsInt(section.get(), "socksMode", p.socksMode),
                     setSettingsStr(section.get(), "socksHost", p.socksHost.c_str()),
                     setSettingsInt(section.get(), "socksPort", p.socksPort),
                     setSettingsStr(section.get(), "socksUser", p.socksUser.c_str()),
                     setSettingsStr(section.get(), "socksPwd", p.socksPwd.c_str())});
}

// Follows the same pattern as writeConnectGroupSocks for the five HTTP proxy keys. A null group
// returns 0, and the result is 1 only when every write succeeds.
int writeConnectGroupHProxy(const ConnectGroupRec *group) {
  if (group == nullptr)
    return 0;
  ConnectGroupProxyRec p = snapshotConnectGroup(*group).proxy;
  SettingsSectionPtr section = openGroupSection(*group);
  return allWritten({setSettingsInt(section.get(), "hProxyMode", p.hProxyMode),
                     setSettingsStr(section.get(), "hProxyHost", p.hProxyHost.c_str()),
                     setSettingsInt(section.get(), "hProxyPort", p.hProxyPort),
                     setSettingsStr(section.get(), "hProxyUser", p.hProxyUser.c_str()),
                     setSettingsStr(section.get(), "hProxyPwd", p.hProxyPwd.c_str())});
}
