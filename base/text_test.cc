#include "base/text.h"

#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Text, Quote) {
  EXPECT_EQ(Quote("SPELL_DAMAGE"), R"("SPELL_DAMAGE")");
  EXPECT_EQ(Quote("a\"b\\c\n"), R"("a\"b\\c\n")");
  EXPECT_EQ(Quote(std::string("\x01\x7f", 2)), R"("\x01\x7f")");
  EXPECT_EQ(Quote("K\xc3\xa4se \xff"), "\"K\xc3\xa4se \\xff\"");
}

TEST(Text, Helpers) {
  EXPECT_TRUE(ValidUTF8("K\xc3\xa4se"));
  EXPECT_FALSE(ValidUTF8("\xc3"));
  EXPECT_EQ(ToValidUTF8("K\xc3\xa4se"), "K\xc3\xa4se");
  EXPECT_EQ(ToValidUTF8("a\xff\xc3"), "a\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(ToValidUTF8("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_TRUE(ValidUTF8(ToValidUTF8("x\xf4\x90\x80\x80\xc0\xafy")));
  EXPECT_EQ(CutUTF8("K\xc3\xa4se", 2), "K");
  EXPECT_EQ(CutUTF8("K\xc3\xa4se", 3), "K\xc3\xa4");
  EXPECT_EQ(CutUTF8("abc", 5), "abc");
  EXPECT_EQ(TrimSpace("  a b \r\n"), "a b");
  EXPECT_EQ(FormatList(std::vector<int>{12, 15, 17}), "[12 15 17]");
  EXPECT_EQ(FormatList(std::vector<int>{}), "[]");
}

}  // namespace
}  // namespace base
