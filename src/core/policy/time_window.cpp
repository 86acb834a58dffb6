/*
 * Parses "HH:MM-HH:MM" text with an optional zone name into a TimeWindow, and tests instants
 * against it. parse_time_window splits off the zone, turns each end into seconds of the day
 * through parse_hh_mm, and resolves the zone through find_time_zone. find_time_zone
 * binary-searches a sorted name index built once from the time library's database. The zone's
 * footer rule is loaded at parse time, so contains only shifts the instant by the zone offset,
 * reduces it to a time of day and compares nanoseconds.
 */
#include "core/policy/time_window.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include <date/tz.h>

#include "core/policy/whitespace.hpp"
#include "core/policy/zone_offset.hpp"

namespace ostrel::core {
namespace {

constexpr std::int64_t kDaySecs = 86400;
constexpr std::int64_t kNanosPerSec = 1'000'000'000;

// "H:M" with one or two digits each, hour 0..23, minute 0..59, nothing around it.
std::optional<std::uint32_t> parse_hh_mm(std::string_view s) noexcept {
  // Reads at most two ASCII digits at i and advances i past them; it returns false when none were
  // read, so "" or ":30" fails, and a third digit such as in "123:00" is left to fail the ':'
  // check.
  auto digits = [&](std::size_t& i, std::uint32_t& out) {
    const std::size_t start = i;
    out = 0;
    while (i < s.size() && i - start < 2 && s[i] >= '0' && s[i] <= '9') {
      out = out * 10 + static_cast<std::uint32_t>(s[i] - '0');
      ++i;
    }
    return i > start;
  };
  std::size_t i = 0;
  std::uint32_t h = 0, m = 0;
  // Example: "7:05" reads h=7 and stops at ':' with i=1, then reads m=5 ending at i=4, the full
  // size, giving 7*3600+5*60 = 25500.
  if (!digits(i, h) || i >= s.size() || s[i] != ':') return std::nullopt;
  ++i;
  if (!digits(i, m) || i != s.size()) return std::nullopt;
  if (h > 23 || m > 59) return std::nullopt;
  return h * 3600 + m * 60;
}

struct ZoneIndex {
  std::vector<std::pair<std::string_view, const date::time_zone*>> by_name;
};

const ZoneIndex& zone_index() noexcept {
  // A function-local static is initialised exactly once even when first reached from several
  // threads; lookups afterwards are a binary search over names, never a file read.
  static const ZoneIndex index = [] {
    ZoneIndex idx;
    try {
      const date::tzdb& db = date::get_tzdb();
      idx.by_name.reserve(db.zones.size());
      // The string_views point at names owned by the database's zones, and the pointers at the
      // zones themselves.
      for (const date::time_zone& z : db.zones) idx.by_name.emplace_back(z.name(), &z);
      // Pairs sort by name first, which the lower_bound in find_time_zone relies on.
      std::sort(idx.by_name.begin(), idx.by_name.end());
    } catch (...) {
      // On any failure the index stays empty, so every later lookup returns null.
      idx.by_name.clear();
    }
    return idx;
  }();
  return index;
}

}  // namespace

std::string_view TimeWindowError::display() const noexcept {
  switch (kind) {
    case Kind::MissingDash: return "TimeWindow: malformed (missing '-'), refusing";
    case Kind::MalformedStart: return "TimeWindow: malformed start HH:MM, refusing";
    case Kind::MalformedEnd: return "TimeWindow: malformed end HH:MM, refusing";
    case Kind::UnknownZone: return "TimeWindow: unknown timezone, refusing";
  }
  return "TimeWindow: malformed, refusing";
}

const date::time_zone* find_time_zone(std::string_view name) noexcept {
  const auto& v = zone_index().by_name;
  const auto it = std::lower_bound(v.begin(), v.end(), name,
                                   [](const auto& entry, std::string_view n) { return entry.first < n; });
  // Only an exact match counts; a search for "Europe" that lands on "Europe/Berlin" returns null.
  if (it == v.end() || it->first != name) return nullptr;
  const date::time_zone* zone = it->second;
  // The zone's transitions are read from its file on first use (under the library's own
  // once-flag). Doing it here turns an unreadable file into an unknown zone instead of a
  // failure in the middle of an evaluation.
  try {
    (void)zone->get_info(date::sys_seconds{});
  } catch (...) {
    return nullptr;
  }
  return zone;
}

common::Result<TimeWindow, TimeWindowError> parse_time_window(std::string_view text) {
  using Kind = TimeWindowError::Kind;
  // For "22:00-06:00 Europe/Berlin" the range is "22:00-06:00" and the rest, "Europe/Berlin", is
  // the zone.
  const WhitespaceSplit split = split_at_first_whitespace(text);
  const std::string_view range = trim_whitespace(split.before);

  // The first dash splits the range, so "22:00-06:00-" leaves "06:00-" as the end, which fails as
  // MalformedEnd.
  const std::size_t dash = range.find('-');
  if (dash == std::string_view::npos) return common::fail(TimeWindowError{Kind::MissingDash, {}});
  const auto start = parse_hh_mm(trim_whitespace(range.substr(0, dash)));
  if (!start) return common::fail(TimeWindowError{Kind::MalformedStart, {}});
  const auto end = parse_hh_mm(trim_whitespace(range.substr(dash + 1)));
  if (!end) return common::fail(TimeWindowError{Kind::MalformedEnd, {}});

  // Without a zone name, zone and footer stay null and contains uses an offset of zero.
  TimeWindow window{*start, *end, nullptr, nullptr};
  if (split.found) {
    const std::string_view name = trim_whitespace(split.after);
    window.zone = find_time_zone(name);
    if (window.zone == nullptr) return common::fail(TimeWindowError{Kind::UnknownZone, std::string(name)});
    // A null footer leaves contains with the zone's explicit transitions alone.
    window.zone_footer = zone_footer_rule(*window.zone);
  }
  return window;
}

bool TimeWindow::contains(common::Instant t) const noexcept {
  std::int64_t offset = 0;
  if (zone != nullptr) {
    try {
      offset = zone_offset_at(*zone, zone_footer.get(), t.seconds);
    } catch (...) {
      // A throw from the time library answers false rather than matching.
      return false;
    }
  }
  const std::int64_t local = t.seconds + offset;
  // The double modulo keeps negative local times in 0..86399, for example -1 gives ((-1 % 86400) +
  // 86400) % 86400 = 86399.
  const std::int64_t sod = ((local % kDaySecs) + kDaySecs) % kDaySecs;
  // Nanoseconds make the end exact: a window ending 06:00 holds 06:00:00.0 but not 06:00:00.5.
  const std::int64_t now_ns = sod * kNanosPerSec + static_cast<std::int64_t>(t.nanos);
  const std::int64_t start_ns = static_cast<std::int64_t>(start_secs) * kNanosPerSec;
  const std::int64_t end_ns = static_cast<std::int64_t>(end_secs) * kNanosPerSec;
  // When start equals end, only that one instant matches.
  if (start_secs <= end_secs) return start_ns <= now_ns && now_ns <= end_ns;
  // For 22:00-06:00, 23:30 matches the first test, 05:00 the second, and 12:00 neither.
  return now_ns >= start_ns || now_ns <= end_ns;
}

}  // namespace ostrel::core
