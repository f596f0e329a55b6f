// Encoding rate of the events document: events per second and bytes per event, over the largest fight
// of the real logs (cut by the segmenter as a session keeps a fight's events).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/testing/testdata.h"
#include "logs/engine/event/event.h"
#include "logs/engine/fight/fight.h"
#include "logs/engine/layout/layout.h"
#include "logs/engine/lexer/lexer.h"
#include "logs/engine/parquet/parquet.h"

namespace {

using logs::engine::event::Event;
namespace fight = logs::engine::fight;
namespace layout = logs::engine::layout;
namespace lexer = logs::engine::lexer;

std::vector<std::vector<Event>> fightsOf(const std::string& bytes) {
  std::vector<lexer::Line> lines;
  lexer::Lexer lx;
  auto keep = [&](lexer::Line&& line) {
    lines.push_back(std::move(line));
    return base::Ok();
  };
  (void)lx.Feed(bytes, 0, keep);
  (void)lx.Flush(keep);
  std::optional<layout::Layout> chosen;
  for (const lexer::Line& line : lines) {
    if (auto header = layout::ParseHeader(line)) {
      chosen = layout::Lookup(*header);
      break;
    }
  }
  if (!chosen) chosen = layout::Infer(std::span(lines).first(std::min<size_t>(lines.size(), 2000)));
  logs::engine::event::Decoder decoder(*chosen, base::Time());
  fight::Segmenter segmenter;
  std::vector<std::vector<Event>> fights;
  std::vector<Event> kept;
  bool open = false;
  for (const lexer::Line& line : lines) {
    Event ev = decoder.Decode(line);
    fight::Fed fed = segmenter.Feed(ev);
    if (fed.Closed && open) fights.push_back(std::move(kept));
    if (fed.Closed || fed.Dropped) {
      kept.clear();
      open = false;
    }
    if (fed.Took == nullptr) continue;
    if (fed.Started) {
      kept.clear();
      open = true;
    }
    if (open) kept.push_back(std::move(ev));
  }
  if (segmenter.Flush(static_cast<int64_t>(bytes.size())) && open) fights.push_back(std::move(kept));
  return fights;
}

const std::vector<Event>& largestFight() {
  static const std::vector<Event> events = [] {
    std::vector<Event> best;
    for (const auto& path : base::testing::RealLogs()) {
      for (auto& f : fightsOf(base::testing::ReadFile(path))) {
        if (f.size() > best.size()) best = std::move(f);
      }
    }
    return best;
  }();
  return events;
}

void BM_MarshalLargestRealFight(benchmark::State& state) {
  const std::vector<Event>& events = largestFight();
  if (events.empty()) {
    state.SkipWithError("no real logs");
    return;
  }
  size_t bytes = 0;
  for (auto _ : state) {
    auto doc = logs::engine::parquet::Marshal(events);
    if (!doc) {
      state.SkipWithError(doc.error().message().c_str());
      return;
    }
    bytes = doc->size();
    benchmark::DoNotOptimize(doc->data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(events.size()));
  state.counters["events"] = static_cast<double>(events.size());
  state.counters["bytes_per_event"] = static_cast<double>(bytes) / static_cast<double>(events.size());
  state.counters["events_per_second"] =
      benchmark::Counter(static_cast<double>(events.size()), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_MarshalLargestRealFight)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
