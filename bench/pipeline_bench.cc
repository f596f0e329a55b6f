// The pipeline's Tick over the largest real log, appended 1 MiB a tick: engine, raw compression,
// hashing, queue writes and saves included. Beside the time of a tick, how long a status reader waits
// for the pipeline's lock while ticks run (Tick holds the lock for its whole run).
#include <fcntl.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/crypto.h"
#include "base/log.h"
#include "base/testing/testdata.h"
#include "companion/internal/client/client.h"
#include "companion/internal/pipeline/pipeline.h"
#include "companion/internal/queue/queue.h"
#include "companion/internal/watch/watch.h"
#include "logs/engine/fight/fight.h"
#include "logs/engine/session/session.h"
#include "logs/engine/summary/summary.h"
#include "logs/engine/units/units.h"

namespace {

namespace fs = std::filesystem;

const std::string& LargestLog() {
  static const std::string text = [] {
    fs::path best;
    uintmax_t best_size = 0;
    for (const auto& p : base::testing::RealLogs()) {
      std::error_code ec;
      uintmax_t size = fs::file_size(p, ec);
      if (!ec && size > best_size) best = p, best_size = size;
    }
    return best.empty() ? std::string() : base::testing::ReadFile(best);
  }();
  return text;
}

void AppendTo(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return;
  while (!bytes.empty()) {
    ssize_t w = ::write(fd, bytes.data(), bytes.size());
    if (w <= 0) break;
    bytes.remove_prefix(size_t(w));
  }
  ::close(fd);
}

// One run: a fresh folder, the log appended 1 MiB before each tick.
struct Run {
  fs::path root;
  std::unique_ptr<client::Client> api;
  std::unique_ptr<pipeline::Pipeline> p;
  base::Time now = base::Now();
  size_t written = 0;

  Run() {
    root = fs::temp_directory_path() / ("lw-pipeline-bench-" + base::crypto::RandomHex(4));
    fs::create_directories(root / "logs");
    fs::create_directories(root / "state");
    api = std::move(*client::Client::New({.BaseURL = "http://127.0.0.1:9"}));
    pipeline::Options o;
    o.StateDir = root / "state";
    o.Client = api.get();
    o.Queue = *queue::Open(root / "queue");
    o.Watch = watch::New({.Dir = root / "logs", .NewReportIdle = std::chrono::minutes(30),
                          .CompleteIdle = std::chrono::minutes(15)});
    o.Config.ReportVisibility = "public";
    o.Log = base::log::Logger();
    p = std::move(*pipeline::Pipeline::New(std::move(o)));
    (void)p->Tick(now);  // the empty folder: the log will be read from its first byte
  }
  ~Run() {
    p.reset();
    fs::remove_all(root);
  }
  bool Append() {
    const std::string& log = LargestLog();
    if (written >= log.size()) return false;
    const size_t n = std::min<size_t>(1 << 20, log.size() - written);
    AppendTo(root / "logs" / "WoWCombatLog.txt", std::string_view(log).substr(written, n));
    written += n;
    return true;
  }
  void Tick() {
    now = now.Add(base::kSecond);
    (void)p->Tick(now);
  }
};

void BM_Tick1MiB(benchmark::State& state) {
  if (LargestLog().empty()) {
    state.SkipWithError("no real logs");
    return;
  }
  auto run = std::make_unique<Run>();
  std::atomic<bool> stop{false};
  std::atomic<int64_t> max_wait{0}, waits{0}, wait_ns{0};
  std::atomic<pipeline::Pipeline*> target{run->p.get()};
  // A status reader: takes the pipeline's lock briefly, every 2 ms, as the window does every 2 s.
  std::thread reader([&] {
    while (!stop) {
      pipeline::Pipeline* p = target.load();
      if (p != nullptr) {
        auto t0 = std::chrono::steady_clock::now();
        (void)p->Backlog();
        int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
        wait_ns += ns;
        ++waits;
        int64_t m = max_wait.load();
        while (ns > m && !max_wait.compare_exchange_weak(m, ns)) {
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  int64_t bytes = 0;
  std::vector<double> ticks;  // the lock is held for the whole of each
  for (auto _ : state) {
    state.PauseTiming();
    if (!run->Append()) {
      target = nullptr;
      run = std::make_unique<Run>();
      target = run->p.get();
      run->Append();
    }
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    run->Tick();
    ticks.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    bytes += 1 << 20;
  }
  stop = true;
  reader.join();
  state.SetBytesProcessed(bytes);
  std::sort(ticks.begin(), ticks.end());
  if (!ticks.empty()) {
    state.counters["hold_p50_ms"] = ticks[ticks.size() / 2];
    state.counters["hold_p90_ms"] = ticks[ticks.size() * 9 / 10];
    state.counters["hold_max_ms"] = ticks.back();
  }
  state.counters["lock_wait_max_ms"] = double(max_wait.load()) / 1e6;
  state.counters["lock_wait_mean_ms"] = waits > 0 ? double(wait_ns.load()) / double(waits.load()) / 1e6 : 0;
}
BENCHMARK(BM_Tick1MiB)->Unit(benchmark::kMillisecond)->Iterations(90)->UseRealTime();

// The engine's share of a tick: the same log fed 1 MiB at a time to a session with the pipeline's
// options (events kept), fights closed and dropped.
void BM_EngineOnly1MiB(benchmark::State& state) {
  const std::string& log = LargestLog();
  if (log.empty()) {
    state.SkipWithError("no real logs");
    return;
  }
  namespace session = logs::engine::session;
  auto make = [] {
    session::Options o;
    o.Base = base::Now();
    o.Infer = true;
    o.KeepEvents = true;
    o.Units.ClassBySpec = logs::engine::units::ClassBySpecID();
    o.Fight = logs::engine::fight::DefaultOptions();
    o.Summary = logs::engine::summary::DefaultOptions();
    o.Summary.Threat = std::make_shared<logs::engine::summary::BaseThreat>();
    o.Summary.SpecNames = &logs::engine::units::SpecNameByID();
    return std::make_unique<session::Session>(o);
  };
  auto s = make();
  size_t at = 0;
  for (auto _ : state) {
    if (at >= log.size()) {
      state.PauseTiming();
      s = make();
      at = 0;
      state.ResumeTiming();
    }
    const size_t n = std::min<size_t>(1 << 20, log.size() - at);
    auto out = s->Feed(std::string_view(log).substr(at, n), int64_t(at));
    benchmark::DoNotOptimize(out);
    at += n;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) << 20);
}
BENCHMARK(BM_EngineOnly1MiB)->Unit(benchmark::kMillisecond)->Iterations(90)->UseRealTime();

// SHA-256 and one Zstandard frame of a 4 MiB raw chunk, the two per-byte costs the pipeline adds.
void BM_RawChunkHashAndFrame(benchmark::State& state) {
  const std::string& log = LargestLog();
  if (log.size() < (4u << 20)) {
    state.SkipWithError("no real logs");
    return;
  }
  std::string_view chunk(log.data(), 4u << 20);
  ZSTD_CCtx* c = ZSTD_createCCtx();
  std::string out(ZSTD_compressBound(chunk.size()), '\0');
  for (auto _ : state) {
    benchmark::DoNotOptimize(client::SHA256(chunk));
    benchmark::DoNotOptimize(ZSTD_compress2(c, out.data(), out.size(), chunk.data(), chunk.size()));
  }
  ZSTD_freeCCtx(c);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(chunk.size()));
}
BENCHMARK(BM_RawChunkHashAndFrame)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
