// The value encodings of a Parquet page: PLAIN, DELTA_BINARY_PACKED and the RLE/bit-packed hybrid
// (definition levels and dictionary indices). Each appends to a byte string.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace logs::engine::parquet::internal {

// Bits needed for the largest value (0 for 0).
int BitWidth(uint64_t max_value);

// Packs `values` of `width` bits each (0..64), least significant bit first; the last byte is padded
// with zeros.
void AppendBitPacked(std::string& out, std::span<const uint64_t> values, int width);

// PLAIN encodings.
inline void AppendPlainInt64(std::string& out, int64_t v) {
  auto u = static_cast<uint64_t>(v);
  char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(static_cast<uint8_t>(u >> (8 * i)));
  out.append(bytes, 8);
}
inline void AppendPlainDouble(std::string& out, double v) { AppendPlainInt64(out, std::bit_cast<int64_t>(v)); }
// Appends `v` to a buffer that keeps growing while a document is made (finished pages, the document
// itself), by a quarter of its size at a time rather than doubling: the slack of a large buffer
// stays small, for a few more copies of it.
inline void AppendGrowing(std::string& out, std::string_view v) {
  const size_t need = out.size() + v.size();
  if (need > out.capacity()) out.reserve(std::max(need, out.size() + out.size() / 4));
  out.append(v);
}
void AppendPlainText(std::string& out, std::string_view v);  // 4-byte little-endian length, then bytes
void AppendPlainBooleans(std::string& out, std::span<const uint8_t> values);  // one bit each

// DELTA_BINARY_PACKED: blocks of 128 values in 4 miniblocks of 32. Differences wrap around in 64 bits,
// as the format intends, so any int64 sequence encodes.
void AppendDeltaBinaryPacked(std::string& out, std::span<const int64_t> values);

// The RLE/bit-packed hybrid without a length prefix: runs of 8 or more equal values become RLE runs,
// the rest bit-packed groups of 8 (the last group padded with zeros).
void AppendRleHybrid(std::string& out, std::span<const uint32_t> values, int width);
void AppendRleHybrid(std::string& out, std::span<const uint8_t> values, int width);
// The same for definition levels of 0 and 1 (width 1), read as a bit string.
void AppendDefinitionLevels(std::string& out, std::span<const uint8_t> levels);

}  // namespace logs::engine::parquet::internal
