/*
 * Tests Instant, which holds floored whole seconds since the Unix epoch plus nanos below one
 * billion and covers years -262143 to 262142. It also tests whole_seconds_between, format_rfc3339
 * and parse_rfc3339. Formatting writes UTC with only as many fraction digits as needed. Parsing
 * accepts offsets, lowercase or space separators and leap seconds, and fails with a TimeError
 * whose kind and display() text are checked exactly. Random round trips tie the two directions
 * together over the whole range.
 */
#include "common/time.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <random>

namespace ostrel::common {
namespace {

// now() must fall between two system_clock readings taken around it, compared in nanoseconds.
TEST(Instant, NowIsTheSystemClockInNanoseconds) {
  const auto before = std::chrono::system_clock::now();
  const Instant t = Instant::now();
  const auto after = std::chrono::system_clock::now();
  const auto as_ns = [](std::chrono::system_clock::time_point p) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(p.time_since_epoch()).count();
  };
  const std::int64_t ns = t.seconds * 1'000'000'000 + t.nanos;
  EXPECT_LE(as_ns(before), ns);
  EXPECT_LE(ns, as_ns(after));
  EXPECT_LT(t.nanos, 1'000'000'000u);
}

TEST(Instant, CalendarRangeIsYearsMinus262143To262142) {
  // 262142-12-31T23:59:59Z and -262143-01-01T00:00:00Z, the two ends.
  constexpr std::int64_t kLast = 8210266876799;
  constexpr std::int64_t kFirst = -8334601228800;
  EXPECT_TRUE(Instant::in_range(kLast));
  EXPECT_FALSE(Instant::in_range(kLast + 1));
  EXPECT_TRUE(Instant::in_range(kFirst));
  EXPECT_FALSE(Instant::in_range(kFirst - 1));
  // from_unix_seconds accepts -1 as seconds -1 and rejects 2^62 and both int64 extremes, since
  // they lie outside the calendar range.
  EXPECT_TRUE(Instant::from_unix_seconds(-1).has_value());
  EXPECT_EQ(Instant::from_unix_seconds(-1)->seconds, -1);
  EXPECT_FALSE(Instant::from_unix_seconds(std::int64_t{1} << 62).has_value());
  EXPECT_FALSE(Instant::from_unix_seconds(INT64_MIN).has_value());
  EXPECT_FALSE(Instant::from_unix_seconds(INT64_MAX).has_value());
  EXPECT_EQ(format_rfc3339(Instant{kLast, 0}), "+262142-12-31T23:59:59Z");
  EXPECT_EQ(format_rfc3339(Instant{kFirst, 0}), "-262143-01-01T00:00:00Z");
}

TEST(Instant, WholeSecondsBetweenTruncateTowardZeroEitherWay) {
  // Instant::seconds is floored, so half a second before the epoch is {-1, 500'000'000}: a plain
  // subtraction of the seconds would round the negative differences the wrong way.
  struct Case {
    Instant from, to;
    std::int64_t secs;
  };
  // Worked case: from {100, .9} to {160, .1} is 59.2 seconds, which truncates to 59. From {1, 0}
  // to {-2, .5} is -2.5, which truncates to -2, while the seconds alone differ by 3.
  const Case cases[] = {
      {{100, 0}, {100, 0}, 0},
      {{100, 0}, {160, 0}, 60},
      {{100, 900'000'000}, {160, 100'000'000}, 59},
      {{100, 100'000'000}, {160, 900'000'000}, 60},
      {{160, 100'000'000}, {100, 900'000'000}, -59},
      {{160, 900'000'000}, {100, 100'000'000}, -60},
      {{0, 0}, {-1, 500'000'000}, 0},
      {{-1, 500'000'000}, {0, 0}, 0},
      {{-1, 500'000'000}, {1, 0}, 1},
      {{1, 0}, {-2, 500'000'000}, -2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(whole_seconds_between(c.from, c.to), c.secs)
        << c.from.seconds << "." << c.from.nanos << " -> " << c.to.seconds << "." << c.to.nanos;
  }
}

TEST(Rfc3339, FormatsUtcWithTheFewestFractionDigitsThatAreExact) {
  struct Case {
    Instant t;
    const char* text;
  };
  // Fractions use 3, 6 or 9 digits, so .12 is written .120 and 100 ns is written .000000100. Years
  // outside 0 to 9999 get a sign and six digits, and year 0 is written 0000.
  const Case cases[] = {
      {{0, 0}, "1970-01-01T00:00:00Z"},
      {{-1, 0}, "1969-12-31T23:59:59Z"},
      {{-1, 500'000'000}, "1969-12-31T23:59:59.500Z"},
      {{1700000000, 120'000'000}, "2023-11-14T22:13:20.120Z"},
      {{1700000000, 123'456'000}, "2023-11-14T22:13:20.123456Z"},
      {{1700000000, 100}, "2023-11-14T22:13:20.000000100Z"},
      {{1700000000, 999'999'999}, "2023-11-14T22:13:20.999999999Z"},
      {{951782400, 0}, "2000-02-29T00:00:00Z"},
      {{-62167219200, 0}, "0000-01-01T00:00:00Z"},
      {{-62167219201, 0}, "-000001-12-31T23:59:59Z"},
      {{253402300799, 0}, "9999-12-31T23:59:59Z"},
      {{253402300800, 0}, "+010000-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339(c.t), c.text);
    auto back = parse_rfc3339(c.text);
    ASSERT_TRUE(back) << c.text << ": " << back.error().display();
    EXPECT_EQ(*back, c.t) << c.text;
  }
}

TEST(Rfc3339, FormatAndParseRoundTripAcrossTheWholeRange) {
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<std::int64_t> secs(-8334601228800, 8210266876799);
  std::uniform_int_distribution<std::uint32_t> nanos(0, 999'999'999);
  for (int i = 0; i < 20000; ++i) {
    // One instant in three has zero nanos, so the form without a fraction is round-tripped too.
    const Instant t{secs(rng), i % 3 == 0 ? 0u : nanos(rng)};
    const std::string text = format_rfc3339(t);
    auto back = parse_rfc3339(text);
    ASSERT_TRUE(back) << text << ": " << back.error().display();
    ASSERT_EQ(*back, t) << text;
  }
}

TEST(Rfc3339, ParsesEveryRfc3339SpellingIntoUtc) {
  struct Case {
    const char* text;
    std::int64_t seconds;
    std::uint32_t nanos;
  };
  // Offsets are taken away to give UTC: 23:13:20+01:00 is 22:13:20Z. Fraction digits after the
  // ninth are dropped, not rounded. Second 60 becomes the next second, 1483228800, and is allowed
  // at 00:59 local when the offset puts it at 23:59 UTC.
  const Case cases[] = {
      {"2023-11-14T22:13:20Z", 1700000000, 0},
      {"2023-11-14t22:13:20z", 1700000000, 0},
      {"2023-11-14 22:13:20Z", 1700000000, 0},
      {"2023-11-14T23:13:20+01:00", 1700000000, 0},
      {"2023-11-14T16:43:20-05:30", 1700000000, 0},
      {"2023-11-14T22:13:20-00:00", 1700000000, 0},
      {"2023-11-14T22:13:20.5Z", 1700000000, 500'000'000},
      {"2023-11-14T22:13:20.000000001Z", 1700000000, 1},
      {"2023-11-14T22:13:20.1234567891234Z", 1700000000, 123'456'789},
      {"1970-01-01T00:59:59+01:00", -1, 0},
      {"2016-12-31T23:59:60Z", 1483228800, 0},
      {"2017-01-01T00:59:60+01:00", 1483228800, 0},
      {"2000-02-29T00:00:00Z", 951782400, 0},
  };
  for (const auto& c : cases) {
    auto t = parse_rfc3339(c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error().display();
    EXPECT_EQ(t->seconds, c.seconds) << c.text;
    EXPECT_EQ(t->nanos, c.nanos) << c.text;
  }
}

TEST(Rfc3339, RejectsMalformedTextWithAClearMessage) {
  struct Case {
    const char* text;
    TimeError::Kind kind;
    const char* message;
  };
  using K = TimeError::Kind;
  // Positions in the messages are 1-based: in "2023-11-14T22:13Z" the Z is the 17th character.
  // Offsets are applied before the range check, so one minute past either end is OutOfRange. Cases
  // with nullptr check only the kind.
  const Case cases[] = {
      {"", K::Syntax, "invalid RFC 3339 instant: expected 4 digits for the year at the end of the text"},
      {"2023-11-14", K::Syntax,
       "invalid RFC 3339 instant: expected `T`, `t` or a space between date and time at the end of the text"},
      {"2023-11-14T22:13:20", K::Syntax,
       "invalid RFC 3339 instant: expected `Z` or a numeric offset such as +01:00 at the end of the text"},
      {"2023-11-14T22:13Z", K::Syntax, "invalid RFC 3339 instant: expected `:` after the minute at position 17, found `Z`"},
      {"2023-13-14T22:13:20Z", K::Syntax, "invalid RFC 3339 instant: month 13 is not 1 to 12"},
      {"2023-02-29T22:13:20Z", K::Syntax, "invalid RFC 3339 instant: day 29 does not exist in month 2 of year 2023"},
      {"2023-11-14T24:00:00Z", K::Syntax, "invalid RFC 3339 instant: hour 24 is not 0 to 23"},
      {"2023-11-14T22:60:00Z", K::Syntax, "invalid RFC 3339 instant: minute 60 is not 0 to 59"},
      {"2023-11-14T22:13:61Z", K::Syntax, "invalid RFC 3339 instant: second 61 is not 0 to 60"},
      {"2023-11-14T22:13:60Z", K::Syntax,
       "invalid RFC 3339 instant: second 60 is a leap second, which exists only at 23:59 UTC"},
      {"2023-11-14T22:13:20.Z", K::Syntax, "invalid RFC 3339 instant: expected digits after `.` at position 21, found `Z`"},
      {"2023-11-14T22:13:20+0100", K::Syntax, nullptr},
      {"2023-11-14T22:13:20+24:00", K::Syntax, nullptr},
      {"2023-11-14T22:13:20Z ", K::Syntax,
       "invalid RFC 3339 instant: unexpected text after the instant at position 21, found ` `"},
      {" 2023-11-14T22:13:20Z", K::Syntax, nullptr},
      {"23-11-14T22:13:20Z", K::Syntax, nullptr},
      {"2023-1-14T22:13:20Z", K::Syntax, nullptr},
      {"1700000000", K::Syntax, nullptr},
      {"+262143-01-01T00:00:00Z", K::OutOfRange, "instant out of range: year 262143 is outside -262143 to 262142"},
      {"+262142-12-31T23:59:59-00:01", K::OutOfRange, nullptr},
      {"-262143-01-01T00:00:00+00:01", K::OutOfRange, nullptr},
  };
  for (const auto& c : cases) {
    auto t = parse_rfc3339(c.text);
    ASSERT_FALSE(t) << c.text;
    EXPECT_EQ(t.error().kind, c.kind) << c.text << ": " << t.error().display();
    if (c.message) {
      EXPECT_EQ(t.error().display(), c.message);
    }
  }
}

}  // namespace
}  // namespace ostrel::common
