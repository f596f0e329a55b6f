#include "logs/engine/parquet/encoding.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>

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
  // A group of 8 values of `width` bits is `width` bytes.
  const size_t at = out.size();
  out.resize(at + groups * static_cast<size_t>(width));
  char* p = out.data() + at;
  size_t k = 0;
  if constexpr (sizeof(T) == 1) {
    if (width == 1) {
      // Bit 0 of each of 8 bytes, gathered into one byte by a multiply (the first byte lowest).
      for (; k + 8 <= count; k += 8) {
        uint64_t x;
        std::memcpy(&x, values + k, 8);
        *p++ = static_cast<char>(static_cast<uint8_t>(((x & 0x0101010101010101) * 0x0102040810204080) >> 56));
      }
    }
  }
  // Fewer than 8 bits wait between values, so 8 + 32 bits fit one word; the padding bytes are the
  // zeros the resize left.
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
      if (x != all) break;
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

void AppendRleHybrid(std::string& out, std::span<const uint32_t> values, int width) {
  rleHybrid(out, values, width);
}
void AppendRleHybrid(std::string& out, std::span<const uint8_t> values, int width) {
  rleHybrid(out, values, width);
}

}  // namespace logs::engine::parquet::internal
