/*
 * Converts UTC instants to and from RFC 3339 text over the years -262143 to 262142, built on the
 * header's day-count functions. format_rfc3339 splits the seconds into a floored day and a second
 * of that day, then writes the date, the time and the shortest exact fraction. parse_rfc3339 walks
 * the text with a Scanner that reads fixed-width digit fields and reports where a field went
 * wrong. It checks each field, then folds date, time and offset into UTC seconds. Range checks
 * compare floored day numbers with the first and last day of the range, and failures return a
 * TimeError of kind Syntax or OutOfRange.
 */
#include "common/time.hpp"

#include <charconv>
#include <chrono>

namespace ostrel::common {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
// Every year in this range has at most six digits, so the formatter's expanded form and the
// parser's six-digit read cover all of it.
constexpr std::int64_t kMinYear = -262143;
constexpr std::int64_t kMaxYear = 262142;

// Range checks use these day numbers, so any second of the last day, up to 23:59:59, is still in
// range.
constexpr std::int64_t kMinDay = days_from_civil(kMinYear, 1, 1);
constexpr std::int64_t kMaxDay = days_from_civil(kMaxYear, 12, 31);
// Pins the conversions at compile time: a change to the header's formulas that moves the range's
// first year, the epoch or a known date fails the build.
static_assert(civil_from_days(kMinDay).year == kMinYear);
static_assert(days_from_civil(1970, 1, 1) == 0);
static_assert(days_from_civil(2000, 3, 1) == 11017);

// Remainders are only compared with zero, so the rule also holds for negative years: 0 and -4 are
// leap years, -100 is not.
constexpr bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12; the parser checks the month before it calls this.
constexpr unsigned days_in_month(std::int64_t y, unsigned m) {
  constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return (m == 2 && is_leap(y)) ? 29 : days[m - 1];
}

// Pads with zeros to at least `width` and never cuts a longer value: 7 at width 2 gives "07", and
// 123 at width 2 stays "123".
void put_digits(std::string& out, std::uint64_t v, int width) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  for (int pad = width - static_cast<int>(end - buf); pad > 0; --pad) out += '0';
  out.append(buf, end);
}

TimeError syntax(std::string detail) { return TimeError{TimeError::Kind::Syntax, std::move(detail)}; }

// A tiny cursor over the text, so each field's message can say where it went wrong.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }
  std::size_t pos() const { return pos_; }
  // Returns '\0' at the end, so digit and character checks fail there instead of reading past the
  // text.
  char peek() const { return at_end() ? '\0' : text_[pos_]; }
  void advance() { ++pos_; }

  // Exactly `n` ASCII digits.
  Result<unsigned, TimeError> digits(int n, std::string_view what) {
    // On a failure the position stays on the offending character, and the message's where() points
    // at it.
    unsigned v = 0;
    for (int i = 0; i < n; ++i) {
      const char c = peek();
      if (c < '0' || c > '9') {
        return fail(syntax("expected " + std::to_string(n) + " digits for the " + std::string(what) + " " +
                           where()));
      }
      v = v * 10 + static_cast<unsigned>(c - '0');
      advance();
    }
    return v;
  }

  Result<void, TimeError> expect(char c, std::string_view what) {
    if (peek() != c) return fail(syntax("expected " + std::string(what) + " " + where()));
    advance();
    return {};
  }

  // Positions are 1-based; a byte outside printable ASCII is not echoed, and only its position is
  // given.
  std::string where() const {
    if (at_end()) return "at the end of the text";
    std::string out = "at position " + std::to_string(pos_ + 1);
    const unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c >= 0x20 && c < 0x7f) {
      out += ", found `";
      out += static_cast<char>(c);
      out += '`';
    }
    return out;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::string TimeError::display() const {
  switch (kind) {
    case Kind::Syntax:
      return "invalid RFC 3339 instant: " + detail;
    case Kind::OutOfRange:
      return "instant out of range: " + detail;
  }
  return detail;
}

// floor_div keeps nanos in range before the epoch: -1 ns gives seconds -1 and nanos 999999999.
Instant Instant::now() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  const std::int64_t s = floor_div(ns, 1'000'000'000);
  return Instant{s, static_cast<std::uint32_t>(ns - s * 1'000'000'000)};
}

bool Instant::in_range(std::int64_t seconds) {
  // Floored, so second -1 belongs to day -1 (1969-12-31), not to day 0.
  const std::int64_t day = floor_div(seconds, kSecondsPerDay);
  return day >= kMinDay && day <= kMaxDay;
}

std::optional<Instant> Instant::from_unix_seconds(std::int64_t seconds) {
  if (!in_range(seconds)) return std::nullopt;
  return Instant{seconds, 0};
}

std::string format_rfc3339(Instant t) {
  const std::int64_t day = floor_div(t.seconds, kSecondsPerDay);
  // The floored day keeps the second of day in 0 to 86399 before the epoch: seconds -1 gives day
  // -1 and 86399, which is 23:59:59.
  const auto sod = static_cast<std::uint64_t>(t.seconds - day * kSecondsPerDay);
  const CivilDate date = civil_from_days(day);

  std::string out;
  out.reserve(36);
  // RFC 3339 has four-digit years only. Years outside 0000..9999 use the ISO 8601 expanded form
  // (sign and six digits), which the parser below also reads, so every instant round-trips.
  if (date.year >= 0 && date.year <= 9999) {
    put_digits(out, static_cast<std::uint64_t>(date.year), 4);
  } else {
    // Year -1 becomes "-000001" and year 10000 becomes "+010000".
    out += date.year < 0 ? '-' : '+';
    put_digits(out, static_cast<std::uint64_t>(date.year < 0 ? -date.year : date.year), 6);
  }
  out += '-';
  put_digits(out, date.month, 2);
  out += '-';
  put_digits(out, date.day, 2);
  out += 'T';
  put_digits(out, sod / 3600, 2);
  out += ':';
  put_digits(out, sod / 60 % 60, 2);
  out += ':';
  put_digits(out, sod % 60, 2);
  if (t.nanos != 0) {
    out += '.';
    // 500000000 ns gives ".500", 1500000 gives ".001500", and 1500 gives ".000001500".
    if (t.nanos % 1'000'000 == 0) {
      put_digits(out, t.nanos / 1'000'000, 3);
    } else if (t.nanos % 1'000 == 0) {
      put_digits(out, t.nanos / 1'000, 6);
    } else {
      put_digits(out, t.nanos, 9);
    }
  }
  out += 'Z';
  return out;
}

Result<Instant, TimeError> parse_rfc3339(std::string_view text) {
  Scanner s(text);

  std::int64_t year = 0;
  // A leading sign means the expanded form with exactly six digits, so "+2024" fails on its
  // missing digits.
  if (s.peek() == '+' || s.peek() == '-') {
    const bool negative = s.peek() == '-';
    s.advance();
    auto hi = s.digits(6, "expanded year");
    if (!hi) return fail(hi.error());
    year = negative ? -static_cast<std::int64_t>(*hi) : static_cast<std::int64_t>(*hi);
  } else {
    auto y = s.digits(4, "year");
    if (!y) return fail(y.error());
    year = *y;
  }
  if (auto r = s.expect('-', "`-` after the year"); !r) return fail(r.error());
  auto month = s.digits(2, "month");
  if (!month) return fail(month.error());
  if (*month < 1 || *month > 12) return fail(syntax("month " + std::to_string(*month) + " is not 1 to 12"));
  if (auto r = s.expect('-', "`-` after the month"); !r) return fail(r.error());
  auto day = s.digits(2, "day");
  if (!day) return fail(day.error());
  // The year is checked before the day, so an out-of-range year is reported as OutOfRange even
  // when its day is also wrong.
  if (year < kMinYear || year > kMaxYear) {
    return fail(TimeError{TimeError::Kind::OutOfRange,
                          "year " + std::to_string(year) + " is outside -262143 to 262142"});
  }
  if (*day < 1 || *day > days_in_month(year, *month)) {
    return fail(syntax("day " + std::to_string(*day) + " does not exist in month " + std::to_string(*month) +
                       " of year " + std::to_string(year)));
  }

  const char sep = s.peek();
  if (sep != 'T' && sep != 't' && sep != ' ') {
    return fail(syntax("expected `T`, `t` or a space between date and time " + s.where()));
  }
  s.advance();
  auto hour = s.digits(2, "hour");
  if (!hour) return fail(hour.error());
  if (auto r = s.expect(':', "`:` after the hour"); !r) return fail(r.error());
  auto minute = s.digits(2, "minute");
  if (!minute) return fail(minute.error());
  if (auto r = s.expect(':', "`:` after the minute"); !r) return fail(r.error());
  auto second = s.digits(2, "second");
  if (!second) return fail(second.error());
  // The ranges are checked only after all three fields are read, so a malformed later field is
  // reported first.
  if (*hour > 23) return fail(syntax("hour " + std::to_string(*hour) + " is not 0 to 23"));
  if (*minute > 59) return fail(syntax("minute " + std::to_string(*minute) + " is not 0 to 59"));
  if (*second > 60) return fail(syntax("second " + std::to_string(*second) + " is not 0 to 60"));

  std::uint32_t nanos = 0;
  // Short fractions are scaled up (".5" gives 500000000 ns), and digits past the ninth are read
  // and dropped.
  if (s.peek() == '.') {
    s.advance();
    int count = 0;
    while (s.peek() >= '0' && s.peek() <= '9') {
      // Digits below a nanosecond cannot be held; they are dropped (truncating towards the past).
      if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(s.peek() - '0');
      ++count;
      s.advance();
    }
    if (count == 0) return fail(syntax("expected digits after `.` " + s.where()));
    for (int i = count; i < 9; ++i) nanos *= 10;
  }

  std::int64_t offset_seconds = 0;
  const char zone = s.peek();
  if (zone == 'Z' || zone == 'z') {
    s.advance();
  } else if (zone == '+' || zone == '-') {
    s.advance();
    auto oh = s.digits(2, "offset hours");
    if (!oh) return fail(oh.error());
    if (auto r = s.expect(':', "`:` in the offset"); !r) return fail(r.error());
    auto om = s.digits(2, "offset minutes");
    if (!om) return fail(om.error());
    // The offset took six characters, so this substring is the "+hh:mm" text itself.
    if (*oh > 23 || *om > 59) return fail(syntax("offset " + std::string(text.substr(s.pos() - 6)) + " is not valid"));
    // The sign applies to hours and minutes alike: "-05:30" gives -19800.
    offset_seconds = (static_cast<std::int64_t>(*oh) * 3600 + *om * 60) * (zone == '-' ? -1 : 1);
  } else {
    return fail(syntax("expected `Z` or a numeric offset such as +01:00 " + s.where()));
  }
  if (!s.at_end()) return fail(syntax("unexpected text after the instant " + s.where()));

  // The offset is subtracted: 12:00+01:00 is 11:00Z.
  const std::int64_t local_minutes = static_cast<std::int64_t>(*hour) * 60 + *minute;
  const std::int64_t utc =
      days_from_civil(year, *month, *day) * kSecondsPerDay + local_minutes * 60 + *second - offset_seconds;
  // Second 60 has already carried utc into the next minute, so utc - 60 is the written minute in
  // UTC. Both 23:59:60Z and 00:59:60+01:00 pass and give midnight of the next UTC day.
  if (*second == 60) {
    // A leap second exists only as the last second of a UTC day. It is counted as the first
    // second of the next day, as the Unix time scale has no room for it.
    const std::int64_t utc_minute_of_day = floor_div(utc - 60, 60) - floor_div(utc - 60, kSecondsPerDay) * 1440;
    if (utc_minute_of_day != 1439) {
      return fail(syntax("second 60 is a leap second, which exists only at 23:59 UTC"));
    }
  }
  // Checked after the offset is applied, because an offset can move a date in range across the
  // range's edge.
  if (!Instant::in_range(utc)) {
    return fail(TimeError{TimeError::Kind::OutOfRange,
                          "the instant in UTC falls outside the years -262143 to 262142"});
  }
  return Instant{utc, nanos};
}

}  // namespace ostrel::common
