#include "logs/engine/summary/mechanics_score.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logs/engine/fight/fight.h"
#include "logs/engine/mechanics/mechanics.h"
#include "logs/engine/summary/summary.h"
#include "logs/engine/summary/test_util.h"
#include "logs/engine/units/units.h"

namespace logs::engine::summary {
namespace {

using testing::At;
using testing::Ev;
using testing::Kind;
using testing::U;

const U kTank{"Player-1-0000000A", "Tank", testing::kFriendlyPlayerFlags};
const U kHeals{"Player-1-0000000B", "Heals", testing::kFriendlyPlayerFlags};
const U kBoss{"Creature-0-1-2-3-77-0000000001", "Boss", testing::kHostileNpcFlags};
const U kAdd{"Creature-0-1-2-3-78-0000000002", "Add", testing::kHostileNpcFlags};
const U kEnv{"0000000000000000", "", 0};

constexpr std::string_view kTable = R"({
  "encounter_id": 77, "name": "Boss",
  "mechanics": [
    {"spell_id": 100, "name": "Slam", "kind": "avoidable", "note": "Dodge it.", "role": "tank"},
    {"spell_id": 101, "name": "Pulse", "kind": "unavoidable"},
    {"spell_id": 200, "name": "Surge", "kind": "interrupt", "effects": [201]},
    {"spell_id": 210, "name": "Bolt", "kind": "interrupt"},
    {"spell_id": 300, "name": "Hex", "kind": "dispel"},
    {"spell_id": 400, "name": "Quake", "kind": "avoidable"}
  ],
  "phases": [
    {"name": "Phase 2", "starts": {"spell_id": 200, "on": "cast_start"}},
    {"name": "Phase 3", "starts": {"health_pct": 50}}
  ]
})";

std::shared_ptr<const mechanics::Table> table() {
  base::Result<mechanics::Table> t = mechanics::Parse(kTable);
  EXPECT_TRUE(t) << t.error().message();
  return std::make_shared<const mechanics::Table>(std::move(*t));
}

event::Event dmg(int64_t ms, const U& from, const U& to, int64_t spell, int64_t amount) {
  return Ev(Kind::kDamage, "SPELL_DAMAGE", ms).From(from).To(to).Spell(spell, "x").Amount(amount);
}
event::Event cast(Kind kind, int64_t ms, const U& from, int64_t spell) {
  return Ev(kind, kind == Kind::kCastStart ? "SPELL_CAST_START" : "SPELL_CAST_SUCCESS", ms).From(from).Spell(spell, "x");
}
event::Event kick(int64_t ms, const U& from, const U& to, int64_t interrupted) {
  return Ev(Kind::kInterrupt, "SPELL_INTERRUPT", ms).From(from).To(to).Spell(1766, "Kick").ExtraSpell(interrupted, "x");
}
event::Event bossHealth(int64_t ms, int64_t hp) {
  event::Event e = dmg(ms, kTank, kBoss, 12294, 10);
  e.Adv = {.OK = true, .InfoGUID = kBoss.guid, .CurrentHP = hp, .MaxHP = 100};
  return e;
}

event::Event hex(Kind kind, const char* name, int64_t ms, const U& to) {
  Ev e(kind, name, ms);
  e.From(kBoss).To(to).Spell(300, "Hex");
  e->AuraType = "DEBUFF";
  return e.get();
}

// The encounter's events; times are ms from the pull. Surge records are named A to G in cast order.
std::vector<event::Event> encounter() {
  std::vector<event::Event> evs = {
      // Hits of the mechanics to avoid or endure.
      Ev(Kind::kDamage, "SPELL_DAMAGE", 500).From(kBoss).To(kTank).Spell(100, "Slam").Amount(500).Absorbed(50),
      Ev(Kind::kMissed, "SPELL_MISSED", 2000).From(kBoss).To(kTank).Spell(100, "Slam").Miss("ABSORB").Amount(300),
      dmg(3000, kHeals, kTank, 100, 999),  // friendly fire with the mechanic's spell
      dmg(4000, kEnv, kHeals, 100, 200),   // a source without reaction flags counts
      dmg(4500, kBoss, kAdd, 100, 777),    // a creature is no player

      // Surge (effect 201): an effect before the first cast counts.
      dmg(800, kBoss, kTank, 201, 100000),
      cast(Kind::kCastSuccess, 1000, kBoss, 200),   // A
      dmg(5000, kBoss, kTank, 201, 1),              // inside A, which is stopped below
      cast(Kind::kCastSuccess, 11000, kBoss, 200),  // 10 s after A: completes A
      kick(13000, kTank, kBoss, 200),               // stops A

      hex(Kind::kAuraApplied, "SPELL_AURA_APPLIED", 20000, kTank),
      dmg(21000, kBoss, kTank, 300, 40),  // every effect of a dispel mechanic counts
      Ev(Kind::kDispel, "SPELL_DISPEL", 22000).From(kHeals).To(kTank).Spell(527, "Purify").ExtraSpell(300, "Hex"),
      hex(Kind::kAuraRemoved, "SPELL_AURA_REMOVED", 22000, kTank),
      hex(Kind::kAuraApplied, "SPELL_AURA_APPLIED", 25000, kAdd),  // on a creature: not an application
      bossHealth(30000, 60),

      cast(Kind::kCastSuccess, 31000, kBoss, 200),  // A was stopped: B
      dmg(36000, kBoss, kTank, 201, 10),            // inside B, never stopped
      cast(Kind::kCastSuccess, 46000, kBoss, 200),  // exactly 15 s after B: C
      kick(47000, kTank, kBoss, 200),               // stops C, not B

      // Two phases in one millisecond: the health event comes first, the table lists the cast first.
      bossHealth(60000, 45),
      cast(Kind::kCastStart, 60000, kBoss, 200),    // D
      kick(61000, kTank, kBoss, 200),               // stops D
      dmg(62000, kBoss, kTank, 201, 100),           // after the stopped cast: does not count
      cast(Kind::kCastSuccess, 63000, kBoss, 200),  // the newest is stopped: E
      dmg(64000, kBoss, kTank, 201, 1000),
      Ev(Kind::kHeal, "SPELL_HEAL", 64500).From(kBoss).To(kBoss).Spell(201, "x").Amount(7),

      Ev(Kind::kDamage, "SPELL_DAMAGE", 70000).From(kBoss).To(kHeals).Spell(101, "Pulse").Amount(1000).Overkill(300),
      Ev(Kind::kDeath, "UNIT_DIED", 70100).To(kHeals),

      kick(80000, kTank, kAdd, 210),  // Bolt was never cast: still one stopped, so one cast

      cast(Kind::kCastSuccess, 90000, kBoss, 200),   // F
      cast(Kind::kCastSuccess, 92000, kTank, 200),   // a player's cast of the spell is not scored
      dmg(95000, kBoss, kTank, 201, 10000),          // inside F
      cast(Kind::kCastSuccess, 110000, kBoss, 200),  // 20 s after F: G
      kick(111000, kTank, kBoss, 200),               // stops G, not F
  };
  std::stable_sort(evs.begin(), evs.end(), [](const event::Event& a, const event::Event& b) { return a.Time < b.Time; });
  return evs;
}

struct Scorer {
  units::Registry reg;
  Accumulator acc;

  explicit Scorer(std::shared_ptr<const mechanics::Table> t) : acc(options(&reg, std::move(t))) { acc.Start(At(0)); }
  static Options options(const units::Registry* reg, std::shared_ptr<const mechanics::Table> t) {
    Options opt = DefaultOptions();
    opt.Registry = reg;
    opt.Mechanics = std::move(t);
    return opt;
  }
  void Add(const std::vector<event::Event>& evs) {
    for (const event::Event& e : evs) {
      reg.Observe(e);
      acc.Add(e);
    }
  }
  nlohmann::ordered_json Snapshot(int64_t end_ms) {
    fight::Fight f = testing::MakeFight(0, end_ms);
    f.Kind = fight::Kind::kEncounter;
    f.EncounterID = 77;
    f.Name = "Boss";
    return testing::Parse(acc.Snapshot("v", f));
  }
};

TEST(MechanicsScore, ScriptedEncounter) {
  Scorer run(table());
  run.Add(encounter());
  const nlohmann::ordered_json doc = run.Snapshot(120000);

  const std::string want_block =
      R"({"table_found":true,"rows":[)"
      R"({"spell_id":100,"name":"Slam","kind":"avoidable","note":"Dodge it.","role":"tank","players":[)"
      R"({"guid":"Player-1-0000000A","name":"Tank","hits":2,"damage":500,"first_ms":500,"last_ms":2000,)"
      R"("absorbed":350,"killed":false},)"
      R"({"guid":"Player-1-0000000B","name":"Heals","hits":1,"damage":200,"first_ms":4000,"last_ms":4000,)"
      R"("killed":false}]},)"
      R"({"spell_id":101,"name":"Pulse","kind":"unavoidable","players":[)"
      R"({"guid":"Player-1-0000000B","name":"Heals","hits":1,"damage":700,"first_ms":70000,"last_ms":70000,)"
      R"("killed":true}]},)"
      // 100000 before any cast + 10 in B + 1000 in E + 10000 in F; 7 healed in E.
      R"({"spell_id":200,"name":"Surge","kind":"interrupt","casts":7,"stopped":4,"damage":111010,"healed":7},)"
      R"({"spell_id":210,"name":"Bolt","kind":"interrupt","casts":1,"stopped":1},)"
      R"({"spell_id":300,"name":"Hex","kind":"dispel","applied":1,"dispelled":1,"damage":40},)"
      R"({"spell_id":400,"name":"Quake","kind":"avoidable"}]})";
  EXPECT_EQ(doc.at("mechanics").dump(), want_block);

  const std::string want_phases =
      R"([{"name":"Phase 1","start_ms":0,"end_ms":60000},{"name":"Phase 2","start_ms":60000,"end_ms":60000},)"
      R"({"name":"Phase 3","start_ms":60000,"end_ms":120000}])";
  EXPECT_EQ(doc.at("phases").dump(), want_phases);

  // Taking the summary reads the state only.
  EXPECT_EQ(run.Snapshot(120000).dump(), doc.dump());
}

TEST(MechanicsScore, WithoutTable) {
  Scorer run(nullptr);
  run.Add(encounter());
  const nlohmann::ordered_json doc = run.Snapshot(120000);
  EXPECT_EQ(doc.at("mechanics").dump(), R"({"table_found":false,"rows":[]})");
  EXPECT_EQ(doc.at("phases").dump(), "[]");
}

TEST(MechanicsScore, CastsNeverBelowStopped) {
  // Two interrupts of one cast start: the interrupt rows count both, the cast rows one start.
  Scorer run(table());
  run.Add({cast(Kind::kCastStart, 1000, kBoss, 200), kick(1500, kTank, kBoss, 200), kick(1600, kHeals, kBoss, 200)});
  const nlohmann::ordered_json rows = run.Snapshot(5000).at("mechanics").at("rows");
  EXPECT_EQ(rows.at(2).dump(), R"({"spell_id":200,"name":"Surge","kind":"interrupt","casts":2,"stopped":2})");
}

}  // namespace
}  // namespace logs::engine::summary
