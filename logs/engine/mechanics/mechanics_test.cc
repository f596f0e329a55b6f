/*
 * Pins the behaviour of the table parser and of the built-in encounter tables. The parsing tests
 * feed small JSON documents to `Parse` and compare whole error messages, or the fields of the
 * table that comes back. The built-in tests go through `Load` by encounter id and hold the shipped
 * data to fixed counts and selected rows, so a change to that data has to be matched here. The
 * startup check is run on made-up files through `internal::CheckTables`, which takes the list to
 * check as an argument. No test shares state with another.
 */
#include "logs/engine/mechanics/mechanics.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logs/engine/mechanics/internal.h"

namespace logs::engine::mechanics {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Turns a parse into one comparable string. A document that parses yields "<parsed>", which
// matches no expected message, so an unexpected success shows up as an ordinary mismatch and the
// error of a successful result is not read.
std::string parseError(std::string_view json) {
  base::Result<Table> t = Parse(json);
  if (t) return "<parsed>";
  return t.error().message();
}

// Messages are compared whole, so their wording and the zero-based row index are part of what is
// fixed. Several documents break more than one rule on purpose: the message that comes back shows
// which check runs first.
TEST(ParseTest, ValidationMessages) {
  struct Case {
    const char* json;
    const char* want;
  };
  // An absent encounter_id gives the same message as -3, since the field then stays at 0. The pair
  // 100 and 100.5 shows the upper bound is inclusive: phases[0] with 100 passes and the error
  // names phases[1]. In the last case the keys are written in reverse, so the order of checks is
  // shown not to follow the document.
  const Case cases[] = {
      {R"({"name":"x"})", "mechanics: encounter_id must be positive"},
      {R"({"encounter_id":-3})", "mechanics: encounter_id must be positive"},
      {R"({"encounter_id":1,"mechanics":[{"spell_id":0,"kind":"avoidable"}]})",
       "mechanics[0]: spell_id must be positive"},
      {R"({"encounter_id":1,"mechanics":[{"spell_id":5,"kind":"avoidable"},{"spell_id":6,"kind":"Dispel"}]})",
       R"(mechanics[1]: kind "Dispel" is not avoidable, unavoidable, interrupt or dispel)"},
      {R"({"encounter_id":1,"mechanics":[{"spell_id":5}]})",
       R"(mechanics[0]: kind "" is not avoidable, unavoidable, interrupt or dispel)"},
      {R"({"encounter_id":1,"mechanics":[{"spell_id":5,"kind":"dispel"},{"spell_id":5,"kind":"avoidable"}]})",
       "mechanics[1]: spell_id 5 is listed twice"},
      // Checks of one row run in order: the bad kind is reported before the repeated id.
      {R"({"encounter_id":1,"mechanics":[{"spell_id":5,"kind":"dispel"},{"spell_id":5,"kind":"x"}]})",
       R"(mechanics[1]: kind "x" is not avoidable, unavoidable, interrupt or dispel)"},
      {R"({"encounter_id":1,"phases":[{"starts":{"health_pct":50}}]})", "phases[0]: name is required"},
      {R"({"encounter_id":1,"phases":[{"name":"P2","starts":{"spell_id":7,"on":"cast_start","health_pct":50}}]})",
       "phases[0]: starts on a spell or on a health percentage, not both"},
      {R"({"encounter_id":1,"phases":[{"name":"P2","starts":{"spell_id":7}}]})",
       R"(phases[0]: on "" is not cast_start, cast_success, aura_applied or aura_removed)"},
      {R"({"encounter_id":1,"phases":[{"name":"P2","starts":{"spell_id":7,"on":"cast"}}]})",
       R"(phases[0]: on "cast" is not cast_start, cast_success, aura_applied or aura_removed)"},
      {R"({"encounter_id":1,"phases":[{"name":"P2","starts":{"health_pct":40,"on":"cast_start"}}]})",
       "phases[0]: on belongs to a spell trigger; a health trigger takes none"},
      {R"({"encounter_id":1,"phases":[{"name":"P2","starts":{"health_pct":0}}]})",
       "phases[0]: starts must name a spell_id with on, or a health_pct above 0 and at most 100"},
      {R"({"encounter_id":1,"phases":[{"name":"P2","starts":{"health_pct":100}},{"name":"P3","starts":{"health_pct":100.5}}]})",
       "phases[1]: starts must name a spell_id with on, or a health_pct above 0 and at most 100"},
      {R"({"encounter_id":1,"phases":[{"name":"P2","starts":{"health_pct":-5}}]})",
       "phases[0]: starts must name a spell_id with on, or a health_pct above 0 and at most 100"},
      {R"({"encounter_id":1,"phases":[{"name":"P2"}]})",
       "phases[0]: starts must name a spell_id with on, or a health_pct above 0 and at most 100"},
      // duration_ms is checked before the trigger, which is broken too here.
      {R"({"encounter_id":1,"downtime":[{"trigger":{"spell_id":3},"duration_ms":0}]})",
       "downtime[0]: duration_ms must be positive"},
      {R"({"encounter_id":1,"downtime":[{"trigger":{"spell_id":3,"on":"aura_applied"},"duration_ms":5},
          {"trigger":{"spell_id":3,"on":"aura_gone"},"duration_ms":5}]})",
       R"(downtime[1]: on "aura_gone" is not cast_start, cast_success, aura_applied or aura_removed)"},
      // Mechanics are checked before phases, phases before downtime.
      {R"({"encounter_id":1,"downtime":[{"duration_ms":0}],"phases":[{"name":""}],"mechanics":[{"spell_id":-1}]})",
       "mechanics[0]: spell_id must be positive"},
  };
  for (const Case& c : cases) {
    // The document is printed on a mismatch because the cases have no names, and the loop goes on
    // to the next one.
    EXPECT_EQ(parseError(c.json), c.want) << c.json;
  }
}

// Covers input that fails while being read, before validation: broken syntax, trailing text, wrong
// types and numbers that do not fit. 9223372036854775808 is one more than an int64_t can hold. The
// last entry is an ordinary literal because a raw string would keep \xff as four characters; here
// it must be the single byte 0xFF, which is not valid UTF-8.
TEST(ParseTest, DecodeFailuresAreWrapped) {
  const char* bad[] = {
      "",
      "{",
      R"({"encounter_id":1} trailing)",
      R"([1,2])",
      R"({"encounter_id":"663"})",
      R"({"encounter_id":1.5})",
      R"({"encounter_id":9223372036854775808})",
      R"({"encounter_id":1,"mechanics":{"spell_id":1}})",
      R"({"encounter_id":1,"mechanics":[{"spell_id":1,"kind":"dispel","effects":["a"]}]})",
      R"({"encounter_id":1,"mechanics":[{"spell_id":1,"kind":7}]})",
      R"({"encounter_id":1,"phases":[{"name":"P","starts":{"health_pct":"50"}}]})",
      "{\"encounter_id\":1,\"name\":\"\xff\"}",
  };
  for (const char* json : bad) {
    std::string msg = parseError(json);
    EXPECT_THAT(msg, StartsWith("mechanics: ")) << json;
    // The prefix alone is not enough, as the encounter_id validation message starts with it too.
    // If a failed read were passed over and left an empty table, its id of 0 would produce just
    // that message, and this line would catch it.
    EXPECT_NE(msg, "mechanics: encounter_id must be positive") << json;
  }
  // A type error wins over a validation failure that comes later.
  EXPECT_THAT(parseError(R"({"encounter_id":0,"mechanics":[{"spell_id":"x"}]})"), HasSubstr("mechanics[0].spell_id"));
}

// Besides the plain fields, the document holds an unknown key ("extra"), a null name and rows that
// leave out optional fields; all of these must be accepted.
TEST(ParseTest, ReadsEveryField) {
  base::Result<Table> t = Parse(R"({
    "encounter_id": 42, "name": "Boss", "extra": {"ignored": true},
    "mechanics": [
      {"spell_id": 10, "name": "Cleave", "kind": "avoidable", "note": "Step aside.", "role": "tank"},
      {"spell_id": 11, "name": "Hex", "kind": "dispel", "effects": [12, 13]},
      {"spell_id": 14, "name": null, "kind": "interrupt"},
      {"spell_id": 15, "kind": "unavoidable"}
    ],
    "phases": [
      {"name": "Phase 2", "starts": {"spell_id": 14, "on": "aura_removed"}},
      {"name": "Phase 3", "starts": {"spell_id": -4, "health_pct": 100}}
    ],
    "downtime": [{"trigger": {"health_pct": 20}, "duration_ms": 1500, "note": "Gone."}]
  })");
  // The assertions that stop the test come before the accesses that depend on them: the result
  // must hold a table before `t->`, and a list must have its size before it is indexed.
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->EncounterID, 42);
  EXPECT_EQ(t->Name, "Boss");
  ASSERT_EQ(t->Mechanics.size(), 4u);
  EXPECT_EQ(t->Mechanics[0].Note, "Step aside.");
  EXPECT_EQ(t->Mechanics[0].Role, "tank");
  EXPECT_EQ(t->Mechanics[1].Kind, Kind::kDispel);
  EXPECT_EQ(String(t->Mechanics[2].Kind), "interrupt");
  EXPECT_EQ(String(t->Mechanics[3].Kind), "unavoidable");
  ASSERT_EQ(t->Phases.size(), 2u);
  EXPECT_EQ(t->Phases[0].Starts.On, SpellEvent::kAuraRemoved);
  // A negative spell id beside a valid percentage is a health trigger.
  EXPECT_EQ(t->Phases[1].Starts.SpellID, -4);
  EXPECT_EQ(t->Phases[1].Starts.On, SpellEvent::kNone);
  EXPECT_EQ(t->Phases[1].Starts.HealthPct, 100);
  ASSERT_EQ(t->Downtime.size(), 1u);
  EXPECT_EQ(t->Downtime[0].DurationMS, 1500);
  EXPECT_EQ(t->Downtime[0].Note, "Gone.");

  // The smallest valid table: an id and nothing else.
  base::Result<Table> empty = Parse(R"({"encounter_id": 1, "mechanics": [], "phases": null})");
  // A null list reads as an empty one, the same as a list that is left out.
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Mechanics.empty());
  EXPECT_TRUE(empty->Phases.empty());
}

// The pointers returned by `Lookup` point into `t`, which stays unchanged for the whole test, so
// they remain valid together.
TEST(TableTest, LookupAndEffectIDs) {
  base::Result<Table> t = Parse(R"({"encounter_id": 1, "mechanics": [
      {"spell_id": 10, "kind": "interrupt", "effects": [12, 11]},
      {"spell_id": 20, "kind": "dispel"}]})");
  ASSERT_TRUE(t);
  const Mechanic* m = t->Lookup(10);
  ASSERT_NE(m, nullptr);
  // ElementsAre compares in order, so 12 before 11 shows that the effects keep the order of the
  // document and are not sorted.
  EXPECT_THAT(m->EffectIDs(), ElementsAre(12, 11));
  const Mechanic* own = t->Lookup(20);
  ASSERT_NE(own, nullptr);
  EXPECT_THAT(own->EffectIDs(), ElementsAre(20));
  // 12 is only an effect of mechanic 10. `Lookup` matches a mechanic's own spell id and does not
  // search the effects.
  EXPECT_EQ(t->Lookup(12), nullptr);
  EXPECT_EQ(t->Lookup(0), nullptr);
}

// Adding, removing or reclassifying a built-in mechanic means updating the row of its encounter
// below.
TEST(BuiltinTest, EveryTableLoads) {
  ASSERT_TRUE(CheckBuiltins()) << CheckBuiltins().error().message();
  struct Want {
    int64_t id;
    const char* name;
    // The first four counts stand in the order of the Kind enumerators, which the index into
    // `counts` relies on.
    size_t avoidable, unavoidable, interrupt, dispel, phases, downtime;
  };
  const Want wants[] = {
      {663, "Lucifron", 1, 0, 0, 3, 0, 0},
      {664, "Magmadar", 1, 1, 0, 0, 0, 0},
      {665, "Gehennas", 1, 0, 0, 1, 0, 0},
      {666, "Garr", 2, 0, 0, 0, 0, 1},
      {667, "Shazzrah", 1, 0, 0, 1, 0, 0},
      {668, "Baron Geddon", 2, 0, 0, 1, 0, 0},
      {669, "Sulfuron Harbinger", 2, 0, 1, 0, 0, 0},
      {670, "Golemagg the Incinerator", 1, 2, 0, 0, 0, 0},
      {671, "Majordomo Executus", 0, 0, 1, 0, 0, 0},
      {672, "Ragnaros", 3, 1, 0, 0, 0, 0},
      {1084, "Onyxia", 5, 0, 0, 0, 2, 0},
      {2360, "Kryxis the Voracious", 3, 1, 1, 0, 0, 0},
      {2363, "General Kaal", 3, 0, 0, 0, 0, 0},
      {3299, "Fel Ancient", 2, 0, 0, 0, 0, 0},
      {3493, "Faldrim Anvilmar", 0, 0, 0, 1, 0, 0},
      {9001, "Warden Kelthas", 2, 1, 1, 1, 1, 0},
  };
  // Together with the loop, which loads each listed id, this makes a new built-in table fail until
  // it gets a row here.
  EXPECT_EQ(internal::EmbeddedTables().size(), std::size(wants));
  for (const Want& w : wants) {
    std::optional<Table> t = Load(w.id);
    ASSERT_TRUE(t) << w.id;
    EXPECT_EQ(t->EncounterID, w.id);
    EXPECT_EQ(t->Name, w.name);
    // One slot per Kind, indexed by the enumerator's value 0 to 3; a further kind would need a
    // further slot. For 663 the result is {1, 0, 0, 3}: one avoidable and three to dispel.
    size_t counts[4] = {};
    for (const Mechanic& m : t->Mechanics) {
      ++counts[static_cast<size_t>(m.Kind)];
      // Stricter than `Parse`, which accepts a mechanic without a note; built-in ones must have
      // it.
      EXPECT_FALSE(m.Note.empty()) << w.id << " " << m.SpellID;
    }
    EXPECT_EQ(counts[0], w.avoidable) << w.id;
    EXPECT_EQ(counts[1], w.unavoidable) << w.id;
    EXPECT_EQ(counts[2], w.interrupt) << w.id;
    EXPECT_EQ(counts[3], w.dispel) << w.id;
    EXPECT_EQ(t->Phases.size(), w.phases) << w.id;
    EXPECT_EQ(t->Downtime.size(), w.downtime) << w.id;
  }

  // Each Load is a fresh copy the caller owns.
  std::optional<Table> a = Load(663);
  a->Mechanics.clear();
  // The 4 is Lucifron's one avoidable and three dispel mechanics, still there after the first copy
  // was emptied.
  EXPECT_EQ(Load(663)->Mechanics.size(), 4u);

  // An id without a table gives nullopt, and the negative of a known id is not taken for the id
  // itself.
  EXPECT_FALSE(Load(0));
  EXPECT_FALSE(Load(-663));
  EXPECT_FALSE(Load(12345));
}

// Looks at rows whose relations the counts cannot show, such as a spell that plays two parts in
// one table.
TEST(BuiltinTest, TellingRows) {
  std::optional<Table> kryxis = Load(2360);
  ASSERT_TRUE(kryxis);
  const Mechanic* drain = kryxis->Lookup(319654);
  ASSERT_NE(drain, nullptr);
  EXPECT_EQ(drain->Name, "Hungering Drain");
  EXPECT_EQ(drain->Kind, Kind::kInterrupt);
  EXPECT_THAT(drain->EffectIDs(), ElementsAre(319655));
  // 319655 is both the effect of the drain and a mechanic of its own with another kind. The rule
  // against repeated ids covers the mechanics' own spell ids, not their effects.
  ASSERT_NE(kryxis->Lookup(319655), nullptr);
  EXPECT_EQ(kryxis->Lookup(319655)->Kind, Kind::kAvoidable);

  std::optional<Table> onyxia = Load(1084);
  ASSERT_TRUE(onyxia);
  int tanks = 0;
  for (const Mechanic& m : onyxia->Mechanics) tanks += m.Role == "tank";
  EXPECT_EQ(tanks, 2);
  ASSERT_EQ(onyxia->Phases.size(), 2u);
  EXPECT_EQ(onyxia->Phases[0].Name, "Phase 2");
  EXPECT_EQ(onyxia->Phases[0].Starts.HealthPct, 65);
  EXPECT_EQ(onyxia->Phases[1].Name, "Phase 3");
  EXPECT_EQ(onyxia->Phases[1].Starts.HealthPct, 40);

  std::optional<Table> kaal = Load(2363);
  ASSERT_TRUE(kaal);
  tanks = 0;
  for (const Mechanic& m : kaal->Mechanics) tanks += m.Role == "tank";
  EXPECT_EQ(tanks, 1);

  std::optional<Table> ancient = Load(3299);
  ASSERT_TRUE(ancient);
  ASSERT_EQ(ancient->Mechanics.size(), 2u);
  EXPECT_EQ(ancient->Mechanics[0].Name, "Fel Timbers");
  EXPECT_EQ(ancient->Mechanics[1].Name, "Fel Timbers");
  // Two mechanics may share a name; the spell id is what tells them apart.
  EXPECT_NE(ancient->Mechanics[0].SpellID, ancient->Mechanics[1].SpellID);

  std::optional<Table> warden = Load(9001);
  ASSERT_TRUE(warden);
  ASSERT_EQ(warden->Phases.size(), 1u);
  EXPECT_EQ(warden->Phases[0].Name, "Phase 2");
  EXPECT_EQ(warden->Phases[0].Starts.SpellID, 334653);
  EXPECT_EQ(warden->Phases[0].Starts.On, SpellEvent::kCastStart);
  // The spell that starts Phase 2 is also scored as a mechanic, so one id can serve as trigger and
  // mechanic in the same table.
  ASSERT_NE(warden->Lookup(334653), nullptr);
  EXPECT_EQ(warden->Lookup(334653)->Name, "Anima Surge");
  EXPECT_EQ(warden->Lookup(334653)->Kind, Kind::kInterrupt);

  std::optional<Table> garr = Load(666);
  ASSERT_TRUE(garr);
  ASSERT_EQ(garr->Downtime.size(), 1u);
  EXPECT_EQ(garr->Downtime[0].Trigger.SpellID, 19497);
  EXPECT_EQ(garr->Downtime[0].Trigger.On, SpellEvent::kAuraApplied);
  EXPECT_EQ(garr->Downtime[0].DurationMS, 3000);

  // One spell id may appear in several tables.
  EXPECT_EQ(Load(669)->Lookup(19775)->Kind, Kind::kInterrupt);
  // The loaded table is a temporary that lasts until the end of the full expression. The pointer
  // from `Lookup` can be read here, but keeping it for a later line would leave it dangling.
  EXPECT_EQ(Load(671)->Lookup(19775)->Kind, Kind::kInterrupt);
}

TEST(BuiltinTest, StartupCheckMessages) {
  using internal::File;
  const File good[] = {{"1.json", R"({"encounter_id":1})"}, {"2.json", R"({"encounter_id":2})"}};
  EXPECT_TRUE(internal::CheckTables(good));

  // The first file is correct and the second is not, so the message must name the offender,
  // 7.json, and the name its encounter id calls for.
  const File misnamed[] = {{"1.json", R"({"encounter_id":1})"}, {"7.json", R"({"encounter_id":1084})"}};
  base::Status st = internal::CheckTables(misnamed);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "mechanics: tables/7.json holds encounter 1084, so it must be named 1084.json");

  const File broken[] = {{"1084.json", R"({"encounter_id":1084,"phases":[{"starts":{"health_pct":65}}]})"}};
  st = internal::CheckTables(broken);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "mechanics: tables/1084.json: phases[0]: name is required");

  const File undecodable[] = {{"5.json", "{"}};
  st = internal::CheckTables(undecodable);
  ASSERT_FALSE(st);
  // The prefix appears twice because a read failure already carries its own "mechanics: ", unlike
  // the row error above. Only the start is compared, leaving the wording of the JSON error open.
  EXPECT_THAT(st.error().message(), StartsWith("mechanics: tables/5.json: mechanics: "));
}

}  // namespace
}  // namespace logs::engine::mechanics
