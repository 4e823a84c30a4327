#include "utils/common/msg_codes.h"

namespace {
struct CodeName {
  int code;
  const char *name;
};
constexpr CodeName kCodeNames[] = {
#define MSG_CODE(name, value) {(value), #name},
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
    {0, nullptr}};
} // namespace

const char *msgCodeText(int code) {
  for (const auto &entry : kCodeNames)
    if (entry.name != nullptr && entry.code == code)
      return entry.name;
  return "unknown";
}
