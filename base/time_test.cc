/*
 * Pins down the edges of the time type: the zero time, text that survives parsing and printing,
 * text that is refused, carried calendar parts and arithmetic at the ends of int64. The calendar
 * helpers are reached only through the public methods. Results that are read afterwards are first
 * checked with ASSERT_TRUE, which ends the test instead of reading an empty result.
 */
#include "base/time.h"

#include <limits>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Time, ZeroTime) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.RFC3339(), "0001-01-01T00:00:00Z");
  // Holds because set_ is compared before ns_; by count alone the zero time's 0 would sort after
  // this minimum.
  EXPECT_LT(zero, Time::FromUnixNanos(std::numeric_limits<int64_t>::min()));
  EXPECT_EQ(zero.UnixNanos(), 0);
  auto parsed = Time::ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(parsed->IsZero());
  // A real time minus the zero time saturates rather than overflowing.
  EXPECT_EQ(Time::FromUnixNanos(0).Sub(zero), Duration::max());
}

TEST(Time, RFC3339RoundTrip) {
  // The text is both input and expected output, so each case is in the form RFC3339 writes: no
  // trailing zeros in the fraction, and "Z" for offset 0.
  struct Case {
    const char* text;
    int64_t unix_nanos;
    int32_t offset;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0},
      {"2024-08-03T21:15:31.123Z", 1722719731123000000, 0},
      {"2024-08-03T23:15:31.5+02:00", 1722719731500000000, 7200},
      {"2024-12-31T19:00:00.000000001-05:00", 1735689600000000001, -18000},
      {"1969-12-31T23:59:59.9Z", -100000000, 0},
      {"2262-04-11T23:47:16.854775807Z", std::numeric_limits<int64_t>::max(), 0},
  };
  for (const auto& c : cases) {
    auto t = Time::ParseRFC3339(c.text);
    ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error().message();
    EXPECT_EQ(t->UnixNanos(), c.unix_nanos) << c.text;
    EXPECT_EQ(t->Offset(), c.offset) << c.text;
    EXPECT_EQ(t->RFC3339(), c.text);
  }
}

TEST(Time, ParseRejects) {
  // Covers missing parts, a space for "T", month 13, 29 February in a common year, no offset, a
  // point without digits, one nanosecond past the int64 maximum, and trailing text.
  for (const char* bad : {"", "2024-08-03", "2024-08-03 21:15:31Z", "2024-13-01T00:00:00Z",
                          "2023-02-29T00:00:00Z", "2024-08-03T21:15:31", "2024-08-03T21:15:31.Z",
                          "2262-04-11T23:47:16.854775808Z", "2024-08-03T21:15:31Zjunk"}) {
    EXPECT_FALSE(Time::ParseRFC3339(bad).has_value()) << bad;
  }
}

TEST(Time, CivilCarriesAndChecksRange) {
  auto t = Time::FromCivil({2023, 2, 29, 12, 0, 0, 0}, 0);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->RFC3339(), "2023-03-01T12:00:00Z");
  auto local = Time::FromCivil({2024, 1, 1, 0, 30, 0, 0}, 3600);
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(local->UTC().RFC3339(), "2023-12-31T23:30:00Z");
  // The local year is still 2024 although the same instant in UTC falls in 2023.
  EXPECT_EQ(local->ToCivil().year, 2024);
  EXPECT_FALSE(Time::FromCivil({2263, 1, 1, 0, 0, 0, 0}, 0).has_value());
  EXPECT_FALSE(Time::FromCivil({1677, 1, 1, 0, 0, 0, 0}, 0).has_value());
  // The largest year checks that the range test itself does not overflow.
  EXPECT_FALSE(Time::FromCivil({std::numeric_limits<int64_t>::max(), 1, 1, 0, 0, 0, 0}, 0).has_value());
}

TEST(Time, ArithmeticSaturates) {
  Time t = Time::FromUnixNanos(std::numeric_limits<int64_t>::max() - 5);
  // Only 5 ns are left before the maximum, so adding a second clamps.
  EXPECT_EQ(t.Add(kSecond).UnixNanos(), std::numeric_limits<int64_t>::max());
  Time a = Time::FromUnixNanos(1'500'000'000);
  // The offset of 3600 must not affect Sub, which works on instants.
  Time b = Time::FromUnixNanos(500'000'000, 3600);
  EXPECT_EQ(a.Sub(b), kSecond);
  EXPECT_EQ(Milliseconds(b.Sub(a)), -1000);
  // One nanosecond before 1970 rounds down to -1, where truncation would give 0.
  EXPECT_EQ(Time::FromUnixNanos(-1).UnixMilli(), -1);
}

}  // namespace
}  // namespace base
