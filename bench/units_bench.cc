// The unit registry and the fight segmenter over the decoded events of the largest real log (or of a
// synthetic log when the real ones are absent): events per second for Observe and for Feed.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/testing/testdata.h"
#include "logs/engine/event/event.h"
#include "logs/engine/fight/fight.h"
#include "logs/engine/layout/layout.h"
#include "logs/engine/lexer/lexer.h"
#include "logs/engine/units/units.h"

namespace {

using namespace logs::engine;

// Decodes a whole log when its layout is not known at the start. Lines wait in `sample` until a
// recognised header, 2000 waiting lines or the end of the input settles the layout; the events
// come out in the order of the lines.
std::vector<event::Event> decodeBytes(std::string_view bytes) {
  std::vector<event::Event> events;
  std::optional<event::Decoder> dec;
  std::vector<lexer::Line> sample;
  const base::Time base = base::Time::FromUnixNanos(1704067200LL * 1'000'000'000LL);
  // Creates the decoder, then decodes the waiting lines before any later one. Clearing the sample
  // keeps them from being decoded twice.
  auto settle = [&](const layout::Layout& l) {
    dec.emplace(l, base);
    for (const auto& s : sample) events.push_back(dec->Decode(s));
    sample.clear();
  };
  lexer::Lexer lx;
  auto onLine = [&](lexer::Line&& line) -> base::Status {
    // The first layout settled holds to the end: later headers are decoded as ordinary lines.
    if (dec) {
      events.push_back(dec->Decode(line));
      return base::Ok();
    }
    // A header whose layout is not found falls through and waits in the sample like any other
    // line. One that is found was never put there, so it is decoded here, after the lines before
    // it.
    if (auto h = layout::ParseHeader(line)) {
      if (auto l = layout::Lookup(*h)) {
        settle(*l);
        events.push_back(dec->Decode(line));
        return base::Ok();
      }
    }
    sample.push_back(std::move(line));
    // The current line is already in the sample, so settle decodes it as well.
    if (sample.size() == 2000) settle(layout::Infer(sample));
    return base::Ok();
  };
  (void)lx.Feed(bytes, 0, onLine);
  (void)lx.Flush(onLine);
  // Reached when the input has fewer than 2000 lines and no recognised header, an empty input
  // included.
  if (!dec) settle(layout::Infer(sample));
  return events;
}

std::string syntheticLog() {
  std::string out = "1/2/2024 20:00:00.000-0  COMBAT_LOG_VERSION,22,ADVANCED_LOG_ENABLED,1,BUILD_VERSION,11.0.5,PROJECT_ID,1\n";
  for (int i = 0; i < 100'000; ++i) {
    int sec = i / 50;
    // Player i % 20 and mob 1000 + i % 40 tie each player to two mobs: player 5 meets mobs 1005 (i
    // = 5) and 1025 (i = 25).
    out += "1/2/2024 20:" + std::to_string(10 + sec / 60) + ":" + std::to_string(10 + sec % 50) +
           ".000-0  SWING_DAMAGE,Player-1-" + std::to_string(i % 20) + ",\"P\",0x511,0x0,Creature-0-1-2-3-" +
           std::to_string(1000 + i % 40) + "-A,\"Mob\",0xa48,0x0,Player-1-" + std::to_string(i % 20) +
           ",0000000000000000,100,100,0,0,0,0,0,0,0,1.0,2.0,0,0.0,70,500,400,-1,1,0,0,0,nil,nil,nil\n";
  }
  return out;
}

// Decoded on the first call and then shared by all benchmarks here. Each one calls this before its
// loop, so reading and decoding are not timed.
const std::vector<event::Event>& Events() {
  static const std::vector<event::Event> events = [] {
    auto logs = base::testing::RealLogs();
    if (logs.empty()) return decodeBytes(syntheticLog());
    // The list is not empty at this point, so max_element returns an element that can be
    // dereferenced.
    auto biggest = *std::max_element(logs.begin(), logs.end(), [](const auto& a, const auto& b) {
      return std::filesystem::file_size(a) < std::filesystem::file_size(b);
    });
    return decodeBytes(base::testing::ReadFile(biggest));
  }();
  return events;
}

// A new registry each time, so every iteration meets each unit for the first time again.
void BM_RegistryObserve(benchmark::State& state) {
  const auto& events = Events();
  for (auto _ : state) {
    units::Registry reg(units::Options{units::ClassBySpecID()});
    for (const auto& ev : events) reg.Observe(ev);
    benchmark::DoNotOptimize(reg.Size());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(events.size()));
}
BENCHMARK(BM_RegistryObserve)->Unit(benchmark::kMillisecond);

void BM_SegmenterFeed(benchmark::State& state) {
  const auto& events = Events();
  for (auto _ : state) {
    fight::Segmenter seg;
    int64_t fights = 0;
    for (const auto& ev : events) fights += seg.Feed(ev).Closed ? 1 : 0;
    // Flush closes a fight still open after the last event, which adds one to the count.
    fights += seg.Flush(0) ? 1 : 0;
    benchmark::DoNotOptimize(fights);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(events.size()));
}
BENCHMARK(BM_SegmenterFeed)->Unit(benchmark::kMillisecond);

// The session's per-line path: each event's GUIDs hashed and resolved once (units met again found
// through the registry's recent units) for the segmenter and the registry, and a registry checkpoint
// at every fight start.
void BM_SegmentAndObserve(benchmark::State& state) {
  const auto& events = Events();
  for (auto _ : state) {
    units::Registry reg(units::Options{units::ClassBySpecID()});
    fight::Segmenter seg;
    int64_t fights = 0;
    for (const auto& ev : events) {
      // The keys come from this registry and are passed to both calls below, which then need not
      // work them out again.
      const units::EventKeys keys = reg.Keys(ev);
      fight::Fed fed = seg.Feed(ev, keys);
      // Taken before Observe, so the checkpoint comes ahead of the event that started the fight.
      if (fed.Started) reg.Checkpoint();
      reg.Observe(ev, keys);
      fights += fed.Closed ? 1 : 0;
    }
    benchmark::DoNotOptimize(fights);
    benchmark::DoNotOptimize(reg.Size());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(events.size()));
}
BENCHMARK(BM_SegmentAndObserve)->Unit(benchmark::kMillisecond);

// The registry is filled once, outside the timing; the loop only looks up the owner of each
// event's source. Adding up the sizes makes the result depend on every lookup.
void BM_Owner(benchmark::State& state) {
  const auto& events = Events();
  units::Registry reg;
  for (const auto& ev : events) reg.Observe(ev);
  for (auto _ : state) {
    size_t n = 0;
    for (const auto& ev : events) n += reg.Owner(ev.Source.GUID).size();
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(events.size()));
}
BENCHMARK(BM_Owner)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
