// utils/common/msg_codes.h — every message code of the program in one enum.
//
// Owns: nothing at run time. The codes are listed by area in codes/*.inc, one
// file per module group, each line MSG_CODE(NAME, value). Negative codes are
// errors, zero and positive ones are messages. Ranges: the connector uses
// 1000..1999, the shared runtime and local messaging 10000..10999. Each code from
// -10040 down means one thing, which msg_codes.cpp checks when it compiles
// (codes above it may be shared by design: every mutex failure reports -10028).
#pragma once

enum MsgCode : int {
#define MSG_CODE(name, value) name = (value),
#include "utils/common/codes/cmdpacket.inc"
#include "utils/common/codes/config.inc"
#include "utils/common/codes/discovery.inc"
#include "utils/common/codes/engine.inc"
#include "utils/common/codes/ipc.inc"
#include "utils/common/codes/runtime.inc"
#include "utils/common/codes/startup.inc"
#include "utils/common/codes/tls.inc"
#include "utils/common/codes/transport.inc"
#undef MSG_CODE
};

/// The enum name of a code ("MSG_HOSE_OVERFLOW"), for tests and diagnostics;
/// "unknown" for a code that no area lists. Never returns null.
const char *msgCodeText(int code);
