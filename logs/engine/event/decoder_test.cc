/*
 * Drives the log event decoder and the container of kept events with hand-built lines, and checks
 * the events that come out. Most tests follow one path: field groups are joined behind a stamp,
 * the lexer splits the text into a line, and a decoder set up with a layout turns that line into
 * an event. The table tests take a new decoder per line, so their rows are independent. The clock,
 * header and stamp tests feed many lines to one decoder on purpose, since its clock, counters and
 * layout carry over from line to line and the order of the calls is part of what is tested. Number
 * readings are checked directly on the internal helpers.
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

// Turns the layout name of a table row into a layout. An unknown name records a test failure and
// returns a default-built layout, so the remaining rows still run.
layout::Layout layoutNamed(std::string_view name) {
  if (name == "retail-v22") return layout::RetailV22();
  if (name == "retail-v16") return layout::RetailV16();
  if (name == "classic-wiki") return layout::ClassicWiki();
  if (name == "retail-v22-off") {
    // The variant without advanced logging has no builder of its own here, so it is looked up the
    // way a log header would select it: version 22, project 1, advanced flag off.
    layout::Header h;
    h.Version = 22;
    h.ProjectID = 1;
    h.Advanced = false;
    // The result is dereferenced unchecked, so the lookup has to know this header; a change to the
    // known versions or projects must keep this combination.
    return *layout::Lookup(h);
  }
  ADD_FAILURE() << "no layout " << name;
  return {};
}

// Builds a new decoder per call, so the clock starts at the 2024 base and nothing remembered from
// an earlier line can affect the result. The 7 and 3 are arbitrary but distinct, which lets
// StandardEvents notice an offset and a line number that are swapped or dropped.
Event decodeOne(const layout::Layout& lay, const std::string& text) {
  Decoder d(lay, testing::Base2024());
  lexer::Line line = lexer::ParseLine(text, 7, 3);
  return d.Decode(line);
}

// One table row: a layout name, the full line, and the fields to compare as name and text pairs.
// Rows list just the fields they care about. In the expected texts "-" marks an optional number or
// flag that was not set, which differs from "0" or "false"; an absent text is "".
struct Case {
  std::string layout;
  std::string line;
  std::vector<std::pair<std::string, std::string>> want;
};

// The stamp has to suit the layout of the row: the retail-v22 one carries a zone and four fraction
// digits, while the retail-v16 one has no year and takes it from the decoder's clock.
std::string v22(std::initializer_list<std::string_view> parts) { return Join(kStamp22, parts); }
std::string v16(std::initializer_list<std::string_view> parts) { return Join(kStamp16, parts); }

// Ten fields, whose order the first row of StandardEvents spells out: amount 1000, base amount
// 900, overkill -1, school 4, and so on. The amounts differ so that a reading shifted by one field
// shows up.
const std::string kDmg10 = "1000,900,-1,4,0,0,0,nil,nil,nil";  // with a base amount
// Nine fields: overkill follows the amount directly, so reading this with the ten-field order
// would take -1 as the base amount.
const std::string kDmg9 = "1000,-1,1,0,0,0,nil,nil,nil";       // without one

// `n` fields of "0", comma-joined.
std::string zeros(int n) {
  // Used to pad a line to an exact field count. zeros(3) gives "0,0,0": the comma goes before each
  // field except the first, so n fields hold n - 1 commas.
  std::string out;
  for (int i = 0; i < n; ++i) out += i == 0 ? "0" : ",0";
  return out;
}

// Runs one row per event name or suffix shape. Field counts include the event name: a SPELL_DAMAGE
// line has 1 name, 8 unit fields, 3 spell fields, 19 advanced fields and 10 damage fields, which
// is 41, and the trailing tag makes the 42 that retail-v22 allows. Padding with zeros(22) or
// zeros(23) instead of the tag gives 63 and 64.
TEST(Decoder, StandardEvents) {
  // Two groups of rows rest on less obvious rules. An unknown name still gets its units if the
  // line has room for them: SOMETHING_NEW with seven fields after it leaves the source empty, with
  // eight it fills source and destination. In "DODGE,AOE" both fields are needed by the suffix
  // itself, so AOE is read as the off-hand flag, and any text other than empty, "nil" or "0" reads
  // as true.
  const std::vector<Case> cases = {
      // Damage family, retail-v22: 19-field block, base amount, trailing scope tag or off-hand.
      {"retail-v22", v22({"SPELL_DAMAGE", kUnits, kSpell, kAdv19, kDmg10, "ST"}),
       {{"Kind", "damage"}, {"Amount", "1000"}, {"BaseAmount", "900"}, {"Overkill", "-1"}, {"School", "4"},
        {"Resisted", "0"}, {"Absorbed", "0"}, {"Critical", "false"}, {"Crushing", "false"}, {"OffHand", "-"},
        {"Scope", "ST"}, {"Spell.ID", "133"}, {"Spell.Name", "Fireball"}, {"Spell.School", "4"},
        {"Source.GUID", "Player-1-0A"}, {"Source.Name", "Src-Realm"}, {"Source.Flags", "1300"},
        {"Dest.Name", "Dummy"}, {"Dest.Flags", "2632"}, {"Dest.Raid", "2147483648"}, {"Adv.OK", "true"},
        {"Adv.InfoGUID", "Player-1-0A"}, {"Adv.MaxHP", "200"}, {"Adv.Versatility", "4"}, {"Adv.Unknown8", "5"},
        {"Adv.Absorb", "6"}, {"Adv.PowerCost", "7"}, {"Adv.PositionX", "1.5"}, {"Adv.PositionY", "2.5"},
        {"Adv.UIMapID", "184"}, {"Adv.Facing", "3.25"}, {"Adv.Level", "70"},
        {"Time", "2024-04-21T21:15:47.1234-04:00"}, {"Raw", ""}, {"Error", ""}}},
      {"retail-v22", v22({"SPELL_DAMAGE", kUnits, kSpell, kAdv19, kDmg10, "1"}),
       {{"Kind", "damage"}, {"OffHand", "true"}, {"Scope", ""}}},
      {"retail-v22", v22({"SPELL_PERIODIC_DAMAGE", kUnits, kSpell, kAdv19, kDmg10, "AOE"}),
       {{"Kind", "damage"}, {"Scope", "AOE"}, {"OffHand", "-"}}},
      {"retail-v22", v22({"SPELL_DAMAGE", kUnits, kSpell, kAdv19, kDmg10}),
       {{"Kind", "parse_error"}, {"Error", "SPELL_DAMAGE has 41 fields, layout \"retail-v22\" allows [42]"},
        {"Raw", v22({"SPELL_DAMAGE", kUnits, kSpell, kAdv19, kDmg10})}}},
      // Counts on both sides of 64 fields.
      {"retail-v22", v22({"SPELL_DAMAGE", kUnits, kSpell, kAdv19, kDmg10, zeros(22)}),
       {{"Kind", "parse_error"}, {"Error", "SPELL_DAMAGE has 63 fields, layout \"retail-v22\" allows [42]"}}},
      {"retail-v22", v22({"SPELL_DAMAGE", kUnits, kSpell, kAdv19, kDmg10, zeros(23)}),
       {{"Kind", "parse_error"}, {"Error", "SPELL_DAMAGE has 64 fields, layout \"retail-v22\" allows [42]"}}},
      {"retail-v22", v22({"SPELL_DAMAGE", kUnits, kSpell, kAdv19, kDmg10, zeros(200)}),
       {{"Kind", "parse_error"}, {"Error", "SPELL_DAMAGE has 241 fields, layout \"retail-v22\" allows [42]"}}},
      {"retail-v22", v22({"SWING_DAMAGE", kUnits, kAdv19, kDmg10}),
       {{"Kind", "damage"}, {"Spell.ID", "0"}, {"Spell.Name", ""}, {"Amount", "1000"}, {"Adv.Level", "70"}}},
      {"retail-v22", v22({"SWING_DAMAGE_LANDED", kUnits, kAdv19, kDmg10}),
       {{"Kind", "damage_landed"}, {"Amount", "1000"}}},
      {"retail-v22", v22({"DAMAGE_SPLIT", kUnits, kSpell, kAdv19, kDmg10, "1"}),
       {{"Kind", "damage_split"}, {"Amount", "1000"}, {"OffHand", "true"}}},
      {"retail-v22", v22({"DAMAGE_SHIELD", kUnits, kSpell, kAdv19, kDmg10, "ST"}),
       {{"Kind", "damage"}, {"Scope", "ST"}}},
      {"retail-v22", v22({"SPELL_DAMAGE_SUPPORT", kUnits, kSpell, kAdv19, kDmg10, "Player-2-0B"}),
       {{"Kind", "damage"}, {"Supporter", "Player-2-0B"}, {"Amount", "1000"}, {"Crushing", "false"},
        {"OffHand", "-"}, {"Scope", ""}}},
      // Heal family.
      {"retail-v22", v22({"SPELL_HEAL", kUnits, kSpell, kAdv19, "5000,4000,1000,0,1"}),
       {{"Kind", "heal"}, {"Total", "5000"}, {"Amount", "4000"}, {"Overheal", "1000"}, {"Absorbed", "0"},
        {"Critical", "true"}}},
      {"retail-v22", v22({"SPELL_PERIODIC_HEAL_SUPPORT", kUnits, kSpell, kAdv19, "5000,4000,1000,0,nil,Player-2-0B"}),
       {{"Kind", "heal"}, {"Supporter", "Player-2-0B"}, {"Amount", "4000"}, {"Critical", "false"}}},
      // Missed, by suffix field count.
      {"retail-v22", v22({"SPELL_MISSED", kUnits, kSpell, "ABSORB,nil,500,600,nil,AOE"}),
       {{"Kind", "missed"}, {"MissType", "ABSORB"}, {"OffHand", "false"}, {"Amount", "500"},
        {"BaseAmount", "600"}, {"Critical", "false"}, {"Scope", "AOE"}}},
      {"retail-v22", v22({"SPELL_MISSED", kUnits, kSpell, "ABSORB,nil,1234"}),
       {{"Kind", "missed"}, {"Amount", "1234"}, {"BaseAmount", "-"}, {"Critical", "-"}}},
      {"retail-v22", v22({"SPELL_MISSED", kUnits, kSpell, "ABSORB,nil,1234,1"}),
       {{"Kind", "missed"}, {"Amount", "1234"}, {"Critical", "true"}, {"Scope", ""}}},
      {"retail-v22", v22({"SWING_MISSED", kUnits, "MISS,1"}),
       {{"Kind", "missed"}, {"MissType", "MISS"}, {"OffHand", "true"}, {"Amount", "-"}}},
      // A tagged suffix that leaves only the fields it reads takes no tag.
      {"retail-v22", v22({"SWING_MISSED", kUnits, "DODGE,AOE"}),
       {{"Kind", "missed"}, {"Scope", ""}, {"OffHand", "true"}}},
      // Energize family.
      {"retail-v22", v22({"SPELL_ENERGIZE", kUnits, kSpell, kAdv19, "25,5,0,100"}),
       {{"Kind", "energize"}, {"Amount", "25"}, {"OverEnergize", "5"}, {"PowerType", "0"}, {"MaxPower", "100"}}},
      {"retail-v22", v22({"SPELL_PERIODIC_LEECH", kUnits, kSpell, kAdv19, "25,0,0,100"}), {{"Kind", "energize"}}},
      {"retail-v22", v22({"SPELL_DRAIN", kUnits, kSpell, kAdv19, "25,0,0,100"}), {{"Kind", "energize"}}},
      // Auras.
      {"retail-v22", v22({"SPELL_AURA_APPLIED", kUnits, kSpell, "BUFF"}),
       {{"Kind", "aura_applied"}, {"AuraType", "BUFF"}, {"Absorbed", "-"}}},
      {"retail-v22", v22({"SPELL_AURA_APPLIED", kUnits, kSpell, "BUFF,5000"}),
       {{"Kind", "aura_applied"}, {"Absorbed", "5000"}}},
      {"retail-v22", v22({"SPELL_AURA_REMOVED", kUnits, kSpell, "BUFF,5000,1"}),
       {{"Kind", "aura_removed"}, {"Absorbed", "5000"}}},
      {"retail-v22", v22({"SPELL_AURA_REFRESH", kUnits, kSpell, "DEBUFF"}), {{"Kind", "aura_refresh"}}},
      {"retail-v22", v22({"SPELL_AURA_BROKEN", kUnits, kSpell, "DEBUFF"}), {{"Kind", "aura_broken"}}},
      {"retail-v22", v22({"SPELL_AURA_APPLIED_DOSE", kUnits, kSpell, "BUFF,3"}),
       {{"Kind", "aura_dose"}, {"AuraType", "BUFF"}, {"Stacks", "3"}}},
      {"retail-v22", v22({"SPELL_AURA_REMOVED_DOSE", kUnits, kSpell, "BUFF,2"}),
       {{"Kind", "aura_dose"}, {"Stacks", "2"}}},
      {"retail-v22", v22({"SPELL_AURA_BROKEN_SPELL", kUnits, kSpell, "2098,\"Eviscerate\",1,DEBUFF"}),
       {{"Kind", "aura_broken"}, {"ExtraSpell.ID", "2098"}, {"ExtraSpell.Name", "Eviscerate"},
        {"ExtraSpell.School", "1"}, {"AuraType", "DEBUFF"}, {"Absorbed", "-"}}},
      // Casts.
      {"retail-v22", v22({"SPELL_CAST_START", kUnits, kSpell}), {{"Kind", "cast_start"}, {"Adv.OK", "false"}}},
      {"retail-v22", v22({"SPELL_CAST_SUCCESS", kUnits, kSpell, kAdv19}),
       {{"Kind", "cast_success"}, {"Adv.OK", "true"}, {"Adv.CurrentPower", "50"}}},
      {"retail-v22", v22({"SPELL_CAST_FAILED", kUnits, kSpell, "\"Not yet recovered\""}),
       {{"Kind", "cast_failed"}, {"FailedType", "Not yet recovered"}}},
      // Interrupts and dispels.
      {"retail-v22", v22({"SPELL_INTERRUPT", kUnits, kSpell, "116,\"Frostbolt\",16"}),
       {{"Kind", "interrupt"}, {"ExtraSpell.ID", "116"}, {"ExtraSpell.Name", "Frostbolt"}}},
      {"retail-v22", v22({"SPELL_DISPEL", kUnits, kSpell, "17,\"Power Word: Shield\",2,BUFF"}),
       {{"Kind", "dispel"}, {"ExtraSpell.ID", "17"}, {"AuraType", "BUFF"}}},
      {"retail-v22", v22({"SPELL_STOLEN", kUnits, kSpell, "17,\"Power Word: Shield\",2,BUFF"}),
       {{"Kind", "dispel"}, {"Name", "SPELL_STOLEN"}, {"AuraType", "BUFF"}}},
      {"retail-v22", v22({"SPELL_DISPEL_FAILED", kUnits, kSpell, "17,\"Power Word: Shield\",2"}),
       {{"Kind", "dispel"}, {"AuraType", ""}, {"ExtraSpell.ID", "17"}}},
      // Suffixes without fields of their own, or with one.
      {"retail-v22", v22({"SPELL_SUMMON", kUnits, kSpell}), {{"Kind", "summon"}}},
      {"retail-v22", v22({"SPELL_CREATE", kUnits, kSpell}), {{"Kind", "create"}}},
      {"retail-v22", v22({"SPELL_RESURRECT", kUnits, kSpell}), {{"Kind", "resurrect"}}},
      {"retail-v22", v22({"SPELL_INSTAKILL", kUnits, kSpell, "-1"}), {{"Kind", "instakill"}}},
      {"retail-v22", v22({"SPELL_EXTRA_ATTACKS", kUnits, kSpell, "2"}), {{"Kind", "extra_attacks"}, {"Amount", "2"}}},
      {"retail-v22", v22({"SPELL_DURABILITY_DAMAGE", kUnits, kSpell}), {{"Kind", "durability"}}},
      {"retail-v22", v22({"SPELL_EMPOWER_START", kUnits, kSpell}), {{"Kind", "empower_start"}}},
      {"retail-v22", v22({"SPELL_EMPOWER_END", kUnits, kSpell, "3"}), {{"Kind", "empower_end"}, {"Stacks", "3"}}},
      {"retail-v22", v22({"SPELL_EMPOWER_INTERRUPT", kUnits, kSpell, "2"}), {{"Kind", "empower_end"}, {"Stacks", "2"}}},
      // Names the decoder does not read.
      {"retail-v22", v22({"SPELL_FOO", kUnits, kSpell}),
       {{"Kind", "unknown"}, {"Source.GUID", "Player-1-0A"}, {"Spell.ID", "0"},
        {"Raw", v22({"SPELL_FOO", kUnits, kSpell})}}},
      {"retail-v22", v22({"SOMETHING_NEW", "a", "b", "c", "d", "e", "f", "g"}),
       {{"Kind", "unknown"}, {"Source.GUID", ""}}},
      {"retail-v22", v22({"SOMETHING_NEW", "a", "b", "c", "d", "e", "f", "g", "h"}),
       {{"Kind", "unknown"}, {"Source.GUID", "a"}, {"Dest.GUID", "e"}}},
      {"retail-v16", v16({"SPELL_EMPOWER_START", kUnits, kSpell}), {{"Kind", "unknown"}, {"Dest.Name", "Dummy"}}},
      // retail-v16: 17-field block, base amount, heal with its healed-to-HP field.
      {"retail-v16", v16({"SWING_DAMAGE", kUnits, kAdv17, "1000,900,-1,1,0,0,0,1,nil,nil"}),
       {{"Kind", "damage"}, {"Amount", "1000"}, {"BaseAmount", "900"}, {"Critical", "true"}, {"Adv.OK", "true"},
        {"Adv.Versatility", "0"}, {"Adv.Unknown8", "0"}, {"Adv.Absorb", "6"}, {"Adv.PowerType", "0"},
        {"Adv.CurrentPower", "50"}, {"Adv.PowerCost", "7"}, {"Adv.PositionX", "1.5"}, {"Adv.UIMapID", "184"},
        {"Adv.Facing", "3.25"}, {"Adv.Level", "70"}, {"Time", "2024-04-21T21:15:47.123Z"}}},
      {"retail-v16", v16({"SPELL_HEAL", kUnits, kSpell, kAdv17, "5000,4000,1000,0,nil"}),
       {{"Kind", "heal"}, {"Total", "5000"}, {"Amount", "4000"}, {"Overheal", "1000"}}},
      {"retail-v16", v16({"SPELL_DAMAGE", kUnits, kSpell, kAdv17, kDmg10}), {{"Kind", "damage"}, {"Scope", ""}}},
      // classic-wiki: nine damage fields, optional off-hand, four heal fields.
      {"classic-wiki", v16({"SPELL_DAMAGE", kUnits, kSpell, kAdv17, kDmg9}),
       {{"Kind", "damage"}, {"Amount", "1000"}, {"BaseAmount", "-"}, {"Overkill", "-1"}, {"OffHand", "-"}}},
      {"classic-wiki", v16({"SPELL_DAMAGE", kUnits, kSpell, kAdv17, kDmg9, "1"}),
       {{"Kind", "damage"}, {"OffHand", "true"}}},
      {"classic-wiki", v16({"SPELL_HEAL", kUnits, kSpell, kAdv17, "4000,1000,0,nil"}),
       {{"Kind", "heal"}, {"Total", "-"}, {"Amount", "4000"}, {"Overheal", "1000"}}},
      // Advanced logging off: suffix fields follow the prefix directly.
      {"retail-v22-off", v22({"SPELL_CAST_SUCCESS", kUnits, kSpell}), {{"Kind", "cast_success"}, {"Adv.OK", "false"}}},
      {"retail-v22-off", v22({"SPELL_HEAL", kUnits, kSpell, "5000,4000,1000,0,1"}),
       {{"Kind", "heal"}, {"Total", "5000"}, {"Amount", "4000"}}},
      {"retail-v22-off", v22({"SWING_DAMAGE", kUnits, kDmg10}), {{"Kind", "damage"}, {"Amount", "1000"}}},
      // Field readings through a line: hex flags, an empty hex, -1 as flags, "nil" names.
      {"retail-v22", v22({"SPELL_CAST_START", "Player-1-0A,nil,0x,-1,Creature-0-1,\"X\",0X514,0x0", kSpell}),
       {{"Kind", "cast_start"}, {"Source.Name", ""}, {"Source.Flags", "0"}, {"Source.Raid", "4294967295"},
        {"Dest.Flags", "1300"}}},
  };
  // Rows share no state, so they can be added, removed or reordered freely.
  for (const Case& c : cases) {
    // Adds the log line to each failure message inside this scope; without it a failure would not
    // tell which row it came from.
    SCOPED_TRACE(c.line);
    Event e = decodeOne(layoutNamed(c.layout), c.line);
    // These are the offset and line number that decodeOne gave to the lexer, and they must reach
    // the event whether or not the line could be decoded.
    EXPECT_EQ(e.Offset, 7);
    EXPECT_EQ(e.Line, 3);
    testing::ExpectFields(e, c.want);
  }
}

// Layouts restored from a saved state may say anything; the decoder must neither crash nor read out of
// range, and must report what does not fit.
TEST(Decoder, OddLayouts) {
  // Here the layout knows a suffix for which the decoder has no kind. The event is unknown but its
  // spell is still read (133), unlike SPELL_FOO in StandardEvents, whose suffix the layout does
  // not know and whose spell ID stays 0.
  layout::Layout wibble = layout::RetailV22();
  wibble.Suffixes["_WIBBLE"] = layout::Suffix{.Params = 1};
  // Rebuilt after the suffix table was edited, so that the cached widths take in the new entry.
  wibble.BuildWidthCache();
  Event e = decodeOne(wibble, v22({"SPELL_WIBBLE", kUnits, kSpell, "x"}));
  testing::ExpectFields(e, {{"Kind", "unknown"}, {"Spell.ID", "133"}, {"Source.GUID", "Player-1-0A"},
                            {"Raw", v22({"SPELL_WIBBLE", kUnits, kSpell, "x"})}});

  layout::Layout narrow = layout::RetailV22();
  // The override makes 20 the accepted width for SPELL_DAMAGE, so the plain field count check
  // passes and the later check on what is left for the suffix has to catch the line.
  narrow.WidthOverrides["SPELL_DAMAGE"] = {20};
  narrow.BuildWidthCache();
  // 1 name + 8 units + 3 spell fields + 8 numbers = 20 fields, exactly the overridden width.
  std::string line = v22({"SPELL_DAMAGE", kUnits, kSpell, "1,2,3,4,5,6,7,8"});
  e = decodeOne(narrow, line);
  // The -11 is 20 fields minus the 31 taken by name, units, spell and the 19 advanced fields. The
  // empty source GUID shows that the failed event carries no partly read units.
  testing::ExpectFields(
      e, {{"Kind", "parse_error"},
          {"Error", "SPELL_DAMAGE has 20 fields, layout \"retail-v22\" leaves -11 for a _DAMAGE that reads 10"},
          {"Raw", line}, {"Source.GUID", ""}});

  // A prefix of an unusual size: the suffix begins right after the units.
  layout::Layout odd = layout::ClassicWiki();
  // Drops the advanced block, which leaves name, units, prefix and suffix to make up the width.
  odd.Advanced = 0;
  // A prefix of two fields, neither none as for SWING nor three as for SPELL.
  odd.Prefixes["ODD"] = 2;
  e = decodeOne(odd, v16({"ODD_CAST_FAILED", kUnits, "a", "b"}));
  // This line has 1 + 8 + 2 = 11 fields: the prefix takes up both trailing fields in the count,
  // and none is left for the failure text.
  testing::ExpectFields(e, {{"Kind", "parse_error"}});
  e = decodeOne(odd, v16({"ODD_EXTRA_ATTACKS", kUnits, "4", "b", "c"}));
  // With 1 + 8 + 3 = 12 fields the count fits two prefix fields and one suffix field. The amount
  // is nevertheless 4, the first field after the units, and not the last one.
  testing::ExpectFields(e, {{"Kind", "extra_attacks"}, {"Amount", "4"}});
}

// Checks the helpers that turn field text into values. They differ in how they treat text that
// cannot be read: optInt and boolOf can answer "not set", while floatOf has no such state and
// gives 0.
TEST(Decoder, NumberReadings) {
  // A field text and its expected reading. An empty OptInt means not set, and {0, true} means a
  // zero that was really there.
  struct N {
    std::string text;
    OptInt want;
  };
  // The two ends of the 64-bit range have to be read exactly, which a detour through double could
  // not do for the largest value.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Rules behind the rows: fractions are cut toward zero, so -12.9 gives -12 and not -13. Hex is
  // judged by value and not by digit count, so 17 digits with leading zeros pass while 2^64 does
  // not, and sixteen F digits wrap to -1. Values out of range are not set rather than clamped, as
  // 9223372036854775808 shows, but 1e-400 is too small rather than too large and reads as 0.
  // Spaces around a number make it unreadable.
  const std::vector<N> cases = {
      {"", {}},
      {"nil", {}},
      {"0x514", {1300, true}},
      {"0X1f", {31, true}},
      {"0x", {}},
      {"0x1G", {}},
      {"0xFFFFFFFFFFFFFFFF", {-1, true}},
      {"0x00000000000000001", {1, true}},
      {"0x10000000000000000", {}},
      {"-1", {-1, true}},
      {"+5", {5, true}},
      {"-0", {0, true}},
      {"12.9", {12, true}},
      {"-12.9", {-12, true}},
      {"0.5", {0, true}},
      {"1e18", {1000000000000000000, true}},
      {"1e400", {}},
      {"-1e400", {}},
      {"1e-400", {0, true}},
      {"9223372036854775807", {kMax, true}},
      {"-9223372036854775808", {kMin, true}},
      {"9223372036854775808", {}},
      {"-1e19", {}},
      {"nan", {}},
      {"inf", {}},
      {"-Infinity", {}},
      {"abc", {}},
      {" 5", {}},
      {"5 ", {}},
      {"+-5", {}},
      {"-", {}},
  };
  // The text is appended to the message because the compared values alone do not say which row
  // failed.
  for (const N& c : cases) {
    EXPECT_EQ(internal::optInt(c.text), c.want) << c.text;
  }

  // Overflow, "nan" and infinities come out as 0 like plain garbage, so a position or facing read
  // this way is always a finite number.
  const std::vector<std::pair<std::string, double>> floats = {
      {"1.5", 1.5}, {"-693.75", -693.75}, {"+2.5", 2.5}, {"", 0},  {"nil", 0}, {"abc", 0},
      {"1e400", 0}, {"nan", 0},           {"-inf", 0},   {"7", 7}, {"1e-400", 0},
  };
  for (const auto& [text, want] : floats) EXPECT_EQ(internal::floatOf(text), want) << text;

  // Empty and "nil" differ here: empty is not set, "nil" is a definite false. The single character
  // "0" is false too, but the text is not parsed as a number or a word, so "00" and even "false"
  // are true.
  const std::vector<std::pair<std::string, OptBool>> bools = {
      {"", {}}, {"nil", {false, true}}, {"0", {false, true}}, {"1", {true, true}},
      {"00", {true, true}}, {"false", {true, true}},
  };
  for (const auto& [text, want] : bools) EXPECT_EQ(internal::boolOf(text), want) << text;

  // Flags are 32 bits wide: -1 keeps its low 32 bits, all ones, which is 4294967295. This is the
  // same value that StandardEvents expects for a raid field of -1.
  EXPECT_EQ(internal::hex32("-1"), 4294967295u);
  // A 33-bit value whose low 32 bits are all ones, so the extra top bit is gone from the result.
  EXPECT_EQ(internal::hex32("0x1FFFFFFFF"), 4294967295u);
}

// The clock: which lines move it, what counts as a jump or a roll-over.
TEST(Decoder, Clock) {
  // The steps below build on one another through the one decoder: each expected time, jump count
  // and roll-over count depends on the lines before it, so a step cannot be moved or removed
  // alone.
  const auto base = testing::Base2024();
  Decoder d(layout::RetailV16(), base);
  // Captures the decoder by reference; a copy would lose the clock between calls.
  auto decode = [&](const std::string& text) { return d.Decode(lexer::ParseLine(text)); };
  auto cast = [](std::string_view stamp) { return Join(stamp, {"SPELL_CAST_START", kUnits, kSpell}); };

  // No stamp: the base time, nothing seen.
  Event e = decode(Join("", {"SPELL_CAST_START", kUnits, kSpell}));
  EXPECT_EQ(e.Time, base);
  // Taking the base time for an unstamped line does not count as having seen a stamp, so the next
  // stamp is still treated as the first.
  EXPECT_FALSE(d.Seen());

  // The first stamp, before the base: no jump.
  e = decode(cast("3/30 10:00:00"));
  // The stamp has no year; 2024 comes from the base time.
  EXPECT_EQ(e.Time.RFC3339(), "2024-03-30T10:00:00Z");
  EXPECT_TRUE(d.Seen());
  // A jump is counted against an earlier stamp, and until now there was none; the base time is
  // merely a starting point.
  EXPECT_EQ(d.ClockJumps(), 0);

  // An empty line does not look at its stamp.
  e = decode("3/31 10:00:00  ");
  testing::ExpectFields(e, {{"Kind", "parse_error"}, {"Error", "empty line"}, {"Name", ""}});
  // The 3/31 in the text is ignored. The event carries the clock's time, and the clock itself
  // stays on 3/30.
  EXPECT_EQ(e.Time.RFC3339(), "2024-03-30T10:00:00Z");
  EXPECT_EQ(d.Time().RFC3339(), "2024-03-30T10:00:00Z");

  // A stamp that fails leaves the clock; the next line compares with the line before the failure.
  e = decode(cast("3/30/2024 11:00:00"));
  // The retail-v16 dialect has no year in its date, so the three-part date is refused. The error
  // event keeps the whole line in Raw.
  testing::ExpectFields(e, {{"Kind", "parse_error"},
                            {"Error", "layout: timestamp date \"3/30/2024\" does not match the row"},
                            {"Raw", cast("3/30/2024 11:00:00")}});
  EXPECT_EQ(e.Time.RFC3339(), "2024-03-30T10:00:00Z");
  e = decode(cast("3/30 09:00:00"));
  // 09:00 lies before the 10:00 of the last good stamp, so this is the first jump. Going back
  // within the year is a jump and not a roll-over.
  EXPECT_EQ(d.ClockJumps(), 1);
  EXPECT_EQ(e.Time.RFC3339(), "2024-03-30T09:00:00Z");

  // A line without a stamp keeps the last time.
  e = decode(Join("", {"SPELL_CAST_START", kUnits, kSpell}));
  EXPECT_EQ(e.Time.RFC3339(), "2024-03-30T09:00:00Z");

  // Year roll-over.
  d.SetTime(base::Time::FromUnixNanos(1735689599LL * 1'000'000'000LL));  // 2024-12-31T23:59:59Z
  e = decode(cast("1/1 00:00:01"));
  // Read as 1/1/2024 the stamp would lie almost a year back, so the year is raised to 2025. Time
  // then moves forward by two seconds, which is why the roll-over is counted and the jump count
  // stays at 1.
  EXPECT_EQ(e.Time.RFC3339(), "2025-01-01T00:00:01Z");
  EXPECT_EQ(d.Rollovers(), 1);
  EXPECT_EQ(d.ClockJumps(), 1);

  // SetLayout keeps the clock and the counters, and the names are read under the new layout.
  e = decode(cast("1/1 00:00:02"));
  e = d.Decode(lexer::ParseLine(Join("1/1 00:00:03", {"SPELL_EMPOWER_START", kUnits, kSpell})));
  // retail-v16 does not have the empower events, so the same event name is unknown here and known
  // after the switch below.
  EXPECT_EQ(e.Kind, Kind::kUnknown);
  // After this call stamps must follow the new dialect as well, so the next line carries a year.
  d.SetLayout(layout::RetailV22());
  e = d.Decode(lexer::ParseLine(Join("1/1/2025 00:00:04", {"SPELL_EMPOWER_START", kUnits, kSpell})));
  EXPECT_EQ(e.Kind, Kind::kEmpowerStart);
  EXPECT_EQ(d.Rollovers(), 1);
  EXPECT_EQ(d.ClockJumps(), 1);
  EXPECT_EQ(d.Layout().Name, "retail-v22");
}

// A header is read before its stamp, and its stamp in the dialect the header names, so a log that
// restarts in another dialect keeps its header.
TEST(Decoder, HeaderSwitchingDialects) {
  // The two stamps are chosen so that each dialect needs its own reading: this one has a year and
  // four fraction digits, the other neither.
  const std::string v22header =
      "6/11/2026 22:21:11.5382  COMBAT_LOG_VERSION,22,ADVANCED_LOG_ENABLED,1,BUILD_VERSION,12.0.5,PROJECT_ID,1";
  const std::string v16header = "4/22 10:00:00.000  COMBAT_LOG_VERSION,16,ADVANCED_LOG_ENABLED,0,PROJECT_ID,1";

  // Set up with the older layout on purpose: read under it, the header's date with a year would
  // fail.
  Decoder d(layout::RetailV16(), testing::Base2024());
  Event e = d.Decode(lexer::ParseLine(v22header));
  // A header has no fields of its own in the event and reuses others: Amount holds the log
  // version, Total the project ID, Critical the advanced logging flag and ItemName the build
  // version.
  testing::ExpectFields(e, {{"Kind", "header"}, {"Amount", "22"}, {"Total", "1"}, {"Critical", "true"},
                            {"ItemName", "12.0.5"}, {"Time", "2026-06-11T22:21:11.5382Z"}, {"Raw", ""}});
  EXPECT_TRUE(d.Seen());

  // The opposite direction: the stamp lacks a year, so 2024 comes from the base time although the
  // layout in use expects one in the text.
  Decoder back(layout::RetailV22(), testing::Base2024());
  e = back.Decode(lexer::ParseLine(v16header));
  testing::ExpectFields(e, {{"Kind", "header"}, {"Amount", "16"}, {"Critical", "false"}, {"ItemName", ""},
                            {"Time", "2024-04-22T10:00:00Z"}});

  // A header whose stamp does not parse in any dialect is still a header, and keeps the clock.
  e = back.Decode(lexer::ParseLine("garbage stamp  COMBAT_LOG_VERSION,9"));
  // The missing project ID reads as 0, and the time is that of the header before.
  testing::ExpectFields(e, {{"Kind", "header"}, {"Amount", "9"}, {"Total", "0"}, {"Time", "2024-04-22T10:00:00Z"}});

  // A header of no known dialect takes the layout in use for its stamp.
  e = back.Decode(lexer::ParseLine("4/23/2024 10:00:00  COMBAT_LOG_VERSION,20,ADVANCED_LOG_ENABLED,1"));
  // The date has a year, which retail-v16 refuses. It reads here because the version 16 header
  // above did not change the decoder's layout; that takes a call to SetLayout.
  testing::ExpectFields(e, {{"Kind", "header"}, {"Amount", "20"}, {"Time", "2024-04-23T10:00:00Z"}});
}

// Events must own their texts: the line they came from may die, and copies and moves keep them valid.
TEST(Decoder, EventsOutliveTheirLines) {
  Decoder d(layout::RetailV22(), testing::Base2024());
  std::vector<Event> kept;
  // Fifty events make the vector grow several times, so events are also relocated while their
  // lines are already gone.
  for (int i = 0; i < 50; ++i) {
    std::string text = v22({"SPELL_AURA_APPLIED", kUnits, kSpell, "BUFF"});
    lexer::Line line = lexer::ParseLine(text);
    kept.push_back(d.Decode(line));
    // Overwrites the characters at the same length, so the buffer is reused in place. An event
    // that still pointed into the line would show x's below instead of happening to read the old
    // text.
    text.assign(text.size(), 'x');
  }
  std::vector<Event> copies = kept;
  // Destroys the originals, so that a copy sharing their storage without owning it would be left
  // dangling.
  kept.clear();
  kept.shrink_to_fit();
  std::vector<Event> moved = std::move(copies);
  for (const Event& e : moved) {
    EXPECT_EQ(e.Source.Name, "Src-Realm");
    EXPECT_EQ(e.Spell.Name, "Fireball");
    EXPECT_EQ(e.AuraType, "BUFF");
    EXPECT_EQ(e.Name, "SPELL_AURA_APPLIED");
  }
  // A decoder that has already read lines is copied, and the copy must be able to decode on its
  // own.
  Decoder copy = d;
  Event e = copy.Decode(lexer::ParseLine(v22({"SPELL_CAST_START", kUnits, kSpell})));
  EXPECT_EQ(e.Kind, Kind::kCastStart);
}

// Stamps that repeat the last one's date at another clock read as the layout reads them one by one:
// the same times and offsets, jumps and roll-overs, over odd clocks, zones and days that carry over.
TEST(Decoder, StampsOfOneDayReadAsTheLayoutReadsThem) {
  // Within a list the order matters, because a stamp is tested against the one before it. No
  // results are written here; the layout decides them in the loop. The characters '/' and ':'
  // stand directly before '0' and after '9' in ASCII, so they catch a digit check that is off by
  // one.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"retail-v16",
       {"4/21 21:15:47.123", "4/21 21:15:47.5", "4/21 21:15:46.999", "4/21 9:05:00", "4/21 23:59:59.999999999",
        "4/21 24:00:00", "4/21 21:60:00.000", "4/21 21:15:47.1234567891", "4/22 00:00:01.000", "4/22 0:00:01.0",
        "12/31 23:59:59.000", "1/1 00:00:00.500", "1/1 00:00:00.250", "2/29 10:00:00.000", "2/29 10:00:01.000",
        "4/31 10:00:00.000", "4/31 10:00:02.000", "4/21 21:15:47.123 ", "4/21  21:15:47.124",
        // Only the fraction changes (and back, so a stale remembered text would show): digits, a byte
        // that is none, fewer and more digits, nine of them.
        "4/21 21:15:47.123", "4/21 21:15:47.124", "4/21 21:15:47.123", "4/21 21:15:47.124", "4/21 21:15:47.000", "4/21 21:15:47.12a", "4/21 21:15:47.1/3",
        "4/21 21:15:47.999", "4/21 21:15:47.99", "4/21 21:15:47.9999", "4/21 21:15:47.123456789",
        "4/21 21:15:47.000000001", "4/21 21:15:47.00000000:", "4/21 21:15:48.000000001"}},
      {"retail-v22",
       {"4/21/2024 21:15:47.1234-4", "4/21/2024 21:15:48.0000-4", "4/21/2024 21:15:48.0000+2",
        "4/21/2024 21:15:49.0000+2", "4/21/2024 21:15:49.0000", "4/21/2025 21:15:49.0000-4",
        "4/21/2025 21:15:40.0000-4", "12/31/2024 23:59:59.9999-4", "12/31/2024 23:59:58.9999-4",
        // Only the fraction changes, or a byte far from both ends of the text: the year, the zone.
        "12/31/2024 23:59:58.0001-4", "12/31/2025 23:59:58.0002-4", "12/31/2025 23:59:58.0003-5",
        "12/31/2025 23:59:58.0004+5", "12/31/2025 23:59:58.00a4+5"}},
  };
  for (const auto& [name, stamps] : cases) {
    const layout::Layout lay = layoutNamed(name);
    Decoder d(lay, testing::Base2024());
    // These four variables repeat the decoder's clock state in the simplest way, as the reference:
    // last good time, whether a stamp was seen, and the two counters.
    base::Time prev = testing::Base2024();
    bool seen = false;
    int64_t jumps = 0, rollovers = 0;
    for (const std::string& stamp : stamps) {
      const Event e = d.Decode(lexer::ParseLine(Join(stamp, {"SPELL_CAST_START", kUnits, kSpell})));
      // Parses each stamp in full against the last good time, which a stamp without a year needs
      // to find its year.
      auto want = lay.ParseStamp(stamp, prev);
      if (want) {
        if (want->RolledOver) ++rollovers;
        // Without the seen check a first stamp before the base time would count as a jump, which
        // the decoder does not do.
        if (seen && want->Time.Before(prev)) ++jumps;
        seen = true;
        // Moves on success only, so after a bad stamp the next one is compared with the last good
        // one.
        prev = want->Time;
        EXPECT_EQ(e.Kind, Kind::kCastStart) << name << " " << stamp;
      } else {
        EXPECT_EQ(e.Kind, Kind::kParseError) << name << " " << stamp;
      }
      // Checked after failures too: a refused stamp must yield the unchanged previous time.
      EXPECT_EQ(e.Time, prev) << name << " " << stamp;
      // The offset is compared on its own because stamps may share date and clock and differ in
      // the zone alone, as 21:15:48.0000-4 and 21:15:48.0000+2 do.
      EXPECT_EQ(e.Time.Offset(), prev.Offset()) << name << " " << stamp;
      EXPECT_EQ(d.ClockJumps(), jumps) << name << " " << stamp;
      EXPECT_EQ(d.Rollovers(), rollovers) << name << " " << stamp;
    }
  }
}

// Kept events read back as the decoder first made them, in any order of reading, whatever the clock
// did between the lines (a roll-over into the next year, a line without a readable stamp).
TEST(KeptEvents, ReadBackAsFirstDecoded) {
  // No expected values are listed: whatever the first decoding gives, an error included, is what
  // reading back must give again.
  const std::vector<std::string> texts = {
      Join("12/31 23:59:58.000", {"SPELL_CAST_START", kUnits, kSpell}),
      Join("12/31 23:59:59.500", {"SPELL_DAMAGE", kUnits, kSpell, kAdv19, "100,0,4,0,0,0,nil,nil,nil"}),
      Join("bad stamp", {"SPELL_CAST_START", kUnits, kSpell}),
      Join("1/1 00:00:01.000", {"SPELL_HEAL", kUnits, kSpell, kAdv19, "50,10,0,nil"}),
      Join("1/1 00:00:01.000", {"SPELL_MYSTERY", kUnits, kSpell}),
      Join("1/1 00:00:02.250", {"SPELL_CAST_SUCCESS", kUnits, kSpell, kAdv19}),
  };
  Decoder d(layout::RetailV16(), testing::Base2024());
  std::vector<Event> first;
  KeptEvents kept;
  for (size_t i = 0; i < texts.size(); ++i) {
    // Clock and seen flag have to be taken before Decode, which moves them. The 1/1 stamps carry
    // no year, so reading one back correctly needs the clock that stood before its line, not the
    // one after it.
    const base::Time clock = d.Time();
    const bool seen = d.Seen();
    // Offset and line number differ for each line, so an event returned for the wrong index is
    // noticed even where two stamps are equal.
    const lexer::Line line = lexer::ParseLine(texts[i], int64_t(100 * i), int64_t(i + 1));
    first.push_back(d.Decode(line));
    kept.Add(line, first.back(), clock, seen);
  }
  // Reading back decodes the lines again, so the container needs the same layout that the decoder
  // used.
  kept.SetLayout(layout::RetailV16());
  // Makes sure the lines really cross a year; otherwise the comparisons below would pass without
  // testing the roll-over.
  ASSERT_EQ(d.Rollovers(), 1);
  ASSERT_EQ(kept.size(), texts.size());

  // Compares field by field, so that a failure names the field, with the index added to tell the
  // event.
  auto same = [](const Event& a, const Event& b, size_t i) {
    EXPECT_EQ(a.Time, b.Time) << i;
    EXPECT_EQ(a.Offset, b.Offset) << i;
    EXPECT_EQ(a.Line, b.Line) << i;
    EXPECT_EQ(a.Kind, b.Kind) << i;
    EXPECT_EQ(a.Name, b.Name) << i;
    EXPECT_EQ(a.Source, b.Source) << i;
    EXPECT_EQ(a.Dest, b.Dest) << i;
    EXPECT_EQ(a.Spell, b.Spell) << i;
    EXPECT_EQ(a.Adv, b.Adv) << i;
    EXPECT_EQ(a.Amount, b.Amount) << i;
    EXPECT_EQ(a.Overheal, b.Overheal) << i;
    EXPECT_EQ(a.Raw, b.Raw) << i;
    EXPECT_EQ(a.Error, b.Error) << i;
  };
  // Backwards, one by one: each line is read from its own clock.
  for (size_t i = kept.size(); i-- > 0;) {
    // The loop condition tests the index before lowering it, so the unsigned index runs from the
    // last event down to 0 without wrapping.
    same(kept[i], first[i], i);
    // Time and line number can be asked for without the whole event, and both ways must agree.
    EXPECT_EQ(kept.TimeAt(i), first[i].Time);
    EXPECT_EQ(kept.LineAt(i), first[i].Line);
  }
  // In order, by iteration and as a list.
  size_t i = 0;
  // The index is raised after the comparison, in step with the iterator.
  for (const Event& e : kept) same(e, first[i], i), ++i;
  // Shows that the iteration visited all events; a loop that ended early would otherwise pass
  // unnoticed.
  EXPECT_EQ(i, texts.size());
  const std::vector<Event> all = kept;
  // Stops the test on a mismatch, since the next loop uses one index for both lists.
  ASSERT_EQ(all.size(), first.size());
  for (size_t k = 0; k < all.size(); ++k) same(all[k], first[k], k);
  EXPECT_EQ(kept.front().Line, 1);
  EXPECT_EQ(kept.back().Line, int64_t(texts.size()));
  // The valid indexes end at size - 1, so the size itself is the first that must throw; on an
  // empty container even front and index 0 must.
  EXPECT_THROW(kept.at(texts.size()), std::out_of_range);
  EXPECT_THROW(KeptEvents().front(), std::out_of_range);
  EXPECT_THROW(KeptEvents().TimeAt(0), std::out_of_range);

  // A copy shares the lines until either side changes.
  KeptEvents copy = kept;
  // The added event goes to the copy alone. Its offset of 900 occurs nowhere among the original
  // lines, so finding it at the back proves which line was read.
  copy.Add(lexer::ParseLine(texts[0], 900, 9), first[0], first[0].Time, true);
  EXPECT_EQ(copy.size(), texts.size() + 1);
  EXPECT_EQ(kept.size(), texts.size());
  EXPECT_EQ(copy.back().Offset, 900);
  copy.Clear();
  EXPECT_TRUE(copy.empty());
  // Clearing the copy must not take away lines that the original still uses.
  EXPECT_EQ(kept.back().Line, int64_t(texts.size()));
}

// Names too long to be remembered are worked out on every line, with the same answer each time.
TEST(Decoder, LongNamesDecodeAlike) {
  Decoder d(layout::RetailV22(), testing::Base2024());
  // The name has 306 characters. Its prefix is an ordinary one, so it is the suffix that makes it
  // unknown.
  const std::string long_suffix = "SPELL_" + std::string(300, 'X');
  for (int i = 0; i < 3; ++i) {
    Event unknown = d.Decode(lexer::ParseLine(v22({long_suffix, kUnits, kSpell})));
    EXPECT_EQ(unknown.Kind, Kind::kUnknown);
    EXPECT_EQ(unknown.Name, long_suffix);
    // The known name alternates with the long one, so an answer left over from the line before
    // would give the wrong kind.
    Event known = d.Decode(lexer::ParseLine(v22({"SPELL_AURA_APPLIED", kUnits, kSpell, "BUFF"})));
    EXPECT_EQ(known.Kind, Kind::kAuraApplied);
  }
}

}  // namespace
}  // namespace logs::engine::event
