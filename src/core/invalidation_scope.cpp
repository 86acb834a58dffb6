/*
 * Renders invalidation scopes two ways: as a quoted, escaped text for log lines, and as the JSON
 * object that replicas exchange. The text form is built by target_debug and
 * InvalidationScope::display, which quote names through append_quoted and show control bytes as
 * hex escapes. The JSON form writes the target as an object with one key naming its kind, and
 * from_json reads it back through a schema that requires all three fields.
 */
#include "core/invalidation_scope.hpp"

#include <type_traits>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"

namespace ostrel::core {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_hex_escape(std::string& out, unsigned code) {
  out += "\\u{";
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    unsigned digit = (code >> shift) & 0xF;
    // The shift == 0 test keeps a zero code from producing an empty pair of braces.
    if (digit != 0 || started || shift == 0) {
      out += kHex[digit];
      started = true;
    }
  }
  out += '}';
}

// The text in double quotes, with quotes, backslashes and control characters escaped so that
// a log line cannot be forged or broken by a principal id or role name.
void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      append_hex_escape(out, c);
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // U+0080..U+009F, the C1 controls, two bytes in UTF-8.
      append_hex_escape(out, static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

}  // namespace

// Session ids come from to_string and are not quoted, while principal ids and role names go
// through append_quoted.
std::string target_debug(const InvalidationTarget& target) {
  return std::visit(
      [](const auto& t) {
        using T = std::decay_t<decltype(t)>;
        std::string out;
        if constexpr (std::is_same_v<T, SessionTarget>) {
          out = "Session(";
          out += t.session_id.to_string();
        } else if constexpr (std::is_same_v<T, PrincipalTarget>) {
          out = "Principal(";
          append_quoted(out, t.principal_id);
        } else {
          out = "Role(";
          append_quoted(out, t.role);
        }
        out += ')';
        return out;
      },
      target);
}

// Produces text such as: invalidate Role("ops") by budget: over limit. The evaluator and reason
// are appended as they are, without the quoting applied to the target.
std::string InvalidationScope::display() const {
  std::string out = "invalidate ";
  out += target_debug(target);
  out += " by ";
  out += evaluator;
  out += ": ";
  out += reason;
  return out;
}

// The JSON form, the message replicas exchange.
namespace {

namespace json = common::json;
using common::fail;
using common::Result;
using json::Node;
using json::SchemaError;

constexpr std::string_view kScopeFields[] = {"target", "reason", "evaluator"};
constexpr json::ObjectSchema kScopeSchema{
    .expecting = "struct InvalidationScope",
    .fields = kScopeFields,
    .required = json::field_bit(0) | json::field_bit(1) | json::field_bit(2),
};

constexpr std::string_view kTargetVariants[] = {"session", "principal", "role"};

// The variant index follows kTargetVariants. A session must be a string that parses as a UUID, and
// a parse failure is reported as a schema error at that node.
Result<void, SchemaError> read_target(Node& node, InvalidationTarget& out) {
  return node.variant(
      kTargetVariants,
      [&](std::size_t variant, Node& v) -> Result<void, SchemaError> {
        if (variant == 0) {
          auto text = v.string_view();
          if (!text) return fail(text.error());
          auto id = common::Uuid::parse(*text);
          if (!id) return fail(v.error(SchemaError::custom("invalid UUID: " + id.error().display())));
          out = SessionTarget{*id};
          return {};
        }
        auto name = v.string();
        if (!name) return fail(name.error());
        if (variant == 1) {
          out = PrincipalTarget{std::move(*name)};
        } else {
          out = RoleTarget{std::move(*name)};
        }
        return {};
      },
      "enum InvalidationTarget");
}

Result<void, SchemaError> read_fields(Node& node, InvalidationScope& scope) {
  return node.object(kScopeSchema, [&](std::size_t field, Node& v) -> Result<void, SchemaError> {
    // The field numbers are positions in kScopeFields, so the default case is "evaluator".
    // Reordering that array changes which member each case fills.
    switch (field) {
      case 0:
        return read_target(v, scope.target);
      case 1:
        return json::assign(scope.reason, v.string());
      default:
        return json::assign(scope.evaluator, v.string());
    }
  });
}

}  // namespace

std::string InvalidationScope::to_json() const {
  json::Writer w(128);
  w.begin_object().key("target").begin_object();
  std::visit(
      [&w](const auto& t) {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, SessionTarget>) {
          // Wraps the target in its own object keyed by kind, for example {"session":"..."}.
          // read_target expects exactly this shape.
          w.key("session").string(t.session_id.to_string());
        } else if constexpr (std::is_same_v<T, PrincipalTarget>) {
          w.key("principal").string(t.principal_id);
        } else {
          w.key("role").string(t.role);
        }
      },
      target);
  w.end_object().key("reason").string(reason).key("evaluator").string(evaluator).end_object();
  return std::move(w).take();
}

Result<InvalidationScope, SchemaError> InvalidationScope::from_json(std::string_view text) {
  return json::read_record<InvalidationScope>(text, read_fields);
}

}  // namespace ostrel::core
