// Timestamps: "4/21/2024 21:15:47.1234-4" (retail-v22) or "4/21 21:15:47.123" (no year, no zone).
#include <limits>

#include "base/text.h"
#include "logs/engine/layout/layout.h"
#include "logs/engine/layout/layout_internal.h"

namespace logs::engine::layout {
namespace {

using Wide = __int128;  // wide enough that no sum or product of parsed 64-bit parts below can overflow

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kSecondsPerDay = 86'400;
constexpr base::Duration kHalfYear = std::chrono::hours(24 * 180);

Wide floorDiv(Wide a, Wide b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 of a proleptic Gregorian date; the month is 1..12, the day any value.
Wide daysFromCivil(Wide y, Wide m, Wide d) {
  y -= m <= 2;
  const Wide era = floorDiv(y, 400);
  const Wide yoe = y - era * 400;
  const Wide doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const Wide doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Parts7 {
  int64_t year, month, day, hour, minute, second, nanos;
};

// The instant the parts name in the zone, carrying out-of-range parts over as calendar arithmetic does,
// or nullopt when it lies outside the 64-bit nanosecond range.
std::optional<base::Time> build(const Parts7& p, int32_t offset_seconds) {
  const Wide month0 = Wide(p.month) - 1;
  const Wide year = Wide(p.year) + floorDiv(month0, 12);
  const Wide month = month0 - floorDiv(month0, 12) * 12 + 1;
  // Years this far out cannot come back into range through the other parts' magnitudes.
  if (year < -(Wide(1) << 62) || year > (Wide(1) << 62)) return std::nullopt;
  const Wide days = daysFromCivil(year, month, 1) + Wide(p.day) - 1;
  const Wide seconds = days * 86400 + Wide(p.hour) * 3600 + Wide(p.minute) * 60 + Wide(p.second) - offset_seconds;
  const Wide nanos = seconds * kNanosPerSecond + p.nanos;
  if (nanos < std::numeric_limits<int64_t>::min() || nanos > std::numeric_limits<int64_t>::max()) {
    return std::nullopt;
  }
  return base::Time::FromUnixNanos(static_cast<int64_t>(nanos), offset_seconds);
}

// A stamp without a year, placed near the previous line's time. The answer depends only on the text and
// on which year the previous time falls in relative to it, so reading a stamp again against its own time
// gives that same time back (the decoder relies on this when it reuses the last stamp).
base::Result<Layout::Stamp> nearPrevious(const Parts7& parts, int32_t offset_seconds, base::Time previous,
                                         std::string_view text) {
  const int64_t previous_year = parts.year;
  auto out_of_range = [&] { return base::Fail("layout: timestamp {} is out of range", base::Quote(text)); };
  auto at = [&](int64_t year) {
    Parts7 p = parts;
    p.year = year;
    return build(p, offset_seconds);
  };
  // Parts out of their range carry into another year (month 0 or 13, 31 December 24:00). The year is
  // chosen for the date the parts name, so take the carry back out before looking near the previous time.
  auto t = at(previous_year);
  if (!t) return out_of_range();
  int64_t base_year = previous_year;
  if (const int64_t carry = t->ToCivil().year - previous_year; carry != 0) {
    if (__builtin_sub_overflow(previous_year, carry, &base_year)) return out_of_range();
    t = at(base_year);
    if (!t) return out_of_range();
  }
  const base::Time earliest = previous.Add(-kHalfYear), latest = previous.Add(kHalfYear);

  if (parts.month == 2 && parts.day == 29) {
    // 29 February exists only in leap years: take the one within half a year of the previous time.
    for (int64_t years : {0, 1, -1}) {
      const int64_t y = base_year + years;
      if (!(y % 4 == 0 && (y % 100 != 0 || y % 400 == 0))) continue;
      auto c = at(y);
      if (c && !c->Before(earliest) && !c->After(latest)) return Layout::Stamp{*c, years > 0};
    }
    return base::Fail("layout: timestamp {} names 29 February and no leap year is near the previous line",
                      base::Quote(text));
  }

  // Pick the year that puts the stamp within half a year of the previous time, so a log that runs over
  // New Year moves on and one that starts just after it looks back.
  int64_t years = 0;
  if (t->Before(earliest)) {
    years = 1;
  } else if (t->After(latest)) {
    years = -1;
  }
  if (years != 0) {
    t = at(base_year + years);
    if (!t) return out_of_range();
  }
  return Layout::Stamp{*t, years > 0};
}

base::Result<int64_t> zoneMinutes(std::string_view zone) {
  // zone starts with its sign.
  std::string_view rest = zone.substr(1);
  std::string_view hours_text = rest, minutes_text;
  bool has_minutes = false;
  if (size_t colon = rest.find(':'); colon != std::string_view::npos) {
    hours_text = rest.substr(0, colon);
    minutes_text = rest.substr(colon + 1);
    has_minutes = true;
  }
  auto hours = internal::ParseInt(hours_text);
  if (!hours) return base::Fail(base::Wrapf(hours.error(), "layout: zone hours in {}", base::Quote(zone)));
  int64_t minutes = 0;
  if (has_minutes) {
    auto m = internal::ParseInt(minutes_text);
    if (!m) return base::Fail(base::Wrapf(m.error(), "layout: zone minutes in {}", base::Quote(zone)));
    minutes = *m;
  }
  int64_t total;
  if (__builtin_mul_overflow(*hours, int64_t{60}, &total) || __builtin_add_overflow(total, minutes, &total) ||
      total == std::numeric_limits<int64_t>::min()) {
    return base::Fail("layout: zone offset {} is out of range", base::Quote(zone));
  }
  return zone[0] == '-' ? -total : total;
}

}  // namespace

base::Result<Layout::Stamp> Layout::ParseStamp(std::string_view stamp, base::Time previous) const {
  const std::string_view text = base::TrimSpace(stamp);
  if (text.empty()) return base::Fail("layout: empty timestamp");
  const size_t space = text.find(' ');
  if (space == std::string_view::npos) {
    return base::Fail("layout: timestamp {} has no date and time", base::Quote(text));
  }
  const std::string_view date = text.substr(0, space);
  std::string_view clock = text.substr(space + 1);

  int32_t offset_seconds = 0;
  if (StampZone) {
    if (size_t sign = clock.find_first_of("+-"); sign != std::string_view::npos && sign > 0) {
      auto minutes = zoneMinutes(clock.substr(sign));
      if (!minutes) return base::Fail(minutes.error());
      // Offsets are kept in seconds. Only offsets under a day either way can be written back as
      // "+hh:mm" and read again, so anything else is refused here rather than in a saved state.
      int64_t secs;
      if (__builtin_mul_overflow(*minutes, int64_t{60}, &secs) || secs <= -kSecondsPerDay ||
          secs >= kSecondsPerDay) {
        return base::Fail("layout: zone offset {} is out of range", base::Quote(clock.substr(sign)));
      }
      offset_seconds = static_cast<int32_t>(secs);
      clock = clock.substr(0, sign);
    }
  }

  std::string_view parts[3];
  size_t nparts = 0;
  {
    std::string_view rest = date;
    while (true) {
      size_t slash = rest.find('/');
      if (nparts < 3) parts[nparts] = rest.substr(0, slash);
      ++nparts;
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
  }
  if (nparts != (StampYear ? 3u : 2u)) {
    return base::Fail("layout: timestamp date {} does not match the row", base::Quote(date));
  }
  auto month = internal::ParseInt(parts[0]);
  if (!month) return base::Fail(base::Wrapf(month.error(), "layout: month in {}", base::Quote(date)));
  auto day = internal::ParseInt(parts[1]);
  if (!day) return base::Fail(base::Wrapf(day.error(), "layout: day in {}", base::Quote(date)));
  int64_t year;
  if (StampYear) {
    auto y = internal::ParseInt(parts[2]);
    if (!y) return base::Fail(base::Wrapf(y.error(), "layout: year in {}", base::Quote(date)));
    year = *y;
  } else {
    year = previous.IsZero() ? 1 : previous.ToCivil().year;
    if (year == 1) {
      return base::Fail("layout: timestamp {} has no year and no previous line to take one from",
                        base::Quote(text));
    }
  }

  // The clock: h:m:s with an optional fraction of up to nine digits.
  std::string_view cparts[3];
  size_t ncparts = 0;
  {
    std::string_view rest = clock;
    while (true) {
      size_t colon = rest.find(':');
      if (ncparts < 3) cparts[ncparts] = rest.substr(0, colon);
      ++ncparts;
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (ncparts != 3) return base::Fail("layout: timestamp clock {} is not h:m:s", base::Quote(clock));
  auto hour = internal::ParseInt(cparts[0]);
  if (!hour) return base::Fail(base::Wrapf(hour.error(), "layout: hour in {}", base::Quote(clock)));
  auto minute = internal::ParseInt(cparts[1]);
  if (!minute) return base::Fail(base::Wrapf(minute.error(), "layout: minute in {}", base::Quote(clock)));
  std::string_view sec_text = cparts[2], frac_text;
  if (size_t dot = sec_text.find('.'); dot != std::string_view::npos) {
    frac_text = sec_text.substr(dot + 1);
    sec_text = sec_text.substr(0, dot);
  }
  auto second = internal::ParseInt(sec_text);
  if (!second) return base::Fail(base::Wrapf(second.error(), "layout: second in {}", base::Quote(clock)));
  int64_t nanos = 0;
  if (!frac_text.empty()) {
    char digits[9];
    size_t n = std::min<size_t>(frac_text.size(), 9);
    std::copy_n(frac_text.data(), n, digits);
    std::fill(digits + n, digits + 9, '0');
    auto f = internal::ParseInt(std::string_view(digits, 9));
    if (!f) return base::Fail(base::Wrapf(f.error(), "layout: fraction in {}", base::Quote(clock)));
    nanos = *f;
  }

  const Parts7 named{year, *month, *day, *hour, *minute, *second, nanos};
  if (StampYear || previous.IsZero()) {
    auto t = build(named, offset_seconds);
    if (!t) return base::Fail("layout: timestamp {} is out of range", base::Quote(text));
    return Stamp{*t, false};
  }
  return nearPrevious(named, offset_seconds, previous, text);
}

}  // namespace logs::engine::layout
