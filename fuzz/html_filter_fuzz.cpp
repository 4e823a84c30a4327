// Random pages, cut into random regions, through the HTML rewriting filter
// with a rule set of everywhere, tag and self-closing rules: unbalanced
// delimiters, overlong tags, NUL bytes and splits anywhere must never crash
// or hang. All from and to texts are digits, so a changed byte was a digit
// and is one still.
//
// Input: byte 0 seeds the region sizes, the rest is the page.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "connector/filters/rewrite_filters.h"
#include "connector/filters/rule_sets.h"
#include "fuzz/fuzz_quiet_log.h"
#include "fuzz/stream_pieces.h"

namespace {

bool isDigit(std::byte b) { return char(b) >= '0' && char(b) <= '9'; }

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  quietErrorLogForFuzzing();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 100000)
    return 0;
  VCRec vc;
  vc.ruleSet = buildFilterRuleSet("80,443,8081,8082", "a,,img,IMG", "90,543,7071,8082");
  const std::vector<std::byte> input(reinterpret_cast<const std::byte *>(data + 1),
                                     reinterpret_cast<const std::byte *>(data + size));
  std::vector<std::byte> page = input;
  feedInPieces(filterHtmlStream, &vc, page, data[0], 3000);
  for (size_t i = 0; i < page.size(); ++i)
    if (page[i] != input[i] && !(isDigit(page[i]) && isDigit(input[i])))
      std::abort();
  freeFilterRuleSet(vc.ruleSet);
  return 0;
}
