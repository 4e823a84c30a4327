// utils/messaging/ipc_messages.cpp — see ipc_messages.h.
#include "utils/messaging/ipc_messages.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "utils/common/error_log.h"
#include "utils/common/identity.h"
#include "utils/common/msg_codes.h"
#include "utils/messaging/stream_ipc_state.h"
#include "utils/messaging/wire_order.h"

namespace {

// The most texts any message carries (IPC_QEV_ACTIVITY).
constexpr size_t kMaxTexts = 12;

// Names of the sending components that the activity and info texts carry.
constexpr char kAgentComponent[] = "Orvanta Unattended Kestil";
constexpr char kServerComponent[] = "Orvanta Dumaren";

// Turns a null text into "" so that strlen, memcpy and the log format never see a null pointer. It
// is used both when building the payload and for the arguments of failure entries.
const char *orEmpty(const char *text) { return text != nullptr ? text : ""; }

} // namespace

// Lays out the payload in one pass: measure every text, work out how far the whole overshoots the
// payload, trim the lengths, then copy. Example with the 1234-byte payload, two ints (8 bytes) and
// texts of 1000 and 300 characters: needed = 8 + 1001 + 301 = 1310 and excess = 76. Only the last
// text is cut, to 224, so 8 + 1001 + 225 = 1234 bytes are used.
int buildIPCMessage(IPCPacketRec &packet, uint32_t type, int32_t param1, int32_t param2,
                    std::span<const int32_t> ints, std::span<const char *const> texts, int *cut) {
  // Cleared first, so a refused layout reports 0 bytes cut.
  if (cut != nullptr)
    *cut = 0;
  // The length stays 0 until the payload is complete. It is set only at the end, from the bytes
  // actually written.
  packet.head = IPCPacketHeadRec{type, 0, param1, param2};
  const size_t intBytes = 4 * ints.size();
  // Every text needs at least its NUL; refuse a layout that cannot hold them.
  if (intBytes + texts.size() > packet.payload.size() || texts.size() > kMaxTexts) {
    // On refusal the head is reset, so the packet carries nothing of this call's type or
    // parameters.
    packet.head = IPCPacketHeadRec{};
    return 0;
  }
  std::span<std::byte> payload(packet.payload);
  // The refusal check above guarantees intBytes fits, so each 4-byte host-order write at offset 4
  // * i lands inside the payload. Its result can therefore be ignored.
  for (size_t i = 0; i < ints.size(); ++i)
    (void)putHost32(payload, 4 * i, static_cast<uint32_t>(ints[i]));

  // Lengths as sent: cut from the last text backwards until the whole fits.
  std::array<size_t, kMaxTexts> lengths{};
  // Starts from the integer bytes, so needed is the total payload size the untrimmed message would
  // take.
  size_t needed = intBytes;
  for (size_t i = 0; i < texts.size(); ++i) {
    // A null text counts as length 0 but still costs its NUL in the next line.
    lengths[i] = std::strlen(orEmpty(texts[i]));
    needed += lengths[i] + 1;
  }
  // The excess is zero when everything fits; then no text is touched.
  size_t excess = needed > payload.size() ? needed - payload.size() : 0;
  // Reports the whole shortfall before trimming, which equals the number of text bytes left out.
  if (cut != nullptr)
    *cut = static_cast<int>(excess);
  // Walks from the last text backwards, emptying each before touching the one before it. Only
  // characters are dropped, never NULs. The earlier check (intBytes plus one byte per text fits)
  // means the loop always ends with excess at 0.
  for (size_t i = texts.size(); i > 0 && excess > 0; --i) {
    size_t drop = std::min(excess, lengths[i - 1]);
    lengths[i - 1] -= drop;
    excess -= drop;
  }
  size_t used = intBytes;
  for (size_t i = 0; i < texts.size(); ++i) {
    // Copies only the trimmed length, so a cut text travels as its prefix followed by its own NUL.
    std::memcpy(payload.data() + used, orEmpty(texts[i]), lengths[i]);
    used += lengths[i];
    payload[used++] = std::byte{0};
  }
  // Never more than the payload size, by the trimming above.
  packet.head.length = static_cast<int32_t>(used);
  return 1;
}

// Builds into a local packet, so nothing of a refused build reaches forwardIPCPacket.
int sendIPCMessage(const char *name, uint32_t type, int32_t param1, int32_t param2,
                   std::span<const int32_t> ints, std::span<const char *const> texts) {
  if (name == nullptr)
    return 0;
  IPCPacketRec packet;
  int cut = 0;
  if (!buildIPCMessage(packet, type, param1, param2, ints, texts, &cut))
    return 0;
  // A cut message is still sent; the cut is only traced, with the byte count from buildIPCMessage.
  if (cut > 0)
    LOG_TRACE(0, MSG_IPC_SEND_ERROR,
              "Stream IPC message type=%u to %s: %d bytes of its texts cut to fit the packet.",
              type, name, cut);
  // Sends the head and the payload bytes; the result of forwardIPCPacket is returned as is.
  return forwardIPCPacket(name, &packet.head, packet.payload.data());
}

// Each sender below: check, send, and on failure one entry with its own
// text under its own name.
#define IPC_SENDER_FAILED(...) logMessage(__func__, MSG_IPC_PROTOCOL_FAILED, __VA_ARGS__)

// Both pointers are required. The value travels twice, as param2 and as the only payload integer,
// while param1 is -1.
int sendIPCMessageNewUser(const char *name, const char *userName, int value) {
  if (name == nullptr || userName == nullptr)
    return 0;
  const int32_t ints[] = {value};
  const char *texts[] = {userName};
  int ok = sendIPCMessage(name, IPC_NEW_USER, -1, value, ints, texts);
  if (!ok)
    IPC_SENDER_FAILED("Could not send new user packet to %s for user %s.", name, userName);
  return ok;
}

int sendIPCMessageConnCount(const char *name, int newCount, int oldCount) {
  if (name == nullptr)
    return 0;
  const int32_t ints[] = {newCount, oldCount};
  // The counts appear both in the head parameters and in the payload, and the message has no
  // texts.
  int ok = sendIPCMessage(name, IPC_CONN_COUNT, newCount, oldCount, ints, {});
  if (!ok)
    IPC_SENDER_FAILED("Could not send connection count packet to %s with new=%d and old=%d.", name,
                      newCount, oldCount);
  return ok;
}

int sendIPCMessageNewSession(const char *name, const char *interfaceAddress,
                             const char *secondAddress, const char *thirdAddress, int command,
                             int proxy, int third, int fourth) {
  if (name == nullptr)
    return 0;
  // Kept in a variable so the failure entry shows the address actually sent, including the
  // default.
  const char *iface = interfaceAddress != nullptr ? interfaceAddress : "127.0.0.1";
  const int32_t ints[] = {command, proxy, third, fourth};
  const char *texts[] = {iface, secondAddress != nullptr ? secondAddress : "0.0.0.0",
                         thirdAddress != nullptr ? thirdAddress : "0.0.0.0"};
  // The head carries command and proxy; third and fourth appear only in the payload.
  int ok = sendIPCMessage(name, IPC_NEW_SESSION, command, proxy, ints, texts);
  if (!ok)
    IPC_SENDER_FAILED("Could not send new session packet to %s with interface:%s command=%d "
                      "proxy=%d.",
                      name, iface, command, proxy);
  return ok;
}

int sendIPCMessageNewHelpRequest(const char *name, const char *supportUser, const char *secondText,
                                 const char *desktopUser, const char *description,
                                 const char *fifthText, const char *sixthText, int first,
                                 int second, int third, int fourth) {
  if (name == nullptr)
    return 0;
  const int32_t ints[] = {first, second, third, fourth};
  const char *texts[] = {supportUser, secondText, desktopUser, description, fifthText, sixthText};
  // The head carries first and third, not first and second. Null texts among the six travel as
  // empty strings through buildIPCMessage.
  int ok = sendIPCMessage(name, IPC_NEW_HELP_REQUEST, first, third, ints, texts);
  if (!ok)
    IPC_SENDER_FAILED("Could not send help request packet to %s with supportUser:%s "
                      "desktopUser:%s description:%s.",
                      name, orEmpty(supportUser), orEmpty(desktopUser), orEmpty(description));
  return ok;
}

int sendIPCMessageQEVSessionPort(const char *name, const char *interfaceAddress, int port) {
  // Unlike most senders, a null interface address refuses the send instead of sending an empty
  // text.
  if (name == nullptr || interfaceAddress == nullptr)
    return 0;
  const int32_t ints[] = {port};
  const char *texts[] = {interfaceAddress};
  int ok = sendIPCMessage(name, IPC_QEV_SESSION_PORT, port, port, ints, texts);
  if (!ok)
    IPC_SENDER_FAILED("Could not send QEV session port packet to %s for interface %s.", name,
                      interfaceAddress);
  return ok;
}

// The messages without payload: a 16-byte head with param1 = param2 = -1.
// On failure one entry under the named sender: "Could not send <what> packet
// to <name>."
static int sendBareMessage(const char *function, const char *name, uint32_t type,
                           const char *what) {
  if (name == nullptr)
    return 0;
  int ok = sendIPCMessage(name, type, -1, -1, {}, {});
  if (!ok)
    logMessage(function, MSG_IPC_PROTOCOL_FAILED, "Could not send %s packet to %s.", what, name);
  return ok;
}

int sendIPCMessageReloadConfig(const char *name) {
  return sendBareMessage(__func__, name, IPC_RELOAD_CONFIG, "reload configuration");
}

int sendIPCMessageShowHelpDiag(const char *name) {
  return sendBareMessage(__func__, name, IPC_SHOW_HELP_DIAG, "show help dialog");
}

int sendIPCMessageShutdown(const char *name) {
  // The record is touched only after a delivered stop; a failed send leaves the connection and
  // record as they were.
  if (sendBareMessage(__func__, name, IPC_SHUTDOWN, "shutdown") == 0)
    return 0;
  // A daemon told to stop is not reused. Only look the record up: making a
  // new one would connect to the daemon that is just going away.
  TableLock lock("sendIPCMessageShutdown");
  if (DaemonCtrlRec *record = findDaemonCtrlRec(name); record != nullptr) {
    // Disconnect comes before removal, so the socket is let go while the record is still reachable
    // from the table.
    disconnectDaemonCtrlRec(record);
    // The own record stays in the table and is never freed; only its socket is dropped.
    if (record != getOwnDaemonCtrlRec()) {
      removeDaemonCtrlRec(record);
      freeDaemonCtrlRec(record);
    }
  }
  // Returns 1 even when no record of that name was found, since the stop itself was delivered.
  return 1;
}

int sendIPCMessageServiceActivity(const char *name, const char *timeStamp, const char *secondText,
                                  const char *thirdText, const char *fourthText, int activityType,
                                  int commandPort) {
  if (name == nullptr)
    return 0;
  // Zeroed so the buffer is a valid empty string; it is filled only when no time stamp was given.
  char now[32] = {};
  if (timeStamp == nullptr)
    getLocalDateTimeStr(now, sizeof now);
  const int32_t ints[] = {activityType, commandPort};
  const char *texts[] = {timeStamp != nullptr ? timeStamp : now, secondText, thirdText, fourthText};
  int ok = sendIPCMessage(name, IPC_SERVICE_ACTIVITY, activityType, commandPort, ints, texts);
  if (!ok)
    IPC_SENDER_FAILED("Could not send %s activity packet to %s with connCmdPort=%d "
                      "activityType=%d.",
                      kAgentComponent, name, commandPort, activityType);
  return ok;
}

int sendIPCMessageQEVActivity(const char *name, const char *timeStamp,
                              const QEVActivityTexts &moreTexts, int activityType, int second,
                              int third) {
  if (name == nullptr)
    return 0;
  char now[32] = {};
  if (timeStamp == nullptr)
    getLocalDateTimeStr(now, sizeof now);
  const char *stamp = timeStamp != nullptr ? timeStamp : now;
  const int32_t ints[] = {activityType, second, third};
  // Twelve slots, exactly kMaxTexts: the stamp first, then the eleven caller texts in order. Null
  // entries travel as empty strings.
  std::array<const char *, 12> texts{};
  texts[0] = stamp;
  std::copy(moreTexts.begin(), moreTexts.end(), texts.begin() + 1);
  // activityType fills both head parameters; second and third appear only in the payload.
  int ok = sendIPCMessage(name, IPC_QEV_ACTIVITY, activityType, activityType, ints, texts);
  if (!ok)
    IPC_SENDER_FAILED("Could not send %s activity packet to %s with time stamp:%s "
                      "activityType=%d.",
                      kServerComponent, name, stamp, activityType);
  return ok;
}

int sendIPCMessageAgentDBUpdate(const char *name, const char *firstText, const char *secondText,
                                const char *thirdText, int updateType, int session) {
  if (name == nullptr)
    return 0;
  const int32_t ints[] = {updateType, session};
  const char *texts[] = {firstText, secondText, thirdText};
  // The head carries updateType and session; the three texts follow the two payload integers.
  int ok = sendIPCMessage(name, IPC_AGENT_DB_UPDATE, updateType, session, ints, texts);
  if (!ok)
    IPC_SENDER_FAILED("Could not send agent DB update packet to %s with type=%d and session=%d.",
                      name, updateType, session);
  return ok;
}

int sendIPCMessageQEVInfo(const char *name, const char *text, int session) {
  if (name == nullptr)
    return 0;
  const int32_t ints[] = {session};
  const char *texts[] = {text};
  // The session number fills both head parameters and the single payload integer.
  int ok = sendIPCMessage(name, IPC_QEV_INFO, session, session, ints, texts);
  if (!ok)
    IPC_SENDER_FAILED("Could not send %s Info packet to %s with session=%d.", kServerComponent,
                      name, session);
  return ok;
}

int sendIPCMessageRotateErrorLog(const char *name) {
  return sendBareMessage(__func__, name, IPC_ROTATE_ERROR_LOG, "rotate error log");
}

int sendIPCMessageRotateActivityLog(const char *name) {
  return sendBareMessage(__func__, name, IPC_ROTATE_ACTIVITY_LOG, "rotate activity log");
}

int sendIPCMessageResetErrorLog(const char *name) {
  return sendBareMessage(__func__, name, IPC_RESET_ERROR_LOG, "reset error log");
}

int sendIPCMessageGlobalServPort(const char *name, int serviceId, int port,
                                 uint32_t hostInterface) {
  if (name == nullptr)
    return 0;
  // The cast keeps the address's bit pattern, so an address whose top byte is 128 or more travels
  // as a negative int32_t.
  const int32_t ints[] = {serviceId, port, static_cast<int32_t>(hostInterface)};
  int ok = sendIPCMessage(name, IPC_GLOBAL_SERV_PORT, serviceId, port, ints, {});
  if (!ok)
    IPC_SENDER_FAILED("Could not send global service port packet to %s with serviceId=%d "
                      "portNumber=%d hostInterface=%x.",
                      name, serviceId, port, hostInterface);
  return ok;
}

int sendIPCMessageRemoteUserMsg(const char *name, const char *title, const char *text,
                                int commandPort, int kind) {
  // title and text are both required; commandPort fills both head parameters, and kind appears
  // only in the payload.
  if (name == nullptr || title == nullptr || text == nullptr)
    return 0;
  const int32_t ints[] = {commandPort, kind};
  const char *texts[] = {title, text};
  int ok = sendIPCMessage(name, IPC_REMOTE_USER_MSG, commandPort, commandPort, ints, texts);
  if (!ok)
    IPC_SENDER_FAILED("Could not send remote user message packet to %s with title [%s].", name,
                      title);
  return ok;
}

int sendIPCMessageAccessStyle(const char *name, int style) {
  if (name == nullptr)
    return 0;
  const int32_t ints[] = {style};
  int ok = sendIPCMessage(name, IPC_ACCESS_STYLE, style, style, ints, {});
  if (!ok)
    IPC_SENDER_FAILED("Could not send access style packet to %s with style %d.", name, style);
  return ok;
}

int sendIPCMessageDataDump(const char *name, int typeOfData, int destType) {
  if (name == nullptr)
    return 0;
  const int32_t ints[] = {typeOfData, destType};
  // The head carries typeOfData twice; destType is only in the payload.
  int ok = sendIPCMessage(name, IPC_DATA_DUMP, typeOfData, typeOfData, ints, {});
  if (!ok)
    IPC_SENDER_FAILED("Could not send data dump packet to %s with typeOfData=%x, destType=%x.",
                      name, static_cast<unsigned>(typeOfData), static_cast<unsigned>(destType));
  return ok;
}

int sendIPCMessageStartAutomation(const char *name) {
  // Sent with no payload, like the other bare messages: a head with param1 = param2 = -1.
  return sendBareMessage(__func__, name, IPC_START_AUTOMATION, "start automation");
}
