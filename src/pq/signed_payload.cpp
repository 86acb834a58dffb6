/*
 * Serializes a signature record as JSON, checks that a nonce has the fixed UUID form, and builds
 * the exact byte string the signatures cover. Signers and verifiers must agree on compose_message
 * byte for byte. The JSON only carries the parts, and the key id it holds is not among the signed
 * bytes.
 */
#include "pq/signed_payload.hpp"

#include "pq/record_fields.hpp"

namespace ostrel::pq {

namespace json = common::json;
using common::fail;
using common::Result;
using json::Node;
using json::SchemaError;

namespace {

constexpr std::string_view kPayloadFields[] = {"data",   "ml_dsa_signature", "ed25519_signature",
                                               "key_id", "signed_at",        "nonce"};
// ed25519_signature (index 2) is the one field left out of the required bits, so a PQ-only record
// may omit it.
constexpr json::ObjectSchema kPayloadSchema{
    .expecting = "struct SignedPayload",
    .fields = kPayloadFields,
    .required = json::field_bit(0) | json::field_bit(1) | json::field_bit(3) | json::field_bit(4) |
                json::field_bit(5),
};

}  // namespace

void SignedPayload::write_json(json::Writer& w) const {
  w.begin_object().key("data");
  w.bytes(data);
  w.key("ml_dsa_signature");
  w.bytes(ml_dsa_signature);
  w.key("ed25519_signature");
  // A PQ-only record still writes the key, as null.
  if (ed25519_signature) {
    w.bytes(*ed25519_signature);
  } else {
    w.null();
  }
  w.key("key_id").string(key_id).key("signed_at").string(common::format_rfc3339(signed_at));
  w.key("nonce").string(nonce).end_object();
}

std::string SignedPayload::to_json() const {
  // The bound covers data, the ML-DSA signature and a 64-byte Ed25519 signature as byte arrays,
  // the key id's length, and 192 for the keys, timestamp and nonce.
  json::Writer w(byte_array_bound(data.size() + ml_dsa_signature.size() + 64) + key_id.size() + 192);
  write_json(w);
  return std::move(w).take();
}

Result<void, SchemaError> SignedPayload::read_json(Node& node, SignedPayload& out) {
  return node.object(kPayloadSchema, [&](std::size_t field, Node& v) -> Result<void, SchemaError> {
    switch (field) {
      case 0:
        return json::assign(out.data, v.bytes());
      case 1:
        return json::assign(out.ml_dsa_signature, v.bytes());
      case 2:
        return read_optional_bytes(v, out.ed25519_signature);
      case 3:
        return json::assign(out.key_id, v.string());
      case 4:
        return read_instant(v, out.signed_at);
      default:
        // Index 5, the nonce, is taken as any string here. Its form is tested separately by
        // is_nonce_form.
        return json::assign(out.nonce, v.string());
    }
  });
}

Result<SignedPayload, SchemaError> SignedPayload::from_json(std::string_view text) {
  return json::read_record<SignedPayload>(text, read_json);
}

bool is_nonce_form(std::string_view nonce) noexcept {
  // For example, "123e4567-e89b-12d3-a456-426614174000" passes. The same without hyphens is 32
  // characters and fails on length, and one with a "g" in place of a digit fails the hex test.
  if (nonce.size() != 36) return false;
  for (std::size_t i = 0; i < nonce.size(); ++i) {
    const char c = nonce[i];
    // These are the zero-based positions of the hyphens in the 8-4-4-4-12 grouping.
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (hyphen_place ? c != '-' : !hex) return false;
  }
  return true;
}

std::vector<std::uint8_t> compose_message(std::span<const std::uint8_t> data, std::string_view nonce,
                                          common::Instant signed_at) {
  const std::string when = rfc3339_with_offset(signed_at);
  std::vector<std::uint8_t> out;
  // The reserve is exact, since the parts are appended with nothing between them. For example, 5
  // data bytes, a 36-character nonce and a 25-character time without fraction give 66 bytes.
  out.reserve(data.size() + nonce.size() + when.size());
  out.insert(out.end(), data.begin(), data.end());
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.insert(out.end(), when.begin(), when.end());
  return out;
}

}  // namespace ostrel::pq
