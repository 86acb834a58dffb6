#pragma once
// What the JSON records of this layer share: size bounds for their writers, readers of their
// fields, and the renderings of instants that signed messages and expiry errors carry.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/json/reader.hpp"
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

// An RFC 3339 string with any offset, converted to UTC.
common::Result<void, common::json::SchemaError> read_instant(common::json::Node& v, common::Instant& out);
// The same, or null for absent.
common::Result<void, common::json::SchemaError> read_optional_instant(common::json::Node& v,
                                                                      std::optional<common::Instant>& out);
// null reads as absent.
common::Result<void, common::json::SchemaError> read_optional_bytes(
    common::json::Node& v, std::optional<std::vector<std::uint8_t>>& out);

}  // namespace ostrel::pq
