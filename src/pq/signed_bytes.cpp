/*
 * Writes and reads the JSON of a signed channel message: a SignedPayload record nested under
 * signed_payload, beside the two label strings. The Field enum indexes both the key names and the
 * schema bits, so the writer, the reader and the schema share one order.
 */
#include "pq/signed_bytes.hpp"

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "pq/record_fields.hpp"

namespace ostrel::pq {

namespace json = common::json;
using common::fail;
using common::Result;
using json::Node;
using json::SchemaError;

namespace {

enum Field : std::size_t { kSignedPayload, kContextId, kCorrelationId, kFieldCount };
constexpr std::string_view kFields[] = {"signed_payload", "context_id", "correlation_id"};
// This keeps the enum and the key list the same length, so a field added to one and not the other
// fails to compile.
static_assert(std::size(kFields) == kFieldCount);
constexpr json::ObjectSchema kSchema{
    .expecting = "struct SignedBytes",
    .fields = kFields,
    .required =
        json::field_bit(kSignedPayload) | json::field_bit(kContextId) | json::field_bit(kCorrelationId),
};

Result<void, SchemaError> read_fields(Node& node, SignedBytes& out) {
  return node.object(kSchema, [&](std::size_t field, Node& v) -> Result<void, SchemaError> {
    switch (static_cast<Field>(field)) {
      case kSignedPayload:
        return SignedPayload::read_json(v, out.signed_payload);
      case kContextId:
        return json::assign(out.context_id, v.string());
      case kCorrelationId:
        return json::assign(out.correlation_id, v.string());
      // kFieldCount is not a field. Listing it keeps the switch covering every enumerator, and an
      // index that reaches it falls through to the error below.
      case kFieldCount:
        break;
    }
    return fail(SchemaError::custom("field index out of the schema"));
  });
}

}  // namespace

Result<std::string, PqError> SignedBytes::to_json() const {
  const SignedPayload& p = signed_payload;
  // The bound covers data, the ML-DSA signature and 64 bytes for an Ed25519 signature as byte
  // arrays, the four strings escaped, one timestamp, and 192 for keys and punctuation. For 10 data
  // bytes, a 3309-byte signature and 40 string characters in all: 13534 + 242 + 48 + 192 = 14016.
  json::Writer w(byte_array_bound(p.data.size() + p.ml_dsa_signature.size() + 64) +
                 string_bound(p.key_id.size() + p.nonce.size() + context_id.size() + correlation_id.size()) +
                 kTimestampBound + 192);
  w.begin_object().key(kFields[kSignedPayload]);
  // The nested record goes into the same writer, so its text becomes the value of signed_payload.
  // Any invalid UTF-8 in its key id or nonce is caught by the check below.
  p.write_json(w);
  w.key(kFields[kContextId]).string(context_id);
  w.key(kFields[kCorrelationId]).string(correlation_id).end_object();
  if (w.replaced_invalid_utf8())
    return fail(PqError::serialization("signed message text is not valid UTF-8"));
  return std::move(w).take();
}

Result<SignedBytes, SchemaError> SignedBytes::from_json(std::string_view text) {
  return json::read_record<SignedBytes>(text, read_fields);
}

}  // namespace ostrel::pq
