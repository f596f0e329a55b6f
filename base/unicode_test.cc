/*
 * Tests case mapping and folding on accented Latin, Greek and invalid input.
 */
#include "base/unicode.h"

#include <gtest/gtest.h>

namespace base::unicode {
namespace {

TEST(Unicode, LowerAndFold) {
  EXPECT_EQ(ToLower("Jàina ÀÉÎ Mary"), "jàina àéî mary");
  EXPECT_EQ(ToUpper("jàina"), "JÀINA");
  // FF cannot occur in UTF-8, so it alone is replaced and the letters around it stay.
  EXPECT_EQ(ToLower("a\xffz"), "a\xEF\xBF\xBDz");
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"Jàina", "JÀINA", true},
      {"K", "\xE2\x84\xAA", true},  // Kelvin sign
      {"σ", "ς", true},
      {"Σ", "ς", true},
      {"straße", "STRASSE", false},  // simple folding only
      {"abc", "abcd", false},
      {"", "", true},
      {"Ölaf", "ölaf", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
    // Holds FoldKey to the same answer as EqualFold, so that keys can stand in for the comparison.
    EXPECT_EQ(FoldKey(c.a) == FoldKey(c.b), c.equal) << c.a << " / " << c.b;
  }
}

}  // namespace
}  // namespace base::unicode
