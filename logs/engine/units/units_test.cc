#include "logs/engine/units/units.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "logs/engine/event/event.h"

namespace logs::engine::units {
namespace {

using event::Event;

base::Time At(int64_t ms) { return base::Time::FromUnixNanos(ms * 1'000'000); }

Event Ev(event::Kind kind, event::Unit src, event::Unit dst = {}, int64_t ms = 1000) {
  Event ev;
  ev.Kind = kind;
  ev.Source = src;
  ev.Dest = dst;
  ev.Time = At(ms);
  return ev;
}

constexpr uint32_t kFriendlyPlayer = 0x511;
constexpr uint32_t kHostileNPC = 0xa48;
constexpr uint32_t kFriendlyNPC = 0xa18;

TEST(Parse, Table) {
  struct Case {
    std::string_view guid;
    Kind kind;
    int64_t npc;
  } cases[] = {
      {"", Kind::kNone, 0},
      {"0", Kind::kNone, 0},
      {"0000000000000000", Kind::kNone, 0},
      {"Player-1388-0839852B", Kind::kPlayer, 0},
      {"player-1388-0839852B", Kind::kUnknown, 0},
      {"Creature-0-3771-1669-12767-777-00006F200F", Kind::kCreature, 777},
      {"Pet-0-3771-1669-12767-165189-0101B7A5E3", Kind::kPet, 165189},
      {"Vehicle-0-3771-1669-12767-120393-00006F200F", Kind::kVehicle, 120393},
      {"GameObject-0-3771-1669-12767-5000-00006F200F", Kind::kObject, 5000},
      {"Creature-0-3771", Kind::kCreature, 0},                         // too few parts
      {"Creature-0-3771-1669-12767-777", Kind::kCreature, 0},          // six parts
      {"Creature-0-3771-1669-12767-abc-00006F200F", Kind::kCreature, 0},
      {"Creature-0-3771-1669-12767--00006F200F", Kind::kCreature, 0},  // empty part
      {"Creature-0-1-2-3-99999999999999999999-0", Kind::kCreature, INT64_MAX},
      {"Creature-0-1-2-3-9223372036854775807-0-extra", Kind::kCreature, INT64_MAX},
      {"Item-1-2-3-4-5-6", Kind::kUnknown, 0},
  };
  for (const auto& c : cases) {
    auto p = Parse(c.guid);
    EXPECT_EQ(p.GUID, c.guid);
    EXPECT_EQ(p.Kind, c.kind) << c.guid;
    EXPECT_EQ(p.NPCID, c.npc) << c.guid;
  }
}

TEST(GUIDKeys, SameTextAgreesWithStringCompare) {
  // Every length up to past four words, with a difference at every position (the word and sixteen-byte
  // steps and their overlapping tails).
  for (size_t n = 0; n <= 70; ++n) {
    std::string a(n, 'x');
    for (size_t i = 0; i < n; ++i) a[i] = static_cast<char>('0' + i % 40);
    const std::string same = a;
    EXPECT_TRUE(SameText(a.data(), same.data(), n)) << n;
    EXPECT_EQ(HashGUID(a), HashGUID(same)) << n;
    for (size_t i = 0; i < n; ++i) {
      std::string b = a;
      b[i] = static_cast<char>(b[i] ^ 0x80);
      EXPECT_FALSE(SameText(a.data(), b.data(), n)) << n << " at " << i;
      EXPECT_FALSE(SameText(std::string_view(a), std::string_view(b)));
    }
  }
  EXPECT_FALSE(SameText(std::string_view("Player-1"), std::string_view("Player-1-")));
}

TEST(GUIDKeys, MapFindsEveryTextItHolds) {
  // GUID-like texts sharing long prefixes, of every length from 0, enough to grow the index often.
  std::vector<std::string> texts = {""};
  for (int i = 0; i < 3000; ++i) {
    std::string t = i % 3 == 0 ? "Player-1234-" : i % 3 == 1 ? "Creature-0-4221-2569-4221-201583-" : "P";
    t += std::to_string(i);
    texts.push_back(t.substr(0, t.size() - (i % 7 == 0 ? 1 : 0)));
  }
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  GUIDMap<size_t> map;
  for (size_t i = 0; i < texts.size(); ++i) {
    bool made = false;
    map.Emplace(GUIDKey(std::string(texts[i])), &made) = i;
    EXPECT_TRUE(made) << texts[i];
  }
  ASSERT_EQ(map.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    const size_t* v = map.Find(GUIDKey(texts[i]));
    ASSERT_NE(v, nullptr) << texts[i];
    EXPECT_EQ(*v, i);
    EXPECT_EQ(map.Slot(GUIDKey(texts[i])), i);  // found, not made again
    EXPECT_FALSE(map.Contains(GUIDKey(texts[i] + "x"))) << texts[i];
  }
  EXPECT_EQ(map.size(), texts.size());
  EXPECT_TRUE(map.Contains(GUIDKey()));
  // A copy finds the same values in its own texts.
  const GUIDMap<size_t> copy = map;
  for (size_t i = 0; i < texts.size(); i += 97) EXPECT_EQ(*copy.Find(GUIDKey(texts[i])), i);
}

TEST(Kind, NamesRoundTrip) {
  for (auto k : {Kind::kNone, Kind::kPlayer, Kind::kCreature, Kind::kPet, Kind::kVehicle, Kind::kObject,
                 Kind::kUnknown}) {
    EXPECT_EQ(KindByName(String(k)), k);
  }
  EXPECT_EQ(String(Kind::kObject), "object");
  EXPECT_EQ(KindByName("Player"), std::nullopt);
}

TEST(Flags, Tests) {
  EXPECT_TRUE(InGroup(0x4));
  EXPECT_FALSE(InGroup(0x10));
  EXPECT_TRUE(Enemy(0x20));
  EXPECT_TRUE(Enemy(0x40));
  EXPECT_FALSE(Enemy(0x50));
  EXPECT_FALSE(Enemy(0x0));
  struct Case {
    uint32_t a, b;
    bool same;
  } cases[] = {
      {0x511, 0xa18, true},   {0x511, 0xa48, false}, {0xa48, 0xa48, true},
      {0x511, 0x0, false},    {0x0, 0x0, false},     {0xa28, 0xa28, false},  // neutral is no side
      {0x50, 0x50, true},     {0x50, 0x10, false},
  };
  for (const auto& c : cases) EXPECT_EQ(SameSide(c.a, c.b), c.same) << std::hex << c.a << " " << c.b;
}

TEST(SpecTables, AllRows) {
  EXPECT_EQ(ClassBySpecID().size(), 40u);
  EXPECT_EQ(SpecNameByID().size(), 40u);
  for (const auto& [id, cls] : ClassBySpecID()) EXPECT_TRUE(SpecNameByID().contains(id)) << id;
  EXPECT_EQ(ClassBySpecID().at(1480), "Demon Hunter");
  EXPECT_EQ(SpecNameByID().at(1480), "Devourer");
  EXPECT_EQ(ClassBySpecID().at(253), "Hunter");
  EXPECT_EQ(SpecNameByID().at(253), "Beast Mastery");
  EXPECT_EQ(SpecNameByID().at(73), "Protection");
}

TEST(Registry, TouchKeepsBestKnowledge) {
  Registry reg;
  const std::string_view a = "Creature-0-1-2-3-42-A";
  reg.Observe(Ev(event::Kind::kDamage, {"0000000000000000", "", 0, 0}, {a, "Boar", 0x548, 0}, 2000));
  reg.Observe(Ev(event::Kind::kDamage, {a, "", 0, 0}, {}, 3000));
  reg.Observe(Ev(event::Kind::kDamage, {a, "Angry Boar", 0, 0}, {}, 1000));
  Event untimed = Ev(event::Kind::kDamage, {a, "", 0, 0});
  untimed.Time = base::Time();  // the zero time never becomes FirstSeen once one is known
  reg.Observe(untimed);

  EXPECT_EQ(reg.Size(), 1u);  // the all-zero GUID registers nothing
  EXPECT_EQ(reg.Find("0000000000000000"), nullptr);
  auto u = reg.Get(a);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Name, "Angry Boar");
  EXPECT_EQ(u->Flags, 0x548u);
  EXPECT_EQ(u->Kind, Kind::kCreature);
  EXPECT_EQ(u->NPCID, 42);
  EXPECT_EQ(u->FirstSeen, At(1000));
  EXPECT_EQ(u->LastSeen, At(3000));
}

TEST(Registry, Names) {
  Registry reg;
  reg.Observe(Ev(event::Kind::kDamage, {"Player-1-A", "Ann", 0x511, 0}, {"Player-1-B", "", 0x511, 0}));
  EXPECT_EQ(reg.Name("0000000000000000"), "Environment");
  EXPECT_EQ(reg.Name("Player-1-A"), "Ann");
  EXPECT_EQ(reg.Name("Player-1-B"), "Player-1-B");  // seen only without a name
  EXPECT_EQ(reg.Name("Player-1-C"), "Player-1-C");
  EXPECT_EQ(reg.Name(""), "");
  EXPECT_EQ(Name(nullptr, "0000000000000000"), "Environment");
  EXPECT_EQ(Name(nullptr, "Player-1-A"), "Player-1-A");
  EXPECT_EQ(Owner(nullptr, "Pet-1"), "Pet-1");
  EXPECT_FALSE(Get(nullptr, "Player-1-A"));
}

TEST(Registry, DenseIDs) {
  Registry reg;
  const auto& o = reg.Observe(Ev(event::Kind::kDamage, {"Player-1-A", "Ann", 0x511, 0}, {"Creature-0-1-2-3-4-5-6", "X", kHostileNPC, 0}));
  EXPECT_EQ(o.Source, 0u);
  EXPECT_EQ(o.Dest, 1u);
  EXPECT_EQ(o.Extra, kNoUnit);
  reg.Observe(Ev(event::Kind::kDamage, {"Creature-0-1-2-3-4-5-6", "X", kHostileNPC, 0}, {"Player-1-A", "", 0, 0}));
  EXPECT_EQ(reg.LastObserved().Source, 1u);
  EXPECT_EQ(reg.LastObserved().Dest, 0u);
  EXPECT_EQ(reg.IDOf("Player-1-A"), 0u);
  EXPECT_EQ(reg.IDOf("nobody"), kNoUnit);
  EXPECT_EQ(reg.At(1).Name, "X");
  // Copies keep working lookups of their own.
  Registry copy = reg;
  reg = Registry();
  EXPECT_EQ(copy.Name("Player-1-A"), "Ann");
}

// Builds owner links through summons and advanced-logging blocks.
class Owners : public ::testing::Test {
 protected:
  void See(std::string_view guid, uint32_t flags) {
    reg.Observe(Ev(event::Kind::kCastSuccess, {guid, "", flags, 0}));
  }
  void Summon(std::string_view owner, uint32_t owner_flags, std::string_view pet, uint32_t pet_flags) {
    reg.Observe(Ev(event::Kind::kSummon, {owner, "", owner_flags, 0}, {pet, "", pet_flags, 0}));
  }
  void Link(std::string_view unit, uint32_t flags, std::string_view owner) {
    Event ev = Ev(event::Kind::kDamage, {unit, "", flags, 0});
    ev.Adv.OK = true;
    ev.Adv.InfoGUID = unit;
    ev.Adv.OwnerGUID = owner;
    reg.Observe(ev);
  }
  Registry reg;
};

TEST_F(Owners, Summons) {
  // The summon line touches the summoner first, with the flags it carries on that line.
  struct Case {
    const char* name;
    uint32_t owner_flags;
    uint32_t pet_flags;
    bool owned;
  } cases[] = {
      {"pet bit, any summoner", kHostileNPC, 0x1111, true},
      {"guardian bit, summoner without flags", 0, 0x2111, true},
      {"friendly unit, friendly summoner", kFriendlyPlayer, kFriendlyNPC, true},
      {"friendly unit, hostile summoner", kHostileNPC, kFriendlyNPC, false},
      {"friendly unit, summoner without flags", 0, kFriendlyNPC, false},
  };
  for (const auto& c : cases) {
    reg = Registry();
    See("Creature-0-1-2-3-4-5", c.pet_flags);
    Summon("Player-1-A", c.owner_flags, "Creature-0-1-2-3-4-5", c.pet_flags);
    EXPECT_EQ(reg.Owner("Creature-0-1-2-3-4-5") == "Player-1-A", c.owned) << c.name;
  }
}

TEST_F(Owners, LaterOwnersReplaceOnlyWhenAllowed) {
  See("Creature-0-1-2-3-4-5", kFriendlyNPC);
  Summon("Player-1-A", kFriendlyPlayer, "Creature-0-1-2-3-4-5", kFriendlyNPC);
  Summon("Creature-0-9-9-9-9-9", kHostileNPC, "Creature-0-1-2-3-4-5", kFriendlyNPC);
  EXPECT_EQ(reg.Get("Creature-0-1-2-3-4-5")->OwnerGUID, "Player-1-A");
  Summon("Player-1-B", kFriendlyPlayer, "Creature-0-1-2-3-4-5", kFriendlyNPC);
  EXPECT_EQ(reg.Get("Creature-0-1-2-3-4-5")->OwnerGUID, "Player-1-B");
  // An advanced block may name an owner never seen: a pet takes it anyway.
  Link("Pet-0-1-2-3-4-5", 0x1111, "Player-1-Z");
  EXPECT_EQ(reg.Owner("Pet-0-1-2-3-4-5"), "Player-1-Z");
  EXPECT_FALSE(reg.Find("Player-1-Z"));
  // A summon of an unregistered target (the all-zero GUID is never registered) sets nothing.
  Summon("Player-1-A", kFriendlyPlayer, "0000000000000000", 0x1111);
  EXPECT_EQ(reg.Find("0000000000000000"), nullptr);
}

TEST_F(Owners, ZeroOwnerIgnored) {
  Link("Pet-1", 0x1111, "0000000000000000");
  EXPECT_EQ(reg.Get("Pet-1")->OwnerGUID, "");
  EXPECT_EQ(reg.Owner("Pet-1"), "Pet-1");
  // A summon whose summoner names no unit leaves the summoned unit without an owner.
  See("Creature-0-1-2-3-4-5", 0x1111);
  for (std::string_view zero : {"0000000000000000", "0", ""}) {
    Summon(zero, 0, "Creature-0-1-2-3-4-5", 0x1111);
    EXPECT_EQ(reg.Get("Creature-0-1-2-3-4-5")->OwnerGUID, "") << zero;
    EXPECT_EQ(reg.Owner("Creature-0-1-2-3-4-5"), "Creature-0-1-2-3-4-5") << zero;
  }
}

TEST_F(Owners, OwnerRegisteredAfterTheLink) {
  // The pet names its owner before the owner is seen, then the owner names its own owner: the walk
  // finds units registered after the links that lead to them.
  Link("Pet-1", 0x1111, "Guardian-2");
  EXPECT_EQ(reg.Owner("Pet-1"), "Guardian-2");
  Link("Guardian-2", 0x2111, "Player-1-A");
  See("Player-1-A", kFriendlyPlayer);
  EXPECT_EQ(reg.Owner("Pet-1"), "Player-1-A");
  // A new owner replaces the old link, and a copy of the registry walks the same way.
  Link("Pet-1", 0x1111, "Player-1-B");
  See("Player-1-B", kFriendlyPlayer);
  Registry copy = reg;
  for (const Registry* r : {&reg, &copy}) {
    EXPECT_EQ(r->Owner("Pet-1"), "Player-1-B");
    EXPECT_EQ(r->Owner("Guardian-2"), "Player-1-A");
  }
  Registry restored = Registry::Restore({}, reg.State());
  EXPECT_EQ(restored.Owner("Pet-1"), "Player-1-B");
  EXPECT_EQ(restored.Owner("Guardian-2"), "Player-1-A");
}

TEST_F(Owners, Chains) {
  // A cycle of two.
  Link("Pet-A", 0x1111, "Pet-B");
  Link("Pet-B", 0x1111, "Pet-A");
  EXPECT_EQ(reg.Owner("Pet-A"), "Pet-A");
  EXPECT_EQ(reg.Owner("Pet-B"), "Pet-B");
  // A unit owning itself.
  Link("Pet-S", 0x1111, "Pet-S");
  EXPECT_EQ(reg.Owner("Pet-S"), "Pet-S");
  // A chain of 10 links: U0 -> U1 -> ... -> U10 ends at the eighth owner up.
  for (int i = 0; i < 10; ++i) {
    Link("Pet-U" + std::to_string(i), 0x1111, "Pet-U" + std::to_string(i + 1));
  }
  EXPECT_EQ(reg.Owner("Pet-U0"), "Pet-U8");
  EXPECT_EQ(reg.Owner("Pet-U5"), "Pet-U10");  // U10 is unregistered: the walk stops there
  EXPECT_EQ(reg.Owner("Pet-nobody"), "Pet-nobody");
  EXPECT_EQ(reg.Owner(""), "");
}

TEST(Registry, ResolvedKeysObserveAsThePlainCall) {
  // Units new to the registry, a unit that is source and destination of its first event, the extra
  // unit, the all-zero and empty GUIDs, and GUIDs that are not valid UTF-8.
  Event extra = Ev(event::Kind::kAbsorbed, {"Player-1-A", "Ann", kFriendlyPlayer, 0}, {"Creature-0-1-2-3-4-B", "Boar", kHostileNPC, 0});
  extra.ExtraUnit = {"Player-1-C", "Cee", kFriendlyPlayer, 0};
  const std::vector<Event> events = {
      Ev(event::Kind::kCastSuccess, {"Player-1-A", "Ann", kFriendlyPlayer, 0}),
      Ev(event::Kind::kHeal, {"Player-1-B", "Bee", kFriendlyPlayer, 0}, {"Player-1-B", "Bee", kFriendlyPlayer, 0}, 2000),
      extra,
      Ev(event::Kind::kDamage, {"0000000000000000", "", 0, 0}, {"Player-1-A", "", 0, 0}, 3000),
      Ev(event::Kind::kDamage, {"", "", 0, 0}, {"Player-1-\xff", "Bad", kFriendlyPlayer, 0}, 4000),
      Ev(event::Kind::kDamage, {"Player-1-\xfe", "Bad2", kFriendlyPlayer, 0}, {"Player-1-\xff", "", 0, 0}, 5000),
      Ev(event::Kind::kDamage, {"Player-1-A", "Ann", kFriendlyPlayer, 0}, {"Player-1-C", "", 0, 0}, 500),
  };
  Registry plain;
  Registry resolved;
  for (const Event& ev : events) {
    const Observed want = plain.Observe(ev);
    EventKeys keys = KeysOf(ev);
    resolved.Resolve(keys);
    const Observed got = resolved.Observe(ev, keys);
    EXPECT_EQ(got.Source, want.Source);
    EXPECT_EQ(got.Dest, want.Dest);
    EXPECT_EQ(got.Extra, want.Extra);
  }
  EXPECT_EQ(resolved.State(), plain.State());
  EXPECT_EQ(resolved.Size(), 5u);  // both bad GUIDs repair to the same text
}

TEST(Registry, KeysAreKeysOfResolved) {
  // Keys remembers the units it finds; whatever it remembered, it must give what hashing and
  // resolving give: GUIDs that share their last eight bytes and length (one place in that memory),
  // GUIDs shorter than eight bytes, GUIDs that are not valid UTF-8, the all-zero and empty GUIDs, a
  // unit met for the first time, and registries copied, moved and assigned over one another.
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"Creature-0-1-2-3-4-00000001", "Creature-0-1-2-3-5-00000001"},
      {"Creature-0-1-2-3-5-00000001", "Creature-0-1-2-3-4-00000001"},
      {"Pet-1", "Player-1-A"},
      {"Player-1-A", "Pet-1"},
      {"Player-1-\xff", "Player-1-\xfe"},
      {"Player-1-\xfe", "0000000000000000"},
      {"", "Creature-0-1-2-3-6-00000001"},
      {"Creature-0-1-2-3-6-00000001", "Creature-0-1-2-3-6-00000001"},
  };
  auto check = [](Registry& reg, const Event& ev) {
    EventKeys want = KeysOf(ev);
    reg.Resolve(want);
    const EventKeys got = reg.Keys(ev);
    for (auto [w, g] : {std::pair{&want.Source, &got.Source}, std::pair{&want.Dest, &got.Dest},
                        std::pair{&want.Extra, &got.Extra}}) {
      EXPECT_EQ(g->Text, w->Text);
      EXPECT_EQ(g->Text.data(), w->Text.data());
      EXPECT_EQ(g->Hash, w->Hash);
      EXPECT_EQ(g->ID, w->ID) << g->Text;
    }
    reg.Observe(ev, got);
  };
  Registry reg;
  Registry other;
  other.Observe(Ev(event::Kind::kDamage, {"Creature-0-1-2-3-5-00000001", "X", kHostileNPC, 0}));
  for (int round = 0; round < 4; ++round) {
    int64_t ms = 1000;
    for (const auto& [src, dst] : pairs) {
      Event ev = Ev(event::Kind::kDamage, {src, "A", kFriendlyPlayer, 0}, {dst, "B", kHostileNPC, 0}, ms += 10);
      ev.ExtraUnit = {dst, "B", kHostileNPC, 0};
      check(reg, ev);
      check(other, ev);
    }
    if (round == 0) reg = Registry(other);
    if (round == 1) other = std::move(reg), reg = other;
    if (round == 2) std::swap(reg, other);
  }
  EXPECT_EQ(reg.State(), other.State());
}

TEST(Registry, KeyedObserveMatchesPlainThroughChanges) {
  // The session's path (Keys, a checkpoint at fight starts, Observe with those keys) against the
  // plain call, through every change a known unit can go through: renames (also two names for one unit
  // on one line), empty names, new flags, times before the first sighting, zero times, GUIDs that are
  // not valid UTF-8; across checkpoints, restarts and restores. IDOf, which reads the units Keys met,
  // must answer as a copy that met none.
  constexpr uint32_t kOther = 0x548;
  Event zero_time = Ev(event::Kind::kDamage, {"Player-1-A", "Ann", kFriendlyPlayer, 0}, {"Creature-0-1-2-3-4-B", "Boar", kHostileNPC, 0});
  zero_time.Time = base::Time();
  const std::vector<Event> events = {
      Ev(event::Kind::kDamage, {"Player-1-A", "Ann", kFriendlyPlayer, 0}, {"Creature-0-1-2-3-4-B", "Boar", kHostileNPC, 0}, 1000),
      Ev(event::Kind::kDamage, {"Player-1-A", "Ann", kFriendlyPlayer, 0}, {"Creature-0-1-2-3-4-B", "Boar", kHostileNPC, 0}, 2000),
      Ev(event::Kind::kDamage, {"Player-1-A", "Anne", kOther, 0}, {"Creature-0-1-2-3-4-B", "", 0, 0}, 2000),
      Ev(event::Kind::kHeal, {"Player-1-A", "Ann", kFriendlyPlayer, 0}, {"Player-1-A", "Bob", kOther, 0}, 2500),
      Ev(event::Kind::kDamage, {"Creature-0-1-2-3-4-B", "Boar", kHostileNPC, 0}, {"Player-1-A", "Ann", 0, 0}, 500),
      zero_time,
      Ev(event::Kind::kDamage, {"Player-1-\xff", "B\xfe", kFriendlyPlayer, 0}, {"Player-1-A", "Ann", kFriendlyPlayer, 0}, 3000),
      Ev(event::Kind::kDamage, {"Player-1-\xfe", "Bad", kOther, 0}, {"Player-1-\xff", "Worse", 0, 0}, 3500),
      Ev(event::Kind::kDamage, {"Creature-0-1-2-3-4-B", "Boar", kHostileNPC, 0}, {"Creature-0-1-2-3-4-B", "Sow", kHostileNPC, 0}, 4000),
      Ev(event::Kind::kDamage, {"Creature-0-1-2-3-4-00000001", "Wolf", kHostileNPC, 0}, {}, 4500),
  };
  Registry plain;
  Registry keyed;
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < events.size(); ++i) {
      const Event& ev = events[i];
      const uint64_t plain_gen = plain.Generation();
      const uint64_t keyed_gen = keyed.Generation();
      const EventKeys keys = keyed.Keys(ev);
      if (i == 3) {
        plain.Checkpoint();
        keyed.Checkpoint();
      }
      const Observed want = plain.Observe(ev);
      const Observed got = keyed.Observe(ev, keys);
      EXPECT_EQ(got.Source, want.Source);
      EXPECT_EQ(got.Dest, want.Dest);
      EXPECT_EQ(keyed.Generation() != keyed_gen, plain.Generation() != plain_gen) << "round " << round << " event " << i;
      EXPECT_EQ(keyed.State(), plain.State()) << "round " << round << " event " << i;
      EXPECT_EQ(keyed.CheckpointState(), plain.CheckpointState());
      const Registry fresh = keyed;  // has met nothing through Keys
      for (std::string_view guid : {"Player-1-A", "Creature-0-1-2-3-4-B", "Player-1-\xff", "Player-1-\xfe",
                                    "Player-1-\xef\xbf\xbd", "Player-1-Z", "Pet-1", "", "0000000000000000",
                                    // the same length and last eight bytes as the wolf's
                                    "Creature-0-1-2-3-5-00000001"}) {
        EXPECT_EQ(keyed.IDOf(guid), fresh.IDOf(guid)) << guid;
        EXPECT_EQ(keyed.Name(guid), fresh.Name(guid));
      }
    }
    // The next round starts from a restarted registry, then from a restored one.
    if (round == 0) {
      plain = plain.Restarted();
      keyed = keyed.Restarted();
    } else {
      plain = Registry::Restore({}, plain.State());
      keyed = Registry::Restore({}, keyed.State());
    }
  }
}

TEST(Registry, CheckpointStateIsTheStateAtTheCheckpoint) {
  Registry reg(Options{ClassBySpecID()});
  event::Combatant info;
  info.GUID = "Player-1-A";
  info.SpecID = 71;
  info.ItemLevel = 400;
  auto combatant = [&](int64_t ms) {
    Event ev = Ev(event::Kind::kCombatantInfo, {"Player-1-A", "", 0, 0}, {}, ms);
    ev.Combatant = std::make_shared<event::Combatant>(info);
    return ev;
  };
  auto pet = [](std::string_view owner, int64_t ms) {
    Event ev = Ev(event::Kind::kDamage, {"Pet-0-1-2-3-4-5", "Wolf", 0x1111, 0}, {}, ms);
    ev.Adv.OK = true;
    ev.Adv.InfoGUID = "Pet-0-1-2-3-4-5";
    ev.Adv.OwnerGUID = owner;
    return ev;
  };
  // Every way a unit changes: name, flags, first and last seen, owner, combatant info; and new units.
  auto later = [&](int round) {
    const int64_t t = round * 10'000;
    const std::string_view owners[] = {"Player-1-B", "Player-1-A"};
    return std::vector<Event>{
        Ev(event::Kind::kDamage, {"Player-1-A", round ? "Ann" : "Renamed", kFriendlyPlayer, 0},
           {"Creature-0-1-2-3-4-B", "Boar", kHostileNPC, 0}, t + 5000),
        Ev(event::Kind::kDamage, {"Player-1-B", "Bee", 0x512u + round, 0}, {}, 500 - round * 100),
        pet(owners[round], t + 6000),
        combatant(t + 7000),
        Ev(event::Kind::kDamage, {"Creature-0-1-2-3-4-C", "New", kHostileNPC, 0}, {"Player-1-A", "", 0, 0},
           t + 8000),
    };
  };
  reg.Observe(Ev(event::Kind::kCastSuccess, {"Player-1-A", "Ann", kFriendlyPlayer, 0}, {}, 1000));
  reg.Observe(Ev(event::Kind::kCastSuccess, {"Player-1-B", "Bee", kFriendlyPlayer, 0}, {}, 1000));
  reg.Observe(pet("Player-1-A", 1500));

  // No checkpoint: the state as it is.
  EXPECT_EQ(reg.CheckpointState(), reg.State());
  for (int round = 0; round < 2; ++round) {
    const State at = reg.State();
    reg.Checkpoint();
    EXPECT_EQ(reg.CheckpointState(), at);
    for (const Event& ev : later(round)) reg.Observe(ev);
    EXPECT_NE(reg.State(), at);
    EXPECT_EQ(reg.CheckpointState(), at) << "round " << round;
  }
  // Copies and restarted registries carry no checkpoint.
  Registry copy = reg;
  EXPECT_EQ(copy.CheckpointState(), reg.State());
  EXPECT_EQ(reg.Restarted().CheckpointState(), reg.Restarted().State());
}

// Readers keep what the registry told them while Generation() stays put (and, for what a new unit could
// change, while Size() does): every change of an answer about a known unit must move it.
TEST_F(Owners, GenerationMovesForNewsAboutKnownUnits) {
  constexpr uint32_t kPet = 0x1111;
  auto named = [&](std::string_view guid, std::string_view name) {
    reg.Observe(Ev(event::Kind::kCastSuccess, {guid, name, kFriendlyPlayer, 0}));
  };
  struct Step {
    const char* name;
    std::function<void()> act;
    bool moves;
  } steps[] = {
      {"a new unit shows in the size only", [&] { See("Player-1-A", kFriendlyPlayer); }, false},
      {"its first name", [&] { named("Player-1-A", "Ann"); }, true},
      {"the same name again", [&] { named("Player-1-A", "Ann"); }, false},
      {"a rename", [&] { named("Player-1-A", "Anna"); }, true},
      {"a new unit summoned with its owner", [&] { Summon("Player-1-A", kFriendlyPlayer, "Pet-0-1-2-3-88-1", kPet); },
       false},
      {"a new owner of a known unit", [&] { Link("Pet-0-1-2-3-88-1", kPet, "Player-1-B"); }, true},
      {"the same owner again", [&] { Link("Pet-0-1-2-3-88-1", kPet, "Player-1-B"); }, false},
      {"a copy assigned", [&] { reg = Registry(reg); }, true},
      {"a registry moved in", [&] { reg = reg.Restarted(); }, true},
  };
  for (const Step& step : steps) {
    const uint64_t before = reg.Generation();
    step.act();
    EXPECT_EQ(reg.Generation() != before, step.moves) << step.name;
  }
  Registry copy = reg;
  EXPECT_NE(copy.Generation(), reg.Generation()) << "no two registries share a number";
}

TEST(Registry, CombatantInfo) {
  Registry reg(Options{ClassBySpecID()});
  auto info = [&](std::string_view guid, int64_t spec_id, int64_t ilvl, int64_t ms) {
    auto c = std::make_shared<event::Combatant>();
    c->GUID = std::string(guid);
    c->SpecID = spec_id;
    c->ItemLevel = ilvl;
    Event ev = Ev(event::Kind::kCombatantInfo, {guid, "", 0, 0}, {}, ms);
    ev.Combatant = c;
    reg.Observe(ev);
  };
  info("Player-1-H", 253, 400, 5000);
  auto u = reg.Get("Player-1-H");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Name, "");
  EXPECT_EQ(u->Kind, Kind::kPlayer);
  EXPECT_EQ(u->FirstSeen, At(5000));
  EXPECT_EQ(u->Class, "Hunter");
  EXPECT_EQ(u->ClassSource, "combatant_info");
  EXPECT_EQ(u->SpecID, 253);
  EXPECT_EQ(u->ItemLevel, 400);
  info("Player-1-H", 0, 0, 6000);  // unknown specialisation: numbers overwritten, class kept
  u = reg.Get("Player-1-H");
  EXPECT_EQ(u->SpecID, 0);
  EXPECT_EQ(u->ItemLevel, 0);
  EXPECT_EQ(u->Class, "Hunter");

  Registry bare;  // no class table: no class, ever
  bare.Observe([&] {
    auto c = std::make_shared<event::Combatant>();
    c->GUID = "Player-1-H";
    c->SpecID = 253;
    Event ev = Ev(event::Kind::kCombatantInfo, {"Player-1-H", "", 0, 0});
    ev.Combatant = c;
    return ev;
  }());
  EXPECT_EQ(bare.Get("Player-1-H")->Class, "");
  EXPECT_EQ(bare.Get("Player-1-H")->SpecID, 253);
}

TEST(Registry, RestartedKeepsPlayers) {
  Registry reg(Options{ClassBySpecID()});
  reg.Observe(Ev(event::Kind::kSummon, {"Player-1-B", "Bo", kFriendlyPlayer, 0}, {"Player-1-A", "Al", kFriendlyPlayer, 0}, 10));
  for (int i = 0; i < 5; ++i) {
    reg.Observe(Ev(event::Kind::kDamage, {"Creature-0-1-2-3-" + std::to_string(i) + "-5", "", kHostileNPC, 0}));
  }
  Registry next = reg.Restarted();
  EXPECT_EQ(next.Size(), 2u);
  EXPECT_EQ(next.All(), reg.Players());
  EXPECT_EQ(next.Get("Player-1-A")->OwnerGUID, "Player-1-B");
  EXPECT_EQ(next.Get("Player-1-A")->FirstSeen, At(10));
  EXPECT_EQ(next.options().ClassBySpec.size(), 40u);
  EXPECT_FALSE(next.Find("Creature-0-1-2-3-0-5"));
}

TEST(State, SortedAndRoundTrips) {
  Registry empty;
  EXPECT_EQ(ToJSON(empty.State()), R"({"units":[]})");

  Registry reg;
  reg.Observe(Ev(event::Kind::kDamage, {"Player-1-A", "Ann\xff", kFriendlyPlayer, 0},
                 {"Creature-0-1-2-3-77-5-6", "<Boar>", kHostileNPC, 0}, 1500));
  auto state = reg.State();
  ASSERT_EQ(state.Units.size(), 2u);
  EXPECT_EQ(state.Units[0].GUID, "Creature-0-1-2-3-77-5-6");
  std::string json = ToJSON(state);
  EXPECT_EQ(json,
            R"({"units":[{"guid":"Creature-0-1-2-3-77-5-6","name":"\u003cBoar\u003e","kind":"creature",)"
            R"("npc_id":77,"flags":2632,"first_seen":"1970-01-01T00:00:01.5Z","last_seen":"1970-01-01T00:00:01.5Z"},)"
            R"({"guid":"Player-1-A","name":"Ann)" "\xef\xbf\xbd" R"(","kind":"player","flags":1297,)"
            R"("first_seen":"1970-01-01T00:00:01.5Z","last_seen":"1970-01-01T00:00:01.5Z"}]})");
  EXPECT_TRUE(nlohmann::json::accept(json));

  auto back = StateFromJSON(json);
  ASSERT_TRUE(back) << back.error().message();
  Registry restored = Registry::Restore({}, *back);
  EXPECT_EQ(restored.Get("Creature-0-1-2-3-77-5-6"), reg.Get("Creature-0-1-2-3-77-5-6"));
  EXPECT_EQ(restored.Name("Player-1-A"), "Ann\xef\xbf\xbd");
  // Zero times are written too, and read back as the zero time.
  Unit zero{.GUID = "X"};
  auto z = StateFromJSON(ToJSON(State{{zero}}));
  ASSERT_TRUE(z);
  EXPECT_EQ(z->Units[0], zero);
}

// Texts that are not valid UTF-8 are registered as the saved state writes them, so the live registry
// and one restored from its state agree, and the unit is found under either form.
TEST(State, InvalidUTF8IsRegisteredAsSaved) {
  Registry reg;
  reg.Observe(Ev(event::Kind::kDamage, {"Player-1-\xff", "Ann\xc3", kFriendlyPlayer, 0}));
  Event link = Ev(event::Kind::kDamage, {"Pet-0-\xfe", "", 0x1111, 0});
  link.Adv.OK = true;
  link.Adv.InfoGUID = "Pet-0-\xfe";
  link.Adv.OwnerGUID = "Player-1-\xff";
  reg.Observe(link);
  ASSERT_EQ(reg.Size(), 2u);
  ASSERT_TRUE(reg.Find("Player-1-\xef\xbf\xbd"));
  EXPECT_EQ(reg.Find("Player-1-\xff"), reg.Find("Player-1-\xef\xbf\xbd"));
  EXPECT_EQ(reg.Name("Player-1-\xff"), "Ann\xef\xbf\xbd");
  EXPECT_EQ(reg.Get("Pet-0-\xfe")->OwnerGUID, "Player-1-\xef\xbf\xbd");

  auto back = StateFromJSON(ToJSON(reg.State()));
  ASSERT_TRUE(back);
  Registry restored = Registry::Restore({}, *back);
  EXPECT_EQ(restored.State(), reg.State());
  restored.Observe(Ev(event::Kind::kDamage, {"Player-1-\xff", "Ann\xc3", kFriendlyPlayer, 0}));
  EXPECT_EQ(restored.Size(), 2u);
  EXPECT_EQ(restored.Owner("Pet-0-\xfe"), "Player-1-\xef\xbf\xbd");
}

TEST(State, RestoreLaterDuplicateWins) {
  State s{{Unit{.GUID = "Player-1-A", .Name = "Old", .Kind = Kind::kPlayer},
           Unit{.GUID = "Player-1-A", .Name = "New", .Kind = Kind::kPlayer}}};
  Registry reg = Registry::Restore({}, s);
  EXPECT_EQ(reg.Size(), 1u);
  EXPECT_EQ(reg.Name("Player-1-A"), "New");
  reg.Observe(Ev(event::Kind::kDamage, {"Player-1-A", "", 0, 0}));
  EXPECT_EQ(reg.Size(), 1u);
}

TEST(State, BadDocuments) {
  for (std::string_view doc : {R"([])", R"({"units":{}})", R"({"units":[{"guid":5}]})",
                               R"({"units":[{"flags":-1}]})", R"({"units":[{"flags":4294967296}]})",
                               R"({"units":[{"first_seen":"yesterday"}]})", "{"}) {
    auto st = StateFromJSON(doc);
    ASSERT_FALSE(st) << doc;
    EXPECT_THAT(st.error().message(), ::testing::StartsWith("units: ")) << doc;
  }
  auto missing = StateFromJSON(R"({})");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->Units.empty());
}

}  // namespace
}  // namespace logs::engine::units
