#include "logs/engine/parquet/encoding.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <vector>

#include "logs/engine/parquet/thrift.h"

namespace logs::engine::parquet::internal {

int BitWidth(uint64_t max_value) { return 64 - std::countl_zero(max_value); }

void AppendBitPacked(std::string& out, std::span<const uint64_t> values, int width) {
  if (width <= 0) return;
  if (width <= 56) {
    // Fewer than 8 bits wait between values, so 8 + 56 bits fit one word; the bytes gather in a
    // small buffer that is appended whole.
    const uint64_t mask = (uint64_t{1} << width) - 1;
    char buf[256];
    size_t n = 0;
    uint64_t acc = 0;
    int bits = 0;
    for (uint64_t v : values) {
      acc |= (v & mask) << bits;
      bits += width;
      while (bits >= 8) {
        buf[n++] = static_cast<char>(static_cast<uint8_t>(acc));
        acc >>= 8;
        bits -= 8;
      }
      if (n > sizeof(buf) - 8) {
        out.append(buf, n);
        n = 0;
      }
    }
    if (bits > 0) buf[n++] = static_cast<char>(static_cast<uint8_t>(acc));
    out.append(buf, n);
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
  } else if (width <= 16) {
    // A whole group gathered in one word and stored whole: its bytes past the group are zeros, which
    // the next group overwrites.
    const uint64_t mask = (uint64_t{1} << width) - 1;
    for (; k + 8 <= count; k += 8) {
      unsigned __int128 acc = 0;
      for (int g = 0; g < 8; ++g) {
        acc |= static_cast<unsigned __int128>(uint64_t{values[k + g]} & mask) << (g * width);
      }
      std::memcpy(p, &acc, 16);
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

// The end of the run of values equal to values[i].
template <class T>
size_t runEnd(std::span<const T> values, size_t i) {
  const T v = values[i];
  size_t j = i + 1;
  if constexpr (sizeof(T) == 1) {
    const uint64_t all = 0x0101010101010101 * uint64_t{static_cast<uint8_t>(v)};
    for (; j + 8 <= values.size(); j += 8) {
      uint64_t x;
      std::memcpy(&x, values.data() + j, 8);
      if (x != all) {
        return j + static_cast<size_t>(std::countr_zero(x ^ all)) / 8;  // the first byte that differs
      }
    }
  }
  while (j < values.size() && values[j] == v) ++j;
  return j;
}

// Values wait as literals until a run of 8 or more equal values comes: the literals then take from the
// run what completes their last group of 8, and the rest of the run is one RLE run.
template <class T>
void rleHybrid(std::string& out, std::span<const T> values, int width) {
  const int value_bytes = (width + 7) / 8;
  size_t literals = 0;  // first value not yet written
  size_t i = 0;
  while (i < values.size()) {
    const size_t j = runEnd(values, i);
    if (j - i >= 8) {
      const size_t fill = (8 - (i - literals) % 8) % 8;
      if (i + fill > literals) appendPackedRun(out, values.data() + literals, i + fill - literals, width);
      AppendUvarint(out, uint64_t{j - i - fill} << 1);
      const uint64_t v = values[i];
      for (int b = 0; b < value_bytes; ++b) {
        out.push_back(b < 8 ? static_cast<char>(static_cast<uint8_t>(v >> (8 * b))) : '\0');
      }
      literals = j;
    }
    i = j;
  }
  if (literals < values.size()) {
    appendPackedRun(out, values.data() + literals, values.size() - literals, width);
  }
}

}  // namespace

void AppendDefinitionLevels(std::string& out, std::span<const uint8_t> levels) {
  const size_t n = levels.size();
  // The levels as a bit string (level k at bit k % 8 of byte k / 8), with room for word loads past
  // the end, which read zeros.
  std::vector<uint8_t> bits(n / 8 + 16, 0);
  auto gather = [](uint64_t x) {
    return static_cast<uint8_t>(((x & 0x0101010101010101) * 0x0102040810204080) >> 56);
  };
  size_t k = 0;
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
  // The bits from bit `at` on, in the low bits; the low 56 are always the string's.
  auto window = [&](size_t at) {
    uint64_t w;
    std::memcpy(&w, bits.data() + at / 8, 8);
    return w >> (at % 8);
  };
  // The end of the run of levels equal to level i.
  auto runEnd = [&](size_t i) {
    constexpr uint64_t kValid = (uint64_t{1} << 56) - 1;
    const uint64_t flip = (window(i) & 1) ? ~uint64_t{0} : 0;
    for (size_t j = i + 1; j < n; j += 56) {
      const uint64_t differ = (window(j) ^ flip) & kValid;
      if (differ != 0) return std::min(n, j + static_cast<size_t>(std::countr_zero(differ)));
    }
    return n;
  };
  // The first level at or after the run start `i` that starts 8 equal levels, or n. That level starts
  // a run of its own: the one before it, when not before i, differs from it.
  auto nextLongRun = [&](size_t i) {
    constexpr uint64_t kValid = (uint64_t{1} << 49) - 1;
    for (size_t at = i; at + 8 <= n; at += 49) {
      const uint64_t w = window(at);
      const uint64_t same = ~(w ^ (w >> 1));  // bit b: levels at + b and at + b + 1 are equal
      const uint64_t two = same & (same >> 1);
      const uint64_t four = two & (two >> 2);
      const uint64_t eight = four & (four >> 3) & kValid;  // bit b: 8 equal levels from at + b
      if (eight != 0) {
        const size_t s = at + static_cast<size_t>(std::countr_zero(eight));
        return s + 8 <= n ? s : n;
      }
    }
    return n;
  };
  // A bit-packed run of `count` levels from `from`: its bytes are the bit string's, the last group
  // padded with zeros.
  auto packed = [&](size_t from, size_t count) {
    const size_t groups = (count + 7) / 8;
    AppendUvarint(out, (uint64_t{groups} << 1) | 1);
    const size_t at = out.size();
    out.resize(at + groups);
    for (size_t g = 0; g < groups; ++g) {
      const size_t left = count - g * 8;
      uint64_t byte = window(from + g * 8) & 0xff;
      if (left < 8) byte &= (uint64_t{1} << left) - 1;
      out[at + g] = static_cast<char>(static_cast<uint8_t>(byte));
    }
  };

  // As AppendRleHybrid: literals up to a run of 8 or more, which completes their last group.
  size_t literals = 0;  // first level not yet written
  for (size_t i = nextLongRun(0); i < n; i = nextLongRun(i)) {
    const size_t j = runEnd(i);
    const size_t fill = (8 - (i - literals) % 8) % 8;
    if (i + fill > literals) packed(literals, i + fill - literals);
    AppendUvarint(out, uint64_t{j - i - fill} << 1);
    out.push_back(static_cast<char>(window(i) & 1));
    literals = j;
    i = j;
  }
  if (literals < n) packed(literals, n - literals);
}

void AppendRleHybrid(std::string& out, std::span<const uint32_t> values, int width) {
  rleHybrid(out, values, width);
}
void AppendRleHybrid(std::string& out, std::span<const uint8_t> values, int width) {
  rleHybrid(out, values, width);
}

}  // namespace logs::engine::parquet::internal
