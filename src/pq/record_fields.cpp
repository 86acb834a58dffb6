/*
 * Reads the timestamp and optional fields shared by the JSON records. It also renders instants in
 * the two non-JSON forms used by signed messages and error texts, both by editing the output of
 * format_rfc3339.
 */
#include "pq/record_fields.hpp"

namespace ostrel::pq {

namespace json = common::json;
using common::fail;
using common::Result;
using json::Node;
using json::SchemaError;

Result<void, SchemaError> read_instant(Node& v, common::Instant& out) {
  auto text = v.string_view("an RFC 3339 timestamp");
  // There are two failures: the node is not a string, or its text is not RFC 3339. In the second
  // case the parse error is wrapped by this node as a custom schema error.
  if (!text) return fail(std::move(text.error()));
  auto t = common::parse_rfc3339(*text);
  if (!t) return fail(v.error(SchemaError::custom(t.error().display())));
  out = *t;
  return {};
}

Result<void, SchemaError> read_optional_instant(Node& v, std::optional<common::Instant>& out) {
  return json::read_optional(v, out, read_instant);
}

Result<void, SchemaError> read_optional_bytes(Node& v, std::optional<std::vector<std::uint8_t>>& out) {
  return json::read_optional(
      v, out, [](Node& n, std::vector<std::uint8_t>& b) { return json::assign(b, n.bytes()); });
}

std::string rfc3339_with_offset(common::Instant t) {
  std::string s = common::format_rfc3339(t);
  s.pop_back();  // the "Z"
  // The trailing "Z" becomes "+00:00", so a time written "...T03:04:05Z" is carried as
  // "...T03:04:05+00:00".
  s += "+00:00";
  return s;
}

std::string utc_display(common::Instant t) {
  std::string s = common::format_rfc3339(t);
  s.pop_back();
  // The "T" between date and time becomes a space, and the dropped "Z" is replaced by " UTC".
  if (const auto pos = s.find('T'); pos != std::string::npos) s[pos] = ' ';
  s += " UTC";
  return s;
}

}  // namespace ostrel::pq
