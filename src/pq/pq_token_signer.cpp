/*
 * Signs and verifies permit tokens with ML-DSA-65, adding Ed25519 in hybrid mode, and carries the
 * signatures in a SignedTokenEnvelope JSON. The constructor decodes the keys once into the key
 * objects, whose decoding errors surface at the first sign or verify. Every PqError from this
 * layer is returned as a core Serialization error carrying its display text.
 */
#include "pq/pq_token_signer.hpp"

#include "pq/signed_token_envelope.hpp"

namespace ostrel::pq {

using common::fail;
using common::Result;
using core::OstrelError;

// Maps every PqError kind to core Serialization, so a caller sees for example "signature
// verification failed: ML-DSA-65: ..." only as text.
core::OstrelError to_core_err(const PqError& e) { return OstrelError::serialization(e.display()); }

// The Ed25519 keys are built only in hybrid mode when they were supplied. Otherwise they are left
// empty, and in hybrid mode using them fails with the "missing Ed25519 key" texts.
PqTokenSigner::PqTokenSigner(const Keys& keys, std::string key_id, bool hybrid)
    : ml_dsa_signing_(keys.ml_dsa_seed),
      ml_dsa_verifying_(keys.ml_dsa_verifying_key),
      ed25519_signing_(hybrid && keys.ed25519_seed ? Ed25519SigningKey(*keys.ed25519_seed)
                                                   : Ed25519SigningKey()),
      ed25519_verifying_(hybrid && keys.ed25519_verifying_key
                             ? Ed25519VerifyingKey(*keys.ed25519_verifying_key)
                             : Ed25519VerifyingKey()),
      key_id_(std::move(key_id)),
      hybrid_(hybrid) {}

std::shared_ptr<PqTokenSigner> PqTokenSigner::from_keys(const Keys& keys, std::string key_id, bool hybrid) {
  return std::make_shared<PqTokenSigner>(keys, std::move(key_id), hybrid);
}

std::shared_ptr<PqTokenSigner> PqTokenSigner::from_keypair(const OstrelKeyPair& keypair, bool hybrid,
                                                           std::optional<std::string> key_id) {
  // Keys holds spans into the keypair, but the members built from it hold decoded key objects, so
  // the keypair needs to last only through this call.
  const Keys keys{
      .ml_dsa_seed = keypair.ml_dsa_signing_key.span(),
      .ml_dsa_verifying_key = keypair.ml_dsa_verifying_key,
      .ed25519_seed = hybrid ? std::optional(keypair.ed25519_signing_key.span()) : std::nullopt,
      .ed25519_verifying_key =
          hybrid ? std::optional(std::span<const std::uint8_t>(keypair.ed25519_verifying_key)) : std::nullopt,
  };
  // Without an explicit key_id, the envelope carries the keypair's own id.
  return from_keys(keys, key_id ? std::move(*key_id) : keypair.id, hybrid);
}

Result<std::vector<std::uint8_t>, OstrelError> PqTokenSigner::sign(const core::PermitToken& token) const {
  // Both signatures cover the same canonical bytes, and verify rebuilds them the same way, so any
  // change to canonical_bytes invalidates tokens signed before it.
  const auto message = token.canonical_bytes();
  auto ml_dsa = ml_dsa_signing_.sign(message, "ML-DSA-65: ");
  if (!ml_dsa) return fail(to_core_err(ml_dsa.error()));
  SignedTokenEnvelope envelope{
      .key_id = key_id_,
      .algorithm = std::string(hybrid_ ? kAlgorithmHybrid : kAlgorithmPqOnly),
      .ml_dsa_signature = std::vector<std::uint8_t>(ml_dsa->begin(), ml_dsa->end()),
      .ed25519_signature = std::nullopt,
  };
  // A PQ-only envelope keeps ed25519_signature null.
  if (hybrid_) {
    auto ed = ed25519_signing_.sign(message);
    if (!ed) return fail(to_core_err(ed.error()));
    envelope.ed25519_signature.emplace(ed->begin(), ed->end());
  }
  return envelope.to_json_bytes();
}

Result<void, OstrelError> PqTokenSigner::verify(const core::PermitToken& token,
                                                std::span<const std::uint8_t> signature) const {
  auto envelope = SignedTokenEnvelope::from_json(
      std::string_view(reinterpret_cast<const char*>(signature.data()), signature.size()));
  if (!envelope)
    return fail(OstrelError::serialization("token envelope parse: " + envelope.error().display()));
  // The envelope's algorithm is checked against this signer's mode before any signature arithmetic
  // runs.
  if (auto refusal = algorithm_refusal(envelope->algorithm, hybrid_)) {
    return fail(OstrelError::serialization(std::move(*refusal)));
  }
  const auto message = token.canonical_bytes();
  if (auto r = ml_dsa_verifying_.verify(message, envelope->ml_dsa_signature, kEnvelopeWording); !r) {
    return fail(to_core_err(r.error()));
  }
  // In PQ-only mode any Ed25519 signature in the envelope is ignored.
  if (!hybrid_) return {};
  // In hybrid mode an absent Ed25519 signature is a Serialization error raised here, not a
  // Verification error from the key.
  if (!envelope->ed25519_signature)
    return fail(OstrelError::serialization("hybrid envelope missing Ed25519 signature"));
  if (auto r = ed25519_verifying_.verify(message, *envelope->ed25519_signature, kEnvelopeWording); !r) {
    return fail(to_core_err(r.error()));
  }
  return {};
}

}  // namespace ostrel::pq
