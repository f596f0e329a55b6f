// A pipeline process killed with SIGKILL at random moments while a writer keeps appending to the log:
// after every restart it resumes, and the queue ends up holding every fight and every raw byte, with
// repeats only of byte-identical items.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "base/testing/kill.h"
#include "companion/internal/pipeline/testutil.h"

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

constexpr std::string_view kLog = "v22_12.0.5_mythicplus_extract.txt";
constexpr char kKey[] = "20260611-200000-0000beef";

TEST(Kill, ThirtyKillsLoseNothing) {
  auto text = RealLog(kLog);
  if (!text) LW_SKIP_UNLESS_CI("no real logs");
  Rig r("kill");
  r.raw_chunk = 16 << 10;
  r.read_chunk = 4 << 10;
  r.fixed_key = kKey;
  GrowingLog log(r.logs / "WoWCombatLog.txt", *text);

  std::thread writer([&] {
    // The first child looks at the empty folder first, so the log is read from its first byte.
    for (int i = 0; i < 10000 && !fs::exists(r.root / "polled"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::mt19937 rng(41);
    while (!log.done()) {
      log.Append(int64_t(rng() % 1500) + 1, base::Now());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::mt19937 rng(43);
  int kills = 0;
  for (int i = 0; i < 30; ++i) {
    const auto run_for = std::chrono::microseconds(i == 0 ? 100000 : 2000 + rng() % 50000);
    auto res = base::testing::RunAndKill({LW_KILL_CHILD, r.logs.string(), r.queue_dir.string(), r.state_dir.string(),
                                          std::to_string(r.raw_chunk), std::to_string(r.read_chunk)},
                                         run_for);
    ASSERT_TRUE(res) << res.error().message();
    ++kills;
  }
  writer.join();
  EXPECT_EQ(kills, 30);

  // The last start catches up with the log and ends the stretch.
  r.now = base::Now();
  r.Start();
  ASSERT_TRUE(r.p->Open()) << "nothing to resume after the kills";
  std::mt19937 more(47);
  ASSERT_NO_FATAL_FAILURE(Grow(r, log, more, r.read_chunk));
  ASSERT_NO_FATAL_FAILURE(EndStretch(r));

  auto reports = r.Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].Closed);
  EXPECT_EQ(reports[0].StartOffset, 0);
  auto m = Merge(r.Items(), kKey);
  ExpectRaw(m, *text, r.raw_chunk);
  ExpectFights(m, size_t(FightsIn(*text)));
  ASSERT_TRUE(m.Complete);
  EXPECT_EQ(FinalOffset(m), int64_t(text->size()));

  // The same fights as a run without crashes.
  Rig ref("kill-reference");
  ref.raw_chunk = r.raw_chunk;
  ref.read_chunk = r.read_chunk;
  ref.fixed_key = kKey;
  GrowingLog again(ref.logs / "WoWCombatLog.txt", *text);
  ref.Start();
  ASSERT_TRUE(ref.Tick());
  ASSERT_NO_FATAL_FAILURE(Grow(ref, again, more, ref.read_chunk));
  ASSERT_NO_FATAL_FAILURE(EndStretch(ref));
  auto want = Merge(ref.Items(), kKey);
  EXPECT_TRUE(want.Fights == m.Fights) << "the fights differ from a run without crashes";
  RecordProperty("repeats", m.Repeats);
}

// A crash after the state was saved inside a fight that is still open at the end of the log: the
// saved engine state replays from that fight's first line, while the record's offset already counts
// the whole log. The resumed report must read that stretch again before it counts as caught up, and
// its end must then complete it with every byte.
TEST(Kill, ResumedInsideAnOpenFightReadsItsBacklog) {
  auto text = RealLog(kLog);
  if (!text) LW_SKIP_UNLESS_CI("no real logs");
  Rig r("kill-open-fight");
  r.raw_chunk = 16 << 10;
  r.read_chunk = 4 << 10;
  r.fixed_key = kKey;
  GrowingLog log(r.logs / "WoWCombatLog.txt", *text);
  r.Start();
  ASSERT_TRUE(r.Tick());
  std::mt19937 rng(5);
  ASSERT_NO_FATAL_FAILURE(Grow(r, log, rng, r.read_chunk));
  // A periodic save at the end of the log, then the process dies.
  r.Advance(std::chrono::seconds(30));
  ASSERT_TRUE(r.Tick());
  r.Crash();

  auto saved = r.Reports();
  ASSERT_EQ(saved.size(), 1u);
  auto replay = logs::engine::session::ReplayOffset(saved[0].Session);
  ASSERT_TRUE(replay) << replay.error().message();
  ASSERT_EQ(saved[0].Offset, int64_t(text->size()));
  ASSERT_LT(*replay, saved[0].Offset) << "the fixture needs a fight open at the end of the log";
  ASSERT_LT(saved[0].RawSent, *replay);

  r.Start();
  auto open = r.p->Open();
  ASSERT_TRUE(open);
  EXPECT_EQ(open->Offset, *replay) << "the resumed record claims bytes its engine has not read";
  ASSERT_NO_FATAL_FAILURE(Grow(r, log, rng, r.read_chunk));
  ASSERT_NO_FATAL_FAILURE(EndStretch(r));
  auto m = Merge(r.Items(), kKey);
  ExpectRaw(m, *text, r.raw_chunk);
  ExpectFights(m, size_t(FightsIn(*text)));
  EXPECT_EQ(FinalOffset(m), int64_t(text->size()));
}

}  // namespace
}  // namespace pipeline
