#include "base/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace base::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string* out, unsigned code) {
  out->append("\\u");
  for (int shift = 12; shift >= 0; shift -= 4) out->push_back(kHex[(code >> shift) & 0xF]);
}

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
size_t utf8Length(std::string_view s, size_t i, unsigned* code) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[i + k]) & 0x3Fu; };
  if (b0 < 0x80) {
    *code = b0;
    return 1;
  }
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) {
    *code = ((b0 & 0x1Fu) << 6) | at(1);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
    const unsigned c = ((b0 & 0x0Fu) << 12) | (at(1) << 6) | at(2);
    if (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    *code = c;
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    const unsigned c = ((b0 & 0x07u) << 18) | (at(1) << 12) | (at(2) << 6) | at(3);
    if (c < 0x10000 || c > 0x10FFFF) return 0;
    *code = c;
    return 4;
  }
  return 0;
}

constexpr const std::array<bool, 256>& kPlain = internal::kPlainByte;

// Appends at most `max` bytes in one step: f(at) writes them from `at` and returns where it stopped.
template <typename F>
inline void emit(std::string* out, size_t max, F&& f) {
  const size_t old = out->size();
  out->resize_and_overwrite(old + max, [&](char* p, size_t) { return static_cast<size_t>(f(p + old) - p); });
}

// Copies n bytes without a call for the short texts a document is mostly made of.
inline char* copyBytes(char* to, const char* from, size_t n) {
  if (n > 16 && n <= 32) {
    char a[16], b[16];
    std::memcpy(a, from, 16);
    std::memcpy(b, from + n - 16, 16);
    std::memcpy(to, a, 16);
    std::memcpy(to + n - 16, b, 16);
  } else if (n >= 8 && n <= 16) {
    uint64_t a, b;
    std::memcpy(&a, from, 8);
    std::memcpy(&b, from + n - 8, 8);
    std::memcpy(to, &a, 8);
    std::memcpy(to + n - 8, &b, 8);
  } else if (n >= 4 && n < 8) {
    uint32_t a, b;
    std::memcpy(&a, from, 4);
    std::memcpy(&b, from + n - 4, 4);
    std::memcpy(to, &a, 4);
    std::memcpy(to + n - 4, &b, 4);
  } else if (n < 4) {
    for (size_t i = 0; i < n; ++i) to[i] = from[i];
  } else {
    std::memcpy(to, from, n);
  }
  return to + n;
}

#if defined(__SSE2__)
// A lane mask of the bytes of v that are not plain.
inline unsigned badLanes(__m128i v) {
  // Compared as signed, bytes from 0x80 up are negative: this catches them with the control bytes.
  __m128i bad = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  // '"' and '&' differ only in bit 2 (0x22, 0x26), '<' and '>' only in bit 1 (0x3c, 0x3e): one
  // comparison catches each pair once that bit is set.
  static_assert('"' == 0x22 && '&' == 0x26 && '<' == 0x3c && '>' == 0x3e);
  bad = _mm_or_si128(bad, _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x04)), _mm_set1_epi8('&')));
  bad = _mm_or_si128(bad, _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x02)), _mm_set1_epi8('>')));
  bad = _mm_or_si128(bad, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  return static_cast<unsigned>(_mm_movemask_epi8(bad));
}
#endif

// Length of the run at the start of s that is written as it is. Short texts are answered all or
// nothing: 0 when any byte needs escaping.
size_t plainPrefix(std::string_view s) {
  const char* p = s.data();
  const size_t n = s.size();
  size_t i = 0;
#if defined(__SSE2__)
  if (n >= 4 && n <= 16) {
    // Two loads that overlap in the middle cover the text.
    __m128i v;
    unsigned lanes = 0xFFFF;
    if (n >= 8) {
      uint64_t a, b;
      std::memcpy(&a, p, 8);
      std::memcpy(&b, p + n - 8, 8);
      v = _mm_set_epi64x(static_cast<long long>(b), static_cast<long long>(a));
    } else {
      uint32_t a, b;
      std::memcpy(&a, p, 4);
      std::memcpy(&b, p + n - 4, 4);
      v = _mm_set_epi32(0, 0, static_cast<int>(b), static_cast<int>(a));
      lanes = 0xFF;
    }
    return (badLanes(v) & lanes) == 0 ? n : 0;
  }
  if (n > 16) {
    for (; i + 16 <= n; i += 16) {
      const unsigned m = badLanes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
      if (m != 0) return i + static_cast<size_t>(__builtin_ctz(m));
    }
    if (i == n) return n;
    // The partial last block: the 16 bytes ending at n, whose head is already known to be plain.
    const unsigned m = badLanes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16)));
    return m == 0 ? n : n - 16 + static_cast<size_t>(__builtin_ctz(m));
  }
#endif
  while (i < n && kPlain[static_cast<unsigned char>(p[i])]) ++i;
  return i;
}

// The inside of the quoted text, given that s[0, from) needs no escaping.
void appendEscaped(std::string* out, std::string_view s, size_t from) {
  size_t start = 0;  // start of the run of bytes that need no escaping
  size_t i = from;
  auto flush = [&] { out->append(s.data() + start, i - start); };
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (kPlain[c]) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      flush();
      switch (c) {
        case '"': out->append("\\\""); break;
        case '\\': out->append("\\\\"); break;
        case '\n': out->append("\\n"); break;
        case '\r': out->append("\\r"); break;
        case '\t': out->append("\\t"); break;
        case '\b': out->append("\\b"); break;
        case '\f': out->append("\\f"); break;
        default: appendUnicodeEscape(out, c); break;
      }
      start = ++i;
      continue;
    }
    unsigned code = 0;
    const size_t n = utf8Length(s, i, &code);
    if (n == 0) {
      flush();
      out->append("\\ufffd");
      start = ++i;
      continue;
    }
    if (code == 0x2028 || code == 0x2029) {
      flush();
      appendUnicodeEscape(out, code);
      i += n;
      start = i;
      continue;
    }
    i += n;
  }
  flush();
}

// AppendQuoted for a text that needs escaping from `plain` on; kept out of line so the common case
// stays small.
[[gnu::noinline]] void appendQuotedEscaped(std::string* out, size_t comma, std::string_view s,
                                           std::string_view tail, size_t plain) {
  if (comma != 0) out->push_back(',');
  out->push_back('"');
  appendEscaped(out, s, plain);
  out->push_back('"');
  out->append(tail);
}

// Room for any double's text: the shortest form has at most 17 significant digits, a sign, a point and
// either an exponent or the zeros of the fixed range.
constexpr size_t kDoubleMax = 64;

// The double's text from `at`; returns its end.
char* writeDouble(char* at, double d) {
  if (!std::isfinite(d)) return copyBytes(at, "null", 4);
  if (d == 0) return std::signbit(d) ? copyBytes(at, "-0", 2) : copyBytes(at, "0", 1);
  const double a = std::fabs(d);
  const bool exponent = a < 1e-6 || a >= 1e21;
  char* end = std::to_chars(at, at + kDoubleMax, d,
                            exponent ? std::chars_format::scientific : std::chars_format::fixed)
                  .ptr;
  if (!exponent) return end;
  // "1e-07" -> "1e-7", as the service's decoder and other encoders write it.
  char* e = static_cast<char*>(std::memchr(at, 'e', static_cast<size_t>(end - at)));
  char* digits = e + 2;
  if (end - digits == 2 && digits[0] == '0') {
    digits[0] = digits[1];
    --end;
  }
  return end;
}

// The decimal digits of v from `at` (at most 20); returns their end.
inline char* writeDecimal(char* at, uint64_t v) {
  if (v < 10) {
    *at = static_cast<char>('0' + v);
    return at + 1;
  }
  static constexpr uint64_t kPow10[20] = {1,
                                          10,
                                          100,
                                          1000,
                                          10000,
                                          100000,
                                          1000000,
                                          10000000,
                                          100000000,
                                          1000000000,
                                          10000000000,
                                          100000000000,
                                          1000000000000,
                                          10000000000000,
                                          100000000000000,
                                          1000000000000000,
                                          10000000000000000,
                                          100000000000000000,
                                          1000000000000000000,
                                          10000000000000000000u};
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  // log10 from the bit length (1233 / 4096 ~ log10 2), corrected by one comparison.
  const auto bits = static_cast<size_t>(64 - __builtin_clzll(v));
  const size_t t = (bits * 1233) >> 12;
  const size_t n = t + 1 - (v < kPow10[t] ? 1 : 0);
  char* p = at + n;
  // Two digits a step from the end; 64-bit division only while the value needs it.
  while (v > UINT32_MAX) {
    const uint64_t q = v / 100;
    p -= 2;
    std::memcpy(p, kPairs + (v - q * 100) * 2, 2);
    v = q;
  }
  auto u = static_cast<uint32_t>(v);
  while (u >= 10000) {
    const uint32_t q = u / 10000;
    const uint32_t low = u - q * 10000;
    const uint32_t hi = low / 100;
    p -= 4;
    std::memcpy(p, kPairs + hi * 2, 2);
    std::memcpy(p + 2, kPairs + (low - hi * 100) * 2, 2);
    u = q;
  }
  if (u >= 100) {
    const uint32_t q = u / 100;
    p -= 2;
    std::memcpy(p, kPairs + (u - q * 100) * 2, 2);
    u = q;
  }
  if (u >= 10) {
    std::memcpy(p - 2, kPairs + u * 2, 2);
  } else {
    p[-1] = static_cast<char>('0' + u);
  }
  return at + n;
}

}  // namespace

namespace internal {

void AppendQuoted(std::string* out, size_t comma, std::string_view s, std::string_view tail) {
  const size_t plain = plainPrefix(s);
  if (plain == s.size()) [[likely]] {
    emit(out, comma + s.size() + 2 + tail.size(), [&](char* p) {
      *p = ',';
      p += comma;
      *p++ = '"';
      p = copyBytes(p, s.data(), s.size());
      *p++ = '"';
      return copyBytes(p, tail.data(), tail.size());
    });
    return;
  }
  appendQuotedEscaped(out, comma, s, tail, plain);
}

char* WriteUint(char* at, uint64_t v) { return writeDecimal(at, v); }

char* WriteInt(char* at, int64_t v) {
  if (v >= 0) return writeDecimal(at, static_cast<uint64_t>(v));
  *at = '-';
  // The magnitude in unsigned arithmetic, which INT64_MIN has too.
  return writeDecimal(at + 1, 0 - static_cast<uint64_t>(v));
}

}  // namespace internal

void AppendString(std::string* out, std::string_view s) { internal::AppendQuoted(out, 0, s, {}); }

void AppendDouble(std::string* out, double d) {
  emit(out, kDoubleMax, [&](char* p) { return writeDouble(p, d); });
}

void Writer::newline(size_t depth) {
  out_->push_back('\n');
  out_->append(depth * static_cast<size_t>(indent_), ' ');
}

void Writer::breakLine(bool comma) {
  if (comma) out_->push_back(',');
  newline(enclosing_.size());
}

Writer& Writer::IntArray(std::span<const int64_t> values) {
  if (indent_ > 0) {
    BeginArray();
    for (int64_t v : values) Int(v);
    return EndArray();
  }
  const size_t comma = separator();
  emit(2, [&](char* p) {
    *p = ',';
    p += comma;
    *p++ = '[';
    return p;
  });
  // A block of values at a time, so the room asked for stays small.
  constexpr size_t kBlock = 64;
  const int64_t* v = values.data();
  const size_t n = values.size();
  for (size_t i = 0; i < n; i += kBlock) {
    const size_t end = i + std::min(kBlock, n - i);
    emit((end - i) * 21, [&](char* p) {
      size_t k = i;
      if (k == 0) p = internal::WriteInt(p, v[k++]);  // the first value has no comma before it
      for (; k < end; ++k) {
        *p++ = ',';
        p = internal::WriteInt(p, v[k]);
      }
      return p;
    });
  }
  out_->push_back(']');
  return *this;
}

Writer& Writer::Double(double v) {
  const size_t comma = separator();
  emit(1 + kDoubleMax, [&](char* p) {
    *p = ',';
    p += comma;
    return writeDouble(p, v);
  });
  return *this;
}

Writer& Writer::Bool(bool v) {
  const size_t comma = separator();
  emit(6, [&](char* p) {
    *p = ',';
    p += comma;
    return v ? copyBytes(p, "true", 4) : copyBytes(p, "false", 5);
  });
  return *this;
}

Writer& Writer::Null() {
  const size_t comma = separator();
  emit(5, [&](char* p) {
    *p = ',';
    p += comma;
    return copyBytes(p, "null", 4);
  });
  return *this;
}

Writer& Writer::Raw(std::string_view json) {
  const size_t comma = separator();
  if (comma != 0) out_->push_back(',');
  out_->append(json);
  return *this;
}

}  // namespace base::json
