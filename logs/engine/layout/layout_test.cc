/*
 * Checks which field counts a layout accepts for each combat log event, and how a layout is found,
 * saved, restored or worked out from sample lines. The helpers build headers, layouts and parsed
 * lines; the tests then follow the path real lines take: a header picks a layout through Lookup,
 * the event name is either a special or split into prefix and suffix, and the field count is
 * compared with the accepted widths. Where no built-in layout fits, Infer derives one from the
 * sample. Widths count the event name itself, so a standard event has 9 base fields plus the
 * prefix's, the advanced block's and the suffix's own. The tests share no changing state and can
 * run in any order, but the literal numbers mirror the built-in tables and have to move with them.
 */
#include "logs/engine/layout/layout.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testing/testdata.h"

namespace logs::engine::layout {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;

// The default project of 0 is one that Lookup accepts for versions 16 and 22, so tests that do not
// care about the project can leave it out.
Header H(int64_t version, bool advanced, int64_t project = 0) {
  return Header{.Version = version, .Advanced = advanced, .Build = "", .ProjectID = project};
}

// The three built-in layouts with their block as built, or with it turned off the way a header does.
std::vector<Layout> Built(bool advanced) {
  // The order is classic-wiki, retail-v16, retail-v22, which the columns of the width table below
  // rely on by index.
  if (advanced) return {ClassicWiki(), RetailV16(), RetailV22()};
  // No header leads to the classic layout, whose version is 0 and for which Lookup finds nothing,
  // so its block is removed directly. The other two go through Lookup, which covers the path a
  // header with advanced logging off takes.
  return {WithAdvanced(ClassicWiki(), 0), *Lookup(H(16, false)), *Lookup(H(22, false))};
}

// The result of Split is not checked for OK. A missing part counts as 0 fields, so an unknown name
// still yields a list instead of an error; pass only names the layout is known to split, or check
// OK first.
std::vector<int> WidthsOf(const Layout& lay, std::string_view name) {
  Parts p = lay.Split(name);
  return lay.Widths(p.Prefix, p.Suffix).ToVector();
}

// Row order matters because it is the order in which layouts are looked up. The second half
// changes one returned row and asks again, to show that callers get their own copies.
TEST(Registry, RowsInLookupOrderAndCopies) {
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].Name, "retail-v22");
  EXPECT_EQ(rows[1].Name, "retail-v16");
  EXPECT_EQ(rows[2].Name, "classic-wiki");
  rows[0].Prefixes.clear();
  rows[0].Advanced = 0;
  // A fresh call still reports a block of 19 and filled prefixes after the earlier row was
  // emptied. If Rows handed out shared data, one caller's edit would change the answers of every
  // later lookup.
  EXPECT_EQ(Rows()[0].Advanced, 19);
  EXPECT_FALSE(Rows()[0].Prefixes.empty());
  EXPECT_TRUE(Rows()[0].HasWidthCache());
  EXPECT_TRUE(Rows()[1].HasWidthCache());
  // The classic row carries no width cache, so its widths are computed from the tables, while the
  // two retail rows can answer from the cache.
  EXPECT_FALSE(Rows()[2].HasWidthCache());
  EXPECT_EQ(ByName("retail-v16")->Version, 16);
  EXPECT_FALSE(ByName("inferred"));
}

// Pins the sizes of the tables and a few entries that are easy to get wrong. Adding or removing a
// suffix, special or override changes a count here, so an accidental edit shows up even when no
// other test uses the entry.
TEST(Registry, BuiltInTables) {
  Layout v22 = RetailV22(), v16 = RetailV16(), cw = ClassicWiki();
  EXPECT_EQ(v22.Prefixes.size(), 11u);
  EXPECT_EQ(v16.Prefixes.size(), 5u);
  EXPECT_EQ(v22.Suffixes.size(), 34u);
  EXPECT_EQ(v16.Suffixes.size(), 27u);
  EXPECT_EQ(cw.Suffixes.size(), 27u);
  EXPECT_EQ(v22.Specials.size(), 25u);
  EXPECT_EQ(v16.Specials.size(), 18u);
  EXPECT_EQ(cw.Specials.size(), 15u);
  // Only retail-v22 has overrides in this comparison; for retail-v16 the widths follow from the
  // prefix and suffix entries alone.
  EXPECT_EQ(v22.WidthOverrides.size(), 14u);
  EXPECT_TRUE(v16.WidthOverrides.empty());
  EXPECT_EQ(v22.Suffixes.at("_MISSED"),
            (Suffix{.Params = 2, .AbsorbExtra = 3, .Tag = true, .MissAmount = true}));
  EXPECT_EQ(cw.Suffixes.at("_DAMAGE"), (Suffix{.Params = 9, .Advanced = true, .OffHand = true}));
  EXPECT_EQ(v16.Combatant.SpecIndex, 24);
  EXPECT_EQ(v16.Combatant.BorrowIndex, 27);
  EXPECT_TRUE(v16.Combatant.TalentsAreSpellIDs);
  EXPECT_EQ(v22.Combatant.StatIndex.at("armor"), 24);
  EXPECT_EQ(v16.Combatant.StatIndex.at("crit"), 10);
  EXPECT_EQ(v22.Combatant.StatIndex.size(), 15u);
  EXPECT_FALSE(cw.Combatant.Present);
  EXPECT_TRUE(cw.Combatant.StatIndex.empty());
  // Accepts compares with a list of exact counts and not with a range: 22 fits, while 20 is
  // refused although it lies between the accepted counts 19 and 22.
  EXPECT_TRUE(v22.Specials.at("SPELL_ABSORBED").Accepts(22));
  EXPECT_FALSE(v22.Specials.at("SPELL_ABSORBED").Accepts(20));
  EXPECT_THAT(cw.Specials.at("SPELL_ABSORBED").Widths, ElementsAre(18, 19, 21, 22));
}

// Worked widths of standard events in the three built-in layouts. For SPELL_DAMAGE in
// classic-wiki, 9 base + 3 spell + 17 block + 9 damage fields give 38, and the optional off-hand
// field gives 39. Without the block both drop by 17, to 21 and 22. Events whose suffix has no
// block, such as SPELL_MISSED, keep the same list in both halves.
TEST(Widths, WorkedTableWithTheBlockOnAndOff) {
  struct Row {
    // Each array is indexed like the result of Built. An empty list does not mean a width of zero;
    // it means that the name must not split in that layout, as with DAMAGE_SHIELD in the first
    // two.
    std::string name;
    std::vector<int> on[3];   // classic-wiki, retail-v16, retail-v22
    std::vector<int> off[3];
  };
  const Row rows[] = {
      {"SPELL_DAMAGE", {{38, 39}, {39}, {42}}, {{21, 22}, {22}, {23}}},
      {"SWING_DAMAGE", {{35, 36}, {36}, {38}}, {{18, 19}, {19}, {19}}},
      {"SWING_DAMAGE_LANDED", {{35, 36}, {36}, {38}}, {{18, 19}, {19}, {19}}},
      {"SPELL_PERIODIC_DAMAGE", {{38, 39}, {39}, {42}}, {{21, 22}, {22}, {23}}},
      {"DAMAGE_SHIELD", {{}, {}, {42}}, {{}, {}, {23}}},
      {"SPELL_HEAL", {{33}, {34}, {36}}, {{16}, {17}, {17}}},
      {"SPELL_CAST_SUCCESS", {{29}, {29}, {31}}, {{12}, {12}, {12}}},
      {"SPELL_MISSED", {{14, 16}, {14, 17}, {15, 16, 18}}, {{14, 16}, {14, 17}, {15, 16, 18}}},
      {"SPELL_AURA_APPLIED", {{13, 14}, {13, 14}, {13, 14, 15}}, {{13, 14}, {13, 14}, {13, 14, 15}}},
      {"SPELL_AURA_APPLIED_DOSE", {{14}, {14}, {14}}, {{14}, {14}, {14}}},
      {"SPELL_AURA_BROKEN_SPELL", {{16}, {16}, {16}}, {{16}, {16}, {16}}},
      {"SPELL_DAMAGE_SUPPORT", {{}, {}, {42}}, {{}, {}, {23}}},
      {"SPELL_HEAL_SUPPORT", {{}, {}, {37}}, {{}, {}, {18}}},
  };
  for (bool advanced : {true, false}) {
    auto layouts = Built(advanced);
    for (const Row& r : rows) {
      for (int i = 0; i < 3; ++i) {
        const auto& want = advanced ? r.on[i] : r.off[i];
        Parts p = layouts[i].Split(r.name);
        // An unknown name is checked through OK alone, because Widths would still return a list
        // for parts it does not know.
        if (want.empty()) {
          EXPECT_FALSE(p.OK) << r.name << " in " << layouts[i].Name;
          continue;
        }
        ASSERT_TRUE(p.OK) << r.name << " in " << layouts[i].Name;
        EXPECT_EQ(layouts[i].Widths(p.Prefix, p.Suffix).ToVector(), want)
            << r.name << " in " << layouts[i].Name << (advanced ? " (block on)" : " (block off)");
      }
    }
  }
}

// Runs whole log lines through the same decision a reader makes, so the field counts come from the
// lexer and not from hand-written numbers. The SPELL_DAMAGE line has 9 base + 3 spell + 10 damage
// fields + 1 tag = 23, which is the override of 42 less the block of 19.
TEST(Widths, AdvancedOffRetailV22Lines) {
  // Written the way the game writes a v22 log with advanced logging off: no block between the spell and
  // the damage fields, a trailing tag.
  const Layout lay = *Lookup(H(22, false, 1));
  ASSERT_EQ(lay.Advanced, 0);
  struct Case {
    std::string line;
    bool accepted;
  };
  const Case cases[] = {
      {"6/11/2026 22:23:07.8782  SPELL_DAMAGE,Player-1084-095B8D66,\"Geo-TarrenMill-EU\",0x10512,0x80000000,"
       "Creature-0-3770-658-65522-252565-00012B191E,\"Wrathbone Enforcer\",0xa48,0x80000000,346665,"
       "\"Throw Glaive\",0x1,745,1064,-1,1,0,0,0,nil,nil,nil,AOE",
       true},
      {"6/11/2026 22:23:08.1000  SWING_DAMAGE,Player-1084-095B8D66,\"Geo-TarrenMill-EU\",0x10512,0x80000000,"
       "Creature-0-3770-658-65522-252565-00012B191E,\"Wrathbone Enforcer\",0xa48,0x80000000,"
       "500,600,-1,1,0,0,0,nil,nil,nil",
       true},
      {"6/11/2026 22:23:09.1000  ENVIRONMENTAL_DAMAGE,0000000000000000,nil,0x80000000,0x80000000,"
       "Player-1084-095B8D66,\"Geo-TarrenMill-EU\",0x10512,0x80000000,Falling,500,600,-1,1,0,0,0,nil,nil,nil",
       true},
      {"6/11/2026 22:23:10.1000  SPELL_CAST_SUCCESS,Player-1084-095B8D66,\"Geo-TarrenMill-EU\",0x10512,0x80000000,"
       "0000000000000000,nil,0x80000000,0x80000000,346665,\"Throw Glaive\",0x1",
       true},
  };
  for (const Case& c : cases) {
    lexer::Line line = lexer::ParseLine(c.line);
    // The name is a view of the parsed line's first field, so the line has to stay alive while the
    // name is in use.
    std::string_view name = line.Params[0];
    const int n = static_cast<int>(line.Params.size());
    bool accepted;
    // Specials are tried first, by whole name. Several of them start like a standard event, so
    // splitting first could send them to the wrong widths.
    if (auto sp = lay.Specials.find(name); sp != lay.Specials.end()) {
      accepted = sp->second.Accepts(n);
    } else {
      Parts p = lay.Split(name);
      // OK has to be part of the condition, since Widths answers for unknown parts too and could
      // match by accident.
      accepted = p.OK && lay.Widths(p.Prefix, p.Suffix).Contains(n);
    }
    EXPECT_EQ(accepted, c.accepted) << name << " with " << n << " fields";
  }
  // An environmental line has 9 base fields, 1 for the kind of damage and 10 damage fields, which
  // makes 20. Both layouts agree once the block is gone, although their blocks differ in size (19
  // and 17).
  EXPECT_THAT(lay.Specials.at("ENVIRONMENTAL_DAMAGE").Widths, ElementsAre(20));
  EXPECT_THAT(Lookup(H(16, false))->Specials.at("ENVIRONMENTAL_DAMAGE").Widths, ElementsAre(20));
  // The block-free lists stay as they are, and the registry is not touched.
  EXPECT_THAT(lay.WidthOverrides.at("SWING_MISSED"), ElementsAre(11, 14));
  // The registry's list still says 42 while the layout from Lookup was reduced to 23, so turning
  // the block off worked on a copy.
  EXPECT_THAT(RetailV22().WidthOverrides.at("SPELL_DAMAGE"), ElementsAre(42));
  // Turning the block back on restores the lists exactly.
  EXPECT_EQ(WithAdvanced(lay, 19), RetailV22());
}

// Covers how a name is cut and how its parts turn into counts. The longest matching prefix wins:
// SPELL_PERIODIC_HEAL gives SPELL_PERIODIC and not SPELL. When the prefix is known but the suffix
// is not, both pieces are still filled in and only OK is false; with no known prefix both pieces
// are empty.
TEST(Widths, SplitAndWidth) {
  const Layout v22 = RetailV22(), v16 = RetailV16();
  struct Case {
    const Layout* lay;
    std::string name, prefix, suffix;
    bool ok;
  };
  const Case cases[] = {
      {&v22, "SPELL_DAMAGE", "SPELL", "_DAMAGE", true},
      {&v22, "SPELL_DAMAGE_SUPPORT", "SPELL_DAMAGE", "_SUPPORT", true},
      {&v22, "DAMAGE_SHIELD_MISSED", "DAMAGE_SHIELD", "_MISSED", true},
      {&v22, "DAMAGE_SPLIT", "DAMAGE", "_SPLIT", true},
      {&v22, "SPELL_PERIODIC_HEAL", "SPELL_PERIODIC", "_HEAL", true},
      {&v22, "SWING_DAMAGE_LANDED", "SWING", "_DAMAGE_LANDED", true},
      {&v22, "SPELL_FOO", "SPELL", "_FOO", false},
      {&v22, "UNIT_DIED", "", "", false},
      {&v16, "DAMAGE_SPLIT", "", "", false},
      {&v16, "SPELL_DAMAGE_SUPPORT", "SPELL", "_DAMAGE_SUPPORT", false},
  };
  for (const Case& c : cases) {
    // A layout read back from JSON has no width cache, so each name is split once through the
    // cache and once from the tables. The two paths have to agree, on failures as well.
    for (const Layout& lay : {*c.lay, *LayoutFromJSON(ToJSON(*c.lay))}) {  // cached and computed
      Parts p = lay.Split(c.name);
      EXPECT_EQ(p.Prefix, c.prefix) << c.name;
      EXPECT_EQ(p.Suffix, c.suffix) << c.name;
      EXPECT_EQ(p.OK, c.ok) << c.name;
    }
  }
  // The first number is the full width with the block, the second the index at which the block
  // starts, or -1 when there is none. For SPELL_CAST_SUCCESS that is 9 + 3 + 19 = 31 fields with
  // the block at 9 + 3 = 12; for SWING_DAMAGE, which has no spell fields, it starts at 9.
  EXPECT_EQ(v22.Width("SPELL", "_CAST_SUCCESS"), std::pair(31, 12));
  EXPECT_EQ(v22.Width("SPELL", "_AURA_APPLIED"), std::pair(13, -1));
  EXPECT_EQ(v22.Width("SWING", "_DAMAGE"), std::pair(38, 9));
  EXPECT_EQ(Lookup(H(22, false))->Width("SPELL", "_CAST_SUCCESS"), std::pair(12, -1));
  // Missing parts count as 0 fields with every flag off.
  EXPECT_EQ(v22.Width("NOPE", "_NOPE"), std::pair(9, -1));
  EXPECT_THAT(v22.Widths("NOPE", "_NOPE").ToVector(), ElementsAre(9));
  // A known prefix still adds its own fields when the suffix is unknown: 9 + 3 = 12.
  EXPECT_THAT(v22.Widths("SPELL", "_NOPE").ToVector(), ElementsAre(12));
  // Overrides win over the computed list (41, 42).
  EXPECT_THAT(v22.Widths("SPELL", "_DAMAGE").ToVector(), ElementsAre(42));
  EXPECT_THAT(v22.Widths("SWING", "_MISSED").ToVector(), ElementsAre(11, 14));
  EXPECT_THAT(WidthsOf(ClassicWiki(), "SPELL_MISSED"), ElementsAre(14, 16));
  // Pieces that are not one contiguous name are joined for the lookup.
  std::string prefix = "SPELL", suffix = "_DAMAGE";
  EXPECT_THAT(v22.Widths(prefix, suffix).ToVector(), ElementsAre(42));
}

// Saving and loading has to give an equal layout for built-in, block-free and inferred layouts
// alike. Equality does not look at the width cache: the retail layouts have one, their restored
// copies do not, and they still compare equal.
TEST(Json, RoundTripKeepsEveryAnswer) {
  std::vector<Layout> layouts = {RetailV22(), RetailV16(), ClassicWiki(), *Lookup(H(22, false))};
  layouts.push_back(Infer(std::vector<lexer::Line>{
      lexer::ParseLine("4/21 21:15:47.123  SPELL_CAST_SUCCESS,a,b,c,d,e,f,g,h,1,\"x\",0x1"),
      lexer::ParseLine("4/21 21:15:47.123  UNIT_DIED,a,b,c,d,e,f,g,h")}));
  for (const Layout& lay : layouts) {
    auto back = LayoutFromJSON(ToJSON(lay));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_FALSE(back->HasWidthCache());
    EXPECT_EQ(*back, lay) << lay.Name;
    EXPECT_EQ(ToJSON(*back), ToJSON(lay));
    // Every prefix is paired with every suffix, including pairs that form no real event name, so
    // cached and computed widths are compared over the whole table and not only on common events.
    for (const auto& [prefix, n] : lay.Prefixes) {
      for (const auto& [suffix, s] : lay.Suffixes) {
        EXPECT_EQ(back->Widths(prefix, suffix), lay.Widths(prefix, suffix)) << prefix << suffix;
      }
    }
  }
}

// The text itself is fixed, not just its meaning: top-level keys keep their order, false flags and
// zeros are written out, and empty maps such as StatIndex and WidthOverrides appear as null.
// Anything that compares saved layouts as text depends on this.
TEST(Json, KeyOrderAndNulls) {
  const std::string j = ToJSON(ClassicWiki());
  EXPECT_TRUE(j.starts_with(R"({"Name":"classic-wiki","Version":0,"ProjectID":0,"Advanced":17,)"
                            R"("StampYear":false,"StampZone":false,"Prefixes":{"RANGE":3,"SPELL":3,)"))
      << j;
  EXPECT_NE(j.find(R"("_AURA_APPLIED":{"Params":1,"Advanced":false,"AbsorbExtra":0,"OffHand":false,)"
                   R"("BaseAmount":false,"HealedToHP":false,"Tag":false,"MissAmount":false,"AuraExtra":false})"),
            std::string::npos);
  EXPECT_NE(j.find(R"("UNIT_DIED":{"Widths":[9,10]})"), std::string::npos);
  EXPECT_TRUE(j.ends_with(R"("Combatant":{"Present":false,"Params":0,"SpecIndex":0,"TalentIndex":0,)"
                          R"("PvPTalentIndex":0,"BorrowIndex":0,"GearIndex":0,"AuraIndex":0,"StatIndex":null,)"
                          R"("TalentsAreSpellIDs":false},"Verified":false,"WidthOverrides":null})"))
      << j;
}

// Each entry breaks one rule: the top level must be an object, values must have the right type at
// every depth, numbers must fit their field (99999999999 does not fit a 32-bit int), and the text
// must be complete. A bad value is reported as an error and never replaced by a default.
TEST(Json, RefusesMalformedLayouts) {
  const char* bad[] = {
      "[]",
      R"({"Name":5})",
      R"({"Advanced":"19"})",
      R"({"Advanced":99999999999})",
      R"({"Prefixes":{"SPELL":"3"}})",
      R"({"Suffixes":{"_X":5}})",
      R"({"Specials":{"X":{"Widths":[1,"2"]}}})",
      R"({"WidthOverrides":{"X":7}})",
      R"({"Combatant":{"StatIndex":{"crit":true}}})",
      "{",
  };
  for (const char* j : bad) {
    auto lay = LayoutFromJSON(std::string_view(j));
    EXPECT_FALSE(lay) << j;
    // The error may only be read when there is no value, so this check guards the access after the
    // non-fatal expectation above.
    if (!lay) {
      EXPECT_TRUE(lay.error().message().starts_with("layout: ")) << lay.error().message();
    }
  }
}

// Spaces around keys and values are ignored, but the event name itself must match exactly, so a
// leading space means no header. Only the value 1 turns advanced logging on; "true" does not. A
// version that is missing, malformed or too large becomes 0, a bad project value leaves room for a
// later one (x, then 5, gives 5), and a key without a value is skipped.
TEST(Header, Parse) {
  struct Case {
    std::string line;
    std::optional<Header> want;
  };
  const Case cases[] = {
      {"COMBAT_LOG_VERSION,22,ADVANCED_LOG_ENABLED,1,BUILD_VERSION,11.0.2,PROJECT_ID,1",
       Header{22, true, "11.0.2", 1}},
      {"COMBAT_LOG_VERSION, 16 , ADVANCED_LOG_ENABLED , 1 ,BUILD_VERSION, 9.0.2 ", Header{16, true, "9.0.2", 0}},
      {"COMBAT_LOG_VERSION,22,ADVANCED_LOG_ENABLED,true", Header{22, false, "", 0}},
      {"COMBAT_LOG_VERSION,22,PROJECT_ID,x,PROJECT_ID,5,ADVANCED_LOG_ENABLED", Header{22, false, "", 5}},
      {"COMBAT_LOG_VERSION", Header{0, false, "", 0}},
      {"COMBAT_LOG_VERSION,abc,FOO,1", Header{0, false, "", 0}},
      {"COMBAT_LOG_VERSION,99999999999999999999", Header{0, false, "", 0}},
      {" COMBAT_LOG_VERSION,22", std::nullopt},
      {"SPELL_DAMAGE,22", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseHeader(lexer::ParseLine(c.line)), c.want) << c.line;
  }
  EXPECT_FALSE(ParseHeader(lexer::Line{}));
}

// Version 22 is accepted with an unlisted project such as 7, while version 16 is refused for
// project 2. Versions between the built-in ones, such as 20, are not rounded to a neighbour:
// Lookup finds nothing.
TEST(Header, Lookup) {
  struct Case {
    Header header;
    std::string name;  // empty: nothing found
    int advanced;
  };
  const Case cases[] = {
      {H(22, true, 1), "retail-v22", 19}, {H(22, false, 1), "retail-v22", 0}, {H(22, true, 7), "retail-v22", 19},
      {H(16, true, 1), "retail-v16", 17}, {H(16, true, 0), "retail-v16", 17}, {H(16, false, 0), "retail-v16", 0},
      {H(16, true, 2), "", 0},            {H(9, true, 0), "", 0},             {H(0, true, 0), "", 0},
      {H(20, true, 1), "", 0},
  };
  for (const Case& c : cases) {
    auto lay = Lookup(c.header);
    if (c.name.empty()) {
      EXPECT_FALSE(lay) << c.header.Version;
      continue;
    }
    ASSERT_TRUE(lay) << c.header.Version;
    EXPECT_EQ(lay->Name, c.name);
    EXPECT_EQ(lay->Advanced, c.advanced);
    EXPECT_TRUE(lay->HasWidthCache());
    // The event has no fields of its own after the spell, so its width shows the block directly:
    // 12 without it, 29 with 17 and 31 with 19. It also shows that the cache was rebuilt to match
    // when the block was turned off.
    EXPECT_THAT(WidthsOf(*lay, "SPELL_CAST_SUCCESS"), ElementsAre(c.advanced + 12));
  }
}

// Builds lines from a name and a total field count. The name is the first field, so {"SPELL_HEAL",
// 34} gets 33 fillers. The fillers are plain "x", so inference can learn from counts here but not
// from field values.
std::vector<lexer::Line> Lines(const std::vector<std::pair<std::string, int>>& shapes,
                               std::string_view stamp = "4/21 21:15:47.123") {
  std::vector<lexer::Line> out;
  for (const auto& [name, fields] : shapes) {
    std::string text = std::string(stamp) + "  " + name;
    for (int i = 1; i < fields; ++i) text += ",x";
    out.push_back(lexer::ParseLine(text));
  }
  return out;
}

// The most frequent width of SPELL_CAST_SUCCESS decides, less the 12 fields it has without a
// block: 31 - 12 = 19. SWING_DAMAGE is used only when no such line exists, and must fit 9 or 10
// damage fields: 35 and 36 give 17, 37 and 38 give 19, and 40 fits neither, so the block is 0. An
// empty sample also gives 0.
TEST(Infer, AdvancedBlock) {
  struct Case {
    std::vector<std::pair<std::string, int>> shapes;
    int advanced;
  };
  const Case cases[] = {
      {{{"SPELL_CAST_SUCCESS", 31}, {"SPELL_CAST_SUCCESS", 31}, {"SPELL_CAST_SUCCESS", 12}}, 19},
      {{{"SPELL_CAST_SUCCESS", 12}, {"SPELL_CAST_SUCCESS", 12}, {"SWING_DAMAGE", 18}}, 0},
      {{{"SWING_DAMAGE", 36}}, 17},
      {{{"SWING_DAMAGE", 35}}, 17},
      {{{"SWING_DAMAGE", 38}}, 19},
      {{{"SWING_DAMAGE", 37}}, 19},
      {{{"SWING_DAMAGE", 40}}, 0},
      {{{"SPELL_CAST_SUCCESS", 29}, {"SPELL_CAST_SUCCESS", 31}}, 17},  // a tie: the smaller count is dominant
      {{}, 0},
  };
  for (const Case& c : cases) {
    Layout lay = Infer(Lines(c.shapes));
    EXPECT_EQ(lay.Name, "inferred");
    EXPECT_EQ(lay.Advanced, c.advanced);
  }
}

// One mixed sample covers what inference reads besides the block. With a block of 19, SPELL_DAMAGE
// leaves 41 - 9 - 3 - 19 = 10 suffix fields. RANGE_DAMAGE_FOO has only 20 fields, too few to hold
// the block, so its suffix is stored without one and with 20 - 9 - 3 = 8. SPELLX has no underscore
// after the prefix and is therefore kept whole as a special.
TEST(Infer, SuffixesSpecialsStampsAndHeader) {
  auto lines = Lines({{"SPELL_DAMAGE", 41},
                      {"SPELL_PERIODIC_DAMAGE", 41},
                      {"SPELL_CAST_SUCCESS", 31},
                      {"RANGE_DAMAGE_FOO", 20},
                      {"UNIT_DIED", 10},
                      {"UNIT_DIED", 9},
                      {"UNIT_DIED", 10},
                      {"SPELLX", 4},
                      {"SWING_MISSED", 5}},
                     "4/21/2024 21:15:47.1234-4");
  lines.insert(lines.begin(), lexer::ParseLine("  "));  // no stamp, empty name: skipped
  lines.push_back(lexer::ParseLine("4/21/2024 21:15:48.0000  COMBAT_LOG_VERSION,20,ADVANCED_LOG_ENABLED,1,PROJECT_ID,3"));
  Layout lay = Infer(lines);
  EXPECT_EQ(lay.Advanced, 19);
  EXPECT_EQ(lay.Version, 20);
  EXPECT_EQ(lay.ProjectID, 3);
  EXPECT_TRUE(lay.StampYear);
  EXPECT_TRUE(lay.StampZone);
  EXPECT_FALSE(lay.Verified);
  EXPECT_FALSE(lay.Combatant.Present);
  EXPECT_FALSE(lay.HasWidthCache());
  EXPECT_TRUE(lay.WidthOverrides.empty());
  EXPECT_EQ(lay.Prefixes.size(), 5u);
  // Known suffixes take the built-in flags that only widen (here retail-v22's trailing tag).
  EXPECT_EQ(lay.Suffixes.at("_DAMAGE"), (Suffix{.Params = 10, .Advanced = true, .Tag = true}));
  EXPECT_EQ(lay.Suffixes.at("_CAST_SUCCESS"), (Suffix{.Params = 0, .Advanced = true}));
  EXPECT_EQ(lay.Suffixes.at("_DAMAGE_FOO"), (Suffix{.Params = 8}));
  // A count below the base width is kept as counted.
  EXPECT_EQ(lay.Suffixes.at("_MISSED"),
            (Suffix{.Params = -4, .AbsorbExtra = 3, .Tag = true, .MissAmount = true}));
  // The counts seen were 10, 9 and 10; the stored list is sorted and free of duplicates.
  EXPECT_THAT(lay.Specials.at("UNIT_DIED").Widths, ElementsAre(9, 10));
  EXPECT_THAT(lay.Specials.at("SPELLX").Widths, ElementsAre(4));
  // The header line supplies version and project but must not be learned as an event itself.
  EXPECT_FALSE(lay.Specials.contains("COMBAT_LOG_VERSION"));
  EXPECT_THAT(WidthsOf(lay, "SPELL_DAMAGE"), ElementsAre(41, 42));

  Layout plain = Infer(Lines({{"SPELL_CAST_SUCCESS", 12}}, "4/21 21:15:47.123"));
  EXPECT_FALSE(plain.StampYear);
  EXPECT_FALSE(plain.StampZone);
  // The year is recognised only when a space separates date and time, so this stamp counts as
  // having none although 2024 is written in it.
  Layout nospace = Infer(Lines({{"SPELL_CAST_SUCCESS", 12}}, "4/21/2024-21:15"));
  EXPECT_FALSE(nospace.StampYear);
}

// Two prefixes share the suffix and disagree: 34 - 9 - 3 - 17 = 5 for the spell and 30 - 9 - 17 =
// 4 for the swing. The smaller count is kept, and with 4 fields the flag for the healed-to total
// stays off.
TEST(Infer, SmallestSuffixCountWins) {
  Layout lay = Infer(Lines({{"SPELL_HEAL", 34}, {"SWING_HEAL", 30}, {"SPELL_CAST_SUCCESS", 29}}));
  ASSERT_EQ(lay.Advanced, 17);
  EXPECT_EQ(lay.Suffixes.at("_HEAL"), (Suffix{.Params = 4, .Advanced = true}));
}

// A suffix the built-in layouts know keeps its counted width and also accepts the other forms its lines
// take by design: a miss writes an amount and more only for some miss types, whichever form the sample
// held more of. The heal form follows from its count.
TEST(Infer, SuffixesOfTheBuiltInLayoutsKeepTheirForms) {
  const std::string miss_short =
      "8/3 20:41:37.781  SPELL_MISSED,Player-1-0B426991,\"Tatox-Realm\",0x514,0x0,"
      "Creature-0-1-2-3-4-00002E6A83,\"Boss\",0x10a48,0x0,370970,\"Hunt\",0x7c,IMMUNE,nil";
  const std::string miss_absorb =
      "8/3 20:41:33.671  SPELL_MISSED,Player-1-0B1C4F69,\"Bee-Realm\",0x514,0x0,Player-1-0B1C4F69,"
      "\"Bee-Realm\",0x514,0x0,425461,\"Tainted Heart\",0x24,ABSORB,nil,1985,2192,nil";
  // Confirms the sample lines before they are used: 9 + 3 + 2 miss fields make 14, and the absorb
  // form adds 3 more for 17. The widest accepted count below, 18, is the absorb form plus a
  // trailing tag.
  ASSERT_EQ(lexer::ParseLine(miss_short).Params.size(), 14u);
  ASSERT_EQ(lexer::ParseLine(miss_absorb).Params.size(), 17u);
  struct Case {
    int version;  // 0: no header line
    std::vector<std::string> misses;
    std::vector<int> widths;  // SPELL_MISSED
  };
  const Case cases[] = {
      {20, {miss_short, miss_absorb}, {14, 15, 16, 17, 18}},
      // Absorbs dominate; the swing's smaller count sets the base.
      {20, {miss_absorb, miss_absorb, miss_short}, {14, 15, 16, 17, 18}},
      // Older dialects write the miss amount and trailing forms too (v9: IMMUNE,nil / RESIST,nil,0 /
      // ABSORB,nil,677,692).
      {0, {miss_short, miss_absorb, miss_absorb}, {14, 15, 16, 17, 18}},
      {9, {miss_short}, {14, 15, 16, 17, 18}},
  };
  for (const Case& c : cases) {
    // The swing line fixes the suffix's base at 11 - 9 = 2 fields, even when most spell misses are
    // absorbs that would suggest 17 - 12 = 5.
    auto lines =
        Lines({{"SPELL_CAST_SUCCESS", 29}, {"SPELL_DAMAGE", 39}, {"SPELL_HEAL", 34}, {"SWING_MISSED", 11}});
    for (const std::string& m : c.misses) lines.push_back(lexer::ParseLine(m));
    if (c.version != 0) {
      lines.push_back(lexer::ParseLine("8/3 20:41:38.000  COMBAT_LOG_VERSION," + std::to_string(c.version) +
                                       ",ADVANCED_LOG_ENABLED,1"));
    }
    Layout lay = Infer(lines);
    ASSERT_EQ(lay.Advanced, 17) << c.version;
    EXPECT_EQ(WidthsOf(lay, "SPELL_MISSED"), c.widths) << c.version;
    // Both forms must be accepted whichever of them the sample held; the last case never shows an
    // absorb line to the inference.
    for (const std::string& m : {miss_short, miss_absorb}) {
      const int fields = static_cast<int>(lexer::ParseLine(m).Params.size());
      EXPECT_TRUE(lay.Widths("SPELL", "_MISSED").Contains(fields)) << c.version << " " << fields;
    }
    EXPECT_THAT(WidthsOf(lay, "SWING_MISSED"), Contains(11)) << c.version;
    EXPECT_THAT(WidthsOf(lay, "SPELL_DAMAGE"), Contains(39)) << c.version;
    EXPECT_FALSE(lay.Suffixes.at("_DAMAGE").BaseAmount) << c.version;
    // Five heal fields are the form with the healed-to total.
    EXPECT_TRUE(lay.Suffixes.at("_HEAL").HealedToHP) << c.version;
    EXPECT_EQ(lay.Suffixes.at("_HEAL").Params, 5) << c.version;
  }
}

// Ten damage fields come in two forms; where the sample's "-1" overkills stand tells them apart, so the
// base amount is not read as overkill.
TEST(Infer, DamageFormFromWhereOverkillStands) {
  // Writes a line with 12 leading fields, a block of 17 and the given damage fields, so the damage
  // part starts at index 29. Overkill then stands at index 31 when a base amount is written and at
  // 30 when it is not.
  auto damage = [](const std::string& fields) {
    std::string adv = "Creature-0-1-2-3-4-5,0000000000000000,100,200,0,0,0,0,0,0,0,0,0,1.0,2.0,3,0.5";
    return lexer::ParseLine(
        "8/3 20:41:33.261  SPELL_DAMAGE,Player-1-2,\"A-R\",0x514,0x0,Creature-0-1-2-3-4-5,\"B\",0x10a48,0x0,"
        "195292,\"Hit\",0x20," + adv + "," + fields);
  };
  const std::string with_base = "6112,5820,-1,32,0,0,0,nil,nil,nil";     // amount, base, overkill, school
  const std::string without_base = "27886,-1,1,0,0,0,nil,nil,nil,nil";  // amount, overkill, school
  ASSERT_EQ(damage(with_base).Params.size(), 39u);
  struct Case {
    std::vector<std::string> fields;
    // Both forms have 10 damage fields, so the width cannot separate them and the position of "-1"
    // decides. The first two cases hold one line of the other form each, to show that the majority
    // wins over a single vote.
    bool base_amount;
  } cases[] = {
      {{with_base, with_base, without_base}, true},
      {{without_base, without_base, with_base}, false},
      {{"5,6,7,1,0,0,0,nil,nil,nil"}, false},  // no overkill written: the counted form stays
  };
  for (const Case& c : cases) {
    auto lines = Lines({{"SPELL_CAST_SUCCESS", 29}});
    for (const std::string& f : c.fields) lines.push_back(damage(f));
    Layout lay = Infer(lines);
    ASSERT_EQ(lay.Advanced, 17);
    EXPECT_EQ(lay.Suffixes.at("_DAMAGE").BaseAmount, c.base_amount) << c.fields[0];
    EXPECT_EQ(lay.Suffixes.at("_DAMAGE").Params, 10);
  }
}

// Special events are known by name, not by what the sample happened to hold: a name that starts like a
// standard event stays whole, and one the sample never saw still reads with the built-in widths.
TEST(Infer, SpecialsOfTheBuiltInLayouts) {
  struct Case {
    int version;  // 0: no header line
    std::vector<std::pair<std::string, int>> shapes;
    std::string name;
    std::vector<int> widths;
  };
  const std::vector<std::pair<std::string, int>> cast = {{"SPELL_CAST_SUCCESS", 31}};
  const Case cases[] = {
      // Seen: never split, the counts seen joined with the built-in ones.
      {20, {{"SPELL_ABSORBED", 22}, {"SPELL_CAST_SUCCESS", 31}}, "SPELL_ABSORBED", {19, 22}},
      {4, {{"SPELL_ABSORBED", 17}, {"SPELL_ABSORBED", 20}}, "SPELL_ABSORBED", {17, 19, 20, 22}},
      {17, {{"SPELL_ABSORBED_SUPPORT", 20}}, "SPELL_ABSORBED_SUPPORT", {20, 23}},
      {0, {{"SPELL_HEAL_ABSORBED", 21}}, "SPELL_HEAL_ABSORBED", {21}},
      // Not seen: the widths of the built-in layout nearest the header's version.
      {20, cast, "ENCOUNTER_END", {6, 7}},
      {19, cast, "ENCOUNTER_END", {6}},
      {0, cast, "ENCOUNTER_END", {6}},
      {9, cast, "UNIT_DIED", {10}},
      {20, cast, "SPELL_ABSORBED", {19, 22}},
      // ...or of another built-in layout when the nearest one lacks the name.
      {0, cast, "ARENA_MATCH_END", {5}},
      // Widths that count the advanced block follow the inferred block.
      {20, cast, "ENVIRONMENTAL_DAMAGE", {39}},
      {0, cast, "ENVIRONMENTAL_DAMAGE", {39}},
      {0, {{"SPELL_CAST_SUCCESS", 12}}, "ENVIRONMENTAL_DAMAGE", {20}},
  };
  for (const Case& c : cases) {
    auto lines = Lines(c.shapes);
    if (c.version != 0) {
      lines.push_back(lexer::ParseLine("4/21 21:15:48.000  COMBAT_LOG_VERSION," + std::to_string(c.version) +
                                       ",ADVANCED_LOG_ENABLED,1"));
    }
    Layout lay = Infer(lines);
    ASSERT_TRUE(lay.Specials.contains(c.name)) << c.version << " " << c.name;
    EXPECT_EQ(lay.Specials.at(c.name).Widths, c.widths) << c.version << " " << c.name;
    // A suffix entry made from a special's name would let it split as a standard event under every
    // prefix, so none of these may appear.
    EXPECT_FALSE(lay.Suffixes.contains("_ABSORBED")) << c.version << " " << c.name;
    EXPECT_FALSE(lay.Suffixes.contains("_ABSORBED_SUPPORT")) << c.version << " " << c.name;
    EXPECT_FALSE(lay.Suffixes.contains("_HEAL_ABSORBED")) << c.version << " " << c.name;
    EXPECT_FALSE(lay.Specials.contains("COMBAT_LOG_VERSION"));
  }
}

// The built-in layouts accept what the real logs write: every standard line of a v22 log fits its widths.
// A combatant-info line of `fields` fields with a specialisation id at `spec` and a talent list after it.
lexer::Line CombatantLine(int fields, int spec) {
  std::string text = "4/21 21:15:47.123  COMBATANT_INFO,Player-1-A";
  // The name is field 0 and the player field 1, so the loop starts at 2 and i is the real index of
  // each field. The bracketed talent list counts as one field despite its inner commas, which
  // keeps the total equal to `fields`.
  for (int i = 2; i < fields; ++i) {
    text += i == spec ? ",251" : i == spec + 1 ? ",[(1,2,1)]" : ",0";
  }
  return lexer::ParseLine(text);
}

// The field count alone is not enough to choose positions: retail-v16 and retail-v22 both have 34
// fields but place the specialisation at 24 and 25. Version 20 with 33 fields takes the retail-v22
// positions moved down by one, specialisation 25 to 24 and gear 28 to 27. One line that disagrees
// with the others leaves the positions unset.
TEST(Infer, CombatantPositionsFromTheBuiltInLayouts) {
  struct Case {
    int version;
    std::vector<lexer::Line> combatants;
    bool present;
    int params, spec, gear;
  };
  const Case cases[] = {
      // Version 17 points to retail-v16, whose 34 fields the lines have.
      {17, {CombatantLine(34, 24)}, true, 34, 24, 28},
      // Version 20 writes one field fewer than retail-v22, which added one among the ratings.
      {20, {CombatantLine(33, 24), CombatantLine(33, 24)}, true, 33, 24, 27},
      {22, {CombatantLine(34, 25)}, true, 34, 25, 28},
      // No line that fits (a count no layout has, or no number where the specialisation stands): none.
      {4, {CombatantLine(29, 23)}, false, 0, 0, 0},
      {17, {CombatantLine(34, 24), CombatantLine(34, 20)}, false, 0, 0, 0},
      {17, {}, false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    auto lines = Lines({{"SPELL_CAST_SUCCESS", 29}});
    lines.push_back(lexer::ParseLine("4/21 21:15:48.000  COMBAT_LOG_VERSION," + std::to_string(c.version) +
                                     ",ADVANCED_LOG_ENABLED,1"));
    lines.insert(lines.end(), c.combatants.begin(), c.combatants.end());
    const Layout lay = Infer(lines);
    EXPECT_EQ(lay.Combatant.Present, c.present) << c.version;
    // Without combatant data the positions mean nothing, so readers have to check Present before
    // using any index.
    if (!c.present) continue;
    EXPECT_EQ(lay.Combatant.Params, c.params) << c.version;
    EXPECT_EQ(lay.Combatant.SpecIndex, c.spec) << c.version;
    EXPECT_EQ(lay.Combatant.TalentIndex, c.spec + 1) << c.version;
    EXPECT_EQ(lay.Combatant.GearIndex, c.gear) << c.version;
  }
}

// Standard events of the built-in layouts that the five prefixes do not split, in the sample or first
// logged after it, read with the built-in prefix.
TEST(Infer, BuiltInStandardEventsOutsideTheFivePrefixes) {
  auto lines = Lines({{"SPELL_CAST_SUCCESS", 29}, {"DAMAGE_SPLIT", 38}, {"SPELL_DAMAGE", 38}});
  Layout lay = Infer(lines);
  EXPECT_FALSE(lay.Specials.contains("DAMAGE_SPLIT"));
  // The prefix joins the inferred layout with its built-in 3 fields, so DAMAGE_SPLIT reads as 9 +
  // 3 + 17 + 9 = 38.
  EXPECT_EQ(lay.Prefixes.at("DAMAGE"), 3);
  EXPECT_TRUE(lay.Split("DAMAGE_SPLIT").OK);
  EXPECT_THAT(WidthsOf(lay, "DAMAGE_SPLIT"), Contains(38));

  // Learned when first logged: the name splits afterwards, the rest of the layout is as it was.
  EXPECT_FALSE(lay.Split("SPELL_SUMMON").OK);
  // Learn changes the layout in place, so a copy is kept to prove that learning a suffix for an
  // already known prefix leaves the prefixes alone.
  const Layout before = lay;
  EXPECT_TRUE(Learn(&lay, "SPELL_SUMMON"));
  EXPECT_TRUE(lay.Split("SPELL_SUMMON").OK);
  EXPECT_EQ(lay.Suffixes.at("_SUMMON"), RetailV16().Suffixes.at("_SUMMON"));
  EXPECT_EQ(lay.Prefixes, before.Prefixes);
  // The return value says whether the layout changed, so a second call for the same name returns
  // false.
  EXPECT_FALSE(Learn(&lay, "SPELL_SUMMON"));
  // Here the prefix has to be learned as well. The name then splits at the longer DAMAGE_SHIELD,
  // although DAMAGE is already a known prefix.
  EXPECT_TRUE(Learn(&lay, "DAMAGE_SHIELD_MISSED"));
  EXPECT_EQ(lay.Split("DAMAGE_SHIELD_MISSED").Prefix, "DAMAGE_SHIELD");
  EXPECT_FALSE(Learn(&lay, "NOT_AN_EVENT"));
  EXPECT_FALSE(Learn(&lay, "UNIT_DIED"));  // a special
  Layout builtin = RetailV16();
  EXPECT_FALSE(Learn(&builtin, "DAMAGE_SPLIT"));  // only inferred layouts learn
  // Both the name and its field count have to match a built-in prefix: the right name with 4
  // fields is refused just like an unknown name.
  EXPECT_TRUE(InferredPrefix("DAMAGE_SHIELD", 3));
  EXPECT_FALSE(InferredPrefix("DAMAGE_SHIELD", 4));
  EXPECT_FALSE(InferredPrefix("JUNK", 3));

  // Names that are not valid UTF-8 are not learned from the sample: the saved layout could not hold them.
  Layout odd = Infer(Lines({{"SPELL_CAST_SUCCESS", 29}, {"ODD_\xff", 5}, {"SPELL_\xfe", 14}}));
  EXPECT_FALSE(odd.Specials.contains("ODD_\xff"));
  EXPECT_FALSE(odd.Suffixes.contains("_\xfe"));
  auto back = LayoutFromJSON(ToJSON(odd));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, odd);
}

TEST(RealLogs, RetailV22WidthsFitTheLog) {
  auto dir = base::testing::RealLogsDir();
  if (!dir) LW_SKIP_UNLESS_CI("no real logs");
  std::string text = base::testing::ReadFile(*dir / "v22_12.0.5_mythicplus_extract.txt");
  if (text.empty()) LW_SKIP_UNLESS_CI("no v22 log");
  lexer::Lexer lx;
  // Stays empty until a header selects a layout, and lines before that are not judged. Each later
  // header replaces it, so a log with several sessions is checked against the layout in force at
  // that point.
  std::optional<Layout> lay;
  int64_t checked = 0, misfits = 0;
  auto handler = [&](lexer::Line&& line) -> base::Status {
    if (auto h = ParseHeader(line)) {
      lay = Lookup(*h);
      return base::Ok();
    }
    if (!lay || line.Params.empty()) return base::Ok();
    EXPECT_TRUE(lay->ParseStamp(line.Stamp, base::Time()).has_value()) << line.Raw;
    std::string_view name = line.Params[0];
    // Specials are left out before splitting because their widths are kept in their own lists;
    // names that do not split are also passed over, so neither counts as a misfit.
    if (lay->Specials.contains(name)) return base::Ok();
    Parts p = lay->Split(name);
    if (!p.OK) return base::Ok();
    ++checked;
    if (!lay->Widths(p.Prefix, p.Suffix).Contains(static_cast<int>(line.Params.size()))) ++misfits;
    return base::Ok();
  };
  ASSERT_TRUE(lx.Feed(text, 0, handler));
  ASSERT_TRUE(lx.Flush(handler));
  ASSERT_TRUE(lay);
  EXPECT_EQ(lay->Name, "retail-v22");
  // Without this check the test would pass on a log in which no standard event was ever compared.
  EXPECT_GT(checked, 0);
  EXPECT_EQ(misfits, 0);
}

}  // namespace
}  // namespace logs::engine::layout
