/*
 * Exercises how reports and two smaller addon records are kept on disk, mostly by writing real
 * files into a scratch folder and comparing their exact bytes, names and modes. The key tests need
 * no folder; the rest share one fixture, whose sample report is saved, altered and read back.
 * Where a call must change nothing, the whole folder is captured before and after and the two maps
 * compared. Failing writes are produced through a fault hook that stays set until it is cleared.
 * The last test kills a separate helper process in the middle of saving and checks what it left
 * behind.
 */
#include "companion/internal/state/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "base/file.h"
#include "base/testing/kill.h"
#include "base/testing/testdata.h"
#include "companion/internal/state/kill_record.h"

namespace state {
namespace {

namespace fs = std::filesystem;

// Takes well-formed literals only: the parse result is dereferenced without a look at failure.
base::Time At(const char* rfc3339) { return *base::Time::ParseRFC3339(rfc3339); }

// A file that cannot be opened reads as "", so a comparison with expected text fails instead of
// throwing.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary, closed at the end of the statement, so the bytes can be read back on
// the next line. Text already in the file is replaced.
void Put(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

// Every file below `dir` (recursively) with its bytes; folders as "<name>/".
std::map<std::string, std::string> Snapshot(const fs::path& dir) {
  // An ordered map makes two snapshots comparable whatever order the folder is walked in. Equality
  // covers names and bytes, not modes or times.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(e.path(), dir).string();
    if (e.is_directory()) {
      // The slash keeps an empty folder apart from an empty file of the same name.
      out[rel + "/"] = "";
    } else {
      out[rel] = Slurp(e.path());
    }
  }
  return out;
}

// gtest builds a new fixture object for each test, so each one gets its own scratch_ member.
class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = scratch_.path();
  }
  void TearDown() override {
    // Runs even when an ASSERT leaves a test early, so that a fault set by one test cannot fail
    // the writes of the next.
    base::file::SetFaultHookForTesting(nullptr);
  }

  // The key is taken unchecked, which lets BadKeysTouchNoFile pass refused ones. Fields not set
  // here keep their defaults. The times carry half a second and a +02:00 offset, so that losing
  // either shows up in the stored text.
  static Report Sample(std::string key) {
    Report r;
    r.Key = std::move(key);
    r.LogPath = "/wow/_lumivar_/Logs/WoWCombatLog-050124_201531.txt";
    r.StartOffset = 1024;
    r.Visibility = "unlisted";
    r.StartedAt = At("2024-05-01T20:15:31.5+02:00");
    r.LastAppend = At("2024-05-01T20:15:31.5+02:00");
    r.EngineVersion = "0.6.5";
    return r;
  }

  base::testing::ScratchDir scratch_{"state"};
  fs::path dir_;
};

// ---- Report keys ----

TEST(NewKey, UTCDateAndTimeThenRandomHex) {
  // The prefix is the start moved to UTC: 00:00:05 on 1 March at +01:00 is 23:00:05 the day
  // before, which is 29 February because 2024 is a leap year.
  struct Case {
    const char* start;
    const char* prefix;
  };
  const Case cases[] = {
      {"2024-05-01T07:54:28+01:00", "20240501-065428-"},       // an hour ahead of UTC
      {"2024-03-01T00:00:05+01:00", "20240229-230005-"},       // just after local midnight: the day before
      {"2023-12-31T19:30:00-05:00", "20240101-003000-"},       // behind UTC: the next year
      {"2024-05-01T23:59:59.999999999Z", "20240501-235959-"},  // fractions are cut, never rounded up
  };
  // 24 characters are 8 for the date, a dash, 6 for the time, a dash and 8 random ones. The dashes
  // sit at 8 and 15; before 15 only decimal digits pass, after it lowercase hex as well.
  auto well_formed = [](const std::string& k) {
    if (k.size() != 24 || k[8] != '-' || k[15] != '-') return false;
    for (size_t i = 0; i < k.size(); ++i) {
      if (i == 8 || i == 15) continue;
      const bool digit = k[i] >= '0' && k[i] <= '9';
      if (i < 15 ? !digit : !(digit || (k[i] >= 'a' && k[i] <= 'f'))) return false;
    }
    return true;
  };
  for (const auto& c : cases) {
    const std::string key = NewKey(At(c.start));
    EXPECT_EQ(key.size(), 24u) << key;
    EXPECT_TRUE(key.starts_with(c.prefix)) << c.start << " -> " << key;
    EXPECT_TRUE(well_formed(key)) << key;
  }
  // The same start twice differs only in the last 8 hex digits.
  EXPECT_NE(NewKey(At(cases[0].start)), NewKey(At(cases[0].start)));
  // Different seconds sort in start order, whatever the random parts.
  EXPECT_LT(NewKey(At("2024-05-01T09:59:59Z")), NewKey(At("2024-05-01T10:00:00Z")));
}

TEST(NewKey, LocalClockInAZoneAheadOfUTC) {
  const char* old = std::getenv("TZ");
  // Copied before setenv, which may invalidate the pointer getenv gave. From here on `old` only
  // tells whether TZ was set at all.
  const std::string saved = old ? old : "";
  ::setenv("TZ", "Etc/GMT-1", 1);  // POSIX sign: one hour ahead of UTC
  ::tzset();
  // Taken while the changed zone is in force. The old zone is put back before the first ASSERT, so
  // a failure cannot leave the changed one to later tests.
  const base::Time now = base::Now();
  ::setenv("TZ", saved.c_str(), 1);
  // An unset TZ and an empty one mean different things to the C library, so the empty string set
  // above is not enough.
  if (!old) ::unsetenv("TZ");
  ::tzset();

  ASSERT_EQ(now.Offset(), 3600);
  const base::Time::Civil utc = now.UTC().ToCivil();
  // The first 16 characters are date, dash, time, dash (8 + 1 + 6 + 1); the random part is left
  // out.
  EXPECT_EQ(NewKey(now).substr(0, 16), fmt::format("{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}-", utc.year, utc.month,
                                                   utc.day, utc.hour, utc.minute, utc.second));
}

TEST_F(StateTest, BadKeysTouchNoFile) {
  // Files that a careless join of each bad key would reach.
  fs::create_directories(dir_ / "a");
  Put(dir_ / "a" / "b.json", "inner");
  // A backslash is an ordinary character in a POSIX file name, so this is one file in dir_ and not
  // a file in a folder.
  Put(dir_ / "a\\b.json", "backslash");
  // The keys "." and ".." with ".json" appended give "..json" and "...json".
  Put(dir_ / "..json", "dot");
  Put(dir_ / "...json", "dotdot");
  // A path handed on as a C string ends at the NUL, so the key "x\0y" would reach "x".
  Put(dir_ / "x", "nul target");
  Put(dir_ / "x.json", "nul target json");
  const auto before = Snapshot(dir_);

  struct Case {
    // A std::string and not a const char*, so that the key with a NUL inside keeps its three
    // bytes.
    std::string key;
    std::string message;
  };
  const Case cases[] = {
      {"", "state: the report key is empty"},
      {"a/b", R"(state: report key "a/b" must not contain a path separator)"},
      {"a\\b", R"(state: report key "a\\b" must not contain a path separator)"},
      {"../x", R"(state: report key "../x" must not contain a path separator)"},
      {".", R"(state: report key "." is not a valid file name)"},
      {"..", R"(state: report key ".." is not a valid file name)"},
      {std::string("x\0y", 3), R"(state: report key "x\x00y" is not a valid file name)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    Report r = Sample(c.key);
    // Save, Load and Remove must refuse a key with the same words, so each case is put through all
    // three.
    auto saved = Save(dir_, r);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), c.message);
    auto loaded = Load(dir_, c.key);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(), c.message);
    auto removed = Remove(dir_, c.key);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().message(), c.message);
  }
  EXPECT_EQ(Snapshot(dir_), before);
}

// ---- Files ----

TEST_F(StateTest, StoredForm) {
  Report r = Sample("20240501-181531-0a1b2c3d");
  // The comma operator runs Save first and drops its result; should it fail, Slurp gives "" and
  // the comparison fails. The text fixes the key order and shows which fields are written even
  // when zero or empty, while unset ones such as the title are left out.
  EXPECT_EQ(Slurp((Save(dir_, r), dir_ / "20240501-181531-0a1b2c3d.json")),
            R"({
  "key": "20240501-181531-0a1b2c3d",
  "report_id": "",
  "log_path": "/wow/_lumivar_/Logs/WoWCombatLog-050124_201531.txt",
  "start_offset": 1024,
  "offset": 0,
  "raw_sent": 0,
  "visibility": "unlisted",
  "started_at": "2024-05-01T20:15:31.5+02:00",
  "last_append": "2024-05-01T20:15:31.5+02:00",
  "fights": 0,
  "closed": false,
  "done": false,
  "engine_version": "0.6.5"
}
)");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "20240501-181531-0a1b2c3d.json").c_str(), &st), 0);
  // Only the owner may read or write a report.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  r.LoggingCharacter = character::Character{"eu", "pvp", "Jàina"};
  r.Auto = true;
  r.Credited = true;
  r.Zone = "Aberrus";
  r.Session = "ab";
  // Only the text is built here; the file saved above is not touched again. The name's non-ASCII
  // letter must appear as it is, not escaped.
  const std::string text = ReportJSON(r);
  EXPECT_NE(text.find(R"(  "logging_character": {
    "region": "eu",
    "ruleset": "pvp",
    "name": "Jàina"
  },
  "auto": true,)"),
            std::string::npos)
      << text;
  // Session bytes are stored as Base64: "ab" becomes "YWI=".
  EXPECT_NE(text.find(R"("session": "YWI=",)"), std::string::npos) << text;
}

TEST_F(StateTest, SaveAndLoadGiveBackEveryFieldAndTheSessionBytes) {
  Report r = Sample("20240501-181531-0a1b2c3d");
  r.ReportID = "rep_123";
  // Beyond 32 bits, so a narrower integer anywhere on the way would lose it.
  r.Offset = int64_t{1} << 40;
  r.RawSent = 4 << 20;
  r.Layout = "retail-v22";
  r.LoggingCharacter = character::Character{"eu", "normal", "Mary Ann"};
  r.DetectedName = "Mary Ann";
  r.DetectedRealm = "Argent Dawn";
  r.DetectedClass = "PRIEST";
  r.Credited = true;
  r.Title = "Tuesday";
  r.LogDevice = 66309;
  r.LogInode = uint64_t{1} << 40;
  r.Refused = "api: 400 bad visibility";
  r.Fights = 12;
  r.Closed = true;
  r.LastAppend = At("2024-05-01T18:30:00.000000001Z");
  // Three runs of all 256 byte values, 768 bytes, with NULs, quotes and sequences that are not
  // valid UTF-8.
  for (int i = 0; i < 3; ++i) {
    for (int b = 0; b < 256; ++b) r.Session.push_back(static_cast<char>(b));
  }
  ASSERT_TRUE(Save(dir_, r));
  auto back = Load(dir_, r.Key);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->Session, r.Session);
  EXPECT_EQ(*back, r);
  // +02:00 is 2 * 3600 seconds: the offset itself must come back, not just the same instant.
  EXPECT_EQ(back->StartedAt.Offset(), 7200);
  // Device and inode directly follow the log path, and 1 << 40 is written out in full as
  // 1099511627776. StoredForm shows both missing when they are not set.
  EXPECT_NE(ReportJSON(r).find("  \"log_path\": \"/wow/_lumivar_/Logs/WoWCombatLog-050124_201531.txt\",\n"
                               "  \"log_device\": 66309,\n  \"log_inode\": 1099511627776,\n"),
            std::string::npos)
      << ReportJSON(r);

  // A report without engine state has no "session" key.
  r.Session.clear();
  EXPECT_EQ(ReportJSON(r).find("\"session\""), std::string::npos);
}

TEST_F(StateTest, LoadFailures) {
  auto missing = Load(dir_, "20240501-181531-0a1b2c3d");
  ASSERT_FALSE(missing);
  // A missing file keeps its own error kind, so a caller can tell it from a damaged one.
  EXPECT_TRUE(missing.error().Is(base::file::kNotExist)) << missing.error().message();

  const fs::path bad = dir_ / "20240501-181531-0a1b2c3d.json";
  // In turn: broken syntax, a string where a number belongs, a session that is not Base64, and
  // valid JSON that is not an object.
  for (const char* text : {"{not json", R"({"fights": "twelve"})", R"({"session": "***"})", "[]"}) {
    Put(bad, text);
    auto r = Load(dir_, "20240501-181531-0a1b2c3d");
    ASSERT_FALSE(r) << text;
    EXPECT_TRUE(r.error().message().starts_with("parse " + bad.string() + ": ")) << r.error().message();
  }
  // The file still holds "[]" here: Remove must work on a record that Load refuses.
  EXPECT_TRUE(Remove(dir_, "20240501-181531-0a1b2c3d"));
  EXPECT_FALSE(fs::exists(bad));
  EXPECT_TRUE(Remove(dir_, "20240501-181531-0a1b2c3d"));  // already gone
}

TEST_F(StateTest, ListKeepsOnlyReadableReportsInKeyOrder) {
  // A folder that does not exist is an empty list, not an error.
  auto none = List(dir_ / "missing");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());

  // Saved with the later key first, so that the order checked below cannot come from the order of
  // writing.
  ASSERT_TRUE(Save(dir_, Sample("20240502-000000-00000000")));
  ASSERT_TRUE(Save(dir_, Sample("20240501-235959-ffffffff")));
  Put(dir_ / "junk.json", "this is not json");
  Put(dir_ / "notes.txt", "hello");
  // Its content is a valid report whose key matches the name, so only the leading dot can be the
  // reason it is left out.
  Put(dir_ / ".state-1234.json", ReportJSON(Sample(".state-1234")));
  // A folder with a report's name must be passed over and must not fail the whole listing.
  fs::create_directories(dir_ / "20240503-000000-00000000.json");

  auto list = List(dir_);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Key, "20240501-235959-ffffffff");
  EXPECT_EQ((*list)[1].Key, "20240502-000000-00000000");
}

TEST_F(StateTest, FailedWritesLeaveThePreviousFileAndNoTemporary) {
  const Report old_report = Sample("20240501-181531-0a1b2c3d");
  ASSERT_TRUE(Save(dir_, old_report));
  ASSERT_TRUE(SaveLastSync(dir_, LastSync{.Count = 3, .At = At("2024-05-01T10:00:00Z")}));
  ASSERT_TRUE(SaveOutboxSent(dir_, {{"a.lua", "f1"}}));
  const auto before = Snapshot(dir_);

  Report changed = old_report;
  changed.Fights = 9;
  // Each of the three writers is failed at each of the four steps, every time starting from the
  // same files.
  for (const char* step : {"create", "write", "sync", "rename"}) {
    SCOPED_TRACE(step);
    // An errno returned by the hook makes that step fail; nullopt lets it go ahead.
    base::file::SetFaultHookForTesting([step](std::string_view s, const fs::path&) -> std::optional<int> {
      if (s == step) return EIO;
      return std::nullopt;
    });
    EXPECT_FALSE(Save(dir_, changed));
    EXPECT_FALSE(SaveLastSync(dir_, LastSync{.Count = 4}));
    EXPECT_FALSE(SaveOutboxSent(dir_, {{"b.lua", "f2"}}));
    base::file::SetFaultHookForTesting(nullptr);
    EXPECT_EQ(Snapshot(dir_), before);  // no ".state-", ".last-sync-" or ".outbox-" file either
  }

  // A failed folder flush comes after the rename: the new file is in place, the error still reported.
  base::file::SetFaultHookForTesting([](std::string_view s, const fs::path&) -> std::optional<int> {
    if (s == "syncdir") return EIO;
    return std::nullopt;
  });
  EXPECT_FALSE(Save(dir_, changed));
  base::file::SetFaultHookForTesting(nullptr);
  for (const auto& [name, _] : Snapshot(dir_)) EXPECT_FALSE(name.starts_with(".")) << name;
  // 9 is the changed count, so the new record was in place although Save reported an error.
  EXPECT_EQ(Load(dir_, changed.Key)->Fights, 9);
}

TEST_F(StateTest, LastSyncRecord) {
  auto empty = LoadLastSync(dir_);
  ASSERT_TRUE(empty);
  // No file yet reads as a default record, not as an error.
  EXPECT_EQ(*empty, LastSync{});

  const LastSync s{.Count = 5,
                   .At = At("2024-05-01T10:00:00.25Z"),
                   .Refusal = "too many",
                   .RefusedAt = At("2024-05-02T10:00:00+02:00")};
  ASSERT_TRUE(SaveLastSync(dir_ / "deeper", s));  // folder and "addon" created
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "deeper" / "addon").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(Slurp(dir_ / "deeper" / "addon" / "last-sync.json"), R"({
  "count": 5,
  "at": "2024-05-01T10:00:00.25Z",
  "refusal": "too many",
  "refused_at": "2024-05-02T10:00:00+02:00"
}
)");
  EXPECT_EQ(*LoadLastSync(dir_ / "deeper"), s);
  // Only the count is written when zero; the empty times and refusal are left out.
  EXPECT_EQ(LastSyncJSON(LastSync{}), "{\n  \"count\": 0\n}\n");

  Put(dir_ / "deeper" / "addon" / "last-sync.json", "{");
  auto bad = LoadLastSync(dir_ / "deeper");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(
      bad.error().message().starts_with("parse " + (dir_ / "deeper" / "addon" / "last-sync.json").string() + ": "));
}

TEST_F(StateTest, OutboxSentRecord) {
  auto empty = LoadOutboxSent(dir_);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // Given with "b" first, while the file checked below has "a" first.
  const OutboxSent sent{{"b/Lumivar.lua", "2"}, {"a/Lumivar.lua", "1"}};
  ASSERT_TRUE(SaveOutboxSent(dir_, sent));
  const fs::path file = dir_ / "addon" / "outbox-sent.json";
  EXPECT_EQ(Slurp(file), "{\n  \"a/Lumivar.lua\": \"1\",\n  \"b/Lumivar.lua\": \"2\"\n}\n");
  EXPECT_EQ(*LoadOutboxSent(dir_), sent);

  // null is valid JSON, so it gets a message of its own rather than a "parse" error.
  Put(file, "null\n");
  auto null = LoadOutboxSent(dir_);
  ASSERT_FALSE(null);
  EXPECT_EQ(null.error().message(), file.string() + " holds null");

  // An array, a value that is not a string, and a text that is cut off.
  for (const char* text : {"[1]", R"({"a": 1})", "{"}) {
    Put(file, text);
    auto bad = LoadOutboxSent(dir_);
    ASSERT_FALSE(bad) << text;
    EXPECT_TRUE(bad.error().message().starts_with("parse " + file.string() + ": ")) << bad.error().message();
  }
}

// A child saves one report in a loop and is killed at a random moment, 50 times: the file on disk is
// always the record of a Save that returned, or the one in flight, whole.
TEST_F(StateTest, KilledSaveLeavesTheOldOrTheNewRecordWhole) {
  const std::string key = "20240501-181531-0a1b2c3d";
  Report on_disk = testing::KillRecord(key, 0);
  ASSERT_TRUE(Save(dir_, on_disk));
  // A fixed seed repeats the same delays on each run; how far the child gets in that time still
  // varies.
  std::mt19937 rng(20240501);
  std::uniform_int_distribution<int> delay_us(0, 8000);
  int torn_candidates = 0;
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    // Gives the numbers of the saves the child reported as returned. They start again at 1 in each
    // round.
    auto reported =
        base::testing::RunAndKill({LW_STATE_KILL_HELPER, dir_.string(), key}, std::chrono::microseconds(delay_us(rng)));
    ASSERT_TRUE(reported) << reported.error().message();
    auto now = Load(dir_, key);
    ASSERT_TRUE(now) << now.error().message();
    if (reported->empty()) {
      // Nothing returned: the previous record, or the first save of this run.
      EXPECT_TRUE(*now == on_disk || *now == testing::KillRecord(key, 1)) << now->Fights;
    } else {
      // If 7 was the last reported, the file must hold record 7, or record 8 when the kill fell
      // between the rename and the report.
      const int64_t last = reported->back();
      EXPECT_TRUE(*now == testing::KillRecord(key, last) || *now == testing::KillRecord(key, last + 1))
          << "last returned " << last << ", on disk " << now->Fights;
      if (now->Fights == last + 1) ++torn_candidates;
    }
    // The next round may be killed before its first save lands, and must then find this record.
    on_disk = *now;
  }
  // Temporary files of the killed saves are never read.
  auto list = List(dir_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0], on_disk);
  // Recorded, not checked, because the number depends on timing.
  RecordProperty("in_flight_saves_found_whole", torn_candidates);
}

}  // namespace
}  // namespace state
