#include "logs/engine/parquet/encoding.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logs/engine/parquet/thrift.h"

namespace logs::engine::parquet::internal {
namespace {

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
  std::vector<uint64_t> values = {0, 1, 2, 3, 4, 5, 6, 7};
  AppendBitPacked(out, values, 3);
  EXPECT_EQ(hex(out), "88 c6 fa");

  out.clear();
  std::vector<uint64_t> wide = {~uint64_t{0}, 1};
  AppendBitPacked(out, wide, 64);
  EXPECT_EQ(hex(out), "ff ff ff ff ff ff ff ff 01 00 00 00 00 00 00 00");
}

TEST(EncodingTest, RleHybridRuns) {
  struct Case {
    const char* name;
    std::vector<uint32_t> values;
    int width;
    const char* want;
  };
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

TEST(EncodingTest, DeltaBinaryPacked) {
  struct Case {
    const char* name;
    std::vector<int64_t> values;
    const char* want;
  };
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
  t.EndStruct();
  t.I32(20, 1);  // a jump of more than 15 takes the long header
  t.BeginList(21, ThriftType::kI32, 15);
  for (int i = 0; i < 15; ++i) t.ElementI32(0);
  t.Finish();
  EXPECT_EQ(
      hex(out),
      "15 0a 18 02 61 62 1c 16 01 11 00 05 28 02 19 f5 0f 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
}

}  // namespace
}  // namespace logs::engine::parquet::internal
