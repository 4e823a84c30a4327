// connector/connector_settings.cpp — the connector's settings store, the
// configuration load and reload, the start-up file check and the
// initial-configuration log.
#include "connector/connector_settings.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "connector/connect_groups.h"
#include "connector/connector_log.h"
#include "connector/exit_path.h"
#include "connector/settings_hooks.h"
#include "utils/common/config_file.h"
#include "utils/common/config_runtime_hooks.h"
#include "utils/common/error_log.h"
#include "utils/common/msg_codes.h"
#include "utils/common/settings.h"
#include "utils/common/sharedtls.h"

namespace {

constexpr char kConnectorSection[] = "Connector_mg";
constexpr char kProcessorSection[] = "Processor_mg";
constexpr int kReadAccessFlags = 25;
constexpr int kWriteAccessFlags = 31;
// One byte more than the longest text, so a text of kSettingTextMax characters still ends in a
// terminator.
constexpr size_t kTextStoreSize = kSettingTextMax + 1;
// The cipher list that setDefaultConnectorSettings restores.
constexpr char kStartCipherList[] = "AES256-SHA:AES128-SHA:DES-CBC3-SHA";

// One text setting: unset, or at most 512 characters.
struct TextSetting {
  bool set = false;
  char text[kTextStoreSize] = {};
};

// The integer settings, one relaxed atomic each: any thread reads them while a
// reload may replace them.
struct IntSettings {
// Each entry of the int-setting list becomes an atomic that already holds its default value,
// before setDefaultConnectorSettings runs.
#define CONNECTOR_INT_FIELD(Name, key, def, kind, after) std::atomic<int> Name{def};
  CONNECTOR_INT_SETTINGS(CONNECTOR_INT_FIELD)
#undef CONNECTOR_INT_FIELD
  std::atomic<int> connectorType{1};
  std::atomic<int> swapTransportRole{0};
  std::atomic<int> connectToQEV{0};
  std::atomic<int> listenForQEV{0};
  std::atomic<int> serialTunnelQEV{0};
  std::atomic<int> sessionId{-1};
};

// One index per text setting, in the list's order; TEXT_SETTING_COUNT gives the size of gTexts.
enum TextSettingId : int {
#define CONNECTOR_TEXT_ID(Name, key) TEXT_##Name,
  CONNECTOR_TEXT_SETTINGS(CONNECTOR_TEXT_ID)
#undef CONNECTOR_TEXT_ID
      TEXT_SETTING_COUNT
};

// constinit makes this table constant-initialised, so getters called while other files run their
// static initialisers see the defaults and not zeros.
constinit IntSettings gInts;

// textMutex: guards gTexts. Taken for one copy in or out, nothing else
// inside it.
std::mutex &textMutex() {
  static auto *m = new std::mutex; // never destroyed: detached threads may read at exit
  return *m;
}
constinit TextSetting gTexts[TEXT_SETTING_COUNT] = {};

// The length counts the terminator, so at most length-1 characters are copied and never more than
// kSettingTextMax, stopping early at a NUL. For example, length 4 with "abcdef" stores "abc".
// Length 0 stores an empty text that still counts as set, and a null text makes the setting unset.
void storeText(TextSettingId id, const char *text, size_t length) {
  std::lock_guard lock(textMutex());
  TextSetting &t = gTexts[id];
  // Zeroing first keeps a terminator after the copied bytes and clears what a longer earlier text
  // left behind.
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

// The buffer is cleared even when the text is unset, and snprintf cuts the text to size-1
// characters. The return value tells unset (0) from set (1), so an empty set text can be told
// apart. A null buffer or a size of 0 only asks whether the text is set.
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

// Builds the string while the lock is held, so the result does not change when a reload stores a
// new text later; unset gives nullopt.
std::optional<std::string> loadTextCopy(TextSettingId id) {
  std::lock_guard lock(textMutex());
  const TextSetting &t = gTexts[id];
  if (!t.set)
    return std::nullopt;
  return std::string(t.text);
}

// Hand-overs of the three texts that other modules hold a copy of.
void handOnText(TextSettingId id, const char *text) {
  // Clearing a text (null) is not passed on, so the modules that hold a copy are not told about
  // it.
  if (text == nullptr)
    return;
  // Adds one for the terminator, in the same length convention the setters use.
  size_t length = strnlen(text, kSettingTextMax) + 1;
  switch (id) {
  case TEXT_TransportHost:
    setSSLPeerHost(text, length);
    break;
  case TEXT_ConnectorDataDir:
    setDataDir(text, length);
    // The data directory is also handed on as the IPC control directory.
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

// SETTING_LOW16 keeps the low 16 bits: 70000 (0x11170) becomes 4464 (0x1170). SETTING_PERM keeps
// the low 14 bits, and SETTING_BOOL turns any non-zero value into 1.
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
  // Reached only for a kind outside the enum; the value is passed through as an int.
  return static_cast<int>(value);
}

// Relaxed order: each setting is read on its own, with no ordering against other settings or
// against the texts.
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

// Sets the list's int defaults first, then makes every text unset, then sets the values that are
// not in the lists or are given here explicitly.
void setDefaultConnectorSettings() {
#define CONNECTOR_DEFAULT_INT(Name, key, def, kind, after) set##Name(def);
  CONNECTOR_INT_SETTINGS(CONNECTOR_DEFAULT_INT)
#undef CONNECTOR_DEFAULT_INT
  for (int id = 0; id < TEXT_SETTING_COUNT; ++id)
    storeText(static_cast<TextSettingId>(id), nullptr, 0);
  setConnectorType(1);
  setSwapTransportRole(0);
  setConnectToQEV(0);
  setListenForQEV(0);
  setSerialTunnelQEV(0);
  setSessionId(-1);
  // Debug mode 0 also keeps the log entries with non-negative codes from connector_log from being
  // written.
  setDebugMode(0);
  // sizeof includes the literal's terminator, which matches the length convention of storeText.
  setCipherList(kStartCipherList, sizeof kStartCipherList);
  setCertChainingDepth(9);
  setSSLEngineType("any", sizeof "any");
  setAutoAcceptAllCerts(0);
  setVerifyFlags(0);
}
