/*
 * Tests the matching from its text helpers up to whole logs. Tables feed Split, Detect and Judge
 * with hand-made input and compare the complete result, so a refused name must also come back with
 * an empty character. The last test decodes real log files into a unit registry and passes its
 * players to Detect, which ties the hand-made flags to what logs contain. Records and Unmatched
 * are checked for their exact output.
 */
#include "companion/internal/logger/logger.h"

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/testdata.h"
#include "companion/internal/logger/logger_internal.h"
#include "logs/engine/event/testing/decode_log.h"
#include "logs/engine/units/units.h"

namespace logger {
namespace {

namespace units = logs::engine::units;

TEST(Split, Table) {
  // Each input shows one rule of the cut. "Name-Realm-EUW" has three pieces, but the last is three
  // letters long and so no region code: it stays as the realm, and the two pieces before it join
  // to "Name Realm". In "A- -B" the middle piece is blank and adds nothing to the name. "---"
  // loses its dashes from the end and leaves one empty piece.
  struct {
    std::string in;
    NameRealm want;
  } cases[] = {
      {"Thrall-Area 52", {"Thrall", "Area52"}},
      {"Name-Realm-", {"Name", "Realm"}},
      {"Name", {"Name", ""}},
      {"Ann Marie-Some-Realm", {"Ann Marie Some", "Realm"}},
      {"-Realm", {"", "Realm"}},
      {"  Jàina-Kirin Tor--  ", {"Jàina", "KirinTor"}},
      {"A- -B", {"A", "B"}},
      {"\u00a0Name\u00a0", {"Name", ""}},  // Unicode white space
      {"", {"", ""}},
      {"---", {"", ""}},
      {"Xantira-TarrenMill-EU", {"Xantira", "TarrenMill"}},  // region code after the realm
      {"Ann Marie-Some-eu", {"Ann Marie", "Some"}},
      {"Name-EU", {"Name", "EU"}},  // two pieces: the last is the realm
      {"Name-Realm-EUW", {"Name Realm", "EUW"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Split(c.in), c.want) << "'" << c.in << "'";
  }
}

TEST(Internal, TextHelpers) {
  using namespace internal;
  // The piece after the second colon is the class, and further colons belong to the rest.
  EXPECT_EQ(exportClass("LW1:x:Warrior:rest:more"), "Warrior");
  EXPECT_EQ(exportClass("LW1:x:Warrior:"), "Warrior");
  // Without a third colon the code counts as incomplete, even though the class can be read.
  EXPECT_EQ(exportClass("LW1:x:Warrior"), "");
  EXPECT_EQ(exportClass("LW2:x:Warrior:rest"), "");
  EXPECT_EQ(exportClass(""), "");
  EXPECT_EQ(flat("Death Knight"), "deathknight");
  EXPECT_EQ(flat("DEATHKNIGHT"), "deathknight");
  EXPECT_EQ(flat("Kel'Thuzad-Area 52"), "kelthuzadarea52");
  // Letters beyond ASCII are lower-cased and kept, while the blank between them goes.
  EXPECT_EQ(flat("ÀÉ é"), "àéé");
  EXPECT_TRUE(sameWord("Death Knight", "death-knight"));
  // Flattening ignores case and punctuation but still compares the whole word.
  EXPECT_FALSE(sameWord("Mage", "Magi"));
  EXPECT_EQ(firstWord("  Jaina Proudmoore "), "Jaina");
  EXPECT_EQ(firstWord("Jaina"), "Jaina");
  // The ideographic space U+3000 parts words just as a tab or a blank does.
  EXPECT_EQ(normalise(" Ann \t Marie\u3000Smith "), "Ann Marie Smith");
}

// Builds a player with no owner and no class source, the shape that Detect accepts when the flags
// fit; cases that need other fields set them afterwards. The time is given in whole seconds.
units::Unit player(std::string guid, std::string name, uint32_t flags, int64_t last_seen_s) {
  units::Unit u;
  u.GUID = std::move(guid);
  u.Name = std::move(name);
  u.Kind = units::Kind::kPlayer;
  u.Flags = flags;
  u.LastSeen = base::Time::FromUnixNanos(last_seen_s * 1'000'000'000);
  return u;
}

TEST(Detect, Table) {
  // 0x511 has the lowest bit set, which is the "mine" bit; the 0x512 used for other players below
  // does not (0x512 & 1 is 0).
  auto mine = [](std::string guid, std::string name, int64_t seen) { return player(guid, name, 0x511, seen); };
  // Carries the mine bit and a name that splits well, so its owner is the one thing that rules it
  // out. The creature below is likewise ruled out by its kind alone.
  units::Unit pet = mine("Pet-1", "Fluffy-Realm", 50);
  pet.OwnerGUID = "Player-1";
  units::Unit creature = mine("Creature-1", "Boss-Realm", 60);
  creature.Kind = units::Kind::kCreature;
  units::Unit stated = mine("Player-3", "Ann-Realm", 10);
  stated.Class = "Mage";
  stated.ClassSource = "combatant_info";
  // Same flags and time as the unit above, but ClassSource is left unset, so the class must not
  // reach the result.
  units::Unit guessed = mine("Player-4", "Bob-Realm", 10);
  guessed.Class = "Priest";  // learned from spells only

  // The case with a qualifying player gives the other one the later time, 99 against 5, to show
  // that the flag test comes before the comparison of times. In the last case "-Realm" is the
  // later one and has an empty name part, so the result is nullopt although "Ok-R" would have
  // given a name.
  struct {
    std::string name;
    std::vector<units::Unit> players;
    std::optional<Detected> want;
  } cases[] = {
      {"none", {}, std::nullopt},
      {"a player without the mine bit", {player("Player-1", "Other-Realm", 0x512, 5)}, std::nullopt},
      {"pets and creatures are not the logger", {pet, creature}, std::nullopt},
      {"the one qualifying player", {player("Player-1", "Other-Realm", 0x512, 99), mine("Player-2", "Me-Realm", 5)},
       Detected{"Me", "Realm", ""}},
      {"of two the one seen later", {mine("Player-1", "Early-R", 5), mine("Player-2", "Late-R", 6)},
       Detected{"Late", "R", ""}},
      {"equal times keep the earlier in the list", {mine("Player-1", "First-R", 6), mine("Player-2", "Second-R", 6)},
       Detected{"First", "R", ""}},
      {"a class stated by combatant info", {stated}, Detected{"Ann", "Realm", "Mage"}},
      {"a class learned from spells is not reported", {guessed}, Detected{"Bob", "Realm", ""}},
      {"an empty name part is not found, no other unit is tried",
       {mine("Player-1", "Ok-R", 1), mine("Player-2", "-Realm", 2)}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Detect(c.players), c.want) << c.name;
  }
}

TEST(Records, FromExports) {
  // The second code has no colon at all: the class is empty, yet the export still yields a record.
  std::vector<addon::Export> exports = {
      {"Jaina", "PvP", "EU", "LW1:abc:Mage:payload:more"},
      {"Thrall", "", "us", "other"},
  };
  auto got = Records(exports, true);
  ASSERT_EQ(got.size(), 2u);
  // The export's second text, "PvP", lands in the realm field, and the region is copied unchanged;
  // trimming and lower-casing wait for Judge.
  EXPECT_EQ(got[0], (Record{"Jaina", "PvP", "EU", "Mage", true}));
  EXPECT_EQ(got[1], (Record{"Thrall", "", "us", "", true}));
  EXPECT_TRUE(Records({}, false).empty());
}

TEST(Judge, Table) {
  // The blanks and capitals in " EU " are deliberate: the character expected below has the region
  // "eu".
  const Record jaina{"Jaina", "Kirin Tor", " EU ", "Mage", false};
  const character::Character jainaEU{"eu", "normal", "Jaina"};
  // The fields follow Judge's arguments, then the wanted verdict. Order matters in the case with a
  // Priest on realm A and a Mage on realm B: the class test drops the Priest, one candidate is
  // left, and realm A is no longer asked. Narrowing by realm first would have kept just the
  // Priest, whom the class test then drops. With "Elsewhere" no record fits the realm, so both
  // stay and the preferred mark decides; when both or neither have the mark, two are left and the
  // verdict is NoRealmMatch.
  struct {
    std::string name;
    std::string detected, realm, cls;
    std::vector<Record> records;
    Judgement want;
  } cases[] = {
      {"no record of that name", "Thrall", "", "", {jaina}, {{}, NotExported}},
      {"no records at all", "Thrall", "", "", {}, {{}, NotExported}},
      {"an empty name names nobody", " ", "", "", {{"", "R", "eu", "", false}}, {{}, NotExported}},
      {"case is ignored", "jaina", "", "", {jaina}, {jainaEU, KnownCharacter}},
      {"non-ASCII case is folded", "JÀINA", "", "", {{"Jàina", "R", "eu", "", false}},
       {{"eu", "normal", "Jàina"}, KnownCharacter}},
      {"a one-word name matches a record's first word", "jaina", "", "", {{"Jaina  Proudmoore", "R", "us", "", false}},
       {{"us", "normal", "Jaina  Proudmoore"}, KnownCharacter}},
      {"a two-word name must match whole", "Ann Marie", "", "", {{"Ann Marie Smith", "R", "eu", "", false}},
       {{}, NotExported}},
      {"white space runs count as one blank", "Ann   Marie", "", "", {{" Ann Marie ", "R", "eu", "", false}},
       {{"eu", "normal", "Ann Marie"}, KnownCharacter}},
      {"a record without a class passes the class test", "Jaina", "", "Mage", {{"Jaina", "R", "eu", "", false}},
       {{"eu", "normal", "Jaina"}, KnownCharacter}},
      {"classes compare flattened", "Arthas", "", "Death Knight", {{"Arthas", "R", "eu", "DEATHKNIGHT", false}},
       {{"eu", "normal", "Arthas"}, KnownCharacter}},
      {"a class that differs drops even the only candidate", "Jaina", "", "Priest", {jaina}, {{}, NoRealmMatch}},
      {"the realm narrows two namesakes", "Jaina", "KirinTor", "",
       {{"Jaina", "Silvermoon", "eu", "", true}, {"Jaina", "Kirin Tor", "eu", "", false}},
       {{"eu", "normal", "Jaina"}, KnownCharacter}},
      {"no realm fits: the preferred one wins", "Jaina", "Elsewhere", "",
       {{"Jaina", "PvP", "eu", "", false}, {"Jaina", "RP", "us", "", true}}, {{"us", "rp", "Jaina"}, KnownCharacter}},
      {"both preferred", "Jaina", "Elsewhere", "",
       {{"Jaina", "A", "eu", "", true}, {"Jaina", "B", "eu", "", true}}, {{}, NoRealmMatch}},
      {"neither preferred", "Jaina", "", "", {{"Jaina", "A", "eu", "", false}, {"Jaina", "B", "eu", "", false}},
       {{}, NoRealmMatch}},
      {"the class test runs before the realm narrowing", "Jaina", "A", "Mage",
       {{"Jaina", "A", "eu", "Priest", true}, {"Jaina", "B", "eu", "Mage", false}},
       {{"eu", "normal", "Jaina"}, KnownCharacter}},
      {"an empty region makes no valid character", "Jaina", "", "", {{"Jaina", "R", "  ", "", false}},
       {{}, NoRealmMatch}},
      {"an empty realm text takes the detected realm's ruleset", "Jaina", "Some PvP", "",
       {{"Jaina", "", "eu", "", false}}, {{"eu", "pvp", "Jaina"}, KnownCharacter}},
      {"the realm text PvP gives pvp", "Jaina", "", "", {{"Jaina", "PvP", "eu", "", false}},
       {{"eu", "pvp", "Jaina"}, KnownCharacter}},
  };
  // Judgement's equality covers the character as well as the reason.
  for (const auto& c : cases) {
    EXPECT_EQ(Judge(c.detected, c.realm, c.cls, c.records), c.want) << c.name;
  }
}

TEST(Unmatched, Lines) {
  EXPECT_EQ(Unmatched(NotExported, "Jaina"),
            "the log names Jaina, but the addon has not exported that character \u2014 "
            "log out once with the addon loaded on it");
  EXPECT_EQ(Unmatched(NoRealmMatch, "Jaina"),
            "the log names Jaina, but no addon record carries that realm \u2014 log out once with the addon loaded");
  EXPECT_EQ(Unmatched(KnownCharacter, "Jaina"), "");
  // Reason has int as its fixed underlying type, so 7 is a legal value with no name and takes the
  // default branch.
  EXPECT_EQ(Unmatched(static_cast<Reason>(7), "Jaina"), "");
}

// The real logs: the player whose units carry the writer's own mark (flags 0x511 in these logs).
TEST(RealLogs, DetectTheLoggingPlayer) {
  if (!base::testing::RealLogsDir()) LW_SKIP_UNLESS_CI("real logs not present");
  namespace event = logs::engine::event;
  // Expected result by file name. An empty class means that the log stated none for this player
  // through its combatant information, and nullopt that no logging player is found.
  const std::map<std::string, std::optional<Detected>> want = {
      {"atls_real_match_no_advanced.txt", Detected{"Loktaar", "Illidan", "Warrior"}},
      {"atls_skirmish_with_advanced_logging.txt", Detected{"Gooldaan", "Illidan", "Warlock"}},
      {"atls_tbc_multiple_matches.txt", Detected{"Assinoth", "Whitemane", ""}},
      {"atls_tbc_single_match.txt", Detected{"Assinoth", "Whitemane", ""}},
      // Classes come from the logs' combatant information, where they have it.
      {"lousyleonard_v9_8x_openworld.txt", std::nullopt},  // no unit carries the mark
      {"mgramolini_prev4_example_crlf.txt", Detected{"Kildonne", "Zul'jin", ""}},
      {"mutemule_v4_encounters_structural.txt", Detected{"Exgrull", "Eitrigg", ""}},
      {"mutemule_v4_malygos_encounter.txt", Detected{"Exgrull", "Eitrigg", ""}},
      {"seriousnes_v17_torghast_20201221_full.txt", Detected{"Maelikit", "EarthenRing", ""}},
      {"seriousnes_v17_torghast_20201223_partial.txt", Detected{"Maelikit", "EarthenRing", "Mage"}},
      {"seriousnes_v17_torghast_20210103_full.txt", Detected{"Maelikit", "EarthenRing", "Mage"}},
      {"toreole_v20_11.0.0_aberrus_2bosses.txt", Detected{"Bänger", "Silvermoon", "Warlock"}},
      // "Xantira-TarrenMill-EU": the region code after the realm is dropped.
      {"v22_12.0.5_mythicplus_extract.txt", Detected{"Xantira", "TarrenMill", "Warlock"}},
  };
  int checked = 0;
  for (const auto& path : base::testing::RealLogs()) {
    const auto it = want.find(path.filename().string());
    // Logs without an expectation are passed over, so adding files to the directory does not break
    // the test.
    if (it == want.end()) continue;
    SCOPED_TRACE(path.filename().string());
    const std::string bytes = base::testing::ReadFile(path);
    // A new registry for each log, so units and times from one file cannot influence the choice in
    // the next.
    units::Registry reg(units::Options{units::ClassBySpecID()});
    event::testing::DecodeLog(bytes, event::testing::kBase2024,
                              [&](const logs::engine::lexer::Line&, event::Event&& ev, bool) { reg.Observe(ev); });
    const auto players = reg.Players();
    EXPECT_EQ(Detect(players), it->second);
    ++checked;
  }
  // Without this, a directory holding none of the listed files would count as a pass with nothing
  // checked.
  if (checked == 0) LW_SKIP_UNLESS_CI("none of the known real logs present");
}

}  // namespace
}  // namespace logger
