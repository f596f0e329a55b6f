#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logs/engine/event/event.h"
#include "logs/engine/fight/fight.h"
#include "logs/engine/fight/internal.h"
#include "logs/engine/units/units.h"

namespace logs::engine::fight {
namespace {

using event::Event;
using event::Kind;

base::Time Ms(int64_t ms) { return base::Time::FromUnixNanos(ms * 1'000'000); }

constexpr uint32_t kGroupPlayer = 0x511;
constexpr uint32_t kOtherPlayer = 0x548;  // a player outside the group
constexpr uint32_t kHostileNPC = 0xa48;
constexpr uint32_t kNeutralNPC = 0xa28;
constexpr uint32_t kFriendlyNPC = 0xa18;

constexpr std::string_view kHunter = "Player-1-HUNTER";
constexpr std::string_view kMage = "Player-1-MAGE";
constexpr std::string_view kBoar = "Creature-0-1-2-3-100-A";

Event Ev(Kind kind, std::string_view name, event::Unit src, event::Unit dst, base::Time t = Ms(0)) {
  Event ev;
  ev.Kind = kind;
  ev.Name = name;
  ev.Source = src;
  ev.Dest = dst;
  ev.Time = t;
  return ev;
}

Event Died(std::string_view guid, uint32_t flags, base::Time t = Ms(0), std::string_view name = "UNIT_DIED") {
  return Ev(Kind::kDeath, name, {}, {guid, "", flags, 0}, t);
}

Event Hit(std::string_view src, uint32_t src_flags, std::string_view dst, uint32_t dst_flags,
          std::string_view name = "SPELL_DAMAGE") {
  return Ev(Kind::kDamage, name, {src, "", src_flags, 0}, {dst, "", dst_flags, 0});
}

Event Cast(std::string_view guid, int64_t spell, base::Time t, Kind kind = Kind::kCastSuccess) {
  Event ev = Ev(kind, "SPELL_CAST_SUCCESS", {guid, "", kGroupPlayer, 0}, {}, t);
  ev.Spell.ID = spell;
  return ev;
}

Fight Applied(const Counter& c) {
  Fight f;
  c.Apply(f);
  return f;
}

TEST(Counter, PlayerDeaths) {
  Counter c(DefaultOptions());
  c.Observe(Hit(kMage, kGroupPlayer, kBoar, kHostileNPC));
  c.Observe(Died(kMage, kOtherPlayer));  // flags lack the group bits, seen in the group before
  c.Observe(Died(kHunter, kOtherPlayer));
  c.Observe(Died(kHunter, kOtherPlayer));
  c.Observe(Died("", 0));
  Fight f = Applied(c);
  EXPECT_EQ(f.Deaths, 3);
  EXPECT_EQ(f.GroupDeaths, 1);
  EXPECT_EQ(f.Players, (std::vector<std::string>{std::string(kHunter), std::string(kMage)}));
  EXPECT_EQ(f.Group, (std::vector<std::string>{std::string(kMage)}));
  EXPECT_EQ(f.MobDeaths, 0);
}

TEST(Counter, EmptyListsWithoutPlayers) {
  Counter c(DefaultOptions());
  c.Observe(Hit(kBoar, kHostileNPC, "Creature-0-1-2-3-100-B", kHostileNPC));
  Fight f = Applied(c);
  EXPECT_TRUE(f.Players.empty());
  EXPECT_TRUE(f.Group.empty());
}

TEST(Counter, FeignDeathWindow) {
  // Feign death at 10.0 s; the hunter's death at `death_ms` plus `extra` ns; then a sign of life.
  struct Case {
    const char* name;
    int64_t death_ms;
    int64_t extra_ns;
    Event life;
    int64_t deaths;
  } cases[] = {
      {"0.8 s, swing", 10'800, 0, Hit(kHunter, kGroupPlayer, kBoar, kHostileNPC, "SWING_DAMAGE"), 0},
      {"0.8 s, swing miss",
       10'800, 0,
       Ev(Kind::kMissed, "SWING_MISSED", {kHunter, "", kGroupPlayer, 0}, {kBoar, "", kHostileNPC, 0}), 0},
      {"0.8 s, cast start", 10'800, 0, Cast(kHunter, 1, Ms(20'000), Kind::kCastStart), 0},
      {"0.8 s, feign again", 10'800, 0, Cast(kHunter, 5384, Ms(20'000)), 0},
      {"exactly 1 s", 11'000, 0, Cast(kHunter, 1, Ms(20'000)), 0},
      {"1 s and 1 ns", 11'000, 1, Cast(kHunter, 1, Ms(20'000)), 1},
      {"before the cast", 9'999, 0, Cast(kHunter, 1, Ms(20'000)), 1},
      {"spell hit is no sign of life", 10'800, 0, Hit(kHunter, kGroupPlayer, kBoar, kHostileNPC), 1},
      {"someone else's swing", 10'800, 0, Hit(kMage, kGroupPlayer, kBoar, kHostileNPC, "SWING_DAMAGE"), 1},
  };
  for (const auto& c : cases) {
    Counter counter(DefaultOptions());
    counter.Observe(Cast(kHunter, 5384, Ms(10'000)));
    counter.Observe(Died(kHunter, kGroupPlayer, Ms(c.death_ms).Add(base::Duration(c.extra_ns))));
    EXPECT_EQ(Applied(counter).Deaths, 1) << c.name;  // counted at once, pending or not
    counter.Observe(c.life);
    Fight f = Applied(counter);
    EXPECT_EQ(f.Deaths, c.deaths) << c.name;
    EXPECT_EQ(f.GroupDeaths, c.deaths) << c.name;
  }
}

TEST(Counter, FeignDeathTakenBackOnce) {
  Counter c(DefaultOptions());
  c.Observe(Cast(kHunter, 5384, Ms(10'000)));
  c.Observe(Died(kHunter, kOtherPlayer, Ms(10'100)));
  c.Observe(Cast(kHunter, 1, Ms(12'000)));
  c.Observe(Cast(kHunter, 1, Ms(13'000)));
  Fight f = Applied(c);
  EXPECT_EQ(f.Deaths, 0);
  EXPECT_EQ(f.GroupDeaths, 0);
}

TEST(Counter, Mobs) {
  struct Case {
    const char* name;
    std::vector<Event> events;
    int64_t mob_deaths;
    int64_t group_kills;
  } cases[] = {
      {"hostile, killed by the group",
       {Hit(kMage, kGroupPlayer, kBoar, kHostileNPC), Died(kBoar, kHostileNPC)}, 1, 1},
      {"hostile, last hit by someone else",
       {Hit(kMage, kGroupPlayer, kBoar, kHostileNPC), Hit(kHunter, kOtherPlayer, kBoar, kHostileNPC),
        Died(kBoar, kHostileNPC)},
       1, 0},
      {"party kill then death",
       {Ev(Kind::kPartyKill, "PARTY_KILL", {kMage, "", kGroupPlayer, 0}, {kBoar, "", kHostileNPC, 0}),
        Died(kBoar, kHostileNPC)},
       1, 1},
      {"totem destroyed", {Hit(kMage, kGroupPlayer, kBoar, kHostileNPC), Died(kBoar, kHostileNPC, Ms(0), "UNIT_DESTROYED")}, 0, 0},
      {"unit dissipates", {Died(kBoar, kHostileNPC, Ms(0), "UNIT_DISSIPATES")}, 0, 0},
      {"friendly creature", {Died(kBoar, kFriendlyNPC)}, 0, 0},
      {"friendly creature seen hostile before",
       {Hit(kBoar, kHostileNPC, kMage, kGroupPlayer), Died(kBoar, kFriendlyNPC)}, 1, 0},
      {"neutral, never hit by the group", {Died(kBoar, kNeutralNPC)}, 0, 0},
      {"neutral, hit, no health known",
       {Hit(kMage, kGroupPlayer, kBoar, kNeutralNPC), Died(kBoar, kNeutralNPC)}, 1, 1},
      {"no valid target", {Died("0000000000000000", kHostileNPC)}, 0, 0},
      {"same mob dies twice", {Died(kBoar, kHostileNPC), Died(kBoar, kHostileNPC)}, 1, 0},
      {"neutral mob hurts itself after the group hit it",
       {Hit(kMage, kGroupPlayer, kBoar, kNeutralNPC), Hit(kBoar, kNeutralNPC, kBoar, kNeutralNPC),
        Died(kBoar, kNeutralNPC)},
       1, 0},
  };
  for (const auto& c : cases) {
    Counter counter(DefaultOptions());
    for (const auto& ev : c.events) counter.Observe(ev);
    Fight f = Applied(counter);
    EXPECT_EQ(f.MobDeaths, c.mob_deaths) << c.name;
    EXPECT_EQ(f.GroupKills, c.group_kills) << c.name;
    // Again with the keys the session passes, every unit registered beforehand: each key has an id,
    // so units are told apart (or found to be one) by id rather than by text.
    units::Registry reg;
    for (const auto& ev : c.events) reg.Observe(ev);
    Counter keyed(DefaultOptions());
    for (const auto& ev : c.events) {
      const units::EventKeys keys = reg.Keys(ev);
      keyed.Observe(ev, keys);
      reg.Observe(ev, keys);
    }
    EXPECT_EQ(Applied(keyed), f) << c.name << " (keyed)";
  }
}

TEST(Counter, ManyUnitsKeepTheirEntries) {
  // Each hit names a new player and a new mob, so the table grows under the entries an event has just
  // found; the precomputed keys the session passes must give the same counts as the plain call.
  std::vector<std::string> players;
  std::vector<std::string> mobs;
  for (int i = 0; i < 300; ++i) {
    players.push_back("Player-1-" + std::to_string(i));
    mobs.push_back("Creature-0-1-2-3-100-" + std::to_string(i));
  }
  // A third counter gets keys carrying registry ids, resolved before the registry learns the event.
  Counter plain(DefaultOptions());
  Counter keyed(DefaultOptions());
  Counter resolved(Counter::Restore(DefaultOptions(), [&] {
    Fight before;
    before.Players = {players[0]};  // restored by text, then met by id
    return before;
  }()));
  units::Registry reg;
  for (int i = 0; i < 300; ++i) {
    for (const Event& ev : {Hit(players[i], kGroupPlayer, mobs[i], kHostileNPC), Died(mobs[i], kHostileNPC),
                            Died(players[(i * 7) % 300], kGroupPlayer)}) {
      plain.Observe(ev);
      keyed.Observe(ev, units::KeysOf(ev));
      units::EventKeys keys = units::KeysOf(ev);
      reg.Resolve(keys);
      resolved.Observe(ev, keys);
      reg.Observe(ev, keys);
    }
  }
  Fight f = Applied(plain);
  EXPECT_EQ(f, Applied(keyed));
  EXPECT_EQ(f, Applied(resolved));
  std::sort(players.begin(), players.end());
  EXPECT_EQ(f.Players, players);
  EXPECT_EQ(f.Group, players);
  EXPECT_EQ(f.MobDeaths, 300);
  EXPECT_EQ(f.GroupKills, 300);
  EXPECT_EQ(f.Deaths, 300);
  EXPECT_EQ(f.GroupDeaths, 300);
}

TEST(Counter, PlayerTestPerEntryMatchesText) {
  // Whether a unit is a player is worked out once per entry, not on every line. The same events fed by
  // text alone and with registry ids must count alike, restored entries included; one of those is not a
  // player's GUID though saved as a player.
  const std::vector<std::string> guids = {
      "Player-1-A", "Player-1-B", "Creature-0-1-9", "Player", "Player-", "Pet-0-1-2-3-4-5", "Vehicle-0-1-2-3-4-5",
  };
  Fight saved;
  saved.Players = {"Creature-0-1-9", "Player-1-A"};
  saved.Group = {"Player-1-B", "Pet-0-1-2-3-4-5"};
  struct Fed {
    Counter counter;
    units::Registry reg;
    void operator()(const Event& ev, bool by_id) {
      units::EventKeys keys = units::KeysOf(ev);
      if (by_id) reg.Resolve(keys);
      counter.Observe(ev, keys);
      reg.Observe(ev, keys);
    }
  };
  auto events = [](std::string_view a, std::string_view b) {
    std::vector<Event> out;
    for (uint32_t flags : {kGroupPlayer, kOtherPlayer, kHostileNPC, kNeutralNPC}) {
      out.push_back(Hit(a, flags, b, flags));
      out.push_back(Hit(b, kGroupPlayer, a, flags));
      out.push_back(Died(a, flags));
    }
    return out;
  };
  Fed plain{Counter::Restore(DefaultOptions(), saved), {}};
  Fed resolved{Counter::Restore(DefaultOptions(), saved), {}};
  for (size_t i = 0; i < guids.size(); ++i) {
    for (const Event& ev : events(guids[i], guids[(i + 3) % guids.size()])) {
      plain(ev, false);
      resolved(ev, true);
    }
  }
  Fight f = Applied(plain.counter);
  EXPECT_EQ(f, Applied(resolved.counter));
  EXPECT_EQ(f.Deaths, 12);  // the three GUIDs with the player prefix, under each of four flags
  EXPECT_GT(f.MobDeaths, 0);
  EXPECT_NE(std::find(f.Players.begin(), f.Players.end(), "Creature-0-1-9"), f.Players.end());

  // Texts that differ only in bytes that are not UTF-8 share a registry id, and so an entry: meeting
  // them in turn counts as meeting the first alone, player or not.
  for (const auto& [first, second] : {std::pair<std::string, std::string>{"Player-1-\xff", "Player-1-\xfe"},
                                      {"Play\xffr-1-C", "Play\xfer-1-C"}}) {
    Fed mixed{Counter(DefaultOptions()), {}};
    Fed one{Counter(DefaultOptions()), {}};
    for (int round = 0; round < 2; ++round) {
      for (const Event& ev : events(round == 0 ? first : second, "Creature-0-1-8")) mixed(ev, true);
      for (const Event& ev : events(first, "Creature-0-1-8")) one(ev, true);
    }
    EXPECT_EQ(Applied(mixed.counter), Applied(one.counter)) << first;
  }
}

TEST(Counter, Critters) {
  // A neutral creature the group hit, with its maximum health from advanced logging (0: never logged).
  struct Case {
    int64_t max_hp;
    int64_t mob_deaths;
  } cases[] = {{8, 0}, {10, 0}, {11, 1}, {0, 1}};
  for (const auto& c : cases) {
    Counter counter(DefaultOptions());
    Event hit = Hit(kMage, kGroupPlayer, kBoar, kNeutralNPC);
    if (c.max_hp > 0) {
      hit.Adv.OK = true;
      hit.Adv.InfoGUID = kBoar;
      hit.Adv.MaxHP = c.max_hp;
      hit.Adv.CurrentHP = c.max_hp;
    }
    counter.Observe(hit);
    counter.Observe(Died(kBoar, kNeutralNPC));
    EXPECT_EQ(Applied(counter).MobDeaths, c.mob_deaths) << c.max_hp;
  }
}

TEST(Counter, RestoreCarriesCounts) {
  Fight saved;
  saved.Players = {std::string(kMage)};
  saved.Group = {std::string(kMage)};
  saved.Deaths = 2;
  saved.GroupDeaths = 1;
  saved.MobDeaths = 4;
  saved.GroupKills = 3;
  Counter c = Counter::Restore(DefaultOptions(), saved);
  c.Observe(Died(kMage, kOtherPlayer));  // still a group member
  c.Observe(Died(kBoar, kHostileNPC));
  Fight f = Applied(c);
  EXPECT_EQ(f.Players, saved.Players);
  EXPECT_EQ(f.Deaths, 3);
  EXPECT_EQ(f.GroupDeaths, 2);
  EXPECT_EQ(f.MobDeaths, 5);
  EXPECT_EQ(f.GroupKills, 3);
}

// ---- BossWatch ----

Event Sample(std::string_view guid, std::string_view name, int64_t hp, int64_t max, uint32_t flags = kHostileNPC) {
  Event ev = Ev(Kind::kDamage, "SPELL_DAMAGE", {kMage, "Mage", kGroupPlayer, 0}, {guid, name, flags, 0});
  ev.Adv.OK = true;
  ev.Adv.InfoGUID = guid;
  ev.Adv.CurrentHP = hp;
  ev.Adv.MaxHP = max;
  return ev;
}

Event HealOf(std::string_view dst, uint32_t flags, int64_t amount, int64_t overheal) {
  Event ev = Ev(Kind::kHeal, "SPELL_HEAL", {kMage, "Mage", kGroupPlayer, 0}, {dst, "", flags, 0});
  ev.Amount = {amount, true};
  ev.Overheal = {overheal, true};
  return ev;
}

TEST(BossWatch, Pct) {
  constexpr std::string_view kA = "Creature-0-1-2-3-1-A";
  constexpr std::string_view kB = "Creature-0-1-2-3-2-B";
  constexpr std::string_view kC = "Creature-0-1-2-3-3-C";
  struct Case {
    const char* name;
    std::vector<Event> events;
    bool kill;
    double pct;
  } cases[] = {
      {"no samples", {}, false, -1},
      {"kill", {Sample(kA, "Add", 10, 100)}, true, 0},
      {"unnamed units, the small one left out", {Sample(kA, "Add", 25, 100), Sample(kB, "Imp", 40, 40)}, false, 25},
      {"exactly half the top counts", {Sample(kA, "Add", 25, 100), Sample(kB, "Imp", 50, 50)}, false, 50},
      {"council by name, larger unnamed unit left out",
       {Sample(kA, "Ironfang Council", 50, 100), Sample(kB, "Council Guard", 0, 100), Sample(kC, "Giant", 10, 1000)},
       false, 25},
      {"later sample replaces", {Sample(kA, "Add", 90, 100), Sample(kA, "Add", 30, 100)}, false, 30},
      {"player healed the boss", {Sample(kA, "Add", 50, 100), HealOf(kA, kHostileNPC, 10, 0)}, false, -1},
      {"heal fully overhealed", {Sample(kA, "Add", 50, 100), HealOf(kA, kHostileNPC, 10, 10)}, false, 50},
      {"heal of a controlled creature", {Sample(kA, "Add", 50, 100), HealOf(kA, 0x1111, 10, 0)}, false, 50},
      {"friendly and pet units are no samples",
       {Sample(kA, "Add", 50, 100, kFriendlyNPC), Sample(kB, "Add", 50, 100, 0x1a48)}, false, -1},
      {"player is no sample", {Sample(kMage, "Mage", 50, 100, 0x548)}, false, -1},
      // Texts that are not UTF-8 and repair to one text share a registry id, yet stay two units.
      {"GUIDs repaired to one text",
       {Sample("Creature-0-1-2-3-1-\xff", "Add", 25, 100), Sample("Creature-0-1-2-3-1-\xfe", "Add", 75, 100),
        Sample("Creature-0-1-2-3-1-\xff", "Add", 25, 100)},
       false, 50},
      // A fresh registry from the third event on: kB gets the id kA had, and kA the one kB had.
      {"registry rebuilt",
       {Sample(kA, "Add", 20, 100), Sample(kB, "Add", 60, 100), Sample(kB, "Add", 40, 100), Sample(kA, "Add", 10, 100)},
       false, 25},
  };
  for (const auto& c : cases) {
    // Once by text alone, once with the keys the session passes: carrying registry ids.
    BossWatch w("Ironfang Council");
    BossWatch keyed("Ironfang Council");
    units::Registry reg;
    for (size_t i = 0; i < c.events.size(); ++i) {
      const Event& ev = c.events[i];
      if (i == 2 && std::string_view(c.name) == "registry rebuilt") reg = units::Registry();  // numbered afresh
      w.Observe(ev);
      units::EventKeys keys = reg.Keys(ev);
      keyed.Observe(ev, keys);
      reg.Observe(ev, keys);
    }
    EXPECT_DOUBLE_EQ(w.Pct(c.kill), c.pct) << c.name;
    EXPECT_DOUBLE_EQ(keyed.Pct(c.kill), c.pct) << c.name << " (keyed)";
  }
  BossWatch unnamed;  // an encounter without a name watches nothing
  unnamed.Observe(Sample(kA, "Add", 50, 100));
  EXPECT_FALSE(unnamed.Seen());
  EXPECT_EQ(unnamed.Pct(false), -1);
}

TEST(BossWatch, HugeHealthDoesNotOverflow) {
  BossWatch w("Boss");
  w.Observe(Sample("Creature-0-1-2-3-1-A", "Boss", INT64_MAX, INT64_MAX));
  w.Observe(Sample("Creature-0-1-2-3-2-B", "Boss", INT64_MAX / 2, INT64_MAX));
  EXPECT_DOUBLE_EQ(w.Pct(false), 75);
}

TEST(NameMatching, Table) {
  struct Case {
    std::string_view encounter, unit;
    bool match;
  } cases[] = {
      {"The Grand Commander", "The Grand Commander", true},  // identical, stop words and all
      {"High Lord Grand", "Lord High", false},                // only stop words and short words
      {"Kael'thas Sunstrider", "Kael'thas", true},
      {"Kael-thas", "Kael", true},                           // hyphen splits; "kael" is 4 bytes
      {"Abcdef Tower", "abcdeff", true},                     // one insertion
      {"Abcdef Tower", "ABXDEF", true},                      // one change, case folded
      {"Abcdef Tower", "abxdyf", false},                     // two changes
      {"Abcde Tower", "Abcdx", false},                       // 5-byte words must be identical
      {"Tower9Guard", "guard", true},                        // a digit splits
      {"Sire Denathrius", "Shade of Denathrius", true},
      {"Ragnaros", "Rägnaros", false},                       // ä splits the word
      {"\xE2\x84\xAAromak", "Kromak", true},                 // KELVIN SIGN lower-cases to k
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::bossNameMatches(c.encounter, c.unit), c.match) << c.encounter << " / " << c.unit;
  }
  EXPECT_EQ(internal::nameWords("The Lord of O'Ryan, Shadow-Walker 3000"),
            (std::vector<std::string>{"o'ryan", "shadow", "walker"}));
  EXPECT_EQ(internal::nameWords("\xE2\x84\xAA" "elvin \xC4\xB0nfo\xff" "ab"), (std::vector<std::string>{"kelvin", "info"}));
  EXPECT_TRUE(internal::sameWord("abc", "abc"));
  EXPECT_FALSE(internal::sameWord("abcdef", "abcdefgh"));
  EXPECT_TRUE(internal::sameWord("abcdefg", "abcdef"));
  EXPECT_TRUE(internal::sameWord("xabcdef", "abcdef"));
}

}  // namespace
}  // namespace logs::engine::fight
