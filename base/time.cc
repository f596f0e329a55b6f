/*
 * Converts between calendar parts, RFC 3339 text and a count of nanoseconds since 1970.
 * ParseRFC3339 checks the text and hands its parts to FromCivil, which makes a day count and then
 * nanoseconds of them; RFC3339 goes the other way through ToCivil. Sums that could leave the
 * 64-bit range are formed in __int128 and are range-checked or clamped before they are narrowed.
 * The zero time has no count of its own, so the methods deal with an unset set_ before they use
 * ns_.
 */
#include "base/time.h"

#include <charconv>
#include <chrono>
#include <ctime>
#include <limits>

#include <fmt/format.h>

namespace base {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kSecondsPerDay = 86'400;
// Seconds from 0001-01-01T00:00:00Z to 1970-01-01T00:00:00Z.
constexpr int64_t kZeroToUnixSeconds = 62'135'596'800;

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12); exact for any int64 year we accept.
constexpr __int128 daysFromCivil(__int128 y, int m, int d) {
  // Years run from March here, so January and February belong to the year before and the leap day
  // comes last.
  y -= m <= 2;
  // Rounds down for negative years too, which keeps yoe within 0..399.
  const __int128 era = (y >= 0 ? y : y - 399) / 400;
  const __int128 yoe = y - era * 400;
  // Days since 1 March. For 1 April the month index is 1, and (153 * 1 + 2) / 5 + 1 - 1 = 31, the
  // length of March.
  const __int128 doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const __int128 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  return era * 146097 + doe - 719468;
}

struct Ymd {
  int64_t y;
  int m;
  int d;
};

// The inverse of daysFromCivil: it shifts the day count to 0000-03-01, then peels off era, year
// and month.
constexpr Ymd civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. The last term matters on the final day of an
  // era: doe 146096 gives 145999 / 365 = 399, where it would otherwise be 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // Undoes the March-based year for January and February.
  return {y + (m <= 2), m, d};
}

// Division rounded down instead of toward zero; b must not be 0. For example, -1 by 86400 gives
// -1, which places the second before 1970 in the day before.
constexpr int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

int64_t saturate(__int128 v) {
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// Nanoseconds since 1970 of a time, as a wide value (the zero time is year 1).
__int128 wideNanos(bool set, int64_t ns) {
  if (set) return ns;
  return -static_cast<__int128>(kZeroToUnixSeconds) * kNanosPerSecond;
}

// Reads exactly n digits at pos and writes *out only on success. Callers pass n of 2 or 4, so v
// cannot overflow.
bool parseDigits(std::string_view s, size_t pos, size_t n, int64_t* out) {
  if (pos + n > s.size()) return false;
  int64_t v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

std::optional<Time> Time::FromCivil(const Civil& c, int32_t offset_seconds) {
  // Carry months into years first, the rest is linear in days and seconds.
  __int128 year = c.year;
  __int128 month0 = static_cast<__int128>(c.month) - 1;
  // Rounds the carry down. Month 0 has month0 = -1, so the carry is -(12 / 12) = -1 and month0
  // becomes 11: December of the year before.
  year += month0 >= 0 ? month0 / 12 : -((-month0 + 11) / 12);
  month0 -= (month0 >= 0 ? month0 / 12 : -((-month0 + 11) / 12)) * 12;
  // A year this far out fails the nanosecond check below whatever the other parts add.
  if (year > 1'000'000'000 || year < -1'000'000'000) return std::nullopt;
  // Counts on from the first of the month, so a day past its end runs into the next: 29 February
  // 2023 becomes 1 March.
  const __int128 days = daysFromCivil(year, static_cast<int>(month0) + 1, 1) + (static_cast<__int128>(c.day) - 1);
  // The parts are local time, so the offset is taken away to reach UTC: 00:30 at 3600 is 23:30 the
  // day before.
  const __int128 seconds = days * kSecondsPerDay + static_cast<__int128>(c.hour) * 3600 +
                           static_cast<__int128>(c.minute) * 60 + c.second - offset_seconds;
  const __int128 ns = seconds * kNanosPerSecond + c.nanosecond;
  if (ns > std::numeric_limits<int64_t>::max() || ns < std::numeric_limits<int64_t>::min()) return std::nullopt;
  return FromUnixNanos(static_cast<int64_t>(ns), offset_seconds);
}

int64_t Time::UnixMilli() const {
  // Year 1 fits in 64 bits as milliseconds, though not as nanoseconds.
  if (!set_) return -kZeroToUnixSeconds * 1000;
  return floorDiv(ns_, 1'000'000);
}

Time::Civil Time::ToCivil() const {
  if (!set_) return Civil{};
  // Near either end of the int64 range, adding the offset can pass it, hence the wide type.
  const __int128 local = static_cast<__int128>(ns_) + static_cast<__int128>(offset_) * kNanosPerSecond;
  // Rounds down so that nanos stays within 0..999999999 before 1970 as well: -100000000 gives
  // second -1 and 900000000 nanoseconds.
  const __int128 secs128 = local >= 0 ? local / kNanosPerSecond : -((-local + kNanosPerSecond - 1) / kNanosPerSecond);
  const int64_t secs = static_cast<int64_t>(secs128);
  const int32_t nanos = static_cast<int32_t>(local - secs128 * kNanosPerSecond);
  const int64_t days = floorDiv(secs, kSecondsPerDay);
  const int64_t rem = secs - days * kSecondsPerDay;
  const Ymd ymd = civilFromDays(days);
  Civil c;
  c.year = ymd.y;
  c.month = ymd.m;
  c.day = ymd.d;
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem / 60 % 60);
  c.second = static_cast<int>(rem % 60);
  c.nanosecond = nanos;
  return c;
}

Time Time::Add(Duration d) const {
  if (!set_) return *this;
  Time t = *this;
  t.ns_ = saturate(static_cast<__int128>(ns_) + d.count());
  return t;
}

Duration Time::Sub(const Time& other) const {
  // The zero time lies about 6.2e19 ns before 1970, beyond int64, so a set time minus the zero
  // time always clamps to the maximum.
  return Duration(saturate(wideNanos(set_, ns_) - wideNanos(other.set_, other.ns_)));
}

std::string Time::RFC3339() const {
  const Civil c = ToCivil();
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute,
                                c.second);
  if (c.nanosecond != 0) {
    char frac[10];
    // Writes nine digits and no terminator, so n carries the length. Since the value is not 0,
    // trimming leaves at least one digit: 123000000 becomes ".123".
    fmt::format_to_n(frac, sizeof frac, "{:09}", c.nanosecond);
    size_t n = 9;
    while (n > 0 && frac[n - 1] == '0') --n;
    out.push_back('.');
    out.append(frac, n);
  }
  const int32_t off = Offset();
  if (off == 0) {
    out.push_back('Z');
  } else {
    const int32_t a = off < 0 ? -off : off;
    out += fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', a / 3600, a / 60 % 60);
  }
  return out;
}

Result<Time> Time::ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Fail("parsing time {:?} as RFC 3339: bad format", std::string(s)); };
  int64_t year, month, day, hour, minute, second;
  // The length test must come first, as the fixed positions after it are read without further
  // checks. The shortest accepted form has 20 characters and ends in "Z".
  if (s.size() < 20 || !parseDigits(s, 0, 4, &year) || s[4] != '-' || !parseDigits(s, 5, 2, &month) ||
      s[7] != '-' || !parseDigits(s, 8, 2, &day) || s[10] != 'T' || !parseDigits(s, 11, 2, &hour) ||
      s[13] != ':' || !parseDigits(s, 14, 2, &minute) || s[16] != ':' || !parseDigits(s, 17, 2, &second)) {
    return bad();
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are accepted but dropped, which truncates to whole nanoseconds and
      // keeps nanos from overflowing.
      if (digits < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return bad();
    // Scales a short fraction up to nanoseconds: ".5" has one digit, so 5 is multiplied by ten
    // eight times to 500000000.
    for (size_t i = digits; i < 9; ++i) nanos *= 10;
  }
  int64_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int64_t oh, om;
    if (!parseDigits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !parseDigits(s, pos + 4, 2, &om) || oh > 23 || om > 59) {
      return bad();
    }
    // "-05:00" gives (5 * 3600 + 0) * -1 = -18000.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is tested before it indexes kDays. February passes with 29 here; the year is looked
  // at further down.
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] || hour > 23 || minute > 59 || second > 59) {
    return Fail("parsing time {:?}: value out of range", std::string(s));
  }
  // Has to come before FromCivil, which would refuse year 1 as out of range.
  if (year == 1 && month == 1 && day == 1 && hour == 0 && minute == 0 && second == 0 && nanos == 0 &&
      offset == 0) {
    return Time();
  }
  Civil c{year, static_cast<int>(month), static_cast<int>(day), static_cast<int>(hour), static_cast<int>(minute),
          static_cast<int>(second), static_cast<int32_t>(nanos)};
  // Must be caught here, because FromCivil would carry the day over to 1 March without an error.
  const bool leapless_feb29 = month == 2 && day == 29 && !((year % 4 == 0 && year % 100 != 0) || year % 400 == 0);
  if (leapless_feb29) return Fail("parsing time {:?}: day out of range", std::string(s));
  auto t = FromCivil(c, static_cast<int32_t>(offset));
  if (!t) return Fail("parsing time {:?}: outside the supported range", std::string(s));
  return *t;
}

Time Now() {
  const auto now = std::chrono::system_clock::now();
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const time_t secs = static_cast<time_t>(ns / 1'000'000'000);
  struct tm local {};
  int32_t offset = 0;
  // If the local time cannot be worked out, the offset stays 0 and the time is written in UTC.
  if (localtime_r(&secs, &local) != nullptr) offset = static_cast<int32_t>(local.tm_gmtoff);
  return Time::FromUnixNanos(ns, offset);
}

}  // namespace base
