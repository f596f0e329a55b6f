// What New does with the report state files it finds: which report it continues, which it closes,
// and what it recalls.
#include <gtest/gtest.h>

#include "companion/internal/pipeline/pipeline.h"
#include "companion/internal/pipeline/testutil.h"

namespace pipeline {
namespace {

namespace fs = std::filesystem;
using testing::GrowingLog;
using testing::Merge;
using testing::Rig;

// A small log with a header: enough lines for a session to settle its layout from the first one.
std::string SmallLog(int lines = 400) {
  std::string text =
      "6/11/2026 22:21:11.5382  COMBAT_LOG_VERSION,22,ADVANCED_LOG_ENABLED,0,BUILD_VERSION,12.0.5,PROJECT_ID,1\n";
  for (int i = 0; i < lines; ++i) {
    // Each line is one second after the last: i = 0 gives 22:22:00 and i = 399 gives 22:28:39.
    // From 2280 lines on the minute would reach 60, which is no valid time.
    text += fmt::format("6/11/2026 22:{:02}:{:02}.0000  ZONE_CHANGE,658,\"Pit of Saron\",23\n", 22 + i / 60, i % 60);
  }
  return text;
}

// Builds the record in memory only; a case changes the fields it is about and must call
// state::Save before New can find it. Times come from the rig's fake clock.
state::Report Record(const Rig& r, std::string key, const fs::path& log) {
  state::Report rep;
  rep.Key = std::move(key);
  rep.LogPath = log.string();
  rep.Visibility = "public";
  rep.StartedAt = r.now;
  rep.LastAppend = r.now;
  rep.EngineVersion = "0.6.5";
  return rep;
}

struct Case {
  // Becomes both the gtest name suffix and part of the rig's folder name, so it must be unique and
  // hold only letters, digits and underscores.
  const char* name;
  // Writes the records (and logs) into the rig; returns the key expected open after New, or "".
  std::function<std::string(Rig&)> setup;
  // Runs after the open report has been compared and may drive the pipeline further with ticks;
  // null when that comparison is enough.
  std::function<void(Rig&)> check;
};

class Resume : public ::testing::TestWithParam<Case> {};

TEST_P(Resume, New) {
  Rig r(GetParam().name);
  // The records must be on disk before Start, because it is New that reads them.
  const std::string want = GetParam().setup(r);
  r.Start();
  auto open = r.p->Open();
  if (want.empty()) {
    // The message is evaluated only when the check fails, so open holds a report whenever its key
    // is read.
    EXPECT_FALSE(open) << "resumed " << open->Key;
  } else {
    // Stops the test here, before open is dereferenced and before check runs on a rig in the wrong
    // state.
    ASSERT_TRUE(open);
    EXPECT_EQ(open->Key, want);
  }
  if (GetParam().check) GetParam().check(r);
}

const fs::path kLogName = "WoWCombatLog.txt";

INSTANTIATE_TEST_SUITE_P(
    Records, Resume,
    ::testing::Values(
        Case{"nothing_stored", [](Rig&) { return std::string(); },
             [](Rig& r) {
               // A fresh watcher joins an existing log at its end.
               GrowingLog log(r.logs / kLogName, SmallLog());
               log.Append(5000, r.now);
               // The log is written after New but before the first tick, so these 5000 bytes count
               // as already there and open no report.
               ASSERT_TRUE(r.Tick());
               EXPECT_FALSE(r.p->Open());
               log.Append(3000, r.now);
               ASSERT_TRUE(r.Tick());
               ASSERT_TRUE(r.p->Open());
               // StartOffset is a position in the file: the report begins where the first tick
               // found the end, and the earlier 5000 bytes stay out of it.
               EXPECT_EQ(r.p->Open()->StartOffset, 5000);
             }},
        Case{"newest_closed_older_open",
             [](Rig& r) {
               GrowingLog log(r.logs / kLogName, SmallLog());
               log.AppendAll(r.now);
               auto older = Record(r, "20260611-190000-00000001", log.path());
               auto newer = Record(r, "20260611-195000-00000002", log.path());
               newer.Closed = true;
               // EXPECT rather than ASSERT, since a gtest ASSERT returns without a value and this
               // lambda returns a string.
               EXPECT_TRUE(state::Save(r.state_dir, older));
               EXPECT_TRUE(state::Save(r.state_dir, newer));
               return older.Key;
             },
             nullptr},
        Case{"newest_log_gone",
             [](Rig& r) {
               GrowingLog log(r.logs / kLogName, SmallLog());
               log.AppendAll(r.now);
               auto older = Record(r, "20260611-190000-00000001", log.path());
               // No file is ever created under this name, so the newer record cannot be continued
               // and the older one has to be picked.
               auto newer = Record(r, "20260611-195000-00000002", r.logs / "WoWCombatLog-gone.txt");
               EXPECT_TRUE(state::Save(r.state_dir, older));
               EXPECT_TRUE(state::Save(r.state_dir, newer));
               return older.Key;
             },
             [](Rig& r) {
               auto reports = r.Reports();
               ASSERT_EQ(reports.size(), 2u);
               // Index 1 is the newer report: the keys start with date and time, and the list is
               // expected oldest first.
               EXPECT_TRUE(reports[1].Closed) << "the report whose log is gone stays unfinished";
               EXPECT_TRUE(r.Items().empty()) << "an abandoned report queues no completion";
             }},
        Case{"done_but_not_closed",
             [](Rig& r) {
               GrowingLog log(r.logs / kLogName, SmallLog());
               log.AppendAll(r.now);
               auto rep = Record(r, "20260611-190000-00000001", log.path());
               // A record that is done but still open must be closed by New, not continued, hence
               // the empty key returned below.
               rep.Done = true;
               EXPECT_TRUE(state::Save(r.state_dir, rep));
               return std::string();
             },
             [](Rig& r) { EXPECT_TRUE(r.Reports().at(0).Closed); }},
        Case{"no_saved_session_reads_from_the_first_byte",
             [](Rig& r) {
               GrowingLog log(r.logs / kLogName, SmallLog());
               log.AppendAll(r.now);
               auto rep = Record(r, "20260611-190000-00000001", log.path());
               // Offset and RawSent count from StartOffset, not from the start of the file: 9000
               // means file byte 10000, and 4096 means the raw bytes up to file byte 5096 are
               // queued already.
               rep.StartOffset = 1000;
               rep.Offset = 9000;
               rep.RawSent = 4096;
               EXPECT_TRUE(state::Save(r.state_dir, rep));
               return rep.Key;
             },
             [](Rig& r) {
               // Without a saved session the stored Offset cannot be used, so reading goes back to
               // file byte 1000, while RawSent still holds.
               EXPECT_EQ(r.sink->WithMessage("restarted a report from its first byte").size(), 1u);
               for (int i = 0; i < 10; ++i) ASSERT_TRUE(r.Tick());
               // Passes the watcher's 15 minute idle limit, so the next tick ends the report and
               // flushes the last, partial raw chunk.
               r.Advance(std::chrono::minutes(16));
               ASSERT_TRUE(r.Tick());
               EXPECT_FALSE(r.p->Open());
               auto m = Merge(r.Items(), "20260611-190000-00000001");
               // Guards the begin() below, which must not be dereferenced on an empty map.
               ASSERT_FALSE(m.Raw.empty());
               EXPECT_EQ(m.Raw.begin()->first, 4096) << "raw bytes already queued were queued again";
               EXPECT_EQ(m.Repeats, 0);
               const std::string text = SmallLog();
               std::string joined;
               for (const auto& [off, bytes] : m.Raw) joined += bytes;
               // The log has 104 + 400 * 59 = 23704 bytes, so 18608 remain after byte 5096. That
               // is less than the rig's 64 KiB chunk, so they are queued only when the report
               // completes.
               EXPECT_EQ(joined, text.substr(1000 + 4096));
             }},
        Case{"recalls_the_newest_detected_logger",
             [](Rig& r) {
               // No log file is needed: both records are closed, so nothing is resumed and only
               // the stored names matter.
               auto a = Record(r, "20260611-190000-00000001", r.logs / kLogName);
               a.Auto = true;
               a.DetectedName = "Older";
               a.Closed = true;
               auto b = Record(r, "20260611-195000-00000002", r.logs / kLogName);
               b.Auto = true;
               b.DetectedName = "Newer";
               b.Closed = true;
               EXPECT_TRUE(state::Save(r.state_dir, a));
               EXPECT_TRUE(state::Save(r.state_dir, b));
               return std::string();
             },
             [](Rig& r) { EXPECT_EQ(r.p->LastDetected(), "Newer"); }},
        Case{"rereads_an_old_logger_name",
             [](Rig& r) {
               auto a = Record(r, "20260611-190000-00000001", r.logs / kLogName);
               a.Auto = true;
               // The hyphen is expected to become a blank when New reads the name again, giving
               // "Ann Marie", with the realm unchanged.
               a.DetectedName = "Ann-Marie";
               a.DetectedRealm = "Stormreach";
               a.Closed = true;
               // Same time as the first key, so only the suffix orders the two records and fixes
               // their indexes in the check.
               auto b = Record(r, "20260611-190000-00000002", r.logs / kLogName);
               b.Auto = true;
               b.DetectedName = "Ann Marie-X";  // a blank: never re-read
               b.DetectedRealm = "Stormreach";
               b.Closed = true;
               EXPECT_TRUE(state::Save(r.state_dir, a));
               EXPECT_TRUE(state::Save(r.state_dir, b));
               return std::string();
             },
             [](Rig& r) {
               auto reports = r.Reports();
               ASSERT_EQ(reports.size(), 2u);
               EXPECT_EQ(reports[0].DetectedName, "Ann Marie");
               EXPECT_EQ(reports[0].DetectedRealm, "Stormreach");
               // The blank marks the name as already read the new way; another pass would alter
               // its remaining hyphen.
               EXPECT_EQ(reports[1].DetectedName, "Ann Marie-X");
             }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pipeline
