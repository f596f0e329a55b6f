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

void AppendRleHybrid(std::string& out, std::span<const uint32_t> values, int width) {
  const int value_bytes = (width + 7) / 8;
  std::array<uint64_t, 8> group;
  size_t grouped = 0;  // values waiting in `group`
  std::string packed;  // bit-packed groups not yet written
  size_t packed_groups = 0;

  auto flushPacked = [&] {
    if (grouped > 0) {
      std::fill(group.begin() + grouped, group.end(), 0);
      AppendBitPacked(packed, group, width);
      ++packed_groups;
      grouped = 0;
    }
    if (packed_groups == 0) return;
    AppendUvarint(out, (uint64_t{packed_groups} << 1) | 1);
    out.append(packed);
    packed.clear();
    packed_groups = 0;
  };
  auto addLiteral = [&](uint32_t v) {
    group[grouped++] = v;
    if (grouped == 8) {
      AppendBitPacked(packed, group, width);
      ++packed_groups;
      grouped = 0;
    }
  };

  size_t i = 0;
  while (i < values.size()) {
    size_t j = i + 1;
    while (j < values.size() && values[j] == values[i]) ++j;
    size_t run = j - i;
    if (run >= 8) {
      // A bit-packed run holds whole groups of 8: complete the open group from this run first.
      while (grouped > 0 && run > 0) {
        addLiteral(values[i]);
        --run;
      }
      flushPacked();
      if (run > 0) {
        AppendUvarint(out, uint64_t{run} << 1);
        for (int b = 0; b < value_bytes; ++b) {
          out.push_back(static_cast<char>(static_cast<uint8_t>(values[i] >> (8 * b))));
        }
      }
    } else {
      for (size_t k = i; k < j; ++k) addLiteral(values[k]);
    }
    i = j;
  }
  flushPacked();
}

}  // namespace logs::engine::parquet::internal
