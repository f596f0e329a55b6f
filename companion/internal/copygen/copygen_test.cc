/*
 * Checks the text functions against fixed cases, then the generated constants against the table
 * they come from. ReadAll, ScriptTable and WithHost serve that comparison: the source JSON and the
 * script are read at run time from LW_COPY_SOURCE and LW_COPY_SCRIPT, while the C++ side is
 * kEntries as compiled into the test. A text that differs on one side alone therefore fails here.
 * The tests share no state and can run in any order.
 */
#include "companion/internal/copygen/copygen.h"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace copygen {
namespace {

// The order of the markers is part of what is checked. For "{name}" with "{name" given first, the
// shorter marker is replaced by "P" and the closing brace is copied as plain text, giving "P}";
// with the order reversed the whole marker matches and gives "Q".
TEST(Fill, MarkerRules) {
  struct Case {
    const char* name;
    std::string_view text;
    std::vector<Marker> markers;
    std::string want;
  };
  const Case cases[] = {
      {"given marker", "{name} {version} ready", {{"{name}", "Addon"}, {"{version}", "2.0.16"}}, "Addon 2.0.16 ready"},
      {"no markers given", "Log written {ago}", {}, "Log written {ago}"},
      {"marker not given stays", "{name} {version} ready", {{"{name}", "Addon"}}, "Addon {version} ready"},
      {"repeated marker", "{n} and {n}", {{"{n}", "2"}}, "2 and 2"},
      {"unknown marker and stray braces", "{x} {} { }{n", {{"{n}", "1"}}, "{x} {} { }{n"},
      {"first given wins", "{name}", {{"{name}", "A"}, {"{name}", "B"}}, "A"},
      {"first given wins over a longer one", "{name}", {{"{name", "P"}, {"{name}", "Q"}}, "P}"},
      {"longer one given first", "{name}", {{"{name}", "Q"}, {"{name", "P"}}, "Q"},
      {"values are not scanned again", "{name} {version}", {{"{name}", "{version}"}, {"{version}", "2.0"}},
       "{version} 2.0"},
      {"a value that forms a marker with the text", "{a}b}", {{"{a}", "{b"}, {"{b}", "X"}}, "{bb}"},
      {"empty value removes the marker", "a{x}b", {{"{x}", ""}}, "ab"},
      {"empty marker is ignored", "abc", {{"", "X"}}, "abc"},
      {"UTF-8 around a marker", "Lumivar Wexal \xC2\xB7 {line}", {{"{line}", "Ready"}}, "Lumivar Wexal \xC2\xB7 Ready"},
      {"empty text", "", {{"{n}", "1"}}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Fill(c.text, std::span<const Marker>(c.markers)), c.want) << c.name;
  }
}

// Only exactly 1 selects the singular, so 0 and -1 both expect the plural form.
TEST(Count, ChoosesTheFormAndFillsTheNumber) {
  struct Case {
    const Plural& plural;
    int64_t n;
    std::string want;
  };
  const Case cases[] = {
      {kCountFights, 1, "1 fight"},
      {kCountFights, 0, "0 fights"},
      {kCountFights, 2, "2 fights"},
      {kCountFights, -1, "-1 fights"},
      {kCountReports, 1, "1 report"},
      {kCountReports, 12, "12 reports"},
      {kCountCharacters, 3, "3 characters"},
      {kStatusHeldTimes, 1, "1 time"},
      {kStatusHeldTimes, 4, "4 times"},
  };
  for (const Case& c : cases) EXPECT_EQ(Count(c.plural, c.n), c.want) << c.n;
}

// The separators are ASCII bytes, which never occur inside a multi-byte UTF-8 character, so
// "Jàina-Sïlver" splits only at its hyphen. A name made of separators alone, such as "---", has no
// piece to keep and gives an empty string.
TEST(SpacedName, SplitsAtHyphensAndBlanks) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Bow-Jackzon", "Bow Jackzon"},   {"Bow--Jackzon", "Bow Jackzon"}, {"-Bow-", "Bow"},
      {"  Bow - Jack  ", "Bow Jack"},   {"", ""},                        {"---", ""},
      {"Jàina-Sïlver", "Jàina Sïlver"}, {"Plain", "Plain"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(SpacedName(name), want) << name;
}

// The state "current" is neither "ready" nor "installed", so it reaches the last branch of
// CopyVersionLine. The reason "{name} is banned" shows that braces arriving in a value survive
// Fill.
TEST(CopyFunctions, ComposeFromTheTable) {
  const std::pair<std::string, std::string> cases[] = {
      {CopyLoggingSubAs("Bow-Jackzon"), "Uploading your fights as they end \xC2\xB7 logging as Bow Jackzon"},
      {CopySiteRefused("{name} is banned"), "The site refused the last character list: {name} is banned"},
      {CopyVersionLine("Addon", "2.0.16", "ready"), "Addon 2.0.16 ready \xC2\xB7 installs when the game closes"},
      {CopyVersionLine("Addon", "2.0.16", "installed"),
       "Addon 2.0.16 installed \xC2\xB7 takes effect at your next login"},
      {CopyVersionLine("Data", "2026.11.09", "current"), "Data 2026.11.09 \xC2\xB7 up to date"},
      // Built without Fill: a version that looks like a marker stays as it is.
      {CopyVersionLine("Data", "{version}", "current"), "Data {version} \xC2\xB7 up to date"},
      {CopyAddonNotFound("Classic Era"), "Addon not found in Classic Era"},
      {CopyInstallAddon("WoW Lumivar"), "Install the addon into WoW Lumivar"},
      {CopyForInstall("Retail", "Addon 1.0 \xC2\xB7 up to date"), "Retail: Addon 1.0 \xC2\xB7 up to date"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

std::string ReadAll(const char* path) {
  std::ifstream in(path, std::ios::binary);
  // ASSERT_TRUE needs a function returning void, so a file that cannot be opened is recorded as a
  // failure and the caller goes on with an empty string.
  EXPECT_TRUE(in) << path;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The table as the page's script module holds it: the object literal between "const table = " and the
// line that closes it is JSON.
nlohmann::ordered_json ScriptTable() {
  const std::string script = ReadAll(LW_COPY_SCRIPT);
  const std::string open = "const table = ";
  const size_t start = script.find(open);
  // The first match closes the table: a raw line break cannot stand inside a JSON string, and the
  // closing brace of a nested plural form is not followed by a semicolon at the end of a line.
  const size_t end = script.find("\n};\n");
  EXPECT_NE(start, std::string::npos);
  EXPECT_NE(end, std::string::npos);
  EXPECT_NE(script.find("export const COPY_TEXT = Object.freeze(table);"), std::string::npos);
  // A null JSON value has size 0, so the size check in the calling test stops it before any entry
  // is compared.
  if (start == std::string::npos || end == std::string::npos) return {};
  // The end offset is that of the line break before the closing brace; adding 2 keeps the break
  // and the brace and leaves out the semicolon. With start 0 and end 26, the 14 characters of the
  // opening are skipped and 28 - 14 = 14 characters are parsed.
  return nlohmann::ordered_json::parse(script.substr(start + open.size(), end + 2 - start - open.size()));
}

std::string WithHost(std::string text) {
  const std::string marker = "@SITE_HOST@";
  // Each search starts again from the beginning, so the loop ends only if the host does not
  // contain the marker itself.
  for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker)) {
    text.replace(at, marker.size(), LW_SITE_HOST);
  }
  return text;
}

// Entries are matched by position as well as by key: ordered_json keeps the order of the file, so
// moving an entry on one side fails even when the words agree.
TEST(CopyTable, BothSidesHoldEveryEntryWithTheSameWords) {
  const auto source = nlohmann::ordered_json::parse(ReadAll(LW_COPY_SOURCE));
  const auto script = ScriptTable();
  // The two size assertions must come before the loop, which indexes kEntries and advances js
  // without any bounds check of its own.
  ASSERT_EQ(source.size(), std::size(kEntries));
  ASSERT_EQ(script.size(), std::size(kEntries));
  // A fixed count, to be changed together with the table whenever an entry is added or removed.
  EXPECT_EQ(std::size(kEntries), 281u);

  size_t i = 0;
  auto js = script.items().begin();
  for (const auto& [key, value] : source.items()) {
    SCOPED_TRACE(key);
    const Entry& cpp = kEntries[i++];
    EXPECT_EQ(cpp.key, key);
    EXPECT_EQ(js.key(), key);
    if (value.is_object()) {
      // Assertions rather than expectations, because the lines below dereference the plural and
      // index the script's value as an object.
      ASSERT_NE(cpp.plural, nullptr);
      ASSERT_TRUE(js.value().is_object());
      for (const char* field : {"count", "one", "other"}) {
        const std::string want = WithHost(value[field].get<std::string>());
        EXPECT_EQ(js.value()[field].get<std::string>(), want) << field;
      }
      EXPECT_EQ(cpp.plural->count, value["count"].get<std::string>());
      EXPECT_EQ(cpp.plural->one, value["one"].get<std::string>());
      EXPECT_EQ(cpp.plural->other, value["other"].get<std::string>());
    } else {
      const std::string want = WithHost(value.get<std::string>());
      EXPECT_EQ(cpp.plural, nullptr);
      EXPECT_EQ(cpp.text, want);
      EXPECT_EQ(js.value().get<std::string>(), want);
      // Stricter than looking for the whole host marker: any '@' left in a plain text fails.
      EXPECT_EQ(std::string(cpp.text).find('@'), std::string::npos);
    }
    ++js;
  }
}

TEST(CopyTable, KeepsItsTypographicCharacters) {
  // The expected characters are spelled as UTF-8 bytes, so replacing the middle dot, the curly
  // apostrophe or the one-character ellipsis with an ASCII lookalike fails.
  EXPECT_EQ(kJoint, " \xC2\xB7 ");
  EXPECT_EQ(kStatusWatchingTitle, "The companion reads this folder\xE2\x80\x99s combat log");
  EXPECT_EQ(kChecking, "Checking\xE2\x80\xA6");
  EXPECT_EQ(kFooterSite, LW_SITE_HOST);
  // The literals are joined by the compiler, so LW_SITE_HOST has to expand to a string literal.
  EXPECT_EQ(kFailureOffline, "Could not reach " LW_SITE_HOST ". Check your connection and try again.");
  ASSERT_NE(Find("countFights"), nullptr);
  // Comparing addresses works because an inline constexpr variable is one object across the
  // program, shared by this test and the code of Find.
  EXPECT_EQ(Find("countFights")->plural, &kCountFights);
  EXPECT_EQ(Find("trayQuit")->text, "Quit");
  EXPECT_EQ(Find("noSuchKey"), nullptr);
}

}  // namespace
}  // namespace copygen
