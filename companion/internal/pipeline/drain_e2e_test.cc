// End to end: a real raid log written progressively into the watched folder, read by the real
// pipeline and drained to the fake service; once without interruption and once with the pipeline's
// process killed at random moments.
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testing/kill.h"
#include "companion/internal/pipeline/drain_testutil.h"
#include "companion/internal/pipeline/pipeline.h"
#include "logs/engine/parquet/testing_reader.h"

namespace pipeline {
namespace {

namespace fs = std::filesystem;
using testing::GrowingLog;
using testing::RealLog;
using testing::Uplink;

constexpr std::string_view kRaid = "toreole_v20_11.0.0_aberrus_2bosses.txt";
constexpr char kKey[] = "20260611-200000-0000cafe";  // the key the child process gives its report too

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The log, or under the sanitizers (where the engine runs many times slower) its first part up to a
// line end: `sanitized_mib` MiB.
std::optional<std::string> Raid(int64_t sanitized_mib) {
  auto text = RealLog(kRaid);
  if (!text) return std::nullopt;
  if (!kSanitized || int64_t(text->size()) <= (sanitized_mib << 20)) return text;
  const size_t cut = text->find('\n', size_t(sanitized_mib << 20));
  return text->substr(0, cut == std::string::npos ? text->size() : cut + 1);
}

// Ticks and drains until the pipeline has taken in the whole log, then ends the stretch and drains
// until the queue is empty.
void Finish(Uplink& u, const GrowingLog& log) {
  for (int i = 0; i < 100000; ++i) {
    auto open = u.p->Open();
    if (open && open->StartOffset + open->Offset == log.written() && u.p->Backlog().Events == 0) break;
    auto st = u.Tick();
    ASSERT_TRUE(st) << st.error().message();
    (void)u.Drain();
  }
  u.now = u.now.Add(std::chrono::minutes(16));
  auto st = u.Tick();
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_FALSE(u.p->Open()) << "the report did not complete";
  for (int i = 0; i < 100 && !u.Items().empty(); ++i) ASSERT_TRUE(u.Drain());
  ASSERT_TRUE(u.Items().empty());
}

// What the service holds of report r1, checked against the log.
void ExpectWhole(const Uplink& u, const std::string& text, int64_t fights) {
  ASSERT_EQ(u.site.Reports().size(), 1u);
  std::string joined;
  for (const auto& [key, raw] : u.site.Raws()) {
    ASSERT_EQ(key.first, "r1");
    EXPECT_EQ(key.second, int64_t(joined.size())) << "a gap or an overlap in the raw chunks";
    joined += raw.Data;
  }
  EXPECT_EQ(joined.size(), text.size());
  EXPECT_TRUE(joined == text) << "the raw chunks do not reassemble the log";

  auto held = u.site.Fights();
  ASSERT_EQ(int64_t(held.size()), fights);
  int64_t want = 1;
  for (const auto& [key, bundle] : held) {
    EXPECT_EQ(key.second, want++);
    EXPECT_EQ(bundle.Order, (std::vector<std::string>{"summary", "events", "metrics", "raw_range"}));
    EXPECT_TRUE(nlohmann::json::parse(bundle.Parts.at("summary"), nullptr, false).is_object());
    EXPECT_TRUE(nlohmann::json::parse(bundle.Parts.at("metrics"), nullptr, false).is_array());
    auto range = nlohmann::json::parse(bundle.Parts.at("raw_range"), nullptr, false);
    ASSERT_TRUE(range.is_object());
    const int64_t from = range.value("start_offset", int64_t(-1));
    const int64_t to = range.value("end_offset", int64_t(-1));
    ASSERT_TRUE(from >= 0 && from <= to && to <= int64_t(text.size()));
    EXPECT_EQ(range.value("sha256", ""), base::crypto::Sha256Hex(std::string_view(text).substr(size_t(from), size_t(to - from))));
  }

  const auto reports = u.site.Reports();
  const auto& report = reports.at("r1");
  ASSERT_TRUE(report.Completion);
  EXPECT_EQ(nlohmann::json::parse(*report.Completion).value("final_offset", int64_t(-1)), int64_t(text.size()));
  std::string last;
  for (const auto& r : u.site.Requests()) {
    if (r.Path.starts_with("/v1/reports/r1/") && !r.Path.ends_with("/heartbeat") && !r.Path.ends_with("/live")) {
      last = r.Path;
    }
  }
  EXPECT_EQ(last, "/v1/reports/r1/complete") << "the completion did not come last";
}

// The events documents open in the independent reader, each with as many rows as it claims.
void ExpectReadableEvents(const Uplink& u) {
  if (auto why = logs::engine::parquet::testing::ReaderMissing()) {
    std::cerr << "independent Parquet reader unavailable: " << *why << "\n";
    return;
  }
  std::vector<std::string> docs;
  for (const auto& [key, bundle] : u.site.Fights()) docs.push_back(bundle.Parts.at("events"));
  auto read = logs::engine::parquet::testing::ReadDocuments(docs, "--rows=none");
  ASSERT_EQ(read.size(), docs.size());
  for (const auto& doc : read) EXPECT_GT(doc.value("num_rows", int64_t(0)), 0);
}

Uplink::Extra RaidOptions() {
  Uplink::Extra e;
  e.RawChunk = 1 << 20;
  e.ReadChunk = 1 << 20;
  e.Key = kKey;
  return e;
}

// Writes the log in random pieces of up to 1.5 MiB, with a tick and a drain after each.
void Grow(Uplink& u, GrowingLog& log, std::mt19937& rng) {
  std::uniform_int_distribution<int64_t> piece(1, 3 << 19);
  while (!log.done()) {
    log.Append(piece(rng), u.now);
    auto st = u.Tick();
    ASSERT_TRUE(st) << st.error().message();
    (void)u.Drain();
  }
}

TEST(DrainEndToEnd, RaidLogArrivesWholeAndOnce) {
  auto text = RealLog(kRaid);  // the whole 30 MB: about 10 s under the sanitizers
  if (!text) LW_SKIP_UNLESS_CI("no real logs");
  Uplink u("e2e");
  u.extra = RaidOptions();
  u.Start();
  ASSERT_TRUE(u.Tick());  // the watcher's first look, before the log exists
  GrowingLog log(u.logs / "WoWCombatLog-080324_190000.txt", *text);
  std::mt19937 rng(11);
  ASSERT_NO_FATAL_FAILURE(Grow(u, log, rng));
  ASSERT_NO_FATAL_FAILURE(Finish(u, log));

  auto reports = state::List(u.state_dir);
  ASSERT_TRUE(reports);
  ASSERT_EQ(reports->size(), 1u);
  const state::Report& rep = reports->front();
  EXPECT_TRUE(rep.Closed);
  EXPECT_TRUE(rep.Done);
  EXPECT_EQ(rep.ReportID, "r1");
  EXPECT_GT(rep.Fights, 0);
  ASSERT_NO_FATAL_FAILURE(ExpectWhole(u, *text, rep.Fights));
  for (const auto& [key, bundle] : u.site.Fights()) EXPECT_EQ(bundle.Uploads, 1) << "fight " << key.second;
  for (const auto& [key, raw] : u.site.Raws()) EXPECT_EQ(raw.Uploads, 1) << "raw chunk " << key.second;
  ASSERT_NO_FATAL_FAILURE(ExpectReadableEvents(u));
  RecordProperty("bytes", int64_t(text->size()));
  RecordProperty("fights", rep.Fights);
}

// The same log with the pipeline's process (tailing and draining) killed at 20 random moments while
// the log is being written; the last start finishes in this process. The service ends up holding what
// an uninterrupted run gives it, each item once (a repeat only as "already held").
TEST(DrainEndToEnd, TwentyKillsEndWithTheSameContent) {
  auto text = Raid(3);
  if (!text) LW_SKIP_UNLESS_CI("no real logs");
  Uplink u("e2e-kill");
  u.extra = RaidOptions();
  u.extra.RawChunk = 256 << 10;
  u.extra.ReadChunk = 128 << 10;
  GrowingLog log(u.logs / "WoWCombatLog-080324_190000.txt", *text);

  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 10000 && !fs::exists(u.root / "polled"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::mt19937 rng(3);
    while (!log.done() && !stop) {
      log.Append(int64_t(rng() % (96 << 10)) + 1, base::Now());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  std::mt19937 rng(17);
  for (int i = 0; i < 20; ++i) {
    const auto run_for = std::chrono::microseconds(i == 0 ? 200000 : 20000 + rng() % 200000);
    auto res = base::testing::RunAndKill({LW_DRAIN_CHILD, u.logs.string(), u.queue_dir.string(),
                                          u.state_dir.string(), u.site.URL(), std::to_string(u.extra.RawChunk),
                                          std::to_string(u.extra.ReadChunk)},
                                         run_for);
    ASSERT_TRUE(res) << res.error().message();
  }
  stop = true;
  writer.join();
  const int64_t uploaded_by_children = int64_t(u.site.Requests().size());
  EXPECT_GT(uploaded_by_children, 0) << "the killed processes never reached the service";

  // The last start: catches up with the log, ends the stretch, drains.
  u.now = base::Now();
  u.Start();
  ASSERT_TRUE(u.p->Open()) << "nothing to resume after the kills";
  std::mt19937 more(23);
  ASSERT_NO_FATAL_FAILURE(Grow(u, log, more));
  ASSERT_NO_FATAL_FAILURE(Finish(u, log));
  auto rep = u.Load(kKey);
  EXPECT_TRUE(rep.Done);
  ASSERT_NO_FATAL_FAILURE(ExpectWhole(u, *text, rep.Fights));
  for (const auto& [key, raw] : u.site.Raws()) {
    EXPECT_EQ(raw.Compressed.empty(), false) << key.second;
  }

  // An uninterrupted run gives the service the same fights, part for part.
  Uplink ref("e2e-kill-reference");
  ref.extra = u.extra;
  ref.Start();
  ASSERT_TRUE(ref.Tick());
  GrowingLog again(ref.logs / "WoWCombatLog-080324_190000.txt", *text);
  std::mt19937 rng2(29);
  ASSERT_NO_FATAL_FAILURE(Grow(ref, again, rng2));
  ASSERT_NO_FATAL_FAILURE(Finish(ref, again));
  auto got = u.site.Fights();
  auto want = ref.site.Fights();
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [key, bundle] : want) {
    ASSERT_TRUE(got.contains(key)) << "fight " << key.second << " is missing";
    // A session restored from its saved state sums the fight open at the save exactly as an uninterrupted
    // one does, so every part of every bundle is the same.
    for (const char* part : {"summary", "events", "metrics", "raw_range"}) {
      EXPECT_TRUE(got.at(key).Parts.at(part) == bundle.Parts.at(part)) << "fight " << key.second << " differs in " << part;
    }
  }
  EXPECT_EQ(u.site.Reports().at("r1").Completion, ref.site.Reports().at("r1").Completion);
  RecordProperty("bytes", int64_t(text->size()));
}

}  // namespace
}  // namespace pipeline
