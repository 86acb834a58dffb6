/*
 * Checks SignedPayload records against verifying keys taken from a bundle or given raw. verify()
 * refuses a badly formed nonce first. It then recomposes the message from the payload's data,
 * nonce and signed_at and checks the ML-DSA signature. In hybrid mode only, it also requires and
 * checks the Ed25519 signature.
 */
#include "pq/verifier.hpp"

namespace ostrel::pq {

using common::fail;
using common::Result;

Verifier Verifier::from_bundle(const PublicKeyBundle& bundle, bool hybrid) {
  // In non-hybrid mode the bundle's Ed25519 key is not passed on at all.
  return from_keys(
      bundle.ml_dsa_verifying_key,
      hybrid ? std::optional(std::span<const std::uint8_t>(bundle.ed25519_verifying_key)) : std::nullopt,
      hybrid);
}

Verifier Verifier::from_keys(std::span<const std::uint8_t> ml_dsa_verifying_key,
                             std::optional<std::span<const std::uint8_t>> ed25519_verifying_key,
                             bool hybrid) {
  return Verifier(
      MlDsaVerifyingKey(ml_dsa_verifying_key),
      hybrid && ed25519_verifying_key ? Ed25519VerifyingKey(*ed25519_verifying_key) : Ed25519VerifyingKey(),
      hybrid);
}

Result<void, PqError> Verifier::verify(const SignedPayload& payload) const {
  // The same refusal text the signer uses, reported here as a verification error.
  if (!is_nonce_form(payload.nonce)) return fail(PqError::verification(std::string(kNonceFormRefusal)));
  const auto message = compose_message(payload.data, payload.nonce, payload.signed_at);
  // The key, the signature's length and encoding, the check.
  if (auto r = ml_dsa_.verify(message, payload.ml_dsa_signature, kPayloadWording); !r) return r;
  // A non-hybrid verifier stops here, so any Ed25519 signature in the payload is ignored.
  if (!hybrid_) return {};
  // The guard against a record stripped down to its ML-DSA half.
  if (!payload.ed25519_signature)
    return fail(PqError::verification("hybrid mode requires Ed25519 signature"));
  return ed25519_.verify(message, *payload.ed25519_signature, kPayloadWording);
}

}  // namespace ostrel::pq
