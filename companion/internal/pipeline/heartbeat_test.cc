// The heartbeat task against the fake service. Its waits go through a gate the test opens, so no test
// waits for a heartbeat period; the one test with real periods uses 50 ms.
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "companion/internal/pipeline/drain_testutil.h"
#include "companion/internal/pipeline/pipeline.h"

namespace pipeline {
namespace {

using testing::Gate;
using testing::Uplink;

constexpr auto kPeriod = std::chrono::seconds(60);

bool WaitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// Opens a report with a chosen character (so the drain creates it at once when asked).
void OpenReport(Uplink& u) {
  u.cfg.LoggingCharacter = character::Character{.Region = "eu", .Ruleset = "normal", .Name = "Chosen"};
  u.Start();
  ASSERT_TRUE(u.Tick());
  pipeline::testing::GrowingLog log(u.logs / "WoWCombatLog-061126_222111.txt",
                                    "6/11 20:00:00.000  SPELL_AURA_APPLIED,0000000000000000,nil\n");
  log.AppendAll(u.now);
  ASSERT_TRUE(u.Tick());
  ASSERT_TRUE(u.p->Open()) << "no report opened";
}

struct Beats : ::testing::Test {
  Gate gate;  // outlives the pipeline, whose task waits in it
  Uplink u{"beat"};
  void SetUp() override {
    u.extra.HeartbeatEvery = kPeriod;
    u.extra.Sleep = [this](const base::Context& ctx, base::Duration d) { return gate.Sleep(ctx, d); };
  }
  // Lets the current wait pass and waits until the task waits again (or has ended).
  void Step(size_t waits_before) {
    gate.Allow(1);
    gate.AwaitWaits(waits_before + 1);
  }
  int Sent() const { return u.Count("POST", "/v1/reports/r1/heartbeat"); }
};

TEST_F(Beats, NoBeatBeforeTheReportIsOnTheService) {
  ASSERT_NO_FATAL_FAILURE(OpenReport(u));
  ASSERT_TRUE(gate.AwaitWaits(1));
  for (size_t i = 1; i <= 3; ++i) Step(i);
  EXPECT_EQ(gate.Waits().size(), 4u);
  EXPECT_EQ(u.site.Requests().size(), 0u);
  // Once created, the next period beats.
  ASSERT_TRUE(u.Drain());
  Step(4);
  EXPECT_EQ(Sent(), 1);
  EXPECT_EQ(u.site.Reports().at("r1").Heartbeats, 1);
}

struct RetryAfterCase {
  const char* retry_after;
  base::Duration next;
};

class HeartbeatRetryAfter : public Beats, public ::testing::WithParamInterface<RetryAfterCase> {};

TEST_P(HeartbeatRetryAfter, NextBeatWaitsTheLongerOfPeriodAndDelay) {
  ASSERT_NO_FATAL_FAILURE(OpenReport(u));
  ASSERT_TRUE(u.Drain());
  ASSERT_TRUE(gate.AwaitWaits(1));
  u.site.Script("POST", "/v1/reports/r1/heartbeat", {.Status = 503, .RetryAfter = GetParam().retry_after});
  Step(1);
  Step(2);  // after a success the period is the heartbeat's own again
  auto waits = gate.Waits();
  ASSERT_GE(waits.size(), 3u);
  EXPECT_EQ(waits[0], kPeriod);
  EXPECT_EQ(waits[1], GetParam().next);
  EXPECT_EQ(waits[2], kPeriod);
  EXPECT_EQ(Sent(), 2) << "one attempt per beat, no retries";
}

INSTANTIATE_TEST_SUITE_P(Heartbeat, HeartbeatRetryAfter,
                         ::testing::Values(RetryAfterCase{"120", std::chrono::seconds(120)},
                                           RetryAfterCase{"10", kPeriod}));

TEST_F(Beats, OneWarningPerTaskAndARefusalReportedOnce) {
  ASSERT_NO_FATAL_FAILURE(OpenReport(u));
  ASSERT_TRUE(u.Drain());
  ASSERT_TRUE(gate.AwaitWaits(1));
  const char* path = "/v1/reports/r1/heartbeat";
  u.site.Script("POST", path, {.Status = 503}, 3);
  u.site.Script("POST", path, {.Status = 204}, 1);
  u.site.Script("POST", path, {.Status = 500}, 2);
  for (size_t i = 1; i <= 6; ++i) Step(i);
  EXPECT_EQ(Sent(), 6);
  EXPECT_EQ(u.Logged("a heartbeat did not land; trying again on the next tick"), 1u);
  EXPECT_FALSE(u.p->HeartbeatRefused());

  u.site.Script("POST", path, {.Status = 401});
  gate.Allow(1);
  std::optional<Refusal> refused;
  ASSERT_TRUE(WaitFor([&] { return (refused = u.p->HeartbeatRefused()).has_value(); }));
  EXPECT_TRUE(client::Unauthorized(refused->Err));
  EXPECT_EQ(refused->Token, "lwd_first");
  EXPECT_FALSE(u.p->HeartbeatRefused()) << "a refusal is handed over once";
  const size_t waits = gate.Waits().size();
  EXPECT_EQ(waits, 7u) << "the refused task ended";

  // Paired again: a new task, which warns again on its first failure.
  u.SetToken("lwd_second");
  u.p->ResumeHeartbeat();
  ASSERT_TRUE(gate.AwaitWaits(waits + 1));
  u.site.Script("POST", path, {.Status = 503});
  Step(waits + 1);
  EXPECT_EQ(u.Logged("a heartbeat did not land; trying again on the next tick"), 2u);
  u.p->ResumeHeartbeat();  // a task runs: nothing changes
  EXPECT_EQ(gate.Waits().size(), waits + 2);
}

// The device is paired again while a heartbeat with the old token is in flight: the 401 that comes
// back concerns the old token and must not sign the new pairing out.
TEST_F(Beats, RefusalOfAReplacedTokenIsNotReported) {
  ASSERT_NO_FATAL_FAILURE(OpenReport(u));
  ASSERT_TRUE(u.Drain());
  ASSERT_TRUE(gate.AwaitWaits(1));
  u.site.Script("POST", "/v1/reports/r1/heartbeat", {.Status = 401, .Hold = true});
  gate.Allow(1);
  ASSERT_TRUE(WaitFor([&] { return u.site.Held() == 1; }));
  u.SetToken("lwd_second");
  u.site.Release();
  ASSERT_TRUE(gate.AwaitWaits(2)) << "the task ended";
  EXPECT_FALSE(u.p->HeartbeatRefused());
  Step(2);
  EXPECT_EQ(u.site.Reports().at("r1").Heartbeats, 1) << "the task beats on with the new token";
  auto last = u.site.Requests().back();
  ASSERT_EQ(last.Header("Authorization").size(), 1u);
  EXPECT_EQ(last.Header("Authorization")[0], "Bearer lwd_second");
}

TEST_F(Beats, CompletedReportStopsItsTaskWithoutARequest) {
  ASSERT_NO_FATAL_FAILURE(OpenReport(u));
  ASSERT_TRUE(u.Drain());
  ASSERT_TRUE(gate.AwaitWaits(1));
  u.now = u.now.Add(std::chrono::minutes(16));  // the watcher ends the stretch
  ASSERT_TRUE(u.Tick());
  ASSERT_FALSE(u.p->Open());
  gate.Allow(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(Sent(), 0);
  EXPECT_EQ(gate.Waits().size(), 1u);
}

// Real 50 ms periods: Close cuts off a heartbeat the service holds open and returns at once.
TEST(Heartbeat, CloseReturnsWhileABeatIsHeldOpen) {
  Uplink u("close");
  u.extra.HeartbeatEvery = std::chrono::milliseconds(50);
  ASSERT_NO_FATAL_FAILURE(OpenReport(u));
  u.site.Script("POST", "/v1/reports/r1/heartbeat", {.Hold = true}, -1);
  ASSERT_TRUE(u.Drain());
  ASSERT_TRUE(WaitFor([&] { return u.site.Held() == 1; }));
  const auto t0 = std::chrono::steady_clock::now();
  u.p->Close();
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, std::chrono::seconds(1)) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                                            << " ms";
  EXPECT_FALSE(u.Logged("a heartbeat did not land; trying again on the next tick")) << "a cancelled beat is silent";
  u.site.Release();
}

}  // namespace
}  // namespace pipeline
