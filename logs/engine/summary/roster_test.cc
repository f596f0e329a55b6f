/*
 * Checks the roster, combatant and metric rows against small hand-made fights. The role functions
 * are called directly, while the other tests feed events through a Fixture, which drives a
 * registry and an accumulator and returns the summary. Expected rows are often compared as whole
 * JSON strings, parsed into an order-keeping type, so key order and left-out keys are tested too.
 * Durations and amounts are chosen so that the rates can be worked out by hand.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "logs/engine/event/event.h"
#include "logs/engine/fight/fight.h"
#include "logs/engine/summary/roster.h"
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

// The GUIDs sort as H, I, M, T, which fixes the row positions the tests index by.
const U kTank{"Player-1-T", "Tank", 0x511};
const U kHealer{"Player-1-H", "Healer", 0x511};
// Listed as a player but put in no event, so its name is never learnt and its row shows the GUID
// instead.
const U kIdle{"Player-1-I", "Idle", 0x511};
const U kMage{"Player-1-M", "Mage", 0x511};
const U kBoss{"Creature-0-1-1-1-1-100-0001", "Boss", 0xa48};

TEST(RosterTest, RoleBySpecialisation) {
  struct Case {
    std::string_view spec_name;
    int64_t done, taken;
    std::string_view want;
  };
  // Besides the plain names, the cases hold the edges: equal damage dealt and taken for Fury, a
  // lower-case name that must not match, and a name in none of the sets, which stays "dps" however
  // much it took.
  const std::vector<Case> cases = {
      {"Protection", 5000, 0, "tank"},  {"Guardian", 0, 0, "tank"},     {"Blood", 9000, 1, "tank"},
      {"Vengeance", 1, 0, "tank"},      {"Brewmaster", 1, 0, "tank"},   {"Holy", 9000, 0, "healer"},
      {"Discipline", 0, 0, "healer"},   {"Restoration", 0, 9, "healer"}, {"Mistweaver", 9, 0, "healer"},
      {"Preservation", 9, 0, "healer"}, {"Fury", 1000, 1200, "tank"},   {"Fury", 1200, 1200, "dps"},
      {"Feral", 0, 1, "tank"},          {"Arms", 2, 1, "dps"},          {"Frost", 0, 100, "dps"},
      {"protection", 0, 0, "dps"},      {"Augmentation", 0, 0, "dps"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.spec_name));
    EXPECT_EQ(Role(c.spec_name, c.done, c.taken), c.want);
  }
}

// Every tank and healer specialisation of the game's table gives its role; every other gives "dps" to a
// player who dealt more than they took.
TEST(RosterTest, RoleSetsCoverTheSpecialisationTable) {
  // Ids rather than names, because names repeat: six tank ids share five names and seven healer
  // ids share five, with "Protection", "Holy" and "Restoration" each used twice.
  const std::vector<int64_t> tanks = {250, 581, 104, 268, 66, 73};
  const std::vector<int64_t> healers = {105, 1468, 270, 65, 256, 257, 264};
  for (const auto& [id, name] : units::SpecNameByID()) {
    SCOPED_TRACE(name);
    std::string_view want = "dps";
    if (std::find(tanks.begin(), tanks.end(), id) != tanks.end()) want = "tank";
    if (std::find(healers.begin(), healers.end(), id) != healers.end()) want = "healer";
    // Dealing 100 and taking 10 keeps the off-tank names on their "dps" side.
    EXPECT_EQ(Role(name, 100, 10), want);
  }
}

TEST(RosterTest, RoleByActivity) {
  struct Case {
    int64_t done, healed, taken;
    std::string_view want;
  };
  // The second case ties healing with damage and so moves on to the tank test; the last ties
  // damage taken with damage dealt and so ends as "dps".
  for (const Case& c : std::vector<Case>{{400, 500, 0, "healer"},
                                         {400, 400, 900, "tank"},
                                         {0, 0, 1, "tank"},
                                         {0, 0, 0, "dps"},
                                         {900, 400, 900, "dps"}}) {
    EXPECT_EQ(ActivityRole(c.done, c.healed, c.taken), c.want) << c.done << " " << c.healed << " " << c.taken;
  }
}

// The registry lives as long as the fixture and remembers what it observed, so a test that wants a
// fresh one makes a second Fixture.
struct Fixture {
  units::Registry reg{units::Options{units::ClassBySpecID()}};
  std::vector<Ev> events;
  bool observe = true;  // whether the registry sees the fight's events

  Options options() {
    Options o = DefaultOptions();
    // The accumulator only borrows the registry. That holds here because run's accumulator is a
    // local and the registry a member.
    o.Registry = &reg;
    o.SpecNames = &units::SpecNameByID();
    return o;
  }
  // The summary of a closed fight of the given length with these players.
  Summary run(int64_t duration_ms, std::vector<std::string> players, fight::Kind kind = fight::Kind::kTrash) {
    fight::Fight f = testing::MakeFight(0, duration_ms);
    f.Kind = kind;
    f.Players = std::move(players);
    Accumulator acc(options());
    acc.Start(At(0));
    for (const Ev& e : events) {
      // The registry sees each event before the accumulator does, so units are already known when
      // the event is added.
      if (observe) reg.Observe(e);
      acc.Add(e);
    }
    // Kept so that a test can call Metrics with the fight the summary was built from.
    last_fight = f;
    return acc.Snapshot("test", f);
  }
  fight::Fight last_fight;
};

// Fills in only identity, specialisation and level; gear and talents are left to the test that
// needs them.
std::shared_ptr<event::Combatant> combatant(std::string_view guid, int64_t spec_id, int64_t item_level) {
  auto c = std::make_shared<event::Combatant>();
  c->GUID = std::string(guid);
  c->SpecID = spec_id;
  c->ItemLevel = item_level;
  return c;
}

// The record's own GUID ties it to its player.
Ev combatantInfo(int64_t ms, std::shared_ptr<event::Combatant> c) {
  Ev e(Kind::kCombatantInfo, "COMBATANT_INFO", ms);
  e->Source.GUID = "";
  e->Combatant = std::move(c);
  return e;
}

// No specialisation is known here, so roles come from activity: the healer healed 500 against 400
// dealt, and the tank took 300 and dealt nothing.
TEST(RosterTest, TotalsRatesAndRoles) {
  Fixture fx;
  fx.events = {
      Ev(Kind::kDamage, "SPELL_DAMAGE", 0).From(kMage).To(kBoss).Spell(133, "Fireball").Amount(1000),
      Ev(Kind::kDamage, "SPELL_DAMAGE", 100).From(kBoss).To(kTank).Spell(1, "Smash").Amount(300),
      Ev(Kind::kHeal, "SPELL_HEAL", 200).From(kHealer).To(kTank).Spell(2, "Heal").Amount(500),
      Ev(Kind::kDamage, "SPELL_DAMAGE", 300).From(kHealer).To(kBoss).Spell(3, "Smite").Amount(400),
      Ev(Kind::kDeath, "UNIT_DIED", 2900).To(kTank),
  };
  const Json doc = testing::Parse(fx.run(3000, {"Player-1-H", "Player-1-I", "Player-1-M", "Player-1-T"}));
  ASSERT_EQ(doc["roster"].size(), 4u);
  // One action counts for at most 1500 ms of active time, hence 50% of the 3000 ms fight, and 1000
  // damage over 3 seconds gives 333.3. Class, specialisation and item level are unknown, so their
  // keys are absent.
  EXPECT_EQ(doc["roster"][2].dump(),
            R"({"guid":"Player-1-M","name":"Mage","role":"dps","active_ms":1500,"activity_pct":50,"deaths":0,)"
            R"("damage_done":1000,"healing_done":0,"damage_taken":0,"dps":333.3333333333333,"hps":0,"dtps":0})");
  EXPECT_EQ(testing::Row(doc, "roster", kTank.guid)["role"], "tank");  // took damage, dealt none
  EXPECT_EQ(testing::Row(doc, "roster", kTank.guid)["deaths"], 1);
  EXPECT_EQ(testing::Row(doc, "roster", kHealer.guid)["role"], "healer");
  EXPECT_EQ(testing::Row(doc, "roster", kIdle.guid).dump(),
            R"({"guid":"Player-1-I","name":"Player-1-I","role":"dps","active_ms":0,"activity_pct":0,"deaths":0,)"
            R"("damage_done":0,"healing_done":0,"damage_taken":0,"dps":0,"hps":0,"dtps":0})");
}

TEST(RosterTest, ActivityCappedAndZeroDuration) {
  Fixture fx;
  fx.events = {Ev(Kind::kDamage, "SPELL_DAMAGE", 0).From(kMage).To(kBoss).Spell(133, "Fireball").Amount(1000)};
  Json row = testing::Row(testing::Parse(fx.run(1000, {"Player-1-M"})), "roster", kMage.guid);
  // The active time itself isn't cut to the fight's 1000 ms; only the percentage, which would be
  // 150, is capped.
  EXPECT_EQ(row["active_ms"], 1500);
  EXPECT_EQ(row["activity_pct"], 100);

  Fixture zero;
  zero.events = fx.events;
  // With no duration the rates must come out as 0, not as infinity or NaN.
  row = testing::Row(testing::Parse(zero.run(0, {"Player-1-M"})), "roster", kMage.guid);
  for (const char* key : {"dps", "hps", "dtps", "activity_pct"}) EXPECT_EQ(row[key], 0) << key;
}

// Sets up to three sources of an item level against each other: the registry, the fight's own
// record and advanced logging. Each case names the one that must win.
TEST(RosterTest, SpecAndItemLevelSource) {
  struct Case {
    const char* name;
    int64_t registry_level;  // from a combatant record seen before the fight (0: none)
    // -1 and 0 differ: 0 is a record that is present and carries 0, which still overrides the
    // registry.
    int64_t fight_level;     // from the fight's own combatant record (-1: none)
    int64_t advanced_level;  // from advanced logging in the fight (0: none)
    Json want;               // "item_level" and "item_level_source", or null
  };
  const std::vector<Case> cases = {
      {"registry", 390, -1, 70, Json::parse(R"([390,"combatant_info"])")},
      {"fight record wins", 390, 400, 70, Json::parse(R"([400,"combatant_info"])")},
      {"fight record of 0 hides the registry", 390, 0, 70, Json::parse(R"([70,"advanced_logging"])")},
      {"nothing known", 0, -1, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    // Otherwise the registry would take in the fight's own record too, and the two sources could
    // not be told apart.
    fx.observe = false;  // the registry keeps what it knew before the fight
    if (c.registry_level != 0) {
      // Dated 100 seconds before the fight's start and given to the registry alone; the
      // accumulator never receives it.
      fx.reg.Observe(combatantInfo(-100000, combatant(kTank.guid, 73, c.registry_level)).get());
    }
    if (c.fight_level >= 0) fx.events.push_back(combatantInfo(0, combatant(kTank.guid, 0, c.fight_level)));
    // Added in each case, even without an advanced level, so that the tank takes part in the
    // fight.
    Ev sample = Ev(Kind::kDamage, "SPELL_DAMAGE", 10).From(kTank).To(kBoss).Spell(1, "Slam").Amount(5);
    if (c.advanced_level != 0) {
      sample->Adv.OK = true;
      // Names the unit the advanced level belongs to, here the attacker.
      sample->Adv.InfoGUID = kTank.guid;
      sample->Adv.Level = c.advanced_level;
    }
    fx.events.push_back(sample);
    const Json row = testing::Row(testing::Parse(fx.run(1000, {std::string(kTank.guid)})), "roster", kTank.guid);
    if (c.want.is_null()) {
      EXPECT_FALSE(row.contains("item_level"));
      EXPECT_FALSE(row.contains("item_level_source"));
    } else {
      EXPECT_EQ(row["item_level"], c.want[0]);
      EXPECT_EQ(row["item_level_source"], c.want[1]);
    }
    // The class comes from the registry alone, so it survives where the fight's record replaces
    // the specialisation id and level.
    if (c.registry_level != 0) {
      EXPECT_EQ(row["class"], "Warrior");
      EXPECT_EQ(row["class_source"], "combatant_info");
    }
    // A fight record's specialisation 0 leaves none, even where the registry knew one.
    if (c.fight_level >= 0) {
      EXPECT_FALSE(row.contains("spec_id"));
    } else if (c.registry_level != 0) {
      EXPECT_EQ(row["spec_id"], 73);
      EXPECT_EQ(row["spec"], "Protection");
      // The tank dealt 5 and took nothing, so activity would say "dps"; the name "Protection"
      // decides.
      EXPECT_EQ(row["role"], "tank");
    }
  }
}

TEST(RosterTest, CombatantRows) {
  Fixture fx;
  // The mage has two records in one fight, and the later one, with 62 and 480, must replace this
  // one.
  auto older = combatant(kMage.guid, 63, 100);
  auto c = combatant(kMage.guid, 62, 480);
  c->Talents = {1, 2};
  // The lists are enchants, bonus ids and gems, in that order. The first item has all three empty
  // and the second only its gems, so null and filled lists are both seen.
  c->Gear = {event::Item{17, 71, {}, {}, {}}, event::Item{18, 480, {6000}, {1, 2}, {}}};
  auto other = combatant(kHealer.guid, 0, 0);
  fx.events = {combatantInfo(0, older), combatantInfo(1, other), combatantInfo(2, c)};
  // No players are passed: combatant rows come from the records, not from the fight's player list.
  const Json doc = testing::Parse(fx.run(1000, {}));
  ASSERT_EQ(doc["combatants"].size(), 2u);
  // The healer's record arrived after the mage's first one but is written first, by GUID. Its
  // specialisation and level of 0 are left out, and the GUID stands in for a name no event gave.
  EXPECT_EQ(doc["combatants"][0].dump(),
            R"({"guid":"Player-1-H","name":"Player-1-H","gear":[],"talents":[],"raid_buffs":[],"missing_buffs":[]})");
  EXPECT_EQ(doc["combatants"][1].dump(),
            R"({"guid":"Player-1-M","name":"Player-1-M","spec_id":62,"spec":"Arcane","item_level":480,)"
            R"("gear":[{"ID":17,"ItemLevel":71,"Enchants":null,"BonusIDs":null,"Gems":null},)"
            R"({"ID":18,"ItemLevel":480,"Enchants":[6000],"BonusIDs":[1,2],"Gems":null}],)"
            R"("talents":[1,2],"raid_buffs":[],"missing_buffs":[]})");
}

std::string json(const MetricRow& m) {
  std::string out;
  base::json::Writer w(&out);
  m.WriteJSON(w);
  return out;
}

TEST(RosterTest, Metrics) {
  Fixture fx;
  fx.events = {
      Ev(Kind::kDamage, "SPELL_DAMAGE", 0).From(kMage).To(kBoss).Spell(133, "Fireball").Amount(1000),
      Ev(Kind::kDamage, "SPELL_DAMAGE", 100).From(kBoss).To(kTank).Spell(1, "Smash").Amount(300),
      Ev(Kind::kHeal, "SPELL_HEAL", 200).From(kHealer).To(kTank).Spell(2, "Heal").Amount(500),
  };
  const std::vector<std::string> players = {"Player-1-H", "Player-1-M", "Player-1-T"};
  const Summary trash = fx.run(2000, players);
  // run defaults to a trash fight, which yields no metric rows even though its roster is filled.
  EXPECT_TRUE(Metrics("r1", "0.6.5", fx.last_fight, trash).empty());

  Fixture enc;
  enc.events = fx.events;
  const Summary s = enc.run(2000, players, fight::Kind::kEncounter);
  fight::Fight f = enc.last_fight;
  // Set after the summary was built, which works because Metrics takes these fields from the fight
  // and only the duration and roster from the summary.
  f.EncounterID = 2902;
  f.Difficulty = 16;
  f.Size = 20;
  f.Kill = true;
  const std::vector<MetricRow> rows = Metrics("r1", "0.6.5", f, s);
  ASSERT_EQ(rows.size(), s.Roster.size());
  std::vector<std::string> metrics;
  for (const MetricRow& m : rows) metrics.push_back(m.Metric);
  // In GUID order: healer, mage, tank, each with the rate of its role.
  EXPECT_EQ(metrics, (std::vector<std::string>{"hps", "dps", "dtps"}));
  // 1000 damage over 2 seconds gives the value of 500.
  EXPECT_EQ(json(rows[1]),
            R"({"report_id":"r1","fight_index":1,"player_guid":"Player-1-M","player_name":"Mage","role":"dps",)"
            R"("metric":"dps","value":500,"active_ms":1500,"duration_ms":2000,"encounter_id":2902,"difficulty":16,)"
            R"("size":20,"kill":true,"date":"2024-05-01T20:00:00Z","engine_version":"0.6.5"})");
  // The tank's value is damage taken: 300 over 2 seconds.
  EXPECT_EQ(rows[2].Value, 150);
}

}  // namespace
}  // namespace logs::engine::summary
