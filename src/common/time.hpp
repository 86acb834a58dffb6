#pragma once
// UTC instants with nanosecond precision over a calendar range of about 262,000 years either
// side of year 0, wider than a 64-bit count of nanoseconds could hold.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace ostrel::common {

struct TimeError {
  enum class Kind { Syntax, OutOfRange };
  Kind kind;
  std::string detail;
  std::string display() const;
};

struct Instant {
  std::int64_t seconds = 0;  // since 1970-01-01T00:00:00Z, rounded towards negative infinity
  std::uint32_t nanos = 0;   // 0 ..= 999'999'999

  static Instant now();
  // Empty when the second's day falls outside the supported calendar range.
  static std::optional<Instant> from_unix_seconds(std::int64_t seconds);
  static bool in_range(std::int64_t seconds);

  // Saturating at the calendar range is not needed by callers; adding past it is a bug.
  Instant plus_seconds(std::int64_t s) const { return Instant{seconds + s, nanos}; }

  friend auto operator<=>(const Instant&, const Instant&) = default;
};

// Whole seconds from `from` to `to`, truncated toward zero, so a `to` before `from` gives a
// negative count. Both instants lie within the calendar range, so the difference fits.
constexpr std::int64_t whole_seconds_between(Instant from, Instant to) {
  std::int64_t secs = to.seconds - from.seconds;
  const std::int64_t nanos = static_cast<std::int64_t>(to.nanos) - static_cast<std::int64_t>(from.nanos);
  // Instant::seconds is floored, so a borrow from the fraction has to be undone in the direction
  // that keeps the result truncated rather than floored.
  if (secs > 0 && nanos < 0) --secs;
  if (secs < 0 && nanos > 0) ++secs;
  return secs;
}

// a / b rounded towards negative infinity: the day of a second before the epoch is the day before.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Days since 1970-01-01 of a proleptic Gregorian date; exact for any year that fits, unlike
// time_t based conversions that stop at the platform's limits.
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = floor_div(y, 400);
  const auto yoe = static_cast<unsigned>(y - era * 400);                      // [0, 399]
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;        // [0, 365]
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;                  // [0, 146096]
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

constexpr CivilDate civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const auto doe = static_cast<unsigned>(z - era * 146097);                    // [0, 146096]
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
  const unsigned mp = (5 * doy + 2) / 153;                                     // [0, 11]
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

// RFC 3339 in UTC with "Z"; the fraction is omitted when zero, else 3, 6 or 9 digits,
// the fewest that hold it exactly.
std::string format_rfc3339(Instant t);
// Any RFC 3339 instant ("Z", "z" or a numeric offset; "T", "t" or a space), converted to UTC.
Result<Instant, TimeError> parse_rfc3339(std::string_view text);

}  // namespace ostrel::common
