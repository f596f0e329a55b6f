/*
 * Checks the cast and exchange rows end to end: events go into an Accumulator, and the assertions
 * read the JSON of its snapshot. Small builders make events at millisecond offsets from a fixed
 * fight start, and run feeds them to a fresh accumulator, with a units registry where owners and
 * names matter. The last test replays real logs through lexer, decoder, registry, segmenter and
 * accumulator, counts the same events separately and compares the sums, so a count lost or doubled
 * on the way shows up.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/testing/testdata.h"
#include "base/time.h"
#include "logs/engine/event/event.h"
#include "logs/engine/fight/fight.h"
#include "logs/engine/layout/layout.h"
#include "logs/engine/lexer/lexer.h"
#include "logs/engine/summary/summary.h"
#include "logs/engine/units/units.h"

namespace logs::engine::summary {
namespace {

using event::Kind;
using nlohmann::ordered_json;

constexpr int64_t kT0 = 1'700'000'000'000'000'000;  // the fight's start, in Unix nanoseconds
constexpr uint32_t kFriendlyPlayer = 0x511;
constexpr uint32_t kHostileNPC = 0xa48;
constexpr uint32_t kFriendlyPet = 0x1111;

// Turns an offset from the fight's start into an absolute time. Negative offsets give times before
// the fight, as in at(-50).
base::Time at(int64_t ms) { return base::Time::FromUnixNanos(kT0 + ms * 1'000'000); }

// Builds an event with the unit names left empty, so that without a registry the rows show the
// GUID as the name. The source flags are kFriendlyPlayer even for a creature's GUID.
event::Event ev(Kind kind, std::string_view name, int64_t ms, std::string_view src, std::string_view dst = {},
                int64_t spell = 100) {
  event::Event e;
  e.Kind = kind;
  e.Name = name;
  e.Time = at(ms);
  e.Source = {src, "", kFriendlyPlayer, 0};
  e.Dest = {dst, "", kHostileNPC, 0};
  e.Spell = {spell, "Bolt", 4};
  return e;
}

event::Event start(int64_t ms, std::string_view src, int64_t spell = 100) {
  return ev(Kind::kCastStart, "SPELL_CAST_START", ms, src, {}, spell);
}
event::Event success(int64_t ms, std::string_view src, int64_t spell = 100) {
  return ev(Kind::kCastSuccess, "SPELL_CAST_SUCCESS", ms, src, {}, spell);
}
event::Event failed(int64_t ms, std::string_view src, std::string_view reason) {
  event::Event e = ev(Kind::kCastFailed, "SPELL_CAST_FAILED", ms, src);
  e.FailedType = reason;
  return e;
}

// Plays the events into a new accumulator and parses its snapshot. The registry may be null.
// ordered_json keeps the members in the order written, which the comparisons of dumped text and
// key lists depend on.
ordered_json run(const std::vector<event::Event>& events, const units::Registry* reg = nullptr) {
  Options opt = DefaultOptions();
  opt.Registry = reg;
  Accumulator acc(opt);
  // The start is set before the first Add, because sequence times are measured from it.
  acc.Start(at(0));
  for (const auto& e : events) acc.Add(e);
  fight::Fight f;
  f.Index = 1;
  f.InProgress = true;
  f.Start = at(0);
  return ordered_json::parse(acc.Snapshot("test", f).JSON);
}

// Each case casts one spell from one unit, so a single row is expected. Cast time runs from the
// latest open start: in "second start counts" it is 3000 - 2000 = 1000, while a failure drops the
// start and leaves the next success with 0.
TEST(CastsTest, CountsCastTimeAndSequence) {
  struct Case {
    std::string_view name;
    std::vector<event::Event> events;
    int64_t started, succeeded, failed, cast_time_ms;
    std::vector<int64_t> sequence;
  };
  const char* p = "Player-1-A";
  const Case cases[] = {
      {"start then success", {start(2000, p), success(3500, p)}, 1, 1, 0, 1500, {3500}},
      {"second start counts", {start(1000, p), start(2000, p), success(3000, p)}, 2, 1, 0, 1000, {3000}},
      {"success without start", {success(1000, p)}, 0, 1, 0, 0, {1000}},
      {"failure ends the start",
       {start(1000, p), failed(1500, p, "Interrupted"), success(2000, p)},
       1,
       1,
       1,
       0,
       {2000}},
      {"success at its start adds 0", {start(1000, p), success(1000, p)}, 1, 1, 0, 0, {1000}},
      {"success before its start adds 0", {start(1000, p), success(900, p)}, 1, 1, 0, 0, {900}},
      {"before the fight's start is 0", {success(-50, p), success(10, p)}, 0, 2, 0, 0, {0, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Copied out of the temporary document, so that the reference to its first row below stays
    // valid.
    const ordered_json casts = run(c.events)["casts"];
    ASSERT_EQ(casts.size(), 1u);
    const ordered_json& row = casts[0];
    EXPECT_EQ(row["guid"], p);
    EXPECT_EQ(row["owner_guid"], p);
    EXPECT_EQ(row["spell_id"], 100);
    EXPECT_EQ(row["spell_name"], "Bolt");
    EXPECT_EQ(row["started"], c.started);
    EXPECT_EQ(row["succeeded"], c.succeeded);
    EXPECT_EQ(row["failed"], c.failed);
    EXPECT_EQ(row["cast_time_ms"], c.cast_time_ms);
    EXPECT_EQ(row["sequence"].get<std::vector<int64_t>>(), c.sequence);
  }
}

TEST(CastsTest, FailReasons) {
  const char* p = "Player-1-A";
  // A row without failures has no fail_reasons member at all, which leaves ten members instead of
  // eleven.
  const ordered_json none = run({start(0, p), success(10, p)})["casts"][0];
  EXPECT_FALSE(none.contains("fail_reasons"));
  EXPECT_EQ(none.size(), 10u);

  // Six failures under five reasons, given out of order so that the sorting is put to work;
  // "Interrupted" comes twice and must end as 2.
  const ordered_json row = run({failed(1, p, "Out of range"), failed(2, p, "Interrupted"), failed(3, p, ""),
                                failed(4, p, "Interrupted"), failed(5, p, "Bad target"),
                                failed(6, p, "already casting")})["casts"][0];
  EXPECT_EQ(row["failed"], 6);
  // Keys in byte order (upper case before lower case); the empty text is a reason of its own.
  EXPECT_EQ(row["fail_reasons"].dump(),
            R"({"":1,"Bad target":1,"Interrupted":2,"Out of range":1,"already casting":1})");
  std::vector<std::string> keys;
  for (const auto& [k, v] : row.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"guid", "name", "owner_guid", "spell_id", "spell_name", "started",
                                      "succeeded", "failed", "fail_reasons", "cast_time_ms", "sequence"}));
}

// Registers a pet under its owner through a summon, as the session's registry would.
void summon(units::Registry& reg, std::string_view owner, std::string_view pet, std::string_view pet_name,
            int64_t ms) {
  event::Event e;
  e.Kind = Kind::kSummon;
  e.Name = "SPELL_SUMMON";
  e.Time = at(ms);
  e.Source = {owner, "Hunter", kFriendlyPlayer, 0};
  e.Dest = {pet, pet_name, kFriendlyPet, 0};
  reg.Observe(e);
}

// Makes a unit known to the registry by name, through a cast that the accumulator is not given, so
// it adds nothing to the counts.
void see(units::Registry& reg, std::string_view guid, std::string_view name, uint32_t flags) {
  event::Event e;
  e.Kind = Kind::kCastSuccess;
  e.Name = "SPELL_CAST_SUCCESS";
  e.Time = at(0);
  e.Source = {guid, name, flags, 0};
  reg.Observe(e);
}

TEST(CastsTest, RowsMergeByOwnerNameAndSpell) {
  units::Registry reg;
  see(reg, "Player-1-A", "Hunter", kFriendlyPlayer);
  summon(reg, "Player-1-A", "Creature-0-1-2-3-100-B", "Wolf", 0);
  summon(reg, "Player-1-A", "Creature-0-1-2-3-100-A", "Wolf", 0);
  summon(reg, "Player-1-A", "Creature-0-1-2-3-200-C", "Cat", 0);
  see(reg, "Player-2-X", "Twin", kFriendlyPlayer);
  see(reg, "Player-2-Y", "Twin", kFriendlyPlayer);

  // Wolf B acts before wolf A and Twin Y before Twin X, so neither the merged row's GUID nor the
  // order of the rows can come from the order of arrival.
  const ordered_json casts = run(
      {success(3000, "Creature-0-1-2-3-100-B"), start(100, "Creature-0-1-2-3-100-A"),
       success(1000, "Creature-0-1-2-3-100-A"), success(2000, "Creature-0-1-2-3-100-B"),
       failed(2500, "Creature-0-1-2-3-100-B", "Moving"), success(500, "Creature-0-1-2-3-200-C"),
       success(4000, "Creature-0-1-2-3-100-A", 101), success(10, "Player-2-Y"), success(20, "Player-2-X")},
      &reg)["casts"];

  // The two wolves become one row under the smaller GUID; the cat, the other spell and the two players
  // of one name stay apart.
  ASSERT_EQ(casts.size(), 5u);
  const ordered_json& wolves = casts[0];
  EXPECT_EQ(wolves["guid"], "Creature-0-1-2-3-100-A");
  EXPECT_EQ(wolves["name"], "Wolf");
  EXPECT_EQ(wolves["owner_guid"], "Player-1-A");
  EXPECT_EQ(wolves["spell_id"], 100);
  EXPECT_EQ(wolves["started"], 1);
  EXPECT_EQ(wolves["succeeded"], 3);
  EXPECT_EQ(wolves["failed"], 1);
  EXPECT_EQ(wolves["fail_reasons"].dump(), R"({"Moving":1})");
  // This runs from wolf A's start at 100 to its success at 1000. Wolf B had no start, so its
  // successes at 2000 and 3000 add nothing: an open start belongs to one caster and is not shared
  // through the merge.
  EXPECT_EQ(wolves["cast_time_ms"], 900);
  // Wolf A brings 1000 and wolf B brings 3000 and 2000, so the joined list needs sorting after the
  // merge to come out in time order.
  EXPECT_EQ(wolves["sequence"].get<std::vector<int64_t>>(), (std::vector<int64_t>{1000, 2000, 3000}));

  EXPECT_EQ(casts[1]["guid"], "Creature-0-1-2-3-100-A");
  EXPECT_EQ(casts[1]["spell_id"], 101);
  EXPECT_EQ(casts[2]["guid"], "Creature-0-1-2-3-200-C");
  EXPECT_EQ(casts[3]["guid"], "Player-2-X");
  // A player without an owner is its own owner, which keeps the two Twins apart although their
  // name and spell agree.
  EXPECT_EQ(casts[3]["owner_guid"], "Player-2-X");
  EXPECT_EQ(casts[4]["guid"], "Player-2-Y");
  EXPECT_EQ(casts[4]["name"], "Twin");
}

TEST(CastsTest, OwnerIsSettledWhenRowsAreBuilt) {
  units::Registry reg;
  see(reg, "Player-1-A", "Hunter", kFriendlyPlayer);
  see(reg, "Creature-0-1-2-3-100-B", "Wolf", kFriendlyPet);
  Options opt = DefaultOptions();
  opt.Registry = &reg;
  Accumulator acc(opt);
  acc.Start(at(0));
  acc.Add(success(100, "Creature-0-1-2-3-100-B"));
  // The link to the owner arrives after the cast was added. Had the owner been stored with the
  // cast, the row would still name the wolf as its own owner.
  summon(reg, "Player-1-A", "Creature-0-1-2-3-100-B", "Wolf", 200);
  fight::Fight f;
  f.InProgress = true;
  const ordered_json casts = ordered_json::parse(acc.Snapshot("test", f).JSON)["casts"];
  ASSERT_EQ(casts.size(), 1u);
  EXPECT_EQ(casts[0]["owner_guid"], "Player-1-A");
  EXPECT_EQ(casts[0]["name"], "Wolf");
}

event::Event exchange(Kind kind, std::string_view name, std::string_view src, std::string_view dst,
                      int64_t spell, int64_t extra) {
  event::Event e = ev(kind, name, 1000, src, dst, spell);
  e.ExtraSpell = {extra, "Aura", 8};
  return e;
}

TEST(CastsTest, ExchangeRows) {
  const auto kick = [](std::string_view src, std::string_view dst, int64_t spell, int64_t extra) {
    return exchange(Kind::kInterrupt, "SPELL_INTERRUPT", src, dst, spell, extra);
  };
  // Player-A's four kicks differ in target, spell or extra spell, so each has its own row;
  // Player-C's three are identical and become one row with count 3.
  const ordered_json s = run({
      kick("Player-B", "Creature-1", 1, 10),
      kick("Player-A", "Creature-2", 1, 20),
      kick("Player-A", "Creature-2", 1, 10),
      kick("Player-A", "Creature-1", 2, 10),
      kick("Player-A", "Creature-1", 1, 10),
      kick("Player-C", "Creature-1", 1, 10),
      kick("Player-C", "Creature-1", 1, 10),
      kick("Player-C", "Creature-1", 1, 10),
  });
  struct Want {
    std::string_view source, target;
    int64_t spell, extra, count;
  };
  // Count descending, then source, extra spell, target and spell ascending.
  const Want want[] = {
      {"Player-C", "Creature-1", 1, 10, 3}, {"Player-A", "Creature-1", 1, 10, 1},
      {"Player-A", "Creature-1", 2, 10, 1}, {"Player-A", "Creature-2", 1, 10, 1},
      {"Player-A", "Creature-2", 1, 20, 1}, {"Player-B", "Creature-1", 1, 10, 1},
  };
  const ordered_json& rows = s["interrupts"];
  ASSERT_EQ(rows.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i]["kind"], "interrupt");
    EXPECT_EQ(rows[i]["source_guid"], want[i].source);
    EXPECT_EQ(rows[i]["target_guid"], want[i].target);
    EXPECT_EQ(rows[i]["spell_id"], want[i].spell);
    EXPECT_EQ(rows[i]["extra_spell_id"], want[i].extra);
    EXPECT_EQ(rows[i]["count"], want[i].count);
  }
  // Pins the member order and the spelling of a whole row. The names equal the GUIDs because no
  // registry is given.
  EXPECT_EQ(
      rows[0].dump(),
      R"({"kind":"interrupt","source_guid":"Player-C","source_name":"Player-C","target_guid":"Creature-1",)"
      R"("target_name":"Creature-1","spell_id":1,"spell_name":"Bolt","extra_spell_id":10,)"
      R"("extra_spell_name":"Aura","count":3})");
  EXPECT_TRUE(s["dispels"].empty());
}

// Four events of the dispel kind leave two rows. Counting the first failure would raise extra
// spell 30 to 2, and counting the second would add a row for 31; the SPELL_STOLEN event does
// count. Both rows have count 1 and the same source, so extra spell 30 comes before 40.
TEST(CastsTest, FailedDispelIsNoDispel) {
  const ordered_json s = run({
      exchange(Kind::kDispel, "SPELL_DISPEL", "Player-A", "Player-B", 527, 30),
      exchange(Kind::kDispel, "SPELL_DISPEL_FAILED", "Player-A", "Player-B", 527, 30),
      exchange(Kind::kDispel, "SPELL_DISPEL_FAILED", "Player-A", "Player-B", 527, 31),
      exchange(Kind::kDispel, "SPELL_STOLEN", "Player-A", "Creature-1", 30449, 40),
  });
  const ordered_json& rows = s["dispels"];
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["source_guid"], "Player-A");
  EXPECT_EQ(rows[0]["extra_spell_id"], 30);
  EXPECT_EQ(rows[0]["count"], 1);
  EXPECT_EQ(rows[1]["extra_spell_id"], 40);
  EXPECT_EQ(rows[1]["kind"], "dispel");
  EXPECT_TRUE(s["interrupts"].empty());
}

TEST(CastsTest, EmptyFight) {
  const ordered_json s = run({});
  EXPECT_EQ(s["casts"].dump(), "[]");
  EXPECT_EQ(s["interrupts"].dump(), "[]");
  EXPECT_EQ(s["dispels"].dump(), "[]");
}

// What a fight's accumulator was given, counted plainly.
struct Given {
  int64_t successes = 0, interrupts = 0, dispels = 0;
};

struct Summarised {
  fight::Fight fight;
  Given given;
  ordered_json doc;
};

// Drives registry, segmenter and accumulators over one real log the way the log session does.
std::vector<Summarised> summariseLog(const std::string& text) {
  std::vector<lexer::Line> lines;
  lexer::Lexer lx;
  auto keep = [&](lexer::Line&& l) -> base::Status {
    lines.push_back(std::move(l));
    return base::Ok();
  };
  EXPECT_TRUE(lx.Feed(text, 0, keep).has_value());
  EXPECT_TRUE(lx.Flush(keep).has_value());
  std::vector<Summarised> out;
  if (lines.empty()) return out;
  const auto header = layout::ParseHeader(lines.front());
  std::optional<layout::Layout> lay;
  if (header) lay = layout::Lookup(*header);
  // A header on the first line picks the layout if it leads to a known one; otherwise the layout
  // is inferred from the first 200 lines, or from all of them in a shorter log.
  if (!lay) lay = layout::Infer(std::span(lines).first(std::min<size_t>(lines.size(), 200)));

  units::Registry reg(units::Options{units::ClassBySpecID()});
  fight::Segmenter seg;
  // Stamps without a year take it from the decoder's clock; any year will do here.
  event::Decoder dec(*lay, base::Time::FromUnixNanos(int64_t{1'600'000'000} * 1'000'000'000));
  Options opt = DefaultOptions();
  opt.Registry = &reg;
  std::optional<Accumulator> acc;
  Given given;
  auto add = [&](const event::Event& ev) {
    acc->Add(ev);
    // Events with a Supporter still go to the accumulator but are not expected in these counts.
    // The failed dispel condition below mirrors the one in CastFacet, so the two must change
    // together.
    if (!ev.Supporter.empty()) return;
    if (ev.Kind == Kind::kCastSuccess) ++given.successes;
    if (ev.Kind == Kind::kInterrupt) ++given.interrupts;
    if (ev.Kind == Kind::kDispel && !ev.Name.ends_with("_DISPEL_FAILED")) ++given.dispels;
  };
  auto finish = [&](const fight::Fight& f) {
    if (acc) out.push_back({f, given, ordered_json::parse(acc->Snapshot("test", f).JSON)});
    acc.reset();
  };
  for (const auto& line : lines) {
    const event::Event ev = dec.Decode(line);
    // The registry observes the event first, so that what it learns from it is there when the
    // accumulator handles the same event.
    reg.Observe(ev);
    const fight::Fed fed = seg.Feed(ev);
    // The order of these steps matters: an event that belongs to the fight it closes is added
    // before the snapshot is taken, and a new fight gets its accumulator before the event taken
    // into it is added.
    if (fed.TookClosed && acc) add(ev);
    if (fed.Closed) finish(*fed.Closed);
    if (fed.Dropped) acc.reset();
    if (fed.Started) {
      acc.emplace(opt);
      acc->Start(seg.OpenRecord()->Start);
      given = {};
    }
    if (acc && fed.Took != nullptr) add(ev);
  }
  // A log can end in the middle of a fight; that fight is summarised too.
  if (auto last = seg.Flush(static_cast<int64_t>(text.size()))) finish(*last);
  return out;
}

int64_t sumOf(const ordered_json& rows, const char* key) {
  int64_t n = 0;
  for (const auto& r : rows) n += r[key].get<int64_t>();
  return n;
}

// Over the real logs: merging cast rows loses no cast, every exchange is counted once, resource series
// stay within the fight, and every threat series adds up to its rounded total.
TEST(CastsTest, RealLogsKeepEveryCount) {
  const auto dir = base::testing::RealLogsDir();
  if (!dir) LW_SKIP_UNLESS_CI("no real logs");
  int64_t fights = 0, casts = 0;
  for (const auto& entry : std::filesystem::directory_iterator(*dir)) {
    const std::string file = entry.path().filename().string();
    if (!file.starts_with("v22_") && !file.starts_with("seriousnes_v17_")) continue;
    SCOPED_TRACE(file);
    const auto all = summariseLog(base::testing::ReadFile(entry.path()));
    for (const Summarised& s : all) {
      SCOPED_TRACE(s.fight.Index);
      ++fights;
      casts += s.given.successes;
      EXPECT_EQ(sumOf(s.doc["casts"], "succeeded"), s.given.successes);
      EXPECT_EQ(sumOf(s.doc["interrupts"], "count"), s.given.interrupts);
      EXPECT_EQ(sumOf(s.doc["dispels"], "count"), s.given.dispels);
      // Allows one bucket per second begun: 2500 ms gives 2500 / 1000 + 1 = 3.
      const int64_t buckets = s.doc["duration_ms"].get<int64_t>() / 1000 + 1;
      for (const auto& r : s.doc["resources"]) {
        EXPECT_LE(static_cast<int64_t>(r["series"].size()), buckets);
      }
      for (const auto& p : s.doc["threat_by_target"]) {
        int64_t series = 0;
        for (const auto& v : p["series"]) series += v.get<int64_t>();
        // The series holds whole numbers while the total is a double, so the total is rounded
        // before the two are compared.
        EXPECT_EQ(series, static_cast<int64_t>(std::round(p["threat"].get<double>())));
      }
    }
  }
  if (fights == 0) LW_SKIP_UNLESS_CI("no log of a known dialect");
  // Guards against passing on fights without casts, where the comparison of successes would be 0
  // against 0.
  EXPECT_GT(casts, 0);
}

}  // namespace
}  // namespace logs::engine::summary
