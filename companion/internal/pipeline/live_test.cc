// Live snapshots of the open fight against the fake service, and the status document.
#include <chrono>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "companion/internal/pipeline/drain_testutil.h"
#include "companion/internal/pipeline/pipeline.h"

namespace pipeline {
namespace {

using testing::RealLog;
using testing::Uplink;

// A real log cut inside its first fight, so that a fight is in progress.
void OpenInsideAFight(Uplink& u) {
  // A skip inside this helper returns only from the helper, so each test that calls it checks
  // IsSkipped() before going on.
  auto text = RealLog("v22_12.0.5_mythicplus_extract.txt");
  if (!text) LW_SKIP_UNLESS_CI("no real logs");
  u.cfg.LoggingCharacter = character::Character{.Region = "eu", .Ruleset = "normal", .Name = "Chosen"};
  u.extra.LiveEvery = std::chrono::seconds(5);
  u.Start();
  // This tick runs while the folder is still empty, so the log written next counts as new and is
  // read from its first byte.
  ASSERT_TRUE(u.Tick());
  // The cut falls just past the first newline at or after byte 15000, so the log ends on a whole
  // line: a newline at 15040 gives a cut of 15041.
  const size_t cut = text->find('\n', 15000) + 1;
  pipeline::testing::GrowingLog log(u.logs / "WoWCombatLog-061126_200000.txt", text->substr(0, cut));
  log.AppendAll(u.now);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(u.Tick());
  auto open = u.p->Open();
  ASSERT_TRUE(open);
  // The offset is relative to the report's start, so it equals the cut only if the report began at
  // byte 0 and every byte was fed.
  ASSERT_EQ(open->Offset, int64_t(cut));
}

int LiveSent(const Uplink& u) {
  int n = 0;
  for (const auto& r : u.site.Requests()) {
    if (r.Method == "PUT" && r.Path.ends_with("/live")) ++n;
  }
  return n;
}

TEST(Live, SentOncePerPeriodOnlyForAReportOnTheService) {
  Uplink u("live");
  ASSERT_NO_FATAL_FAILURE(OpenInsideAFight(u));
  if (::testing::Test::IsSkipped()) return;
  // With no report id, Live returns before it sets its clock, so the call after the drain can send
  // at the same time value.
  ASSERT_TRUE(u.p->Live(base::Context(), u.now));
  EXPECT_EQ(LiveSent(u), 0) << "the report is not on the service yet";

  ASSERT_TRUE(u.Drain());
  ASSERT_TRUE(u.p->Live(base::Context(), u.now));
  ASSERT_EQ(LiveSent(u), 1);
  const auto req = u.site.Requests().back();
  EXPECT_TRUE(req.Path.starts_with("/v1/reports/r1/fights/")) << req.Path;
  // With exceptions off, a malformed body parses to a discarded value, which fails the is_object
  // check instead of throwing.
  auto body = nlohmann::json::parse(req.Body, nullptr, false);
  ASSERT_TRUE(body.is_object());
  EXPECT_TRUE(body.contains("summary"));
  EXPECT_TRUE(body["elapsed_ms"].is_number_integer());
  EXPECT_EQ(body["updated_at"], u.now.UTC().RFC3339());

  // 4999 ms is under the 5 s period and sends nothing; the held call leaves the clock alone, so
  // exactly 5 s after the first snapshot the next one goes out.
  ASSERT_TRUE(u.p->Live(base::Context(), u.now.Add(std::chrono::milliseconds(4999))));
  EXPECT_EQ(LiveSent(u), 1);
  ASSERT_TRUE(u.p->Live(base::Context(), u.now.Add(std::chrono::seconds(5))));
  EXPECT_EQ(LiveSent(u), 2);
}

TEST(Live, OnlyARefusalOfTheTokenIsReturned) {
  Uplink u("livefail");
  ASSERT_NO_FATAL_FAILURE(OpenInsideAFight(u));
  if (::testing::Test::IsSkipped()) return;
  ASSERT_TRUE(u.Drain());
  base::Time t = u.now;
  // The live route of the open fight, from a first snapshot that lands.
  ASSERT_TRUE(u.p->Live(base::Context(), t));
  const std::string path = u.site.Requests().back().Path;
  u.site.Script("PUT", path, {.Status = 500}, -1);
  t = t.Add(std::chrono::seconds(5));
  EXPECT_TRUE(u.p->Live(base::Context(), t)) << "a 500 is not returned";
  const int after500 = LiveSent(u);
  // The clock moves before the request is made, so a failed snapshot uses up its period too.
  EXPECT_TRUE(u.p->Live(base::Context(), t.Add(std::chrono::seconds(1)))) << "and not retried before its time";
  EXPECT_EQ(LiveSent(u), after500);
  u.site.ClearScripts();
  u.site.Script("PUT", path, {.Status = 403}, -1);
  t = t.Add(std::chrono::seconds(5));
  base::Status st = u.p->Live(base::Context(), t);
  ASSERT_FALSE(st);
  EXPECT_TRUE(client::Unauthorized(st.error()));
  // Both the 500 and the 403 are logged, because the log line comes before the check for a refused
  // token.
  EXPECT_GE(u.Logged("a live snapshot did not land"), 2u);
}

TEST(Status, EmptyPipelineShowsOnlyTheAlwaysPresentKeys) {
  Uplink u("status");
  u.Start();
  // Comparing the whole text pins the order of the keys as well as the absence of the optional
  // ones.
  EXPECT_EQ(StatusJSON(u.p->Status()), R"({"logging":false,"fights":0,"offset":0,"queued":0,"queued_fights":0})");
}

TEST(Status, OpenReportAndQueue) {
  Uplink u("status-open");
  ASSERT_NO_FATAL_FAILURE(OpenInsideAFight(u));
  if (::testing::Test::IsSkipped()) return;
  ASSERT_TRUE(u.Drain());
  // An item of another report still counts: the totals cover the queue, not just the open report.
  u.EnqueueFight("other", 2);
  Status s = u.p->Status();
  EXPECT_TRUE(s.Logging);
  EXPECT_EQ(s.ReportID, "r1");
  EXPECT_FALSE(s.ReportKey.empty());
  EXPECT_EQ(s.Queued, 1);
  EXPECT_EQ(s.QueuedFights, 1);
  EXPECT_FALSE(s.Held);
  // ordered_json keeps the document's key order, where plain json would sort the keys.
  auto j = nlohmann::ordered_json::parse(StatusJSON(s));
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"logging", "report_key", "report_id", "log_path", "fights", "offset",
                                            "last_append", "queued", "queued_fights"}));
}

}  // namespace
}  // namespace pipeline
