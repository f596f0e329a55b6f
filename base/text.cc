/*
 * Checks, repairs, quotes and cuts byte strings that are meant to hold UTF-8. Quote, ValidUTF8,
 * ToValidUTF8 and CutUTF8 walk the text with one decoder, utf8Length, whose 0 marks a byte that
 * starts no valid sequence; each caller gives its own answer to that: an escape, a false result, a
 * replacement character or a one-byte step. CutUTF8 and TrimSpace copy nothing and return views
 * into the caller's bytes, which must outlive the result.
 */
#include "base/text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace base {
namespace {

// Gives the length, 1 to 4, of the sequence at s[i], or 0 if it is malformed, cut off by the end,
// overlong, a surrogate or above U+10FFFF. Needs i < s.size().
size_t utf8Length(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[i + k]) & 0x3Fu; };
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) return 2;
  if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
    // ED A0 80 decodes to 0xD800, a surrogate, and E0 80 AF to 0x2F, which fits in one byte; both
    // give 0.
    const unsigned c = ((b0 & 0x0Fu) << 12) | (at(1) << 6) | at(2);
    return (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF)) ? 0 : 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    const unsigned c = ((b0 & 0x07u) << 18) | (at(1) << 12) | (at(2) << 6) | at(3);
    return (c < 0x10000 || c > 0x10FFFF) ? 0 : 4;
  }
  return 0;
}

}  // namespace

std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const size_t n = utf8Length(s, i);
      if (n == 0) {
        // Escapes one byte only and resumes at the next, so a valid sequence right after a bad
        // byte is still kept.
        out.append("\\x").push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\a': out.append("\\a"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\v': out.append("\\v"); break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out.append("\\x").push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
  return out;
}

bool ValidUTF8(std::string_view s) {
  const char* p = s.data();
  const size_t n = s.size();
  for (size_t i = 0; i < n;) {
    // Runs of ASCII, the bulk of most texts, eight bytes at a time.
    while (i + 8 <= n) {
      uint64_t word;
      std::memcpy(&word, p + i, 8);
      // The mask is the same for each byte, so the test does not depend on byte order.
      if ((word & 0x8080808080808080u) != 0) break;
      i += 8;
    }
    if (i == n) break;
    const size_t len = utf8Length(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const size_t n = utf8Length(s, i);
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string_view CutUTF8(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    // An invalid byte counts as one so that the loop moves on. For 4B C3 A4 73 65 with max_bytes
    // 2, K ends at 1 and the next sequence would end at 3, so the cut is at 1.
    const size_t n = std::max<size_t>(1, utf8Length(s, i));
    if (i + n > max_bytes) break;
    i += n;
    end = i;
  }
  return s.substr(0, end);
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace base
