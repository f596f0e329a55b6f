// Crashes and failures of the disk, the queue and the log: nothing is lost, repeats are identical.
#include <atomic>
#include <cerrno>
#include <random>

#include <gtest/gtest.h>

#include "base/file.h"
#include "companion/internal/pipeline/pipeline.h"
#include "companion/internal/pipeline/testutil.h"
#include "companion/internal/watch/watch.h"

namespace pipeline {
namespace {

namespace fs = std::filesystem;
using testing::EndStretch;
using testing::ExpectFights;
using testing::ExpectRaw;
using testing::FightsIn;
using testing::FinalOffset;
using testing::GrowingLog;
using testing::Grow;
using testing::Merge;
using testing::RealLog;
using testing::Rig;

constexpr std::string_view kV22 = "v22_12.0.5_mythicplus_extract.txt";
constexpr std::string_view kMalygos = "mutemule_v4_malygos_encounter.txt";

// Write failures of the state folder and the queue folder, switched on and off by the test.
struct Faults {
  fs::path state_dir, queue_dir;
  std::atomic<bool> state{false};
  std::atomic<int> state_after{-1};  // >= 0: let that many state files through, then fail every one
  std::atomic<bool> queue{false};
  std::atomic<int> queue_after{-1};  // >= 0: let that many queue files through, then fail one
  std::atomic<int> failed{0};

  explicit Faults(const Rig& r) : state_dir(r.state_dir), queue_dir(r.queue_dir) {
    base::file::SetFaultHookForTesting([this](std::string_view step, const fs::path& path) -> std::optional<int> {
      if (step != "create") return std::nullopt;
      const fs::path dir = path.parent_path();
      if (dir == state_dir) {
        if (state) return fail();
        int left = state_after.load();
        if (left == 0) return fail();
        if (left > 0) state_after = left - 1;
      }
      if (dir == queue_dir) {
        if (queue) return fail();
        int left = queue_after.load();
        if (left >= 0) {
          queue_after = left - 1;
          if (left == 0) return fail();
        }
      }
      return std::nullopt;
    });
  }
  ~Faults() { base::file::SetFaultHookForTesting(nullptr); }
  std::optional<int> fail() {
    ++failed;
    return ENOSPC;
  }
};

// Ticks (failures allowed) until `pred` holds; false when it never did.
template <typename Pred>
bool TickUntil(Rig& r, Pred pred, int limit = 20000) {
  for (int i = 0; i < limit; ++i) {
    if (pred()) return true;
    (void)r.Tick();
  }
  return pred();
}

bool HasItem(const Rig& r, std::string_view kind) {
  for (const auto& s : r.Items()) {
    if (s.Item.Kind == kind) return true;
  }
  return false;
}

// Appends the rest of the log and lets the report end, whatever is open.
void Finish(Rig& r, GrowingLog& log, std::mt19937& rng) {
  ASSERT_NO_FATAL_FAILURE(Grow(r, log, rng, r.read_chunk));
  if (r.p->Open()) {
    ASSERT_NO_FATAL_FAILURE(EndStretch(r));
  }
}

// Everything of the report's log is in the queue: the raw bytes, every fight once or repeated
// identically, and the completion last.
void ExpectWhole(const Rig& r, const std::string& text, int64_t start = 0) {
  auto reports = r.Reports();
  ASSERT_FALSE(reports.empty());
  const state::Report& rep = reports.back();
  EXPECT_TRUE(rep.Closed);
  auto m = Merge(r.Items(), rep.Key);
  ExpectRaw(m, text.substr(size_t(start)), r.raw_chunk);
  if (start == 0) ExpectFights(m, size_t(FightsIn(text)));
  ASSERT_TRUE(m.Complete) << "no completion";
  EXPECT_GT(m.CompleteSeq, m.LastOtherSeq) << "the completion is not last";
  EXPECT_EQ(FinalOffset(m), int64_t(text.size()) - start);
}

// The byte ranges of the fights a plain session closes.
std::vector<std::pair<int64_t, int64_t>> FightRanges(std::string_view log) {
  logs::engine::session::Options o;
  o.Base = testing::RigStart();
  o.Infer = true;
  o.Fight = logs::engine::fight::DefaultOptions();
  logs::engine::session::Session s(o);
  std::vector<std::pair<int64_t, int64_t>> out;
  auto a = s.Feed(log, 0);
  for (const auto& c : a->Closed) out.emplace_back(c.Fight.StartOffset, c.Fight.EndOffset);
  auto b = s.Close();
  for (const auto& c : b->Closed) out.emplace_back(c.Fight.StartOffset, c.Fight.EndOffset);
  return out;
}

// ---------------------------------------------------------------------------------------------------
// Crashes: the process dies at a chosen point, the next start resumes, and the queue ends up with the
// whole report.

enum class CrashAt { kAfterStartSave, kInsideFight, kBetweenQueueAndSave, kBetweenCompletionAndClosed };

struct CrashCase {
  const char* name;
  CrashAt at;
};

class Crash : public ::testing::TestWithParam<CrashCase> {};

TEST_P(Crash, NextStartCompletesTheReport) {
  auto text = RealLog(kV22);
  if (!text) LW_SKIP_UNLESS_CI("no real logs");
  Rig r(GetParam().name);
  Faults faults(r);
  GrowingLog log(r.logs / "WoWCombatLog.txt", *text);
  std::mt19937 rng(11);
  r.Start();
  ASSERT_TRUE(r.Tick());
  switch (GetParam().at) {
    case CrashAt::kAfterStartSave:
      log.Append(r.read_chunk / 2, r.now);
      ASSERT_TRUE(r.Tick());
      ASSERT_EQ(r.Reports().size(), 1u);
      break;
    case CrashAt::kInsideFight: {
      auto fights = FightRanges(*text);
      ASSERT_FALSE(fights.empty());
      auto longest = *std::max_element(fights.begin(), fights.end(), [](auto a, auto b) {
        return a.second - a.first < b.second - b.first;
      });
      const int64_t mid = (longest.first + longest.second) / 2;
      while (log.written() < mid) {
        log.Append(std::min<int64_t>(r.read_chunk / 3, mid - log.written()), r.now);
        ASSERT_TRUE(r.Tick());
      }
      ASSERT_TRUE(TickUntil(r, [&] { return r.p->Open() && r.p->Open()->Offset == mid; }));
      ASSERT_TRUE(r.Tick());  // a periodic save or not: both must resume
      break;
    }
    case CrashAt::kBetweenQueueAndSave:
      log.Append(100, r.now);
      ASSERT_TRUE(r.Tick());
      faults.state = true;
      while (!HasItem(r, queue::kFight) && !log.done()) {
        log.Append(r.read_chunk / 2, r.now);
        (void)r.Tick();
      }
      ASSERT_TRUE(HasItem(r, queue::kFight));
      EXPECT_EQ(r.Reports()[0].Fights, 0) << "the record counts a fight it could not have saved";
      break;
    case CrashAt::kBetweenCompletionAndClosed:
      ASSERT_NO_FATAL_FAILURE(Grow(r, log, rng, r.read_chunk));
      faults.state_after = 1;  // where the raw chunks end is saved; the closed record is not
      r.Advance(std::chrono::minutes(16));
      EXPECT_FALSE(r.Tick());
      ASSERT_TRUE(HasItem(r, queue::kComplete));
      EXPECT_FALSE(r.Reports()[0].Closed);
      break;
  }
  r.Crash();
  faults.state = false;
  faults.state_after = -1;
  r.Start();
  ASSERT_NO_FATAL_FAILURE(Finish(r, log, rng));
  ASSERT_EQ(r.Reports().size(), 1u) << "the crash split the report";
  ExpectWhole(r, *text);
}

INSTANTIATE_TEST_SUITE_P(Points, Crash,
                         ::testing::Values(CrashCase{"after_start_save", CrashAt::kAfterStartSave},
                                           CrashCase{"inside_fight", CrashAt::kInsideFight},
                                           CrashCase{"between_queue_and_save", CrashAt::kBetweenQueueAndSave},
                                           CrashCase{"between_completion_and_closed",
                                                     CrashAt::kBetweenCompletionAndClosed}),
                         [](const auto& info) { return std::string(info.param.name); });

// The stretch ended (idle), the last partial raw chunk is queued, the completion is not, and the process
// dies; the log then grows in the same stretch. The resumed report goes on after that partial chunk:
// no second, different chunk at its offset, and every byte is in the queue.
TEST(Resumed, LogGrowsAfterThePartialLastChunk) {
  auto text = RealLog(kV22);
  if (!text) LW_SKIP_UNLESS_CI("no real logs");
  Rig r("grows-after-last-chunk");
  Faults faults(r);
  GrowingLog log(r.logs / "WoWCombatLog.txt", *text);
  std::mt19937 rng(53);
  r.Start();
  ASSERT_TRUE(r.Tick());
  while (log.written() < int64_t(text->size()) / 2) {
    log.Append(r.read_chunk / 2, r.now);
    ASSERT_TRUE(r.Tick());
  }
  ASSERT_TRUE(TickUntil(r, [&] { return r.p->Open()->Offset == log.written(); }));
  // Every fight the close hands out goes in (two files each), then the last raw chunk; the
  // completion's own files fail.
  const int64_t closing = FightRanges(text->substr(0, size_t(log.written()))).size() - r.p->Open()->Fights;
  faults.queue_after = int(2 * closing + 2);
  r.Advance(std::chrono::minutes(16));
  EXPECT_FALSE(r.Tick());
  EXPECT_FALSE(HasItem(r, queue::kComplete));
  r.Crash();
  faults.queue_after = -1;
  log.Append(r.read_chunk, r.now.Add(std::chrono::minutes(1)));  // within the stretch's 30 minutes
  r.Advance(std::chrono::minutes(1));
  r.Start();
  ASSERT_NO_FATAL_FAILURE(Finish(r, log, rng));
  ASSERT_EQ(r.Reports().size(), 1u);
  auto m = Merge(r.Items(), r.Reports()[0].Key);
  std::string joined;
  int64_t next = 0;
  for (const auto& [off, bytes] : m.Raw) {
    EXPECT_EQ(off, next) << "raw chunks overlap or leave a gap";
    joined += bytes;
    next = off + int64_t(bytes.size());
  }
  EXPECT_TRUE(joined == *text) << "the raw chunks do not reassemble the log";
  ASSERT_TRUE(m.Complete);
  EXPECT_EQ(FinalOffset(m), int64_t(text->size()));
}

// ---------------------------------------------------------------------------------------------------
// Failures that must not lose data.

// A save that fails while the report starts (disk full) leaves the report going once the disk
// recovers: the events of that poll wait, nothing is fed past a gap.
TEST(Faults, FailedStartSaveWaitsForTheDisk) {
  auto text = RealLog(kV22);
  if (!text) LW_SKIP_UNLESS_CI("no real logs");
  Rig r("start-save");
  Faults faults(r);
  GrowingLog log(r.logs / "WoWCombatLog.txt", *text);
  std::mt19937 rng(3);
  r.Start();
  ASSERT_TRUE(r.Tick());
  faults.state = true;
  log.Append(r.read_chunk / 2, r.now);
  EXPECT_FALSE(r.Tick());
  log.Append(r.read_chunk / 2, r.now);
  EXPECT_FALSE(r.Tick());
  EXPECT_GT(r.p->Backlog().Events, 0u);
  faults.state = false;
  ASSERT_NO_FATAL_FAILURE(Finish(r, log, rng));
  ASSERT_EQ(r.Reports().size(), 1u);
  ExpectWhole(r, *text);
}

// While the queue refuses writes, closed fights and raw bytes wait in memory (bounded), the state file
// never moves past them, and a crash in that time loses nothing.
TEST(Faults, QueueFailureKeepsFightsAndBoundsTheBacklog) {
  auto text = RealLog(kV22);
  if (!text) LW_SKIP_UNLESS_CI("no real logs");
  for (bool crash : {false, true}) {
    SCOPED_TRACE(crash ? "with a crash" : "without a crash");
    Rig r(crash ? "queue-fail-crash" : "queue-fail");
    Faults faults(r);
    GrowingLog log(r.logs / "WoWCombatLog.txt", *text);
    std::mt19937 rng(5);
    r.Start();
    ASSERT_TRUE(r.Tick());
    log.Append(100, r.now);
    ASSERT_TRUE(r.Tick());
    faults.queue = true;
    log.AppendAll(r.now);  // a large backlog
    int64_t max_raw = 0;
    for (int i = 0; i < 200; ++i) {
      (void)r.Tick();
      max_raw = std::max(max_raw, r.p->Backlog().Raw);
    }
    EXPECT_LE(max_raw, kRawBacklogChunks * r.raw_chunk + r.read_chunk);
    auto open = r.p->Open();
    ASSERT_TRUE(open);
    EXPECT_LT(open->Offset, int64_t(text->size())) << "read on although nothing could be queued";
    EXPECT_EQ(r.Reports()[0].Fights, 0);
    if (crash) {
      r.Crash();
      faults.queue = false;
      r.Start();
    } else {
      faults.queue = false;
    }
    ASSERT_NO_FATAL_FAILURE(Finish(r, log, rng));
    ExpectWhole(r, *text);
  }
}

// The completion waits for the last raw chunk: when that chunk cannot be queued, the completion step
// ends there and the next tick queues the chunk, then the completion.
TEST(Faults, CompletionWaitsForTheLastRawChunk) {
  auto text = RealLog(kV22);
  if (!text) LW_SKIP_UNLESS_CI("no real logs");
  Rig r("last-chunk");
  Faults faults(r);
  GrowingLog log(r.logs / "WoWCombatLog.txt", *text);
  std::mt19937 rng(9);
  r.Start();
  ASSERT_TRUE(r.Tick());
  ASSERT_NO_FATAL_FAILURE(Grow(r, log, rng, r.read_chunk));
  // The fights the close still hands out are queued first (two files each); the next file is the
  // last raw chunk's.
  const int64_t left = FightsIn(*text) - r.p->Open()->Fights;
  faults.queue_after = int(2 * left);
  r.Advance(std::chrono::minutes(16));
  EXPECT_FALSE(r.Tick());
  EXPECT_EQ(faults.failed, 1);
  EXPECT_FALSE(HasItem(r, queue::kComplete)) << "the completion went ahead of the last raw chunk";
  ASSERT_TRUE(r.Tick());
  EXPECT_FALSE(r.p->Open());
  ExpectWhole(r, *text);
}

// A failure after the session closed (the completion cannot be queued) keeps a completing report that
// retries only the steps left, also when the next stretch has begun.
TEST(Faults, HalfClosedReportFinishesItsCompletion) {
  auto text = RealLog(kV22);
  if (!text) LW_SKIP_UNLESS_CI("no real logs");
  Rig r("half-closed");
  Faults faults(r);
  GrowingLog log(r.logs / "WoWCombatLog.txt", *text);
  std::mt19937 rng(13);
  r.Start();
  ASSERT_TRUE(r.Tick());
  ASSERT_NO_FATAL_FAILURE(Grow(r, log, rng, r.read_chunk));
  faults.queue = true;
  r.Advance(std::chrono::minutes(16));
  EXPECT_FALSE(r.Tick());
  EXPECT_TRUE(r.p->Backlog().Completing);
  // A new file starts the next stretch while the completion still fails.
  GrowingLog next(r.logs / "WoWCombatLog-2.txt", text->substr(0, 4000));
  next.AppendAll(r.now.Add(base::kSecond));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(r.Tick());
  faults.queue = false;
  ASSERT_TRUE(r.Tick());
  auto reports = r.Reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_TRUE(reports[0].Closed);
  auto m = Merge(r.Items(), reports[0].Key);
  ExpectRaw(m, *text, r.raw_chunk);
  ExpectFights(m, size_t(FightsIn(*text)));
  ASSERT_TRUE(m.Complete);
  EXPECT_EQ(m.Repeats, 0);
  EXPECT_TRUE(r.sink->WithMessage("could not close the session").empty());
  auto open = r.p->Open();
  ASSERT_TRUE(open);
  EXPECT_EQ(open->LogPath, next.path().string());
  EXPECT_EQ(open->StartOffset, 0);
}

// A poll that ends a stretch and then fails (the new file cannot be read) still hands over its end
// and its start: the old report completes, the new one starts at the new file's first byte.
TEST(Faults, EventsOfAFailedPollAreHandled) {
  auto text = RealLog(kV22);
  if (!text) LW_SKIP_UNLESS_CI("no real logs");
  Rig r("failed-poll");
  GrowingLog log(r.logs / "WoWCombatLog.txt", *text);
  std::mt19937 rng(17);
  r.Start();
  ASSERT_TRUE(r.Tick());
  ASSERT_NO_FATAL_FAILURE(Grow(r, log, rng, r.read_chunk));
  GrowingLog next(r.logs / "WoWCombatLog-2.txt", text->substr(0, 30000));
  next.AppendAll(r.now.Add(base::kSecond));
  const std::string next_path = next.path().string();
  std::atomic<int> reads{0};
  watch::SetFaultHookForTesting([&](std::string_view op, const fs::path& p) -> std::optional<int> {
    if (op == "read" && p.string() == next_path && reads++ == 0) return EIO;
    return std::nullopt;
  });
  EXPECT_FALSE(r.Tick());
  watch::SetFaultHookForTesting(nullptr);
  auto reports = r.Reports();
  ASSERT_GE(reports.size(), 1u);
  EXPECT_TRUE(reports[0].Closed) << "the end that came with the failed poll was lost";
  auto m = Merge(r.Items(), reports[0].Key);
  ExpectRaw(m, *text, r.raw_chunk);
  EXPECT_TRUE(m.Complete);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(r.Tick());
  ASSERT_EQ(r.Reports().size(), 2u);
  EXPECT_EQ(r.Reports()[1].StartOffset, 0);
  ASSERT_NO_FATAL_FAILURE(EndStretch(r));
  auto m2 = Merge(r.Items(), r.Reports()[1].Key);
  ExpectRaw(m2, next.source(), r.raw_chunk);
}

// A saved engine state that no longer restores (another engine version) is read again from the
// report's start offset; the fights already queued are not queued again.
TEST(Faults, UnrestorableStateIsReadAgainFromTheStart) {
  auto text = RealLog(kV22);
  if (!text) LW_SKIP_UNLESS_CI("no real logs");
  Rig r("reread");
  GrowingLog log(r.logs / "WoWCombatLog.txt", *text);
  std::mt19937 rng(19);
  r.Start();
  ASSERT_TRUE(r.Tick());
  while (log.written() < int64_t(text->size()) * 2 / 3) {
    log.Append(r.read_chunk / 2, r.now);
    ASSERT_TRUE(r.Tick());
  }
  r.Advance(std::chrono::seconds(31));
  ASSERT_TRUE(r.Tick());  // saved
  r.Crash();
  auto rep = r.Reports().at(0);
  ASSERT_FALSE(rep.Session.empty());
  ASSERT_GT(rep.Fights, 0);
  rep.Session = "{\"version\":\"0.6.4\"}";
  ASSERT_TRUE(state::Save(r.state_dir, rep));
  r.Start();
  ASSERT_TRUE(r.p->Open()) << "the report was abandoned";
  ASSERT_NO_FATAL_FAILURE(Finish(r, log, rng));
  ASSERT_EQ(r.Reports().size(), 1u);
  ExpectWhole(r, *text);
  EXPECT_EQ(Merge(r.Items(), rep.Key).Repeats, 0);
}

// A log replaced under its name while the companion was away is not continued from the middle: the
// old report ends unfinished there and the new file is read from its first byte as a new report.
TEST(Faults, ReplacedLogStartsANewReport) {
  auto text = RealLog(kV22);
  if (!text) LW_SKIP_UNLESS_CI("no real logs");
  Rig r("replaced");
  GrowingLog log(r.logs / "WoWCombatLog.txt", *text);
  std::mt19937 rng(23);
  r.Start();
  ASSERT_TRUE(r.Tick());
  log.Append(int64_t(text->size()) / 3, r.now);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(r.Tick());
  r.Crash();
  const auto old_key = r.Reports().at(0).Key;
  // Another file, longer, takes the name (made beside it first, so it cannot reuse the old inode).
  GrowingLog fresh(r.logs / "WoWCombatLog.txt", *text);
  {
    GrowingLog aside(r.root / "aside.txt", text->substr(0, text->size() / 2));
    aside.AppendAll(r.now);
    fs::rename(aside.path(), fresh.path());
    fresh.Skip(int64_t(text->size()) / 2);
  }
  r.Start();
  ASSERT_NO_FATAL_FAILURE(Finish(r, fresh, rng));
  auto reports = r.Reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].Key, old_key);
  EXPECT_TRUE(reports[0].Closed);
  EXPECT_FALSE(Merge(r.Items(), old_key).Complete);
  EXPECT_EQ(reports[1].StartOffset, 0);
  ExpectWhole(r, *text);
}

// A log renamed while it is read stays the report's log: a restart resumes it under its new name.
TEST(Faults, RenamedLogIsResumedUnderItsNewName) {
  auto text = RealLog(kV22);
  if (!text) LW_SKIP_UNLESS_CI("no real logs");
  Rig r("renamed");
  GrowingLog log(r.logs / "WoWCombatLog.txt", *text);
  std::mt19937 rng(37);
  r.Start();
  ASSERT_TRUE(r.Tick());
  log.Append(int64_t(text->size()) / 3, r.now);
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(r.Tick());
  GrowingLog renamed(r.logs / "WoWCombatLog-061126_222111.txt", *text);
  fs::rename(log.path(), renamed.path());
  renamed.Skip(log.written());
  renamed.Append(1000, r.now);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(r.Tick());
  r.Advance(std::chrono::seconds(31));
  ASSERT_TRUE(r.Tick());  // a periodic save
  EXPECT_EQ(r.Reports().at(0).LogPath, renamed.path().string());
  r.Crash();
  r.Start();
  ASSERT_TRUE(r.p->Open()) << "the renamed log was not resumed";
  ASSERT_NO_FATAL_FAILURE(Finish(r, renamed, rng));
  ASSERT_EQ(r.Reports().size(), 1u);
  ExpectWhole(r, *text);
}

// A fight's raw hash is taken from the report's own bytes, also after another file took the log's name.
TEST(Faults, FightHashReadsTheReportsOwnFile) {
  auto text = RealLog(kMalygos);
  if (!text) LW_SKIP_UNLESS_CI("no real logs");
  Rig r("hash");
  r.raw_chunk = 16 << 10;
  r.read_chunk = 4 << 10;
  GrowingLog log(r.logs / "WoWCombatLog.txt", *text);
  std::mt19937 rng(29);
  r.Start();
  ASSERT_TRUE(r.Tick());
  // Stop inside the longest fight, far enough in that its start has left the raw buffer.
  auto fights = FightRanges(*text);
  auto longest = *std::max_element(fights.begin(), fights.end(), [](auto a, auto b) { return a.second - a.first < b.second - b.first; });
  ASSERT_GT(longest.second - longest.first, 3 * r.raw_chunk);
  const int64_t stop = longest.second - 10;
  while (log.written() < stop) {
    log.Append(std::min<int64_t>(r.read_chunk, stop - log.written()), r.now);
    ASSERT_TRUE(r.Tick());
  }
  ASSERT_TRUE(TickUntil(r, [&] { return r.p->Open()->Offset == stop; }));
  // Another file takes the name; the report's file lives on elsewhere.
  fs::rename(log.path(), r.root / "moved.txt");
  GrowingLog other(r.logs / "WoWCombatLog.txt", std::string(text->size(), 'x'));
  other.AppendAll(r.now);
  for (int i = 0; i < 5; ++i) (void)r.Tick();
  const auto rep = r.Reports().at(0);
  ASSERT_TRUE(rep.Closed);
  bool checked = false;
  for (const auto& s : r.Items()) {
    if (s.Item.ReportKey != rep.Key || s.Item.Kind != queue::kFight) continue;
    const std::string& b = s.Body;
    size_t at = b.find("name=\"raw_range\"");
    ASSERT_NE(at, std::string::npos);
    at = b.find("\r\n\r\n", at) + 4;
    auto j = nlohmann::json::parse(b.substr(at, b.find('\n', at) - at));
    const int64_t from = j["start_offset"], to = j["end_offset"];
    EXPECT_EQ(j["sha256"], base::crypto::Sha256Hex(std::string_view(*text).substr(size_t(from), size_t(to - from))))
        << "fight " << s.Item.FightIndex;
    checked = true;
  }
  EXPECT_TRUE(checked);
}

// A report that starts in the middle of a log whose header turned advanced logging off reads its lines
// with the header's layout (no advanced block), not the registered one.
TEST(Faults, MidFileReportUsesTheHeadersLayout) {
  Rig r("advanced-off");
  std::string text =
      "1/15/2026 20:00:00.0000-5  COMBAT_LOG_VERSION,22,ADVANCED_LOG_ENABLED,0,BUILD_VERSION,12.0.1,PROJECT_ID,1\n";
  auto damage = [](int s) {
    return fmt::format(
        "1/15/2026 20:{:02}:{:02}.0000-5  SPELL_DAMAGE,Player-1111-0A000001,\"Aldric-Stormreach\",0x512,0x0,"
        "Creature-0-1000-2657-100-220001-00000A0001,\"Vault Warden\",0x10a48,0x0,133,\"Fireball\",0x4,"
        "45000,38000,-1,4,0,0,0,nil,nil,nil,ST\n",
        s / 60, s % 60);
  };
  for (int s = 1; s < 200; ++s) text += damage(s);
  GrowingLog log(r.logs / "WoWCombatLog.txt", text);
  const int64_t start = int64_t(text.find('\n', text.size() / 2) + 1);
  log.Append(start, r.now);
  r.Start();
  ASSERT_TRUE(r.Tick());
  std::mt19937 rng(31);
  ASSERT_NO_FATAL_FAILURE(Grow(r, log, rng, 4000));
  ASSERT_NO_FATAL_FAILURE(EndStretch(r));
  auto rep = r.Reports().at(0);
  EXPECT_EQ(rep.Layout, "retail-v22");
  auto m = Merge(r.Items(), rep.Key);
  ASSERT_TRUE(m.Complete);
  auto health = nlohmann::json::parse(*m.Complete)["health"];
  EXPECT_EQ(health["parse_errors"], 0) << *m.Complete;
  EXPECT_EQ(health["advanced_logging"], false);
}

}  // namespace
}  // namespace pipeline
