// Rewriting filters on packet-sized regions: the HTML filter with 0, 10 and
// 99 rules on plain text and on tag-dense markup, and the FTP reply rewriter
// on a bulk listing.
#include <benchmark/benchmark.h>
#include <string>
#include <vector>

#include "connector/filters/rewrite_filters.h"
#include "connector/filters/rule_sets.h"

namespace {

constexpr size_t kRegion = 1446;

std::string stream(bool tagDense) {
  std::string text;
  while (text.size() < 256 * 1024)
    text += tagDense ? "<a href=\"h:8081/x\">8081</a><b>t</b><img src=i/>"
                     : "Plain text with a port 8081 now and then, and words. ";
  return text;
}

/// |n| tag and everywhere rules on ports that mostly do not occur. Each rule
/// writes its own text back, so every iteration finds the same hits.
FilterRuleSetRec *rules(int n) {
  std::string from, tags, to;
  for (int i = 0; i < n; ++i) {
    from += (i ? "," : "") + std::to_string(8081 + i);
    tags += (i ? "," : "") + std::string(i % 2 ? "a" : "");
    to += (i ? "," : "") + std::to_string(8081 + i);
  }
  return buildFilterRuleSet(from.c_str(), tags.c_str(), to.c_str());
}

void run(benchmark::State &state, HoseFilterFn filter, VCRec &vc, std::string &text) {
  auto *bytes = reinterpret_cast<std::byte *>(text.data());
  for (auto _ : state) {
    for (size_t at = 0; at < text.size(); at += kRegion) {
      size_t n = std::min(kRegion, text.size() - at);
      filter(bytes + at, n, &vc);
      benchmark::DoNotOptimize(bytes + at);
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void BM_HtmlFilter(benchmark::State &state) {
  std::string text = stream(state.range(1) != 0);
  VCRec vc;
  vc.ruleSet = rules(int(state.range(0)));
  run(state, filterHtmlStream, vc, text);
  freeFilterRuleSet(vc.ruleSet);
}
BENCHMARK(BM_HtmlFilter)->ArgsProduct({{0, 10, 99}, {0, 1}});

void BM_FtpRewrite(benchmark::State &state) {
  std::string text;
  while (text.size() < 256 * 1024)
    text += "-rw-r--r-- 1 ftp ftp 20971520 Dec 12 17:00 big.bin (copy)\r\n";
  TunnelRec tunnel;
  tunnel.serviceTable = std::make_unique<ServiceRec[]>(kServiceTableSize);
  tunnel.serviceCount = kServiceTableSize;
  ServiceRec service;
  service.mode = SERVICE_MODE_LISTEN;
  VCRec vc;
  vc.service = &service;
  vc.tunnel = &tunnel;
  run(state, rewriteFtpPassiveReply, vc, text);
}
BENCHMARK(BM_FtpRewrite);

} // namespace

BENCHMARK_MAIN();
