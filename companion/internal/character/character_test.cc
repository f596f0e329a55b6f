/*
 * Pins the ruleset table, the key format, the rules for a complete character and the JSON form.
 * Each test calls the functions directly and shares no state with the others.
 */
#include "companion/internal/character/character.h"

#include <gtest/gtest.h>

namespace character {
namespace {

// "Warp" against "MyWarp" shows that an ending counts only in a camel-case word, and "RP-PvP" that
// the earliest word wins. Empty text and text in other scripts fall back to "normal".
TEST(Character, RulesetFromRealm) {
  struct Case {
    const char* realm;
    const char* want;
  } cases[] = {
      {"Hardcore", "hardcore"}, {"PvP", "pvp"},        {"PvE", "normal"},        {"RP", "rp"},
      {"HC", "hardcore"},       {"Roleplay2", "rp"},   {"SoMHardcore", "hardcore"}, {"Warp", "normal"},
      {"MyWarp", "rp"},         {"Area 52", "normal"}, {"", "normal"},           {"Jàina", "normal"},
      {"Ясеневый лес", "normal"}, {"RP-PvP", "rp"},    {"Argent Dawn (RP)", "rp"}, {"pvp3", "pvp"},
  };
  for (const auto& c : cases) EXPECT_EQ(RulesetFromRealm(c.realm), c.want) << c.realm;
}

TEST(Character, ValidAndKey) {
  // The outer blanks are trimmed while the inner one becomes a dash.
  EXPECT_EQ((Character{"EU", "pvp", " Mary Ann "}).Key(), "eu/pvp/mary-ann");
  EXPECT_EQ((Character{"US", "Normal", "Jo  Jo"}).Key(), "us/normal/jo--jo");
  EXPECT_EQ((Character{"EU", "normal", "Jàina"}).Key(), "eu/normal/jàina");
  // Lower-casing has to reach beyond ASCII, or "JÀINA" and "Jàina" would get different keys.
  EXPECT_EQ((Character{"EU", "normal", "JÀINA"}).Key(), "eu/normal/jàina");
  EXPECT_TRUE((Character{"eu", "normal", "Jàina"}).Valid());
  EXPECT_FALSE((Character{"eu", "normal", "   "}).Valid());
  EXPECT_FALSE((Character{"", "normal", "x"}).Valid());
  EXPECT_FALSE((Character{"eu", "\t", "x"}).Valid());
}

TEST(Character, JSONRoundTrip) {
  std::string out;
  base::json::Writer w(&out);
  WriteJSON(w, Character{"eu", "rp", "Jàina"});
  EXPECT_EQ(out, "{\"region\":\"eu\",\"ruleset\":\"rp\",\"name\":\"Jàina\"}");
  auto back = FromJSON(nlohmann::ordered_json::parse(out));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (Character{"eu", "rp", "Jàina"}));
  // A number in a text field is an error and is not converted to text.
  EXPECT_FALSE(FromJSON(nlohmann::ordered_json::parse(R"({"name":3})")).has_value());
}

}  // namespace
}  // namespace character
