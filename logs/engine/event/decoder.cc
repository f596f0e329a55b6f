// The event decoder: one Line to one Event under a layout, keeping the log's clock.
//
// The event's texts view the Line's own storage, and the event shares that storage, so it outlives the
// line without a copy. An event with a text the decoder made (a message, a derived spell name), or one
// decoded from a line put together by hand, seals its texts into a buffer of its own instead.

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <span>
#include <unordered_map>

#include <fmt/format.h>

#include "base/text.h"
#include "logs/engine/event/event.h"
#include "logs/engine/event/internal.h"
#include "logs/engine/layout/layout.h"
#include "logs/engine/lexer/lexer.h"

namespace logs::engine::event {

using internal::nilless;

namespace internal {

namespace {

// Signed decimal integer: optional sign, then digits only. nullopt on any other text or on overflow.
std::optional<int64_t> parseDecimal(std::string_view f) {
  size_t i = 0;
  bool neg = false;
  if (f[0] == '+' || f[0] == '-') {
    neg = f[0] == '-';
    i = 1;
  }
  if (i == f.size()) return std::nullopt;
  uint64_t v = 0;
  for (; i < f.size(); ++i) {
    unsigned d = static_cast<unsigned char>(f[i]) - '0';
    if (d > 9) return std::nullopt;
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;
  if (neg) {
    if (v > kMinMagnitude) return std::nullopt;
    return v == kMinMagnitude ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
  }
  if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return static_cast<int64_t>(v);
}

// Unsigned hexadecimal of at most 64 bits (leading zeros allowed); nullopt otherwise.
std::optional<uint64_t> parseHex(std::string_view f) {
  if (f.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : f) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    if (v >> 60) return std::nullopt;
    v = (v << 4) | d;
  }
  return v;
}

// A decimal float as the whole field (an optional leading '+' allowed). Values too small to represent
// read as 0; values too large, and text that is no float, give nullopt.
std::optional<double> parseFloat(std::string_view f) {
  const char* b = f.data();
  const char* e = b + f.size();
  if (b < e && *b == '+') {
    ++b;
    if (b < e && (*b == '+' || *b == '-')) return std::nullopt;
  }
  if (b == e) return std::nullopt;
  double d = 0;
  auto [p, ec] = std::from_chars(b, e, d);
  if (p != e) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Tell underflow from overflow: only the former reads as a (zero) number.
    std::string copy(b, e);
    double approx = std::strtod(copy.c_str(), nullptr);
    if (std::isfinite(approx) && std::fabs(approx) < 1) return 0.0;
    return std::nullopt;
  }
  if (ec != std::errc()) return std::nullopt;
  return d;
}

}  // namespace

namespace {

[[gnu::noinline]] OptInt optIntSlow(std::string_view f) {
  if (f == "nil") return {};
  if (f.size() > 2 && f[0] == '0' && (f[1] == 'x' || f[1] == 'X')) {
    auto v = parseHex(f.substr(2));
    if (!v) return {};
    return {static_cast<int64_t>(*v), true};
  }
  if (auto v = parseDecimal(f)) return {*v, true};
  auto d = parseFloat(f);
  if (!d) return {};
  double t = std::trunc(*d);
  // Only values inside the signed 64-bit range convert; NaN fails both comparisons.
  if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) return {};
  return {static_cast<int64_t>(t), true};
}

constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

}  // namespace

// The decimal reading's way out: [-]digits.digits with at most 15 digits in all reads as its whole part
// (the nearest double of such a text never reaches the next integer, so truncating it gives the same),
// anything else takes the full reading.
[[gnu::noinline]] OptInt decimalOther(std::string_view f) {
  const char* p = f.data();
  const size_t n = f.size();
  const size_t start = p[0] == '-' ? 1 : 0;
  size_t i = start;
  uint64_t whole = 0;
  for (; i < n && p[i] >= '0' && p[i] <= '9'; ++i) whole = whole * 10 + static_cast<unsigned>(p[i] - '0');
  if (i > start && i < n && p[i] == '.' && n - start - 1 <= 15) {
    size_t k = i + 1;
    while (k < n && p[k] >= '0' && p[k] <= '9') ++k;
    if (k == n && k > i + 1) return {start ? -static_cast<int64_t>(whole) : static_cast<int64_t>(whole), true};
  }
  return optIntSlow(f);
}

// Adds the digits p[i, n) to v, four at a time in one 32-bit word, then two at a time; false when a
// byte is no digit.
[[gnu::always_inline]] inline bool addDigits(const char* p, size_t i, size_t n, uint64_t* v) {
  uint64_t x = *v;
  for (; i + 4 <= n; i += 4) {
    uint32_t w;
    std::memcpy(&w, p + i, 4);
    // Every byte is 0x30-0x39 exactly when no byte has its top bit set in the word, in the word less
    // '0' from each byte (a byte below '0' turns negative; only such a byte borrows from the next) or
    // in the word plus 0x46 to each byte (a byte above '9' passes 0x7F; only such a byte carries).
    const uint32_t d = w - 0x30303030u;
    if (((w | d | (w + 0x46464646u)) & 0x80808080u) != 0) return false;
    // Whichever byte order the word has in memory, the first digit must weigh most.
    w = d;
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap32(w);
    w = (w * 2561u) >> 8;                      // each pair: 10 * first + second
    w = ((w & 0x00FF00FFu) * 6553601u) >> 16;  // 100 * first pair + second pair
    x = x * 10000 + w;
  }
  for (; i + 1 < n; i += 2) {
    const uint64_t a = static_cast<unsigned char>(p[i]) - uint64_t{'0'};
    const uint64_t b = static_cast<unsigned char>(p[i + 1]) - uint64_t{'0'};
    if (a > 9 || b > 9) return false;
    x = x * 100 + a * 10 + b;
  }
  if (i < n) {
    const uint64_t d = static_cast<unsigned char>(p[i]) - uint64_t{'0'};
    if (d > 9) return false;
    x = x * 10 + d;
  }
  *v = x;
  return true;
}

// The digits p[0, N) added to v as a fixed run of the steps of addDigits, with no loop.
template <size_t N>
[[gnu::always_inline]] inline bool addFixedDigits(const char* p, uint64_t* v) {
  if constexpr (N >= 8) {
    // Eight digits in one 64-bit word, checked and combined as addDigits does four.
    uint64_t w;
    std::memcpy(&w, p, 8);
    if (((w & 0xF0F0F0F0F0F0F0F0u) | (((w + 0x0606060606060606u) & 0xF0F0F0F0F0F0F0F0u) >> 4)) !=
        0x3333333333333333u) {
      return false;
    }
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    w &= 0x0F0F0F0F0F0F0F0Fu;
    w = (w * 10 + (w >> 8)) & 0x00FF00FF00FF00FFu;
    w = (w * 100 + (w >> 16)) & 0x0000FFFF0000FFFFu;
    w = (w * 10000 + (w >> 32)) & 0xFFFFFFFFu;
    *v = *v * 100000000 + w;
    return addFixedDigits<N - 8>(p + 8, v);
  } else if constexpr (N >= 4) {
    return addDigits(p, 0, 4, v) && addFixedDigits<N - 4>(p + 4, v);
  } else if constexpr (N >= 2) {
    return addDigits(p, 0, 2, v) && addFixedDigits<N - 2>(p + 2, v);
  } else if constexpr (N == 1) {
    return addDigits(p, 0, 1, v);
  } else {
    return true;
  }
}

// addDigits for a run of digits that is nearly always short: up to eight digits the run's length
// picks its fixed steps, longer runs take the loop.
[[gnu::always_inline]] inline bool addShortDigits(const char* p, size_t n, uint64_t* v) {
  switch (n) {
    case 1: return addFixedDigits<1>(p, v);
    case 2: return addFixedDigits<2>(p, v);
    case 3: return addFixedDigits<3>(p, v);
    case 4: return addFixedDigits<4>(p, v);
    case 5: return addFixedDigits<5>(p, v);
    case 6: return addFixedDigits<6>(p, v);
    case 7: return addFixedDigits<7>(p, v);
    case 8: return addFixedDigits<8>(p, v);
    default: return addDigits(p, 0, n, v);
  }
}

// Adds the digits of p[1, n) to *v: one switch on the length picks the fixed steps for up to 8 of them,
// with no second check of the range; 9 to 17 take the general loop, and none or more than 17 fail.
[[gnu::always_inline]] inline bool addDigitsAfter(const char* p, size_t n, uint64_t* v) {
  switch (n) {
    case 2: return addFixedDigits<1>(p + 1, v);
    case 3: return addFixedDigits<2>(p + 1, v);
    case 4: return addFixedDigits<3>(p + 1, v);
    case 5: return addFixedDigits<4>(p + 1, v);
    case 6: return addFixedDigits<5>(p + 1, v);
    case 7: return addFixedDigits<6>(p + 1, v);
    case 8: return addFixedDigits<7>(p + 1, v);
    case 9: return addFixedDigits<8>(p + 1, v);
    default: return n >= 10 && n <= 18 && addDigits(p, 1, n, v);
  }
}

// The number reading for fields that are nearly always plain decimals ("-1", "0", "483558086"):
// [-]digits up to 18 bytes, which cannot overflow; anything else, hexadecimal included, takes the full
// reading. A lone digit is read first; up to nine digits the length picks fixed steps that check the
// first digit along with the rest.
[[gnu::always_inline]] inline OptInt readDecimalFirst(std::string_view f) {
  const size_t n = f.size();
  const char* p = f.data();
  uint64_t v = 0;
  if (n == 1) {
    v = static_cast<unsigned char>(p[0]) - uint64_t{'0'};
    if (v <= 9) return {static_cast<int64_t>(v), true};
    return decimalOther(f);
  }
  bool ok;
  switch (n) {
    case 0: return {};
    case 2:
      // "-1", the overkill of nearly every hit, among them.
      if (p[0] == '-') {
        v = static_cast<unsigned char>(p[1]) - uint64_t{'0'};
        if (v <= 9) return {-static_cast<int64_t>(v), true};
        return decimalOther(f);
      }
      ok = addFixedDigits<2>(p, &v);
      break;
    case 3: ok = addFixedDigits<3>(p, &v); break;
    case 4: ok = addFixedDigits<4>(p, &v); break;
    case 5: ok = addFixedDigits<5>(p, &v); break;
    case 6: ok = addFixedDigits<6>(p, &v); break;
    case 7: ok = addFixedDigits<7>(p, &v); break;
    case 8: ok = addFixedDigits<8>(p, &v); break;
    case 9: ok = addFixedDigits<9>(p, &v); break;
    default: ok = n <= 18 && addDigits(p, 0, n, &v); break;
  }
  if (ok) return {static_cast<int64_t>(v), true};
  if (p[0] == '-') {
    v = 0;
    if (addDigitsAfter(p, n, &v)) return {-static_cast<int64_t>(v), true};
  }
  return decimalOther(f);
}

// The hot path of the number reading, inlined into every reader: hexadecimal flags words of up to 16
// digits and the decimal forms readDecimalFirst reads; anything else goes to the full reading.
[[gnu::always_inline]] inline OptInt readNumber(std::string_view f) {
  const size_t n = f.size();
  const char* p = f.data();
  if (n > 2 && p[0] == '0' && (p[1] | 0x20) == 'x') {
    if (n > 18) return optIntSlow(f);
    uint64_t v = 0;
    for (size_t i = 2; i < n; ++i) {
      unsigned c = static_cast<unsigned char>(p[i]);
      unsigned d = c - '0';
      if (d > 9) {
        d = (c | 0x20) - 'a';
        if (d > 5) return {};
        d += 10;
      }
      v = (v << 4) | d;
    }
    return {static_cast<int64_t>(v), true};
  }
  return readDecimalFirst(f);
}

// The value of each byte as a hexadecimal digit; -1 for any other byte.
constexpr std::array<int8_t, 256> kHexDigit = [] {
  std::array<int8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = c >= '0' && c <= '9' ? static_cast<int8_t>(c - '0')
           : c >= 'a' && c <= 'f' ? static_cast<int8_t>(c - 'a' + 10)
           : c >= 'A' && c <= 'F' ? static_cast<int8_t>(c - 'A' + 10)
                                  : int8_t{-1};
  }
  return t;
}();

// The way out of readHexFirst, kept out of line: the readers of flags words stay small.
[[gnu::noinline]] OptInt hexOther(std::string_view f) { return readNumber(f); }

// The number reading for fields that are nearly always hexadecimal words ("0x514", "0x80000000"): a
// table loop over 0x and up to 16 digits; anything else takes the general reading.
[[gnu::always_inline]] inline OptInt readHexFirst(std::string_view f) {
  const size_t n = f.size();
  const char* p = f.data();
  // "0x" or "0X" in one compare of the first two bytes.
  uint16_t head = 0;
  if (n >= 3) std::memcpy(&head, p, 2);
  constexpr uint16_t k0x = std::endian::native == std::endian::little ? ('x' << 8 | '0') : ('0' << 8 | 'x');
  constexpr uint16_t kCase = std::endian::native == std::endian::little ? 0x2000 : 0x0020;
  if (n - 3 <= 15 && (head | kCase) == k0x) {
    uint64_t v = 0;
    size_t i = 2;
    do {
      const int d = kHexDigit[static_cast<unsigned char>(p[i])];
      if (d < 0) return {};
      v = (v << 4) | static_cast<unsigned>(d);
    } while (++i < n);
    return {static_cast<int64_t>(v), true};
  }
  return hexOther(f);
}

OptInt optInt(std::string_view f) { return readNumber(f); }
OptInt optIntDecimalFirst(std::string_view f) { return readDecimalFirst(f); }
OptInt optIntHexFirst(std::string_view f) { return readHexFirst(f); }
OptInt optIntFull(std::string_view f) { return optIntSlow(f); }

[[gnu::noinline]] double floatSlow(std::string_view f) {
  if (f == "nil") return 0;
  auto d = parseFloat(f);
  if (!d || !std::isfinite(*d)) return 0;
  return *d;
}

double floatFull(std::string_view f) { return floatSlow(f); }

// The hot path of the float reading: [sign]digits[.digits] with at most 15 digits in all (and at least
// one), which converts exactly and then rounds once in the division, as the full reading rounds.
[[gnu::always_inline]] inline double readFloat(std::string_view f) {
  const size_t n = f.size();
  if (n == 0) return 0;
  const char* p = f.data();
  const bool neg = p[0] == '-';
  const size_t start = (neg || p[0] == '+') ? 1 : 0;
  size_t i = start;
  uint64_t m = 0;  // wraps past 19 digits, which go to the full reading anyway
  for (; i < n; ++i) {
    const unsigned d = static_cast<unsigned char>(p[i]) - '0';
    if (d > 9) break;
    m = m * 10 + d;
  }
  size_t digits = i - start;
  size_t frac = 0;
  if (i < n && p[i] == '.') {
    // The fraction runs to the end of the field, or the text is no plain float.
    frac = n - i - 1;
    digits += frac;
    if (digits > 15 || !addShortDigits(p + i + 1, frac, &m)) return floatSlow(f);
    i = n;
  }
  if (i == n && digits - 1 < 15) {
    const double v = static_cast<double>(m) / kPow10[frac];
    return neg ? -v : v;
  }
  return floatSlow(f);
}

double floatOf(std::string_view f) { return readFloat(f); }

// The float reading for fields that nearly always carry K decimals, as positions carry two and a
// facing four: [-]digits.K digits read in fixed steps, with the point looked for in its one place;
// any other text takes the general reading.
template <size_t K>
[[gnu::always_inline]] inline double readPlacesFloat(std::string_view f) {
  const size_t n = f.size();
  const char* p = f.data();
  if (n >= K + 2 && p[n - K - 1] == '.') {
    const bool neg = p[0] == '-';
    // One to nine digits before the point, so at most 13 in all: m is the exact value of all of them.
    const size_t whole = n - K - 1 - (neg ? 1 : 0);
    const char* w = p + (neg ? 1 : 0);
    uint64_t m = 0;
    bool ok;
    switch (whole) {
      case 1: ok = addFixedDigits<1>(w, &m); break;
      case 2: ok = addFixedDigits<2>(w, &m); break;
      case 3: ok = addFixedDigits<3>(w, &m); break;
      case 4: ok = addFixedDigits<4>(w, &m); break;
      case 5: ok = addFixedDigits<5>(w, &m); break;
      case 6: ok = addFixedDigits<6>(w, &m); break;
      case 7: ok = addFixedDigits<7>(w, &m); break;
      case 8: ok = addFixedDigits<8>(w, &m); break;
      case 9: ok = addFixedDigits<9>(w, &m); break;
      default: ok = false; break;
    }
    if (ok && addFixedDigits<K>(p + n - K, &m)) {
      const double v = static_cast<double>(m) / kPow10[K];
      return neg ? -v : v;
    }
  }
  return readFloat(f);
}

double floatTwoPlaces(std::string_view f) { return readPlacesFloat<2>(f); }
double floatFourPlaces(std::string_view f) { return readPlacesFloat<4>(f); }

OptBool boolOf(std::string_view f) {
  if (f.empty()) return {};
  if ((f.size() == 1 && f[0] == '0') || isNil(f)) return {false, true};
  return {true, true};
}

Spell environmentalSpell(std::string_view type, std::string* name_storage) {
  Spell s;
  s.ID = -1;
  auto upper = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; };
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
  if (type.empty()) {
    s.Name = "Environment";
  } else {
    name_storage->assign(type);
    (*name_storage)[0] = upper((*name_storage)[0]);
    for (size_t i = 1; i < name_storage->size(); ++i) (*name_storage)[i] = lower((*name_storage)[i]);
    s.Name = *name_storage;
  }
  auto is = [&](std::string_view word) {
    return type.size() == word.size() &&
           std::equal(type.begin(), type.end(), word.begin(), [&](char a, char b) { return upper(a) == b; });
  };
  s.School = (is("FIRE") || is("LAVA")) ? 4 : is("SLIME") ? 8 : 1;
  return s;
}

std::string_view trimGroup(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.size() >= 2 && ((text.front() == '[' && text.back() == ']') || (text.front() == '(' && text.back() == ')'))) {
    text = text.substr(1, text.size() - 2);
  }
  return text;
}

namespace {

// The fields of `text` as lexer::SplitParamsInto splits it, for a text with no quote and no backslash:
// then no field is unquoted, each is a view of the text, and only commas outside brackets split.
// False, with `out` holding junk, for any other text.
bool splitPlainGroup(std::string_view text, std::vector<std::string_view>* out) {
  out->clear();
  int64_t depth = 0;
  size_t field = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Digits, nearly every byte of such lists, are passed over first.
    if (static_cast<unsigned char>(text[i]) - unsigned{'0'} <= 9) continue;
    switch (text[i]) {
      case '"':
      case '\\':
        return false;
      case '(':
      case '[':
        ++depth;
        break;
      case ')':
      case ']':
        if (depth > 0) --depth;
        break;
      case ',':
        if (depth == 0) {
          out->push_back(text.substr(field, i - field));
          field = i + 1;
        }
        break;
      default:
        break;
    }
  }
  out->push_back(text.substr(field));
  return true;
}

void splitGroupWith(std::string_view text, std::string* scratch, std::vector<std::string_view>* out, bool plain) {
  text = trimGroup(text);
  scratch->clear();
  if (text.empty()) {
    out->clear();
    return;
  }
  if (plain && splitPlainGroup(text, out)) return;
  lexer::SplitParamsInto(text, scratch, out);
}

}  // namespace

void splitGroup(std::string_view text, std::string* scratch, std::vector<std::string_view>* out) {
  splitGroupWith(text, scratch, out, true);
}

void splitGroupFull(std::string_view text, std::string* scratch, std::vector<std::string_view>* out) {
  splitGroupWith(text, scratch, out, false);
}

namespace {

// Appends the integers of one level's elements; groups below depth 4 are flattened in order.
void appendInts(std::string_view text, int depth, std::vector<int64_t>* out, bool plain_split = true) {
  // Digits and commas alone hold no quotes or groups: each run between commas is one element.
  if (plain_split && std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || c == ','; })) {
    size_t start = 0;
    for (;;) {
      const size_t comma = text.find(',', start);
      const std::string_view el = text.substr(start, comma == std::string_view::npos ? comma : comma - start);
      if (const OptInt v = optInt(el); v.OK) out->push_back(v.V);
      if (comma == std::string_view::npos) return;
      start = comma + 1;
    }
  }
  std::string scratch;
  std::vector<std::string_view> elems;
  lexer::SplitParamsInto(text, &scratch, &elems);
  for (std::string_view el : elems) {
    el = base::TrimSpace(el);
    OptInt v = optInt(el);
    if (v.OK) {
      out->push_back(v.V);
      continue;
    }
    if (depth < 4 && el.size() >= 2 &&
        ((el.front() == '[' && el.back() == ']') || (el.front() == '(' && el.back() == ')'))) {
      appendInts(el.substr(1, el.size() - 2), depth + 1, out, plain_split);
    }
  }
}

}  // namespace

std::vector<int64_t> nestedIntList(std::string_view text, int depth) {
  std::vector<int64_t> out;
  text = trimGroup(text);
  if (text.empty()) return out;
  appendInts(text, depth, &out);
  return out;
}

std::vector<int64_t> nestedIntListFull(std::string_view text, int depth) {
  std::vector<int64_t> out;
  text = trimGroup(text);
  if (text.empty()) return out;
  appendInts(text, depth, &out, false);
  return out;
}

std::vector<Item> gearList(std::string_view text) {
  std::vector<Item> items;
  std::string scratch, part_scratch;
  std::vector<std::string_view> elems, parts;
  splitGroup(text, &scratch, &elems);
  for (std::string_view el : elems) {
    splitGroup(el, &part_scratch, &parts);
    if (parts.size() < 2) continue;
    Item it;
    it.ID = intOf(base::TrimSpace(parts[0]));
    it.ItemLevel = intOf(base::TrimSpace(parts[1]));
    if (parts.size() > 2) it.Enchants = intList(parts[2]);
    if (parts.size() > 3) it.BonusIDs = intList(parts[3]);
    if (parts.size() > 4) it.Gems = intList(parts[4]);
    items.push_back(std::move(it));
  }
  return items;
}

std::vector<Aura> auraList(std::string_view text) {
  std::vector<Aura> auras;
  std::string scratch;
  std::vector<std::string_view> elems;
  splitGroup(text, &scratch, &elems);
  // Newer logs write (source, spell, count) triples where older ones write pairs. A pair list has a
  // GUID at every even place, so it never has numbers at both places after each source.
  auto number = [](std::string_view t) { return optInt(base::TrimSpace(t)).OK; };
  bool triples = !elems.empty() && elems.size() % 3 == 0;
  for (size_t i = 0; triples && i < elems.size(); i += 3) {
    triples = !number(elems[i]) && number(elems[i + 1]) && number(elems[i + 2]);
  }
  const size_t step = triples ? 3 : 2;
  for (size_t i = 0; i + 1 < elems.size(); i += step) {
    auras.push_back(Aura{std::string(base::TrimSpace(elems[i])), intOf(base::TrimSpace(elems[i + 1]))});
  }
  return auras;
}

int64_t meanItemLevel(const std::vector<Item>& gear) {
  // A wide sum: item levels are whatever the line wrote.
  __int128 sum = 0;
  int64_t count = 0;
  for (const Item& it : gear) {
    if (it.ID != 0 && it.ItemLevel > 0) {
      sum += it.ItemLevel;
      ++count;
    }
  }
  return count == 0 ? 0 : static_cast<int64_t>(sum / count);
}

}  // namespace internal

namespace {

// The field readings with their hot paths inlined.
[[gnu::always_inline]] inline OptInt optInt(std::string_view f) { return internal::readNumber(f); }
[[gnu::always_inline]] inline int64_t intOf(std::string_view f) { return internal::readNumber(f).V; }
[[gnu::always_inline]] inline uint32_t hex32(std::string_view f) {
  return static_cast<uint32_t>(static_cast<uint64_t>(internal::readNumber(f).V));
}
[[gnu::always_inline]] inline double floatOf(std::string_view f) { return internal::readFloat(f); }
// Fields that are nearly always decimal, and flags words and schools, nearly always hexadecimal.
[[gnu::always_inline]] inline OptInt decOpt(std::string_view f) { return internal::readDecimalFirst(f); }
[[gnu::always_inline]] inline int64_t decOf(std::string_view f) { return internal::readDecimalFirst(f).V; }
[[gnu::always_inline]] inline int64_t hexOf(std::string_view f) { return internal::readHexFirst(f).V; }
[[gnu::always_inline]] inline uint32_t flagsOf(std::string_view f) {
  return static_cast<uint32_t>(static_cast<uint64_t>(internal::readHexFirst(f).V));
}
[[gnu::always_inline]] inline OptBool optBool(std::string_view f) {
  if (f.empty()) return {};
  return {!((f.size() == 1 && f[0] == '0') || internal::isNil(f)), true};
}

// The suffixes the decoder reads, told apart once per event name.
enum class Family : uint8_t {
  kOther,
  kDamage,
  kShield,
  kDamageLanded,
  kSplit,
  kSupport,
  kHeal,
  kHealSupport,
  kMissed,
  kEnergize,
  kAuraApplied,
  kAuraRemoved,
  kAuraRefresh,
  kAuraBroken,
  kAuraDose,
  kAuraBrokenSpell,
  kCastStart,
  kCastSuccess,
  kCastFailed,
  kInterrupt,
  kDispel,
  kDispelFailed,
  kSummon,
  kCreate,
  kResurrect,
  kInstakill,
  kExtraAttacks,
  kDurability,
  kEmpowerStart,
  kEmpowerEnd,
};

Family familyOf(std::string_view s) {
  static const std::pair<std::string_view, Family> kTable[] = {
      {"_DAMAGE", Family::kDamage},
      {"_SHIELD", Family::kShield},
      {"_DAMAGE_LANDED", Family::kDamageLanded},
      {"_SPLIT", Family::kSplit},
      {"_SUPPORT", Family::kSupport},
      {"_HEAL", Family::kHeal},
      {"_HEAL_SUPPORT", Family::kHealSupport},
      {"_MISSED", Family::kMissed},
      {"_ENERGIZE", Family::kEnergize},
      {"_DRAIN", Family::kEnergize},
      {"_LEECH", Family::kEnergize},
      {"_AURA_APPLIED", Family::kAuraApplied},
      {"_AURA_REMOVED", Family::kAuraRemoved},
      {"_AURA_REFRESH", Family::kAuraRefresh},
      {"_AURA_BROKEN", Family::kAuraBroken},
      {"_AURA_APPLIED_DOSE", Family::kAuraDose},
      {"_AURA_REMOVED_DOSE", Family::kAuraDose},
      {"_AURA_BROKEN_SPELL", Family::kAuraBrokenSpell},
      {"_CAST_START", Family::kCastStart},
      {"_CAST_SUCCESS", Family::kCastSuccess},
      {"_CAST_FAILED", Family::kCastFailed},
      {"_INTERRUPT", Family::kInterrupt},
      {"_DISPEL", Family::kDispel},
      {"_STOLEN", Family::kDispel},
      {"_DISPEL_FAILED", Family::kDispelFailed},
      {"_SUMMON", Family::kSummon},
      {"_CREATE", Family::kCreate},
      {"_RESURRECT", Family::kResurrect},
      {"_INSTAKILL", Family::kInstakill},
      {"_EXTRA_ATTACKS", Family::kExtraAttacks},
      {"_DURABILITY_DAMAGE", Family::kDurability},
      {"_EMPOWER_START", Family::kEmpowerStart},
      {"_EMPOWER_END", Family::kEmpowerEnd},
      {"_EMPOWER_INTERRUPT", Family::kEmpowerEnd},
  };
  for (const auto& [name, f] : kTable) {
    if (name == s) return f;
  }
  return Family::kOther;
}

// The fields a suffix must leave on the line.
int64_t suffixNeeds(Family f, const layout::Suffix& s) {
  switch (f) {
    case Family::kDamage:
    case Family::kDamageLanded:
      return s.BaseAmount ? 10 : 9;
    case Family::kShield:
    case Family::kSplit:
      return 10;
    case Family::kSupport:
      return 11;
    case Family::kHeal:
      return s.HealedToHP ? 5 : 4;
    case Family::kHealSupport:
      return 6;
    case Family::kMissed:
    case Family::kAuraDose:
      return 2;
    case Family::kEnergize:
    case Family::kDispel:
    case Family::kAuraBrokenSpell:
      return 4;
    case Family::kInterrupt:
    case Family::kDispelFailed:
      return 3;
    case Family::kAuraApplied:
    case Family::kAuraRemoved:
    case Family::kAuraRefresh:
    case Family::kAuraBroken:
    case Family::kCastFailed:
    case Family::kExtraAttacks:
    case Family::kEmpowerEnd:
      return 1;
    default:
      return 0;
  }
}

// The special events the reader knows, with the fields it needs before it reads any.
enum class SpecialID : uint8_t {
  kNone,
  kDeath,
  kPartyKill,
  kEmote,
  kEncounterStart,
  kEncounterEnd,
  kZoneChange,
  kMapChange,
  kChallengeModeStart,
  kChallengeModeEnd,
  kArenaMatchStart,
  kArenaMatchEnd,
  kEnchant,
  kStaggerClear,
  kStaggerPrevented,
  kWorldMarkerPlaced,
  kWorldMarkerRemoved,
  kHealAbsorbed,
  kAbsorbed,
  kAbsorbedSupport,
  kEnvironmental,
  kCombatant,
};

struct SpecialDef {
  std::string_view name;
  SpecialID id;
  int64_t minimum;
};

constexpr SpecialDef kSpecials[] = {
    {"UNIT_DIED", SpecialID::kDeath, 9},
    {"UNIT_DESTROYED", SpecialID::kDeath, 9},
    {"UNIT_DISSIPATES", SpecialID::kDeath, 9},
    {"PARTY_KILL", SpecialID::kPartyKill, 9},
    {"SPELL_ABSORBED", SpecialID::kAbsorbed, 9},
    {"SPELL_ABSORBED_SUPPORT", SpecialID::kAbsorbedSupport, 9},
    {"SPELL_HEAL_ABSORBED", SpecialID::kHealAbsorbed, 20},
    {"ENVIRONMENTAL_DAMAGE", SpecialID::kEnvironmental, 9},
    {"ENCOUNTER_START", SpecialID::kEncounterStart, 5},
    {"ENCOUNTER_END", SpecialID::kEncounterEnd, 5},
    {"ZONE_CHANGE", SpecialID::kZoneChange, 3},
    {"MAP_CHANGE", SpecialID::kMapChange, 3},
    {"CHALLENGE_MODE_START", SpecialID::kChallengeModeStart, 5},
    {"CHALLENGE_MODE_END", SpecialID::kChallengeModeEnd, 4},
    {"ENCHANT_APPLIED", SpecialID::kEnchant, 12},
    {"ENCHANT_REMOVED", SpecialID::kEnchant, 12},
    {"EMOTE", SpecialID::kEmote, 5},
    {"COMBATANT_INFO", SpecialID::kCombatant, 2},
    {"ARENA_MATCH_START", SpecialID::kArenaMatchStart, 5},
    {"ARENA_MATCH_END", SpecialID::kArenaMatchEnd, 5},
    {"STAGGER_CLEAR", SpecialID::kStaggerClear, 3},
    {"STAGGER_PREVENTED", SpecialID::kStaggerPrevented, 4},
    {"WORLD_MARKER_PLACED", SpecialID::kWorldMarkerPlaced, 5},
    {"WORLD_MARKER_REMOVED", SpecialID::kWorldMarkerRemoved, 2},
};

// What the decoder works out once per distinct event name under the current layout.
struct NameInfo {
  enum class Type : uint8_t { kUnknown, kSpecial, kStandard } type = Type::kUnknown;
  std::vector<int> widths;  // accepted field counts (special or standard)
  uint64_t width_bits = 0;  // the accepted counts below 64, one bit each

  void setWidths(std::vector<int> w) {
    widths = std::move(w);
    width_bits = 0;
    for (int x : widths) {
      if (x >= 0 && x < 64) width_bits |= uint64_t{1} << x;
    }
  }
  bool accepts(int64_t n) const {
    if (n >= 0 && n < 64) return (width_bits >> n) & 1;
    return std::find(widths.begin(), widths.end(), n) != widths.end();
  }
  // Special.
  SpecialID special = SpecialID::kNone;
  int64_t minimum = 0;
  // Standard.
  Family family = Family::kOther;
  layout::Suffix suffix;
  std::string suffix_text;
  int64_t prefix_fields = 0;
  int64_t adv_start = -1;  // first field of the advanced block, -1 when the line carries none
  int64_t first = 0;       // first suffix field
  int64_t needs = 0;
};

struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};
// Equal texts; plain memcmp, which the compiler inlines where string_view's == would call out.
inline bool same(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

inline uint64_t word8(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// As `same`, for texts that are mostly 8 to 32 bytes long (timestamps): compares words that cover
// every byte (overlapping for lengths between), with no call to memcmp.
[[gnu::always_inline]] inline bool sameShort(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  if (n < 8 || n > 32) return same(a, b);
  const char* x = a.data();
  const char* y = b.data();
  if (n <= 16) return ((word8(x) ^ word8(y)) | (word8(x + n - 8) ^ word8(y + n - 8))) == 0;
  // 8 to 16 bytes in each half: the words at 0 and half - 8 cover the first, half and n - 8 the second.
  const size_t half = n / 2;
  return ((word8(x) ^ word8(y)) | (word8(x + half - 8) ^ word8(y + half - 8)) | (word8(x + half) ^ word8(y + half)) |
          (word8(x + n - 8) ^ word8(y + n - 8))) == 0;
}

struct NameEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return same(a, b); }
};

// Distinct names beyond this, and names longer than any the game writes, are worked out per line rather
// than remembered, so a stream of junk names cannot grow the memo without bound (in count or in bytes:
// a remembered name is kept twice at most, as its key and its suffix).
constexpr size_t kMaxMemo = 8192;
constexpr size_t kMaxMemoName = 128;

// The names looked up last, by a hash of their first and last eight bytes, in front of the memo: a hit
// costs a few word compares instead of hashing the whole name. Slots point into the memo's nodes
// (which never move), so they are cleared with it; a copy starts empty.
class NameCache {
 public:
  NameCache() = default;
  NameCache(const NameCache&) {}
  NameCache& operator=(const NameCache&) {
    Clear();
    return *this;
  }
  void Clear() { slots_ = {}; }

  // The description remembered for `name`, or null.
  const NameInfo* Find(std::string_view name) const {
    if (name.size() < 8) return nullptr;
    const Key k = keyOf(name);
    const Slot& s = slots_[k.index];
    if (s.info == nullptr || s.size != name.size() || s.head != k.head || s.tail != k.tail) return nullptr;
    // The first and last eight bytes match; compare what lies between them.
    const char* a = name.data();
    const char* b = s.text;
    for (size_t i = 8; i + 8 < name.size(); i += 8) {
      if (load(a + i) != load(b + i)) return nullptr;
    }
    return s.info;
  }
  // Remembers `info` for `key` (the memo's own copy of the name).
  void Put(const std::string& key, const NameInfo* info) {
    if (key.size() < 8) return;
    const Key k = keyOf(key);
    slots_[k.index] = Slot{key.data(), key.size(), k.head, k.tail, info};
  }

 private:
  struct Slot {
    const char* text = nullptr;
    size_t size = 0;
    uint64_t head = 0;
    uint64_t tail = 0;
    const NameInfo* info = nullptr;
  };
  struct Key {
    uint64_t head, tail;
    size_t index;
  };
  static uint64_t load(const char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  }
  static Key keyOf(std::string_view name) {
    const uint64_t head = load(name.data());
    const uint64_t tail = load(name.data() + name.size() - 8);
    const uint64_t h = (head * 0x9E3779B97F4A7C15) ^ ((tail + name.size()) * 0xC2B2AE3D27D4EB4F);
    return Key{head, tail, static_cast<size_t>(h >> 58)};
  }
  std::array<Slot, 64> slots_{};
};

// Bounds-checked view of a line's fields: any index outside the list reads as an empty field.
struct Fields {
  std::span<const std::string_view> f;
  [[gnu::always_inline]] std::string_view operator[](int64_t i) const {
    return i >= 0 && static_cast<uint64_t>(i) < f.size() ? f[static_cast<size_t>(i)] : std::string_view();
  }
  int64_t size() const { return static_cast<int64_t>(f.size()); }
  Fields from(int64_t start, int64_t count) const {
    start = std::clamp<int64_t>(start, 0, size());
    count = std::clamp<int64_t>(count, 0, size() - start);
    return Fields{f.subspan(static_cast<size_t>(start), static_cast<size_t>(count))};
  }
};

// A unit from its four fields (GUID, name, flags, raid flags).
[[gnu::always_inline]] inline void unitFrom(Unit& u, const std::string_view* f) {
  u.GUID = f[0];
  u.Name = nilless(f[1]);
  u.Flags = flagsOf(f[2]);
  u.Raid = flagsOf(f[3]);
}

// A spell from its three fields (id, name, school).
[[gnu::always_inline]] inline void spellFrom(Spell& s, const std::string_view* f) {
  s.ID = decOf(f[0]);
  s.Name = nilless(f[1]);
  s.School = hexOf(f[2]);
}

// The readers below index past a field list's end as an empty field; the common case of a list long
// enough for every field read goes straight to the fields.
Unit unitAt(const Fields& f, int64_t i) {
  Unit u;
  if (i >= 0 && i + 4 <= f.size()) {
    unitFrom(u, f.f.data() + i);
  } else {
    const std::string_view v[] = {f[i], f[i + 1], f[i + 2], f[i + 3]};
    unitFrom(u, v);
  }
  return u;
}

Spell spellAt(const Fields& f, int64_t i) {
  Spell s;
  if (i >= 0 && i + 3 <= f.size()) {
    spellFrom(s, f.f.data() + i);
  } else {
    const std::string_view v[] = {f[i], f[i + 1], f[i + 2]};
    spellFrom(s, v);
  }
  return s;
}

void readUnits(Event& ev, const Fields& f) {
  if (f.size() >= 9) {
    unitFrom(ev.Source, f.f.data() + 1);
    unitFrom(ev.Dest, f.f.data() + 5);
  } else {
    ev.Source = unitAt(f, 1);
    ev.Dest = unitAt(f, 5);
  }
}

void readSpell(Event& ev, const Fields& f) {
  if (f.size() >= 12) {
    spellFrom(ev.Spell, f.f.data() + 9);
  } else {
    ev.Spell = spellAt(f, 9);
  }
}

// The advanced block from its `count` fields at b (all of them on the line).
void readAdvanced(Event& ev, const std::string_view* b, int64_t count) {
  Advanced& a = ev.Adv;
  if (count < 17) return;
  a.OK = true;
  a.InfoGUID = b[0];
  a.OwnerGUID = b[1];
  a.CurrentHP = decOf(b[2]);
  a.MaxHP = decOf(b[3]);
  a.AttackPower = decOf(b[4]);
  a.SpellPower = decOf(b[5]);
  a.Armor = decOf(b[6]);
  if (count == 19) {
    a.Versatility = decOf(b[7]);
    a.Unknown8 = decOf(b[8]);
    b += 2;
  }
  a.Absorb = decOf(b[7]);
  a.PowerType = decOf(b[8]);
  a.CurrentPower = decOf(b[9]);
  a.MaxPower = decOf(b[10]);
  a.PowerCost = decOf(b[11]);
  a.PositionX = internal::readPlacesFloat<2>(b[12]);
  a.PositionY = internal::readPlacesFloat<2>(b[13]);
  a.UIMapID = decOf(b[14]);
  a.Facing = internal::readPlacesFloat<4>(b[15]);
  a.Level = decOf(b[16]);
}

template <typename At>
[[gnu::always_inline]] inline void damageFrom(Event& ev, At s, int64_t size, const layout::Suffix& suf) {
  ev.Amount = decOpt(s(0));
  int64_t k = 1;
  if (suf.BaseAmount) {
    ev.BaseAmount = decOpt(s(1));
    k = 2;
  }
  ev.Overkill = decOpt(s(k));
  ev.School = decOpt(s(k + 1));
  ev.Resisted = decOpt(s(k + 2));
  ev.Blocked = decOpt(s(k + 3));
  ev.Absorbed = decOpt(s(k + 4));
  ev.Critical = optBool(s(k + 5));
  ev.Glancing = optBool(s(k + 6));
  ev.Crushing = optBool(s(k + 7));
  if (size > k + 8) ev.OffHand = optBool(s(k + 8));
}

void readDamage(Event& ev, const Fields& s, const layout::Suffix& suf) {
  if (s.size() >= 10) {
    const std::string_view* f = s.f.data();
    damageFrom(ev, [f](int64_t i) { return f[i]; }, s.size(), suf);
  } else {
    damageFrom(ev, [&s](int64_t i) { return s[i]; }, s.size(), suf);
  }
}

template <typename At>
[[gnu::always_inline]] inline void healFrom(Event& ev, At s, const layout::Suffix& suf) {
  int64_t k = 0;
  if (suf.HealedToHP) {
    ev.Total = decOpt(s(0));
    k = 1;
  }
  ev.Amount = decOpt(s(k));
  ev.Overheal = decOpt(s(k + 1));
  ev.Absorbed = decOpt(s(k + 2));
  ev.Critical = optBool(s(k + 3));
}

void readHeal(Event& ev, const Fields& s, const layout::Suffix& suf) {
  if (s.size() >= 5) {
    const std::string_view* f = s.f.data();
    healFrom(ev, [f](int64_t i) { return f[i]; }, suf);
  } else {
    healFrom(ev, [&s](int64_t i) { return s[i]; }, suf);
  }
}

}  // namespace

struct Decoder::Impl {
  layout::Layout lay;
  base::Time prev;
  bool seen = false;
  int64_t rollovers = 0;
  int64_t jumps = 0;
  std::unordered_map<std::string, NameInfo, NameHash, NameEq> memo;
  NameCache recent;  // in front of the memo
  // Texts made for the event in progress (a message, a derived spell name); sealed before Decode returns.
  // `made_text` is set when the event in progress views one of them.
  bool made_text = false;
  std::string message;
  std::string derived;
  std::string derived2;

  NameInfo describe(std::string_view name) const;
  // The last stamp read by the layout in use, and the time it gave.
  bool stamp_cached = false;
  std::string stamp_text;
  base::Time stamp_time;
  // When the cached stamp is plain (digits, its time falling on the very date and clock it writes):
  // where its clock starts and ends in the text, and the clock in nanoseconds of the day. A stamp
  // that differs from it only in the clock then names that day at its own clock.
  bool stamp_plain = false;
  size_t stamp_clock_at = 0;
  size_t stamp_clock_end = 0;
  int64_t stamp_clock_ns = 0;
  // Where the cached plain clock's fraction starts (past its point; 0 when it has none), what one unit
  // of its last digit weighs in nanoseconds, and the clock without its fraction.
  size_t stamp_frac_at = 0;
  int64_t stamp_frac_scale = 0;
  int64_t stamp_second_ns = 0;
  void noteFraction() {
    const size_t point = std::string_view(stamp_text).substr(stamp_clock_at, stamp_clock_end - stamp_clock_at).find('.');
    stamp_frac_at = point == std::string_view::npos ? 0 : stamp_clock_at + point + 1;
    stamp_frac_scale = 1;
    for (size_t k = stamp_frac_at == 0 ? 9 : stamp_clock_end - stamp_frac_at; k < 9; ++k) stamp_frac_scale *= 10;
    stamp_second_ns = stamp_clock_ns - stamp_clock_ns % 1'000'000'000;
  }

  void cacheStamp(std::string_view text, base::Time t) {
    stamp_cached = true;
    stamp_text.assign(text);
    stamp_time = t;
    stamp_plain = plainStamp();
  }
  bool plainStamp();
  std::optional<base::Time> sameDayStamp(std::string_view text);

  // A header's stamp, read in the dialect that the header names (the layout in use when it names none).
  [[gnu::noinline]] base::Result<layout::Layout::Stamp> headerStamp(std::string_view stamp,
                                                                    const layout::Header& header) const {
    if (auto named = layout::Lookup(header)) return named->ParseStamp(stamp, prev);
    return lay.ParseStamp(stamp, prev);
  }

  // Holds the description of a name when the memo is full.
  NameInfo spare;
  // The description of `name`: the names looked up last without a call, the rest out of line.
  const NameInfo& info(std::string_view name) {
    if (const NameInfo* hit = recent.Find(name)) return *hit;
    return lookup(name);
  }
  [[gnu::noinline]] const NameInfo& lookup(std::string_view name);

  template <typename... Args>
  void fail(Event& ev, const lexer::Line& line, fmt::format_string<Args...> format, Args&&... args) {
    message.clear();
    fmt::format_to(std::back_inserter(message), format, std::forward<Args>(args)...);
    ev.Kind = Kind::kParseError;
    ev.Raw = line.Raw;
    ev.Error = message;
    made_text = true;
  }
  void failText(Event& ev, const lexer::Line& line, std::string_view text) {
    message.assign(text);
    ev.Kind = Kind::kParseError;
    ev.Raw = line.Raw;
    ev.Error = message;
    made_text = true;
  }
  void unknown(Event& ev, const lexer::Line& line) {
    ev.Kind = Kind::kUnknown;
    ev.Raw = line.Raw;
  }

  // Inlined into Decode, its one caller: most lines take it.
  [[gnu::always_inline]] inline void decodeStandard(Event& ev, const lexer::Line& line, const Fields& f,
                                                    const NameInfo& ni);
  void decodeSpecial(Event& ev, const lexer::Line& line, const Fields& f, const NameInfo& ni);
  void readAbsorbed(Event& ev, const lexer::Line& line, const Fields& f);
  void readEnvironmental(Event& ev, const lexer::Line& line, const Fields& f);
  void readCombatant(Event& ev, const lexer::Line& line, const Fields& f);
};

NameInfo Decoder::Impl::describe(std::string_view name) const {
  NameInfo ni;
  if (auto it = lay.Specials.find(name); it != lay.Specials.end()) {
    ni.type = NameInfo::Type::kSpecial;
    ni.setWidths(it->second.Widths);
    for (const SpecialDef& d : kSpecials) {
      if (d.name == name) {
        ni.special = d.id;
        ni.minimum = d.minimum;
        break;
      }
    }
    return ni;
  }
  layout::Parts parts = lay.Split(name);
  if (!parts.OK) return ni;
  ni.type = NameInfo::Type::kStandard;
  ni.suffix_text = std::string(parts.Suffix);
  if (auto it = lay.Prefixes.find(parts.Prefix); it != lay.Prefixes.end()) ni.prefix_fields = it->second;
  if (auto it = lay.Suffixes.find(parts.Suffix); it != lay.Suffixes.end()) ni.suffix = it->second;
  ni.family = familyOf(parts.Suffix);
  int64_t adv = lay.Advanced;
  if (ni.suffix.Advanced && adv > 0) ni.adv_start = 9 + ni.prefix_fields;
  ni.setWidths(lay.Widths(parts.Prefix, parts.Suffix).ToVector());
  if (ni.adv_start >= 0) {
    ni.first = ni.adv_start + adv;
  } else {
    ni.first = ni.prefix_fields == 3 ? 12 : 9;
  }
  ni.needs = suffixNeeds(ni.family, ni.suffix);
  return ni;
}

const NameInfo& Decoder::Impl::lookup(std::string_view name) {
  if (auto it = memo.find(name); it != memo.end()) {
    recent.Put(it->first, &it->second);
    return it->second;
  }
  // An inferred layout learns names its sample lacked; what was worked out before may split otherwise now.
  if (lay.Name == layout::kInferred && layout::Learn(&lay, name)) {
    memo.clear();
    recent.Clear();
  }
  if (memo.size() >= kMaxMemo || name.size() > kMaxMemoName) {
    spare = describe(name);
    return spare;
  }
  auto it = memo.emplace(std::string(name), describe(name)).first;
  recent.Put(it->first, &it->second);
  return it->second;
}

void Decoder::Impl::decodeStandard(Event& ev, const lexer::Line& line, const Fields& f, const NameInfo& ni) {
  const int64_t n = f.size();
  if (!ni.accepts(n)) {
    fail(ev, line, "{} has {} fields, layout {} allows {}", ev.Name, n, base::Quote(lay.Name),
         base::FormatList(ni.widths));
    return;
  }
  const int64_t first = ni.first;
  int64_t left = n - first;
  if (first < 9 || first > n || left < ni.needs) {
    fail(ev, line, "{} has {} fields, layout {} leaves {} for a {} that reads {}", ev.Name, n,
         base::Quote(lay.Name), left, ni.suffix_text, ni.needs);
    return;
  }
  // Nine fields at least, so both units are there (and the spell, whose prefix puts the first suffix
  // field at 12 or later).
  unitFrom(ev.Source, f.f.data() + 1);
  unitFrom(ev.Dest, f.f.data() + 5);
  if (ni.prefix_fields == 3) {
    if (n >= 12) {
      spellFrom(ev.Spell, f.f.data() + 9);
    } else {
      readSpell(ev, f);
    }
  }
  // The block (lay.Advanced fields) ends where the suffix starts, at most at the line's end.
  if (ni.adv_start >= 0) readAdvanced(ev, f.f.data() + ni.adv_start, first - ni.adv_start);
  Fields s{f.f.subspan(static_cast<size_t>(first), static_cast<size_t>(left))};
  if (ni.suffix.Tag && ni.needs < left) {
    std::string_view last = s.f[static_cast<size_t>(left - 1)];
    if (same(last, "ST") || same(last, "AOE")) {
      ev.Scope = last;
      --left;
      s.f = s.f.first(static_cast<size_t>(left));
    }
  }
  switch (ni.family) {
    case Family::kDamage:
    case Family::kShield:
      ev.Kind = Kind::kDamage;
      readDamage(ev, s, ni.suffix);
      break;
    case Family::kDamageLanded:
      ev.Kind = Kind::kDamageLanded;
      readDamage(ev, s, ni.suffix);
      break;
    case Family::kSplit:
      ev.Kind = Kind::kDamageSplit;
      readDamage(ev, s, ni.suffix);
      break;
    case Family::kSupport:
      ev.Kind = Kind::kDamage;
      ev.Supporter = s[left - 1];
      readDamage(ev, f.from(first, left - 1), ni.suffix);
      break;
    case Family::kHeal:
      ev.Kind = Kind::kHeal;
      readHeal(ev, s, ni.suffix);
      break;
    case Family::kHealSupport:
      ev.Kind = Kind::kHeal;
      ev.Supporter = s[left - 1];
      readHeal(ev, f.from(first, left - 1), ni.suffix);
      break;
    case Family::kMissed:
      ev.Kind = Kind::kMissed;
      ev.MissType = s[0];
      ev.OffHand = optBool(s[1]);
      if (left >= 5) {
        ev.Amount = optInt(s[2]);
        ev.BaseAmount = optInt(s[3]);
        ev.Critical = optBool(s[4]);
      } else if (left == 4) {
        ev.Amount = optInt(s[2]);
        ev.Critical = optBool(s[3]);
      } else if (left == 3) {
        ev.Amount = optInt(s[2]);
      }
      break;
    case Family::kEnergize:
      ev.Kind = Kind::kEnergize;
      ev.Amount = optInt(s[0]);
      ev.OverEnergize = optInt(s[1]);
      ev.PowerType = optInt(s[2]);
      ev.MaxPower = optInt(s[3]);
      break;
    case Family::kAuraApplied:
    case Family::kAuraRemoved:
    case Family::kAuraRefresh:
    case Family::kAuraBroken:
      ev.Kind = ni.family == Family::kAuraApplied   ? Kind::kAuraApplied
                : ni.family == Family::kAuraRemoved ? Kind::kAuraRemoved
                : ni.family == Family::kAuraRefresh ? Kind::kAuraRefresh
                                                    : Kind::kAuraBroken;
      ev.AuraType = s[0];
      if (left >= 2) ev.Absorbed = optInt(s[1]);
      break;
    case Family::kAuraDose:
      ev.Kind = Kind::kAuraDose;
      ev.AuraType = s[0];
      ev.Stacks = optInt(s[1]);
      break;
    case Family::kAuraBrokenSpell:
      ev.Kind = Kind::kAuraBroken;
      ev.ExtraSpell = spellAt(s, 0);
      ev.AuraType = s[3];
      break;
    case Family::kCastStart:
      ev.Kind = Kind::kCastStart;
      break;
    case Family::kCastSuccess:
      ev.Kind = Kind::kCastSuccess;
      break;
    case Family::kCastFailed:
      ev.Kind = Kind::kCastFailed;
      ev.FailedType = s[0];
      break;
    case Family::kInterrupt:
      ev.Kind = Kind::kInterrupt;
      ev.ExtraSpell = spellAt(s, 0);
      break;
    case Family::kDispel:
      ev.Kind = Kind::kDispel;
      ev.ExtraSpell = spellAt(s, 0);
      ev.AuraType = s[3];
      break;
    case Family::kDispelFailed:
      ev.Kind = Kind::kDispel;
      ev.ExtraSpell = spellAt(s, 0);
      break;
    case Family::kSummon:
      ev.Kind = Kind::kSummon;
      break;
    case Family::kCreate:
      ev.Kind = Kind::kCreate;
      break;
    case Family::kResurrect:
      ev.Kind = Kind::kResurrect;
      break;
    case Family::kInstakill:
      ev.Kind = Kind::kInstakill;
      break;
    case Family::kExtraAttacks:
      ev.Kind = Kind::kExtraAttacks;
      ev.Amount = optInt(s[0]);
      break;
    case Family::kDurability:
      ev.Kind = Kind::kDurability;
      break;
    case Family::kEmpowerStart:
      ev.Kind = Kind::kEmpowerStart;
      break;
    case Family::kEmpowerEnd:
      ev.Kind = Kind::kEmpowerEnd;
      ev.Stacks = optInt(s[0]);
      break;
    case Family::kOther:
      unknown(ev, line);
      break;
  }
}

void Decoder::Impl::decodeSpecial(Event& ev, const lexer::Line& line, const Fields& f, const NameInfo& ni) {
  const int64_t n = f.size();
  if (ni.minimum > 0 && n < ni.minimum) {
    fail(ev, line, "{} has {} fields, the decoder reads {}", ev.Name, n, ni.minimum);
    return;
  }
  switch (ni.special) {
    case SpecialID::kNone:
      unknown(ev, line);
      return;
    case SpecialID::kDeath:
      ev.Kind = Kind::kDeath;
      readUnits(ev, f);
      if (n >= 10) ev.Critical = optBool(f[9]);
      return;
    case SpecialID::kPartyKill:
      ev.Kind = Kind::kPartyKill;
      readUnits(ev, f);
      return;
    case SpecialID::kEmote:
      ev.Kind = Kind::kEmote;
      ev.Source = Unit{f[1], nilless(f[2]), 0, 0};
      ev.Dest = Unit{f[3], nilless(f[4]), 0, 0};
      return;
    case SpecialID::kEncounterStart:
    case SpecialID::kEncounterEnd: {
      auto enc = std::make_shared<Encounter>();
      enc->ID = intOf(f[1]);
      enc->Name = std::string(nilless(f[2]));
      enc->Difficulty = intOf(f[3]);
      enc->Size = intOf(f[4]);
      if (ni.special == SpecialID::kEncounterStart) {
        ev.Kind = Kind::kEncounterStart;
        if (n >= 6) enc->InstanceID = intOf(f[5]);
      } else {
        ev.Kind = Kind::kEncounterEnd;
        if (n >= 6) enc->Kill = intOf(f[5]) == 1;
      }
      ev.Encounter = std::move(enc);
      return;
    }
    case SpecialID::kZoneChange: {
      ev.Kind = Kind::kZoneChange;
      auto z = std::make_shared<Zone>();
      z->ID = intOf(f[1]);
      z->Name = std::string(nilless(f[2]));
      if (n >= 4) z->Difficulty = intOf(f[3]);
      ev.Zone = std::move(z);
      return;
    }
    case SpecialID::kMapChange: {
      ev.Kind = Kind::kMapChange;
      auto z = std::make_shared<Zone>();
      z->ID = intOf(f[1]);
      z->Name = std::string(nilless(f[2]));
      if (n >= 7) {
        // The game writes the larger coordinate of each axis first.
        z->MaxX = floatOf(f[3]);
        z->MinX = floatOf(f[4]);
        z->MaxY = floatOf(f[5]);
        z->MinY = floatOf(f[6]);
      }
      ev.Zone = std::move(z);
      return;
    }
    case SpecialID::kChallengeModeStart: {
      ev.Kind = Kind::kChallengeModeStart;
      auto z = std::make_shared<Zone>();
      z->Name = std::string(nilless(f[1]));
      z->ID = intOf(f[2]);
      ev.Zone = std::move(z);
      ev.Amount = optInt(f[4]);
      return;
    }
    case SpecialID::kChallengeModeEnd: {
      ev.Kind = Kind::kChallengeModeEnd;
      auto z = std::make_shared<Zone>();
      z->ID = intOf(f[1]);
      ev.Zone = std::move(z);
      ev.Critical = {intOf(f[2]) == 1, true};
      ev.Amount = optInt(f[3]);
      return;
    }
    case SpecialID::kArenaMatchStart: {
      ev.Kind = Kind::kArenaMatchStart;
      auto z = std::make_shared<Zone>();
      z->ID = intOf(f[1]);
      ev.Zone = std::move(z);
      ev.Amount = optInt(f[2]);
      ev.ItemName = nilless(f[3]);
      ev.Critical = {intOf(f[4]) == 1, true};
      return;
    }
    case SpecialID::kArenaMatchEnd:
      ev.Kind = Kind::kArenaMatchEnd;
      ev.Amount = optInt(f[1]);
      ev.Total = optInt(f[2]);
      return;
    case SpecialID::kEnchant:
      ev.Kind = Kind::kEnchant;
      readUnits(ev, f);
      ev.Spell = Spell{0, nilless(f[9]), 0};
      ev.ItemID = optInt(f[10]);
      ev.ItemName = nilless(f[11]);
      return;
    case SpecialID::kStaggerClear:
      ev.Kind = Kind::kStaggerClear;
      ev.Source = Unit{f[1], {}, 0, 0};
      ev.Amount = optInt(f[2]);
      return;
    case SpecialID::kStaggerPrevented:
      ev.Kind = Kind::kStaggerPrevented;
      ev.Source = Unit{f[1], {}, 0, 0};
      ev.Spell = Spell{intOf(f[2]), {}, 0};
      ev.Amount = optInt(f[3]);
      return;
    case SpecialID::kWorldMarkerPlaced: {
      ev.Kind = Kind::kWorldMarker;
      auto z = std::make_shared<Zone>();
      z->ID = intOf(f[1]);
      ev.Zone = std::move(z);
      ev.Amount = optInt(f[2]);
      ev.Critical = {true, true};
      return;
    }
    case SpecialID::kWorldMarkerRemoved:
      ev.Kind = Kind::kWorldMarker;
      ev.Amount = optInt(f[1]);
      ev.Critical = {false, true};
      return;
    case SpecialID::kHealAbsorbed:
      ev.Kind = Kind::kHealAbsorbed;
      readUnits(ev, f);
      ev.Spell = spellAt(f, 9);
      ev.ExtraUnit = unitAt(f, 12);
      ev.ExtraSpell = spellAt(f, 16);
      ev.Amount = optInt(f[19]);
      if (n >= 21) ev.Total = optInt(f[20]);
      return;
    case SpecialID::kAbsorbed:
      readAbsorbed(ev, line, f);
      return;
    case SpecialID::kAbsorbedSupport:
      readAbsorbed(ev, line, f.from(0, n - 1));
      ev.Supporter = f[n - 1];
      ev.Raw = line.Raw;
      return;
    case SpecialID::kEnvironmental:
      readEnvironmental(ev, line, f);
      return;
    case SpecialID::kCombatant:
      readCombatant(ev, line, f);
      return;
  }
}

void Decoder::Impl::readAbsorbed(Event& ev, const lexer::Line& line, const Fields& f) {
  const int64_t n = f.size();
  ev.Kind = Kind::kAbsorbed;
  int64_t i;
  // The oldest dialects write neither the total nor the critical flag: 17 and 20 fields.
  if (n == 17 || n == 18 || n == 19) {
    i = 9;
  } else if (n == 21 || n == 22 || (n == 20 && optInt(f[9]).OK)) {
    // Twenty fields are the oldest form with the attacking spell only where a spell id follows the units.
    i = 12;
  } else {
    if (n >= 9) readUnits(ev, f);
    fail(ev, line, "SPELL_ABSORBED has {} fields, which matches neither shape", n);
    return;
  }
  // Either shape has every field up to the amount (i + 7) on the line.
  const std::string_view* p = f.f.data();
  unitFrom(ev.Source, p + 1);
  unitFrom(ev.Dest, p + 5);
  if (i == 12) spellFrom(ev.Spell, p + 9);
  unitFrom(ev.ExtraUnit, p + i);
  spellFrom(ev.ExtraSpell, p + i + 4);
  ev.Amount = optInt(p[i + 7]);
  int64_t next = i + 8;
  if (n - i - 8 >= 2) {
    ev.Total = optInt(f[i + 8]);
    next = i + 9;
  }
  if (next < n) ev.Critical = optBool(f[next]);
}

void Decoder::Impl::readEnvironmental(Event& ev, const lexer::Line& line, const Fields& f) {
  const int64_t n = f.size();
  const int64_t a = lay.Advanced;
  ev.Kind = Kind::kDamage;
  readUnits(ev, f);
  int64_t d = 9;
  if (a >= 1) {
    if (n < a + 10) {
      fail(ev, line, "ENVIRONMENTAL_DAMAGE has {} fields, too few for the advanced block", n);
      return;
    }
    readAdvanced(ev, f.f.data() + 9, a);
    d = 9 + a;
  }
  if (d >= n) {
    fail(ev, line, "ENVIRONMENTAL_DAMAGE has {} fields, too few for the environmental type", n);
    return;
  }
  ev.EnvType = f[d];
  ev.Spell = internal::environmentalSpell(f[d], &derived);
  made_text = true;
  layout::Suffix dmg;
  int64_t want = 9;
  if (auto it = lay.Suffixes.find(std::string_view("_DAMAGE")); it != lay.Suffixes.end()) {
    dmg = it->second;
    want = std::max<int64_t>(dmg.Params, dmg.BaseAmount ? 10 : 9);
  }
  const int64_t rest = n - d - 1;
  if (rest < want) {
    fail(ev, line, "ENVIRONMENTAL_DAMAGE has {} damage fields, layout {} wants {}", rest, base::Quote(lay.Name),
         want);
    return;
  }
  readDamage(ev, f.from(d + 1, rest), dmg);
}

void Decoder::Impl::readCombatant(Event& ev, const lexer::Line& line, const Fields& f) {
  const layout::Combatant& c = lay.Combatant;
  const int64_t n = f.size();
  if (!c.Present) {
    unknown(ev, line);
    return;
  }
  if (n != c.Params) {
    fail(ev, line, "COMBATANT_INFO has {} fields, layout {} wants {}", n, base::Quote(lay.Name), c.Params);
    return;
  }
  const std::string name = base::Quote(lay.Name);
  // Field 2 (the faction) is read by every layout; a layout restored with too few fields fails here
  // like any other index out of range.
  for (int64_t idx : {int64_t{c.SpecIndex}, int64_t{c.TalentIndex}, int64_t{c.PvPTalentIndex}, int64_t{c.GearIndex},
                      int64_t{c.AuraIndex}, int64_t{2}}) {
    if (idx <= 0 || idx >= n) {
      fail(ev, line, "COMBATANT_INFO has {} fields, layout {} indexes field {}", n, name, idx);
      return;
    }
  }
  if (c.BorrowIndex < 0 || c.BorrowIndex >= n) {
    fail(ev, line, "COMBATANT_INFO has {} fields, layout {} indexes field {}", n, name, c.BorrowIndex);
    return;
  }
  auto out = std::make_shared<Combatant>();
  for (const auto& [stat, idx] : c.StatIndex) {
    if (idx < 1 || idx >= n) {
      fail(ev, line, "COMBATANT_INFO has {} fields, layout {} reads {} from field {}", n, name, stat, idx);
      return;
    }
    out->Stats.emplace(stat, intOf(f[idx]));
  }
  ev.Kind = Kind::kCombatantInfo;
  out->GUID = std::string(f[1]);
  out->Faction = intOf(f[2]);
  out->SpecID = intOf(f[c.SpecIndex]);
  out->PvPTalents = internal::intList(f[c.PvPTalentIndex]);
  out->Gear = internal::gearList(f[c.GearIndex]);
  out->Auras = internal::auraList(f[c.AuraIndex]);
  if (c.TalentsAreSpellIDs) out->Talents = internal::intList(f[c.TalentIndex]);
  if (c.BorrowIndex > 0) out->Borrowed = std::string(f[c.BorrowIndex]);
  out->ItemLevel = internal::meanItemLevel(out->Gear);
  ev.Combatant = std::move(out);
  ev.Source = Unit{f[1], {}, 0, 0};
}

Decoder::Decoder(const layout::Layout& layout, base::Time base) : impl_(std::make_unique<Impl>()) {
  impl_->lay = layout;
  impl_->prev = base;
}

Decoder::Decoder(const Decoder& other) : impl_(std::make_unique<Impl>(*other.impl_)) {}
Decoder::Decoder(Decoder&& other) noexcept = default;
Decoder& Decoder::operator=(const Decoder& other) {
  if (this != &other) impl_ = std::make_unique<Impl>(*other.impl_);
  return *this;
}
Decoder& Decoder::operator=(Decoder&& other) noexcept = default;
Decoder::~Decoder() = default;

Decoder NewDecoder(const layout::Layout& layout, base::Time base) { return Decoder(layout, base); }

const layout::Layout& Decoder::Layout() const { return impl_->lay; }
void Decoder::SetLayout(const layout::Layout& layout) {
  impl_->lay = layout;
  impl_->memo.clear();
  impl_->recent.Clear();
  impl_->stamp_cached = false;
}
base::Time Decoder::Time() const { return impl_->prev; }
void Decoder::SetTime(base::Time t) { impl_->prev = t; }
bool Decoder::Seen() const { return impl_->seen; }
void Decoder::SetSeen(bool seen) { impl_->seen = seen; }
int64_t Decoder::Rollovers() const { return impl_->rollovers; }
int64_t Decoder::ClockJumps() const { return impl_->jumps; }

namespace {

// Up to `max` digits at text[*i] (at least one) as a number; false when there are none.
bool digitsAt(std::string_view text, size_t* i, size_t max, int64_t* out) {
  size_t n = 0;
  int64_t v = 0;
  while (*i < text.size() && n < max && text[*i] >= '0' && text[*i] <= '9') {
    v = v * 10 + (text[*i] - '0');
    ++*i;
    ++n;
  }
  *out = v;
  return n > 0;
}

// A clock "h:mm:ss" with an optional fraction of up to nine digits at the start of `text`, in range:
// its nanoseconds of the day and where it ends. After it comes the end, or a zone starting with a
// sign; anything else is not plain.
bool plainClock(std::string_view text, int64_t* nanos, size_t* end) {
  size_t i = 0;
  int64_t h = 0, m = 0, sec = 0, frac = 0;
  if (!digitsAt(text, &i, 2, &h) || i >= text.size() || text[i++] != ':') return false;
  if (!digitsAt(text, &i, 2, &m) || i >= text.size() || text[i++] != ':') return false;
  if (!digitsAt(text, &i, 2, &sec)) return false;
  if (i < text.size() && text[i] == '.') {
    ++i;
    const size_t from = i;
    if (!digitsAt(text, &i, 9, &frac)) return false;
    for (size_t k = i - from; k < 9; ++k) frac *= 10;
  }
  if (i < text.size() && text[i] != '+' && text[i] != '-') return false;
  if (h > 23 || m > 59 || sec > 59) return false;
  *nanos = ((h * 60 + m) * 60 + sec) * 1'000'000'000 + frac;
  *end = i;
  return true;
}

// Eight bytes as one word.
inline uint64_t load8(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

}  // namespace

bool Decoder::Impl::plainStamp() {
  const std::string_view text = stamp_text;
  const size_t space = text.find(' ');
  if (space == std::string_view::npos) return false;
  // Far from the ends of the 64-bit range, so a day either way cannot overflow.
  if (stamp_time.IsZero() || stamp_time.UnixNanos() > (int64_t{1} << 62) ||
      stamp_time.UnixNanos() < -(int64_t{1} << 62)) {
    return false;
  }
  // The date: month/day or month/day/year, digits only, and the very date the time falls on.
  size_t i = 0;
  int64_t month = 0, day = 0, year = 0;
  if (!digitsAt(text, &i, 2, &month) || i >= space || text[i++] != '/') return false;
  if (!digitsAt(text, &i, 2, &day)) return false;
  const base::Time::Civil civil = stamp_time.ToCivil();
  if (i < space) {
    if (text[i++] != '/' || !digitsAt(text, &i, 6, &year) || year != civil.year) return false;
  }
  if (i != space || month != civil.month || day != civil.day) return false;
  int64_t nanos = 0;
  size_t end = 0;
  if (!plainClock(text.substr(space + 1), &nanos, &end)) return false;
  const int64_t civil_nanos =
      ((int64_t{civil.hour} * 60 + civil.minute) * 60 + civil.second) * 1'000'000'000 + civil.nanosecond;
  if (nanos != civil_nanos) return false;
  stamp_clock_at = space + 1;
  stamp_clock_end = space + 1 + end;
  stamp_clock_ns = nanos;
  noteFraction();
  return true;
}

std::optional<base::Time> Decoder::Impl::sameDayStamp(std::string_view text) {
  if (!stamp_plain) return std::nullopt;
  const std::string_view cached = stamp_text;
  // Most often only the fraction differs: the same bytes up to it and after it, digits in its place.
  // That is the cached clock with another fraction of as many digits.
  if (stamp_frac_at >= 8 && text.size() == cached.size()) {
    const char* a = text.data();
    const char* b = cached.data();
    const size_t at = stamp_frac_at;
    const size_t end = stamp_clock_end;
    const size_t tail = text.size() - end;
    if (load8(a) == load8(b) && load8(a + at - 8) == load8(b + at - 8) &&
        (at <= 16 || same({a + 8, at - 8}, {b + 8, at - 8})) && same({a + end, tail}, {b + end, tail})) {
      uint64_t frac = 0;
      if (internal::addShortDigits(a + at, end - at, &frac)) {
        const int64_t nanos = stamp_second_ns + static_cast<int64_t>(frac) * stamp_frac_scale;
        const base::Time t = stamp_time.Add(base::Duration(nanos - stamp_clock_ns));
        // The eight bytes that end with the fraction: those before it are the same in both texts.
        char* own = stamp_text.data();
        std::memcpy(own + end - 8, a + end - 8, 8);
        stamp_time = t;
        stamp_clock_ns = nanos;
        return t;
      }
    }
  }
  // The same date (and the space after it), the same zone after the clock.
  if (text.size() < stamp_clock_at || !same(text.substr(0, stamp_clock_at), cached.substr(0, stamp_clock_at))) {
    return std::nullopt;
  }
  int64_t nanos = 0;
  size_t end = 0;
  if (!plainClock(text.substr(stamp_clock_at), &nanos, &end)) return std::nullopt;
  if (!same(text.substr(stamp_clock_at + end), cached.substr(stamp_clock_end))) return std::nullopt;
  const base::Time t = stamp_time.Add(base::Duration(nanos - stamp_clock_ns));
  stamp_text.assign(text);
  stamp_time = t;
  stamp_clock_end = stamp_clock_at + end;
  stamp_clock_ns = nanos;
  noteFraction();
  return t;
}

Event Decoder::Decode(const lexer::Line& line) {
  Impl& d = *impl_;
  Event ev;
  d.made_text = false;
  ev.Offset = line.Offset;
  ev.Line = line.Number;
  ev.Time = d.prev;
  const Fields f{std::span<const std::string_view>(line.Params)};
  if (f.size() == 0 || f[0].empty()) {
    d.failText(ev, line, "empty line");
    ev.Seal();
    return ev;
  }
  ev.Name = f[0];

  // A header is recognised before its stamp is read, and the stamp is read with the dialect the
  // header itself names: a log that restarts with a header of another dialect (yearless stamps after
  // yearful ones, say) must not lose the header that switches the layout.
  std::optional<layout::Header> header;
  if (same(ev.Name, layout::kHeaderEvent)) header = layout::ParseHeader(line);

  if (!line.Stamp.empty()) {
    if (!header && d.stamp_cached && sameShort(line.Stamp, d.stamp_text) && d.prev == d.stamp_time &&
        d.prev.Offset() == d.stamp_time.Offset()) {
      // The same text as the last stamp, read against its own time: the same time, no roll-over, no
      // jump. Consecutive lines of a busy fight share their stamp most of the time.
      d.seen = true;
      ev.Time = d.prev;
    } else if (std::optional<base::Time> near;
               !header && d.stamp_cached && d.prev == d.stamp_time && d.prev.Offset() == d.stamp_time.Offset() &&
               (near = d.sameDayStamp(line.Stamp))) {
      // The date of the last stamp at another clock: that day at this clock, as the layout would read
      // it (no roll-over within a day).
      if (d.seen && near->Before(d.prev)) ++d.jumps;
      d.seen = true;
      d.prev = *near;
      ev.Time = *near;
    } else {
      auto stamp = header ? d.headerStamp(line.Stamp, *header) : d.lay.ParseStamp(line.Stamp, d.prev);
      if (stamp) {
        if (stamp->RolledOver) ++d.rollovers;
        if (d.seen && stamp->Time.Before(d.prev)) ++d.jumps;
        d.seen = true;
        d.prev = stamp->Time;
        ev.Time = stamp->Time;
        if (header) {
          d.stamp_cached = false;
          d.stamp_plain = false;
          d.stamp_time = stamp->Time;
        } else {
          d.cacheStamp(line.Stamp, stamp->Time);
        }
      } else if (!header) {
        d.failText(ev, line, stamp.error().message());
        ev.Seal();
        return ev;
      }
    }
  }

  if (header) {
    ev.Kind = Kind::kHeader;
    ev.Amount = {header->Version, true};
    ev.Total = {header->ProjectID, true};
    ev.Critical = {header->Advanced, true};
    ev.ItemName = header->Build;
    ev.Seal();
    return ev;
  }

  const NameInfo& ni = d.info(ev.Name);
  switch (ni.type) {
    case NameInfo::Type::kSpecial:
      if (ni.widths.empty()) {
        d.unknown(ev, line);
      } else if (!ni.accepts(f.size())) {
        d.fail(ev, line, "{} has {} fields, layout {} allows {}", ev.Name, f.size(), base::Quote(d.lay.Name),
               base::FormatList(ni.widths));
      } else {
        d.decodeSpecial(ev, line, f, ni);
      }
      break;
    case NameInfo::Type::kStandard:
      d.decodeStandard(ev, line, f, ni);
      break;
    case NameInfo::Type::kUnknown:
      d.unknown(ev, line);
      if (f.size() >= 9) readUnits(ev, f);
      break;
  }
  if (line.storage && !d.made_text) {
    ev.line_ = line.storage;
  } else {
    ev.Seal();
  }
  return ev;
}

}  // namespace logs::engine::event
