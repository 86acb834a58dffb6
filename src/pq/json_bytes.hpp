#pragma once
// Sizes and time renderings shared by the JSON records of this layer.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/json/writer.hpp"
#include "common/time.hpp"

namespace ostrel::pq {

// Upper bound of the text Writer::bytes produces, for buffers that must never reallocate
// (a reallocation would free an unwiped copy of secret bytes).
constexpr std::size_t byte_array_bound(std::size_t n) { return 2 + 4 * n; }
// Upper bound of a JSON string holding `s` (control characters escaped as \uXXXX).
constexpr std::size_t string_bound(std::size_t n) { return 2 + 6 * n; }
// Upper bound of an RFC 3339 timestamp string (a year of up to 6 digits and a sign, 9 digits
// of fraction).
inline constexpr std::size_t kTimestampBound = 48;

// The instant as RFC 3339 with the offset "+00:00" in place of "Z", as signed messages carry it.
std::string rfc3339_with_offset(common::Instant t);
// "2025-01-02 03:04:05.250 UTC": the date, a space, the time, a space and "UTC", as expiry
// errors quote it.
std::string utc_display(common::Instant t);

}  // namespace ostrel::pq
