#include <gtest/gtest.h>

#include "logs/engine/layout/layout.h"

namespace logs::engine::layout {
namespace {

base::Time T(std::string_view rfc3339) {
  auto t = base::Time::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t ? *t : base::Time();
}

struct Case {
  std::string stamp;
  std::string previous;  // RFC 3339; empty: the zero time
  std::string want;      // RFC 3339 of the result, or the error text
  bool rolled = false;
};

void Check(const Layout& lay, const Case& c) {
  auto got = lay.ParseStamp(c.stamp, c.previous.empty() ? base::Time() : T(c.previous));
  if (c.want.starts_with("layout: ")) {
    ASSERT_FALSE(got) << c.stamp << " gave " << got->Time.RFC3339();
    EXPECT_EQ(got.error().message(), c.want) << c.stamp;
    return;
  }
  ASSERT_TRUE(got) << c.stamp << ": " << got.error().message();
  EXPECT_EQ(got->Time.RFC3339(), c.want) << c.stamp;
  EXPECT_EQ(got->Time, T(c.want)) << c.stamp;
  EXPECT_EQ(got->RolledOver, c.rolled) << c.stamp;
}

TEST(ParseStamp, WithYearAndZone) {
  const Layout lay = RetailV22();
  const Case cases[] = {
      {"4/21/2024 21:15:47.1234-4", "", "2024-04-21T21:15:47.1234-04:00"},
      {"4/21/2024 21:15:47.1234+5:30", "", "2024-04-21T21:15:47.1234+05:30"},
      {"  4/21/2024 21:15:47  ", "", "2024-04-21T21:15:47Z"},
      {"4/21/2024 21:15:47.", "", "2024-04-21T21:15:47Z"},
      {"4/21/2024 21:15:47.1234567891", "", "2024-04-21T21:15:47.123456789Z"},
      {"4/21/2024 21:15:47.123", "", "2024-04-21T21:15:47.123Z"},
      {"04/09/2024 -1:15:47", "", "2024-04-08T23:15:47Z"},  // a leading sign is no zone
      {"4/21/2024 0:0:0+23:59", "", "2024-04-21T00:00:00+23:59"},
      {"4/21/2024 0:0:0-23:59", "", "2024-04-21T00:00:00-23:59"},
      {"+4/21/2024 21:15:47", "", "2024-04-21T21:15:47Z"},
      // Out-of-range parts carry over as calendar arithmetic does.
      {"13/1/2024 00:00:00", "", "2025-01-01T00:00:00Z"},
      {"10/32/2024 00:00:00", "", "2024-11-01T00:00:00Z"},
      {"2/29/2023 00:00:00", "", "2023-03-01T00:00:00Z"},
      {"4/21/2024 24:00:00", "", "2024-04-22T00:00:00Z"},
      {"0/0/2024 00:00:61", "", "2023-11-30T00:01:01Z"},
      // A stamp with a year never rolls over.
      {"1/1/2020 00:00:00", "2024-12-31T00:00:00Z", "2020-01-01T00:00:00Z"},
      // The edges of what 64 bits of nanoseconds hold.
      {"4/11/2262 23:47:16.854775807", "", "2262-04-11T23:47:16.854775807Z"},
      {"9/21/1677 00:12:43.145224192", "", "1677-09-21T00:12:43.145224192Z"},
  };
  for (const Case& c : cases) Check(lay, c);
  auto zoned = lay.ParseStamp("4/21/2024 21:15:47.1234-4", base::Time());
  ASSERT_TRUE(zoned);
  EXPECT_EQ(zoned->Time.UTC().RFC3339(), "2024-04-22T01:15:47.1234Z");
  EXPECT_EQ(zoned->Time.Offset(), -4 * 3600);
  EXPECT_EQ(lay.ParseStamp("4/21/2024 21:15:47+5:30", base::Time())->Time.Offset(), 330 * 60);
}

TEST(ParseStamp, WithoutYear) {
  const Layout lay = RetailV16();
  const Case cases[] = {
      {"1/1 00:00:01", "2024-12-31T23:59:59Z", "2025-01-01T00:00:01Z", true},
      {"12/30 23:00:00", "2024-12-31T23:59:59Z", "2024-12-30T23:00:00Z"},
      // A log that starts just after New Year looks back instead of a year ahead.
      {"12/31 23:59:00", "2025-01-01T00:00:00Z", "2024-12-31T23:59:00Z"},
      {"6/29 12:00:00", "2025-01-01T00:00:00Z", "2025-06-29T12:00:00Z"},
      {"7/1 12:00:00", "2025-01-01T00:00:00Z", "2024-07-01T12:00:00Z"},
      {"4/21 21:15:47.123", "2024-04-21T21:00:00Z", "2024-04-21T21:15:47.123Z"},
      // The year comes from the previous time in its own offset.
      {"12/31 23:45:00", "2024-12-31T23:30:00-05:00", "2024-12-31T23:45:00Z"},
      // 29 February takes the leap year within half a year of the previous time, or is an error.
      {"2/29 1:00:00", "2023-12-01T00:00:00Z", "2024-02-29T01:00:00Z", true},
      {"2/29 1:00:00", "2024-06-01T00:00:00Z", "2024-02-29T01:00:00Z"},
      {"2/29 1:00:00", "2023-02-28T00:00:00Z",
       "layout: timestamp \"2/29 1:00:00\" names 29 February and no leap year is near the previous line"},
      {"2/29 10:00:00", "2024-12-01T00:00:00Z",
       "layout: timestamp \"2/29 10:00:00\" names 29 February and no leap year is near the previous line"},
      // Parts that carry into another year are placed by the date they name, not by the carry.
      {"0/1 00:00:00", "2024-12-31T00:00:00Z", "2024-12-01T00:00:00Z"},
      {"100/1 00:00:00", "2024-03-01T00:00:00Z", "2024-04-01T00:00:00Z"},
      {"12/31 24:00:00", "2024-12-31T23:00:00Z", "2025-01-01T00:00:00Z", true},
      {"4/21 21:15:47", "", "layout: timestamp \"4/21 21:15:47\" has no year and no previous line to take one from"},
      {"4/21/2024 21:15:47", "2024-04-21T21:00:00Z", "layout: timestamp date \"4/21/2024\" does not match the row"},
      {"4/21 21:15:47-4", "2024-04-21T21:00:00Z", "layout: second in \"21:15:47-4\": parsing \"47-4\": invalid syntax"},
      // Moving by a year must stay inside the range too.
      {"1/-200 00:00:00", "2262-04-10T00:00:00Z", "layout: timestamp \"1/-200 00:00:00\" is out of range"},
  };
  for (const Case& c : cases) Check(lay, c);
  const Case v22_no_year{"4/21 21:15:47", "", "layout: timestamp date \"4/21\" does not match the row"};
  Check(RetailV22(), v22_no_year);
}

// Reading a stamp again against the time it gave yields that time with no roll-over: the decoder reuses
// the last stamp's time on that ground, so a reused time must be what parsing gives.
TEST(ParseStamp, ReadingAgainAgainstItsOwnTimeIsStable) {
  const Layout lay = RetailV16();
  const char* stamps[] = {"2/29 1:0:0", "0/1 0:0:0",   "100/1 0:0:0",  "12/31 24:00:00", "1/1 -1:0:0",
                          "13/0 0:0:0", "1/366 0:0:0", "10/32 0:0:0",  "1/1 0:0:99999", "-5/40 30:0:0",
                          "2/28 48:0:0", "3/1 -24:0:0", "12/32 0:0:0"};
  const char* previous[] = {"2023-01-15T00:00:00Z", "2023-12-31T23:00:00Z", "2024-02-28T00:00:00Z",
                            "2024-06-30T00:00:00Z", "2024-12-31T23:59:59Z", "2025-07-01T00:00:00Z",
                            "2100-01-01T00:00:00Z"};
  for (const char* stamp : stamps) {
    for (const char* prev : previous) {
      auto first = lay.ParseStamp(stamp, T(prev));
      if (!first) continue;
      auto again = lay.ParseStamp(stamp, first->Time);
      ASSERT_TRUE(again) << stamp << " after " << prev << ": " << again.error().message();
      EXPECT_EQ(again->Time, first->Time) << stamp << " after " << prev;
      EXPECT_EQ(again->Time.Offset(), first->Time.Offset()) << stamp << " after " << prev;
      EXPECT_FALSE(again->RolledOver) << stamp << " after " << prev;
    }
  }
}

TEST(ParseStamp, Errors) {
  const Layout lay = RetailV22();
  const Case cases[] = {
      {"", "", "layout: empty timestamp"},
      {" \t ", "", "layout: empty timestamp"},
      {"4/21/2024", "", "layout: timestamp \"4/21/2024\" has no date and time"},
      {"4/21/2024/1 1:2:3", "", "layout: timestamp date \"4/21/2024/1\" does not match the row"},
      {"x/21/2024 1:2:3", "", "layout: month in \"x/21/2024\": parsing \"x\": invalid syntax"},
      {"4//2024 1:2:3", "", "layout: day in \"4//2024\": parsing \"\": invalid syntax"},
      {"4/21/20x4 1:2:3", "", "layout: year in \"4/21/20x4\": parsing \"20x4\": invalid syntax"},
      {"4/21/2024 21:15", "", "layout: timestamp clock \"21:15\" is not h:m:s"},
      {"4/21/2024 1:2:3:4", "", "layout: timestamp clock \"1:2:3:4\" is not h:m:s"},
      {"4/21/2024 a:2:3", "", "layout: hour in \"a:2:3\": parsing \"a\": invalid syntax"},
      {"4/21/2024 1:b:3", "", "layout: minute in \"1:b:3\": parsing \"b\": invalid syntax"},
      {"4/21/2024 1:2:c", "", "layout: second in \"1:2:c\": parsing \"c\": invalid syntax"},
      {"4/21/2024 1:2:3.4x", "", "layout: fraction in \"1:2:3.4x\": parsing \"4x0000000\": invalid syntax"},
      {"4/21/2024 1:2:3-x", "", "layout: zone hours in \"-x\": parsing \"x\": invalid syntax"},
      {"4/21/2024 1:2:3+5:y", "", "layout: zone minutes in \"+5:y\": parsing \"y\": invalid syntax"},
      // Overflow, in the parts and in the instant: a parse error, never a wrapped value.
      {"4/21/99999999999999999999 1:2:3", "",
       "layout: year in \"4/21/99999999999999999999\": parsing \"99999999999999999999\": value out of range"},
      {"4/21/2263 00:00:00", "", "layout: timestamp \"4/21/2263 00:00:00\" is out of range"},
      {"1/1/1600 00:00:00", "", "layout: timestamp \"1/1/1600 00:00:00\" is out of range"},
      {"4/11/2262 23:47:16.854775808", "", "layout: timestamp \"4/11/2262 23:47:16.854775808\" is out of range"},
      {"9223372036854775807/1/2024 0:0:0", "",
       "layout: timestamp \"9223372036854775807/1/2024 0:0:0\" is out of range"},
      {"-9223372036854775808/-9223372036854775808/-9223372036854775808 -9223372036854775808:0:0", "",
       "layout: timestamp \"-9223372036854775808/-9223372036854775808/-9223372036854775808 "
       "-9223372036854775808:0:0\" is out of range"},
      {"1/1/2024 9223372036854775807:9223372036854775807:9223372036854775807", "",
       "layout: timestamp \"1/1/2024 9223372036854775807:9223372036854775807:9223372036854775807\" is out of range"},
      {"1/1/2024 0:0:0+153722867280912930", "", "layout: zone offset \"+153722867280912930\" is out of range"},
      {"1/1/2024 0:0:0+9999999", "", "layout: zone offset \"+9999999\" is out of range"},
      {"1/1/2024 0:0:0-2:-9223372036854775808", "", "layout: zone offset \"-2:-9223372036854775808\" is out of range"},
      // Offsets of a day or more cannot be written back as a zone, so they are refused.
      {"1/1/2024 0:0:0+24", "", "layout: zone offset \"+24\" is out of range"},
      {"1/1/2024 0:0:0-23:60", "", "layout: zone offset \"-23:60\" is out of range"},
      {"1/1/2024 0:0:0+0:1440", "", "layout: zone offset \"+0:1440\" is out of range"},
  };
  for (const Case& c : cases) Check(lay, c);
}

}  // namespace
}  // namespace logs::engine::layout
