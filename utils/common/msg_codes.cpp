/*
 * Builds a table of code and name pairs from the same area lists that define the enum, closed by
 * an entry whose name is null. msgCodeText scans that table from the start for a matching code.
 * While compiling, a check rejects any two entries that share a value at or below -10040.
 */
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

constexpr int kOwnCodesFrom = -10040;

// Each of the program's own codes is listed once.
constexpr bool ownCodesAreUnique() {
  // Every pair is compared, but only while compiling; the closing entry is skipped through its
  // null name.
  for (const auto &a : kCodeNames)
    for (const auto &b : kCodeNames)
      if (&a != &b && a.name != nullptr && b.name != nullptr && a.code <= kOwnCodesFrom &&
          a.code == b.code)
        return false;
  return true;
}
static_assert(ownCodesAreUnique(), "two message codes of the program's own share a value");
} // namespace

const char *msgCodeText(int code) {
  // For a value shared above -10040, the name listed first in include order is returned.
  for (const auto &entry : kCodeNames)
    if (entry.name != nullptr && entry.code == code)
      return entry.name;
  return "unknown";
}
