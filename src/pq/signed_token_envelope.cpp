/*
 * Writes and reads the envelope that forms a permit token's signature bytes. It also decides
 * whether an envelope's algorithm name suits a verifier's mode. The writer emits fields in schema
 * order and leaves out ed25519_signature when there is none. The reader accepts either that
 * omission or a null for the same field.
 */
#include "pq/signed_token_envelope.hpp"

#include "common/caller_text.hpp"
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

constexpr std::string_view kEnvelopeFields[] = {"key_id", "algorithm", "ml_dsa_signature",
                                                "ed25519_signature"};
// key_id, algorithm and ml_dsa_signature are required. The Ed25519 signature (index 3) is not, so
// a PQ-only envelope parses.
constexpr json::ObjectSchema kEnvelopeSchema{
    .expecting = "struct SignedTokenEnvelope",
    .fields = kEnvelopeFields,
    .required = json::field_bit(0) | json::field_bit(1) | json::field_bit(2),
};

Result<void, SchemaError> read_fields(Node& node, SignedTokenEnvelope& e) {
  return node.object(kEnvelopeSchema, [&](std::size_t field, Node& v) -> Result<void, SchemaError> {
    switch (field) {
      case 0:
        return json::assign(e.key_id, v.string());
      case 1:
        return json::assign(e.algorithm, v.string());
      case 2:
        return json::assign(e.ml_dsa_signature, v.bytes());
      default:
        return read_optional_bytes(v, e.ed25519_signature);
    }
  });
}

}  // namespace

std::vector<std::uint8_t> SignedTokenEnvelope::to_json_bytes() const {
  // The bound covers the ML-DSA signature plus 64 bytes of Ed25519 signature as one byte array,
  // both strings escaped, and 80 for keys and punctuation.
  json::Writer w(byte_array_bound(ml_dsa_signature.size() + 64) + string_bound(key_id.size()) +
                 string_bound(algorithm.size()) + 80);
  w.begin_object().key("key_id").string(key_id).key("algorithm").string(algorithm).key("ml_dsa_signature");
  w.bytes(ml_dsa_signature);
  // When there is no Ed25519 signature, its key is left out entirely instead of being written as
  // null, which differs from SignedPayload.
  if (ed25519_signature) {
    w.key("ed25519_signature");
    w.bytes(*ed25519_signature);
  }
  w.end_object();
  const std::string& text = w.str();
  return {text.begin(), text.end()};
}

Result<SignedTokenEnvelope, SchemaError> SignedTokenEnvelope::from_json(std::string_view text) {
  return json::read_record<SignedTokenEnvelope>(text, read_fields);
}

std::optional<std::string> algorithm_refusal(std::string_view algorithm, bool hybrid) {
  // Each mode takes one exact name, with no other accepted. For example, "ml-dsa-65" sent to a
  // hybrid verifier is refused as non-hybrid, and the reverse is refused by the PQ-only branch.
  // The envelope's text passes through caller_text before it enters either message.
  if (hybrid) {
    if (algorithm == kAlgorithmHybrid) return std::nullopt;
    return "hybrid verifier rejects non-hybrid algorithm '" + common::caller_text(algorithm) + "'";
  }
  if (algorithm == kAlgorithmPqOnly) return std::nullopt;
  return "PQ-only verifier expected '" + std::string(kAlgorithmPqOnly) + "', got '" +
         common::caller_text(algorithm) + "'";
}

}  // namespace ostrel::pq
