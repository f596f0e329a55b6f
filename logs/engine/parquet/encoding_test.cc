/*
 * Checks the byte encoders and the Thrift writer against two kinds of expectation: short literal
 * byte strings, and plain models that build the same bytes one bit or one value at a time. The
 * models run over random input from fixed seeds, so a failure repeats on the next run. hex turns
 * both sides into text, which lets a mismatch print readable bytes.
 */
#include "logs/engine/parquet/encoding.h"

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logs/engine/parquet/thrift.h"

namespace logs::engine::parquet::internal {
namespace {

// The loop variable is unsigned so that a byte such as 0x88 gives the digit indexes 8 and 8; a
// signed char would index below the table.
std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

TEST(EncodingTest, BitPackingIsLeastSignificantBitFirst) {
  std::string out;
  // Value 1 lands in bits 3 to 5 (0x08) and the low two bits of value 2 in bits 6 and 7 (0x80), so
  // the first byte is 0x88.
  std::vector<uint64_t> values = {0, 1, 2, 3, 4, 5, 6, 7};
  AppendBitPacked(out, values, 3);
  EXPECT_EQ(hex(out), "88 c6 fa");

  out.clear();
  std::vector<uint64_t> wide = {~uint64_t{0}, 1};
  AppendBitPacked(out, wide, 64);
  EXPECT_EQ(hex(out), "ff ff ff ff ff ff ff ff 01 00 00 00 00 00 00 00");
}

TEST(EncodingTest, BitPackingMatchesABitByBitModel) {
  std::mt19937_64 rng(5);
  for (int width = 1; width <= 64; ++width) {
    for (size_t count : std::vector<size_t>{0, 1, 7, 8, 31, 32, 33, 100}) {
      std::vector<uint64_t> values(count);
      for (uint64_t& v : values) v = rng();  // bits above the width are dropped
      std::string want((count * static_cast<size_t>(width) + 7) / 8, '\0');
      for (size_t i = 0; i < count; ++i) {
        for (int b = 0; b < width; ++b) {
          const size_t bit = i * static_cast<size_t>(width) + static_cast<size_t>(b);
          if ((values[i] >> b) & 1) want[bit / 8] = static_cast<char>(want[bit / 8] | (1 << (bit % 8)));
        }
      }
      std::string got = "x";  // what the string held stays
      AppendBitPacked(got, values, width);
      ASSERT_EQ(hex(got), hex("x" + want)) << "width " << width << ", " << count << " values";
    }
  }
}

TEST(EncodingTest, RleHybridRuns) {
  struct Case {
    const char* name;
    std::vector<uint32_t> values;
    int width;
    const char* want;
  };
  // The header holds the run length doubled, 10 giving 0x14, or the number of groups of eight
  // doubled plus one, one group giving 0x03. In the third case five of the ten 5s fill the group
  // that 1, 2, 3 opened, and the other five become the run 0a 05.
  const Case cases[] = {
      {"one rle run", std::vector<uint32_t>(10, 1), 1, "14 01"},
      {"short values are bit-packed, padded to a group", {0, 1, 0, 1, 0, 1}, 1, "03 2a"},
      // The open group is completed from the run before the run starts.
      {"group completed from a run", {1, 2, 3, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5}, 3, "03 d1 da b6 0a 05"},
      {"two-byte run values", std::vector<uint32_t>(300, 0x1234), 13, "d8 04 34 12"},
      {"nothing", {}, 1, ""},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendRleHybrid(out, c.values, c.width);
    EXPECT_EQ(hex(out), c.want) << c.name;
  }
}

// The hybrid as its definition reads, value by value: the model the word-at-a-time encoders must match.
std::string modelRleHybrid(const std::vector<uint32_t>& values, int width) {
  std::string out;
  std::vector<uint64_t> literals;  // waiting to be bit-packed
  auto flush = [&] {
    if (literals.empty()) return;
    while (literals.size() % 8 != 0) literals.push_back(0);
    AppendUvarint(out, ((literals.size() / 8) << 1) | 1);
    AppendBitPacked(out, literals, width);
    literals.clear();
  };
  for (size_t i = 0; i < values.size();) {
    size_t j = i;
    while (j < values.size() && values[j] == values[i]) ++j;
    size_t run = j - i;
    if (run >= 8) {
      // Filling the open group takes at most seven values of a run of eight or more, so at least
      // one is left for the run written below.
      for (; literals.size() % 8 != 0; --run) literals.push_back(values[i]);
      flush();
      AppendUvarint(out, uint64_t{run} << 1);
      for (int b = 0; b < (width + 7) / 8; ++b) out.push_back(static_cast<char>(values[i] >> (8 * b)));
    } else {
      for (size_t k = i; k < j; ++k) literals.push_back(values[k]);
    }
    i = j;
  }
  flush();
  return out;
}

TEST(EncodingTest, RleHybridMatchesTheModelOnRunsOfEveryLength) {
  // Runs of 1 to 70 values, across word and group boundaries; widths up to 32 bits, and byte-sized
  // values through both the byte form and the definition levels.
  std::mt19937 rng(11);
  for (int trial = 0; trial < 2000; ++trial) {
    const int width = trial % 33;
    // 64-bit because 2^32 is needed at width 32; at width 0 the modulus of 1 leaves only zeros.
    const uint64_t limit = width == 0 ? 1 : (uint64_t{1} << width);
    std::vector<uint32_t> values;
    const size_t size = rng() % (trial % 2 == 0 ? 40 : 600);
    while (values.size() < size) {
      const uint32_t v = static_cast<uint32_t>(rng() % limit);
      const size_t run = rng() % 4 == 0 ? 8 + rng() % 63 : 1 + rng() % 7;
      values.insert(values.end(), std::min(run, size - values.size()), v);
    }
    std::string got;
    AppendRleHybrid(got, values, width);
    ASSERT_EQ(hex(got), hex(modelRleHybrid(values, width))) << "trial " << trial;

    if (width <= 8) {
      const std::vector<uint8_t> bytes(values.begin(), values.end());
      got.clear();
      AppendRleHybrid(got, bytes, width);
      ASSERT_EQ(hex(got), hex(modelRleHybrid(values, width))) << "bytes, trial " << trial;
    }
    std::vector<uint32_t> bits(values.size());
    for (size_t i = 0; i < values.size(); ++i) bits[i] = values[i] % 2;
    const std::vector<uint8_t> levels(bits.begin(), bits.end());
    got.clear();
    AppendDefinitionLevels(got, levels);
    ASSERT_EQ(hex(got), hex(modelRleHybrid(bits, 1))) << "levels, trial " << trial;
  }
}

TEST(EncodingTest, DeltaBinaryPacked) {
  struct Case {
    const char* name;
    std::vector<int64_t> values;
    const char* want;
  };
  // In the last case 7 is zigzagged to 0e and the steps are -2 three times, then 1 four times. The
  // smallest step, -2, is stored as 03, and the differences from it, 0 and 3, take 2 bits each,
  // giving c0 3f and zeros up to the end of the 32-value miniblock.
  const Case cases[] = {
      {"no values", {}, "80 01 04 00 00"},
      {"one value", {-3}, "80 01 04 01 05"},
      {"constant step needs no bits", {1, 2, 3, 4, 5}, "80 01 04 05 02 02 00 00 00 00"},
      {"falling then rising",
       {7, 5, 3, 1, 2, 3, 4, 5},
       "80 01 04 08 0e 03 02 00 00 00 c0 3f 00 00 00 00 00 00"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendDeltaBinaryPacked(out, c.values);
    EXPECT_EQ(hex(out), c.want) << c.name;
  }
}

TEST(EncodingTest, PlainForms) {
  std::string out;
  AppendPlainInt64(out, -2);
  AppendPlainText(out, "ab");
  std::vector<uint8_t> bools = {1, 0, 1, 1, 0, 0, 0, 0, 1};
  AppendPlainBooleans(out, bools);
  EXPECT_EQ(hex(out), "fe ff ff ff ff ff ff ff 02 00 00 00 61 62 0d 01");
}

TEST(ThriftTest, CompactFieldsAndNesting) {
  std::string out;
  ThriftWriter t(out);
  t.I32(1, 5);
  t.Binary(2, "ab");
  t.BeginStruct(3);
  t.I64(1, -1);
  t.Bool(2, true);
  // The outer field id 3 must come back here, since the next headers are measured from it: 20 is
  // 17 further on and takes the long form, 21 is 1 further on and takes the short 19.
  t.EndStruct();
  t.I32(20, 1);  // a jump of more than 15 takes the long header
  // Fifteen is the smallest length that no longer fits the header's upper four bits: f there says
  // the length follows, as 0f.
  t.BeginList(21, ThriftType::kI32, 15);
  for (int i = 0; i < 15; ++i) t.ElementI32(0);
  t.Finish();
  EXPECT_EQ(
      hex(out),
      "15 0a 18 02 61 62 1c 16 01 11 00 05 28 02 19 f5 0f 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
}

}  // namespace
}  // namespace logs::engine::parquet::internal
