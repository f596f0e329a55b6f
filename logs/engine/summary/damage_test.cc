/*
 * Feeds hand-made events to an accumulator and checks the JSON summary that comes out: who is
 * credited, which amounts land where, how rows are ordered and how active time adds up. Most tests
 * use a Scene, which pairs the accumulator with a unit registry and starts with a hunter who owns
 * two pets. Events go in through add, doc takes a snapshot, and the Row and ability helpers pick
 * out the rows to compare. The last test drops the registry to show what remains without owners
 * and names.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logs/engine/summary/summary.h"
#include "logs/engine/summary/test_util.h"
#include "logs/engine/units/units.h"

namespace logs::engine::summary {
namespace {

using namespace testing;  // NOLINT
using Json = nlohmann::ordered_json;

constexpr U kHunter{"Player-1-00000001", "Hunt", kFriendlyPlayerFlags};
constexpr U kPriest{"Player-1-00000002", "Pri", kFriendlyPlayerFlags};
constexpr U kWolf{"Pet-0-1-2-3-88-0000000002", "Wolf", kFriendlyPetFlags};
// Shares its display name with kWolf but not its GUID, so a test can tell grouping by name from
// grouping by unit.
constexpr U kWolf2{"Pet-0-1-2-3-88-0000000003", "Wolf", kFriendlyPetFlags};
constexpr U kOgre{"Creature-0-1-2-3-77-0000000001", "Ogre", kHostileNpcFlags};
constexpr U kCritter{"Creature-0-1-2-3-66-0000000009", "Rat", 0xa28};  // neutral only

// Feeds events through a registry (as the session does) into one accumulator.
class Scene {
 public:
  Scene() {
    Options opt;
    opt.Registry = &reg_;
    acc_ = Accumulator(opt);
    acc_.Start(At(0));
    // The two summons make the hunter the owner of both wolves before any test event arrives.
    add(Ev(Kind::kSummon, "SPELL_SUMMON", 0).From(kHunter).To(kWolf).Spell(883, "Call Pet"));
    add(Ev(Kind::kSummon, "SPELL_SUMMON", 0).From(kHunter).To(kWolf2).Spell(883, "Call Pet"));
  }
  // The registry sees the event first, so an owner or a name carried by an event already applies
  // when the accumulator counts that same event.
  Scene& add(const event::Event& ev) {
    reg_.Observe(ev);
    acc_.Add(ev);
    return *this;
  }
  // Taking a snapshot does not end the scene: a test may add more events and call this again to
  // see the updated rows.
  Json doc() { return Parse(acc_.Snapshot("0.6.5", MakeFight(0, 10000))); }

 private:
  // Declared before acc_, so it is built first and destroyed last; the accumulator's options hold
  // a pointer to it.
  units::Registry reg_;
  Accumulator acc_;
};

Ev hit(int64_t ms, U from, U to, int64_t spell, int64_t amount) {
  return std::move(
      Ev(Kind::kDamage, "SPELL_DAMAGE", ms).From(from).To(to).Spell(spell, "Spell").Amount(amount));
}

// A row without a via key reads as the empty default, so leaving out the last argument finds only
// the direct row and not one made through a pet. Without a match the result is a JSON null, which
// callers check with is_null.
Json ability(const Json& row, int64_t spell_id, std::string_view via = "") {
  for (const auto& a : row.at("abilities")) {
    if (a["spell_id"] == spell_id && a.value("via", "") == via) return a;
  }
  return nullptr;
}

// The logged 1000 includes 200 of overkill, so total shows 1000, effective 800, and the ogre's
// entry for its attacker 800 too, because targets sum effective amounts. The attacker named there
// is the hunter, not the wolf.
TEST(Damage, PetDamageLandsOnTheOwnerWithVia) {
  Scene f;
  f.add(hit(1000, kWolf, kOgre, 17253, 1000).Overkill(200));
  const Json doc = f.doc();
  const Json done = Row(doc, "damage_done", kHunter.guid);
  ASSERT_FALSE(done.is_null());
  EXPECT_TRUE(Row(doc, "damage_done", kWolf.guid).is_null());
  EXPECT_EQ(done["total"], 1000);
  EXPECT_EQ(done["effective"], 800);
  const Json ab = ability(done, 17253, "Wolf");
  ASSERT_FALSE(ab.is_null());
  EXPECT_EQ(ab["hits"], 1);
  EXPECT_EQ(ab["overkill"], 200);
  const Json taken = Row(doc, "damage_taken", kOgre.guid);
  EXPECT_EQ(taken["targets"][0]["guid"], kHunter.guid);
  EXPECT_EQ(taken["targets"][0]["total"], 800);
  EXPECT_FALSE(ability(taken, 17253).is_null()) << "taken abilities have no via";
}

TEST(Damage, Sides) {
  struct Case {
    std::string name;
    U from, to;
    bool done;
  };
  const std::vector<Case> cases = {
      {"friendly player on friendly player: taken only", kHunter, kPriest, false},
      {"hostile creature on a player: done by the creature", kOgre, kHunter, true},
      {"player on a neutral-only unit", kHunter, kCritter, true},
      {"neutral-only unit on a player", kCritter, kHunter, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh scene for each case, so a row left by one case cannot satisfy the check of the next.
    // Damage taken is 50 in all four, whichever side the source is on.
    Scene f;
    f.add(hit(1000, c.from, c.to, 1, 50));
    const Json doc = f.doc();
    EXPECT_EQ(!Row(doc, "damage_done", c.from.guid).is_null(), c.done);
    EXPECT_EQ(Row(doc, "damage_taken", c.to.guid)["total"], 50);
  }
}

TEST(Damage, MeleeAndTicks) {
  Scene f;
  // No spell is set, so the id is 0 and the name empty, the combination that is stored as "Melee".
  f.add(Ev(Kind::kDamage, "SWING_DAMAGE", 1000).From(kHunter).To(kOgre).Amount(10));
  f.add(
      Ev(Kind::kHeal, "SPELL_PERIODIC_HEAL", 2000).From(kPriest).To(kHunter).Spell(139, "Renew").Amount(10));
  f.add(Ev(Kind::kHeal, "SPELL_PERIODIC_HEAL", 3000)
            .From(kPriest)
            .To(kHunter)
            .Spell(139, "Renew")
            .Amount(12)
            .Crit());
  const Json doc = f.doc();
  const Json melee = ability(Row(doc, "damage_done", kHunter.guid), 0);
  EXPECT_EQ(melee["name"], "Melee");
  const Json renew = ability(Row(doc, "healing", kPriest.guid), 139);
  // The event name alone makes these ticks. A critical tick still raises crits, and both ticks
  // feed min and max.
  EXPECT_EQ(renew["ticks"], 2);
  EXPECT_EQ(renew["hits"], 0);
  EXPECT_EQ(renew["crits"], 1);
  EXPECT_EQ(renew["min"], 10);
  EXPECT_EQ(renew["max"], 12);
}

// 5000 healed with 2000 over leaves 3000 effective, and the healer's row and the healed unit's row
// must agree on both figures.
TEST(Healing, Overheal) {
  Scene f;
  f.add(Ev(Kind::kHeal, "SPELL_HEAL", 1000)
            .From(kPriest)
            .To(kHunter)
            .Spell(2061, "Flash Heal")
            .Amount(5000)
            .Overheal(2000));
  const Json doc = f.doc();
  const Json done = Row(doc, "healing", kPriest.guid);
  const Json taken = Row(doc, "healing_taken", kHunter.guid);
  for (const Json& row : {done, taken}) {
    EXPECT_EQ(row["effective"], 3000);
    EXPECT_EQ(row["overheal"], 2000);
    EXPECT_EQ(row["targets"][0]["overheal"], 2000);
  }
  EXPECT_EQ(ability(done, 2061)["overheal"], 2000);
  // The received side reports overheal per row and per target but not per ability, so the key must
  // be missing, not zero.
  EXPECT_FALSE(ability(taken, 2061).contains("overheal"));
}

// The ogre strikes the hunter, and the extra unit, the wolf, is the one whose shield took the
// 1200. The credit passes from the wolf to its owner, who here is also the one protected.
TEST(Healing, ShieldAbsorbsGoToTheShieldsCaster) {
  Scene f;
  f.add(Ev(Kind::kAbsorbed, "SPELL_ABSORBED", 1000)
            .From(kOgre)
            .To(kHunter)
            .Spell(1, "Smash")
            .Extra(kWolf)
            .ExtraSpell(900, "Bulwark", 1)
            .Amount(1200));
  const Json doc = f.doc();
  const Json row = Row(doc, "healing", kHunter.guid);
  ASSERT_FALSE(row.is_null()) << "the pet's shield is its owner's healing";
  EXPECT_EQ(row["effective"], 1200);
  EXPECT_EQ(row["absorbed"], 1200);
  const Json ab = ability(row, 900);
  ASSERT_FALSE(ab.is_null()) << "shield rows carry no via";
  EXPECT_EQ(ab["name"], "Bulwark");
  EXPECT_EQ(ab["absorbed"], 1200);
  EXPECT_EQ(ab["hits"], 1);
  // The absorb is healing done only: the protected unit gets no row.
  EXPECT_EQ(doc["healing_taken"], Json::array());
  // A single action counts one full active gap, 1500 ms with the options used here.
  EXPECT_EQ(row["active_ms"], 1500);
}

TEST(Damage, Misses) {
  Scene f;
  f.add(Ev(Kind::kMissed, "SPELL_MISSED", 1000).From(kHunter).To(kOgre).Spell(5, "Shot").Miss("PARRY"));
  f.add(std::move(Ev(Kind::kMissed, "SPELL_MISSED", 1100)
                      .From(kHunter)
                      .To(kOgre)
                      .Spell(5, "Shot")
                      .Miss("ABSORB")
                      .Amount(700)));
  const Json doc = f.doc();
  const Json done = Row(doc, "damage_done", kHunter.guid);
  const Json taken = Row(doc, "damage_taken", kOgre.guid);
  for (const Json& ab : {ability(done, 5), ability(taken, 5)}) {
    // PARRY came first but ABSORB is expected first. An ordered JSON object compares its keys in
    // order, so this checks the sorting as well as the counts.
    EXPECT_EQ(ab["misses"], Json::parse(R"({"ABSORB":1,"PARRY":1})"));
    // The 700 comes from the absorbed shot alone; the parry brings no amount.
    EXPECT_EQ(ab["absorbed"], 700);
    EXPECT_EQ(ab["hits"], 0);
  }
  EXPECT_EQ(done["total"], 0);
  EXPECT_EQ(done["effective"], 0);
  // Misses bypass the code that fills the series, so it stays empty although the row exists.
  EXPECT_EQ(done["series"], Json::array());
  EXPECT_EQ(done["active_ms"], 0) << "a miss is no action";
}

// The first hit counts 1500. The hit at 400 adds 400, the one at 3000 is 2600 later and is cut to
// 1500, the one at 2000 would be negative and adds 0, and the one at 2100 is measured from 2000
// and adds 100: 3500 in all.
TEST(Damage, ActiveTime) {
  Scene f;
  for (int64_t ms : {0, 400, 3000}) f.add(hit(ms, kHunter, kOgre, 1, 1));
  f.add(hit(2000, kHunter, kOgre, 1, 1));  // earlier than the previous action: adds 0, moves `last` back
  f.add(hit(2100, kHunter, kOgre, 1, 1));  // 100 ms after it
  EXPECT_EQ(Row(f.doc(), "damage_done", kHunter.guid)["active_ms"], 1500 + 400 + 1500 + 0 + 100);
}

// The hunter's own 100 stays in a row without via, while the two wolves add 100 each to a single
// "Wolf" row of 200. Rows kept per pet would make three.
TEST(Damage, AbilitiesOfOneSpellDirectAndThroughPets) {
  Scene f;
  f.add(hit(1000, kHunter, kOgre, 7, 100));
  f.add(hit(1100, kWolf, kOgre, 7, 100));
  f.add(hit(1200, kWolf2, kOgre, 7, 100));  // a second pet of the same name shares the row
  const Json done = Row(f.doc(), "damage_done", kHunter.guid);
  ASSERT_EQ(done["abilities"].size(), 2u);
  EXPECT_EQ(ability(done, 7)["total"], 100);
  EXPECT_EQ(ability(done, 7, "Wolf")["total"], 200);
}

TEST(Damage, SortingWithTies) {
  constexpr U kA{"Player-1-0000000A", "A", kFriendlyPlayerFlags};
  constexpr U kB{"Player-1-0000000B", "B", kFriendlyPlayerFlags};
  constexpr U kOgre2{"Creature-0-1-2-3-77-0000000002", "Ogre", kHostileNpcFlags};
  Scene f;
  // B is fed before A, and the ogre with the higher GUID before the lower one, so insertion order
  // cannot pass for sorted order. A has 60 + 40 and B 50 + 50, a tie at 100 that the GUID decides.
  f.add(hit(1000, kB, kOgre2, 9, 50));
  f.add(hit(1000, kB, kOgre, 9, 50));
  f.add(hit(1000, kA, kOgre, 9, 60));
  f.add(hit(1000, kA, kOgre, 3, 40));
  f.add(hit(1000, kHunter, kOgre, 1, 500));
  const Json doc = f.doc();
  std::vector<std::string> order;
  for (const auto& r : doc["damage_done"]) order.push_back(r["guid"]);
  EXPECT_EQ(order,
            (std::vector<std::string>{std::string(kHunter.guid), std::string(kA.guid), std::string(kB.guid)}))
      << "effective, then guid";
  const Json b = Row(doc, "damage_done", kB.guid);
  EXPECT_EQ(b["targets"][0]["guid"], kOgre.guid) << "equal totals: guid ascending";
  EXPECT_EQ(b["targets"][1]["guid"], kOgre2.guid);
  const Json a = Row(doc, "damage_done", kA.guid);
  EXPECT_EQ(a["abilities"][0]["spell_id"], 9);
  EXPECT_EQ(a["abilities"][1]["spell_id"], 3);
  // Spell 3 rises from 40 to 60 and ties with spell 9, so the lower id moves to the front.
  f.add(hit(1000, kA, kOgre, 3, 20));  // now 60 and 60: spell id ascending
  const Json a2 = Row(f.doc(), "damage_done", kA.guid);
  EXPECT_EQ(a2["abilities"][0]["spell_id"], 3);
  EXPECT_EQ(a2["abilities"][1]["spell_id"], 9);
}

// The second hit is held at INT64_MAX instead of wrapping to a negative number. The ceiling is not
// sticky: the negative amount that follows is subtracted from it, leaving 4611686018427387903.
TEST(Damage, HostileAmountsSaturate) {
  Scene f;
  f.add(hit(1000, kHunter, kOgre, 1, INT64_MAX));
  f.add(hit(1000, kHunter, kOgre, 1, INT64_MAX));
  f.add(Ev(Kind::kDamage, "SPELL_DAMAGE", 1000)
            .From(kHunter)
            .To(kOgre)
            .Spell(1, "x")
            .Amount(INT64_MIN / 2)
            .Overkill(-5));
  EXPECT_EQ(Row(f.doc(), "damage_done", kHunter.guid)["total"].get<int64_t>(), INT64_MAX + (INT64_MIN / 2));
}

// Owners and names the registry learns during the fight reach every later event, and only those: the
// summary keeps what the registry told it per unit, so this is where a stale answer would show.
TEST(Damage, OwnersAndNamesLearnedMidFight) {
  constexpr U kTotem{"Creature-0-1-2-3-55-0000000007", "Totem", kFriendlyPetFlags};
  constexpr U kCat{"Pet-0-1-2-3-99-000000000B", "Cat", kFriendlyPetFlags};
  // Same GUID as kWolf under another name: to the registry this is a rename, not a new unit.
  constexpr U kFang{kWolf.guid, "Fang", kFriendlyPetFlags};
  constexpr U kOgreKing{kOgre.guid, "Ogre King", kHostileNpcFlags};
  // Attaches ownership to an event: InfoGUID is the unit described and OwnerGUID the unit that
  // owns it.
  auto owned = [](Ev e, std::string_view unit, std::string_view owner) {
    e->Adv.OK = true;
    e->Adv.InfoGUID = unit;
    e->Adv.OwnerGUID = owner;
    return e;
  };
  Scene f;
  // The totem names its owner, the cat, before the cat is known: the cat is the root for now.
  f.add(owned(hit(1000, kTotem, kOgre, 1, 100), kTotem.guid, kCat.guid));
  // The cat appears, owned by the hunter: from here on the totem's damage is the hunter's too.
  f.add(owned(hit(2000, kCat, kOgre, 2, 200), kCat.guid, kHunter.guid));
  // The same hit as the first one except for time and amount, but the chain now runs from totem to
  // cat to hunter, and the credit goes to the far end of it.
  f.add(owned(hit(3000, kTotem, kOgre, 1, 300), kTotem.guid, kCat.guid));
  // The wolf is renamed: each hit is shown under the name it had.
  f.add(hit(4000, kWolf, kOgre, 3, 40));
  f.add(hit(5000, kFang, kOgre, 3, 50));
  // The ogre is renamed between the hits of the hunter's death recap.
  f.add(hit(6000, kOgre, kHunter, 4, 60));
  f.add(hit(7000, kOgreKing, kHunter, 4, 70).Overkill(5));
  f.add(Ev(Kind::kDeath, "UNIT_DIED", 7100).To(kHunter));
  const Json doc = f.doc();

  const Json cat = Row(doc, "damage_done", kCat.guid);
  ASSERT_FALSE(cat.is_null());
  // Still 100: rows are not moved when an owner becomes known later, so the totem's first hit
  // stays with the cat and only the 300 reaches the hunter.
  EXPECT_EQ(cat["total"], 100);
  EXPECT_EQ(ability(cat, 1, "Totem")["total"], 100);
  const Json hunter = Row(doc, "damage_done", kHunter.guid);
  ASSERT_FALSE(hunter.is_null());
  EXPECT_EQ(ability(hunter, 2, "Cat")["total"], 200);
  EXPECT_EQ(ability(hunter, 1, "Totem")["total"], 300);
  EXPECT_EQ(ability(hunter, 3, "Wolf")["total"], 40);
  EXPECT_EQ(ability(hunter, 3, "Fang")["total"], 50);
  EXPECT_TRUE(Row(doc, "damage_done", kTotem.guid).is_null());

  // The recap must show the ogre's name as it was at each hit, while the GUID stays the same.
  const Json last = doc.at("deaths").at(0).at("last");
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(last[0]["source_name"], "Ogre");
  EXPECT_EQ(last[1]["source_name"], "Ogre King");
  EXPECT_EQ(last[1]["source_guid"], kOgre.guid);
}

// With default options nothing links the wolf to the hunter, so it gets a row of its own and its
// ability carries no via.
TEST(Damage, NoRegistry) {
  Accumulator acc;
  acc.Start(At(0));
  acc.Add(hit(1000, kWolf, kOgre, 1, 10));
  acc.Add(hit(1000, {"0000000000000000", "", 0}, kOgre, 2, 5));
  acc.Add(hit(1000, {"", "", 0}, kOgre, 3, 4));
  const Json doc = Parse(acc.Snapshot("v", MakeFight(0, 1000)));
  const Json wolf = Row(doc, "damage_done", kWolf.guid);
  ASSERT_FALSE(wolf.is_null()) << "without a registry every unit is its own owner";
  EXPECT_FALSE(wolf["abilities"][0].contains("via"));
  EXPECT_EQ(wolf["name"], kWolf.guid) << "no registry, no names";
  EXPECT_EQ(Row(doc, "damage_done", "0000000000000000")["name"], "Environment");
  const Json empty = Row(doc, "damage_done", "");
  EXPECT_EQ(empty["name"], "");
  EXPECT_EQ(empty["active_ms"], 0);
}

}  // namespace
}  // namespace logs::engine::summary
