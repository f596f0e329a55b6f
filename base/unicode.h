// Unicode case rules for names typed by players and written by the game (from utf8proc's tables).
#pragma once

#include <string>
#include <string_view>

namespace base::unicode {

// Every character mapped to its lower-case form, one character for one (simple case mapping). Bytes
// that are not valid UTF-8 become U+FFFD.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);

// True when the two texts are equal under simple case folding ("Jàina" and "JÀINA", "K" and the
// Kelvin sign, "σ" and "ς"); invalid bytes compare as U+FFFD.
bool EqualFold(std::string_view a, std::string_view b);

// A key under which texts that EqualFold calls equal are equal.
std::string FoldKey(std::string_view s);

}  // namespace base::unicode
