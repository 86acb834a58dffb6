/*
 * Reads and writes the signed manifest as a two-field JSON object. It also builds one by
 * serializing the bundles to compact text and signing that exact text with an ML-DSA key expanded
 * from a seed. Since the signature covers bundles_json byte for byte, a verifier checks the stored
 * text as is, without re-serializing.
 */
#include "pq/directory/signed_directory_manifest.hpp"

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "pq/ml_dsa_keys.hpp"
#include "pq/record_fields.hpp"

namespace ostrel::pq {

namespace json = common::json;
using common::fail;
using common::Result;
using json::Node;
using json::SchemaError;

namespace {

// Positions matter: read_fields treats field 0 as bundles_json and field 1 as signature, and the
// required bits name both.
constexpr std::string_view kManifestFields[] = {"bundles_json", "signature"};
constexpr json::ObjectSchema kManifestSchema{
    .expecting = "struct SignedDirectoryManifest",
    .fields = kManifestFields,
    .required = json::field_bit(0) | json::field_bit(1),
};

Result<void, SchemaError> read_fields(Node& node, SignedDirectoryManifest& m) {
  return node.object(kManifestSchema, [&](std::size_t field, Node& v) -> Result<void, SchemaError> {
    if (field == 0) return json::assign(m.bundles_json, v.string());
    // With only two fields in the schema, any field that is not 0 is the signature.
    return json::assign(m.signature, v.bytes());
  });
}

}  // namespace

std::string SignedDirectoryManifest::to_json() const {
  // Sizes the writer from the bounds of both values, plus 40 for the keys and punctuation.
  json::Writer w(string_bound(bundles_json.size()) + byte_array_bound(signature.size()) + 40);
  w.begin_object().key("bundles_json").string(bundles_json).key("signature");
  w.bytes(signature);
  w.end_object();
  return std::move(w).take();
}

Result<SignedDirectoryManifest, SchemaError> SignedDirectoryManifest::from_json(std::string_view text) {
  return json::read_record<SignedDirectoryManifest>(text, read_fields);
}

Result<SignedDirectoryManifest, PqError> build_signed_manifest(std::span<const PublicKeyBundle> bundles,
                                                               std::span<const std::uint8_t> ml_dsa_seed) {
  auto text = bundles_to_json(bundles);
  if (!text) return fail(PqError::serialization("bundles: " + text.error().text));
  // The seed's length is checked before any expansion.
  const MlDsaSigningKey key(ml_dsa_seed);
  // The signature covers the same bytes stored in bundles_json; the second argument prefixes any
  // signing error.
  auto sig = key.sign(std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()),
                      "ML-DSA manifest: ");
  if (!sig) return fail(std::move(sig.error()));
  return SignedDirectoryManifest{std::move(*text), std::vector<std::uint8_t>(sig->begin(), sig->end())};
}

}  // namespace ostrel::pq
