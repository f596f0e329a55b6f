// A player character as the service knows it: region, ruleset of its realm, and name.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json.h"

namespace character {

struct Character {
  std::string Region;
  std::string Ruleset;
  std::string Name;

  // Region, ruleset and name each non-blank after trimming.
  bool Valid() const;
  // "eu/pvp/mary-ann": lower-case region and ruleset, then the trimmed name with each blank turned into
  // "-", lower-cased.
  std::string Key() const;

  bool operator==(const Character&) const = default;
};

// The ruleset word ("hardcore", "rp", "normal", "pvp") for a realm name or an addon's ruleset text;
// "normal" when nothing matches.
std::string RulesetFromRealm(std::string_view realm);

// {"region":...,"ruleset":...,"name":...}; all three keys always written.
void WriteJSON(base::json::Writer& w, const Character& c);
// Reads the three keys of a JSON object (missing keys stay empty); fails on a value that is not text.
base::Result<Character> FromJSON(const nlohmann::ordered_json& v);

}  // namespace character
