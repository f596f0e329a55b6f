/*
 * Checks the numbers BaseThreat gives in its zero state, with a healing coefficient and a spell
 * modifier set, and for event kinds that must count for nothing.
 */
#include <gtest/gtest.h>

#include "logs/engine/summary/summary.h"
#include "logs/engine/summary/test_util.h"

namespace logs::engine::summary {
namespace {

using namespace testing;  // NOLINT

TEST(BaseThreat, ZeroValue) {
  const BaseThreat zero;
  const ThreatModel& m = zero;
  EXPECT_EQ(m.Version(), "base-1");
  EXPECT_FALSE(m.Complete());
  EXPECT_EQ(m.Damage(Ev(Kind::kDamage, "SPELL_DAMAGE", 0).Spell(5, "x").Amount(1000).Overkill(200)), 800);
  EXPECT_EQ(m.Healing(Ev(Kind::kHeal, "SPELL_HEAL", 0).Spell(5, "x").Amount(1000).Overheal(400)), 300);
  // An overkill of -1 takes nothing off, so the whole 100 counts.
  EXPECT_EQ(m.Damage(Ev(Kind::kDamage, "SPELL_DAMAGE", 0).Amount(100).Overkill(-1)), 100);
}

TEST(BaseThreat, ModifiersAndCoefficient) {
  BaseThreat t;
  t.HealingCoefficient = 0.25;
  t.Modifiers[7] = 2;
  const ThreatModel& m = t;
  EXPECT_TRUE(m.Complete());
  // Coefficient and modifier multiply: 400 * 0.25 * 2 = 200. Damage takes the modifier alone, 400
  // * 2 = 800.
  EXPECT_EQ(m.Healing(Ev(Kind::kHeal, "SPELL_HEAL", 0).Spell(7, "x").Amount(400)), 200);
  EXPECT_EQ(m.Damage(Ev(Kind::kDamage, "SPELL_DAMAGE", 0).Spell(7, "x").Amount(400)), 800);
  EXPECT_EQ(m.Damage(Ev(Kind::kDamage, "SPELL_DAMAGE", 0).Spell(8, "y").Amount(400)), 400)
      << "no modifier: 1";
  EXPECT_EQ(t.modifier(8), 1);
}

TEST(BaseThreat, OtherKindsMakeNoThreat) {
  const BaseThreat t;
  // Each event carries an amount, so the 0 has to come from its kind.
  for (Kind k : {Kind::kDamageLanded, Kind::kDamageSplit, Kind::kMissed, Kind::kAbsorbed, Kind::kEnergize}) {
    EXPECT_EQ(t.Damage(Ev(k, "X", 0).Amount(500)), 0) << event::String(k);
    EXPECT_EQ(t.Healing(Ev(k, "X", 0).Amount(500)), 0) << event::String(k);
  }
}

}  // namespace
}  // namespace logs::engine::summary
