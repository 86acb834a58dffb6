#pragma once
// The rule a zone file states, in its footer, for every instant after its last transition: a
// POSIX TZ string such as "CET-1CEST,M3.5.0,M10.5.0/3" with the extensions of RFC 8536 §3.3
// (transition times from -167 to 167 hours). The zone files list transitions only up to 2037;
// without this rule daylight saving time would end there.
#include <cstdint>
#include <optional>
#include <string_view>

namespace ostrel::core {

struct PosixTzRule {
  // A day of the year on which a transition happens, in one of the three POSIX forms.
  struct Day {
    enum class Form : std::uint8_t {
      JulianNoLeap,  // Jn: 1 to 365, February 29 never counted
      ZeroBased,     // n: 0 to 365, February 29 counted in leap years
      MonthWeekDay,  // Mm.w.d: weekday d (0 Sunday) of week w (5: the last) of month m
    };
    Form form = Form::MonthWeekDay;
    int number = 0;  // JulianNoLeap, ZeroBased
    int month = 0, week = 0, weekday = 0;
  };
  struct Daylight {
    std::int32_t offset;             // seconds east of UTC while in effect
    Day start, end;                  // start: into daylight time, end: back to standard time
    std::int32_t start_time = 7200;  // local seconds after midnight, in the time in force before
    std::int32_t end_time = 7200;
  };

  std::int32_t standard_offset = 0;  // seconds east of UTC
  std::optional<Daylight> daylight;

  // Nothing for text that is not a TZ string.
  static std::optional<PosixTzRule> parse(std::string_view text);

  // The offset from UTC, in seconds east, in force at `unix_seconds`. A daylight period may run
  // across the turn of the year (southern zones; Europe/Dublin, whose standard time is its
  // summer time) or the whole year.
  std::int64_t offset_at(std::int64_t unix_seconds) const;
};

}  // namespace ostrel::core
