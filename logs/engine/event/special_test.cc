/*
 * Checks how single log lines become events, mainly for event names that have field layouts of
 * their own, and how the bracketed-list readers treat odd input. The event cases build a line from
 * shared fragments, pick or adjust a layout, run decodeOne and compare the result with the
 * expected fields. A line must first have a field count the layout's Widths accept and only then
 * meets the decoder's own checks, so cases aimed at those later checks change Widths. The last
 * test feeds shortened lines to several layouts, one of them with indexes that point at the wrong
 * fields.
 */
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logs/engine/event/event.h"
#include "logs/engine/event/internal.h"
#include "logs/engine/event/test_util.h"
#include "logs/engine/layout/layout.h"
#include "logs/engine/lexer/lexer.h"

namespace logs::engine::event {
namespace {

using testing::Join;
using testing::kAdv17;
using testing::kAdv19;
using testing::kSpell;
using testing::kStamp16;
using testing::kStamp22;
using testing::kUnits;

// Each call starts a new decoder at the same base time, so neither clock nor seen flag carries
// over from one case to the next and the cases can stand in any order.
Event decodeOne(const layout::Layout& lay, const std::string& text) {
  Decoder d(lay, testing::Base2024());
  return d.Decode(lexer::ParseLine(text));
}

// A part may hold several fields. kUnits brings eight, so "UNIT_DIED", kUnits and "1" make a line
// of 1 + 8 + 1 = 10 fields; the event name counts as one, here and in Widths.
std::string v22(std::initializer_list<std::string_view> parts) { return Join(kStamp22, parts); }
std::string v16(std::initializer_list<std::string_view> parts) { return Join(kStamp16, parts); }

// Seven fields: four for the shielding unit, then three for the shield spell. Flags are written in
// hexadecimal but expected in decimal, so 0x512 shows up as 1298 in the cases.
const std::string kShield = "Player-3-0C,\"Priest\",0x512,0x0,17,\"Power Word: Shield\",2";
// Ten fields, with the base amount, 900, in second place.
const std::string kDmg10 = "1000,900,-1,4,0,0,0,nil,nil,nil";
// The same without the base amount, so the later fields sit one place further left. A layout that
// expects ten would misread them, which is why the two strings are not interchangeable.
const std::string kDmg9 = "1000,-1,1,0,0,0,nil,nil,nil";

// Takes the layout by value, so r22 and the others stay unchanged for the remaining cases. The new
// counts replace the old ones, and a name the layout lacks, such as FOO_BAR, gets an entry. An
// empty list makes the event unknown instead of a parse error.
layout::Layout with(layout::Layout lay, std::string_view special, std::vector<int> widths) {
  lay.Specials[std::string(special)].Widths = std::move(widths);
  return lay;
}

// Without the advanced block the environmental type directly follows the units, so the damage line
// has 1 + 8 + 1 + 10 = 20 fields instead of the 39 it has with the 19-field block.
layout::Layout advancedOff() {
  layout::Header h;
  h.Version = 22;
  h.Advanced = false;
  return *layout::Lookup(h);
}

struct Case {
  layout::Layout lay;
  std::string line;
  // Pairs of field path and expected text. "-" stands for an optional value that is absent, which
  // differs from "0" or "false"; "none" stands for an event that has no such part at all, as with
  // the zone of a removed world marker.
  std::vector<std::pair<std::string, std::string>> want;
};

// Walks the special events through their accepted shapes and their failures. Several pairs of
// cases fix one rule each: a kill is true for "1" but false for "0", "2" or a missing field; a
// stagger amount of 1234.5 is cut to 1234; a nil amount stays absent. A parse error keeps what was
// read before it, so the short environmental lines still carry their source, and the one that
// fails at the damage fields its type and advanced block too.
TEST(Special, Events) {
  const auto r22 = layout::RetailV22();
  const auto r16 = layout::RetailV16();
  // This dialect writes nine damage fields, optionally followed by the off-hand flag, and gives
  // absorbed events no total. It also lets UNIT_DIED end after the units, which leaves Critical
  // absent.
  const auto wiki = layout::ClassicWiki();
  // Absorbed lines start with 1 + 8 + 7 = 16 fields, plus 3 when the attacking spell is present;
  // amount, total and critical flag then give 19 or 22. Count alone cannot settle the shape: 20
  // fields are valid as the long form with just an amount (19 + 1), yet the short form with four
  // trailing fields (16 + 4) must be an error.
  const std::vector<Case> cases = {
      {r22, v22({"UNIT_DIED", kUnits, "1"}),
       {{"Kind", "death"}, {"Critical", "true"}, {"Dest.Name", "Dummy"}, {"Source.Flags", "1300"}}},
      {wiki, v16({"UNIT_DIED", kUnits}), {{"Kind", "death"}, {"Critical", "-"}}},
      {r22, v22({"UNIT_DESTROYED", kUnits, "0"}), {{"Kind", "death"}, {"Critical", "false"}}},
      {r22, v22({"UNIT_DIED", kUnits}),
       {{"Kind", "parse_error"}, {"Error", "UNIT_DIED has 9 fields, layout \"retail-v22\" allows [10]"}}},
      {with(r22, "UNIT_DIED", {5}), v22({"UNIT_DIED", "a", "b", "c", "d"}),
       {{"Kind", "parse_error"}, {"Error", "UNIT_DIED has 5 fields, the decoder reads 9"}}},
      {r22, v22({"PARTY_KILL", kUnits, "0"}), {{"Kind", "party_kill"}, {"Source.Name", "Src-Realm"}}},
      {r22, v22({"EMOTE", "Creature-0-1", "\"Boss\"", "0000000000000000", "nil", "\"%s roars!\""}),
       {{"Kind", "emote"}, {"Source.GUID", "Creature-0-1"}, {"Source.Name", "Boss"}, {"Source.Flags", "0"},
        {"Dest.GUID", "0000000000000000"}, {"Dest.Name", ""}}},
      {r22, v22({"ENCOUNTER_START", "2902", "\"Ulgrax\"", "16", "20", "2657"}),
       {{"Kind", "encounter_start"}, {"Encounter.ID", "2902"}, {"Encounter.Name", "Ulgrax"},
        {"Encounter.Difficulty", "16"}, {"Encounter.Size", "20"}, {"Encounter.InstanceID", "2657"},
        {"Encounter.Kill", "false"}}},
      {r22, v22({"ENCOUNTER_END", "2902", "\"Ulgrax\"", "16", "20", "1"}),
       {{"Kind", "encounter_end"}, {"Encounter.Kill", "true"}, {"Encounter.InstanceID", "0"}}},
      {r22, v22({"ENCOUNTER_END", "2902", "\"Ulgrax\"", "16", "20", "2", "345678"}),
       {{"Kind", "encounter_end"}, {"Encounter.Kill", "false"}}},
      {r22, v22({"ENCOUNTER_END", "2902", "\"Ulgrax\"", "16", "20", "0"}), {{"Encounter.Kill", "false"}}},
      {with(r22, "ENCOUNTER_END", {5}), v22({"ENCOUNTER_END", "2902", "\"Ulgrax\"", "16", "20"}),
       {{"Kind", "encounter_end"}, {"Encounter.Kill", "false"}}},
      {r22, v22({"ZONE_CHANGE", "658", "\"Pit of Saron\"", "23"}),
       {{"Kind", "zone_change"}, {"Zone.ID", "658"}, {"Zone.Name", "Pit of Saron"}, {"Zone.Difficulty", "23"}}},
      {r22, v22({"MAP_CHANGE", "184", "\"Pit of Saron\"", "1256.25", "233.5", "839.75", "-693.75"}),
       {{"Kind", "map_change"}, {"Zone.MaxX", "1256.25"}, {"Zone.MinX", "233.5"}, {"Zone.MaxY", "839.75"},
        {"Zone.MinY", "-693.75"}}},
      {r22, v22({"CHALLENGE_MODE_START", "\"Pit of Saron\"", "658", "556", "10", "[162,9,10]"}),
       {{"Kind", "challenge_mode_start"}, {"Zone.Name", "Pit of Saron"}, {"Zone.ID", "658"}, {"Amount", "10"}}},
      {r22, v22({"CHALLENGE_MODE_END", "658", "1", "10", "1549634"}),
       {{"Kind", "challenge_mode_end"}, {"Zone.ID", "658"}, {"Zone.Name", ""}, {"Critical", "true"},
        {"Amount", "10"}}},
      {r22, v22({"CHALLENGE_MODE_END", "658", "0", "nil", "0"}),
       {{"Kind", "challenge_mode_end"}, {"Critical", "false"}, {"Amount", "-"}}},
      {r22, v22({"ARENA_MATCH_START", "1505", "30", "2v2", "1"}),
       {{"Kind", "arena_match_start"}, {"Zone.ID", "1505"}, {"Amount", "30"}, {"ItemName", "2v2"},
        {"Critical", "true"}}},
      {r22, v22({"ARENA_MATCH_END", "0", "32", "1500", "1510"}),
       {{"Kind", "arena_match_end"}, {"Amount", "0"}, {"Total", "32"}, {"Zone.ID", "none"}}},
      {r22, v22({"ENCHANT_APPLIED", kUnits, "\"Sharpened\"", "2863", "\"Blade\""}),
       {{"Kind", "enchant"}, {"Spell.ID", "0"}, {"Spell.Name", "Sharpened"}, {"ItemID", "2863"},
        {"ItemName", "Blade"}, {"Source.GUID", "Player-1-0A"}}},
      {r22, v22({"STAGGER_CLEAR", "Player-1-0A", "1234.5"}),
       {{"Kind", "stagger_clear"}, {"Source.GUID", "Player-1-0A"}, {"Amount", "1234"}}},
      {r22, v22({"STAGGER_PREVENTED", "Player-1-0A", "115069", "500"}),
       {{"Kind", "stagger_prevented"}, {"Spell.ID", "115069"}, {"Spell.Name", ""}, {"Amount", "500"}}},
      {r22, v22({"WORLD_MARKER_PLACED", "2569", "3", "100.5", "200.5"}),
       {{"Kind", "world_marker"}, {"Zone.ID", "2569"}, {"Amount", "3"}, {"Critical", "true"}}},
      {r22, v22({"WORLD_MARKER_REMOVED", "3"}),
       {{"Kind", "world_marker"}, {"Amount", "3"}, {"Critical", "false"}, {"Zone.ID", "none"}}},
      {r22, v22({"SPELL_HEAL_ABSORBED", kUnits, kSpell, "Creature-0-9,\"Absorber\",0xa48,0x0", "8888,\"Necrotic\",32", "777", "900"}),
       {{"Kind", "heal_absorbed"}, {"Spell.ID", "133"}, {"ExtraUnit.GUID", "Creature-0-9"},
        {"ExtraUnit.Name", "Absorber"}, {"ExtraUnit.Flags", "2632"}, {"ExtraSpell.ID", "8888"},
        {"ExtraSpell.Name", "Necrotic"}, {"ExtraSpell.School", "32"}, {"Amount", "777"}, {"Total", "900"}}},
      // Absorbed: short and long shapes, with and without the total.
      {r22, v22({"SPELL_ABSORBED", kUnits, kShield, "500", "600", "nil"}),
       {{"Kind", "absorbed"}, {"Spell.ID", "0"}, {"ExtraUnit.GUID", "Player-3-0C"}, {"ExtraUnit.Flags", "1298"},
        {"ExtraSpell.ID", "17"}, {"ExtraSpell.Name", "Power Word: Shield"}, {"Amount", "500"}, {"Total", "600"},
        {"Critical", "false"}, {"Raw", ""}}},
      {r22, v22({"SPELL_ABSORBED", kUnits, kSpell, kShield, "500", "600", "1"}),
       {{"Kind", "absorbed"}, {"Spell.ID", "133"}, {"ExtraSpell.ID", "17"}, {"Total", "600"}, {"Critical", "true"}}},
      {wiki, v16({"SPELL_ABSORBED", kUnits, kShield, "500", "1"}),
       {{"Kind", "absorbed"}, {"Amount", "500"}, {"Total", "-"}, {"Critical", "true"}}},
      {wiki, v16({"SPELL_ABSORBED", kUnits, kSpell, kShield, "500", "nil"}),
       {{"Kind", "absorbed"}, {"Spell.Name", "Fireball"}, {"Total", "-"}, {"Critical", "false"}}},
      // The oldest dialects: no total and no critical flag, with and without the attacking spell.
      {with(r22, "SPELL_ABSORBED", {17}), v22({"SPELL_ABSORBED", kUnits, kShield, "500"}),
       {{"Kind", "absorbed"}, {"Spell.ID", "0"}, {"ExtraUnit.GUID", "Player-3-0C"}, {"ExtraSpell.ID", "17"},
        {"Amount", "500"}, {"Total", "-"}, {"Critical", "-"}}},
      {with(r22, "SPELL_ABSORBED", {20}), v22({"SPELL_ABSORBED", kUnits, kSpell, kShield, "500"}),
       {{"Kind", "absorbed"}, {"Spell.ID", "133"}, {"ExtraUnit.GUID", "Player-3-0C"}, {"ExtraSpell.ID", "17"},
        {"Amount", "500"}, {"Total", "-"}, {"Critical", "-"}}},
      {with(r22, "SPELL_ABSORBED", {20}), v22({"SPELL_ABSORBED", kUnits, kShield, "500", "600", "nil", "x"}),
       {{"Kind", "parse_error"}, {"Error", "SPELL_ABSORBED has 20 fields, which matches neither shape"},
        {"Source.GUID", "Player-1-0A"}, {"Dest.GUID", "Creature-0-1-2-3-4-5"}}},
      {r22, v22({"SPELL_ABSORBED_SUPPORT", kUnits, kShield, "500", "600", "nil", "Player-4-0D"}),
       {{"Kind", "absorbed"}, {"Supporter", "Player-4-0D"}, {"Total", "600"}, {"Critical", "false"},
        {"Raw", v22({"SPELL_ABSORBED_SUPPORT", kUnits, kShield, "500", "600", "nil", "Player-4-0D"})}}},
      {r22, v22({"SPELL_ABSORBED_SUPPORT", kUnits, kSpell, kShield, "500", "600", "1", "Player-4-0D"}),
       {{"Kind", "absorbed"}, {"Spell.ID", "133"}, {"Supporter", "Player-4-0D"}, {"Critical", "true"}}},
      // Environmental damage in each dialect.
      {r22, v22({"ENVIRONMENTAL_DAMAGE", kUnits, kAdv19, "Lava", kDmg10}),
       {{"Kind", "damage"}, {"EnvType", "Lava"}, {"Spell.ID", "-1"}, {"Spell.Name", "Lava"}, {"Spell.School", "4"},
        {"Amount", "1000"}, {"BaseAmount", "900"}, {"Adv.OK", "true"}, {"Adv.Level", "70"}}},
      {r16, v16({"ENVIRONMENTAL_DAMAGE", kUnits, kAdv17, "FALLING", kDmg10}),
       {{"Kind", "damage"}, {"Spell.Name", "Falling"}, {"Spell.School", "1"}, {"Adv.Absorb", "6"}}},
      {wiki, v16({"ENVIRONMENTAL_DAMAGE", kUnits, kAdv17, "SLIME", kDmg9}),
       {{"Kind", "damage"}, {"Spell.Name", "Slime"}, {"Spell.School", "8"}, {"OffHand", "-"}}},
      {wiki, v16({"ENVIRONMENTAL_DAMAGE", kUnits, kAdv17, "Fire", kDmg9, "1"}),
       {{"Kind", "damage"}, {"Spell.School", "4"}, {"OffHand", "true"}}},
      {advancedOff(), v22({"ENVIRONMENTAL_DAMAGE", kUnits, "", kDmg10}),
       {{"Kind", "damage"}, {"EnvType", ""}, {"Spell.Name", "Environment"}, {"Spell.School", "1"},
        {"Adv.OK", "false"}, {"Amount", "1000"}}},
      {with(r22, "ENVIRONMENTAL_DAMAGE", {28}), v22({"ENVIRONMENTAL_DAMAGE", kUnits, kAdv19}),
       {{"Kind", "parse_error"},
        {"Error", "ENVIRONMENTAL_DAMAGE has 28 fields, too few for the advanced block"},
        {"Source.GUID", "Player-1-0A"}}},
      {with(advancedOff(), "ENVIRONMENTAL_DAMAGE", {9}), v22({"ENVIRONMENTAL_DAMAGE", kUnits}),
       {{"Kind", "parse_error"},
        {"Error", "ENVIRONMENTAL_DAMAGE has 9 fields, too few for the environmental type"}}},
      {with(r22, "ENVIRONMENTAL_DAMAGE", {30}), v22({"ENVIRONMENTAL_DAMAGE", kUnits, kAdv19, "Lava", "5"}),
       {{"Kind", "parse_error"},
        {"Error", "ENVIRONMENTAL_DAMAGE has 1 damage fields, layout \"retail-v22\" wants 10"},
        {"EnvType", "Lava"}, {"Spell.Name", "Lava"}, {"Adv.OK", "true"}}},
      // Specials the reader does not read, and specials without accepted counts.
      {with(r22, "FOO_BAR", {3}), v22({"FOO_BAR", "a", "b"}), {{"Kind", "unknown"}, {"Raw", v22({"FOO_BAR", "a", "b"})}}},
      {with(r22, "UNIT_DIED", {}), v22({"UNIT_DIED", kUnits, "1"}), {{"Kind", "unknown"}, {"Source.GUID", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Only the listed fields are compared. A value that must stay empty has to be listed, as Raw
    // is for the plain absorbed event, while the support event expects its whole line there.
    testing::ExpectFields(decodeOne(c.lay, c.line), c.want);
  }
}

// The word matches in either case and comes back with only its first letter capitalised. Fire and
// lava give school 4, slime 8 and the other words here 1. FIREBALL gets 1, which shows that the
// whole word is matched and not a prefix.
TEST(Special, EnvironmentalSpell) {
  const std::vector<std::tuple<std::string, std::string, int64_t>> cases = {
      {"", "Environment", 1}, {"fire", "Fire", 4},       {"LAVA", "Lava", 4},
      {"Slime", "Slime", 8},  {"DROWNING", "Drowning", 1}, {"FIREBALL", "Fireball", 1},
  };
  for (const auto& [type, name, school] : cases) {
    // Declared before the spell so that it lives as long as the name is being read.
    std::string storage;
    Spell s = internal::environmentalSpell(type, &storage);
    EXPECT_EQ(s.ID, -1);
    EXPECT_EQ(s.Name, name);
    EXPECT_EQ(s.School, school) << type;
  }
}

// 34 fields, numbered from 0 with the event name first; a bracketed group counts as one. Many stat
// values equal their own field number (11, 14, 19, 24), so a wrong index shows up as a wrong
// value. Crit, haste and versatility each fill three fields with the same number, so the test does
// not tell which of the three is read.
const std::string kCombatant22 =
    "COMBATANT_INFO,Player-1-0A,1,100,200,300,400,0,0,0,0,11,11,11,14,15,16,16,16,19,20,21,21,21,24,267,"
    "[(71916,91422,1),(102003,91423,2)],(0,5,6,7),"
    "[(259920,250,(7991,0,0),(6652,13534),(240904,295)),(0,0,(),(),()),(249626,259,(),(12793),()),(69210,1,(),(),())],"
    "[Player-1-0A,1277389,1,Player-2-0B,1126,1],41,0,0,0";
// Also 34 fields, but laid out differently: crit is at 10 and armor at 23, one place earlier than
// in the other line, and the borrowed-power group takes the place this frees. Fields 3 to 23 hold
// their own numbers.
const std::string kCombatant16 =
    "COMBATANT_INFO,Player-1-0A,0,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,63,"
    "(269644,212653,1463),(0,198064),[1,3,[],[(850),(863)],[(30,171)]],"
    "[(173245,190,(),(6931,6716),()),(0,0,(),(),())],[Player-1-0A,333030,Player-2-0B,1459],15,0,0,0";

TEST(Special, CombatantInfoRetailV22) {
  Event e = decodeOne(layout::RetailV22(), Join(kStamp22, {kCombatant22}));
  // Stops here on a failed decode and prints its message, since the lines below need the
  // combatant.
  ASSERT_EQ(e.Kind, Kind::kCombatantInfo) << e.Error;
  ASSERT_TRUE(e.Combatant);
  const Combatant& c = *e.Combatant;
  EXPECT_EQ(e.Source.GUID, "Player-1-0A");
  EXPECT_EQ(e.Source.Name, "");
  EXPECT_EQ(c.GUID, "Player-1-0A");
  EXPECT_EQ(c.Faction, 1);
  EXPECT_EQ(c.SpecID, 267);
  // The talent field of this line holds nested triples, and nothing of it reaches Talents. The
  // flat list in the older dialect is read.
  EXPECT_TRUE(c.Talents.empty());
  // Zeros are kept, so an empty slot still holds its place in the list.
  EXPECT_EQ(c.PvPTalents, (std::vector<int64_t>{0, 5, 6, 7}));
  EXPECT_EQ(c.Borrowed, "");
  const std::map<std::string, int64_t, std::less<>> stats = {
      {"strength", 100}, {"agility", 200}, {"stamina", 300}, {"intellect", 400}, {"dodge", 0},
      {"parry", 0},      {"block", 0},     {"crit", 11},     {"speed", 14},      {"lifesteal", 15},
      {"haste", 16},     {"avoidance", 19}, {"mastery", 20}, {"versatility", 21}, {"armor", 24}};
  // The whole map is compared, so a stat too many fails as well as one missing. Stats with value 0
  // must be present.
  EXPECT_EQ(c.Stats, stats);
  ASSERT_EQ(c.Gear.size(), 4u);
  // The order is ID, level, enchants, bonus IDs, gems. Zeros inside a group stay, as in 7991,0,0.
  EXPECT_EQ(c.Gear[0], (Item{259920, 250, {7991, 0, 0}, {6652, 13534}, {240904, 295}}));
  EXPECT_EQ(c.Gear[1], (Item{0, 0, {}, {}, {}}));
  EXPECT_EQ(c.ItemLevel, 170);  // (250 + 259 + 1) / 3; the empty slot does not count
  // This dialect lists auras as (source, spell, count) triples.
  EXPECT_EQ(c.Auras, (std::vector<Aura>{{"Player-1-0A", 1277389}, {"Player-2-0B", 1126}}));
}

TEST(Special, CombatantInfoRetailV16) {
  Event e = decodeOne(layout::RetailV16(), Join(kStamp16, {kCombatant16}));
  ASSERT_EQ(e.Kind, Kind::kCombatantInfo) << e.Error;
  const Combatant& c = *e.Combatant;
  EXPECT_EQ(c.SpecID, 63);
  EXPECT_EQ(c.Talents, (std::vector<int64_t>{269644, 212653, 1463}));
  EXPECT_EQ(c.PvPTalents, (std::vector<int64_t>{0, 198064}));
  // Kept as the raw text of the group, brackets included; it is not parsed into numbers.
  EXPECT_EQ(c.Borrowed, "[1,3,[],[(850),(863)],[(30,171)]]");
  EXPECT_EQ(c.Stats.at("crit"), 10);
  EXPECT_EQ(c.Stats.at("armor"), 23);
  EXPECT_EQ(c.Stats.size(), 15u);
  ASSERT_EQ(c.Gear.size(), 2u);
  // The second slot is (0,0,...) and does not count, so the mean is 190 / 1.
  EXPECT_EQ(c.ItemLevel, 190);
  EXPECT_EQ(c.Auras, (std::vector<Aura>{{"Player-1-0A", 333030}, {"Player-2-0B", 1459}}));
}

// Layouts restored from a saved state can hold any index; none may read outside the line.
TEST(Special, CombatantInfoFailures) {
  const std::string line22 = Join(kStamp22, {kCombatant22});
  struct F {
    // Breaks one thing in the combatant layout before the line is decoded.
    std::function<void(layout::Combatant&)> change;
    std::string line;
    std::string error;
  };
  // Usable indexes for the 34-field line run from 1 to 33: field 0 is the event name, and 34 is
  // one past the end. Negative values are errors too, also for BorrowIndex, where -1 does not mean
  // "none". A bad stat index names the stat in its message.
  const std::vector<F> cases = {
      {[](layout::Combatant&) {}, Join(kStamp22, {kCombatant22 + ",9"}),
       "COMBATANT_INFO has 35 fields, layout \"retail-v22\" wants 34"},
      {[](layout::Combatant& c) { c.SpecIndex = 0; }, line22,
       "COMBATANT_INFO has 34 fields, layout \"retail-v22\" indexes field 0"},
      {[](layout::Combatant& c) { c.GearIndex = 34; }, line22,
       "COMBATANT_INFO has 34 fields, layout \"retail-v22\" indexes field 34"},
      {[](layout::Combatant& c) { c.AuraIndex = -7; }, line22,
       "COMBATANT_INFO has 34 fields, layout \"retail-v22\" indexes field -7"},
      {[](layout::Combatant& c) { c.BorrowIndex = -1; }, line22,
       "COMBATANT_INFO has 34 fields, layout \"retail-v22\" indexes field -1"},
      {[](layout::Combatant& c) { c.StatIndex["agility"] = 40; }, line22,
       "COMBATANT_INFO has 34 fields, layout \"retail-v22\" reads agility from field 40"},
      {[](layout::Combatant& c) { c.StatIndex["agility"] = 0; }, line22,
       "COMBATANT_INFO has 34 fields, layout \"retail-v22\" reads agility from field 0"},
      {[](layout::Combatant& c) {
         // Params and line agree on 5 fields, so only the index check can catch this. The PvP
         // group at 27 is out of range as well, but the spec index is the one reported.
         c.Params = 5;
         c.SpecIndex = 9;
       },
       Join(kStamp22, {"COMBATANT_INFO,Player-1-0A,1,2,3"}),
       "COMBATANT_INFO has 5 fields, layout \"retail-v22\" indexes field 9"},
      {[](layout::Combatant& c) {
         // Each index set here is in range for two fields. What fails is the faction, which is
         // read from field 2 whatever the layout says, so that read needs its own length check.
         c = layout::Combatant{.Present = true, .Params = 2, .SpecIndex = 1, .TalentIndex = 1,
                               .PvPTalentIndex = 1, .GearIndex = 1, .AuraIndex = 1};
       },
       Join(kStamp22, {"COMBATANT_INFO,Player-1-0A"}),
       "COMBATANT_INFO has 2 fields, layout \"retail-v22\" indexes field 2"},
  };
  for (const F& c : cases) {
    layout::Layout lay = layout::RetailV22();
    c.change(lay.Combatant);
    // Lets the lengths used above pass the general width check. Without this the short and long
    // lines would fail there, with a different message, and never reach the combatant checks.
    lay.Specials["COMBATANT_INFO"].Widths = {2, 5, 34, 35};
    Event e = decodeOne(lay, c.line);
    EXPECT_EQ(e.Kind, Kind::kParseError);
    EXPECT_EQ(e.Error, c.error);
    EXPECT_EQ(e.Raw, c.line);
    // A failed line must not leave a half-filled combatant behind.
    EXPECT_FALSE(e.Combatant);
  }

  // A layout that lists the name but reads no combatant info.
  layout::Layout off = layout::RetailV22();
  // The width check still accepts the line, yet the result is unknown and not a parse error,
  // because the layout claims nothing that could be wrong.
  off.Combatant.Present = false;
  Event e = decodeOne(off, line22);
  EXPECT_EQ(e.Kind, Kind::kUnknown);
  EXPECT_EQ(e.Raw, line22);
  // A layout without the name at all.
  e = decodeOne(layout::ClassicWiki(), Join(kStamp16, {kCombatant16}));
  EXPECT_EQ(e.Kind, Kind::kUnknown);
}

TEST(Special, BracketedLists) {
  // Nested groups are flattened in order down to five brackets deep; the 7 in the first case sits
  // in a sixth and is dropped. Elements that are nil, empty or not a number vanish without leaving
  // a 0. A bare 7 without brackets is read as a list of one.
  const std::vector<std::pair<std::string, std::vector<int64_t>>> ints = {
      {"[(1,2),(3,(4,(5,(6,(7)))))]", {1, 2, 3, 4, 5, 6}},
      {"[]", {}},
      {"()", {}},
      {"[nil,5]", {5}},
      {" [ 1 , 2 ] ", {1, 2}},
      {"[a,0x10,[],(,)]", {16}},
      {"7", {7}},
      {"", {}},
  };
  for (const auto& [text, want] : ints) EXPECT_EQ(internal::intList(text), want) << text;

  // An item needs at least an ID and a level, so a lone 17 yields nothing. Missing groups after
  // those two are left empty, and elements after the gems, like (99), are ignored.
  EXPECT_EQ(internal::gearList("[(17)]"), std::vector<Item>{});
  EXPECT_EQ(internal::gearList("[(17,71)]"), (std::vector<Item>{{17, 71, {}, {}, {}}}));
  EXPECT_EQ(internal::gearList("[(17,71,(1),(2,3),(4),(99))]"), (std::vector<Item>{{17, 71, {1}, {2, 3}, {4}}}));
  EXPECT_EQ(internal::gearList("[]"), std::vector<Item>{});

  // The last source has no spell after it, so it is dropped.
  EXPECT_EQ(internal::auraList("[Player-1,123,Player-2]"), (std::vector<Aura>{{"Player-1", 123}}));
  EXPECT_EQ(internal::auraList("[]"), std::vector<Aura>{});
  EXPECT_EQ(internal::auraList("[Player-1,123,Player-2,456,Player-3,789]"),
            (std::vector<Aura>{{"Player-1", 123}, {"Player-2", 456}, {"Player-3", 789}}));
  // Six elements, just like the list of three pairs above, so the length cannot tell pairs from
  // triples. Here the third element is a count, there it is the next source.
  EXPECT_EQ(internal::auraList("[Player-1,123,1,Player-2,456,2]"),
            (std::vector<Aura>{{"Player-1", 123}, {"Player-2", 456}}));

  // The mean item level sums wide.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Twice kMax is 2^64 - 2, which a signed 64-bit sum cannot hold, although the mean fits again.
  EXPECT_EQ(internal::meanItemLevel({{1, kMax, {}, {}, {}}, {2, kMax, {}, {}, {}}}), kMax);
  // The item with ID 0 and the one with level 0 are skipped, which leaves (300 + 301 + 301) / 3 =
  // 300.67, cut to 300. Counting the 400 would give 325.
  EXPECT_EQ(internal::meanItemLevel({{0, 400, {}, {}, {}}, {1, 0, {}, {}, {}}, {2, 300, {}, {}, {}},
                                     {3, 301, {}, {}, {}}, {4, 301, {}, {}, {}}}),
            300);
  // With no items to count the result is 0, without a division by zero.
  EXPECT_EQ(internal::meanItemLevel({}), 0);
}


// Every prefix of every kind of line, under every layout (and one with wild combatant indexes), decodes
// to an event without reading outside the line; failures carry their line and a message.
TEST(Special, TruncatedLinesAreSafe) {
  std::vector<layout::Layout> layouts = {layout::RetailV22(), layout::RetailV16(), layout::ClassicWiki(),
                                         advancedOff()};
  layout::Layout wild = layout::RetailV22();
  // The indexes all fit a line of six fields but point at the wrong ones. The six-field prefix of
  // the combatant line therefore passes the range checks, and the list readers are handed a GUID
  // and plain numbers.
  wild.Combatant = layout::Combatant{.Present = true, .Params = 6, .SpecIndex = 5, .TalentIndex = 4,
                                     .PvPTalentIndex = 3, .BorrowIndex = 5, .GearIndex = 2, .AuraIndex = 1,
                                     .StatIndex = {{"crit", 5}}, .TalentsAreSpellIDs = true};
  // Longer than what follows the units in the lines below: the environmental line has 39 fields,
  // while 9 + 40 would already be 49. The advanced block must be found too short, not read past
  // the end.
  wild.Advanced = 40;
  for (auto& [name, sp] : wild.Specials) {
    // Accepts every prefix length, as the longest line below has 42 fields. With the width check
    // out of the way, the decoder's own length checks have to hold.
    for (int n = 1; n <= 45; ++n) sp.Widths.push_back(n);
  }
  layouts.push_back(wild);
  const std::vector<std::string> lines = {
      Join("", {"SPELL_DAMAGE", kUnits, kSpell, kAdv19, kDmg10, "ST"}),
      Join("", {"SPELL_ABSORBED_SUPPORT", kUnits, kSpell, kShield, "500", "600", "1", "Player-4-0D"}),
      Join("", {"SPELL_HEAL_ABSORBED", kUnits, kSpell, kShield, "777", "900"}),
      Join("", {"ENVIRONMENTAL_DAMAGE", kUnits, kAdv19, "Lava", kDmg10}),
      Join("", {kCombatant22}),
      Join("", {"ENCHANT_APPLIED", kUnits, "\"Sharpened\"", "2863", "\"Blade\""}),
      Join("", {"CHALLENGE_MODE_START", "\"Pit\"", "658", "556", "10", "[1]"}),
      Join("", {"WORLD_MARKER_PLACED", "2569", "3", "1", "2"}),
  };
  for (const std::string& full : lines) {
    const lexer::Line parsed = lexer::ParseLine(full);
    const std::vector<std::string_view>& fields = parsed.Params;
    // Cuts at field boundaries, from the event name alone up to the full line. A bracketed group
    // is one field and is never split.
    for (size_t k = 1; k <= fields.size(); ++k) {
      std::string text;
      for (size_t i = 0; i < k; ++i) {
        if (i > 0) text += ',';
        text += fields[i];
      }
      for (const layout::Layout& lay : layouts) {
        Event e = decodeOne(lay, text);
        // Other kinds are accepted as they are, since a prefix may be valid or unknown under a
        // given layout. Only a parse error has to explain itself and carry the exact text.
        if (e.Kind == Kind::kParseError) {
          EXPECT_FALSE(e.Error.empty()) << text;
          EXPECT_EQ(e.Raw, text);
        }
      }
    }
  }
}

}  // namespace
}  // namespace logs::engine::event
