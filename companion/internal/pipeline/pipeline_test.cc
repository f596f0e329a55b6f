// End to end over a growing real log: the real watcher, queue and state folder, a fake clock.
#include "companion/internal/pipeline/pipeline.h"

#include <random>

#include <gtest/gtest.h>

#include "companion/internal/pipeline/testutil.h"
#include "logs/engine/fight/fight.h"
#include "logs/engine/session/session.h"

namespace pipeline {
namespace {

using testing::EndStretch;
using testing::ExpectFights;
using testing::FightsIn;
using testing::Grow;
using testing::LineStartAfter;
using testing::ExpectRaw;
using testing::FinalOffset;
using testing::GrowingLog;
using testing::Merge;
using testing::RealLog;
using testing::Rig;

constexpr std::string_view kV22 = "v22_12.0.5_mythicplus_extract.txt";
constexpr std::string_view kMalygos = "mutemule_v4_malygos_encounter.txt";

struct Case {
  const char* name;
  std::string_view log;
  double start_at;   // 0: the log appears after the first poll; else where the watcher joins it
  bool chosen;       // a logging character chosen in the settings
  const char* layout;
};

class EndToEnd : public ::testing::TestWithParam<Case> {};

TEST_P(EndToEnd, GrowingLogBecomesOneCompleteReport) {
  const Case& c = GetParam();
  auto text = RealLog(c.log);
  if (!text) LW_SKIP_UNLESS_CI("no real logs");
  Rig r(c.name);
  if (c.chosen) r.cfg.LoggingCharacter = character::Character{.Region = "eu", .Ruleset = "normal", .Name = "Chosen"};
  GrowingLog log(r.logs / "WoWCombatLog-061126_222111.txt", *text);
  std::mt19937 rng(7);
  int64_t start = 0;
  if (c.start_at > 0) {
    start = LineStartAfter(*text, c.start_at);
    log.Append(start, r.now);
  }
  r.Start();
  ASSERT_TRUE(r.Tick());  // the watcher's first look: an existing file is joined at its end
  ASSERT_NO_FATAL_FAILURE(Grow(r, log, rng, 3 * r.read_chunk / 2));
  ASSERT_NO_FATAL_FAILURE(EndStretch(r));

  auto reports = r.Reports();
  ASSERT_EQ(reports.size(), 1u);
  const state::Report& rep = reports[0];
  EXPECT_TRUE(rep.Closed);
  EXPECT_TRUE(rep.Session.empty());
  EXPECT_EQ(rep.StartOffset, start);
  EXPECT_EQ(rep.Offset, int64_t(text->size()) - start);
  EXPECT_EQ(rep.RawSent, rep.Offset);
  EXPECT_EQ(rep.Layout, c.layout);
  EXPECT_EQ(rep.Auto, !c.chosen);
  if (c.chosen) {
    EXPECT_TRUE(rep.DetectedName.empty());
    EXPECT_EQ(r.p->LastDetected(), "");
  } else {
    EXPECT_FALSE(rep.DetectedName.empty()) << "no logger detected";
    EXPECT_EQ(r.p->LastDetected(), rep.DetectedName);
  }

  auto m = Merge(r.Items(), rep.Key);
  EXPECT_EQ(m.Repeats, 0);
  ExpectRaw(m, text->substr(size_t(start)), r.raw_chunk);
  ExpectFights(m, size_t(rep.Fights));
  if (start == 0) {
    EXPECT_EQ(rep.Fights, FightsIn(*text));
  }
  EXPECT_GT(rep.Fights, 0);
  ASSERT_TRUE(m.Complete);
  EXPECT_GT(m.CompleteSeq, m.LastOtherSeq) << "the completion is not the report's last item";
  EXPECT_EQ(FinalOffset(m), rep.Offset);
}

INSTANTIATE_TEST_SUITE_P(Logs, EndToEnd,
                         ::testing::Values(Case{"v22_from_zero_detected", kV22, 0, false, ""},
                                           Case{"v22_mid_file_chosen", kV22, 0.4, true, "retail-v22"},
                                           Case{"malygos_from_zero_chosen", kMalygos, 0, true, ""},
                                           Case{"malygos_mid_file_detected", kMalygos, 0.3, false, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// The periodic save comes StateEvery after the last one, not a moment before.
TEST(Pipeline, SavesEveryThirtySeconds) {
  auto text = RealLog(kV22);
  if (!text) LW_SKIP_UNLESS_CI("no real logs");
  Rig r("save-period");
  r.cfg.LoggingCharacter = character::Character{.Region = "eu", .Ruleset = "normal", .Name = "Chosen"};
  GrowingLog log(r.logs / "WoWCombatLog.txt", *text);
  r.Start();
  ASSERT_TRUE(r.Tick());
  const base::Time t0 = r.now;
  log.Append(300, t0);
  ASSERT_TRUE(r.p->Tick(t0));  // the report starts and is saved at t0, before its first bytes
  ASSERT_EQ(r.Reports().size(), 1u);
  EXPECT_EQ(r.Reports()[0].Offset, 0);
  log.Append(200, t0.Add(base::kSecond));
  ASSERT_TRUE(r.p->Tick(t0.Add(base::kSecond)));
  ASSERT_EQ(r.p->Open()->Offset, 500);
  ASSERT_TRUE(r.p->Tick(t0.Add(std::chrono::milliseconds(29900))));
  EXPECT_EQ(r.Reports()[0].Offset, 0) << "saved before 30 s had passed";
  ASSERT_TRUE(r.p->Tick(t0.Add(std::chrono::seconds(30))));
  EXPECT_EQ(r.Reports()[0].Offset, 500) << "not saved at 30 s";
}

// Settings changes reach the next report only; a new watcher is refused while a report is open.
TEST(Pipeline, SettingsAndWatcherWaitForTheNextReport) {
  auto text = RealLog(kV22);
  if (!text) LW_SKIP_UNLESS_CI("no real logs");
  Rig r("settings");
  GrowingLog log(r.logs / "WoWCombatLog.txt", *text);
  r.Start();
  ASSERT_TRUE(r.Tick());
  log.Append(1000, r.now);
  ASSERT_TRUE(r.Tick());
  ASSERT_TRUE(r.p->Open());
  config::Config next = r.cfg;
  next.ReportVisibility = "guild";
  r.p->SetConfig(next);
  EXPECT_FALSE(r.p->SetWatch(r.NewWatcher()));
  log.AppendAll(r.now);
  for (int i = 0; i < 200 && r.p->Open()->Offset < int64_t(text->size()); ++i) ASSERT_TRUE(r.Tick());
  EXPECT_EQ(r.p->Open()->Visibility, "public");
  ASSERT_NO_FATAL_FAILURE(EndStretch(r));
  EXPECT_TRUE(r.p->SetWatch(r.NewWatcher()));
  // The next stretch (new data after the idle end) opens a report with the new visibility.
  GrowingLog again(r.logs / "WoWCombatLog-2.txt", text->substr(0, 5000));
  r.Advance(std::chrono::minutes(1));
  again.AppendAll(r.now);
  ASSERT_TRUE(r.Tick());  // the new watcher joins the newest file at its end
  GrowingLog third(r.logs / "WoWCombatLog-3.txt", text->substr(0, 5000));
  r.Advance(std::chrono::minutes(1));
  third.Append(2000, r.now);
  ASSERT_TRUE(r.Tick());
  auto open = r.p->Open();
  ASSERT_TRUE(open);
  EXPECT_EQ(open->Visibility, "guild");
}

TEST(Pipeline, RefusesMissingParts) {
  Options o;
  auto p = Pipeline::New(std::move(o));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "pipeline: the client, queue and watcher are all required");
}

}  // namespace
}  // namespace pipeline
