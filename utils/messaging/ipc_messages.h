// utils/messaging/ipc_messages.h — the message catalogue of stream IPC: one
// sender per message type, all over one bounded writer.
//
// Owns: nothing. Every sender takes the target daemon's name first and
// returns 1 when the packet was delivered (forwardIPCPacket), else 0. A null
// daemon name, or a null text that a message needs, gives 0 and sends
// nothing; other null texts travel as empty strings or as the default the
// sender names. A failed delivery is logged where it failed and once more
// here, with -10017 under the sender's own name.
//
// Payload layout (see stream_ipc.h for the head): the type's integers, 4
// bytes each, then its texts, each with its NUL. Texts that do not fit in the
// 1234 payload bytes are cut from the last text backwards; every text keeps
// its place and its NUL, so a receiver always finds the type's string count.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "utils/messaging/stream_ipc.h"

/// Fills packet with one message: head type, param1, param2 and a payload
/// of ints followed by texts (null texts as ""). Texts are cut to fit as
/// described above. Refuses (0, packet head cleared) more integers than the
/// payload holds; otherwise returns 1. *cut, when given, receives the number
/// of text bytes left out.
int buildIPCMessage(IPCPacketRec &packet, uint32_t type, int32_t param1, int32_t param2,
                    std::span<const int32_t> ints, std::span<const char *const> texts,
                    int *cut = nullptr);

/// Builds the message and forwards it to the named daemon. 1 when sent,
/// else 0; logs nothing itself (the named senders add their own entry).
int sendIPCMessage(const char *name, uint32_t type, int32_t param1, int32_t param2,
                   std::span<const int32_t> ints, std::span<const char *const> texts);

/// The eleven texts that follow the time stamp of IPC_QEV_ACTIVITY.
using QEVActivityTexts = std::array<const char *, 11>;

int sendIPCMessageNewUser(const char *name, const char *userName, int value);
int sendIPCMessageConnCount(const char *name, int newCount, int oldCount);
/// Null addresses default to "127.0.0.1", "0.0.0.0" and "0.0.0.0".
int sendIPCMessageNewSession(const char *name, const char *interfaceAddress,
                             const char *secondAddress, const char *thirdAddress, int command,
                             int proxy, int third, int fourth);
int sendIPCMessageNewHelpRequest(const char *name, const char *supportUser, const char *secondText,
                                 const char *desktopUser, const char *description,
                                 const char *fifthText, const char *sixthText, int first,
                                 int second, int third, int fourth);
/// interfaceAddress is required.
int sendIPCMessageQEVSessionPort(const char *name, const char *interfaceAddress, int port);
int sendIPCMessageReloadConfig(const char *name);
int sendIPCMessageShowHelpDiag(const char *name);
/// After a delivered stop the target's connection is closed and its record
/// dropped (the own record is only disconnected), so the next message to
/// that name connects anew.
int sendIPCMessageShutdown(const char *name);
/// A null time stamp is the local time now ("YYYY-MM-DD hh:mm:ss").
int sendIPCMessageServiceActivity(const char *name, const char *timeStamp, const char *secondText,
                                  const char *thirdText, const char *fourthText, int activityType,
                                  int commandPort);
int sendIPCMessageQEVActivity(const char *name, const char *timeStamp,
                              const QEVActivityTexts &texts, int activityType, int second,
                              int third);
int sendIPCMessageAgentDBUpdate(const char *name, const char *firstText, const char *secondText,
                                const char *thirdText, int updateType, int session);
int sendIPCMessageQEVInfo(const char *name, const char *text, int session);
int sendIPCMessageRotateErrorLog(const char *name);
int sendIPCMessageRotateActivityLog(const char *name);
int sendIPCMessageResetErrorLog(const char *name);
/// hostInterface is an IPv4 address as a number (a.b.c.d = a << 24 | ...).
int sendIPCMessageGlobalServPort(const char *name, int serviceId, int port, uint32_t hostInterface);
/// title and text are required.
int sendIPCMessageRemoteUserMsg(const char *name, const char *title, const char *text,
                                int commandPort, int kind);
int sendIPCMessageAccessStyle(const char *name, int style);
int sendIPCMessageDataDump(const char *name, int typeOfData, int destType);
int sendIPCMessageStartAutomation(const char *name);
