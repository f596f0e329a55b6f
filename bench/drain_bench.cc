// The drain to the loopback fake service: items per second and bytes per second for raw chunks and for
// fight bundles, beside the site client sending the same bodies straight (no queue, no state) in the
// same run; and how long Status waits while a tick of the largest real log runs.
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

#include "base/context.h"
#include "base/crypto.h"
#include "base/log.h"
#include "base/testing/testdata.h"
#include "companion/internal/client/client.h"
#include "companion/internal/client/fake/fake.h"
#include "companion/internal/pipeline/pipeline.h"
#include "companion/internal/queue/queue.h"
#include "companion/internal/state/state.h"
#include "companion/internal/watch/watch.h"
#include "logs/engine/fight/fight.h"
#include "logs/engine/parquet/parquet.h"
#include "logs/engine/session/session.h"
#include "logs/engine/summary/summary.h"
#include "logs/engine/units/units.h"

namespace {

namespace fs = std::filesystem;
namespace session = logs::engine::session;

// Caps the raw chunks: 16 of 4 MiB cover at most 64 MiB of log. The fight bundles are as many as
// their log yields.
constexpr int kBatch = 16;  // items queued and drained per iteration

// One fake service for the whole process, started on first use and never deleted, so the clients
// of all benchmarks here talk to the same one.
client::fake::Server& Site() {
  static client::fake::Server* site = [] {
    auto* s = new client::fake::Server();
    s->KeepBodies(false);
    return s;
  }();
  return *site;
}

// Used both by the direct benchmarks and by Outbox, so the queued and the straight uploads go
// through clients set up alike.
std::unique_ptr<client::Client> NewClient() {
  auto c = client::Client::New({.BaseURL = Site().URL(),
                                .Token = [] { return std::string("lwd_bench"); },
                                .Log = base::log::Logger()});
  return std::move(*c);
}

// Empty when there is no folder of real logs; Chunks then yields nothing and the benchmarks skip.
const std::string& RaidLog() {
  static const std::string text = [] {
    auto dir = base::testing::RealLogsDir();
    return dir ? base::testing::ReadFile(*dir / "toreole_v20_11.0.0_aberrus_2bosses.txt") : std::string();
  }();
  return text;
}

std::string Frame(std::string_view data) {
  // ZSTD_compressBound is the largest size the frame can reach, so one allocation is enough and
  // the string is cut to the real length afterwards. A compression error gives an empty string.
  std::string out(ZSTD_compressBound(data.size()), '\0');
  size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), ZSTD_CLEVEL_DEFAULT);
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}

// 4 MiB raw chunks of the raid log, compressed as the pipeline does.
struct Chunk {
  int64_t Offset;
  // Taken over the uncompressed bytes, while Body holds the compressed frame.
  std::string SHA256;
  std::string Body;
  int64_t Raw;
};
const std::vector<Chunk>& Chunks() {
  static const std::vector<Chunk> chunks = [] {
    std::vector<Chunk> out;
    const std::string& log = RaidLog();
    constexpr size_t kChunk = 4u << 20;
    // Only whole chunks are taken and a shorter tail is left out: a 10 MiB log gives two chunks,
    // at offsets 0 and 4194304.
    for (size_t at = 0; at + kChunk <= log.size() && out.size() < kBatch; at += kChunk) {
      std::string_view c(log.data() + at, kChunk);
      out.push_back({int64_t(at), base::crypto::Sha256Hex(c), Frame(c), int64_t(kChunk)});
    }
    return out;
  }();
  return chunks;
}

// The fight bundles of a real log, built as the pipeline builds them.
struct Fight {
  int64_t Index;
  client::FightBundle::Encoded Bundle;
};
// Runs one session over the whole log and keeps the encoded bundles for both fight benchmarks. If
// feeding or closing fails the list is empty; a fight that cannot be marshalled or encoded is just
// left out.
const std::vector<Fight>& Fights() {
  static const std::vector<Fight> fights = [] {
    std::vector<Fight> out;
    auto dir = base::testing::RealLogsDir();
    if (!dir) return out;
    const std::string log = base::testing::ReadFile(*dir / "mutemule_v4_malygos_encounter.txt");
    session::Options o;
    o.Infer = true;
    // The events of each closed fight are marshalled to Parquet below, so the session has to hold
    // on to them.
    o.KeepEvents = true;
    o.Fight = logs::engine::fight::DefaultOptions();
    o.Summary = logs::engine::summary::DefaultOptions();
    o.Summary.Threat = std::make_shared<logs::engine::summary::BaseThreat>();
    o.Summary.SpecNames = &logs::engine::units::SpecNameByID();
    o.Units.ClassBySpec = logs::engine::units::ClassBySpecID();
    session::Session s(o);
    auto fed = s.Feed(log, 0);
    auto closed = s.Close();
    if (!fed || !closed) return out;
    // Fights can come out of Feed and out of Close, so the two lists are joined, Feed's first.
    std::vector<session::Closed> all = std::move(fed->Closed);
    for (auto& c : closed->Closed) all.push_back(std::move(c));
    for (const session::Closed& c : all) {
      auto events = logs::engine::parquet::Marshal(c.Events);
      if (!events) continue;
      client::FightBundle b{.Summary = c.Summary.JSON,
                            .Events = std::move(*events),
                            .Metrics = client::MetricsRowsOf(c.Fight, c.Summary),
                            .Raw = {.StartOffset = c.Fight.StartOffset, .EndOffset = c.Fight.EndOffset}};
      auto enc = b.Encode();
      if (enc) out.push_back({c.Fight.Index, std::move(*enc)});
    }
    return out;
  }();
  return fights;
}

// A queue and a state folder holding one report that the service knows.
struct Outbox {
  fs::path root;
  // The pipeline holds a bare pointer to this client. Members are destroyed in reverse order, so
  // api has to stay declared before p to outlive it.
  std::unique_ptr<client::Client> api;
  std::optional<queue::Queue> q;
  std::unique_ptr<pipeline::Pipeline> p;
  // Ties the queued items to the saved state: each item carries it as ReportKey, and the state
  // records it beside the ID the service gave.
  std::string key = "20240501-181531-0000beef";

  Outbox() {
    // The process ID keeps two running benchmarks apart. Within one process the path is the same
    // every time, so leftovers are removed first and only one Outbox may exist at a time.
    root = fs::temp_directory_path() / ("lw-drain-bench-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "logs");
    fs::create_directories(root / "state");
    api = NewClient();
    // The report is made at the service first and its ID saved under key, so the pipeline, created
    // last over the same folders, has a report to send the items to.
    auto rep = api->CreateReport(base::Context(), {.Visibility = "public"});
    state::Report r{.Key = key, .ReportID = rep ? rep->ID : "", .Visibility = "public", .Closed = true};
    (void)state::Save(root / "state", r);
    q = *queue::Open(root / "queue");
    pipeline::Options o;
    o.StateDir = root / "state";
    o.Client = api.get();
    o.Queue = *q;
    // This folder stays empty in the drain benchmarks; only BM_StatusDuringTick writes a log into
    // it.
    o.Watch = watch::New({.Dir = root / "logs", .NewReportIdle = std::chrono::minutes(30),
                          .CompleteIdle = std::chrono::minutes(15)});
    o.Log = base::log::Logger();
    p = std::move(*pipeline::Pipeline::New(std::move(o)));
  }
  ~Outbox() {
    // The pipeline is closed while its queue and state folders still exist; removing them first
    // would take the files from under it.
    p->Close();
    fs::remove_all(root);
  }
};

void BM_DrainRawChunks(benchmark::State& state) {
  const auto& chunks = Chunks();
  if (chunks.empty()) {
    state.SkipWithError("no real logs");
    return;
  }
  Outbox box;
  int64_t wire = 0, raw = 0, items = 0;
  for (auto _ : state) {
    // The queue is filled with the timer stopped, so the drain alone is measured. The same chunks,
    // with the same offsets and hashes, go in again on each iteration.
    state.PauseTiming();
    for (const Chunk& c : chunks) {
      (void)box.q->Enqueue(c.Body, queue::Item{.Kind = queue::kRaw, .ReportKey = box.key, .Offset = c.Offset,
                                                .SHA256 = c.SHA256});
    }
    state.ResumeTiming();
    if (auto st = box.p->Drain(base::Context()); !st) state.SkipWithError(st.error().message().c_str());
    // wire adds up compressed bytes and raw the log bytes behind them; a full set of 16 chunks
    // adds 67108864 to raw.
    for (const Chunk& c : chunks) wire += int64_t(c.Body.size()), raw += c.Raw, ++items;
  }
  state.SetItemsProcessed(items);
  state.SetBytesProcessed(wire);
  // kIsRate divides the total by the elapsed time, which gives millions of log bytes per second
  // beside the compressed rate set above.
  state.counters["log_MB/s"] = benchmark::Counter(double(raw) / 1e6, benchmark::Counter::kIsRate);
}
// Wall time is what counts here: while the drain waits for the service, the CPU time of this
// thread hardly moves.
BENCHMARK(BM_DrainRawChunks)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The same chunks sent by the client itself, one after another.
void BM_ClientPutRaw(benchmark::State& state) {
  const auto& chunks = Chunks();
  if (chunks.empty()) {
    state.SkipWithError("no real logs");
    return;
  }
  auto c = NewClient();
  auto rep = c->CreateReport(base::Context(), {.Visibility = "public"});
  if (!rep) {
    state.SkipWithError(rep.error().message().c_str());
    return;
  }
  int64_t wire = 0, raw = 0, items = 0;
  for (auto _ : state) {
    // Same chunks, same order and same counters as BM_DrainRawChunks, so the gap between the two
    // rates is what the queue and the state cost.
    for (const Chunk& ch : chunks) {
      auto r = c->PutRaw(base::Context(), rep->ID, ch.Offset, ch.SHA256, ch.Body);
      if (!r) state.SkipWithError(r.error().message().c_str());
      wire += int64_t(ch.Body.size()), raw += ch.Raw, ++items;
    }
  }
  state.SetItemsProcessed(items);
  state.SetBytesProcessed(wire);
  state.counters["log_MB/s"] = benchmark::Counter(double(raw) / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ClientPutRaw)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_DrainFightBundles(benchmark::State& state) {
  // The first call parses a log and encodes its fights, which is finished before the timed loop
  // starts.
  const auto& fights = Fights();
  if (fights.empty()) {
    state.SkipWithError("no real logs");
    return;
  }
  Outbox box;
  int64_t wire = 0, items = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (const Fight& f : fights) {
      (void)box.q->Enqueue(f.Bundle.Bytes, queue::Item{.Kind = queue::kFight, .ReportKey = box.key,
                                                       .FightIndex = int(f.Index), .ContentType = f.Bundle.ContentType});
    }
    state.ResumeTiming();
    if (auto st = box.p->Drain(base::Context()); !st) state.SkipWithError(st.error().message().c_str());
    // Only encoded bytes are counted: a bundle carries data worked out from the log, not a stretch
    // of the log, so there is no log rate to give.
    for (const Fight& f : fights) wire += int64_t(f.Bundle.Bytes.size()), ++items;
  }
  state.SetItemsProcessed(items);
  state.SetBytesProcessed(wire);
}
BENCHMARK(BM_DrainFightBundles)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_ClientPutFight(benchmark::State& state) {
  const auto& fights = Fights();
  if (fights.empty()) {
    state.SkipWithError("no real logs");
    return;
  }
  auto c = NewClient();
  auto rep = c->CreateReport(base::Context(), {.Visibility = "public"});
  if (!rep) {
    state.SkipWithError(rep.error().message().c_str());
    return;
  }
  int64_t wire = 0, items = 0;
  for (auto _ : state) {
    // Sends the bundles BM_DrainFightBundles queues, each under its own index, and repeats them
    // for the same report on later iterations.
    for (const Fight& f : fights) {
      auto r = c->PutFight(base::Context(), rep->ID, f.Index, f.Bundle.ContentType, f.Bundle.Bytes);
      if (!r) state.SkipWithError(r.error().message().c_str());
      wire += int64_t(f.Bundle.Bytes.size()), ++items;
    }
  }
  state.SetItemsProcessed(items);
  state.SetBytesProcessed(wire);
}
BENCHMARK(BM_ClientPutFight)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Status read over and over from another task while the pipeline ticks through the raid log, 1 MiB a
// tick: the longest and the mean time one Status call took.
void BM_StatusDuringTick(benchmark::State& state) {
  const std::string& log = RaidLog();
  if (log.empty()) {
    state.SkipWithError("no real logs");
    return;
  }
  // The reader thread alone writes worst, total and calls, and they are read here only after the
  // join, so plain doubles are enough. ticks and tick_ms belong to this thread.
  double worst = 0, total = 0, calls = 0, ticks = 0, tick_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Outbox box;
    // The first tick runs while the log folder is still empty, so the file written below appears
    // to a pipeline that is already running.
    base::Time now = base::Now();
    (void)box.p->Tick(now);
    const fs::path file = box.root / "logs" / "WoWCombatLog-080324_190000.txt";
    std::atomic<bool> done{false};
    std::thread reader([&] {
      // Status is called back to back without a pause, so that calls fall into all stages of a
      // tick and the longest wait has a chance to show.
      while (!done.load()) {
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(box.p->Status());
        const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
        worst = std::max(worst, us);
        total += us;
        calls += 1;
      }
    });
    state.ResumeTiming();
    // Appends one part, closes the file and ticks, as if the log were growing. The last part may
    // be shorter: 2.5 MiB gives three rounds, of 1, 1 and 0.5 MiB.
    for (size_t at = 0; at < log.size(); at += 1u << 20) {
      int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      std::string_view part = std::string_view(log).substr(at, 1u << 20);
      while (!part.empty()) {
        // write may take fewer bytes than offered, so the loop goes on with the rest; a result of
        // zero or less ends this part.
        ssize_t w = ::write(fd, part.data(), part.size());
        if (w <= 0) break;
        part.remove_prefix(size_t(w));
      }
      ::close(fd);
      // The pipeline's time is moved by hand, one second a part, so the idle limits of 15 and 30
      // minutes are measured against the number of parts and not the speed of the loop.
      now = now.Add(base::kSecond);
      const auto t0 = std::chrono::steady_clock::now();
      (void)box.p->Tick(now);
      tick_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      ticks += 1;
    }
    state.PauseTiming();
    // The reader uses box.p and writes the totals, so it has to be joined before box is destroyed
    // and before the counters are worked out.
    done = true;
    reader.join();
    state.ResumeTiming();
  }
  // worst is in microseconds, so 2500 is shown as 2.5 ms; the mean below stays in microseconds.
  state.counters["status_max_ms"] = worst / 1000;
  state.counters["status_mean_us"] = calls > 0 ? total / calls : 0;
  state.counters["status_calls"] = calls;
  state.counters["tick_mean_ms"] = ticks > 0 ? tick_ms / ticks : 0;
}
// Fixed at one iteration, since a single pass already replays the whole raid log and gives many
// Status calls.
BENCHMARK(BM_StatusDuringTick)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
