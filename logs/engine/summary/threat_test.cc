/*
 * Runs hand-made events through an Accumulator and checks the threat, pair and taunt lists in its
 * JSON. The builders place events at milliseconds after one fixed start, run feeds them in the
 * order given and takes a snapshot, and threatOf and pairsOf shorten the rows to texts, so one
 * comparison covers values, series and row order. The rounding of series is tested directly on
 * reconcileSeries. The last test holds the summary's own arithmetic against a model asked through
 * its interface.
 */
#include "logs/engine/summary/threat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time.h"
#include "logs/engine/event/event.h"
#include "logs/engine/fight/fight.h"
#include "logs/engine/summary/summary.h"
#include "logs/engine/units/units.h"

namespace logs::engine::summary {
namespace {

using event::Kind;
using nlohmann::ordered_json;

// Time 0 of every event here. run starts the accumulator at it, so entry 0 of a series covers the
// first second after it.
constexpr int64_t kT0 = 1'700'000'000'000'000'000;
// The cases rely on units::Enemy holding for kHostile and not for the two friendly values, since
// both pairs and engagement depend on it.
constexpr uint32_t kFriendly = 0x511;
constexpr uint32_t kHostile = 0xa48;
constexpr uint32_t kFriendlyPet = 0x1111;

base::Time at(int64_t ms) { return base::Time::FromUnixNanos(kT0 + ms * 1'000'000); }

// The effective amount is the amount less the overkill, so 1000 with 200 counts 800, and the
// default of -1 takes nothing off. Both names are left empty, so a row shows the GUID as the name
// unless a registry knows a better one.
event::Event hit(int64_t ms, std::string_view src, uint32_t src_flags, std::string_view dst,
                 uint32_t dst_flags, int64_t amount, int64_t overkill = -1) {
  event::Event e;
  e.Kind = Kind::kDamage;
  e.Name = "SPELL_DAMAGE";
  e.Time = at(ms);
  e.Source = {src, "", src_flags, 0};
  e.Dest = {dst, "", dst_flags, 0};
  e.Spell = {133, "Fireball", 4};
  e.Amount = {amount, true};
  e.Overkill = {overkill, true};
  return e;
}

// Under the default model 1000 with 400 overheal makes (1000 - 400) * 0.5 = 300 threat. A heal
// engages nobody, so a case needs hits as well before its heals have enemies to share among.
event::Event heal(int64_t ms, std::string_view src, int64_t amount, int64_t overheal) {
  event::Event e;
  e.Kind = Kind::kHeal;
  e.Name = "SPELL_HEAL";
  e.Time = at(ms);
  e.Source = {src, "", kFriendly, 0};
  e.Dest = {"Player-T", "", kFriendly, 0};
  e.Spell = {2061, "Flash Heal", 2};
  e.Amount = {amount, true};
  e.Overheal = {overheal, true};
  return e;
}

// Events go in as listed, not sorted by time; the cases where the clock jumps back need that. Each
// call has its own Accumulator, so no engagement carries over from one case to the next.
ordered_json run(const std::vector<event::Event>& events, const units::Registry* reg = nullptr) {
  Options opt = DefaultOptions();
  opt.Registry = reg;
  Accumulator acc(opt);
  acc.Start(at(0));
  for (const auto& e : events) acc.Add(e);
  fight::Fight f;
  // The fight is given no end time, so it is passed as still running.
  f.InProgress = true;
  return ordered_json::parse(acc.Snapshot("test", f).JSON);
}

// The threat of each unit, and of each (unit, target) pair with its series, as compact texts.
std::vector<std::string> threatOf(const ordered_json& s) {
  std::vector<std::string> out;
  // The number is dumped as it was parsed, so "800" also checks that the writer puts no ".0" after
  // a whole total.
  for (const auto& r : s["threat"]) out.push_back(r["guid"].get<std::string>() + " " + r["threat"].dump());
  return out;
}
// One text per pair, as "unit>target total series", in the document's order, so a wrong sort fails
// the comparison too.
std::vector<std::string> pairsOf(const ordered_json& s) {
  std::vector<std::string> out;
  for (const auto& r : s["threat_by_target"]) {
    out.push_back(r["guid"].get<std::string>() + ">" + r["target_guid"].get<std::string>() + " " +
                  r["threat"].dump() + " " + r["series"].dump());
  }
  return out;
}

// Covers who gets a total, who gets a pair and which enemies share a heal. Series have one entry a
// second and end at the pair's last credit: a hit at 1500 ms gives [0,800].
TEST(ThreatTest, Totals) {
  struct Case {
    std::string_view name;
    std::vector<event::Event> events;
    // Both are in output order. In the case where the engaged enemies change, the heal of 300 at
    // 3000 makes 150 threat, 50 for each of three enemies. By 11000 the two engaged at 0 are out
    // of the 10 s window, so Creature-3 takes all 100 of Player-G's threat, and at 11500 all 50 of
    // Player-H's.
    std::vector<std::string> threat, pairs;
  };
  // In the case where the clock jumps, each heal makes 100 threat. At 21000 only Creature-1 is in
  // the window and takes 100; at 6000 both are, for 50 each; at 22000 Creature-1 takes 100 again.
  // Once it is engaged at 1000, the second heal at 22000 finds nobody, and the one at 12000 finds
  // only Creature-2, engaged 7 s before. That adds up to 250 and 150, while Player-H's total of
  // 500 includes the heal nobody shared.
  const Case cases[] = {
      {"hit on an enemy",
       {hit(1500, "Player-A", kFriendly, "Creature-E", kHostile, 1000, 200)},
       {"Player-A 800"},
       {"Player-A>Creature-E 800 [0,800]"}},
      // The healer keeps the whole 300; the two enemies engaged within 10 s take 150 each, the one
      // engaged 10.5 s before does not share.
      {"heal shared among engaged enemies",
       {hit(0, "Player-A", kFriendly, "Creature-3", kHostile, 10),
        hit(9000, "Player-A", kFriendly, "Creature-1", kHostile, 10),
        hit(9500, "Player-A", kFriendly, "Creature-2", kHostile, 10), heal(10500, "Player-H", 1000, 400)},
       {"Player-H 300", "Player-A 30"},
       {"Player-H>Creature-1 150 [0,0,0,0,0,0,0,0,0,0,150]",
        "Player-H>Creature-2 150 [0,0,0,0,0,0,0,0,0,0,150]", "Player-A>Creature-1 10 [0,0,0,0,0,0,0,0,0,10]",
        "Player-A>Creature-2 10 [0,0,0,0,0,0,0,0,0,10]", "Player-A>Creature-3 10 [10]"}},
      {"heal with no enemy engaged", {heal(500, "Player-H", 1000, 400)}, {"Player-H 300"}, {}},
      // The clock jumps back and forth: an enemy out of the window at one heal is back in it at an
      // earlier one, and one engaged again earlier leaves it sooner.
      {"heals as the clock jumps",
       {hit(20000, "Player-A", kFriendly, "Creature-1", kHostile, 10), hit(5000, "Player-A", kFriendly, "Creature-2", kHostile, 10),
        heal(21000, "Player-H", 200, 0), heal(6000, "Player-H", 200, 0), heal(22000, "Player-H", 200, 0),
        hit(1000, "Player-A", kFriendly, "Creature-1", kHostile, 10), heal(22000, "Player-H", 200, 0),
        heal(12000, "Player-H", 200, 0)},
       {"Player-H 500", "Player-A 30"},
       {"Player-H>Creature-1 250 [0,0,0,0,0,0,50,0,0,0,0,0,0,0,0,0,0,0,0,0,0,100,100]",
        "Player-H>Creature-2 150 [0,0,0,0,0,0,50,0,0,0,0,0,100]",
        "Player-A>Creature-1 20 [0,10,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,10]", "Player-A>Creature-2 10 [0,0,0,0,0,10]"}},
      // Two healers while the same enemies stay engaged, then with one more, then with only the newest.
      {"heals while the engaged enemies stay and change",
       {hit(0, "Player-A", kFriendly, "Creature-1", kHostile, 10), hit(0, "Player-A", kFriendly, "Creature-2", kHostile, 10),
        heal(1000, "Player-H", 200, 0), heal(1000, "Player-G", 200, 0), heal(2000, "Player-H", 200, 0),
        hit(2500, "Player-A", kFriendly, "Creature-3", kHostile, 10), heal(3000, "Player-H", 300, 0),
        heal(11000, "Player-G", 200, 0), heal(11500, "Player-H", 100, 0)},
       {"Player-H 400", "Player-G 200", "Player-A 30"},
       {"Player-H>Creature-1 150 [0,50,50,50]", "Player-H>Creature-2 150 [0,50,50,50]",
        "Player-G>Creature-3 100 [0,0,0,0,0,0,0,0,0,0,0,100]", "Player-H>Creature-3 100 [0,0,0,50,0,0,0,0,0,0,0,50]",
        "Player-G>Creature-1 50 [0,50]", "Player-G>Creature-2 50 [0,50]", "Player-A>Creature-1 10 [10]",
        "Player-A>Creature-2 10 [10]", "Player-A>Creature-3 10 [0,0,10]"}},
      // Heals at one time share among the enemies engaged when each comes, also one engaged between.
      {"an engagement between heals at one time",
       {hit(0, "Player-A", kFriendly, "Creature-1", kHostile, 10), heal(1000, "Player-H", 200, 0),
        hit(1000, "Player-A", kFriendly, "Creature-2", kHostile, 10), heal(1000, "Player-H", 200, 0)},
       {"Player-H 200", "Player-A 20"},
       {"Player-H>Creature-1 150 [0,150]", "Player-H>Creature-2 50 [0,50]", "Player-A>Creature-1 10 [10]",
        "Player-A>Creature-2 10 [0,10]"}},
      // Engaged again at the time it was last: heals at that time keep sharing as before.
      {"an enemy engaged again at one time",
       {hit(0, "Player-A", kFriendly, "Creature-1", kHostile, 10), hit(1000, "Player-A", kFriendly, "Creature-2", kHostile, 10),
        heal(1000, "Player-H", 200, 0), hit(1000, "Player-A", kFriendly, "Creature-2", kHostile, 10),
        heal(1000, "Player-H", 200, 0)},
       {"Player-H 200", "Player-A 30"},
       {"Player-H>Creature-1 100 [0,100]", "Player-H>Creature-2 100 [0,100]", "Player-A>Creature-2 20 [0,20]",
        "Player-A>Creature-1 10 [10]"}},
      // Engaged again later, an enemy first met 12 s before the heal is back in its window.
      {"an enemy engaged again later",
       {hit(0, "Player-A", kFriendly, "Creature-1", kHostile, 10), hit(5000, "Player-A", kFriendly, "Creature-2", kHostile, 10),
        hit(11000, "Player-A", kFriendly, "Creature-1", kHostile, 10), heal(12000, "Player-H", 200, 0)},
       {"Player-H 100", "Player-A 30"},
       {"Player-H>Creature-1 50 [0,0,0,0,0,0,0,0,0,0,0,0,50]", "Player-H>Creature-2 50 [0,0,0,0,0,0,0,0,0,0,0,0,50]",
        "Player-A>Creature-1 20 [10,0,0,0,0,0,0,0,0,0,0,10]", "Player-A>Creature-2 10 [0,0,0,0,0,10]"}},
      {"an engagement after the heal still counts",
       {hit(3000, "Player-A", kFriendly, "Creature-1", kHostile, 10), heal(2000, "Player-H", 100, 0)},
       {"Player-H 50", "Player-A 10"},
       {"Player-H>Creature-1 50 [0,0,50]", "Player-A>Creature-1 10 [0,0,0,10]"}},
      // The enemy gets a total but no pair on a player, and is engaged by its own hit.
      {"enemy hitting a player",
       {hit(0, "Creature-E", kHostile, "Player-A", kFriendly, 500), heal(1000, "Player-H", 200, 0)},
       {"Creature-E 500", "Player-H 100"},
       {"Player-H>Creature-E 100 [0,100]"}},
      {"same side makes no threat",
       {hit(0, "Player-A", kFriendly, "Player-B", kFriendly, 500), heal(1000, "Player-H", 200, 0)},
       {"Player-H 100"},
       {}},
      {"a zero hit makes a total but no pair",
       {hit(0, "Player-A", kFriendly, "Creature-E", kHostile, 100, 100)},
       {"Player-A 0"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ordered_json s = run(c.events);
    EXPECT_EQ(threatOf(s), c.threat);
    EXPECT_EQ(pairsOf(s), c.pairs);
  }
}

// A pet's hit counts for its root owner: the 250 dealt by Creature-Pet appears under Player-A, and
// the pet has no row of its own.
TEST(ThreatTest, RowKeysAndPetCredit) {
  units::Registry reg;
  event::Event summon;
  summon.Kind = Kind::kSummon;
  summon.Name = "SPELL_SUMMON";
  summon.Time = at(0);
  summon.Source = {"Player-A", "Hunter", kFriendly, 0};
  summon.Dest = {"Creature-Pet", "Wolf", kFriendlyPet, 0};
  // The summon is not among the events given to run, so the registry has to see it first to know
  // the pet's owner.
  reg.Observe(summon);

  // ordered_json keeps the keys in the order they were written, so the dumps below check key order
  // as well as values.
  const ordered_json s = run({hit(0, "Creature-Pet", kFriendlyPet, "Creature-E", kHostile, 250)}, &reg);
  EXPECT_EQ(
      s["threat"].dump(),
      R"([{"guid":"Player-A","name":"Hunter","threat":250,"model_version":"base-1","complete":false}])");
  // Creature-E has no name in the event or the registry, so its GUID stands in as target_name.
  EXPECT_EQ(s["threat_by_target"].dump(),
            R"([{"guid":"Player-A","name":"Hunter","target_guid":"Creature-E","target_name":"Creature-E",)"
            R"("threat":250,"series":[250]}])");
}

TEST(ThreatTest, Ordering) {
  // Equal threat: rows by GUID; pairs by the unit's GUID joined with the target's, compared as one text.
  // "Player-1C" + "Creature-1" sorts before "Player-1" + "Creature-9" although "Player-1" < "Player-1C".
  const ordered_json s = run({
      hit(0, "Player-1", kFriendly, "Creature-9", kHostile, 100),
      hit(0, "Player-1C", kFriendly, "Creature-1", kHostile, 100),
      hit(0, "Player-0", kFriendly, "Creature-5", kHostile, 50),
      hit(0, "Player-9", kFriendly, "Creature-5", kHostile, 300),
  });
  // Among the two totals of 100 the shorter GUID comes first, the reverse of the pair order below.
  EXPECT_EQ(threatOf(s),
            (std::vector<std::string>{"Player-9 300", "Player-1 100", "Player-1C 100", "Player-0 50"}));
  EXPECT_EQ(pairsOf(s),
            (std::vector<std::string>{"Player-9>Creature-5 300 [300]", "Player-1C>Creature-1 100 [100]",
                                      "Player-1>Creature-9 100 [100]", "Player-0>Creature-5 50 [50]"}));
}

// Covers carrying the remainder, halves on both sides of zero, saturation and NaN, then compares
// single values with std::round.
TEST(ThreatTest, ReconcileSeries) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    std::vector<double> in;
    std::vector<int64_t> want;
  };
  // In the mixed case the running sums 150, 150, 183.3, 216.6 and 250 round to 150, 150, 183, 217
  // and 250, whose steps are 150, 0, 33, 34 and 33. With 1e300 the sum is held at kMax and then
  // returns to 0, so the second step is -kMax. A NaN stays in the running sum, so the 2 after it
  // adds nothing.
  const Case cases[] = {
      {{}, {}},
      {{0.4, 0.4, 0.4}, {0, 1, 0}},
      {{0.5, 0.5}, {1, 0}},
      {{-0.5, -0.5}, {-1, 0}},
      {{150, 0, 33.3, 33.3, 33.4}, {150, 0, 33, 34, 33}},
      {{1e300, -1e300}, {kMax, -kMax}},
      {{std::nan(""), 2}, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(internal::reconcileSeries(c.in), c.want);
  }
  // One value rounds as std::round has it, halves away from zero, on both sides of the range where
  // the rounding is worked out without it.
  const double two52 = 4503599627370496.0;
  // 0.49999999999999994 is the largest double below 0.5. Adding 0.5 and truncating would turn it
  // into 1, as that addition rounds up; testing the remainder after truncation gives 0. The values
  // around two52 sit on both sides of the switch to std::round.
  for (const double x : {0.0, -0.0, 0.49999999999999994, 0.5, 1.5, 2.5, -2.5, -1.5, 1e15 + 0.5, two52 - 0.5,
                         two52 - 1, two52, two52 + 1, two52 * 2 + 2, 9.2e18, -9.2e18, 1e-320}) {
    for (const double v : {x, -x}) {
      SCOPED_TRACE(testing::PrintToString(v));
      // The largest inputs, 9.2e18 either way, still fit in an int64, so the cast in the expected
      // value is defined.
      EXPECT_EQ(internal::reconcileSeries({v}), std::vector<int64_t>{static_cast<int64_t>(std::round(v))});
    }
  }
}

// Two hits three weeks apart would need a series of over 1.8 million one-second entries, 21 * 24 *
// 3600, if nothing limited it.
TEST(ThreatTest, SeriesStaysBounded) {
  const int64_t weeks = int64_t{21} * 24 * 3600 * 1000;
  const ordered_json s = run({hit(0, "Player-A", kFriendly, "Creature-E", kHostile, 100),
                              hit(weeks, "Player-A", kFriendly, "Creature-E", kHostile, 100)});
  // The second hit counts in the total of 200 but leaves no entry in the series.
  EXPECT_EQ(pairsOf(s), std::vector<std::string>{"Player-A>Creature-E 200 [100]"});
}

// A taunt event from Player-W. kind decides how it is handled, while name is only the event's
// label; the default spell 355 is the first entry of kTauntSpells.
event::Event taunt(Kind kind, std::string_view name, int64_t ms, std::string_view dst = "Creature-Boss",
                   int64_t spell = 355) {
  event::Event e;
  e.Kind = kind;
  e.Name = name;
  e.Time = at(ms);
  e.Source = {"Player-W", "", kFriendly, 0};
  e.Dest = {dst, "", kHostile, 0};
  e.Spell = {spell, "Taunt", 1};
  return e;
}

// Checks which casts and auras become rows, above all that an aura following its own cast is not
// counted twice.
TEST(ThreatTest, Taunts) {
  const auto cast = [](int64_t ms, std::string_view dst = "Creature-Boss", int64_t spell = 355) {
    return taunt(Kind::kCastSuccess, "SPELL_CAST_SUCCESS", ms, dst, spell);
  };
  const auto aura = [](int64_t ms, std::string_view dst = "Creature-Boss", int64_t spell = 355) {
    return taunt(Kind::kAuraApplied, "SPELL_AURA_APPLIED", ms, dst, spell);
  };
  struct Case {
    std::string_view name;
    std::vector<event::Event> events;
    std::vector<std::string> want;  // "at_ms pre_pull"
  };
  // Casts are remembered per source and target, so one on Creature-Add does not cover an aura on
  // Creature-Boss 50 ms later. The two casts in a row use different taunt spells and give a row
  // each. Spell 100 lies below the smallest taunt id and is turned away by the range check, and a
  // refresh is neither of the two kinds that are looked at.
  const Case cases[] = {
      {"aura 80 ms after its cast", {cast(5000), aura(5080)}, {"5000 false"}},
      {"aura 100 ms after its cast", {cast(5000), aura(5100)}, {"5000 false"}},
      {"aura 101 ms after its cast", {cast(5000), aura(5101)}, {"5000 false", "5101 true"}},
      {"aura without a cast", {aura(3000)}, {"3000 true"}},
      {"cast on another target", {cast(5000, "Creature-Add"), aura(5050)}, {"5000 false", "5050 true"}},
      {"every cast counts", {cast(1000), cast(2000, "Creature-Boss", 62124)}, {"1000 false", "2000 false"}},
      {"refresh", {taunt(Kind::kAuraRefresh, "SPELL_AURA_REFRESH", 1000)}, {}},
      {"all-zero target", {cast(1000, "0000000000000000"), aura(1000, "0000000000000000")}, {}},
      {"empty target", {cast(1000, ""), aura(1000, "")}, {}},
      {"not a taunt", {cast(1000, "Creature-Boss", 100), aura(1000, "Creature-Boss", 100)}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    const ordered_json s = run(c.events);
    for (const auto& t : s["taunts"]) {
      // The value comes from the key's presence, since pre_pull is left out when false.
      got.push_back(std::to_string(t["at_ms"].get<int64_t>()) + " " +
                    (t.contains("pre_pull") ? "true" : "false"));
    }
    EXPECT_EQ(got, c.want);
  }

  const ordered_json rows = run({cast(5000), aura(5101)})["taunts"];
  // Stops the test here on a wrong count, before rows[0] and rows[1] are read.
  ASSERT_EQ(rows.size(), 2u);
  // The row of a cast has no pre_pull key at all, and the empty source and target names are
  // replaced by the GUIDs.
  EXPECT_EQ(rows[0].dump(), R"({"at_ms":5000,"source_guid":"Player-W","source_name":"Player-W",)"
                            R"("target_guid":"Creature-Boss","target_name":"Creature-Boss","spell_id":355,)"
                            R"("spell_name":"Taunt"})");
  EXPECT_EQ(rows[1]["pre_pull"], true);
}

// The summary works out the zero-modifier BaseThreat itself; a model that only forwards to a BaseThreat
// is asked through the interface, and both must come to the same numbers, whatever the amounts.
TEST(ThreatTest, WorkedOutModelMatchesTheModel) {
  // Holds a BaseThreat instead of deriving from it, so the dynamic_cast in settleModel fails and
  // each event goes through the virtual calls. Derived from BaseThreat it would take the built-in
  // path, and the test would compare that path with itself.
  class Forwarding final : public ThreatModel {
   public:
    explicit Forwarding(BaseThreat base) : base_(std::move(base)) {}
    bool Complete() const override { return base_.Complete(); }
    double Damage(const event::Event& ev) const override { return base_.Damage(ev); }
    double Healing(const event::Event& ev) const override { return base_.Healing(ev); }
    std::string Version() const override { return base_.Version(); }

   private:
    BaseThreat base_;
  };
  constexpr int64_t kBig = std::numeric_limits<int64_t>::max();
  // The mix has overkill, an enemy as source, more overheal than heal, and two events whose amount
  // less overkill or overheal lies outside int64: kBig less -kBig, and -kBig less kBig. Player-A
  // both hits and heals, so damage and healing threat also meet in one total.
  const std::vector<event::Event> events = {
      hit(0, "Player-A", kFriendly, "Creature-1", kHostile, 1000, 200),
      hit(100, "Player-A", kFriendly, "Creature-2", kHostile, 7, -1),
      hit(200, "Player-A", kFriendly, "Creature-1", kHostile, kBig, 0),
      hit(300, "Creature-1", kHostile, "Player-A", kFriendly, 333, 0),
      heal(400, "Player-H", 1001, 400),
      heal(400, "Player-H", 5, 9),  // more overheal than heal
      heal(500, "Player-H", kBig, -kBig),
      hit(600, "Player-A", kFriendly, "Creature-1", kHostile, -kBig, kBig),
      heal(700, "Player-A", 3, 0),
  };
  // Builds a new Accumulator for every model, because the choice between the built-in path and the
  // interface is made once and then kept. The result is the text of both lists, so the two paths
  // must agree to the last digit printed.
  auto summary = [&](std::shared_ptr<const ThreatModel> model) {
    Options opt = DefaultOptions();
    opt.Threat = std::move(model);
    Accumulator acc(opt);
    acc.Start(at(0));
    for (const auto& e : events) acc.Add(e);
    fight::Fight f;
    f.InProgress = true;
    const ordered_json s = ordered_json::parse(acc.Snapshot("test", f).JSON);
    return s["threat"].dump() + s["threat_by_target"].dump();
  };
  // 0 has to become the default 0.5 on both paths, 0.3 has no exact binary form and would show a
  // product worked out differently, and 2 makes more threat than the amount healed.
  for (const double coefficient : {0.0, 0.3, 2.0}) {
    SCOPED_TRACE(coefficient);
    BaseThreat base;
    base.HealingCoefficient = coefficient;
    EXPECT_EQ(summary(std::make_shared<BaseThreat>(base)), summary(std::make_shared<Forwarding>(base)));
  }
  // The default model, as the options leave it.
  EXPECT_EQ(summary(nullptr), summary(std::make_shared<Forwarding>(BaseThreat{})));
}

}  // namespace
}  // namespace logs::engine::summary
