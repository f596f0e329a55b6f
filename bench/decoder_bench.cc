// Lexer + event decoder over the largest real log held in memory, beside a plain memchr line split of
// the same bytes (the floor any line reader pays), the lexer alone and the decoder alone.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/testing/testdata.h"
#include "logs/engine/event/event.h"
#include "logs/engine/layout/layout.h"
#include "logs/engine/lexer/lexer.h"

namespace {

using namespace logs::engine;

// Reads the biggest log once, on first use, and keeps it for all the benchmarks, so file reading
// stays out of the timed loops. A file whose size cannot be read is passed over; with no logs the
// string is empty and the callers skip.
const std::string& largestLog() {
  static const std::string bytes = [] {
    std::filesystem::path best;
    uintmax_t size = 0;
    for (const auto& p : base::testing::RealLogs()) {
      std::error_code ec;
      uintmax_t s = std::filesystem::file_size(p, ec);
      if (!ec && s > size) {
        size = s;
        best = p;
      }
    }
    return best.empty() ? std::string() : base::testing::ReadFile(best);
  }();
  return bytes;
}

// The layout a session would settle on: the header's, else one inferred from the first lines.
layout::Layout layoutFor(std::string_view bytes) {
  std::vector<lexer::Line> sample;
  std::optional<layout::Layout> found;
  lexer::Lexer lx;
  auto onLine = [&](lexer::Line&& line) -> base::Status {
    // Once a layout is found or 2000 lines are held, the remaining lines of the 4 MiB are let
    // through without being kept.
    if (found || sample.size() >= 2000) return base::Ok();
    if (auto h = layout::ParseHeader(line)) {
      // A header whose layout Lookup does not know falls through and joins the sample like any
      // other line.
      if (auto l = layout::Lookup(*h)) {
        found = *l;
        return base::Ok();
      }
    }
    sample.push_back(std::move(line));
    return base::Ok();
  };
  (void)lx.Feed(bytes.substr(0, std::min<size_t>(bytes.size(), 4 << 20)), 0, onLine);
  return found ? *found : layout::Infer(sample);
}

const base::Time kBase = base::Time::FromUnixNanos(1704067200LL * 1'000'000'000LL);  // 2024-01-01

void BM_MemchrSplit(benchmark::State& state) {
  const std::string& bytes = largestLog();
  if (bytes.empty()) {
    state.SkipWithError("real logs not present");
    return;
  }
  for (auto _ : state) {
    const char* p = bytes.data();
    const char* end = p + bytes.size();
    int64_t lines = 0;
    size_t longest = 0;
    while (p < end) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      // A last line without a newline runs to the end of the buffer; p then lands one past end,
      // which still stops the loop.
      if (nl == nullptr) nl = end;
      longest = std::max(longest, static_cast<size_t>(nl - p));
      ++lines;
      p = nl + 1;
    }
    // Without a visible use of the results the compiler could drop the scan being measured.
    benchmark::DoNotOptimize(lines);
    benchmark::DoNotOptimize(longest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}

void BM_Lexer(benchmark::State& state) {
  const std::string& bytes = largestLog();
  if (bytes.empty()) {
    state.SkipWithError("real logs not present");
    return;
  }
  for (auto _ : state) {
    // Each pass starts again at offset 0, so it gets a new lexer that carries nothing over from
    // the pass before.
    lexer::Lexer lx;
    int64_t fields = 0;
    auto onLine = [&](lexer::Line&& line) -> base::Status {
      fields += static_cast<int64_t>(line.Params.size());
      return base::Ok();
    };
    (void)lx.Feed(bytes, 0, onLine);
    (void)lx.Flush(onLine);
    benchmark::DoNotOptimize(fields);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}

void BM_LexerAndDecoder(benchmark::State& state) {
  const std::string& bytes = largestLog();
  if (bytes.empty()) {
    state.SkipWithError("real logs not present");
    return;
  }
  // Settled before the loop, so reading the header or inferring the layout is not part of the
  // measured time.
  const layout::Layout lay = layoutFor(bytes);
  int64_t errors = 0;
  int64_t lines = 0;
  for (auto _ : state) {
    lexer::Lexer lx;
    event::Decoder dec(lay, kBase);
    // Set back to zero on each pass, so the counters reported after the loop describe one pass
    // over the log and not the sum of all iterations.
    errors = 0;
    lines = 0;
    auto onLine = [&](lexer::Line&& line) -> base::Status {
      event::Event e = dec.Decode(line);
      errors += e.Kind == event::Kind::kParseError;
      ++lines;
      benchmark::DoNotOptimize(e);
      return base::Ok();
    };
    (void)lx.Feed(bytes, 0, onLine);
    (void)lx.Flush(onLine);
  }
  state.counters["lines"] = static_cast<double>(lines);
  state.counters["parse_errors"] = static_cast<double>(errors);
  state.SetLabel(lay.Name);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}

// Decoding only, over lines already cut: the decoder's own share.
void BM_DecoderOnly(benchmark::State& state) {
  const std::string& bytes = largestLog();
  if (bytes.empty()) {
    state.SkipWithError("real logs not present");
    return;
  }
  const layout::Layout lay = layoutFor(bytes);
  std::vector<lexer::Line> lines;
  lexer::Lexer lx;
  auto keep = [&](lexer::Line&& line) -> base::Status {
    // Lexing is done once, ahead of the timed loop. The lines stay in memory for all passes, which
    // works because the loop below hands them to Decode as const references and moves nothing out
    // of them.
    lines.push_back(std::move(line));
    return base::Ok();
  };
  (void)lx.Feed(bytes, 0, keep);
  (void)lx.Flush(keep);
  for (auto _ : state) {
    event::Decoder dec(lay, kBase);
    for (const auto& line : lines) {
      // Each event is built and destroyed inside the loop, so both costs are in the figure, as
      // they are in BM_LexerAndDecoder.
      event::Event e = dec.Decode(line);
      benchmark::DoNotOptimize(e);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}

// Each of the four counts the whole log's bytes per pass, even BM_DecoderOnly, which reads lines
// already cut, so their byte rates can be set side by side.
BENCHMARK(BM_MemchrSplit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lexer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LexerAndDecoder)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecoderOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
