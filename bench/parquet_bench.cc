// Encoding rate of the events document: events per second and bytes per event, over the largest fight
// of the real logs, as the session hands it out.
#include <algorithm>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/testing/testdata.h"
#include "logs/engine/event/event.h"
#include "logs/engine/parquet/encoder.h"
#include "logs/engine/parquet/parquet.h"
#include "logs/engine/parquet/row_fields.h"
#include "logs/engine/session/session.h"

namespace {

using logs::engine::event::Event;
namespace session = logs::engine::session;

// Every closed fight's events of one log, read by a session as the report pipeline drives it.
std::vector<std::vector<Event>> fightsOf(const std::string& bytes) {
  session::Options options;
  options.Infer = true;
  options.KeepEvents = true;
  // Stamps without a year take it from the clock the decoder starts from, as a report start gives it.
  options.Base = *base::Time::FromCivil({2024, 1, 1}, 0);
  session::Session s(std::move(options));
  std::vector<std::vector<Event>> fights;
  auto take = [&](session::Output& out) {
    for (session::Closed& c : out.Closed) fights.push_back(std::move(c.Events));
  };
  constexpr size_t kChunk = 4 << 20;
  for (size_t at = 0; at < bytes.size(); at += kChunk) {
    if (auto out = s.Feed(std::string_view(bytes).substr(at, kChunk), static_cast<int64_t>(at))) take(*out);
  }
  if (auto out = s.Close()) take(*out);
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

// The events document's rows (in the fight's order, unsorted) through the encoder, with pages compressed
// on the caller's thread (0) or on the writer's own (1). Wall time is what the second saves.
void BM_EncodeLargestRealFight(benchmark::State& state) {
  namespace internal = logs::engine::parquet::internal;
  const std::vector<Event>& events = largestFight();
  if (events.empty()) {
    state.SkipWithError("no real logs");
    return;
  }
  const auto fields = internal::RowFields();
  internal::WriterOptions options;
  options.compress_aside = state.range(0) != 0;
  constexpr size_t kBatch = 256;
  std::vector<logs::engine::parquet::Row> batch(kBatch);
  std::string doc;
  for (auto _ : state) {
    doc.clear();
    auto w = internal::Writer::Open(
        [&](std::string_view b) {
          doc.append(b);
          return base::Ok();
        },
        internal::SchemaOf(fields), options);
    if (!w) {
      state.SkipWithError(w.error().message().c_str());
      return;
    }
    for (size_t start = 0; start < events.size(); start += kBatch) {
      const size_t n = std::min(kBatch, events.size() - start);
      for (size_t i = 0; i < n; ++i) batch[i] = logs::engine::parquet::RowOf(events[start + i]);
      if (auto s = internal::WriteRows(**w, fields, std::span<const logs::engine::parquet::Row>(batch.data(), n));
          !s) {
        state.SkipWithError(s.error().message().c_str());
        return;
      }
    }
    if (auto s = (*w)->Close(); !s) {
      state.SkipWithError(s.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(doc.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(events.size()));
  state.counters["bytes"] = static_cast<double>(doc.size());
}
BENCHMARK(BM_EncodeLargestRealFight)->ArgName("aside")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
