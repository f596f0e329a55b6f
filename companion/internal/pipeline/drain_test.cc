// The drain against the fake service: what becomes of an item after each kind of answer, reports
// created and credited, refusals, unreadable state, and a request cut off at quit.
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "companion/internal/pipeline/drain_testutil.h"
#include "companion/internal/pipeline/pipeline.h"

namespace pipeline {
namespace {

using testing::Uplink;

std::vector<std::string> Kinds(const Uplink& u) {
  std::vector<std::string> out;
  for (const auto& s : u.Items()) out.push_back(s.Item.Kind);
  return out;
}

bool WaitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

struct AnswerCase {
  const char* name;
  std::function<void(Uplink&)> prepare;  // scripts the fake or damages the state
  bool drained;                          // Drain returns no failure
  std::vector<std::string> left;         // kinds left in the queue, head first
  std::optional<Held> held;              // what the status shows
  const char* logged;                    // an error line written once, or null
  size_t fights, raws;                   // what the fake holds afterwards
};

class Answers : public ::testing::TestWithParam<AnswerCase> {};

// One report with a fight and a raw chunk queued; the report is created by its first item.
TEST_P(Answers, DecideTheHeadItem) {
  const AnswerCase& c = GetParam();
  Uplink u(c.name);
  u.Start();
  u.Record("k1");
  u.EnqueueFight("k1", 1);
  u.EnqueueRaw("k1", 0, "raw bytes of the report");
  c.prepare(u);
  base::Status st = u.Drain();
  EXPECT_EQ(st.has_value(), c.drained) << (st ? "" : st.error().message());
  EXPECT_EQ(Kinds(u), c.left);
  Status s = u.p->Status();
  EXPECT_EQ(s.Held, c.held);
  EXPECT_EQ(s.Queued, int(c.left.size()));
  if (c.logged != nullptr) {
    EXPECT_EQ(u.Logged(c.logged), 1u);
  }
  EXPECT_EQ(u.site.Fights().size(), c.fights);
  EXPECT_EQ(u.site.Raws().size(), c.raws);
}

INSTANTIATE_TEST_SUITE_P(
    Drain, Answers,
    ::testing::Values(
        AnswerCase{"sent", [](Uplink&) {}, true, {}, std::nullopt, "a report was created", 1, 1},
        AnswerCase{"refused404",
                   [](Uplink& u) { u.site.Script("PUT", "/v1/reports/r1/fights/1", {.Status = 404}); },
                   true, {}, std::nullopt, "dropping an item the server refused", 0, 1},
        AnswerCase{"unavailable503",
                   [](Uplink& u) { u.site.Script("PUT", "/v1/reports/r1/fights/1", {.Status = 503}, -1); },
                   false, {"fight", "raw"}, Held{.Kind = "fight", .Fight = 1, .Attempts = 1}, nullptr, 0, 0},
        AnswerCase{"unauthorized401",
                   [](Uplink& u) { u.site.Script("PUT", "/v1/reports/r1/fights/1", {.Status = 401}, -1); },
                   false, {"fight", "raw"}, Held{.Kind = "fight", .Fight = 1, .Attempts = 1}, nullptr, 0, 0},
        AnswerCase{"stateGone",
                   [](Uplink& u) { std::filesystem::remove(u.state_dir / "k1.json"); },
                   true, {}, std::nullopt, nullptr, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Drain, StateGoneDropsEveryItemAtOnce) {
  Uplink u("gone");
  u.Start();
  u.EnqueueFight("nobody", 1);
  u.EnqueueRaw("nobody", 0, "x");
  ASSERT_TRUE(u.Drain());
  EXPECT_TRUE(u.Items().empty());
  EXPECT_EQ(u.Logged("dropping a queued item whose report state is gone"), 2u);
  EXPECT_TRUE(u.site.Requests().empty());
}

TEST(Drain, ServiceTroubleKeepsTheHeadAndCountsEveryDrain) {
  Uplink u("503");
  u.Start();
  u.Record("k1");
  u.EnqueueFight("k1", 3);
  u.site.Script("PUT", "/v1/reports/r1/fights/3", {.Status = 503}, 2 * u.attempts);
  EXPECT_FALSE(u.Drain());
  EXPECT_FALSE(u.Drain());
  EXPECT_EQ(u.p->Status().Held, (Held{.Kind = "fight", .Fight = 3, .Attempts = 2}));
  EXPECT_EQ(StatusJSON(u.p->Status()),
            R"({"logging":false,"fights":0,"offset":0,"queued":1,"queued_fights":1,"held":{"kind":"fight","fight":3,"attempts":2}})");
  ASSERT_TRUE(u.Drain());  // the service is back
  EXPECT_TRUE(u.Items().empty());
  EXPECT_EQ(u.CountExact("POST", "/v1/reports"), 1) << "the report was created once";
  EXPECT_EQ(u.Count("PUT", "/v1/reports/r1/fights/3"), 2 * u.attempts + 1);
}

// A request the service holds when the application quits: Close cuts it off, the item stays first
// with one more attempt, and the next start sends it again.
TEST(Drain, RequestHeldAtQuitIsSentAfterRestart) {
  Uplink u("quit");
  u.Start();
  u.Record("k1", "");
  u.EnqueueRaw("k1", 0, "the first chunk");
  u.site.Script("PUT", "/v1/reports/r1/raw", {.Hold = true});
  base::Status drained = base::Ok();
  std::thread t([&] { drained = u.Drain(); });
  ASSERT_TRUE(WaitFor([&] { return u.site.Held() == 1; }));
  const auto t0 = std::chrono::steady_clock::now();
  u.p->Close();
  t.join();
  // The request ends when the client's transport next looks at its context (it does so about once a
  // second while waiting for an answer), not after the client's 120-second limit.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_FALSE(drained);
  auto head = u.q->Peek();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Attempts, 1);
  EXPECT_TRUE(u.site.Raws().empty());

  u.Start();  // the next start
  ASSERT_TRUE(u.Drain());
  EXPECT_TRUE(u.Items().empty());
  ASSERT_EQ(u.site.Raws().size(), 1u);
  EXPECT_EQ(u.site.Raws().begin()->second.Data, "the first chunk");
  EXPECT_EQ(u.CountExact("POST", "/v1/reports"), 1);
  u.site.Release();
}

TEST(Drain, UnparsableItemIsSetAsideAndTheNextGoesOut) {
  Uplink u("badmeta");
  u.Start();
  u.Record("k1");
  u.EnqueueRaw("k1", 0, "first");
  u.EnqueueRaw("k1", 5, "second");
  auto items = u.Items();
  ASSERT_EQ(items.size(), 2u);
  {
    std::ofstream f(u.queue_dir / fmt::format("{:020}.json", items[0].Item.Seq), std::ios::trunc);
    f << "{not json";
  }
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(u.Drain());
  EXPECT_TRUE(u.Items().empty());
  ASSERT_EQ(u.site.Raws().size(), 1u);
  EXPECT_EQ(u.site.Raws().begin()->first.second, 5);
  EXPECT_TRUE(std::filesystem::exists(u.queue_dir / "bad"));
}

TEST(Drain, UnreadableStateIsDroppedOnItsTwentiethTry) {
  Uplink u("unreadable");
  u.Start();
  {
    std::ofstream f(u.state_dir / "k1.json", std::ios::trunc);
    f << "{broken";
  }
  u.EnqueueFight("k1", 1);
  for (int i = 1; i < 20; ++i) {
    base::Status st = u.Drain();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with("read the state of report k1: ")) << st.error().message();
    auto head = u.q->Peek();
    ASSERT_TRUE(head);
    EXPECT_EQ(head->Attempts, i);
  }
  ASSERT_TRUE(u.Drain());
  EXPECT_TRUE(u.Items().empty());
  auto lines = u.sink->WithMessage("dropping a queued item whose report state never became readable");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"attempts\":20"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"component\":\"uploader\""), std::string::npos) << lines[0];
  EXPECT_TRUE(u.site.Requests().empty());
}

// ---------------------------------------------------------------------------------------------------
// The logging character

std::vector<logger::Record> Exported() {
  return {logger::Record{.Name = "Thrall", .Realm = "Draenor", .Region = "eu", .Class = ""}};
}

TEST(Drain, MatchedCharacterIsSentWithTheCreation) {
  Uplink u("matched");
  u.extra.Records = Exported;
  u.Start();
  state::Report r = u.Record("k1");
  r.Auto = true;
  r.DetectedName = "Thrall";
  r.DetectedRealm = "Draenor";
  u.Save(r);
  u.EnqueueRaw("k1", 0, "bytes");
  ASSERT_TRUE(u.Drain());
  auto reports = u.site.Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports.begin()->second.Created.find("\"logging_character\""), std::string::npos);
  EXPECT_TRUE(reports.begin()->second.Updates.empty());
  state::Report back = u.Load("k1");
  EXPECT_TRUE(back.Credited);
  EXPECT_EQ(back.ReportID, "r1");
  ASSERT_TRUE(back.LoggingCharacter);
  EXPECT_EQ(back.LoggingCharacter->Name, "Thrall");
  EXPECT_EQ(u.Logged("the log is a known character's"), 1u);
}

TEST(Drain, CharacterMatchedAfterCreationIsCreditedOnce) {
  Uplink u("credit");
  u.extra.Records = Exported;
  u.Start();
  state::Report r = u.Record("k1");
  r.Auto = true;
  u.Save(r);
  u.EnqueueRaw("k1", 0, "one");
  ASSERT_TRUE(u.Drain());  // created without a character
  r = u.Load("k1");
  EXPECT_EQ(r.ReportID, "r1");
  EXPECT_FALSE(r.Credited);
  r.DetectedName = "Thrall";
  r.DetectedRealm = "Draenor";
  u.Save(r);
  u.EnqueueRaw("k1", 3, "two");
  ASSERT_TRUE(u.Drain());
  u.EnqueueRaw("k1", 6, "six");
  ASSERT_TRUE(u.Drain());
  EXPECT_EQ(u.site.Reports().at("r1").Updates.size(), 1u);
  EXPECT_TRUE(u.Load("k1").Credited);
  EXPECT_EQ(u.Logged("a report was credited to its logger"), 1u);
}

TEST(Drain, RefusedCharacterLeavesTheReportUncreditedForGood) {
  Uplink u("refusedchar");
  u.extra.Records = Exported;
  u.Start();
  state::Report r = u.Record("k1");
  r.Auto = true;
  u.Save(r);
  u.EnqueueRaw("k1", 0, "one");
  ASSERT_TRUE(u.Drain());
  r = u.Load("k1");
  r.DetectedName = "Thrall";
  r.DetectedRealm = "Draenor";
  u.Save(r);
  u.site.Script("PATCH", "/v1/reports/r1", {.Status = 422, .Body = R"({"ok":false,"error":{"message":"no such character"}})"});
  u.EnqueueRaw("k1", 3, "two");
  ASSERT_TRUE(u.Drain()) << "a refused character does not hold the upload";
  u.EnqueueRaw("k1", 6, "six");
  ASSERT_TRUE(u.Drain());
  EXPECT_EQ(u.Count("PATCH", "/v1/reports/r1"), 1);
  EXPECT_EQ(u.Logged("the server refused the logging character; the report stays uncredited"), 1u);
  r = u.Load("k1");
  EXPECT_FALSE(r.Auto);
  EXPECT_FALSE(r.Credited);
  EXPECT_EQ(u.site.Raws().size(), 3u);
}

TEST(Drain, UnmatchedCharacterIsNotedOncePerReport) {
  Uplink u("noted");
  u.extra.Records = Exported;
  u.Start();
  state::Report r = u.Record("k1");
  r.Auto = true;
  r.DetectedName = "Jaina";
  r.DetectedRealm = "Proudmoore";
  u.Save(r);
  for (int i = 0; i < 3; ++i) {
    u.EnqueueRaw("k1", i, "b");
    ASSERT_TRUE(u.Drain());
  }
  size_t noted = 0;
  for (const auto& line : u.sink->Lines()) {
    if (line.find("the log names Jaina") != std::string::npos) ++noted;
  }
  EXPECT_EQ(noted, 1u);
  EXPECT_FALSE(u.Load("k1").LoggingCharacter);
}

// ---------------------------------------------------------------------------------------------------
// Refusals and saves that fail

// The open report cannot be created (its visibility is refused): that is logged once, and the queue's
// other items still go out; the open report's own items are dropped.
TEST(Drain, RefusedReportBlocksNothingElse) {
  Uplink u("refused");
  u.cfg.LoggingCharacter = character::Character{.Region = "eu", .Ruleset = "normal", .Name = "Chosen"};
  u.cfg.ReportVisibility = "guild";
  u.Start();
  u.Record("old");
  u.EnqueueRaw("old", 0, "older report");
  ASSERT_TRUE(u.Tick());
  pipeline::testing::GrowingLog log(u.logs / "WoWCombatLog-061126_222111.txt",
                                    "6/11 20:00:00.000  SPELL_AURA_APPLIED,0000000000000000,nil\n");
  log.AppendAll(u.now);
  ASSERT_TRUE(u.Tick());
  auto open = u.p->Open();
  ASSERT_TRUE(open) << "no report opened";

  u.site.Script("POST", "/v1/reports",
                {.Status = 400, .Body = R"({"ok":false,"error":{"message":"bad visibility","fields":{"visibility":"not allowed"}}})"});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(u.Drain()) << i;
  EXPECT_TRUE(u.Items().empty());
  EXPECT_EQ(u.site.Raws().size(), 1u) << "the older report's chunk went out";
  EXPECT_EQ(u.Logged("the server refused to create a report; its uploads are dropped"), 1u);
  // One refused creation for the open report, one accepted for the older one.
  EXPECT_EQ(u.CountExact("POST", "/v1/reports"), 2);
  EXPECT_TRUE(u.p->Status().ReportID.empty());
  u.EnqueueRaw(open->Key, 0, "of the refused report");
  ASSERT_TRUE(u.Drain());
  EXPECT_TRUE(u.Items().empty());
  EXPECT_EQ(u.CountExact("POST", "/v1/reports"), 2);
}

// The service accepted the completion but the Done mark cannot be written: the item goes (the service
// has the completion), the failure is logged, the mark is written once the file can be, and nothing is
// sent again after a restart.
TEST(Drain, CompletionWhoseMarkCannotBeSaved) {
  Uplink u("done");
  u.Start();
  u.Record("k1");
  u.EnqueueRaw("k1", 0, "all of it");
  ASSERT_TRUE(u.Drain());
  u.EnqueueComplete("k1", 9);
  u.site.Script("POST", "/v1/reports/r1/complete", {.Hold = true});
  base::Status drained = base::Ok();
  std::thread t([&] { drained = u.Drain(); });
  ASSERT_TRUE(WaitFor([&] { return u.site.Held() == 1; }));
  // While the service holds the request, the state file becomes impossible to replace.
  const auto file = u.state_dir / "k1.json";
  const std::string saved = base::testing::ReadFile(file);
  std::filesystem::remove(file);
  std::filesystem::create_directories(file / "blocker");
  u.site.Release();
  t.join();
  EXPECT_TRUE(drained) << drained.error().message();
  EXPECT_TRUE(u.Items().empty()) << "the completion was not acknowledged";
  EXPECT_EQ(u.Logged("could not mark a completed report done; the mark is written later"), 1u);

  std::filesystem::remove_all(file);
  {
    std::ofstream f(file, std::ios::trunc);
    f << saved;
  }
  ASSERT_TRUE(u.Drain());
  EXPECT_TRUE(u.Load("k1").Done) << "the owed mark was written";

  u.Start();  // a restart sends nothing again
  ASSERT_TRUE(u.Drain());
  EXPECT_EQ(u.Count("POST", "/v1/reports/r1/complete"), 1);
  EXPECT_EQ(u.CountExact("POST", "/v1/reports"), 1);
}

// A report created on the service whose state file cannot take the id is not created a second time:
// the id is kept in memory and written once the file can be.
TEST(Drain, CreatedReportWhoseIdCannotBeSavedIsNotCreatedAgain) {
  Uplink u("idsave");
  u.Start();
  u.Record("k1");
  u.EnqueueRaw("k1", 0, "a");
  u.EnqueueRaw("k1", 1, "b");
  u.site.Script("POST", "/v1/reports",
                {.Status = 201, .Body = R"({"ok":true,"data":{"id":"r77","created_at":"2024-05-01T20:15:31Z"}})",
                 .Hold = true});
  base::Status drained = base::Ok();
  std::thread t([&] { drained = u.Drain(); });
  ASSERT_TRUE(WaitFor([&] { return u.site.Held() == 1; }));
  const auto file = u.state_dir / "k1.json";
  const std::string saved = base::testing::ReadFile(file);
  std::filesystem::remove(file);
  std::filesystem::create_directories(file / "blocker");
  // The first chunk goes to the id the service gave (the fake does not know it and refuses it); the
  // second finds the state file unreadable and waits.
  u.site.Release();
  t.join();
  EXPECT_FALSE(drained);
  EXPECT_EQ(u.Logged("could not save a report's state; the service's answers are kept until a save succeeds"), 1u);
  EXPECT_EQ(u.Count("PUT", "/v1/reports/r77/raw"), 1);

  std::filesystem::remove_all(file);
  {
    std::ofstream f(file, std::ios::trunc);
    f << saved;  // the record as it was before the creation: no id
  }
  ASSERT_TRUE(u.Drain());
  EXPECT_EQ(u.CountExact("POST", "/v1/reports"), 1) << "the report was created again";
  EXPECT_EQ(u.Count("PUT", "/v1/reports/r77/raw"), 2);
  EXPECT_EQ(u.Load("k1").ReportID, "r77");
}


// ---------------------------------------------------------------------------------------------------
// A storm

// Every route answers in turn with 5xx, 429 with a retry delay, 401, an answer slower than the
// request's time limit and dropped connections, then recovers. Afterwards the service holds every
// chunk, every fight and the completion exactly once, the report once, and the queue is empty.
TEST(Drain, StormPassesAndNothingIsLostOrDoubled) {
  Uplink u("storm");
  u.limits.Timeout = std::chrono::milliseconds(150);
  u.Start();
  u.Record("k1");
  std::string log;
  std::mt19937 rng(5);
  int fights = 0;
  for (int i = 0; i < 12; ++i) {
    std::string chunk(2048 + rng() % 512, '\0');
    for (char& ch : chunk) ch = char('a' + rng() % 26);
    u.EnqueueRaw("k1", int64_t(log.size()), chunk);
    log += chunk;
    if (i % 3 == 2) u.EnqueueFight("k1", ++fights);
  }
  u.EnqueueComplete("k1", int64_t(log.size()));

  auto storm = [&u](const std::string& method, const std::string& path) {
    u.site.Script(method, path, {.Status = 503}, 3);
    u.site.Script(method, path, {.Status = 502}, 1);
    u.site.Script(method, path, {.Status = 429, .RetryAfter = "1"}, 2);
    u.site.Script(method, path, {.Status = 401}, 1);
    u.site.Script(method, path, {.Status = 201, .Delay = std::chrono::milliseconds(400)}, 1);
    u.site.Script(method, path, {.Drop = true}, 3);
  };
  storm("POST", "/v1/reports");
  storm("PUT", "/v1/reports/r1/raw");
  for (int i = 1; i <= fights; ++i) storm("PUT", "/v1/reports/r1/fights/" + std::to_string(i));
  storm("POST", "/v1/reports/r1/complete");

  int drains = 0, failures = 0, unauthorized = 0;
  for (; drains < 300 && !u.Items().empty(); ++drains) {
    base::Status st = u.Drain();
    if (!st) {
      ++failures;
      if (client::Unauthorized(st.error())) ++unauthorized;
    }
  }
  EXPECT_TRUE(u.Items().empty()) << "still queued after " << drains << " drains";
  EXPECT_GT(failures, 0);
  EXPECT_GT(unauthorized, 0);

  auto reports = u.site.Reports();
  ASSERT_EQ(reports.size(), 1u) << "the report was created more than once";
  ASSERT_TRUE(reports.at("r1").Completion);
  EXPECT_EQ(nlohmann::json::parse(*reports.at("r1").Completion).value("final_offset", -1), int64_t(log.size()));
  std::string joined;
  for (const auto& [key, raw] : u.site.Raws()) {
    EXPECT_EQ(key.second, int64_t(joined.size())) << "a gap or an overlap in the raw chunks";
    EXPECT_EQ(raw.Uploads, 1) << "raw chunk at " << key.second;
    joined += raw.Data;
  }
  EXPECT_TRUE(joined == log) << "the raw chunks do not reassemble the log";
  auto held = u.site.Fights();
  ASSERT_EQ(held.size(), size_t(fights));
  for (const auto& [key, bundle] : held) EXPECT_EQ(bundle.Uploads, 1) << "fight " << key.second;
  EXPECT_TRUE(u.Load("k1").Done);
  // The completion came last.
  std::vector<std::string> uploads;
  for (const auto& r : u.site.Requests()) {
    if (r.Path.starts_with("/v1/reports/r1/")) uploads.push_back(r.Path);
  }
  ASSERT_FALSE(uploads.empty());
  EXPECT_EQ(uploads.back(), "/v1/reports/r1/complete");
  EXPECT_EQ(u.Logged("dropping an item the server refused"), 0u);
}

}  // namespace
}  // namespace pipeline
