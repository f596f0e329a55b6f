/*
 * Drives the accumulator with small hand-built event lists and checks the summary that comes out,
 * mostly by parsing its JSON and sometimes by comparing whole documents byte for byte. Each
 * accumulator test feeds events in order, then takes a snapshot against a fight that is either in
 * progress or closed. That choice matters, because only a closed fight's snapshot settles the
 * melee swings still held. Further tests check the option defaults and compare the flat index and
 * the text helpers with standard containers and strings.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "logs/engine/summary/facet.h"
#include "logs/engine/summary/summary.h"
#include "logs/engine/summary/test_util.h"
#include "logs/engine/units/units.h"

namespace logs::engine::summary {
namespace {

using namespace testing;  // NOLINT
using Json = nlohmann::ordered_json;

// The GUID is what rows are looked up by and what the swing merge compares. The wolf's damage is
// expected under the warrior only where a test first sends a summon event linking the two.
constexpr U kWarrior{"Player-1-0000000A", "Warr", kFriendlyPlayerFlags};
constexpr U kPriest{"Player-1-0000000B", "Pri", kFriendlyPlayerFlags};
constexpr U kBoar{"Creature-0-1-2-3-77-0000000001", "Boar", kHostileNpcFlags};
constexpr U kWolf{"Pet-0-1-2-3-88-0000000002", "Wolf", kFriendlyPetFlags};

// The kind and the name together make the accumulator hold this event: it moves the fight's end
// time at once, but reaches no tally until it is landed, overdue, aimed at a unit that dies, or
// settled by a closed snapshot.
Ev swing(int64_t ms, int64_t amount, U from = kWarrior, U to = kBoar) {
  return std::move(Ev(Kind::kDamage, "SWING_DAMAGE", ms).From(from).To(to).Amount(amount));
}
// Shares its default units with swing(), because a landed event merges only when both source and
// destination GUIDs equal those of a held swing. Passing another unit breaks the pairing.
Ev landed(int64_t ms, int64_t amount, U from = kWarrior, U to = kBoar) {
  return std::move(Ev(Kind::kDamageLanded, "SWING_DAMAGE_LANDED", ms).From(from).To(to).Amount(amount));
}
// Neither a swing, a landed event nor a death, so its only effect on held swings comes from its
// time: it releases them once the oldest has waited more than 250 ms.
Ev other(int64_t ms) { return std::move(Ev(Kind::kCastSuccess, "SPELL_CAST_SUCCESS", ms).From(kBoar)); }

// Events must be in time order, since the last one's time becomes the fight's end: a list ending
// at 10100 ms gives a fight from 0 to 10100, and an empty list one from 0 to 0. With closed false
// the fight is in progress and held swings stay out of the summary.
Summary run(const std::vector<event::Event>& events, bool closed, Options opt = DefaultOptions()) {
  Accumulator acc(opt);
  acc.Start(At(0));
  for (const auto& ev : events) acc.Add(ev);
  const int64_t last = events.empty() ? 0 : (events.back().Time.UnixNanos() - At(0).UnixNanos()) / 1'000'000;
  return acc.Snapshot("0.6.5", MakeFight(0, last, !closed));
}

// The three amounts are read only when a row is expected, so cases without a row leave them at
// zero.
struct SwingCase {
  std::string name;
  std::vector<event::Event> events;
  bool closed;
  bool row;  // the warrior has a damage-done row
  int64_t total = 0;
  int64_t hits = 0;
  int64_t absorbed = 0;
};

// The hold limit is strict: at 10250 a swing from 10000 has waited exactly 250 ms and stays, at
// 10251 it is released. Landed events search from the newest swing back, so with 500 and 600 held
// a landed 900 replaces the 600, and a closed snapshot then adds the 500 for 1400 in two hits. A
// landed amount of 0 makes absorbed the larger of the landed absorb and the swing's own amount,
// hence 1200 without one and 1500 with one.
TEST(SwingMerge, Table) {
  const std::vector<SwingCase> cases = {
      {"landed 100 ms later merges", {swing(10000, 500), landed(10100, 700)}, false, true, 700, 1, 0},
      {"still held at 250 ms", {swing(10000, 500), other(10250)}, false, false},
      {"flushed unmerged at 251 ms, later landed finds nothing",
       {swing(10000, 500), other(10251), landed(10300, 700)},
       false,
       true,
       500,
       1,
       0},
      {"the newer of two held swings merges",
       {swing(10000, 500), swing(10050, 600), landed(10100, 900)},
       false,
       true,
       900,
       1,
       0},
      {"the older one is added by the final snapshot",
       {swing(10000, 500), swing(10050, 600), landed(10100, 900)},
       true,
       true,
       1400,
       2,
       0},
      {"landed amount 0 moves the swing's amount into absorbed",
       {swing(10000, 1200), landed(10100, 0)},
       false,
       true,
       0,
       1,
       1200},
      {"landed amount 0 keeps a larger landed absorbed",
       {swing(10000, 1200), std::move(landed(10100, 0).Absorbed(1500))},
       false,
       true,
       0,
       1,
       1500},
      {"a landed event of another source does not merge",
       {swing(10000, 500), landed(10100, 700, kWolf)},
       false,
       false},
      {"the final snapshot adds a held swing unmerged", {swing(10000, 500)}, true, true, 500, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json doc = Parse(run(c.events, c.closed));
    const Json row = Row(doc, "damage_done", kWarrior.guid);
    // A missing row means the swing is still held and no facet has seen it. This has to be an
    // ASSERT, because the lookups below need a real row; a failure ends the whole table, not just
    // this case.
    ASSERT_EQ(!row.is_null(), c.row);
    if (!c.row) continue;
    EXPECT_EQ(row["total"], c.total);
    ASSERT_EQ(row["abilities"].size(), 1u);
    const Json& melee = row["abilities"][0];
    EXPECT_EQ(melee["name"], "Melee");
    EXPECT_EQ(melee["hits"], c.hits);
    // The key is left out of the document when nothing was absorbed, so a missing one reads as 0.
    EXPECT_EQ(melee.value("absorbed", 0), c.absorbed);
  }
}

// The final summary must not depend on when live snapshots ran (a resumed report replays without them).
TEST(Snapshot, LiveSnapshotsChangeNothing) {
  // Two swings that land and one at 3000 that never does. A live snapshot taken between 1000 and
  // 1100 must not settle the first swing: it would then count as 500 and its landed 800 would find
  // nothing to correct.
  const std::vector<event::Event> events = {swing(1000, 500), landed(1100, 800), swing(2000, 300),
                                            landed(2100, 350), swing(3000, 100)};
  Accumulator quiet;
  Accumulator watched;
  quiet.Start(At(0));
  watched.Start(At(0));
  for (const auto& ev : events) {
    quiet.Add(ev);
    watched.Add(ev);
    const Summary live = watched.Snapshot("0.6.5", MakeFight(0, 0, true));
    // Asking twice without a new event must give the same text. The first call does leave a size
    // hint behind, but that only changes how much buffer is reserved.
    EXPECT_EQ(watched.Snapshot("0.6.5", MakeFight(0, 0, true)).JSON, live.JSON);
  }
  const Summary a = quiet.Snapshot("0.6.5", MakeFight(0, 4000));
  const Summary b = watched.Snapshot("0.6.5", MakeFight(0, 4000));
  EXPECT_EQ(a.JSON, b.JSON);
  // Both landed amounts replace their swings' amounts, and the last swing is added as it was by
  // the closed snapshot, for 1250 in all.
  EXPECT_EQ(Row(Parse(b), "damage_done", kWarrior.guid)["total"], 800 + 350 + 100);
  // The first closed snapshot emptied the held swings, so a second one has nothing left to add and
  // cannot count the last swing twice.
  EXPECT_EQ(b.JSON, watched.Snapshot("0.6.5", MakeFight(0, 4000)).JSON);
}

// A death releases only the swings aimed at the dying unit, whatever their age. Here both swings
// are younger than 250 ms when the warrior dies at 1100, so his 900 is tallied while the priest's
// 70 goes on waiting.
TEST(Snapshot, SwingAtTheDyingUnitIsCountedBeforeTheDeath) {
  Accumulator acc;
  acc.Start(At(0));
  acc.Add(swing(1000, 900, kBoar, kWarrior));
  acc.Add(swing(1050, 70, kBoar, kPriest));
  acc.Add(Ev(Kind::kDeath, "UNIT_DIED", 1100).To(kWarrior));
  Json doc = Parse(acc.Snapshot("0.6.5", MakeFight(0, 1100, true)));
  EXPECT_EQ(Row(doc, "damage_taken", kWarrior.guid)["total"], 900);
  EXPECT_TRUE(Row(doc, "damage_taken", kPriest.guid).is_null()) << "a swing at someone else stays held";
  // Its landed event, after the death, finds nothing to merge with.
  acc.Add(landed(1150, 1000, kBoar, kWarrior));
  // The late landed event names the warrior, so it does not match the priest's held swing either.
  // The warrior keeps 900 instead of 1000, and closing the fight is what adds the 70.
  doc = Parse(acc.Snapshot("0.6.5", MakeFight(0, 1150)));
  EXPECT_EQ(Row(doc, "damage_taken", kWarrior.guid)["total"], 900);
  EXPECT_EQ(Row(doc, "damage_taken", kPriest.guid)["total"], 70);
}

// The landed event reaches the facets right after its merged swing, so the recap can take the victim's
// health from it.
TEST(SwingMerge, LandedEventFollowsItsSwing) {
  Accumulator acc;
  acc.Start(At(0));
  Ev hit = swing(1000, 900, kBoar, kWarrior);
  // The swing's advanced block describes the attacker and the landed event's describes the victim.
  // The recap's 100 of 1000 health can therefore come only from the landed event; 5000 would mean
  // the boar's health was taken for the warrior's.
  hit->Adv = {.OK = true, .InfoGUID = kBoar.guid, .CurrentHP = 5000, .MaxHP = 5000};
  Ev land = landed(1050, 900, kBoar, kWarrior);
  land->Adv = {.OK = true, .InfoGUID = kWarrior.guid, .CurrentHP = 100, .MaxHP = 1000};
  acc.Add(hit);
  acc.Add(land);
  acc.Add(Ev(Kind::kDeath, "UNIT_DIED", 1100).To(kWarrior));
  const Json doc = Parse(acc.Snapshot("0.6.5", MakeFight(0, 1100)));
  ASSERT_EQ(doc["deaths"].size(), 1u);
  const Json& last = doc["deaths"][0]["last"];
  // The swing and its landed event are one hit, so the recap must hold a single entry for the two.
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0]["amount"], 900);
  EXPECT_EQ(last[0]["hp_after"], 100);
  EXPECT_EQ(last[0]["max_hp"], 1000);
}

// Zero and negative values both count as unset and are replaced, while the smallest positive ones,
// one nanosecond and a count of 1, must be kept.
TEST(Options, WithDefaults) {
  for (int64_t v : {0, -1}) {
    Options opt;
    opt.Bucket = opt.ActiveGap = opt.DeathRecapWindow = opt.DeathAuraWindow = opt.EngagedWindow =
        base::Duration(v);
    opt.DeathWindow = opt.DeathHealWindow = v;
    const Options got = internal::WithDefaults(opt);
    const Options want;
    EXPECT_EQ(got.Bucket, want.Bucket);
    EXPECT_EQ(got.ActiveGap, want.ActiveGap);
    EXPECT_EQ(got.DeathRecapWindow, want.DeathRecapWindow);
    EXPECT_EQ(got.DeathAuraWindow, want.DeathAuraWindow);
    EXPECT_EQ(got.EngagedWindow, want.EngagedWindow);
    EXPECT_EQ(got.DeathWindow, 10);
    EXPECT_EQ(got.DeathHealWindow, 40);
    // No threat model is set here, yet the result must carry one. Its version is the text the
    // golden document expects in its threat rows.
    ASSERT_NE(got.Threat, nullptr);
    EXPECT_EQ(got.Threat->Version(), "base-1");
  }
  Options kept;
  kept.Bucket = base::kNanosecond;
  kept.DeathWindow = 1;
  const Options got = internal::WithDefaults(kept);
  EXPECT_EQ(got.Bucket, base::kNanosecond);
  EXPECT_EQ(got.DeathWindow, 1);
}

// The only event, at 178000, sets the accumulator's own end time. A closed fight uses its own
// bounds only when its end is after its start, so 180500 gives 180500, while an end of 0 falls
// back to 178000. A live fight ignores its bounds altogether.
TEST(Snapshot, Duration) {
  struct Case {
    std::string name;
    int64_t fight_end_ms;
    bool in_progress;
    int64_t want;
  };
  const std::vector<Case> cases = {
      {"a closed fight measures as the segmenter cut it", 180500, false, 180500},
      {"a live fight measures to its latest event", 180500, true, 178000},
      {"a closed fight whose end is not after its start falls back to the events", 0, false, 178000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Accumulator acc;
    acc.Start(At(0));
    acc.Add(Ev(Kind::kDamage, "SPELL_DAMAGE", 178000).From(kWarrior).To(kBoar).Spell(1, "Hit").Amount(1));
    const Summary s = acc.Snapshot("0.6.5", MakeFight(0, c.fight_end_ms, c.in_progress));
    EXPECT_EQ(s.DurationMS, c.want);
    EXPECT_EQ(Parse(s)["duration_ms"], c.want);
  }
}

// Events with a supporter must be dropped before they touch anything, the clock included. The
// fight is live, so its duration follows the latest event: had the one at 9000 been noted,
// duration_ms would move from 500 to 9000 and the documents would differ even with equal totals.
TEST(Snapshot, SupporterEventsAreIgnored) {
  Accumulator acc;
  acc.Start(At(0));
  acc.Add(Ev(Kind::kDamage, "SPELL_DAMAGE", 500).From(kWarrior).To(kBoar).Spell(1, "Hit").Amount(10));
  const std::string before = acc.Snapshot("0.6.5", MakeFight(0, 0, true)).JSON;
  acc.Add(std::move(Ev(Kind::kDamage, "SPELL_DAMAGE_SUPPORT", 9000)
                        .From(kWarrior)
                        .To(kBoar)
                        .Spell(1, "Hit")
                        .Amount(99)
                        .Supporter(kPriest.guid)));
  acc.Add(std::move(swing(9500, 50).Supporter(kPriest.guid)));
  acc.Add(std::move(Ev(Kind::kHeal, "SPELL_HEAL_SUPPORT", 9600)
                        .From(kPriest)
                        .To(kWarrior)
                        .Spell(2, "H")
                        .Amount(5)
                        .Supporter(kPriest.guid)));
  EXPECT_EQ(acc.Snapshot("0.6.5", MakeFight(0, 0, true)).JSON, before);
}

// A series is indexed by time, so a stray timestamp could make it enormous. Totals and series are
// bounded separately: 7, 100 and 50 all count towards 157, but the hit 1000 days on gets no series
// entry.
TEST(Snapshot, SeriesStayBounded) {
  Accumulator acc;
  acc.Start(At(0));
  auto hit = [](int64_t ms, int64_t amount) {
    return std::move(
        Ev(Kind::kDamage, "SPELL_DAMAGE", ms).From(kWarrior).To(kBoar).Spell(1, "Hit").Amount(amount));
  };
  acc.Add(hit(-5000, 7));                          // before the start: bucket 0
  acc.Add(hit(1200, 100));                         // bucket 1
  // The int64_t operand keeps the product, 86,400,000,000 ms, from overflowing int.
  acc.Add(hit(int64_t{1000} * 86400 * 1000, 50));  // a stray timestamp 1000 days on
  const Json row = Row(Parse(acc.Snapshot("0.6.5", MakeFight(0, 1200))), "damage_done", kWarrior.guid);
  EXPECT_EQ(row["total"], 157) << "amounts past the bound still count";
  EXPECT_EQ(row["series"], Json::parse("[7,100]"));

  Options fine;
  fine.Bucket = base::kNanosecond;  // a bucket per nanosecond: the entry count is capped as well
  const Json doc = Parse(run({hit(1000, 5)}, true, fine));
  // At one nanosecond per bucket the hit at 1000 ms would need index 1,000,000,000, so it is left
  // out and the series stays empty.
  EXPECT_EQ(Row(doc, "damage_done", kWarrior.guid)["series"], Json::array());
}

TEST(Options, ValuesBelowOneTakeTheDefaults) {
  for (base::Duration bucket : {base::Duration(0), base::Duration(-1)}) {
    Options opt;
    opt.Bucket = bucket;
    opt.ActiveGap = base::Duration(0);
    const Json doc = Parse(
        run({Ev(Kind::kDamage, "SPELL_DAMAGE", 2500).From(kWarrior).To(kBoar).Spell(1, "Hit").Amount(9)},
            true, opt));
    const Json row = Row(doc, "damage_done", kWarrior.guid);
    // With the default one-second bucket, a hit at 2500 ms falls in the third entry, index 2.
    EXPECT_EQ(row["series"], Json::parse("[0,0,9]"));
    // A lone hit is credited with the whole default activity gap, 1500 ms. Had the gap of 0 been
    // kept, it could not give this figure.
    EXPECT_EQ(row["active_ms"], 1500);
  }
}

TEST(Snapshot, EmptyFightAndHeaderKeys) {
  // The sections that an empty fight must still write as empty arrays, in document order.
  // Mechanics and phases follow them and are checked apart, mechanics being an object. The order
  // can be compared because the ordered JSON type keeps keys as they were written.
  const std::vector<std::string> lists = {"damage_done", "damage_taken", "healing", "healing_taken",
                                          "deaths",      "auras",        "casts",   "interrupts",
                                          "dispels",     "resources",    "threat",  "threat_by_target",
                                          "taunts",      "combatants",   "roster"};
  {
    Accumulator acc;
    acc.Start(At(0));
    const Summary s = acc.Snapshot("0.6.5", MakeFight(0, 0, true));
    const Json doc = Parse(s);
    std::vector<std::string> keys;
    for (const auto& [k, v] : doc.items()) keys.push_back(k);
    std::vector<std::string> want = {"engine_version", "fight_index", "duration_ms"};
    want.insert(want.end(), lists.begin(), lists.end());
    want.push_back("mechanics");
    want.push_back("phases");
    EXPECT_EQ(keys, want) << "a trash fight has no encounter keys, even with a name";
    for (const auto& l : lists) EXPECT_EQ(doc[l], Json::array()) << l;
    EXPECT_EQ(doc["mechanics"], Json::parse(R"({"table_found":false,"rows":[]})"));
    EXPECT_EQ(doc["phases"], Json::array());
    EXPECT_EQ(doc["engine_version"], "0.6.5");
  }
  struct Case {
    bool kill;
    std::string want;
  };
  // Only the start of the document is compared, which fixes the header's order and shows that the
  // kill key appears when true and is absent otherwise, never written as false.
  for (const Case& c :
       {Case{false, R"({"engine_version":"v","fight_index":3,"duration_ms":0,)"
                    R"("encounter_id":2902,"encounter_name":"Ulgrax","difficulty":16,)"},
        Case{true, R"({"engine_version":"v","fight_index":3,"duration_ms":0,)"
                   R"("encounter_id":2902,"encounter_name":"Ulgrax","difficulty":16,"kill":true,)"}}) {
    Accumulator acc;
    fight::Fight f = MakeFight(0, 0);
    f.Index = 3;
    f.Kind = fight::Kind::kEncounter;
    f.EncounterID = 2902;
    f.Name = "Ulgrax";
    f.Difficulty = 16;
    f.Kill = c.kill;
    const Summary s = acc.Snapshot("v", f);
    EXPECT_EQ(s.JSON.substr(0, c.want.size()), c.want);
    EXPECT_EQ(s.EncounterName, "Ulgrax");
    EXPECT_EQ(s.Kill, c.kill);
  }
}

// A small fight checked by hand: a warrior and his wolf against a boar, a priest healing and shielding.
TEST(Snapshot, Golden) {
  // Declared before the accumulator, which works with a pointer to it through its options, so that
  // the registry is destroyed after it.
  units::Registry reg;
  Options opt;
  opt.Registry = &reg;
  Accumulator acc(opt);
  acc.Start(At(0));
  // The summon puts the wolf's 300 under the warrior, making 1300. The heal of 800 with 200
  // overheal is 600 effective, and the 250 shield brings the priest to 1050 total and 850
  // effective. The boar's swing of 400 is corrected to 450 by its landed event. The dodge adds a
  // miss to Strike but no hit.
  const std::vector<event::Event> events = {
      Ev(Kind::kSummon, "SPELL_SUMMON", 0).From(kWarrior).To(kWolf).Spell(883, "Call Pet"),
      Ev(Kind::kDamage, "SPELL_DAMAGE", 1000)
          .From(kWarrior)
          .To(kBoar)
          .Spell(100, "Strike", 1)
          .Amount(1000)
          .Crit(),
      Ev(Kind::kDamage, "SPELL_DAMAGE", 1500).From(kWolf).To(kBoar).Spell(200, "Bite", 1).Amount(300),
      Ev(Kind::kHeal, "SPELL_HEAL", 2200)
          .From(kPriest)
          .To(kWarrior)
          .Spell(300, "Heal", 2)
          .Amount(800)
          .Overheal(200),
      Ev(Kind::kAbsorbed, "SPELL_ABSORBED", 2600)
          .From(kBoar)
          .To(kWarrior)
          .Extra(kPriest)
          .ExtraSpell(400, "Shield", 2)
          .Amount(250),
      swing(3000, 400, kBoar, kWarrior),
      landed(3050, 450, kBoar, kWarrior),
      Ev(Kind::kMissed, "SPELL_MISSED", 3500).From(kWarrior).To(kBoar).Spell(100, "Strike", 1).Miss("DODGE"),
  };
  for (const auto& ev : events) {
    // The registry sees each event before the accumulator does, so the units are already known to
    // it when the accumulator takes the event in.
    reg.Observe(ev);
    acc.Add(ev);
  }
  fight::Fight f = MakeFight(0, 4000);
  f.Players = {std::string(kWarrior.guid), std::string(kPriest.guid)};
  const Summary s = acc.Snapshot("0.6.5", f);
  const std::string W = R"("guid":"Player-1-0000000A","name":"Warr")";
  const std::string P = R"("guid":"Player-1-0000000B","name":"Pri")";
  const std::string B = R"("guid":"Creature-0-1-2-3-77-0000000001","name":"Boar")";
  // The same ability entry is expected in the warrior's damage done and the boar's damage taken,
  // so it is written once. Bite cannot be shared like this: only the done side names the pet it
  // came through.
  const std::string strike =
      R"({"spell_id":100,"name":"Strike","school":1,"total":1000,"effective":1000,"hits":1,"crits":1,)"
      R"("ticks":0,)"
      R"("misses":{"DODGE":1},"min":1000,"max":1000})";
  // Shows 450, the landed amount, as total, minimum and maximum, with one hit: the held swing's
  // 400 must leave no trace.
  const std::string melee =
      R"([{"spell_id":0,"name":"Melee","total":450,"effective":450,"hits":1,"crits":0,"ticks":0,"min":450,)"
      R"("max":450}])";
  // Ends right after the deaths key, so that the rest begins with its value. Active time belongs
  // to the unit, not the table: the warrior's hits at 1000 and 1500 give 500 plus the closing
  // 1500, and his 2000 is repeated in the taken tables. Series hold effective amounts by second,
  // so the heal and the shield, both in second 2, add up to 850.
  const std::string want =
      R"({"engine_version":"0.6.5","fight_index":1,"duration_ms":4000,"damage_done":[{)" + W +
      R"(,"total":1300,"effective":1300,"active_ms":2000,"abilities":[)" + strike +
      R"(,{"spell_id":200,"name":"Bite","via":"Wolf","school":1,"total":300,"effective":300,"hits":1,)"
      R"("crits":0,)"
      R"("ticks":0,"min":300,"max":300}],"targets":[{)" +
      B + R"(,"total":1300}],"series":[0,1300]},{)" + B +
      R"(,"total":450,"effective":450,"active_ms":1500,"abilities":)" + melee + R"(,"targets":[{)" + W +
      R"(,"total":450}],"series":[0,0,0,450]}],"damage_taken":[{)" + B +
      R"(,"total":1300,"effective":1300,"active_ms":1500,"abilities":[)" + strike +
      R"(,{"spell_id":200,"name":"Bite","school":1,"total":300,"effective":300,"hits":1,"crits":0,"ticks":0,)"
      R"("min":300,"max":300}],"targets":[{)" +
      W + R"(,"total":1300}],"series":[0,1300]},{)" + W +
      R"(,"total":450,"effective":450,"active_ms":2000,"abilities":)" + melee + R"(,"targets":[{)" + B +
      R"(,"total":450}],"series":[0,0,0,450]}],"healing":[{)" + P +
      R"(,"total":1050,"effective":850,"overheal":200,"absorbed":250,"active_ms":1900,"abilities":[)"
      R"({"spell_id":300,"name":"Heal","school":2,"total":800,"effective":600,"overheal":200,"hits":1,)"
      R"("crits":0,)"
      R"("ticks":0,"min":600,"max":600},{"spell_id":400,"name":"Shield","school":2,"total":250,)"
      R"("effective":250,)"
      R"("absorbed":250,"hits":1,"crits":0,"ticks":0,"min":250,"max":250}],"targets":[{)" +
      W + R"(,"total":850,"overheal":200}],"series":[0,0,850]}],"healing_taken":[{)" + W +
      R"(,"total":800,"effective":600,"overheal":200,"active_ms":2000,"abilities":[{"spell_id":300,)"
      R"("name":"Heal",)"
      R"("school":2,"total":800,"effective":600,"hits":1,"crits":0,"ticks":0,"min":600,"max":600}],)"
      R"("targets":[{)" +
      P + R"(,"total":600,"overheal":200}],"series":[0,0,600]}],"deaths":)";
  // The rest: threat from the hits (the wolf's for its owner) and half the heal shared with the one
  // engaged enemy; the roster's rates over 4 s.
  const std::string threat = R"(,"threat":1300,"model_version":"base-1","complete":false)";
  // Over 4 seconds, 1300 damage is 325 a second, 850 healing is 212.5 and 450 taken is 112.5.
  // Activity is 2000 of 4000 ms, or 50 percent, and 1900 of 4000, or 47.5. The boar has threat but
  // no roster row.
  const std::string rest =
      R"([],"auras":[],"casts":[],"interrupts":[],"dispels":[],"resources":[],"threat":[{)" + W + threat +
      R"(},{)" + B + R"(,"threat":450,"model_version":"base-1","complete":false},{)" + P +
      R"(,"threat":300,"model_version":"base-1","complete":false}],"threat_by_target":[{)" + W +
      R"(,"target_guid":"Creature-0-1-2-3-77-0000000001","target_name":"Boar","threat":1300,"series":[0,)"
      R"(1300]},{)" +
      P +
      R"(,"target_guid":"Creature-0-1-2-3-77-0000000001","target_name":"Boar","threat":300,)"
      R"("series":[0,0,300]}],"taunts":[],"combatants":[],"roster":[{)" +
      W +
      R"(,"role":"dps","active_ms":2000,"activity_pct":50,"deaths":0,"damage_done":1300,"healing_done":0,)"
      R"("damage_taken":450,"dps":325,"hps":0,"dtps":112.5},{)" +
      P +
      R"(,"role":"healer","active_ms":1900,"activity_pct":47.5,"deaths":0,"damage_done":0,)"
      R"("healing_done":850,)"
      R"("damage_taken":0,"dps":0,"hps":212.5,"dtps":0}],"mechanics":{"table_found":false,"rows":[]},)"
      R"("phases":[]})";
  EXPECT_EQ(s.JSON.substr(0, want.size()), want);
  // The minimum keeps substr from throwing when the document is shorter than the expected first
  // part, so the test reports a mismatch instead of an exception.
  EXPECT_EQ(s.JSON.substr(std::min(want.size(), s.JSON.size())), rest);
  ASSERT_EQ(s.Roster.size(), 2u);
  EXPECT_EQ(s.Roster[1].HPS, 212.5);
  EXPECT_EQ(acc.Snapshot("0.6.5", f).JSON, s.JSON) << "two snapshots in a row";
}

// The unit an advanced block describes is found by its text, wherever that text lies: a copy of the
// source's or the destination's GUID, a third unit, or a text that is not UTF-8.
TEST(Intake, AdvancedBlockUnitIsFoundByText) {
  // The literal is split because a hex escape runs on through any hex digits, and C is one. The
  // byte 0xff cannot occur in valid UTF-8.
  static constexpr U kBad{"Player-1-\xff" "C", "Bad", kFriendlyPlayerFlags};
  struct Case {
    std::string name;
    U source, dest;
    std::string info;  // kept apart from the units' own texts
    std::string want;  // the GUID of the only resources row
  };
  // In the last case replace changes the digit after "Player-", giving a GUID as long as the
  // warrior's but different. Comparing lengths alone would credit the sample to the warrior.
  const std::vector<Case> cases = {
      {"the source", kWarrior, kBoar, std::string(kWarrior.guid), std::string(kWarrior.guid)},
      {"the destination", kWarrior, kBoar, std::string(kBoar.guid), std::string(kBoar.guid)},
      {"a third unit", kWarrior, kBoar, std::string(kPriest.guid), std::string(kPriest.guid)},
      {"source and destination alike", kWarrior, kWarrior, std::string(kWarrior.guid), std::string(kWarrior.guid)},
      {"not UTF-8", kBad, kBoar, std::string(kBad.guid), std::string(kBad.guid)},
      {"same length, other text", kWarrior, kBoar, std::string(kWarrior.guid).replace(7, 1, "9"),
       std::string(kWarrior.guid).replace(7, 1, "9")},
  };
  for (const Case& c : cases) {
    for (const bool with_registry : {false, true}) {
      units::Registry reg;
      Options opt;
      if (with_registry) opt.Registry = &reg;
      Accumulator acc(opt);
      acc.Start(At(0));
      for (int64_t i = 0; i < 3; ++i) {
        Ev e(Kind::kDamage, "SPELL_DAMAGE", 1000 * (i + 1));
        e.From(c.source).To(c.dest).Spell(100, "Strike", 1).Amount(10);
        e->Adv.OK = true;
        e->Adv.InfoGUID = c.info;
        e->Adv.CurrentPower = 10 * (i + 1);
        e->Adv.MaxPower = 50;
        // Called in both variants, but its ids are handed on only when the accumulator shares this
        // registry; without one, the accumulator must identify the units by itself.
        const units::Observed& ids = reg.Observe(e);
        if (with_registry) {
          acc.Add(e, ids);
        } else {
          acc.Add(e);
        }
      }
      const Json doc = Parse(acc.Snapshot("0.6.5", MakeFight(0, 4000)));
      const std::string label = c.name + (with_registry ? " (registry)" : "");
      std::string want;  // as the document writes it: a text that is not UTF-8 is repaired
      base::json::AppendString(&want, c.want);
      // Exactly one row shows that the sample went to the described unit alone and not also to the
      // source or the destination.
      ASSERT_EQ(doc.at("resources").size(), 1u) << label;
      EXPECT_EQ(doc.at("resources")[0].at("guid"), Json::parse(want)) << label;
      // The samples of 10, 20 and 30 at seconds 1, 2 and 3 fill those entries, with 0 before the
      // first.
      EXPECT_EQ(doc.at("resources")[0].at("series"), Json::parse("[0,10,20,30]")) << label;
    }
  }
}

// Events taken with the ids the registry has just given their units must summarise as events whose
// ids are checked against their GUIDs: also when two GUIDs that are not UTF-8 share one registry id,
// when the registry is rebuilt mid-fight (its ids renumbered), and when held swings are taken in
// after later events were observed.
TEST(Intake, VouchedIdsSummariseAsCheckedOnes) {
  // The two GUIDs differ only in a byte that is not valid UTF-8, so repairing them gives the same
  // text while the raw texts stay distinct.
  static constexpr U kBadA{"Player-1-\xff" "A", "BadA", kFriendlyPlayerFlags};
  static constexpr U kBadB{"Player-1-\xfe" "A", "BadB", kFriendlyPlayerFlags};
  auto hit = [](int64_t ms, U from, U to, int64_t amount) {
    return std::move(Ev(Kind::kDamage, "SPELL_DAMAGE", ms).From(from).To(to).Spell(100, "Strike", 1).Amount(amount));
  };
  auto heal = [](int64_t ms, U from, U to, int64_t amount) {
    return std::move(Ev(Kind::kHeal, "SPELL_HEAL", ms).From(from).To(to).Spell(300, "Heal", 2).Amount(amount));
  };
  // An advanced block naming `guid` (a text apart from the event's own GUIDs).
  auto sampled = [](Ev e, std::string_view guid, int64_t power) {
    e->Adv.OK = true;
    e->Adv.InfoGUID = guid;
    e->Adv.PowerType = 0;
    e->Adv.CurrentPower = power;
    e->Adv.MaxPower = 100;
    e->Adv.Level = 70;
    return e;
  };
  // A refresh differs from an application only in its kind here; both carry the same event name.
  auto aura = [](int64_t ms, U from, U to, Kind kind) {
    Ev e(kind, kind == Kind::kAuraRemoved ? "SPELL_AURA_REMOVED" : "SPELL_AURA_APPLIED", ms);
    e.From(from).To(to).Spell(774, "Rejuvenation", 8);
    e->AuraType = "BUFF";
    return e;
  };
  // The default restart index matches no event, so the registry is left alone, and zero wanted
  // rows skips the row count.
  struct Case {
    std::string name;
    std::vector<event::Event> events;
    size_t restart_at = SIZE_MAX;  // the registry is rebuilt before this event
    size_t done_rows = 0;          // the "damage_done" rows wanted, when checked
  };
  // In the second case the two unreadable GUIDs and the boar must keep three separate rows. In the
  // third the registry restarts before the hit at 400. In the fourth both swings come due at the
  // hit at 500, having waited 400 and 300 ms; they are then taken in without vouched ids, and the
  // landed event at 520 finds neither.
  const std::vector<Case> cases = {
      {"plain",
       {hit(100, kWarrior, kBoar, 10), heal(200, kPriest, kWarrior, 5), hit(300, kBoar, kWarrior, 7),
        Ev(Kind::kSummon, "SPELL_SUMMON", 350).From(kWarrior).To(kWolf).Spell(883, "Call Pet"),
        hit(400, kWolf, kBoar, 3), hit(500, kWarrior, kBoar, 11)}},
      {"GUIDs repaired to one text",
       {hit(100, kBadA, kBoar, 10), hit(200, kBadB, kBoar, 20), hit(300, kBoar, kBadB, 5),
        hit(400, kBadA, kBoar, 40), heal(500, kBadB, kBadA, 8), hit(600, kBadB, kBoar, 1)},
       SIZE_MAX,
       3},
      {"registry rebuilt",
       {hit(100, kBoar, kWarrior, 10), hit(200, kWarrior, kBoar, 20), heal(300, kPriest, kWarrior, 5),
        hit(400, kWarrior, kBoar, 30), hit(500, kBoar, kPriest, 6), heal(600, kWarrior, kPriest, 9)},
       3},
      {"held swings",
       {swing(100, 10, kWarrior, kBoar), hit(150, kPriest, kBoar, 4), swing(200, 12, kBoar, kPriest),
        heal(300, kPriest, kWarrior, 5), hit(500, kBoar, kWarrior, 6), landed(520, 13, kBoar, kPriest),
        hit(900, kWarrior, kBoar, 2)}},
      {"advanced blocks, appliers and events at one time",
       {sampled(hit(100, kWarrior, kBoar, 10), kWarrior.guid, 30), sampled(hit(100, kWarrior, kBoar, 5), kBoar.guid, 40),
        sampled(heal(100, kPriest, kWarrior, 7), kPriest.guid, 50), sampled(heal(100, kPriest, kBadA, 3), kBadB.guid, 60),
        aura(200, kPriest, kWarrior, Kind::kAuraApplied), aura(200, kBadA, kWarrior, Kind::kAuraRefresh),
        aura(300, kPriest, kWarrior, Kind::kAuraRefresh), aura(300, kBadB, kWarrior, Kind::kAuraRemoved),
        sampled(hit(300, kBoar, kWarrior, 9), kWarrior.guid, 20), heal(300, kPriest, kWarrior, 4)}},
  };
  for (const Case& c : cases) {
    std::string json[2];
    for (const bool vouched : {false, true}) {
      units::Registry reg;
      Options opt;
      opt.Registry = &reg;
      Accumulator acc(opt);
      acc.Start(At(0));
      for (size_t i = 0; i < c.events.size(); ++i) {
        // Assigned in place, so the pointer in the options stays valid. It has to come before
        // Observe, so that the ids passed on are those of the rebuilt registry.
        if (i == c.restart_at) reg = reg.Restarted();
        const units::Observed& ids = reg.Observe(c.events[i]);
        if (vouched) {
          acc.Add(c.events[i], ids);
        } else {
          acc.Add(c.events[i]);
        }
      }
      json[vouched ? 1 : 0] = acc.Snapshot("0.6.5", MakeFight(0, 1000)).JSON;
    }
    // Equal text is a strict test: a single amount credited to the wrong unit, or a changed row
    // order, would show.
    EXPECT_EQ(json[1], json[0]) << c.name;
    if (c.done_rows != 0) {
      EXPECT_EQ(Json::parse(json[1], nullptr, true, true).at("damage_done").size(), c.done_rows) << c.name;
    }
  }
}

// The index against a plain map, over keys that collide in their low bits, the largest keys and a
// growth through many sizes; a moved-from index is empty and takes keys again.
TEST(FlatIndex, AgreesWithAMap) {
  internal::FlatIndex index;
  std::map<std::pair<uint64_t, uint64_t>, uint32_t> want;
  // The extreme keys would expose an index that used all zeros or all ones to mark a free slot.
  // The others are multiples of 2 to the 40th, so their first halves agree in the low 40 bits and
  // a weak hash would pile them up. Each value is the key's insertion position, 0 to 3002.
  std::vector<internal::FlatIndex::Key> keys = {{0, 0}, {UINT64_MAX, UINT64_MAX}, {UINT64_MAX, 0}, {0, UINT64_MAX}};
  for (uint64_t i = 1; i < 3000; ++i) keys.push_back({i << 40, i % 7});
  for (const auto& k : keys) {
    const auto value = static_cast<uint32_t>(want.size());
    const auto [got, made] = index.TryEmplace(k, value);
    const auto [it, fresh] = want.try_emplace({k.a, k.b}, value);
    EXPECT_EQ(made, fresh);
    EXPECT_EQ(got, it->second);
  }
  EXPECT_EQ(index.size(), want.size());
  for (const auto& [k, v] : want) {
    const uint32_t* found = index.Find({k.first, k.second});
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(*found, v);
  }
  EXPECT_EQ(index.Find({1, 1}), nullptr);

  internal::FlatIndex moved = std::move(index);
  EXPECT_NE(moved.Find({0, 0}), nullptr);
  EXPECT_EQ(index.Find({0, 0}), nullptr);  // NOLINT(bugprone-use-after-move): a moved-from index is empty
  EXPECT_EQ(index.size(), 0u);             // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(index.TryEmplace({5, 5}, 9).first, 9u);
  EXPECT_EQ(*index.Find({5, 5}), 9u);
}

// The text helpers against the plain string operations, over a run of texts that repeat, shrink, grow
// past the slot's capacity, are empty, or need escaping.
TEST(TextHelpers, AgreeWithPlainStrings) {
  // The string with a NUL is given its length, 6, because building it from the literal alone would
  // stop at the NUL.
  const std::vector<std::string> texts = {"Fireball", "Fireball", "", "", "Player-1305-0BA0B3AC",
                                          "a \"quoted\" name\\", "a \"quoted\" name\\", std::string(300, 'x'),
                                          "x", std::string("nul\0in", 6), "\xc3\xa9t\xc3\xa9\n\t", "Fireball"};
  // The slot and the quoting helper live across the whole loop, since what one text leaves behind
  // is what could spoil the next, such as a short text after 300 characters. Both outputs keep
  // growing, so each check covers everything appended so far.
  std::string slot;
  internal::LastQuoted last;
  std::string got, want;
  for (const std::string& t : texts) {
    internal::AssignText(slot, t);
    EXPECT_EQ(slot, t);
    last.Append(got, t);
    base::json::AppendString(&want, t);
    EXPECT_EQ(got, want) << "after " << t;
  }
}

}  // namespace
}  // namespace logs::engine::summary
