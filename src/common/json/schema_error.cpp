/*
 * Builds the SchemaError values every reader reports: each factory pairs a Kind with the standard
 * message text. Field and variant names taken from the document pass through `ticked`, which wraps
 * them in backticks after `append_caller_text`. `expected_names` turns a list of names into
 * readable text. `display` adds the line and column once a position has been stamped.
 */
#include "common/json/schema_error.hpp"

#include "common/caller_text.hpp"

namespace ostrel::common::json {
namespace {

// Field and variant names in messages come from the document: cut like any caller text.
std::string ticked(std::string_view name) {
  // The name goes through append_caller_text rather than being copied directly, so long or unusual
  // document text is cut as caller text is elsewhere.
  std::string out;
  out += '`';
  append_caller_text(out, name);
  out += '`';
  return out;
}

}  // namespace

std::string SchemaError::display() const {
  if (line == 0) return message;
  std::string out = message;
  out += " at line ";
  out += std::to_string(line);
  out += " column ";
  out += std::to_string(column);
  return out;
}

SchemaError SchemaError::syntax(std::string message) { return SchemaError{Kind::Syntax, std::move(message)}; }

SchemaError SchemaError::missing_field(std::string_view field) {
  return SchemaError{Kind::MissingField, "missing field " + ticked(field)};
}

SchemaError SchemaError::duplicate_field(std::string_view field) {
  return SchemaError{Kind::DuplicateField, "duplicate field " + ticked(field)};
}

SchemaError SchemaError::unknown_field(std::string_view field, std::span<const std::string_view> expected) {
  // An empty schema field list is handled here, so expected_names is never called with zero names
  // from this path.
  return SchemaError{Kind::UnknownField, "unknown field " + ticked(field) + ", " +
                                             (expected.empty() ? "there are no fields"
                                                               : "expected " + expected_names(expected))};
}

SchemaError SchemaError::unknown_variant(std::string_view variant, std::span<const std::string_view> expected) {
  return SchemaError{Kind::UnknownVariant, "unknown variant " + ticked(variant) + ", " +
                                               (expected.empty() ? "there are no variants"
                                                                 : "expected " + expected_names(expected))};
}

// Both parts are inserted as they are, not ticked. Callers pass ready descriptions such as
// "integer `-1`".
SchemaError SchemaError::invalid_type(std::string_view unexpected, std::string_view expected) {
  std::string m = "invalid type: ";
  m += unexpected;
  m += ", expected ";
  m += expected;
  return SchemaError{Kind::InvalidType, std::move(m)};
}

SchemaError SchemaError::invalid_value(std::string_view unexpected, std::string_view expected) {
  std::string m = "invalid value: ";
  m += unexpected;
  m += ", expected ";
  m += expected;
  return SchemaError{Kind::InvalidValue, std::move(m)};
}

SchemaError SchemaError::custom(std::string message) { return SchemaError{Kind::Custom, std::move(message)}; }

// One name gives "`a`" and two give "`a` or `b`". Three or more give "one of `a`, `b`, `c`".
std::string expected_names(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 0:
      return "there are no fields";
    case 1:
      return ticked(names[0]);
    case 2:
      return ticked(names[0]) + " or " + ticked(names[1]);
    default:
      break;
  }
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += ticked(names[i]);
  }
  return out;
}

}  // namespace ostrel::common::json
