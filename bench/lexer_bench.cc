// The lexer over the largest real log held in memory, beside a plain memchr line split of the same bytes.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/testing/testdata.h"
#include "logs/engine/lexer/lexer.h"
#include "logs/engine/lexer/split.h"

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

// The log's non-empty lines, without their line ends.
std::vector<std::string_view> SplitLines(std::string_view log) {
  std::vector<std::string_view> lines;
  for (size_t pos = 0; pos < log.size();) {
    const size_t end = std::min(log.find('\n', pos), log.size());
    size_t n = end - pos;
    if (n > 0 && log[pos + n - 1] == '\r') --n;
    if (n > 0) lines.push_back(log.substr(pos, n));
    pos = end + 1;
  }
  return lines;
}

// ParseLine over every line of the same log, as kept lines are read again when a fight's events are
// written: the lines are held in batches, as the writer holds the events made from them.
void BM_ParseLine(benchmark::State& state) {
  const std::string& log = LargestLog();
  if (log.empty()) {
    state.SkipWithError("no real logs");
    return;
  }
  const std::vector<std::string_view> lines = SplitLines(log);
  const size_t batch = size_t(state.range(0));
  std::vector<logs::engine::lexer::Line> held;
  held.reserve(batch);
  for (auto _ : state) {
    int64_t fields = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
      held.push_back(logs::engine::lexer::ParseLine(lines[i], 0, int64_t(i + 1)));
      fields += int64_t(held.back().Params.size());
      if (held.size() == batch) held.clear();
    }
    held.clear();
    benchmark::DoNotOptimize(fields);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(lines.size()));
}
BENCHMARK(BM_ParseLine)->Arg(1)->Arg(256)->Unit(benchmark::kMillisecond);

// ParseLineInto over the same lines, refilling one Line, as a reader of kept lines that decodes each
// one and lets it go can; the bytes of each line are held in batches, as the events made from them
// hold them.
void BM_ParseLineInto(benchmark::State& state) {
  const std::string& log = LargestLog();
  if (log.empty()) {
    state.SkipWithError("no real logs");
    return;
  }
  const std::vector<std::string_view> lines = SplitLines(log);
  const size_t batch = size_t(state.range(0));
  std::vector<std::shared_ptr<const char[]>> held;
  held.reserve(batch);
  logs::engine::lexer::Line line;
  for (auto _ : state) {
    int64_t fields = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
      logs::engine::lexer::ParseLineInto(lines[i], 0, int64_t(i + 1), &line);
      fields += int64_t(line.Params.size());
      held.push_back(line.storage);
      if (held.size() == batch) held.clear();
    }
    held.clear();
    benchmark::DoNotOptimize(fields);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(lines.size()));
}
BENCHMARK(BM_ParseLineInto)->Arg(1)->Arg(256)->Unit(benchmark::kMillisecond);

// One kernel of the fast splitter alone (0 portable, 1 SSE2, 2 AVX2 where they run), over the lines of
// the same log, already cut, copied and padded as the lexer does it.
void BM_SplitKernel(benchmark::State& state) {
  namespace internal = logs::engine::lexer::internal;
  const std::string& log = LargestLog();
  const auto kernels = internal::Kernels();
  if (log.empty() || size_t(state.range(0)) >= kernels.size()) {
    state.SkipWithError(log.empty() ? "no real logs" : "kernel not run here");
    return;
  }
  struct Cut {
    std::vector<char> bytes;
    size_t rest;
    size_t n;
  };
  std::vector<Cut> lines;
  for (size_t pos = 0; pos < log.size();) {
    size_t end = std::min(log.find('\n', pos), log.size());
    size_t n = end - pos;
    if (n > 0 && log[pos + n - 1] == '\r') --n;
    Cut c{std::vector<char>(internal::PaddedSize(n)), 0, n};
    internal::ZeroPadding(c.bytes.data(), n);
    std::memcpy(c.bytes.data(), log.data() + pos, n);
    c.rest = internal::FindStamp(c.bytes.data(), n).rest_pos;
    if (n > 0) lines.push_back(std::move(c));
    pos = end + 1;
  }
  const internal::Kernel kernel = kernels[size_t(state.range(0))];
  std::vector<std::string_view> fields;
  for (auto _ : state) {
    int64_t taken = 0;
    for (const Cut& c : lines) taken += internal::SplitPlainWith(kernel, c.bytes.data(), c.rest, c.n, &fields);
    benchmark::DoNotOptimize(taken);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(lines.size()));
}
BENCHMARK(BM_SplitKernel)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
