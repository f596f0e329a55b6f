// A point in time with the UTC offset it was stamped in, and the "zero time".
//
// The zero time (0001-01-01T00:00:00Z, the default value) stands for "no time"; it sorts before every
// other time. Any other time is an instant held as a signed 64-bit count of nanoseconds since
// 1970-01-01T00:00:00Z, so it lies between the years 1677 and 2262, plus the offset (seconds east of UTC)
// that its text is written in. Comparisons look at the instant only.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

using Duration = std::chrono::nanoseconds;

inline constexpr Duration kNanosecond = Duration(1);
inline constexpr Duration kMillisecond = std::chrono::milliseconds(1);
inline constexpr Duration kSecond = std::chrono::seconds(1);
inline constexpr Duration kMinute = std::chrono::minutes(1);
inline constexpr Duration kHour = std::chrono::hours(1);

class Time {
 public:
  // Calendar parts of a time in its own offset.
  struct Civil {
    int64_t year = 1;
    int month = 1;   // 1..12
    int day = 1;     // 1..31
    int hour = 0;
    int minute = 0;
    int second = 0;
    int32_t nanosecond = 0;
  };

  constexpr Time() = default;  // the zero time

  // Nanoseconds since 1970 UTC, written in `offset_seconds`.
  static constexpr Time FromUnixNanos(int64_t ns, int32_t offset_seconds = 0) {
    Time t;
    t.set_ = true;
    t.ns_ = ns;
    t.offset_ = offset_seconds;
    return t;
  }

  // The time that the calendar parts name in the given offset. Out-of-range months, days, hours,
  // minutes and seconds carry over (31 April is 1 May). Returns nullopt when the instant falls outside
  // the 64-bit nanosecond range, or when it would be exactly the zero time's calendar moment in UTC
  // but could not be represented.
  static std::optional<Time> FromCivil(const Civil& civil, int32_t offset_seconds);

  // Parses RFC 3339 text ("2024-05-01T20:15:31.5+02:00"); "0001-01-01T00:00:00Z" is the zero time.
  static Result<Time> ParseRFC3339(std::string_view text);

  constexpr bool IsZero() const { return !set_; }

  // Nanoseconds since 1970 UTC; 0 for the zero time.
  constexpr int64_t UnixNanos() const { return set_ ? ns_ : 0; }
  // Milliseconds since 1970 UTC, rounded down; for the zero time the (negative) value of year 1.
  int64_t UnixMilli() const;
  // Seconds east of UTC; 0 for the zero time.
  constexpr int32_t Offset() const { return set_ ? offset_ : 0; }

  // The same instant written in another offset (the zero time stays itself).
  constexpr Time In(int32_t offset_seconds) const {
    Time t = *this;
    if (set_) t.offset_ = offset_seconds;
    return t;
  }
  constexpr Time UTC() const { return In(0); }

  Civil ToCivil() const;

  // The time plus d, saturating at the ends of the nanosecond range. The zero time stays the zero time.
  Time Add(Duration d) const;
  // this - other, saturating; the zero time counts as year 1.
  Duration Sub(const Time& other) const;

  constexpr bool Before(const Time& o) const { return *this < o; }
  constexpr bool After(const Time& o) const { return *this > o; }

  // RFC 3339 with as many fraction digits as needed (none when whole), "Z" for a zero offset.
  std::string RFC3339() const;

  constexpr std::strong_ordering operator<=>(const Time& o) const {
    if (set_ != o.set_) return set_ ? std::strong_ordering::greater : std::strong_ordering::less;
    if (!set_) return std::strong_ordering::equal;
    return ns_ <=> o.ns_;
  }
  constexpr bool operator==(const Time& o) const { return (*this <=> o) == 0; }

 private:
  bool set_ = false;
  int32_t offset_ = 0;
  int64_t ns_ = 0;
};

// The current wall-clock time, written in the machine's local offset.
Time Now();

// Whole milliseconds of a duration, truncated toward zero.
constexpr int64_t Milliseconds(Duration d) { return d.count() / 1'000'000; }

}  // namespace base
