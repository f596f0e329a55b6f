// A whole real log through a Session with events kept, beside a plain memchr line split of the same
// bytes, and the heap a fight holds while it is open against the raw bytes of its lines.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>

#include <benchmark/benchmark.h>

#include "base/testing/testdata.h"
#include "logs/engine/parquet/parquet.h"
#include "logs/engine/session/session.h"
#include "logs/engine/units/units.h"

// Live heap bytes, and their high-water mark since it was last reset, counted by replacing the global
// allocation functions of this program.
namespace {
std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};
}  // namespace

void* operator new(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  const int64_t live = g_live.fetch_add(int64_t(malloc_usable_size(p)), std::memory_order_relaxed) +
                       int64_t(malloc_usable_size(p));
  int64_t peak = g_peak.load(std::memory_order_relaxed);
  while (live > peak && !g_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
  return p;
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  g_live.fetch_sub(int64_t(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }

namespace {

namespace session = logs::engine::session;

const std::string& LargestLog() {
  static const std::string text = [] {
    std::filesystem::path best;
    uintmax_t best_size = 0;
    for (const auto& p : base::testing::RealLogs()) {
      std::error_code ec;
      uintmax_t size = std::filesystem::file_size(p, ec);
      if (!ec && size > best_size) best = p, best_size = size;
    }
    return best.empty() ? std::string() : base::testing::ReadFile(best);
  }();
  return text;
}

session::Options Opts(bool keep = true) {
  session::Options o;
  o.Infer = true;
  o.KeepEvents = keep;
  o.Base = *base::Time::ParseRFC3339("2024-08-03T12:00:00Z");
  o.Units.ClassBySpec = logs::engine::units::ClassBySpecID();
  return o;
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
    while (p < end) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', end - p));
      if (nl == nullptr) nl = end;
      std::string_view line(p, nl - p);
      benchmark::DoNotOptimize(line);
      p = nl + 1;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(log.size()));
}
BENCHMARK(BM_MemchrSplit)->Unit(benchmark::kMillisecond);

void BM_Session(benchmark::State& state) {
  const std::string& log = LargestLog();
  if (log.empty()) {
    state.SkipWithError("no real logs");
    return;
  }
  constexpr size_t kChunk = 4 << 20;
  int64_t fights = 0;
  for (auto _ : state) {
    session::Session s(Opts());
    fights = 0;
    for (size_t off = 0; off < log.size(); off += kChunk) {
      auto out = s.Feed(std::string_view(log).substr(off, kChunk), int64_t(off));
      fights += int64_t(out->Closed.size());
      benchmark::DoNotOptimize(out);
    }
    auto last = s.Close();
    fights += int64_t(last->Closed.size());
  }
  state.counters["fights"] = double(fights);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(log.size()));
}
BENCHMARK(BM_Session)->Unit(benchmark::kMillisecond);

// Fed in small chunks; for each fight, the heap's high-water mark from the call that opened it to the
// call that closed it -- inside the calls, so the closing itself counts -- and, with events kept, while
// the closed fight's events are read into its events document as the report pipeline does, is set
// against the raw bytes of its lines (its byte range), above the heap at the fight's start.
void BM_OpenFightMemory(benchmark::State& state) {
  const std::string& log = LargestLog();
  if (log.empty()) {
    state.SkipWithError("no real logs");
    return;
  }
  constexpr size_t kChunk = 64 << 10;
  double worst = 0, worst_raw = 0, worst_peak = 0;
  for (auto _ : state) {
    session::Session s(Opts(state.range(0) != 0));
    int64_t base_heap = 0, peak = 0;
    bool open = false;
    auto settle = [&](session::Output& out) {
      for (session::Closed& c : out.Closed) {
        if (!c.Events.empty()) {
          auto doc = logs::engine::parquet::Marshal(c.Events);
          benchmark::DoNotOptimize(doc);
        }
        peak = std::max(peak, g_peak.load());
        const double raw = double(c.Fight.EndOffset - c.Fight.StartOffset);
        if (raw > 0 && open) {
          const double ratio = double(peak - base_heap) / raw;
          if (ratio > worst) worst = ratio, worst_raw = raw, worst_peak = double(peak - base_heap);
        }
        open = false;
      }
      // What was handed out is the caller's, not the next fight's.
      out = session::Output{};
    };
    for (size_t off = 0; off < log.size(); off += kChunk) {
      const int64_t before = g_live.load();
      g_peak.store(before);
      auto out = s.Feed(std::string_view(log).substr(off, kChunk), int64_t(off));
      if (open) peak = std::max(peak, g_peak.load());
      const bool closed_here = !out->Closed.empty();
      settle(*out);
      const bool now_open = s.Snapshot().has_value();
      if (now_open && !open) {
        open = true;
        base_heap = closed_here ? g_live.load() : before;
        peak = std::max(base_heap, g_live.load());
      }
    }
    g_peak.store(g_live.load());
    auto last = s.Close();
    if (open) peak = std::max(peak, g_peak.load());
    settle(*last);
  }
  state.counters["worst_ratio"] = worst;
  state.counters["worst_fight_raw_MB"] = worst_raw / 1e6;
  state.counters["worst_fight_heap_MB"] = worst_peak / 1e6;
}
// Arg: 1 keeps the fight's events (as the report pipeline does), 0 does not.
BENCHMARK(BM_OpenFightMemory)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
