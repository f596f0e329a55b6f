/*
 * Normalizes player characters: it tests whether one is complete, builds its lookup key, derives a
 * ruleset from free realm text and converts to and from JSON. The functions share no mutable
 * state. RulesetFromRealm splits the text into words and compares each with a fixed table, while
 * Valid and Key work on the fields as they stand, without calling it.
 */
#include "companion/internal/character/character.h"

#include <array>
#include <utility>

#include "base/json_read.h"
#include "base/text.h"
#include "base/unicode.h"

namespace character {

namespace {

// No word here ends with another one, so at most one entry can fit a stem and the order of the
// rows does not decide the result.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kRulesets = {{
    {"hardcore", "hardcore"},
    {"roleplay", "rp"},
    {"normal", "normal"},
    {"pvp", "pvp"},
    {"pve", "normal"},
    {"rp", "rp"},
    {"hc", "hardcore"},
}};

bool asciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool blank(std::string_view s) { return base::unicode::ToLower(base::TrimSpace(s)).empty(); }

}  // namespace

bool Character::Valid() const { return !blank(Region) && !blank(Ruleset) && !blank(Name); }

std::string Character::Key() const {
  std::string name(base::TrimSpace(Name));
  for (char& c : name) {
    // Each space is replaced on its own, so "Jo  Jo" with two spaces becomes "jo--jo".
    if (c == ' ') c = '-';
  }
  return base::unicode::ToLower(Region) + "/" + base::unicode::ToLower(Ruleset) + "/" + base::unicode::ToLower(name);
}

std::string RulesetFromRealm(std::string_view realm) {
  size_t i = 0;
  while (i < realm.size()) {
    // Bytes outside ASCII separate words just as punctuation does: "Jàina" is read as "J" and
    // "ina".
    if (!asciiAlnum(realm[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < realm.size() && asciiAlnum(realm[j])) ++j;
    const std::string_view word = realm.substr(i, j - i);
    i = j;

    // A lower-case letter followed by an upper-case one marks a compound word, whose ending may
    // then count. "MyWarp" has "yW" and ends in "rp", so it gives "rp"; "Warp" has no such pair
    // and must equal a key in full.
    bool camel = false;
    for (size_t k = 0; k + 1 < word.size(); ++k) {
      if (word[k] >= 'a' && word[k] <= 'z' && word[k + 1] >= 'A' && word[k + 1] <= 'Z') camel = true;
    }
    // Compared in lower case and without trailing digits: "Roleplay2" becomes "roleplay". A word
    // of digits alone ends up empty and matches nothing.
    std::string stem(word);
    for (char& c : stem) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    while (!stem.empty() && stem.back() >= '0' && stem.back() <= '9') stem.pop_back();

    for (const auto& [key, ruleset] : kRulesets) {
      // The first word that matches wins, so "RP-PvP" gives "rp".
      if (stem == key || (camel && stem.ends_with(key))) return std::string(ruleset);
    }
  }
  return "normal";
}

void WriteJSON(base::json::Writer& w, const Character& c) {
  w.BeginObject();
  w.Key("region").String(c.Region);
  w.Key("ruleset").String(c.Ruleset);
  w.Key("name").String(c.Name);
  w.EndObject();
}

base::Result<Character> FromJSON(const nlohmann::ordered_json& v) {
  if (!v.is_object()) return base::Fail("character: not an object");
  // The first field that fails ends the read, so no partly filled character is returned.
  constexpr base::json::FieldReader r("character");
  Character c;
  if (auto s = r.String(v, "region", &c.Region); !s) return base::Fail(s.error());
  if (auto s = r.String(v, "ruleset", &c.Ruleset); !s) return base::Fail(s.error());
  if (auto s = r.String(v, "name", &c.Name); !s) return base::Fail(s.error());
  return c;
}

}  // namespace character
