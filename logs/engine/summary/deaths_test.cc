/*
 * Checks death recaps from the outside: events go in, and the tests read the "deaths" rows of the
 * parsed summary JSON instead of calling the facet. Small helpers build synthetic events, and
 * summarize numbers them and feeds them in list order to a fresh Accumulator, so the tests share
 * nothing but the unit constants. Times are milliseconds after the fight's start, which lets
 * expected rows be worked out by hand from the recap windows. The last test replays real logs
 * through the decoder and the segmenter, and matches the rows with the deaths each fight took.
 */
#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testing/testdata.h"
#include "logs/engine/event/event.h"
#include "logs/engine/event/testing/decode_log.h"
#include "logs/engine/fight/fight.h"
#include "logs/engine/lexer/lexer.h"
#include "logs/engine/summary/summary.h"
#include "logs/engine/summary/test_util.h"
#include "logs/engine/units/units.h"

namespace logs::engine::summary {
namespace {

using testing::At;
using testing::Ev;
using testing::Kind;
using testing::U;
using Json = nlohmann::ordered_json;

// The GUID's prefix matters: only units that parse as players get a death row. The names are left
// empty, so expected rows show the GUID in the name's place.
const U kVictim{"Player-1-A", "", 0x511};
const U kVictim2{"Player-1-B", "", 0x511};
const U kHealer{"Player-1-H", "", 0x511};
const U kBoss{"Creature-0-1-1-1-1-100-0001", "", 0xa48};
const U kAdd{"Creature-0-1-1-1-1-200-0002", "", 0xa48};
// A hit from this unit has no source GUID, which is what sends Blame looking among the victim's
// own casts.
const U kNobody{"", "", 0};

// Hits always land on kVictim with the same spell, so tests tell them apart by time. Overkill is
// set only when non-zero, and any positive overkill makes a hit a candidate for the killing blow.
Ev hit(int64_t ms, int64_t amount, int64_t overkill = 0, const U& from = kBoss) {
  Ev e(Kind::kDamage, "SPELL_DAMAGE", ms);
  e.From(from).To(kVictim).Spell(1, "Smash", 1).Amount(amount);
  if (overkill != 0) e.Overkill(overkill);
  return e;
}

// A heal enters the recap only when amount exceeds overheal or something was absorbed: 100 with
// 100 overheal is left out, but the same heal with 10 absorbed stays in.
Ev heal(int64_t ms, int64_t amount, int64_t overheal = 0, int64_t absorbed = 0) {
  Ev e(Kind::kHeal, "SPELL_HEAL", ms);
  e.From(kHealer).To(kVictim).Spell(2, "Flash Heal", 2).Amount(amount).Overheal(overheal);
  if (absorbed != 0) e.Absorbed(absorbed);
  return e;
}

Ev death(int64_t ms, const U& who = kVictim) { return Ev(Kind::kDeath, "UNIT_DIED", ms).To(who); }

Ev cast(Kind k, int64_t ms, const U& from, int64_t id, std::string_view name) {
  return Ev(k, k == Kind::kCastStart ? "SPELL_CAST_START" : "SPELL_CAST_SUCCESS", ms).From(from).Spell(id, name);
}

// The "SWING_" prefix is needed: damage by a player counts as a sign of life only under such a
// name, so a hit() would not take a feigned death back.
Ev swing(int64_t ms, const U& from, const U& to) {
  return Ev(Kind::kDamage, "SWING_DAMAGE", ms).From(from).To(to).Amount(100);
}

// `info` is the unit the block describes. Its health reaches a hit or heal only when that unit is
// also the event's destination.
Ev withBlock(Ev e, std::string_view info, int64_t hp, int64_t max_hp) {
  e->Adv.OK = true;
  e->Adv.InfoGUID = info;
  e->Adv.CurrentHP = hp;
  e->Adv.MaxHP = max_hp;
  return e;
}

// Runs the events, numbered as log lines in order, through an accumulator of a closed fight.
Json summarize(std::vector<Ev> events, fight::Fight f = testing::MakeFight(0, 60000)) {
  // The events are taken by value because their line numbers are written below; a caller's const
  // case list stays unchanged.
  Accumulator acc;
  acc.Start(At(0));
  int64_t line = 0;
  for (Ev& e : events) {
    e->Line = ++line;
    acc.Add(e);
  }
  // Rows are built at the snapshot, so blame and aura names draw on every event added above, even
  // those after the death.
  return testing::Parse(acc.Snapshot("test", f));
}

std::vector<int64_t> times(const Json& list) {
  std::vector<int64_t> out;
  for (const Json& r : list) out.push_back(r.at("at_ms").get<int64_t>());
  return out;
}

TEST(DeathsTest, RecapWindows) {
  struct Case {
    const char* name;
    std::vector<Ev> events;
    int64_t killing_blow;  // -1: none
    std::vector<int64_t> last;
    std::vector<int64_t> heals;
  };
  // All twelve hits lie inside the time window of a death at 13000, so only the limit on kept hits
  // can drop the ones at 1000 and 2000. This also makes the ring reuse its slots.
  std::vector<Ev> twelve;
  for (int i = 1; i <= 12; ++i) twelve.push_back(hit(i * 1000, 10));
  twelve.push_back(death(13000));
  // In the heal cut-off case the window opens at 30000 - 20000 = 10000, but the first recap hit is
  // at 15000, so the later of the two is the cut-off. The heal at 12000 is too early, the one at
  // 15000 is just in, the one at 18000 is all overheal, and the one at 19000 stays for its
  // absorbed 10.
  const std::vector<Case> cases = {
      {"no hit: heals from 20 s before the death",
       {heal(9999, 100), heal(10000, 100), death(30000)}, -1, {}, {10000}},
      {"killing blow chosen before the window",
       {hit(1000, 50, 5), hit(25000, 50), death(30000)}, 1000, {25000}, {}},
      {"all hits older than the window: the newest alone",
       {hit(1000, 50), hit(2000, 50), death(30000)}, 2000, {2000}, {}},
      {"newest hit with overkill",
       {hit(1000, 50, 3), hit(2000, 50, 4), hit(3000, 50), death(4000)}, 2000, {1000, 2000, 3000}, {}},
      {"only the last ten hits are kept", twelve, 12000,
       {3000, 4000, 5000, 6000, 7000, 8000, 9000, 10000, 11000, 12000}, {}},
      {"heal cut-off at the first recap hit",
       {heal(12000, 100), hit(15000, 50), heal(15000, 100), heal(18000, 100, 100), heal(19000, 100, 100, 10),
        hit(20000, 50), death(30000)},
       20000, {15000, 20000}, {15000, 19000}},
      {"instakill and split damage are not hits",
       {hit(1000, 50), Ev(Kind::kInstakill, "SPELL_INSTAKILL", 2000).From(kBoss).To(kVictim).Spell(3, "Doom"),
        Ev(Kind::kDamageSplit, "SPELL_DAMAGE_SPLIT", 2500).From(kBoss).To(kVictim).Spell(4, "Split").Amount(9),
        death(3000)},
       1000, {1000}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json doc = summarize(c.events);
    ASSERT_EQ(doc["deaths"].size(), 1u);
    const Json& d = doc["deaths"][0];
    // With no hit remembered there is no killing blow, and the writer omits the key instead of
    // writing null.
    if (c.killing_blow < 0) {
      EXPECT_FALSE(d.contains("killing_blow"));
    } else {
      EXPECT_EQ(d["killing_blow"]["at_ms"], c.killing_blow);
    }
    EXPECT_EQ(times(d["last"]), c.last);
    EXPECT_EQ(times(d["heals"]), c.heals);
  }
}

// The spell name is empty on purpose: a row must then take its name from a cast of the same spell
// id, or fall back to "Spell #" and the id.
Ev auraOn(Kind k, int64_t ms, int64_t spell) {
  Ev e(k, k == Kind::kAuraApplied ? "SPELL_AURA_APPLIED" : "SPELL_AURA_REMOVED", ms);
  e.From(kHealer).To(kVictim).Spell(spell, "");
  e->AuraType = "BUFF";
  return e;
}

TEST(DeathsTest, AurasHeldAndLost) {
  // The lost-aura window opens at 30000 - 10000 = 20000 and excludes that instant, so spell 10 is
  // out and spell 11 is in.
  const Json doc = summarize({
      auraOn(Kind::kAuraApplied, 1000, 10), auraOn(Kind::kAuraRemoved, 20000, 10),  // ended 10 s before
      auraOn(Kind::kAuraApplied, 1000, 11), auraOn(Kind::kAuraRemoved, 20001, 11),  // a millisecond later
      auraOn(Kind::kAuraApplied, 5000, 12),                                          // still up
      auraOn(Kind::kAuraApplied, 4000, 13),
      cast(Kind::kCastSuccess, 6000, kHealer, 13, "Renew"),
      death(30000),
  });
  const Json& d = doc["deaths"][0];
  // Rows are ordered by when the aura went up, not by event order: spell 13 at 4000 precedes spell
  // 12 at 5000. "Renew" comes from a cast seen after the aura was applied.
  EXPECT_EQ(d["auras_held"].dump(),
            R"([{"spell_id":13,"name":"Renew","source_guid":"Player-1-H","type":"BUFF","at_ms":4000,"stacks":1},)"
            R"({"spell_id":12,"name":"Spell #12","source_guid":"Player-1-H","type":"BUFF","at_ms":5000,"stacks":1}])");
  EXPECT_EQ(d["auras_lost"].dump(),
            R"([{"spell_id":11,"name":"Spell #11","source_guid":"Player-1-H","type":"BUFF","at_ms":20001,"stacks":1}])");
}

// A unit holding thousands of auras: the row lists the most recent ones, in the usual order.
TEST(DeathsTest, AurasListedAreBounded) {
  std::vector<Ev> events;
  // Each round adds one aura that stays up and one that ends at 20000 + i. Times jump back between
  // rounds, but each aura is still applied before it is removed.
  for (int64_t i = 0; i < 300; ++i) {
    events.push_back(auraOn(Kind::kAuraApplied, 1000 + i * 10, 1000 + i));
    events.push_back(auraOn(Kind::kAuraApplied, 1000 + i * 10, 5000 + i));
    events.push_back(auraOn(Kind::kAuraRemoved, 20000 + i, 5000 + i));
  }
  events.push_back(death(25000));
  const Json doc = summarize(std::move(events));
  const Json& d = doc["deaths"][0];
  ASSERT_EQ(d["auras_held"].size(), 64u);
  // Of 300 held auras the last 64 remain, i = 236 to 299, hence spells 1236 to 1299. The lost ones
  // are cut the same way, since all of them ended after 15000 and the window drops none.
  EXPECT_EQ(d["auras_held"].front()["spell_id"], 1236);
  EXPECT_EQ(d["auras_held"].back()["spell_id"], 1299);
  ASSERT_EQ(d["auras_lost"].size(), 64u);
  EXPECT_EQ(d["auras_lost"].front()["at_ms"], 20236);
  EXPECT_EQ(d["auras_lost"].back()["at_ms"], 20299);
}

// The first landed event fills the hit's missing health with 700 of 1000. The second matches the
// same amount, spell and source, finds health already there and must not overwrite it with 1.
TEST(DeathsTest, HealthAfter) {
  // A block describing the attacker says nothing of the victim until the landed event does.
  const Json doc = summarize({
      withBlock(hit(1000, 300), kBoss.guid, 9, 10),
      withBlock(Ev(Kind::kDamageLanded, "SPELL_DAMAGE_LANDED", 1000).From(kBoss).To(kVictim).Spell(1, "Smash").Amount(300),
                kVictim.guid, 700, 1000),
      withBlock(Ev(Kind::kDamageLanded, "SPELL_DAMAGE_LANDED", 1001).From(kBoss).To(kVictim).Spell(1, "Smash").Amount(300),
                kVictim.guid, 1, 1000),
      withBlock(hit(2000, 200), kVictim.guid, 500, 1000),
      // A heal's block may describe the healer: that health is not the victim's.
      withBlock(heal(3000, 100), kHealer.guid, 4000, 5000),
      withBlock(heal(4000, 100), kVictim.guid, 600, 1000),
      death(5000),
  });
  const Json& d = doc["deaths"][0];
  EXPECT_EQ(d["last"][0]["hp_after"], 700);
  EXPECT_EQ(d["last"][0]["max_hp"], 1000);
  EXPECT_EQ(d["last"][1]["hp_after"], 500);
  // Zero health is left out of the JSON, so a missing key shows that the healer's 4000 of 5000 was
  // not taken for the victim's.
  EXPECT_FALSE(d["heals"][0].contains("hp_after"));
  EXPECT_FALSE(d["heals"][0].contains("max_hp"));
  EXPECT_EQ(d["heals"][1]["hp_after"], 600);
  EXPECT_EQ(d["heals"][1]["max_hp"], 1000);
}

TEST(DeathsTest, Blame) {
  // No source, and a spell name the victim has cast: the hit is blamed on the victim.
  Ev backlash = hit(2000, 40, 0, kNobody);
  backlash.Spell(555, "Backdraft", 4);
  // Spell id -1 is exempt from that rule, so the source stays empty even though the victim cast
  // something named "Falling".
  Ev env(Kind::kDamage, "ENVIRONMENTAL_DAMAGE", 2500);
  env.From(kNobody).To(kVictim).Spell(-1, "Falling", 1).Amount(60);
  // The victim is its own source here, but a creature cast a spell of that name, so the creature
  // gets the blame. The overkill makes this the killing blow, which must be re-attributed as well.
  Ev self = hit(3000, 70, 10, kVictim);
  self.Spell(666, "Shadow Bolt", 32);
  const Json doc = summarize({
      cast(Kind::kCastStart, 1000, kVictim, 555, "Backdraft"),
      cast(Kind::kCastSuccess, 1000, kVictim, 9, "Falling"),
      cast(Kind::kCastSuccess, 1100, kBoss, 666, "Shadow Bolt"),
      backlash, env, self, death(3500),
      cast(Kind::kCastSuccess, 4000, kAdd, 667, "Shadow Bolt"),  // blame reads casts up to the snapshot
  });
  const Json& d = doc["deaths"][0];
  EXPECT_EQ(d["last"][0]["source_guid"], kVictim.guid);
  EXPECT_EQ(d["last"][1]["source_guid"], "");
  // Creature casts are matched by name alone and the latest caster wins: kAdd's spell 667, cast
  // after the death, replaces kBoss's 666.
  EXPECT_EQ(d["last"][2]["source_guid"], kAdd.guid);
  EXPECT_EQ(d["killing_blow"].dump(),
            R"({"at_ms":3000,"source_guid":"Creature-0-1-1-1-1-200-0002","source_name":"Creature-0-1-1-1-1-200-0002",)"
            R"("spell_id":666,"spell_name":"Shadow Bolt","amount":70,"overkill":10})");
}

// A player casting the same spell again and again, with others between, is known for every one of them.
TEST(DeathsTest, BlameKnowsEveryRepeatedCast) {
  auto backlash = [](int64_t ms, int64_t id, std::string_view name) {
    Ev e = hit(ms, 40, 0, kNobody);
    e.Spell(id, name, 4);
    return e;
  };
  // The repeats take the shortcut that skips a cast equal to the caster's last one. Going back to
  // "Backdraft" after "Conflagrate" checks that the shortcut forgets no earlier name.
  const Json doc = summarize({
      cast(Kind::kCastSuccess, 100, kVictim, 1, "Backdraft"),
      cast(Kind::kCastSuccess, 200, kVictim, 1, "Backdraft"),
      cast(Kind::kCastSuccess, 300, kVictim, 2, "Conflagrate"),
      cast(Kind::kCastSuccess, 400, kVictim, 2, "Conflagrate"),
      cast(Kind::kCastSuccess, 500, kVictim, 1, "Backdraft"),
      cast(Kind::kCastSuccess, 600, kVictim, 3, "Immolate"),
      backlash(1000, 1, "Backdraft"), backlash(1100, 2, "Conflagrate"), backlash(1200, 3, "Immolate"),
      backlash(1300, 4, "Incinerate"), death(1500),
  });
  const Json& last = doc["deaths"][0]["last"];
  ASSERT_EQ(last.size(), 4u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(last[i]["source_guid"], kVictim.guid) << i;
  EXPECT_EQ(last[3]["source_guid"], "");  // never cast
}

TEST(DeathsTest, RowsAndFormat) {
  // For a fully absorbed miss the event's amount is what was absorbed, so the row shows amount 0
  // and absorbed 80.
  Ev absorbed(Kind::kMissed, "SWING_MISSED", 1500);
  absorbed.From(kBoss).To(kVictim).Miss("ABSORB").Amount(80);
  Ev melee = Ev(Kind::kDamage, "SWING_DAMAGE", 1800).From(kBoss).To(kVictim2).Amount(10);
  // Both players die in the same millisecond, and kVictim2's death is fed first, so the expected
  // order can only come from the tie-break on GUID.
  const Json doc = summarize({
      absorbed, heal(1600, 100, 20, 5), melee, death(2000, kVictim2), death(2000, kVictim),
      death(2000, U{"Pet-0-1-1-1-1-1-1", "", 0x1111}), death(2000, kBoss),
  });
  // Four deaths go in, but the pet and the creature get no row.
  ASSERT_EQ(doc["deaths"].size(), 2u);
  // The whole text is compared, which fixes key order as well as the omission of zero and empty
  // optional fields. With no overkill, the newest hit serves as killing blow.
  EXPECT_EQ(doc["deaths"][0].dump(),
            R"({"guid":"Player-1-A","name":"Player-1-A","at_ms":2000,)"
            R"("killing_blow":{"at_ms":1500,"source_guid":"Creature-0-1-1-1-1-100-0001","source_name":"Creature-0-1-1-1-1-100-0001","spell_id":0,"spell_name":"","amount":0,"absorbed":80},)"
            R"("last":[{"at_ms":1500,"source_guid":"Creature-0-1-1-1-1-100-0001","source_name":"Creature-0-1-1-1-1-100-0001","spell_id":0,"spell_name":"","amount":0,"absorbed":80}],)"
            R"("heals":[{"at_ms":1600,"source_guid":"Player-1-H","source_name":"Player-1-H","spell_id":2,"spell_name":"Flash Heal","amount":100,"overheal":20,"absorbed":5}],)"
            R"("auras_held":[],"auras_lost":[]})");
  EXPECT_EQ(doc["deaths"][1]["guid"], kVictim2.guid);
  // The swing was held for its landed event but still reaches the recap before the death.
  EXPECT_EQ(doc["deaths"][1]["last"].size(), 1u);
}

TEST(DeathsTest, SecondDeathRecapsOnlyWhatFollows) {
  // The hit at 1000 is still inside the second death's time window; it is missing only because the
  // first death emptied the memory.
  const Json doc = summarize({hit(1000, 10), death(2000), hit(3000, 20), death(4000)});
  ASSERT_EQ(doc["deaths"].size(), 2u);
  EXPECT_EQ(times(doc["deaths"][1]["last"]), std::vector<int64_t>{3000});
}

// A feigned death is taken back by a later sign of life, exactly as the fight's own death count does.
TEST(DeathsTest, FeignDeath) {
  struct Case {
    const char* name;
    std::vector<Ev> events;
    size_t rows;
  };
  const U& hunter = kVictim;
  // The feign is recognised by spell id, so 5384 has to be among the default feign-death spells.
  auto feign = [&](int64_t ms) { return cast(Kind::kCastSuccess, ms, hunter, 5384, "Feign Death"); };
  // The cast at 10000 covers a death at 11000 but not one at 11001: the window includes its end.
  // In the last case the swing comes before the death in line order, so it proves nothing.
  const std::vector<Case> cases = {
      {"swing after the death", {feign(10000), death(10800), swing(12000, hunter, kBoss)}, 0},
      {"death at the window's end", {feign(10000), death(11000), swing(12000, hunter, kBoss)}, 0},
      {"death past the window", {feign(10000), death(11001), swing(12000, hunter, kBoss)}, 1},
      {"death before the cast", {death(9000), feign(10000), swing(12000, hunter, kBoss)}, 1},
      {"no sign of life", {feign(10000), death(10500), hit(11000, 10)}, 1},
      {"a cast is a sign of life", {feign(10000), death(10500), cast(Kind::kCastStart, 13000, hunter, 1, "Shot")}, 0},
      {"the next feign is a sign of life", {feign(10000), death(10500), feign(20000)}, 0},
      {"someone else's swing", {feign(10000), death(10500), swing(12000, kVictim2, kBoss)}, 1},
      {"a swing logged before the death", {feign(10000), swing(10400, hunter, kBoss), death(10500)}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fight::Fight f = testing::MakeFight(0, 60000);
    // The same events also go through the fight's own counter, so a change to the feign rules on
    // one side only shows up as a mismatch. Apply must run before the fight is handed to
    // summarize.
    fight::Counter counter(fight::Normalized(fight::DefaultOptions()));
    for (const Ev& e : c.events) counter.Observe(e);
    counter.Apply(f);
    const Json doc = summarize(c.events, f);
    EXPECT_EQ(doc["deaths"].size(), c.rows);
    EXPECT_EQ(static_cast<int64_t>(c.rows), f.Deaths);
    const Json roster = testing::Row(doc, "roster", hunter.guid);
    ASSERT_FALSE(roster.is_null());
    EXPECT_EQ(roster["deaths"], c.rows);
  }
}

TEST(DeathsTest, TakenBackDeathKeepsMemory) {
  // The death at 10500 empties the memory into its pending entry, and the swing puts the hit at
  // 9000 back. Without that, the real death at 15000 would list only 14000.
  const Json doc = summarize({hit(9000, 10), cast(Kind::kCastSuccess, 10000, kVictim, 5384, "Feign Death"),
                              death(10500), swing(11000, kVictim, kBoss), hit(14000, 20), death(15000)});
  ASSERT_EQ(doc["deaths"].size(), 1u);
  EXPECT_EQ(times(doc["deaths"][0]["last"]), (std::vector<int64_t>{9000, 14000}));
}

// One fight of a real log: the player deaths it took, as (GUID, milliseconds since its start), and its
// summary's death rows.
struct FightDeaths {
  fight::Fight fight;
  std::vector<std::pair<std::string, int64_t>> logged;
  Json rows;
};

struct LogDeaths {
  std::vector<FightDeaths> fights;
  int64_t undecoded = 0;  // UNIT_DIED lines the log's layout does not read as deaths
};

// Drives a whole log as the session does: lexer, layout, decoder, registry, segmenter, and one
// accumulator per fight fed with the events that fight took.
LogDeaths deathsOfLog(std::string_view bytes) {
  LogDeaths log;
  std::vector<FightDeaths>& out = log.fights;
  units::Registry reg(units::Options{units::ClassBySpecID()});
  fight::Segmenter seg;
  std::optional<Accumulator> acc;
  base::Time start;
  std::vector<std::pair<std::string, int64_t>> logged;

  // Called with no fight for a dropped one: nothing is recorded, but the accumulator and the
  // logged deaths are still cleared so they cannot leak into the next fight.
  auto finish = [&](std::optional<fight::Fight> f) {
    if (f && acc) {
      out.push_back(FightDeaths{*f, logged, testing::Parse(acc->Snapshot("test", *f))["deaths"]});
    }
    acc.reset();
    logged.clear();
  };
  auto take = [&](const event::Event& ev) {
    acc->Add(ev);
    if (ev.Kind == event::Kind::kDeath && units::Parse(ev.Dest.GUID).Kind == units::Kind::kPlayer) {
      // Times before the fight's start count as 0, because this value must equal the row's at_ms
      // exactly to be matched later.
      logged.emplace_back(std::string(ev.Dest.GUID), ev.Time < start ? 0 : base::Milliseconds(ev.Time.Sub(start)));
    }
  };
  const event::testing::DecodedLog decoded = event::testing::DecodeLog(
      bytes, event::testing::kBase2024, [&](const lexer::Line&, event::Event&& ev, bool restart) {
        if (ev.Name == "UNIT_DIED" && ev.Kind != event::Kind::kDeath) ++log.undecoded;
        if (restart) {
          // The open fight is finished before the registry is replaced, since its accumulator was
          // given a pointer to that registry.
          finish(seg.Flush(ev.Offset));
          reg = reg.Restarted();
        }
        reg.Observe(ev);
        fight::Fed r = seg.Feed(ev);
        // Order matters here: an event the closing fight took is added before that fight is
        // finished, while one taken by a newly started fight is added only after its accumulator
        // exists.
        if (r.TookClosed && acc) take(ev);
        if (r.Closed || r.Dropped) finish(r.Closed);
        if (r.Started) {
          Options opt = DefaultOptions();
          opt.Registry = &reg;
          opt.SpecNames = &units::SpecNameByID();
          acc.emplace(opt);
          start = ev.Time;
          acc->Start(start);
        }
        if (r.Took && acc) take(ev);
      });
  EXPECT_TRUE(decoded.lexed);
  // A fight still open when the log ends is closed here, or its deaths would go unchecked.
  finish(seg.Flush(decoded.end_offset));
  return log;
}

// Every player death a fight took appears as one death row of that fight, except the feigned deaths
// that the fight's own count takes back.
TEST(DeathsTest, RealLogsEveryPlayerDeathIsARow) {
  if (!base::testing::RealLogsDir()) LW_SKIP_UNLESS_CI("real logs not present");
  for (const auto& path : base::testing::RealLogs()) {
    SCOPED_TRACE(path.filename().string());
    const std::string bytes = base::testing::ReadFile(path);
    int64_t logged = 0, rows = 0;
    const LogDeaths log = deathsOfLog(bytes);
    for (const FightDeaths& fd : log.fights) {
      SCOPED_TRACE("fight " + std::to_string(fd.fight.Index));
      // Each match is erased from this copy, so two rows cannot claim the same logged death. What
      // remains is no error in itself: feigned deaths that were taken back have no row, and the
      // count check below covers them.
      auto unmatched = fd.logged;
      for (const Json& row : fd.rows) {
        auto it = std::find(unmatched.begin(), unmatched.end(),
                            std::make_pair(row["guid"].get<std::string>(), row["at_ms"].get<int64_t>()));
        ASSERT_NE(it, unmatched.end()) << row.dump();
        unmatched.erase(it);
      }
      EXPECT_EQ(static_cast<int64_t>(fd.rows.size()), fd.fight.Deaths);
      logged += static_cast<int64_t>(fd.logged.size());
      rows += static_cast<int64_t>(fd.rows.size());
    }
    std::printf("== %s: %zu fights, %lld player deaths in them, %lld death rows, %lld UNIT_DIED lines not "
                "read as deaths\n",
                path.filename().c_str(), log.fights.size(), static_cast<long long>(logged),
                static_cast<long long>(rows), static_cast<long long>(log.undecoded));
  }
}

}  // namespace
}  // namespace logs::engine::summary
