// Text helpers of the matching, visible to its tests.
#pragma once

#include <string>
#include <string_view>

namespace logger::internal {

// The class in an export code "LW1:<x>:<class>:<rest>", or "".
std::string exportClass(std::string_view code);
// Lower-cased, keeping only a-z, 0-9 and every character above U+007F.
std::string flat(std::string_view s);
bool sameWord(std::string_view a, std::string_view b);
// Trimmed, up to the first blank.
std::string_view firstWord(std::string_view s);
// Trimmed of Unicode white space at both ends.
std::string_view trimSpace(std::string_view s);
// The words (split at runs of Unicode white space) joined by one blank.
std::string normalise(std::string_view s);

}  // namespace logger::internal
