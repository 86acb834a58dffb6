/*
 * Converts EncryptedPayload to and from JSON with one field table, kFields, driving both
 * directions: write_json emits the keys in table order, and read_fields lets the schema-driven
 * reader hand each recognised key to a switch by its index. serialize_encrypted_payload sizes the
 * writer from the field lengths first and refuses any output the writer had to alter for invalid
 * UTF-8. parse_encrypted_payload passes read_fields to the generic record reader.
 */
#include "pq/encrypted_payload.hpp"

#include "common/json/reader.hpp"
#include "pq/record_fields.hpp"

namespace ostrel::pq {

namespace json = common::json;
using common::fail;
using common::Result;
using json::Node;
using json::SchemaError;

namespace {

// The enum values index kFields, so the two must list the fields in the same order; the
// static_assert below checks only that the counts agree.
enum Field : std::size_t {
  kKemCiphertext,
  kEncryptedData,
  kNonce,
  kAuthTag,
  kEphemeralPk,
  kRecipientKeyId,
  kPayloadId,
  kFieldCount,
};
constexpr std::string_view kFields[] = {"kem_ciphertext",      "encrypted_data",   "nonce",     "auth_tag",
                                        "ephemeral_x25519_pk", "recipient_key_id", "payload_id"};
static_assert(std::size(kFields) == kFieldCount);
// ephemeral_x25519_pk is the one key left out of the required mask, so an ML-KEM-only payload may
// omit it and the field stays empty.
constexpr json::ObjectSchema kSchema{
    .expecting = "struct EncryptedPayload",
    .fields = kFields,
    .required = json::field_bit(kKemCiphertext) | json::field_bit(kEncryptedData) | json::field_bit(kNonce) |
                json::field_bit(kAuthTag) | json::field_bit(kRecipientKeyId) | json::field_bit(kPayloadId),
};

Result<void, SchemaError> read_fields(Node& node, EncryptedPayload& p) {
  return node.object(kSchema, [&](std::size_t field, Node& v) -> Result<void, SchemaError> {
    switch (static_cast<Field>(field)) {
      case kKemCiphertext:
        return json::assign(p.kem_ciphertext, v.bytes());
      case kEncryptedData:
        return json::assign(p.encrypted_data, v.bytes());
      case kNonce:
        return json::assign(p.nonce, v.bytes());
      case kAuthTag:
        return json::assign(p.auth_tag, v.bytes());
      case kEphemeralPk:
        return json::assign(p.ephemeral_x25519_pk, v.bytes());
      case kRecipientKeyId:
        return json::assign(p.recipient_key_id, v.string());
      case kPayloadId:
        return json::assign(p.payload_id, v.string());
      case kFieldCount:
        break;
    }
    // Reached for kFieldCount or any index outside the enum, which becomes a schema error instead
    // of being silently skipped.
    return fail(SchemaError::custom("field index out of the schema"));
  });
}

}  // namespace

void EncryptedPayload::write_json(json::Writer& w) const {
  w.begin_object().key(kFields[kKemCiphertext]).bytes(kem_ciphertext);
  w.key(kFields[kEncryptedData]).bytes(encrypted_data);
  w.key(kFields[kNonce]).bytes(nonce);
  w.key(kFields[kAuthTag]).bytes(auth_tag);
  w.key(kFields[kEphemeralPk]).bytes(ephemeral_x25519_pk);
  w.key(kFields[kRecipientKeyId]).string(recipient_key_id);
  w.key(kFields[kPayloadId]).string(payload_id).end_object();
}

Result<std::string, PqError> serialize_encrypted_payload(const EncryptedPayload& p) {
  // The capacity is byte_array_bound over the five byte fields together, plus string_bound over
  // both ids, plus a fixed 160. For example, byte fields of 1088, 26, 12, 0 and 32 bytes total
  // 1158, giving 2 + 4 * 1158 = 4634.
  json::Writer w(byte_array_bound(p.kem_ciphertext.size() + p.encrypted_data.size() + p.nonce.size() +
                                  p.auth_tag.size() + p.ephemeral_x25519_pk.size()) +
                 string_bound(p.recipient_key_id.size() + p.payload_id.size()) + 160);
  p.write_json(w);
  // This is checked after writing because only the writer knows whether it replaced anything.
  if (w.replaced_invalid_utf8())
    return fail(PqError::serialization("key id or payload id is not valid UTF-8"));
  return std::move(w).take();
}

Result<EncryptedPayload, SchemaError> parse_encrypted_payload(std::string_view text) {
  return json::read_record<EncryptedPayload>(text, read_fields);
}

}  // namespace ostrel::pq
