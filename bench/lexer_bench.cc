// The lexer over the largest real log held in memory, beside a plain memchr line split of the same bytes.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "base/testing/testdata.h"
#include "logs/engine/lexer/lexer.h"

namespace {

const std::string& LargestLog() {
  static const std::string text = [] {
    auto logs = base::testing::RealLogs();
    std::filesystem::path best;
    uintmax_t best_size = 0;
    for (const auto& p : logs) {
      std::error_code ec;
      uintmax_t size = std::filesystem::file_size(p, ec);
      if (!ec && size > best_size) best = p, best_size = size;
    }
    return best.empty() ? std::string() : base::testing::ReadFile(best);
  }();
  return text;
}

void BM_MemchrSplit(benchmark::State& state) {
  const std::string& log = LargestLog();
  if (log.empty()) {
    state.SkipWithError("no real logs");
    return;
  }
  for (auto _ : state) {
    const char* p = log.data();
    const char* end = p + log.size();
    int64_t lines = 0;
    while (p < end) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', end - p));
      if (nl == nullptr) nl = end;
      std::string_view line(p, nl - p);
      benchmark::DoNotOptimize(line);
      ++lines;
      p = nl + 1;
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(log.size()));
}
BENCHMARK(BM_MemchrSplit)->Unit(benchmark::kMillisecond);

// The lexer as the session drives it: chunks of a few MiB, every line handed on as an owned Line.
void BM_Lexer(benchmark::State& state) {
  const std::string& log = LargestLog();
  if (log.empty()) {
    state.SkipWithError("no real logs");
    return;
  }
  const size_t chunk = size_t(state.range(0)) << 20;
  for (auto _ : state) {
    logs::engine::lexer::Lexer lx;
    int64_t fields = 0;
    logs::engine::lexer::Handler h = [&](logs::engine::lexer::Line&& line) {
      fields += int64_t(line.Params.size());
      benchmark::DoNotOptimize(line);
      return base::Ok();
    };
    for (size_t off = 0; off < log.size(); off += chunk) {
      auto st = lx.Feed(std::string_view(log).substr(off, chunk), int64_t(off), h);
      if (!st) state.SkipWithError(st.error().message().c_str());
    }
    (void)lx.Flush(h);
    benchmark::DoNotOptimize(fields);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(log.size()));
}
BENCHMARK(BM_Lexer)->Arg(4)->Arg(64)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
