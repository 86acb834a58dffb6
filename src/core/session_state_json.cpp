// The JSON form of a session, as session stores keep it.
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "core/action.hpp"

namespace ostrel::core {
namespace {

namespace json = common::json;
using common::fail;
using common::Result;
using json::Node;
using json::SchemaError;

// An entry's position is its field index: the switches in read_fields, read_geo and read_device
// dispatch on these positions, so reordering an array changes which reader handles each key.
constexpr std::string_view kSessionFields[] = {"session_id",  "started_at", "action_count",  "action_history",
                                               "invalidated", "origin_ip",  "origin_device", "origin_geo"};
// Bits 0 to 2 make session_id, started_at and action_count required; the other five keys may be
// missing.
constexpr json::ObjectSchema kSessionSchema{
    .expecting = "struct SessionState",
    .fields = kSessionFields,
    .required = json::field_bit(0) | json::field_bit(1) | json::field_bit(2),
};

constexpr std::string_view kGeoFields[] = {"country_code", "region", "city", "latitude", "longitude"};
// Only country_code is required; the four other location keys may be missing.
constexpr json::ObjectSchema kGeoSchema{
    .expecting = "struct GeoLocation", .fields = kGeoFields, .required = json::field_bit(0)};

constexpr std::string_view kDeviceFields[] = {"hash", "description"};
// Only hash is required; description may be missing.
constexpr json::ObjectSchema kDeviceSchema{
    .expecting = "struct DeviceFingerprint", .fields = kDeviceFields, .required = json::field_bit(0)};

// All five keys are written on each call, in the same order as kGeoFields.
void write_geo(json::Writer& w, const GeoLocation& g) {
  w.begin_object()
      .key("country_code")
      .string(g.country_code)
      .key("region")
      .optional_string(g.region)
      .key("city")
      .optional_string(g.city)
      .key("latitude")
      .optional_f64(g.latitude)
      .key("longitude")
      .optional_f64(g.longitude)
      .end_object();
}

void write_device(json::Writer& w, const DeviceFingerprint& d) {
  w.begin_object().key("hash").string(d.hash).key("description").optional_string(d.description).end_object();
}

Result<void, SchemaError> read_geo(Node& node, GeoLocation& g) {
  // The index follows kGeoFields, so the default branch handles index 4, longitude.
  return node.object(kGeoSchema, [&](std::size_t field, Node& v) -> Result<void, SchemaError> {
    switch (field) {
      case 0:
        return json::assign(g.country_code, v.string());
      case 1:
        return json::assign(g.region, v.optional_string());
      case 2:
        return json::assign(g.city, v.optional_string());
      case 3:
        return json::assign(g.latitude, v.optional_f64());
      default:
        return json::assign(g.longitude, v.optional_f64());
    }
  });
}

Result<void, SchemaError> read_device(Node& node, DeviceFingerprint& d) {
  return node.object(kDeviceSchema, [&](std::size_t field, Node& v) -> Result<void, SchemaError> {
    // Index 0 is hash; any other index the schema passes is description.
    if (field == 0) return json::assign(d.hash, v.string());
    return json::assign(d.description, v.optional_string());
  });
}

Result<void, SchemaError> read_session_id(Node& v, common::Uuid& out) {
  // A non-string value fails here with the reader's own error, before any UUID parsing is
  // attempted.
  auto text = v.string_view();
  if (!text) return fail(text.error());
  auto id = common::Uuid::parse(*text);
  // A malformed UUID is reported at this node, with the parser's message appended.
  if (!id) return fail(v.error(SchemaError::custom("invalid UUID: " + id.error().display())));
  out = *id;
  return {};
}

Result<void, SchemaError> read_instant(Node& v, common::Instant& out) {
  auto text = v.string_view();
  if (!text) return fail(text.error());
  // This is the same RFC 3339 form that to_json writes through format_rfc3339, so written sessions
  // read back.
  auto t = common::parse_rfc3339(*text);
  if (!t) return fail(v.error(SchemaError::custom(t.error().display())));
  out = *t;
  return {};
}

Result<void, SchemaError> read_ip(Node& v, common::IpAddr& out) {
  auto text = v.string_view();
  if (!text) return fail(text.error());
  auto ip = common::IpAddr::parse(*text);
  // The error quotes the rejected text and names "an IP address" as what was expected.
  if (!ip) return fail(v.error(SchemaError::invalid_value(json::describe_string(*text), "an IP address")));
  out = *ip;
  return {};
}

Result<void, SchemaError> read_fields(Node& node, SessionState& s) {
  return node.object(kSessionSchema, [&](std::size_t field, Node& v) -> Result<void, SchemaError> {
    switch (field) {
      case 0:
        return read_session_id(v, s.session_id);
      case 1:
        return read_instant(v, s.started_at);
      case 2:
        return json::assign(s.action_count, v.u64());
      case 3:
        // Each element must be a string. Names are appended in document order, and the first
        // non-string stops the read with its error.
        return v.elements([&](Node& e) -> Result<void, SchemaError> {
          auto name = e.string();
          if (!name) return fail(name.error());
          s.action_history.push_back(std::move(*name));
          return {};
        });
      case 4:
        return json::assign(s.invalidated, v.boolean());
      case 5:
        // The three origin fields go through read_optional, which hands a value to read_ip,
        // read_device or read_geo.
        return json::read_optional(v, s.origin_ip, read_ip);
      case 6:
        return json::read_optional(v, s.origin_device, read_device);
      default:
        return json::read_optional(v, s.origin_geo, read_geo);
    }
  });
}

}  // namespace

std::string SessionState::to_json() const {
  json::Writer w(256);
  w.begin_object()
      .key("session_id")
      .string(session_id.to_string())
      .key("started_at")
      .string(common::format_rfc3339(started_at))
      .key("action_count")
      .u64(action_count)
      .key("action_history")
      .begin_array();
  // History is written in stored order, which the reader preserves when appending.
  for (const std::string& name : action_history) w.string(name);
  // Absent origin fields are written as explicit null rather than omitted, so every key of
  // kSessionFields appears in the output.
  w.end_array().key("invalidated").boolean(invalidated).key("origin_ip");
  if (origin_ip) {
    w.string(origin_ip->to_string());
  } else {
    w.null();
  }
  w.key("origin_device");
  if (origin_device) {
    write_device(w, *origin_device);
  } else {
    w.null();
  }
  w.key("origin_geo");
  if (origin_geo) {
    write_geo(w, *origin_geo);
  } else {
    w.null();
  }
  w.end_object();
  return std::move(w).take();
}

Result<SessionState, SchemaError> SessionState::from_json(std::string_view text) {
  // read_record reads the text and drives read_fields over its top-level object.
  return json::read_record<SessionState>(text, read_fields);
}

}  // namespace ostrel::core
