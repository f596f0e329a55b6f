#include "logs/engine/parquet/encoding.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "logs/engine/parquet/thrift.h"

namespace logs::engine::parquet::internal {

int BitWidth(uint64_t max_value) { return 64 - std::countl_zero(max_value); }

void AppendBitPacked(std::string& out, std::span<const uint64_t> values, int width) {
  if (width <= 0) return;
  if (width <= 56) {
    // Whole words are stored as they fill; the string has room for the last word's store meanwhile.
    const uint64_t mask = (uint64_t{1} << width) - 1;
    const size_t at = out.size();
    const size_t bytes = (values.size() * static_cast<size_t>(width) + 7) / 8;
    out.resize(at + bytes + 8);
    char* p = out.data() + at;
    uint64_t acc = 0;
    int bits = 0;  // in acc, below 64
    for (uint64_t v : values) {
      v &= mask;
      acc |= v << bits;
      bits += width;
      if (bits >= 64) {
        std::memcpy(p, &acc, 8);
        p += 8;
        bits -= 64;
        acc = v >> (width - bits);  // the value's bits that did not fit
      }
    }
    std::memcpy(p, &acc, 8);
    out.resize(at + bytes);
    return;
  }
  const uint64_t mask = width >= 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1;
  // Fewer than 8 bits wait in the accumulator between values, so 8 + 64 bits always fit.
  unsigned __int128 acc = 0;
  int bits = 0;
  for (uint64_t v : values) {
    acc |= static_cast<unsigned __int128>(v & mask) << bits;
    bits += width;
    while (bits >= 8) {
      out.push_back(static_cast<char>(static_cast<uint8_t>(acc)));
      acc >>= 8;
      bits -= 8;
    }
  }
  if (bits > 0) out.push_back(static_cast<char>(static_cast<uint8_t>(acc)));
}


void AppendPlainText(std::string& out, std::string_view v) {
  auto n = static_cast<uint32_t>(v.size());
  char bytes[4];
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(static_cast<uint8_t>(n >> (8 * i)));
  out.append(bytes, 4);
  out.append(v);
}

void AppendPlainBooleans(std::string& out, std::span<const uint8_t> values) {
  uint8_t byte = 0;
  size_t i = 0;
  for (; i < values.size(); ++i) {
    if (values[i]) byte |= static_cast<uint8_t>(1u << (i % 8));
    if (i % 8 == 7) {
      out.push_back(static_cast<char>(byte));
      byte = 0;
    }
  }
  if (i % 8 != 0) out.push_back(static_cast<char>(byte));
}

void AppendDeltaBinaryPacked(std::string& out, std::span<const int64_t> values) {
  constexpr size_t kBlock = 128;
  constexpr size_t kMiniblocks = 4;
  constexpr size_t kPerMiniblock = kBlock / kMiniblocks;
  AppendUvarint(out, kBlock);
  AppendUvarint(out, kMiniblocks);
  AppendUvarint(out, values.size());
  AppendUvarint(out, ZigZag(values.empty() ? 0 : values[0]));

  std::array<uint64_t, kBlock> deltas;
  for (size_t start = 1; start < values.size(); start += kBlock) {
    const size_t count = std::min(kBlock, values.size() - start);
    int64_t min_delta = std::numeric_limits<int64_t>::max();
    for (size_t k = 0; k < count; ++k) {
      // Wrapping difference: the reader adds it back with the same wrap.
      auto d = static_cast<int64_t>(static_cast<uint64_t>(values[start + k]) -
                                    static_cast<uint64_t>(values[start + k - 1]));
      deltas[k] = static_cast<uint64_t>(d);
      min_delta = std::min(min_delta, d);
    }
    for (size_t k = 0; k < count; ++k) deltas[k] -= static_cast<uint64_t>(min_delta);
    std::fill(deltas.begin() + count, deltas.end(), 0);
    AppendUvarint(out, ZigZag(min_delta));

    const size_t used = (count + kPerMiniblock - 1) / kPerMiniblock;
    std::array<int, kMiniblocks> widths{};
    for (size_t m = 0; m < used; ++m) {
      uint64_t max = 0;
      for (size_t k = 0; k < kPerMiniblock; ++k) max = std::max(max, deltas[m * kPerMiniblock + k]);
      widths[m] = BitWidth(max);
    }
    for (int w : widths) out.push_back(static_cast<char>(w));
    // Miniblocks past the values are left out; their widths stay 0.
    for (size_t m = 0; m < used; ++m) {
      AppendBitPacked(out, std::span(deltas).subspan(m * kPerMiniblock, kPerMiniblock), widths[m]);
    }
  }
}

namespace {

// The word loads and stores below read bytes in little-endian order.
static_assert(std::endian::native == std::endian::little);

// A bit-packed run of the hybrid: its header, then `count` values packed in groups of 8, the last group
// padded with zeros.
template <class T>
void appendPackedRun(std::string& out, const T* values, size_t count, int width) {
  const size_t groups = (count + 7) / 8;
  AppendUvarint(out, (uint64_t{groups} << 1) | 1);
  if (width <= 0) return;
  if (width > 32) {
    std::array<uint64_t, 8> group;
    for (size_t g = 0; g < groups; ++g) {
      const size_t n = std::min<size_t>(8, count - g * 8);
      for (size_t k = 0; k < 8; ++k) group[k] = k < n ? uint64_t{values[g * 8 + k]} : 0;
      AppendBitPacked(out, group, width);
    }
    return;
  }
  // A group of 8 values of `width` bits is `width` bytes. The string has room for a 16-byte store past
  // the last group while they are written.
  const size_t at = out.size();
  const size_t bytes = groups * static_cast<size_t>(width);
  out.resize(at + bytes + 16);
  char* p = out.data() + at;
  size_t k = 0;
  if (sizeof(T) == 1 && width == 1) {
    // Bit 0 of each of 8 bytes, gathered into one byte by a multiply (the first byte lowest).
    for (; k + 8 <= count; k += 8) {
      uint64_t x;
      std::memcpy(&x, values + k, 8);
      *p++ = static_cast<char>(static_cast<uint8_t>(((x & 0x0101010101010101) * 0x0102040810204080) >> 56));
    }
  } else if (width <= 8) {
    // A whole group gathered in one word and stored whole: its bytes past the group are zeros, which
    // the next group overwrites.
    const uint64_t mask = (uint64_t{1} << width) - 1;
    for (; k + 8 <= count; k += 8) {
      uint64_t acc = 0;
      for (int g = 0; g < 8; ++g) acc |= (uint64_t{values[k + g]} & mask) << (g * width);
      std::memcpy(p, &acc, 8);
      p += width;
    }
  } else if (width < 16) {
    // The same in two words: the group's first four values, then its last four above them.
    const uint64_t mask = (uint64_t{1} << width) - 1;
    const int half = 4 * width;  // 36 to 60 bits
    for (; k + 8 <= count; k += 8) {
      uint64_t lo = 0;
      uint64_t hi = 0;
      for (int g = 0; g < 4; ++g) {
        lo |= (uint64_t{values[k + g]} & mask) << (g * width);
        hi |= (uint64_t{values[k + 4 + g]} & mask) << (g * width);
      }
      const uint64_t first = lo | (hi << half);
      const uint64_t second = hi >> (64 - half);
      std::memcpy(p, &first, 8);
      std::memcpy(p + 8, &second, 8);
      p += width;
    }
  }
  // The rest value by value. Fewer than 8 bits wait between values, so 8 + 32 bits fit one word; the
  // padding bytes are the zeros the resize left.
  const uint64_t mask = (uint64_t{1} << width) - 1;
  uint64_t acc = 0;
  int bits = 0;
  for (; k < count; ++k) {
    acc |= (uint64_t{values[k]} & mask) << bits;
    bits += width;
    while (bits >= 8) {
      *p++ = static_cast<char>(static_cast<uint8_t>(acc));
      acc >>= 8;
      bits -= 8;
    }
  }
  if (bits > 0) *p = static_cast<char>(static_cast<uint8_t>(acc));
  out.resize(at + bytes);
}

// The bits of a bit string (bit k at bit k % 8 of byte k / 8) from bit `at` on, in the low bits; the
// low 56 are always the string's. The string has room for word loads past its end, which read zeros.
uint64_t window(const std::vector<uint8_t>& bits, size_t at) {
  uint64_t w;
  std::memcpy(&w, bits.data() + at / 8, 8);
  return w >> (at % 8);
}

// Runs are found in a bit string `same` of `n` values: bit k is set when values k and k + 1 are equal,
// clear for the last value and past it.
//
// The first value at or after the run start `i` that starts 8 equal values, or n. That value starts a
// run of its own: the one before it, when not before i, differs from it.
size_t nextLongRun(const std::vector<uint8_t>& same, size_t n, size_t i) {
  constexpr uint64_t kValid = (uint64_t{1} << 50) - 1;
  for (size_t at = i; at + 8 <= n; at += 50) {
    const uint64_t w = window(same, at);
    const uint64_t two = w & (w >> 1);
    const uint64_t four = two & (two >> 2);
    const uint64_t eight = four & (four >> 3) & kValid;  // bit b: values at + b to at + b + 7 are equal
    if (eight != 0) return at + static_cast<size_t>(std::countr_zero(eight));
  }
  return n;
}

// The end of the run that holds value i.
size_t runEnd(const std::vector<uint8_t>& same, size_t i) {
  constexpr uint64_t kValid = (uint64_t{1} << 56) - 1;
  for (size_t at = i;; at += 56) {
    const uint64_t differ = ~window(same, at) & kValid;
    if (differ != 0) return at + static_cast<size_t>(std::countr_zero(differ)) + 1;
  }
}

// The hybrid's runs of `n` values: values wait as literals until a run of 8 or more equal values
// comes; the literals then take from the run what completes their last group of 8, and the rest of the
// run is one RLE run. packed(from, count) writes a bit-packed run, repeated(at, count) an RLE run of
// value `at`.
template <class Packed, class Repeated>
void hybridRuns(const std::vector<uint8_t>& same, size_t n, Packed packed, Repeated repeated) {
  size_t literals = 0;  // first value not yet written
  for (size_t i = nextLongRun(same, n, 0); i < n; i = nextLongRun(same, n, i)) {
    const size_t j = runEnd(same, i);
    const size_t fill = (8 - (i - literals) % 8) % 8;
    if (i + fill > literals) packed(literals, i + fill - literals);
    repeated(i, j - i - fill);
    literals = j;
    i = j;
  }
  if (literals < n) packed(literals, n - literals);
}

template <class T>
void rleHybrid(std::string& out, std::span<const T> values, int width) {
  const size_t n = values.size();
  std::vector<uint8_t> same(n / 8 + 16, 0);
  size_t k = 0;
#if defined(__SSE2__)
  if constexpr (sizeof(T) == 4) {
    // Four compares at a time, each lane's result gathered as one bit.
    for (; k + 8 < n; k += 8) {
      const T* v = values.data() + k;
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + 4));
      const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + 1));
      const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + 5));
      const int lo = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(a, a1)));
      const int hi = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(b, b1)));
      same[k / 8] = static_cast<uint8_t>(lo | (hi << 4));
    }
  }
#endif
  for (; k + 8 < n; k += 8) {
    unsigned byte = 0;
    for (unsigned g = 0; g < 8; ++g) byte |= unsigned{values[k + g] == values[k + g + 1]} << g;
    same[k / 8] = static_cast<uint8_t>(byte);
  }
  for (; k + 1 < n; ++k) same[k / 8] |= static_cast<uint8_t>(unsigned{values[k] == values[k + 1]} << (k % 8));

  const int value_bytes = (width + 7) / 8;
  hybridRuns(
      same, n, [&](size_t from, size_t count) { appendPackedRun(out, values.data() + from, count, width); },
      [&](size_t at, size_t count) {
        AppendUvarint(out, uint64_t{count} << 1);
        const uint64_t v = values[at];
        for (int b = 0; b < value_bytes; ++b) {
          out.push_back(b < 8 ? static_cast<char>(static_cast<uint8_t>(v >> (8 * b))) : '\0');
        }
      });
}

}  // namespace

void AppendDefinitionLevels(std::string& out, std::span<const uint8_t> levels) {
  const size_t n = levels.size();
  if (n == 0) return;
  // The levels as a bit string, and which levels equal the next (as `same` of hybridRuns).
  const size_t bytes = (n + 7) / 8;
  std::vector<uint8_t> bits(bytes + 16, 0);
  auto gather = [](uint64_t x) {
    return static_cast<uint8_t>(((x & 0x0101010101010101) * 0x0102040810204080) >> 56);
  };
  std::vector<uint8_t> same(bytes + 16, 0);
  size_t k = 0;
#if defined(__SSE2__)
  // Sixteen levels at a time: each byte's low bit, and whether it equals the next byte's.
  const __m128i ones = _mm_set1_epi8(1);
  for (; k + 16 < n; k += 16) {
    const __m128i x = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&levels[k])), ones);
    const __m128i y = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&levels[k + 1])), ones);
    const auto b = static_cast<uint16_t>(_mm_movemask_epi8(_mm_slli_epi16(x, 7)));
    const auto e = static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y)));
    std::memcpy(bits.data() + k / 8, &b, 2);
    std::memcpy(same.data() + k / 8, &e, 2);
  }
  const size_t first_same = k / 8;  // the bytes of `same` still to fill
#else
  const size_t first_same = 0;
#endif
  for (; k + 8 <= n; k += 8) {
    uint64_t x;
    std::memcpy(&x, levels.data() + k, 8);
    bits[k / 8] = gather(x);
  }
  if (k < n) {
    uint64_t x = 0;
    std::memcpy(&x, levels.data() + k, n - k);
    bits[k / 8] = gather(x);
  }
  for (size_t j = first_same; j < bytes; ++j) {
    const uint64_t w = window(bits, j * 8);
    same[j] = static_cast<uint8_t>(~(w ^ (w >> 1)));
  }
  same[(n - 1) / 8] &= static_cast<uint8_t>((1u << ((n - 1) % 8)) - 1);  // the last level has no next

  hybridRuns(
      same, n,
      [&](size_t from, size_t count) {
        // The bit string's own bytes, the last group padded with zeros.
        const size_t groups = (count + 7) / 8;
        AppendUvarint(out, (uint64_t{groups} << 1) | 1);
        const size_t at = out.size();
        out.resize(at + groups);
        for (size_t g = 0; g < groups; ++g) {
          const size_t left = count - g * 8;
          uint64_t byte = window(bits, from + g * 8) & 0xff;
          if (left < 8) byte &= (uint64_t{1} << left) - 1;
          out[at + g] = static_cast<char>(static_cast<uint8_t>(byte));
        }
      },
      [&](size_t at, size_t count) {
        AppendUvarint(out, uint64_t{count} << 1);
        out.push_back(static_cast<char>(window(bits, at) & 1));
      });
}

void AppendRleHybrid(std::string& out, std::span<const uint32_t> values, int width) {
  rleHybrid(out, values, width);
}
void AppendRleHybrid(std::string& out, std::span<const uint8_t> values, int width) {
  rleHybrid(out, values, width);
}

}  // namespace logs::engine::parquet::internal
