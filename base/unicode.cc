/*
 * Changes and compares letter case one code point at a time with utf8proc. mapEach decodes with
 * next, applies the function it is given and encodes again with put; ToLower, ToUpper and FoldKey
 * differ only in that function. EqualFold walks two texts side by side with the same decoding and
 * folding, and builds no strings.
 */
#include "base/unicode.h"

#include <utf8proc.h>

namespace base::unicode {

namespace {

constexpr utf8proc_int32_t kReplacement = 0xFFFD;

// Decodes one character at s[i], advancing i; invalid bytes give U+FFFD and advance by one.
utf8proc_int32_t next(std::string_view s, size_t& i) {
  utf8proc_int32_t c = 0;
  const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                  static_cast<utf8proc_ssize_t>(s.size() - i), &c);
  if (n <= 0 || c < 0) {
    i += 1;
    return kReplacement;
  }
  i += static_cast<size_t>(n);
  return c;
}

void put(std::string& out, utf8proc_int32_t c) {
  // Four bytes hold the longest UTF-8 form of a code point.
  utf8proc_uint8_t buf[4];
  const auto n = utf8proc_encode_char(c, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

template <typename F>
std::string mapEach(std::string_view s, F f) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {  // ASCII fast path
      const utf8proc_int32_t c = f(static_cast<utf8proc_int32_t>(b));
      // The narrowing is right only while f maps ASCII to ASCII, as the mappings used here do.
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    put(out, f(next(s, i)));
  }
  return out;
}

// Upper case first joins letters that share a capital: "σ" and "ς" both become "Σ", then "σ".
// Lower case alone would keep them apart.
utf8proc_int32_t fold(utf8proc_int32_t c) { return utf8proc_tolower(utf8proc_toupper(c)); }

}  // namespace

std::string ToLower(std::string_view s) { return mapEach(s, [](utf8proc_int32_t c) { return utf8proc_tolower(c); }); }

std::string ToUpper(std::string_view s) { return mapEach(s, [](utf8proc_int32_t c) { return utf8proc_toupper(c); }); }

std::string FoldKey(std::string_view s) { return mapEach(s, fold); }

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    // Each text has its own index because equal characters may differ in length: "K" is one byte,
    // the Kelvin sign three.
    if (fold(next(a, i)) != fold(next(b, j))) return false;
  }
  return i == a.size() && j == b.size();
}

}  // namespace base::unicode
