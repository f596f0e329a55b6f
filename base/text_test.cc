/*
 * Tests the text helpers with exact results for chosen inputs, then with a sweep that holds
 * ValidUTF8 against ToValidUTF8. The two share the decoder, but only ValidUTF8 skips ASCII in
 * blocks, so a slip in the block step shows up as a disagreement.
 */
#include "base/text.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Text, Quote) {
  EXPECT_EQ(Quote("SPELL_DAMAGE"), R"("SPELL_DAMAGE")");
  EXPECT_EQ(Quote("a\"b\\c\n"), R"("a\"b\\c\n")");
  // The expected text is a raw string, so its backslashes are characters of the output.
  EXPECT_EQ(Quote(std::string("\x01\x7f", 2)), R"("\x01\x7f")");
  EXPECT_EQ(Quote("K\xc3\xa4se \xff"), "\"K\xc3\xa4se \\xff\"");
}

TEST(Text, Helpers) {
  EXPECT_TRUE(ValidUTF8("K\xc3\xa4se"));
  EXPECT_FALSE(ValidUTF8("\xc3"));
  EXPECT_EQ(ToValidUTF8("K\xc3\xa4se"), "K\xc3\xa4se");
  EXPECT_EQ(ToValidUTF8("a\xff\xc3"), "a\xef\xbf\xbd\xef\xbf\xbd");
  // The surrogate fails at its first byte, then the two continuation bytes left over fail one by
  // one, hence three replacements.
  EXPECT_EQ(ToValidUTF8("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
  // F4 90 80 80 would be U+110000, one past the last code point.
  EXPECT_TRUE(ValidUTF8(ToValidUTF8("x\xf4\x90\x80\x80\xc0\xafy")));
  EXPECT_EQ(CutUTF8("K\xc3\xa4se", 2), "K");
  EXPECT_EQ(CutUTF8("K\xc3\xa4se", 3), "K\xc3\xa4");
  EXPECT_EQ(CutUTF8("abc", 5), "abc");
  EXPECT_EQ(TrimSpace("  a b \r\n"), "a b");
  EXPECT_EQ(FormatList(std::vector<int>{12, 15, 17}), "[12 15 17]");
  EXPECT_EQ(FormatList(std::vector<int>{}), "[]");
}

TEST(Text, ValidUTF8MatchesByteByByteCheck) {
  // Each piece at every place of ASCII texts around the eight-byte steps of the ASCII scan; the text is
  // valid exactly when replacing the invalid bytes leaves it as it is.
  const std::vector<std::string> pieces = {
      "\xc3\xa4", "\xe2\x80\xa8", "\xf0\x9f\x98\x80", "\xff", "\xc3", "\xed\xa0\x80", "\xe0\x80\xaf",
      "\xf4\x90\x80\x80", "\x80", "\xc3\xa4\xc3", std::string(1, '\0'),
  };
  // Lengths up to 20 give the scan zero, one or two full blocks, with and without a remainder.
  for (size_t len = 0; len <= 20; ++len) {
    const std::string plain(len, 'a');
    EXPECT_TRUE(ValidUTF8(plain)) << len;
    for (const std::string& piece : pieces) {
      for (size_t at = 0; at <= len; ++at) {
        const std::string text = plain.substr(0, at) + piece + plain.substr(at);
        EXPECT_EQ(ValidUTF8(text), ToValidUTF8(text) == text) << testing::PrintToString(text);
      }
    }
  }
}

}  // namespace
}  // namespace base
