#pragma once
// Field readers shared by the records of this layer.
#include <optional>

#include "common/json/reader.hpp"
#include "common/time.hpp"

namespace ostrel::pq {

// An RFC 3339 string with any offset, converted to UTC.
common::Result<void, common::json::SchemaError> read_instant(common::json::Node& v, common::Instant& out);
// The same, or null for absent.
common::Result<void, common::json::SchemaError> read_optional_instant(common::json::Node& v,
                                                                      std::optional<common::Instant>& out);
// null reads as absent.
common::Result<void, common::json::SchemaError> read_optional_bytes(
    common::json::Node& v, std::optional<std::vector<std::uint8_t>>& out);

}  // namespace ostrel::pq
