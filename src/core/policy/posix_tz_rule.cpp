#include "core/policy/posix_tz_rule.hpp"

#include <algorithm>
#include <array>

#include "common/time.hpp"

namespace ostrel::core {
namespace {

constexpr std::int64_t kDay = 86400;

std::int64_t year_of(std::int64_t unix_seconds) {
  return common::civil_from_days(common::floor_div(unix_seconds, kDay)).year;
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(std::int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Days since the epoch of the rule's day in year y.
std::int64_t day_in_year(const PosixTzRule::Day& d, std::int64_t y) {
  using Form = PosixTzRule::Day::Form;
  const std::int64_t jan1 = common::days_from_civil(y, 1, 1);
  switch (d.form) {
    case Form::JulianNoLeap:
      return jan1 + d.number - 1 + (is_leap(y) && d.number >= 60 ? 1 : 0);
    case Form::ZeroBased:
      return jan1 + d.number;
    case Form::MonthWeekDay:
      break;
  }
  const std::int64_t first = common::days_from_civil(y, static_cast<unsigned>(d.month), 1);
  const int first_weekday = static_cast<int>(((first % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
  int day = 1 + (d.weekday - first_weekday + 7) % 7 + 7 * (d.week - 1);
  while (day > days_in_month(y, d.month)) day -= 7;
  return first + day - 1;
}

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  bool done() const { return i_ == s_.size(); }
  char peek() const { return done() ? '\0' : s_[i_]; }
  bool take(char c) {
    if (peek() != c) return false;
    ++i_;
    return true;
  }

  // "EST", or "<+0330>" for names that are not letters.
  bool name() {
    if (take('<')) {
      const std::size_t close = s_.find('>', i_);
      if (close == std::string_view::npos || close == i_) return false;
      i_ = close + 1;
      return true;
    }
    const std::size_t start = i_;
    while (!done() && ((peek() >= 'A' && peek() <= 'Z') || (peek() >= 'a' && peek() <= 'z'))) ++i_;
    return i_ - start >= 3;
  }

  // [+-]h[h][h][:mm[:ss]] in seconds, hours up to max_hours.
  std::optional<std::int32_t> hms(int max_hours) {
    int sign = 1;
    if (take('-')) {
      sign = -1;
    } else {
      take('+');
    }
    auto number = [&](int max_digits) -> std::optional<int> {
      int v = 0, n = 0;
      while (n < max_digits && peek() >= '0' && peek() <= '9') {
        v = v * 10 + (s_[i_++] - '0');
        ++n;
      }
      if (n == 0) return std::nullopt;
      return v;
    };
    const auto h = number(3);
    if (!h || *h > max_hours) return std::nullopt;
    std::int32_t total = *h * 3600;
    if (take(':')) {
      const auto m = number(2);
      if (!m || *m > 59) return std::nullopt;
      total += *m * 60;
      if (take(':')) {
        const auto sec = number(2);
        if (!sec || *sec > 59) return std::nullopt;
        total += *sec;
      }
    }
    return sign * total;
  }

  bool starts_offset() const { return peek() == '+' || peek() == '-' || (peek() >= '0' && peek() <= '9'); }

  std::optional<int> integer(int lo, int hi) {
    int v = 0, n = 0;
    while (n < 3 && peek() >= '0' && peek() <= '9') {
      v = v * 10 + (s_[i_++] - '0');
      ++n;
    }
    if (n == 0 || v < lo || v > hi) return std::nullopt;
    return v;
  }

  std::optional<PosixTzRule::Day> day() {
    using Form = PosixTzRule::Day::Form;
    PosixTzRule::Day d;
    if (take('J')) {
      const auto n = integer(1, 365);
      if (!n) return std::nullopt;
      d.form = Form::JulianNoLeap;
      d.number = *n;
    } else if (take('M')) {
      const auto m = integer(1, 12);
      if (!m || !take('.')) return std::nullopt;
      const auto w = integer(1, 5);
      if (!w || !take('.')) return std::nullopt;
      const auto wd = integer(0, 6);
      if (!wd) return std::nullopt;
      d.form = Form::MonthWeekDay;
      d.month = *m;
      d.week = *w;
      d.weekday = *wd;
    } else {
      const auto n = integer(0, 365);
      if (!n) return std::nullopt;
      d.form = Form::ZeroBased;
      d.number = *n;
    }
    return d;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

std::optional<PosixTzRule> PosixTzRule::parse(std::string_view text) {
  Reader r(text);
  PosixTzRule rule;
  if (!r.name()) return std::nullopt;
  // POSIX offsets count hours west of Greenwich; ours count seconds east.
  const auto standard = r.hms(24);
  if (!standard) return std::nullopt;
  rule.standard_offset = -*standard;
  if (r.done()) return rule;
  if (!r.name()) return std::nullopt;
  Daylight dst{rule.standard_offset + 3600, {}, {}};
  if (r.starts_offset()) {
    const auto offset = r.hms(24);
    if (!offset) return std::nullopt;
    dst.offset = -*offset;
  }
  if (r.done()) {
    // No rule stated: POSIX leaves it to the implementation; the usual one is the US rule.
    dst.start = Day{Day::Form::MonthWeekDay, 0, 3, 2, 0};
    dst.end = Day{Day::Form::MonthWeekDay, 0, 11, 1, 0};
  } else {
    if (!r.take(',')) return std::nullopt;
    const auto start = r.day();
    if (!start) return std::nullopt;
    dst.start = *start;
    if (r.take('/')) {
      const auto t = r.hms(167);
      if (!t) return std::nullopt;
      dst.start_time = *t;
    }
    if (!r.take(',')) return std::nullopt;
    const auto end = r.day();
    if (!end) return std::nullopt;
    dst.end = *end;
    if (r.take('/')) {
      const auto t = r.hms(167);
      if (!t) return std::nullopt;
      dst.end_time = *t;
    }
    if (!r.done()) return std::nullopt;
  }
  rule.daylight = dst;
  return rule;
}

std::int64_t PosixTzRule::offset_at(std::int64_t unix_seconds) const {
  if (!daylight) return standard_offset;
  const Daylight& d = *daylight;
  // The transitions of the year around the instant and of the years either side, so that a
  // period that crosses the turn of a year, or a time beyond 24 hours, is seen whole.
  struct Change {
    std::int64_t at;
    bool into_daylight;
    std::int64_t offset;
  };
  std::array<Change, 6> changes{};
  const std::int64_t year = year_of(unix_seconds);
  std::size_t n = 0;
  for (std::int64_t y = year - 1; y <= year + 1; ++y) {
    // Each transition happens at a local time read in the offset in force before it.
    changes[n++] = {day_in_year(d.start, y) * kDay + d.start_time - standard_offset, true, d.offset};
    changes[n++] = {day_in_year(d.end, y) * kDay + d.end_time - d.offset, false, standard_offset};
  }
  // At equal instants the return to standard time comes first, so that a rule whose daylight
  // period ends exactly where the next begins ("all year") stays in daylight time.
  std::sort(changes.begin(), changes.end(), [](const Change& a, const Change& b) {
    return a.at != b.at ? a.at < b.at : (!a.into_daylight && b.into_daylight);
  });
  std::int64_t offset = standard_offset;
  for (const Change& c : changes) {
    if (c.at > unix_seconds) break;
    offset = c.offset;
  }
  return offset;
}

}  // namespace ostrel::core
