// Time-zone offsets against the interpreter's zoneinfo, which reads the same zone files and
// applies their footer rule after the last transition: every zone on a grid of instants through
// 2100, and the second before and at each change of offset.
#include "core/policy/zone_offset.hpp"

#include <date/tz.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/policy/posix_tz_rule.hpp"
#include "core/policy/time_window.hpp"
#include "embedded_python.hpp"

namespace ostrel::core {
namespace {

using py::testing::eval;

// (instant, offset) pairs from zoneinfo: a grid of a day and 7 min 13 s (so that the time of day
// moves through the whole day) from `start` to `stop`, plus
// both sides of every change of offset found on the grid (located to the second).
constexpr std::string_view kReference =
    "def zone_reference(name, start, stop):\n"
    "    import datetime, zoneinfo\n"
    "    tz = zoneinfo.ZoneInfo(name)\n"
    "    off = lambda t: int(datetime.datetime.fromtimestamp(t, tz).utcoffset().total_seconds())\n"
    "    out, prev = [], None\n"
    "    for t in range(start, stop, 86400 + 7 * 60 + 13):\n"
    "        o = off(t)\n"
    "        out.append((t, o))\n"
    "        if prev is not None and o != prev[1]:\n"
    "            lo, hi = prev[0], t\n"
    "            while hi - lo > 1:\n"
    "                mid = (lo + hi) // 2\n"
    "                lo, hi = (mid, hi) if off(mid) == prev[1] else (lo, mid)\n"
    "            out += [(lo, off(lo)), (hi, off(hi))]\n"
    "        prev = (t, o)\n"
    "    return out\n";

TEST(ZoneOffset, MatchesZoneinfoThrough2100) {
  py::testing::exec(kReference);
  const char* zones[] = {
      "Europe/Berlin",       "Europe/Dublin",  // negative summer time: standard time is IST
      "Australia/Lord_Howe",                   // half-hour summer time, southern hemisphere
      "Australia/Sydney",    "Pacific/Auckland", "America/Santiago",
      "Antarctica/Troll",   // two-hour summer time
      "Africa/Casablanca",  // explicit transitions until 2087
      "America/Nuuk",       // transitions at -1:00 local
      "Asia/Jerusalem",     // transitions at 26:00 local
      "America/New_York",    "Asia/Tokyo",       "UTC",
  };
  constexpr std::int64_t k2020 = 1577836800, k2101 = 4133980800;
  for (const char* name : zones) {
    const date::time_zone* zone = find_time_zone(name);
    ASSERT_NE(zone, nullptr) << name;
    const auto footer = zone_footer_rule(*zone);
    auto reference = eval("zone_reference('" + std::string(name) + "', " + std::to_string(k2020) + ", " +
                          std::to_string(k2101) + ")");
    ASSERT_TRUE(reference) << name << ": " << py::testing::take_error();
    std::size_t mismatches = 0, after_2037 = 0;
    const Py_ssize_t n = PyList_Size(reference.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* pair = PyList_GetItem(reference.get(), i);
      const std::int64_t t = PyLong_AsLongLong(PyTuple_GetItem(pair, 0));
      const std::int64_t expected = PyLong_AsLongLong(PyTuple_GetItem(pair, 1));
      if (t > 2145916800) ++after_2037;
      if (zone_offset_at(*zone, footer.get(), t) != expected && ++mismatches <= 3) {
        ADD_FAILURE() << name << " at " << t << ": " << zone_offset_at(*zone, footer.get(), t)
                      << " != " << expected;
      }
    }
    EXPECT_EQ(mismatches, 0u) << name;
    EXPECT_GT(after_2037, 20000u) << name;
  }
}

TEST(ZoneOffset, SummerTimeContinuesIntoTimeWindowsAfter2037) {
  // 2038-07-01 and 2099-07-01, 12:30 UTC: 14:30 in Berlin, summer time.
  const auto window = parse_time_window("14:00-15:00 Europe/Berlin");
  ASSERT_TRUE(window.has_value());
  for (std::int64_t t : {std::int64_t{2161600200}, std::int64_t{4086592200}}) {
    EXPECT_TRUE(window->contains(common::Instant{t, 0})) << t;
  }
}

TEST(PosixTzRule, ReadsTheFooterForms) {
  const auto berlin = PosixTzRule::parse("CET-1CEST,M3.5.0,M10.5.0/3");
  ASSERT_TRUE(berlin.has_value());
  EXPECT_EQ(berlin->standard_offset, 3600);
  ASSERT_TRUE(berlin->daylight.has_value());
  EXPECT_EQ(berlin->daylight->offset, 7200);
  EXPECT_EQ(berlin->daylight->end_time, 3 * 3600);
  const auto lord_howe = PosixTzRule::parse("<+1030>-10:30<+11>-11,M10.1.0,M4.1.0");
  ASSERT_TRUE(lord_howe.has_value());
  EXPECT_EQ(lord_howe->standard_offset, 37800);
  const auto nuuk = PosixTzRule::parse("<-02>2<-01>,M3.5.0/-1,M10.5.0/0");
  ASSERT_TRUE(nuuk.has_value());
  EXPECT_EQ(nuuk->daylight->offset, -3600);
  EXPECT_EQ(nuuk->daylight->start_time, -3600);
  const auto tokyo = PosixTzRule::parse("JST-9");
  ASSERT_TRUE(tokyo.has_value());
  EXPECT_FALSE(tokyo->daylight.has_value());
  EXPECT_EQ(tokyo->offset_at(4'000'000'000), 32400);
  // All year daylight time: the period ends where the next begins.
  const auto all_year = PosixTzRule::parse("EST5EDT4,0/0,J365/25");
  ASSERT_TRUE(all_year.has_value());
  for (std::int64_t t : {std::int64_t{2145934800}, std::int64_t{2161555200}, std::int64_t{2177470740}}) {
    EXPECT_EQ(all_year->offset_at(t), -4 * 3600) << t;
  }
  for (const char* bad :
       {"", "CE", "CET", "CET-1CEST,M3.5.0", "CET-1CEST,M13.5.0,M10.5.0", "CET-1CEST,M3.6.0,M10.5.0", "<+03",
        "CET-1CEST,M3.5.0/200,M10.5.0", "CET-1CEST,J0,J365", "CET-1CEST,M3.5.0,M10.5.0x"}) {
    EXPECT_FALSE(PosixTzRule::parse(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace ostrel::core
