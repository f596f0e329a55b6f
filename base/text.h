// Small text helpers shared by the engine and the companion.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace base {

// The text in double quotes with Go-style escapes, as error messages quote values: printable characters
// stay, \" \\ \n \r \t \a \b \f \v are escaped, other control bytes and invalid UTF-8 become \xNN.
std::string Quote(std::string_view s);

bool ValidUTF8(std::string_view s);

// The text with every byte that is not part of valid UTF-8 replaced by U+FFFD, as the JSON writer
// writes it; valid text comes back unchanged.
std::string ToValidUTF8(std::string_view s);

// The longest start of s of at most max_bytes that does not cut a UTF-8 sequence in two.
std::string_view CutUTF8(std::string_view s, size_t max_bytes);

// Leading and trailing ASCII white space removed.
std::string_view TrimSpace(std::string_view s);

// A list as "[a b c]", each element written with fmt's default form.
template <typename Range>
std::string FormatList(const Range& values) {
  std::string out = "[";
  bool first = true;
  for (const auto& v : values) {
    if (!first) out.push_back(' ');
    first = false;
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
  out.push_back(']');
  return out;
}

}  // namespace base
