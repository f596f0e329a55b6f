#include "logs/engine/lexer/split.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define LW_LEXER_AVX2 1
#endif

namespace logs::engine::lexer::internal {
namespace {

constexpr size_t kUnit = kPadUnit;
constexpr size_t kBlock = kPadBlock;
constexpr size_t kStampWindow = 32;

// Bit i set for every byte i of a 64-byte block that is a quote, and likewise for commas.
struct BlockBits {
  uint64_t quotes;
  uint64_t commas;
};

StampEnd findStampSlow(std::string_view raw) {
  StampEnd e;
  if (size_t two = raw.find("  "); two != std::string_view::npos) {
    e.stamp_len = two;
    e.rest_pos = two;
    while (e.rest_pos < raw.size() && raw[e.rest_pos] == ' ') ++e.rest_pos;
  } else if (size_t tab = raw.find('\t'); tab != std::string_view::npos) {
    e.stamp_len = tab;
    e.rest_pos = tab + 1;
    while (e.rest_pos < raw.size() && (raw[e.rest_pos] == ' ' || raw[e.rest_pos] == '\t')) ++e.rest_pos;
  }
  return e;
}

[[gnu::always_inline]] inline StampEnd findStamp(const char* p, size_t n) {
#if defined(__SSE2__)
  // A timestamp is short, so its pair of spaces nearly always lies in the first kStampWindow bytes,
  // which are looked at all at once.
  const __m128i space = _mm_set1_epi8(' ');
  const auto mask = [&](size_t at) {
    return uint64_t(uint32_t(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at)), space))));
  };
  const uint64_t spaces = mask(0) | mask(kUnit) << kUnit;
  if (const uint64_t pairs = spaces & (spaces >> 1); pairs != 0) {
    const size_t two = size_t(__builtin_ctzll(pairs));
    // Padding is no blank, and ~spaces has its top half set, so this stops within the text.
    size_t rest = two + size_t(__builtin_ctzll(~spaces >> two));
    while (rest < n && p[rest] == ' ') ++rest;
    return {two, rest};
  }
#endif
  return findStampSlow(std::string_view(p, n));
}

// Set bits of a word, for targets without the popcnt instruction (which the baseline x86-64 lacks).
inline unsigned bitCount(uint64_t x) {
  x -= (x >> 1) & 0x5555555555555555;
  x = (x & 0x3333333333333333) + ((x >> 2) & 0x3333333333333333);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0F;
  return unsigned((x * 0x0101010101010101) >> 56);
}

// A scanner finds the quotes and commas of a block. Brackets and backslashes are rare, so it only
// gathers whether the line has any, and is asked once at the end (othersInert then looks closer).
class PortableScanner {
 public:
  BlockBits scan(const char* p) {
    BlockBits b{0, 0};
    for (size_t i = 0; i < kBlock; ++i) {
      switch (p[i]) {
        case '"': b.quotes |= uint64_t(1) << i; break;
        case ',': b.commas |= uint64_t(1) << i; break;
        case '(': case ')': case '[': case ']': case '\\': others_ = true; break;
        default: break;
      }
    }
    return b;
  }
  bool sawOthers() const { return others_; }
  static uint64_t inQuotes(uint64_t quotes) { return PrefixXor(quotes); }
  static size_t count(uint64_t bits) { return bitCount(bits); }
  static size_t lowest(uint64_t bits) { return size_t(__builtin_ctzll(bits)); }

 private:
  bool others_ = false;
};

#if defined(__SSE2__)
class Sse2Scanner {
 public:
  [[gnu::always_inline]] BlockBits scan(const char* p) {
    BlockBits b{0, 0};
    for (size_t i = 0; i < kBlock / kUnit; ++i) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i * kUnit));
      b.quotes |= uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('"'))))) << (i * kUnit);
      b.commas |= uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(','))))) << (i * kUnit);
      // '(' is 0x28 and ')' 0x29. '[' '\' ']' are 0x5B to 0x5D, which the addition moves to the three
      // lowest signed values.
      others_ = _mm_or_si128(others_, _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(1)), _mm_set1_epi8(')')));
      others_ = _mm_or_si128(others_, _mm_cmplt_epi8(_mm_add_epi8(v, _mm_set1_epi8(0x25)), _mm_set1_epi8(-125)));
    }
    return b;
  }
  bool sawOthers() const { return _mm_movemask_epi8(others_) != 0; }
  static uint64_t inQuotes(uint64_t quotes) { return PrefixXor(quotes); }
  static size_t count(uint64_t bits) { return bitCount(bits); }
  static size_t lowest(uint64_t bits) { return size_t(__builtin_ctzll(bits)); }

 private:
  __m128i others_ = _mm_setzero_si128();
};
#endif

#if defined(LW_LEXER_AVX2)
#define LW_AVX2_TARGET gnu::target("avx2,bmi,pclmul,popcnt")
// The byte patterns the AVX2 scanner compares with. `others` is looked up by each byte's low four bits
// (the same sixteen bytes in both lanes): the entries for ( ) [ \ ] hold those bytes, and every other
// entry holds a byte with other low bits than its index, so a byte is a bracket or a backslash exactly
// when the lookup gives the byte itself back (bytes from 0x80 on look up zero).
struct alignas(32) Patterns {
  char quotes[32], commas[32], others[32];
};
constexpr Patterns makePatterns() {
  Patterns k{};
  for (size_t i = 0; i < 32; ++i) {
    k.quotes[i] = '"';
    k.commas[i] = ',';
    k.others[i] = char((i % 16) ^ 1);
  }
  for (size_t lane = 0; lane < 32; lane += 16) {
    for (const char c : {'(', ')', '[', '\\', ']'}) k.others[lane + (c & 0xF)] = c;
  }
  return k;
}
constexpr Patterns kPatterns = makePatterns();

class Avx2Scanner {
 public:
  // The patterns are read through a pointer the optimizer cannot see through: knowing the values, it
  // would rebuild each of them from a general register in every round of the loop. They are held as
  // values, so stores to the text (which may alias anything) do not make them be read again.
  [[LW_AVX2_TARGET]] Avx2Scanner() {
    const Patterns* k = &kPatterns;
    asm("" : "+r"(k));
    quotes_ = load(k->quotes);
    commas_ = load(k->commas);
    table_ = load(k->others);
    others_ = _mm256_setzero_si256();
  }
  [[LW_AVX2_TARGET]] BlockBits scan(const char* p) {
    return scanHalves(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)),
                      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32)));
  }
  // The same for a block already loaded, as its two halves.
  [[LW_AVX2_TARGET]] BlockBits scanHalves(__m256i low, __m256i high) {
    others_ = _mm256_or_si256(others_, _mm256_cmpeq_epi8(_mm256_shuffle_epi8(table_, low), low));
    others_ = _mm256_or_si256(others_, _mm256_cmpeq_epi8(_mm256_shuffle_epi8(table_, high), high));
    return BlockBits{bits(_mm256_cmpeq_epi8(low, quotes_), _mm256_cmpeq_epi8(high, quotes_)),
                     bits(_mm256_cmpeq_epi8(low, commas_), _mm256_cmpeq_epi8(high, commas_))};
  }
  [[LW_AVX2_TARGET]] bool sawOthers() const { return !_mm256_testz_si256(others_, others_); }
  // The counts below are written out: the compiler would clear each one's target register first, which
  // only matters on CPUs where these instructions wait on the old value of their target.
  [[LW_AVX2_TARGET]] static size_t count(uint64_t bits) {
    uint64_t n;
    asm("popcnt %1, %0" : "=r"(n) : "r"(bits) : "cc");
    return size_t(n);
  }
  // The index of the lowest set bit of a word that has one.
  [[LW_AVX2_TARGET]] static size_t lowest(uint64_t bits) {
    uint64_t n;
    asm("tzcnt %1, %0" : "=r"(n) : "r"(bits) : "cc");
    return size_t(n);
  }
  // A carry-less multiply by all ones is the prefix XOR in one instruction.
  [[LW_AVX2_TARGET]] static uint64_t inQuotes(uint64_t quotes) {
    return uint64_t(_mm_cvtsi128_si64(
        _mm_clmulepi64_si128(_mm_set_epi64x(0, int64_t(quotes)), _mm_set1_epi8(char(0xFF)), 0)));
  }

 private:
  // The top bits of the bytes of two halves, as the bits of a block.
  [[LW_AVX2_TARGET]] static uint64_t bits(__m256i low, __m256i high) {
    return uint64_t(uint32_t(_mm256_movemask_epi8(low))) | uint64_t(uint32_t(_mm256_movemask_epi8(high))) << 32;
  }
  [[LW_AVX2_TARGET]] static __m256i load(const char* pattern) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(pattern));
  }

  __m256i quotes_, commas_, table_;
  __m256i others_;
};
#endif

// The longest text the fast path takes.
constexpr size_t kMaxPlainText = 4096;

// Whether the brackets and backslashes of p[rest, n) change nothing, which holds when every bracket is
// inside quotes and every backslash outside them (then no quote is escaped, and each one opens or
// closes). The text is padded as the splitter's is, and read in 16-byte units from the buffer's start.
bool othersInert(const char* p, size_t rest, size_t n) {
  uint64_t inside = 0;  // all ones while inside quotes
  for (size_t at = rest / kUnit * kUnit; at < n; at += kUnit) {
    uint64_t quotes = 0, brackets = 0, backslashes = 0;
#if defined(__SSE2__)
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
    quotes = uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('"'))));
    backslashes = uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
    // '(' is 0x28 and ')' 0x29; '[' and ']' are 0x5B and 0x5D.
    const __m128i paren = _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(1)), _mm_set1_epi8(')'));
    const __m128i square =
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('[')), _mm_cmpeq_epi8(v, _mm_set1_epi8(']')));
    brackets = uint32_t(_mm_movemask_epi8(_mm_or_si128(paren, square)));
#else
    for (size_t i = 0; i < kUnit; ++i) {
      const uint64_t bit = uint64_t(1) << i;
      switch (p[at + i]) {
        case '"': quotes |= bit; break;
        case '\\': backslashes |= bit; break;
        case '(': case ')': case '[': case ']': brackets |= bit; break;
        default: break;
      }
    }
#endif
    if (at < rest) {
      const uint64_t keep = ~uint64_t(0) << (rest - at);
      quotes &= keep;
      brackets &= keep;
      backslashes &= keep;
    }
    // The bytes inside quotes, the opening quote included; bits from 16 on follow the unit's last byte.
    const uint64_t in_quotes = PrefixXor(quotes) ^ inside;
    if (((brackets & ~in_quotes) | (backslashes & in_quotes)) != 0) return false;
    inside = uint64_t(0) - ((in_quotes >> (kUnit - 1)) & 1);
  }
  return true;
}

// The longest text the fast path takes, which bounds the block masks it keeps on the stack.
constexpr size_t kMaxBlocks = kMaxPlainText / kBlock + 1;

// The quotes and commas of a text's blocks, as the first pass of the splitter finds them.
struct Blocks {
  BlockBits bits[kMaxBlocks];
  size_t count = 0;   // blocks
  size_t commas = 0;  // commas in them (inside quotes too), which bounds the number of fields
};

// The bits of the block at p[base, base + 64) of a text of n bytes padded to `padded`. The last block
// may reach past the padding: it is read as the padding's last 64 bytes.
template <class Scanner>
[[gnu::always_inline]] inline BlockBits blockAt(Scanner& scanner, const char* p, size_t base, size_t padded) {
  if (base + kBlock <= padded) return scanner.scan(p + base);
  BlockBits b = scanner.scan(p + padded - kBlock);
  const size_t shift = base + kBlock - padded;
  b.quotes >>= shift;
  b.commas >>= shift;
  return b;
}

// Where the fields of a text go while they are cut, block after block, and what one block hands to the
// next.
struct FieldCursor {
  std::vector<std::string_view>* fields;
  std::string_view* out;      // the next field's slot in `fields`
  const char* field;          // where the current field starts
  uint64_t inside = 0;        // all ones when the previous block ended inside quotes
  uint64_t close_pending = 0; // 1 when the previous block ended with a closing quote: this one must split at once
};

// The fields that end at the commas `split` of the block at `at`, the first starting at *field, each
// made by cut(start, comma), into *out; *field and *out move past them. Four fields a round, which
// quarters the bookkeeping of the loop.
template <class Scanner, class Cut>
[[gnu::always_inline]] inline void cutAtSplits(uint64_t split, const char* at, const char** field,
                                               std::string_view** out, const Cut& cut) {
  const char* from = *field;
  std::string_view* to = *out;
  const auto next = [&](size_t i) {
    const char* comma = at + Scanner::lowest(split);
    split &= split - 1;
    to[i] = cut(from, comma);
    from = comma + 1;
    return split != 0;
  };
  while (split != 0) {
    if (!next(0)) {
      to += 1;
      break;
    }
    if (!next(1)) {
      to += 2;
      break;
    }
    if (!next(2)) {
      to += 3;
      break;
    }
    next(3);
    to += 4;
  }
  *field = from;
  *out = to;
}

// The fields that the block of bits `b`, at p + base of a text of n bytes, ends, into the cursor's
// list, which has room for them. The cursor's field starts at or before the block (bits below it are
// clear); kLast tells the block that holds the text's last byte. False when the text is not of the
// plain shape (with `fields` holding junk).
//
// Quotes are told apart with masks: a quote opens when an even number of quotes precede it. A field
// is quoted whole exactly when each opening quote starts a field and each closing one ends a field;
// the field list then follows from the commas outside quotes alone. A block with no quotes, and not
// inside quotes, needs none of that and splits at its commas straight away.
template <class Scanner, bool kLast>
[[gnu::always_inline]] inline bool emitBlock(FieldCursor& c, BlockBits b, const char* p, size_t base, size_t n) {
  const char* const at = p + base;
  uint64_t split = b.commas;
  const char* field = c.field;
  std::string_view* out = c.out;
  if ((b.quotes | c.inside | c.close_pending) == 0) {
    cutAtSplits<Scanner>(split, at, &field, &out, [](const char* from, const char* comma) {
      return std::string_view(from, size_t(comma - from));
    });
    c.field = field;
    c.out = out;
    return true;
  }
  const uint64_t in_quotes = Scanner::inQuotes(b.quotes) ^ c.inside;
  split &= ~in_quotes;
  if ((c.close_pending & ~split) != 0) return false;
  // The bytes where a field starts or ends. Every quote must be one of them: an opening quote can
  // only be a start (the byte after it is inside the quotes, so it never precedes a splitting comma;
  // as the line's last byte it leaves the quotes open, which fails below), and a closing quote only
  // an end (a quote after a splitting comma, or first in a field, opens). So the quotes need not be
  // told apart here.
  uint64_t edges = split << 1 | split >> 1;
  if (field >= at) edges |= uint64_t(1) << (field - at);
  if constexpr (kLast) edges |= uint64_t(1) << (n - 1 - base);  // the last byte ends the last field
  const uint64_t loose = b.quotes & ~edges;
  // The block's last byte may be a quote that ends its field only if the next block splits at once.
  if ((loose << 1) != 0) return false;
  c.close_pending = loose >> 63;
  c.inside = uint64_t(0) - (in_quotes >> 63);
  // A field starting with a quote is quoted whole here and ends with its closing quote.
  cutAtSplits<Scanner>(split, at, &field, &out, [](const char* from, const char* comma) {
    if (*from == '"') return std::string_view(from + 1, size_t(comma - from) - 2);
    return std::string_view(from, size_t(comma - from));
  });
  c.field = field;
  c.out = out;
  return true;
}

// The text's last field, after its last block, and the list cut to the fields written.
[[gnu::always_inline]] inline bool finishFields(FieldCursor& c, const char* p, size_t n) {
  if (c.inside != 0) return false;  // a quote left open runs to the end and keeps its commas
  const char* stop = p + n;
  const char* field = c.field;
  const size_t quoted = field < stop && *field == '"';
  *c.out++ = std::string_view(field + quoted, size_t(stop - field) - 2 * quoted);
  c.fields->resize(size_t(c.out - c.fields->data()));
  return true;
}

// The second pass of the splitter: the fields of p[rest, n) from the bits of blocks that start at
// `first` (at most rest, and within one block of it: bits below rest are clear), into `fields`,
// overwritten in place; false when the text is not of the plain shape (with `fields` holding junk).
template <class Scanner>
[[gnu::always_inline]] inline bool emitFields(const char* p, size_t first, size_t rest, size_t n, const Blocks& blocks,
                                              std::vector<std::string_view>* fields) {
  if (fields->size() <= blocks.commas) fields->resize(blocks.commas + 1);
  FieldCursor c{fields, fields->data(), p + rest};
  // The last block holds the text's last byte, which ends a field wherever it is.
  for (size_t i = 0; i + 1 < blocks.count; ++i) {
    if (!emitBlock<Scanner, false>(c, blocks.bits[i], p, first + i * kBlock, n)) return false;
  }
  if (blocks.count != 0) {
    const size_t last = blocks.count - 1;
    if (!emitBlock<Scanner, true>(c, blocks.bits[last], p, first + last * kBlock, n)) return false;
  }
  return finishFields(c, p, n);
}

// The splitter for one scanner: the fields of p[rest, n) into `fields`, overwritten in place; false
// when the text is not of the plain shape (with `fields` holding junk). It reads the text in two
// passes: the first finds the quotes and commas of every block (and so how many fields there can be,
// to make room once), the second turns them into fields.
template <class Scanner>
[[gnu::always_inline]] inline bool splitPlain(const char* p, size_t rest, size_t n,
                                              std::vector<std::string_view>* fields) {
  if (n > kMaxPlainText) return false;
  Scanner scanner;
  const size_t padded = PaddedSize(n);
  Blocks blocks;
  // The blocks start where the fields do, so the timestamp is never looked at.
  for (size_t base = rest; base < n; base += kBlock) {
    const BlockBits b = blockAt(scanner, p, base, padded);
    blocks.commas += Scanner::count(b.commas);
    blocks.bits[blocks.count++] = b;
  }
  if (scanner.sawOthers() && !othersInert(p, rest, n)) return false;
  return emitFields<Scanner>(p, rest, rest, n, blocks, fields);
}

bool splitPortable(const char* p, size_t rest, size_t n, std::vector<std::string_view>* fields) {
  return splitPlain<PortableScanner>(p, rest, n, fields);
}
bool lineSse2OrPortable(const char* text, char* p, size_t n, StampEnd* stamp, std::vector<std::string_view>* fields) {
  ZeroPadding(p, n);
  if (n != 0) std::memcpy(p, text, n);
  *stamp = findStamp(p, n);
#if defined(__SSE2__)
  return splitPlain<Sse2Scanner>(p, stamp->rest_pos, n, fields);
#else
  return splitPlain<PortableScanner>(p, stamp->rest_pos, n, fields);
#endif
}
#if defined(__SSE2__)
bool splitSse2(const char* p, size_t rest, size_t n, std::vector<std::string_view>* fields) {
  return splitPlain<Sse2Scanner>(p, rest, n, fields);
}
#endif
#if defined(LW_LEXER_AVX2)
// Flattened, so the scanner (built for AVX2) is inlined into a function built for AVX2.
[[LW_AVX2_TARGET, gnu::flatten]] bool splitAvx2(const char* p, size_t rest, size_t n,
                                                std::vector<std::string_view>* fields) {
  return splitPlain<Avx2Scanner>(p, rest, n, fields);
}
// Copies the 32 bytes at `at` from `from` to `to`.
[[LW_AVX2_TARGET]] inline void copy32At(const char* from, char* to, size_t at) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + at), _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + at)));
}
// Loads the block of the text at `at`, stores it in the copy and scans it.
[[LW_AVX2_TARGET]] inline BlockBits copyAndScan(Avx2Scanner& scanner, const char* text, char* p, size_t at) {
  const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + at));
  const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + at + 32));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + at), low);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + at + 32), high);
  return scanner.scanHalves(low, high);
}
// The copy of a line of at least 32 bytes, in 32-byte moves (the last one overlapping the one before).
[[LW_AVX2_TARGET]] void copyLine(const char* text, char* p, size_t n) {
  size_t i = 0;
  for (; i + 32 <= n; i += 32) copy32At(text, p, i);
  if (i < n) copy32At(text, p, n - 32);
}
[[LW_AVX2_TARGET, gnu::flatten]] bool lineAvx2(const char* text, char* p, size_t n, StampEnd* stamp,
                                               std::vector<std::string_view>* fields) {
  ZeroPadding(p, n);
  // The timestamp is read from the text itself when it has the 32 bytes the finder loads.
  if (n >= 32 && n <= kMaxPlainText) *stamp = findStamp(text, n);
  if (n < kBlock || n > kMaxPlainText || stamp->rest_pos >= kBlock) {
    // Short lines, long ones and long timestamps: the copy (short lines by memcpy), then the split of
    // the copy.
    if (n >= 32) {
      copyLine(text, p, n);
    } else if (n != 0) {
      std::memcpy(p, text, n);
    }
    if (n < 32 || n > kMaxPlainText) *stamp = findStamp(p, n);
    return splitPlain<Avx2Scanner>(p, stamp->rest_pos, n, fields);
  }
  // The copy and the first pass in one: each whole block is loaded from the text once, stored in the
  // copy and scanned. The blocks start at the line's first byte, so the first one holds the timestamp,
  // whose bits are dropped (brackets in it only make the line go through othersInert).
  Avx2Scanner scanner;
  const size_t rest = stamp->rest_pos;
  Blocks blocks;
  {
    // The first block (n >= 64), without the timestamp's bytes, which are no part of the fields.
    const uint64_t keep = ~uint64_t(0) << rest;
    BlockBits b = copyAndScan(scanner, text, p, 0);
    b.quotes &= keep;
    b.commas &= keep;
    blocks.commas = Avx2Scanner::count(b.commas);
    blocks.bits[blocks.count++] = b;
  }
  size_t base = kBlock;
  for (; base + kBlock <= n; base += kBlock) {
    const BlockBits b = copyAndScan(scanner, text, p, base);
    blocks.commas += Avx2Scanner::count(b.commas);
    blocks.bits[blocks.count++] = b;
  }
  if (base < n) {
    // The last, partial block: the line's last 64 bytes (n >= 64), whose bits move down to the block.
    BlockBits b = copyAndScan(scanner, text, p, n - kBlock);
    const size_t shift = base + kBlock - n;
    b.quotes >>= shift;
    b.commas >>= shift;
    blocks.commas += Avx2Scanner::count(b.commas);
    blocks.bits[blocks.count++] = b;
  }
  if (scanner.sawOthers() && !othersInert(p, rest, n)) return false;
  return emitFields<Avx2Scanner>(p, 0, rest, n, blocks, fields);
}
// The first line feed of p[0, n), two blocks a round while there are two, then a block; the last
// bytes, fewer than a block, by memchr.
[[LW_AVX2_TARGET]] inline __m256i lineFeedsAt(const char* at) {
  return _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)), _mm256_set1_epi8('\n'));
}
[[LW_AVX2_TARGET]] inline uint64_t lineFeedBits(__m256i low, __m256i high) {
  return uint64_t(uint32_t(_mm256_movemask_epi8(low))) | uint64_t(uint32_t(_mm256_movemask_epi8(high))) << 32;
}
[[LW_AVX2_TARGET]] const char* lineFeedAvx2(const char* p, size_t n) {
  for (; n >= 2 * kBlock; p += 2 * kBlock, n -= 2 * kBlock) {
    const __m256i a = lineFeedsAt(p), b = lineFeedsAt(p + 32), c = lineFeedsAt(p + 64), d = lineFeedsAt(p + 96);
    const __m256i any = _mm256_or_si256(_mm256_or_si256(a, b), _mm256_or_si256(c, d));
    if (!_mm256_testz_si256(any, any)) {
      if (const uint64_t bits = lineFeedBits(a, b); bits != 0) return p + __builtin_ctzll(bits);
      return p + kBlock + __builtin_ctzll(lineFeedBits(c, d));
    }
  }
  if (n >= kBlock) {
    const uint64_t bits = lineFeedBits(lineFeedsAt(p), lineFeedsAt(p + 32));
    if (bits != 0) return p + __builtin_ctzll(bits);
    p += kBlock;
    n -= kBlock;
  }
  return static_cast<const char*>(std::memchr(p, '\n', n));
}
bool haveAvx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("pclmul") &&
         __builtin_cpu_supports("popcnt");
}
#endif

struct KernelList {
  std::array<Kernel, 3> all{};
  size_t count = 0;
};

KernelList findKernels() {
  KernelList k;
  k.all[k.count++] = Kernel::kPortable;
#if defined(__SSE2__)
  k.all[k.count++] = Kernel::kSse2;
#endif
#if defined(LW_LEXER_AVX2)
  if (haveAvx2()) k.all[k.count++] = Kernel::kAvx2;
#endif
  return k;
}

const KernelList& kernels() {
  static const KernelList k = findKernels();
  return k;
}

using SplitFn = bool (*)(const char*, size_t, size_t, std::vector<std::string_view>*);

SplitFn splitterFor(Kernel kernel) {
  switch (kernel) {
#if defined(__SSE2__)
    case Kernel::kSse2: return splitSse2;
#endif
#if defined(LW_LEXER_AVX2)
    case Kernel::kAvx2: return splitAvx2;
#endif
    default: return splitPortable;
  }
}

}  // namespace

std::span<const Kernel> Kernels() {
  const KernelList& k = kernels();
  return std::span<const Kernel>(k.all.data(), k.count);
}

StampEnd FindStamp(const char* p, size_t n) { return findStamp(p, n); }

namespace {

using LineFn = bool (*)(const char*, char*, size_t, StampEnd*, std::vector<std::string_view>*);

bool resolveLine(const char* text, char* p, size_t n, StampEnd* stamp, std::vector<std::string_view>* fields);

// The line kernel, picked on the first call; an atomic so lines split on several threads at once may
// all pick it, and a plain load once it is set.
std::atomic<LineFn> line_kernel{resolveLine};

bool resolveLine(const char* text, char* p, size_t n, StampEnd* stamp, std::vector<std::string_view>* fields) {
#if defined(LW_LEXER_AVX2)
  const LineFn best = Kernels().back() == Kernel::kAvx2 ? lineAvx2 : lineSse2OrPortable;
#else
  const LineFn best = lineSse2OrPortable;
#endif
  line_kernel.store(best, std::memory_order_relaxed);
  return best(text, p, n, stamp, fields);
}

}  // namespace

namespace {

const char* lineFeedPlain(const char* p, size_t n) { return static_cast<const char*>(std::memchr(p, '\n', n)); }

}  // namespace

LineFeedFn LineFeedFinder() {
#if defined(LW_LEXER_AVX2)
  static const LineFeedFn best = Kernels().back() == Kernel::kAvx2 ? lineFeedAvx2 : lineFeedPlain;
  return best;
#else
  return lineFeedPlain;
#endif
}

bool SplitLine(const char* text, char* p, size_t n, StampEnd* stamp, std::vector<std::string_view>* fields) {
  return line_kernel.load(std::memory_order_relaxed)(text, p, n, stamp, fields);
}

bool SplitPlainWith(Kernel kernel, const char* p, size_t rest, size_t n, std::vector<std::string_view>* fields) {
  return splitterFor(kernel)(p, rest, n, fields);
}

}  // namespace logs::engine::lexer::internal
