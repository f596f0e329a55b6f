// Boss-name matching, shared by the boss watch and its tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace logs::engine::fight::internal {

// Whether a unit's name names the encounter: the same text, or a word of each within one edit.
bool bossNameMatches(std::string_view encounter, std::string_view unit);
// The words of a text, lower-cased: runs of a-z and apostrophes, at least 4 bytes, stop words left out.
std::vector<std::string> nameWords(std::string_view text);
// Identical, or both at least 6 bytes and one insertion, deletion or change apart.
bool sameWord(std::string_view a, std::string_view b);

}  // namespace logs::engine::fight::internal
