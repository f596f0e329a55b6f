/*
 * Checks kind names, effective amounts, text ownership after sealing, and the tally's counts and
 * JSON. The cases build events by hand rather than decoding lines, so they need neither a layout
 * nor a lexer.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logs/engine/event/event.h"

namespace logs::engine::event {
namespace {

TEST(Kind, Names) {
  const std::vector<std::pair<int, std::string_view>> cases = {
      {0, "unknown"},        {1, "parse_error"},       {2, "header"},         {3, "damage"},
      {8, "heal_absorbed"},  {14, "aura_dose"},        {25, "death"},         {31, "combatant_info"},
      {34, "challenge_mode_start"}, {36, "durability"}, {37, "damage_split"}, {39, "empower_end"},
      {43, "stagger_prevented"}, {44, "world_marker"}, {45, "unknown"},       {255, "unknown"},
  };
  for (const auto& [n, name] : cases) EXPECT_EQ(String(static_cast<Kind>(n)), name) << n;
  // Every name reads back to its number, and the names are distinct.
  for (int n = 0; n < kKindCount; ++n) {
    auto k = KindByName(String(static_cast<Kind>(n)));
    ASSERT_TRUE(k.has_value()) << n;
    EXPECT_EQ(static_cast<int>(*k), n);
  }
  // Matching is exact: a capital letter or an empty text finds no kind.
  EXPECT_FALSE(KindByName("Damage").has_value());
  EXPECT_FALSE(KindByName("").has_value());
}

TEST(Event, Effective) {
  struct C {
    Kind kind;
    OptInt amount, overkill, overheal;
    int64_t want;
  };
  // Fields left as {} are absent and hold 0, so they take nothing off the amount. Damage that is
  // merely landed or split has an amount of 500 here and still yields 0.
  const std::vector<C> cases = {
      {Kind::kDamage, {100, true}, {-1, true}, {}, 100},
      {Kind::kDamage, {100, true}, {30, true}, {}, 70},
      {Kind::kDamage, {100, true}, {}, {}, 100},
      {Kind::kHeal, {100, true}, {}, {120, true}, -20},
      {Kind::kHeal, {100, true}, {}, {}, 100},
      {Kind::kDamageLanded, {500, true}, {}, {}, 0},
      {Kind::kDamageSplit, {500, true}, {}, {}, 0},
      {Kind::kMissed, {500, true}, {}, {}, 0},
      // Extreme values wrap instead of overflowing.
      {Kind::kHeal, {INT64_MIN, true}, {}, {1, true}, INT64_MAX},
  };
  for (const C& c : cases) {
    Event e;
    e.Kind = c.kind;
    e.Amount = c.amount;
    e.Overkill = c.overkill;
    e.Overheal = c.overheal;
    EXPECT_EQ(e.Effective(), c.want) << String(c.kind);
  }
}

TEST(Event, SealOwnsTexts) {
  Event e;
  {
    std::string name = "SPELL_DAMAGE";
    std::string guid = "Player-1-0A";
    e.Name = name;
    e.Source.GUID = guid;
    e.Dest.GUID = guid;
    // Both GUID views point at one string, yet each gets its own copy: 12 + 11 + 11 = 34 bytes in
    // the buffer.
    e.Seal();
    // Overwriting the sources, which then go out of scope, would show up below if a view still
    // pointed at them.
    name.assign(name.size(), 'x');
    guid.assign(guid.size(), 'x');
  }
  EXPECT_EQ(e.Name, "SPELL_DAMAGE");
  EXPECT_EQ(e.Source.GUID, "Player-1-0A");
  EXPECT_TRUE(e.Buffer().Holds(e.Dest.GUID));
  Event copy = e;
  Event moved = std::move(e);
  // Drops whatever the moved-from event still held, so the texts must survive through the copy and
  // the moved event alone.
  e = Event();
  EXPECT_EQ(copy.Source.GUID, "Player-1-0A");
  EXPECT_EQ(moved.Name, "SPELL_DAMAGE");
  copy = moved;
  EXPECT_EQ(copy.Dest.GUID, "Player-1-0A");
}

TEST(Tally, JSON) {
  Tally t;
  Event e;
  e.Kind = Kind::kHeader;
  t.Add(e);
  t.Add(e);
  e.Kind = Kind::kUnknown;
  e.Name = "SPELL_FOO";
  t.Add(e);
  // Added after SPELL_FOO but expected before it in the JSON, since the map sorts names.
  e.Name = "ALPHA";
  t.Add(e);
  // The name is still ALPHA, but only unknown events are counted by name, so ALPHA stays at 1.
  e.Kind = Kind::kParseError;
  t.Add(e);
  e.Kind = Kind::kDamage;
  t.Add(e);
  // Add leaves this counter alone, so it is set by hand as a caller would.
  t.ClockJumps = 2;
  EXPECT_EQ(t.Count(Kind::kUnknown), 2);
  // Count gives 0 for a number out of range, whereas Add files such an event under "unknown".
  EXPECT_EQ(t.Count(static_cast<Kind>(200)), 0);
  EXPECT_EQ(t.JSON(),
            "{\"lines\":6,\"parse_errors\":1,\"unknown_events\":{\"ALPHA\":1,\"SPELL_FOO\":1},\"clock_jumps\":2,"
            "\"year_rollovers\":0,\"header_restarts\":1,\"kinds\":{\"unknown\":2,\"parse_error\":1,\"header\":2,"
            "\"damage\":1}}");
}

}  // namespace
}  // namespace logs::engine::event
