// Save of a report state holding the engine session state of the largest real log (read whole, the
// report still open), and Load of it back.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/testing/testdata.h"
#include "companion/internal/state/state.h"
#include "logs/engine/session/session.h"
#include "logs/engine/units/units.h"

namespace {

namespace fs = std::filesystem;
namespace session = logs::engine::session;

// The folder is LW_BENCH_DIR when that is set and not empty, otherwise the system's temporary
// folder. The process id in the name keeps concurrent runs apart, and anything left under the same
// name is removed first, so each benchmark starts with an empty folder.
fs::path Scratch() {
  const char* env = std::getenv("LW_BENCH_DIR");
  const fs::path dir =
      fs::path(env && *env ? env : fs::temp_directory_path().c_str()) / ("lw-state-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// The report of the largest real log once all of it was read; empty when there are no real logs.
const state::Report& BigReport() {
  // Built once, on the first call. Both benchmarks call this before their loop, so reading and
  // parsing the log is not timed.
  static const state::Report report = [] {
    fs::path best;
    uintmax_t best_size = 0;
    for (const auto& p : base::testing::RealLogs()) {
      std::error_code ec;
      const uintmax_t size = fs::file_size(p, ec);
      // ec is tested first because a failed file_size returns the largest uintmax_t, which would
      // win every comparison.
      if (!ec && size > best_size) best = p, best_size = size;
    }
    state::Report r;
    if (best.empty()) return r;
    const std::string log = base::testing::ReadFile(best);
    session::Options o;
    o.Infer = true;
    o.Base = *base::Time::ParseRFC3339("2024-08-03T12:00:00Z");
    o.Units.ClassBySpec = logs::engine::units::ClassBySpecID();
    session::Session s(o);
    constexpr size_t kChunk = 1 << 20;
    // substr cuts the last piece short: a log of 2.5 MiB is fed at offsets 0, 1 MiB and 2 MiB, the
    // last with 0.5 MiB.
    for (size_t off = 0; off < log.size(); off += kChunk) {
      // An early return leaves Session empty, which the benchmarks test for and skip on.
      if (!s.Feed(std::string_view(log).substr(off, kChunk), int64_t(off))) return r;
    }
    // Taken without calling Close, so the session is saved as still in progress.
    auto st = s.State();
    if (!st) return r;
    r.Key = state::NewKey(base::Now());
    r.LogPath = best.string();
    r.Offset = int64_t(log.size());
    r.RawSent = int64_t(log.size());
    r.Visibility = "public";
    r.StartedAt = base::Now();
    r.LastAppend = base::Now();
    r.EngineVersion = "0.6.5";
    r.Session = std::move(*st);
    return r;
  }();
  return report;
}

void BM_SaveBigReport(benchmark::State& state) {
  const state::Report& r = BigReport();
  if (r.Session.empty()) {
    state.SkipWithError("no real logs");
    return;
  }
  const fs::path dir = Scratch();
  for (auto _ : state) {
    // The folder and key stay the same, so later passes save over the report of the first.
    if (auto s = state::Save(dir, r); !s) {
      state.SkipWithError(s.error().message().c_str());
      break;
    }
  }
  // Passing ec keeps file_size from throwing when a failed save left no file.
  std::error_code ec;
  state.counters["log_bytes"] = double(r.Offset);
  state.counters["session_bytes"] = double(r.Session.size());
  state.counters["file_bytes"] = double(fs::file_size(dir / (r.Key + ".json"), ec));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(r.Session.size()));
  fs::remove_all(dir);
}
BENCHMARK(BM_SaveBigReport)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadBigReport(benchmark::State& state) {
  const state::Report& r = BigReport();
  if (r.Session.empty()) {
    state.SkipWithError("no real logs");
    return;
  }
  const fs::path dir = Scratch();
  (void)state::Save(dir, r);
  for (auto _ : state) {
    auto back = state::Load(dir, r.Key);
    // A failed Save during setup also ends up here, since its result is dropped.
    if (!back || back->Session.size() != r.Session.size()) {
      state.SkipWithError("load failed");
      break;
    }
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(r.Session.size()));
  fs::remove_all(dir);
}
BENCHMARK(BM_LoadBigReport)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
