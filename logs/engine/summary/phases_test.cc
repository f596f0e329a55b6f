#include "logs/engine/summary/phases.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logs/engine/mechanics/mechanics.h"
#include "logs/engine/summary/test_util.h"
#include "logs/engine/units/units.h"

namespace logs::engine::summary::internal {
namespace {

using testing::At;
using testing::Ev;
using testing::Kind;
using testing::U;

const U kBoss{"Creature-0-1-2-3-10184-0000000001", "Onyxia", testing::kHostileNpcFlags};
const U kLookalike{"Creature-0-1-2-3-10185-0000000002", "onyxia", testing::kHostileNpcFlags};
const U kPlayer{"Player-1-0000000A", "Tank", testing::kFriendlyPlayerFlags};

// A registry that knows the three units by name.
units::Registry registry() {
  units::Registry reg;
  for (const U& u : {kBoss, kLookalike, kPlayer}) reg.Observe(Ev(Kind::kCastSuccess, "SPELL_CAST_SUCCESS", 0).From(u));
  return reg;
}

event::Event health(std::string_view info_guid, int64_t current, int64_t max, bool ok = true) {
  event::Event e = Ev(Kind::kDamage, "SPELL_DAMAGE", 1000).From(kPlayer).To(kBoss).Spell(1, "x").Amount(1);
  e.Adv = {.OK = ok, .InfoGUID = info_guid, .CurrentHP = current, .MaxHP = max};
  return e;
}

TEST(PhaseFires, HealthTriggers) {
  const units::Registry reg = registry();
  Options opt;
  opt.Registry = &reg;
  const Context ctx(WithDefaults(opt));
  struct Case {
    double pct;
    event::Event ev;
    bool want;
  };
  const Case cases[] = {
      {65, health(kBoss.guid, 65, 100), true},
      {65, health(kBoss.guid, 651, 1000), false},  // 65.10000000000001
      {57, health(kBoss.guid, 57, 100), true},
      // 57 of 100 computes to 56.99999999999999 in double precision, so a trigger there fires ...
      {56.99999999999999, health(kBoss.guid, 57, 100), true},
      // ... and the next double below does not.
      {56.999999999999986, health(kBoss.guid, 57, 100), false},
      {28.999999999999996, health(kBoss.guid, 29, 100), true},
      {100, health(kBoss.guid, 100, 100), true},
      {40, health(kBoss.guid, 0, 100), true},
      {40, health(kBoss.guid, -5, 100), true},
      {65, health(kLookalike.guid, 10, 100), false},                        // the name differs in case only
      {65, health(kPlayer.guid, 10, 100), false},                           // another unit
      {65, health("Creature-0-1-2-3-99-0000000009", 10, 100), false},       // unknown: its name is its GUID
      {65, health(kBoss.guid, 10, 0), false},                               // no maximum
      {65, health(kBoss.guid, 10, -100), false},
      {65, health("", 10, 100), false},
      {65, health(kBoss.guid, 10, 100, /*ok=*/false), false},               // no advanced block
  };
  for (const Case& c : cases) {
    const mechanics::PhaseStart starts{.HealthPct = c.pct};
    EXPECT_EQ(PhaseFacet::Fires(ctx, starts, "Onyxia", c.ev), c.want)
        << c.pct << " with " << c.ev.Adv.CurrentHP << "/" << c.ev.Adv.MaxHP << " of " << c.ev.Adv.InfoGUID;
  }
}

TEST(PhaseFires, SpellTriggers) {
  const units::Registry reg = registry();
  Options opt;
  opt.Registry = &reg;
  const Context ctx(WithDefaults(opt));
  using mechanics::SpellEvent;
  struct Case {
    SpellEvent on;
    Kind kind;
    U source;
    int64_t spell;
    bool want;
  };
  const Case cases[] = {
      {SpellEvent::kCastStart, Kind::kCastStart, kBoss, 7, true},
      {SpellEvent::kCastStart, Kind::kCastSuccess, kBoss, 7, false},
      {SpellEvent::kCastSuccess, Kind::kCastSuccess, kBoss, 7, true},
      {SpellEvent::kAuraApplied, Kind::kAuraApplied, kBoss, 7, true},
      {SpellEvent::kAuraApplied, Kind::kAuraRefresh, kBoss, 7, false},
      {SpellEvent::kAuraRemoved, Kind::kAuraRemoved, kBoss, 7, true},
      {SpellEvent::kCastStart, Kind::kCastStart, kBoss, 8, false},    // another spell
      {SpellEvent::kCastStart, Kind::kCastStart, kPlayer, 7, false},  // a player's cast
  };
  for (const Case& c : cases) {
    const mechanics::PhaseStart starts{.SpellID = 7, .On = c.on};
    event::Event ev = Ev(c.kind, "X", 1000).From(c.source).Spell(c.spell, "x");
    EXPECT_EQ(PhaseFacet::Fires(ctx, starts, "Onyxia", ev), c.want)
        << mechanics::String(c.on) << " on " << event::String(c.kind) << " of " << c.spell << " by " << c.source.name;
  }
}

// Feeds a phase facet the triggers of a two-phase table at the given times and returns its rows.
std::vector<Phase> rows(std::vector<int64_t> fire_ms, int64_t duration_ms, bool with_phases = true) {
  auto table = std::make_shared<mechanics::Table>();
  table->EncounterID = 1;
  table->Name = "Onyxia";
  if (with_phases) {
    table->Phases = {{.Name = "Phase 2", .Starts = {.SpellID = 2, .On = mechanics::SpellEvent::kCastStart}},
                     {.Name = "Phase 3", .Starts = {.SpellID = 3, .On = mechanics::SpellEvent::kCastStart}}};
  }
  const units::Registry reg = registry();
  Options opt;
  opt.Registry = &reg;
  opt.Mechanics = table;
  Context ctx(WithDefaults(opt));
  ctx.start = At(0);
  PhaseFacet facet;
  for (size_t i = 0; i < fire_ms.size(); ++i) {
    if (fire_ms[i] < 0) continue;
    const int64_t spell = static_cast<int64_t>(i) + 2;
    // Each trigger twice: a phase fires once, at its first trigger.
    facet.Note(ctx, Ev(Kind::kCastStart, "SPELL_CAST_START", fire_ms[i]).From(kBoss).Spell(spell, "x"));
    facet.Note(ctx, Ev(Kind::kCastStart, "SPELL_CAST_START", fire_ms[i] + 5000).From(kBoss).Spell(spell, "x"));
  }
  return facet.Rows(ctx, duration_ms);
}

std::string text(const std::vector<Phase>& phases) {
  std::string out;
  for (const Phase& p : phases) out += p.Name + " " + std::to_string(p.StartMS) + "-" + std::to_string(p.EndMS) + "; ";
  return out;
}

TEST(PhaseRows, OrderAndEnds) {
  struct Case {
    std::vector<int64_t> fire_ms;  // of Phase 2 and Phase 3; -1 never fires
    int64_t duration_ms;
    std::string want;
  };
  const Case cases[] = {
      {{30000, 60000}, 90000, "Phase 1 0-30000; Phase 2 30000-60000; Phase 3 60000-90000; "},
      // Out of table order in time: sorted by start.
      {{60000, 30000}, 90000, "Phase 1 0-30000; Phase 3 30000-60000; Phase 2 60000-90000; "},
      // The same millisecond: table order after Phase 1.
      {{40000, 40000}, 90000, "Phase 1 0-40000; Phase 2 40000-40000; Phase 3 40000-90000; "},
      // At ms 0 a phase follows Phase 1, which then lasts nothing.
      {{0, -1}, 90000, "Phase 1 0-0; Phase 2 0-90000; "},
      // A fight shorter than the last phase's start: it ends where it starts.
      {{-1, 50000}, 20000, "Phase 1 0-50000; Phase 3 50000-50000; "},
      // Nothing fired: no rows at all, not even Phase 1.
      {{-1, -1}, 90000, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(text(rows(c.fire_ms, c.duration_ms)), c.want);
  EXPECT_EQ(text(rows({}, 90000, /*with_phases=*/false)), "");
}

}  // namespace
}  // namespace logs::engine::summary::internal
