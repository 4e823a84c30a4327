// connector/filters/rewrite_filters.cpp — FTP passive replies and HTML port
// rewriting (see rewrite_filters.h).
//
// FTP lines. The stream is cut into lines at CR LF; a line is collected in
// the circuit's work hose until its CR LF arrives, so a reply split across
// regions is still recognised. Only the bytes of the line that lie in the
// region that ends it can be rewritten; the bytes in front of them have gone
// on already:
//
//   region k:    "227 Entering Pass"            (collected)
//   region k+1:  "ive Mode (10,0,0,5,4,1).\r\n"  (collected, examined, rewritable)
//
// A region that ends with a CR has the line examined at once, while its
// bytes are still here to rewrite (a reply line holds no bare CR); an LF at
// the start of the next region then only ends it. The work hose's `amount`
// is the length of the line held; `packetType` holds the flags below.
#include "connector/filters/rewrite_filters.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

#include "connector/base/connector_log.h"
#include "connector/engine/hose.h"
#include "connector/filters/rule_sets.h"
#include "utils/common/msg_codes.h"

namespace {

constexpr uint8_t kLinePendingCR = 1; // the last byte collected was a CR
constexpr uint8_t kLineTooLong = 2;   // the line outgrew the buffer: not examined
constexpr uint8_t kLineExamined = 4;  // examined at its CR; not examined again
constexpr int kFtpControlType = 4;
constexpr int kFtpPort = 21;
constexpr int kHttpPort = 80;

HoseRec &workHose(VCRec &vc, size_t size) {
  if (!vc.htmlWorkHose) {
    vc.htmlWorkHose = std::make_unique<HoseRec>();
    if (initHose(*vc.htmlWorkHose, size, vc.vcNumber) == 0)
      vc.htmlWorkHose->buffer.resize(size);
  }
  return *vc.htmlWorkHose;
}

/// One line whose CR LF has arrived: its collected text (NUL-terminated) and
/// where its bytes lie in the region that ends it.
struct FtpLine {
  const char *text;
  size_t length;
  std::span<std::byte> region;
  size_t partStart;    // first byte of the line in the region
  size_t partEnd;      // its CR (or partStart when the CR came earlier)
  size_t bytesEarlier; // bytes of the line in earlier regions
};

using LineFn = void (*)(VCRec &vc, const FtpLine &line);

void clearLine(HoseRec &work) {
  work.amount = 0;
  work.packetType = 0;
}

void collect(HoseRec &work, const std::byte *bytes, size_t n) {
  if ((work.packetType & kLineTooLong) != 0)
    return;
  if (work.amount + n >= work.buffer.size()) {
    work.packetType |= kLineTooLong;
    return;
  }
  std::memcpy(work.buffer.data() + work.amount, bytes, n);
  work.amount += n;
}

/// Hands the line held (its last |dropTail| bytes excluded) to |fn| when it
/// is a 227 reply that has not been examined yet.
void examine(VCRec &vc, HoseRec &work, const FtpLine &where, size_t dropTail, LineFn fn) {
  if ((work.packetType & (kLineTooLong | kLineExamined)) != 0 || work.amount < 3 + dropTail)
    return;
  size_t length = work.amount - dropTail;
  char saved = char(work.buffer[length]);
  work.buffer[length] = std::byte{0};
  FtpLine line = where;
  line.text = reinterpret_cast<const char *>(work.buffer.data());
  line.length = length;
  if (std::memcmp(line.text, "227", 3) == 0)
    fn(vc, line);
  work.buffer[length] = std::byte(saved);
}

void forEachLine(VCRec &vc, std::span<std::byte> region, LineFn fn) {
  HoseRec &work = workHose(vc, kFtpLineMax + 1);
  size_t p = 0;
  if ((work.packetType & kLinePendingCR) != 0 && !region.empty() && region[0] == std::byte{'\n'}) {
    clearLine(work); // examined when its CR came
    p = 1;
  }
  work.packetType &= uint8_t(~kLinePendingCR);
  while (p < region.size()) {
    size_t rest = region.size() - p;
    const std::byte *cr = findCRLF(region.data() + p, rest);
    size_t take = cr != nullptr ? size_t(cr - (region.data() + p)) : rest;
    size_t earlier = (work.packetType & kLineTooLong) != 0 ? kFtpLineMax : work.amount;
    collect(work, region.data() + p, take);
    if (cr != nullptr) {
      examine(vc, work, {nullptr, 0, region, p, p + take, earlier}, 0, fn);
      clearLine(work);
      p += take + 2;
      continue;
    }
    if (region.back() == std::byte{'\r'}) {
      examine(vc, work, {nullptr, 0, region, p, region.size() - 1, earlier}, 1, fn);
      work.packetType |= kLinePendingCR | kLineExamined;
    }
    return;
  }
}

/// Reads one decimal number of 0..255 (blanks in front allowed, as the
/// reply's writers may pad), advancing |at|.
bool readByteNumber(const char *&at, uint32_t &value) {
  while (*at == ' ' || *at == '\t')
    ++at;
  if (*at == '+')
    ++at;
  if (!std::isdigit(static_cast<unsigned char>(*at)))
    return false;
  value = 0;
  while (std::isdigit(static_cast<unsigned char>(*at))) {
    value = value * 10 + uint32_t(*at - '0');
    if (value > 255)
      return false;
    ++at;
  }
  return true;
}

/// The six numbers of "(h1,h2,h3,h4,p1,p2)" after the line's first '('.
bool parsePassiveAddress(const char *line, uint32_t (&numbers)[6]) {
  const char *at = std::strchr(line, '(');
  if (at == nullptr)
    return false;
  ++at;
  for (int i = 0; i < 6; ++i) {
    if (i > 0 && *at++ != ',')
      return false;
    if (!readByteNumber(at, numbers[i]))
      return false;
  }
  return true;
}

ServiceRec *ftpDataEntry(VCRec &vc) {
  TunnelRec *tunnel = vc.tunnel;
  if (tunnel == nullptr || !tunnel->serviceTable || tunnel->serviceCount <= kFtpDataEntry)
    return nullptr;
  return &tunnel->serviceTable[kFtpDataEntry];
}

void learnPassiveAddress(VCRec &vc, const FtpLine &line) {
  uint32_t n[6];
  ServiceRec *entry = ftpDataEntry(vc);
  if (entry == nullptr || !parsePassiveAddress(line.text, n))
    return;
  entry->ipAddress = n[0] << 24 | n[1] << 16 | n[2] << 8 | n[3];
  entry->port = uint16_t(n[4] << 8 | n[5]);
  CONN_TRACE(3, MSG_TUNNEL_NOTICE, "FTP passive data address %u.%u.%u.%u port %u", n[0], n[1], n[2],
             n[3], unsigned(entry->port));
}

void rewritePassiveAddress(VCRec &vc, const FtpLine &line) {
  // Only a reply that names an address is rewritten, as the host side reads it.
  uint32_t named[6];
  const ServiceRec *entry = ftpDataEntry(vc);
  if (entry == nullptr || !parsePassiveAddress(line.text, named))
    return;
  auto *bytes = reinterpret_cast<char *>(line.region.data());
  const char *begin = bytes + line.partStart;
  const char *end = bytes + line.partEnd;
  const char *open = static_cast<const char *>(std::memchr(begin, '(', size_t(end - begin)));
  const char *close = static_cast<const char *>(std::memchr(begin, ')', size_t(end - begin)));
  if (open == nullptr || close == nullptr || close < open)
    return;
  char text[40];
  uint32_t a = entry->ipAddress;
  int length =
      std::snprintf(text, sizeof text, " (%u,%u,%u,%u,%u,%u)", a >> 24, a >> 16 & 255, a >> 8 & 255,
                    a & 255, unsigned(entry->port >> 8), unsigned(entry->port & 255));
  // The reply code and the blank after it are never overwritten.
  size_t kept = line.bytesEarlier < 4 ? 4 - line.bytesEarlier : 0;
  size_t closeAt = size_t(close - bytes);
  if (closeAt + 1 < size_t(length) || closeAt + 1 - size_t(length) < line.partStart + kept) {
    CONN_TRACE(3, MSG_TUNNEL_NOTICE, "FTP passive reply too short to rewrite: %s", line.text);
    return;
  }
  size_t openAt = size_t(open - bytes);
  if (size_t(length) < closeAt - openAt + 1)
    std::memset(bytes + openAt, ' ', closeAt - openAt + 1);
  std::memcpy(bytes + closeAt + 1 - size_t(length), text, size_t(length));
}

/// Matches the tag rules against the collected tag text (lower-cased): a
/// closing tag ends its rule, an opening tag starts it. Returns the rule of a
/// self-closing tag, which is in force for this tag's own bytes only.
FilterRuleRec *matchTagRules(FilterRuleSetRec &set, const HoseRec &tag) {
  if (set.tagRules.empty())
    return nullptr;
  char local[512];
  std::vector<char> heap;
  char *text = local;
  if (tag.amount > sizeof local - 2) {
    heap.resize(tag.amount + 1);
    text = heap.data();
  }
  for (size_t i = 0; i < tag.amount; ++i)
    text[i] = char(std::tolower(static_cast<unsigned char>(tag.buffer[i])));
  text[tag.amount] = '\0';
  size_t length = std::strlen(text);
  for (FilterRuleRec &rule : set.tagRules) {
    const char *hit = rule.tag[0] != '\0' ? std::strstr(text, rule.tag) : nullptr;
    if (hit == nullptr)
      continue;
    size_t at = size_t(hit - text);
    if (text[0] == '/' && at == 1) {
      rule.active = 0;
      return nullptr;
    }
    if (length > 0 && text[length - 1] == '/' && at == 0) {
      rule.active = 1;
      return &rule;
    }
    if (at == 0) {
      rule.active = 1;
      return nullptr;
    }
  }
  return nullptr;
}

void appendTag(HoseRec &tag, const std::byte *bytes, size_t n) {
  std::memcpy(tag.buffer.data() + tag.amount, bytes, n);
  tag.amount += n;
}

} // namespace

const std::byte *findCRLF(const std::byte *bytes, size_t length) {
  if (bytes == nullptr || length < 2)
    return nullptr;
  const std::byte *end = bytes + length - 1;
  for (const std::byte *at = bytes; at < end; ++at) {
    at = static_cast<const std::byte *>(std::memchr(at, '\r', size_t(end - at)));
    if (at == nullptr)
      return nullptr;
    if (at[1] == std::byte{'\n'})
      return at;
  }
  return nullptr;
}

void filterFtpPassiveReply(std::byte *region, size_t length, void *data) noexcept {
  if (data == nullptr || region == nullptr)
    return;
  forEachLine(*static_cast<VCRec *>(data), {region, length}, learnPassiveAddress);
}

void rewriteFtpPassiveReply(std::byte *region, size_t length, void *data) noexcept {
  if (data == nullptr || region == nullptr)
    return;
  forEachLine(*static_cast<VCRec *>(data), {region, length}, rewritePassiveAddress);
}

void filterHtmlStream(std::byte *region, size_t length, void *data) noexcept {
  auto *vc = static_cast<VCRec *>(data);
  if (vc == nullptr || vc->ruleSet == nullptr || region == nullptr)
    return;
  FilterRuleSetRec &set = *vc->ruleSet;
  HoseRec &tag = workHose(*vc, kHtmlTagMax + 1);
  size_t p = 0;
  while (p < length) {
    size_t i = p;
    while (i < length && region[i] != std::byte{'<'} && region[i] != std::byte{'>'})
      ++i;
    size_t n = i - p;
    if (i == length) {
      doRemapPorts(region + p, n, &set);
      if (set.insideTag == 0) {
        tag.amount = 0;
      } else if (tag.amount + n > kHtmlTagMax) {
        // Too long for a tag: it is plain text after all.
        set.insideTag = 0;
        tag.amount = 0;
      } else {
        appendTag(tag, region + p, n);
      }
      return;
    }
    FilterRuleRec *selfClosing = nullptr;
    if (set.insideTag == 0) {
      if (region[i] == std::byte{'<'}) {
        set.insideTag = 1;
        tag.amount = 0;
      }
    } else if (region[i] == std::byte{'>'}) {
      if (tag.amount + n <= kHtmlTagMax) {
        appendTag(tag, region + p, n);
        selfClosing = matchTagRules(set, tag);
      }
      tag.amount = 0;
      set.insideTag = 0;
    }
    doRemapPorts(region + p, n, &set);
    if (selfClosing != nullptr)
      selfClosing->active = 0;
    p = i + 1;
  }
}

int installFtpFilter(TunnelRec &, int on, VCRec *vc) {
  if (vc == nullptr || vc->service == nullptr)
    return 0;
  bool hostSide = vc->service->mode == SERVICE_MODE_CONNECT;
  HoseRec &hose = hostSide ? vc->inHose : vc->outHose;
  HoseFilterFn filter = hostSide ? filterFtpPassiveReply : rewriteFtpPassiveReply;
  if (on != 0)
    setHoseFilter(hose, filter, vc);
  else if (hose.filter == filter)
    setHoseFilter(hose, nullptr, nullptr);
  return 1;
}

int installHtmlFilter(TunnelRec &, int on, VCRec *vc) {
  if (vc == nullptr || vc->service == nullptr || vc->service->mode == SERVICE_MODE_CONNECT)
    return 0;
  if (on != 0)
    setHoseFilter(vc->outHose, filterHtmlStream, vc);
  else if (vc->outHose.filter == filterHtmlStream)
    setHoseFilter(vc->outHose, nullptr, nullptr);
  return 1;
}

void startRewriteFilters(TunnelRec &tunnel, VCRec &vc) {
  const ServiceRec *service = vc.service;
  if (service == nullptr)
    return;
  if (service->serviceType == kFtpControlType || service->wellKnownPort == kFtpPort)
    installFtpFilter(tunnel, 1, &vc);
  else if (service->ruleSet != nullptr && service->wellKnownPort == kHttpPort &&
           service->mode == SERVICE_MODE_LISTEN)
    installHtmlFilter(tunnel, 1, &vc);
}
