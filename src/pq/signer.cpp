/*
 * Turns byte strings into SignedPayload records. Either factory builds a Signer from a key pair or
 * from raw seeds. sign() draws a random v4 UUID as the nonce and takes the current instant, then
 * hands both to sign_at(). sign_at() composes one message from data, nonce and time, and fills the
 * record. It always signs that message with ML-DSA, and also with Ed25519 when the signer is
 * hybrid.
 */
#include "pq/signer.hpp"

#include "common/uuid.hpp"

namespace ostrel::pq {

using common::fail;
using common::Result;

Signer Signer::from_keypair(const OstrelKeyPair& keypair, bool hybrid) {
  // With hybrid false, nullopt is passed, so the key pair's Ed25519 key is never read.
  return from_keys(keypair.ml_dsa_signing_key.span(),
                   hybrid ? std::optional(keypair.ed25519_signing_key.span()) : std::nullopt, keypair.id,
                   hybrid);
}

Signer Signer::from_keys(std::span<const std::uint8_t> ml_dsa_seed,
                         std::optional<std::span<const std::uint8_t>> ed25519_seed, std::string key_id,
                         bool hybrid) {
  // A non-hybrid signer, or a hybrid one given no Ed25519 seed, gets a default-constructed
  // Ed25519SigningKey; the header says the missing key is reported when signing.
  return Signer(MlDsaSigningKey(ml_dsa_seed),
                hybrid && ed25519_seed ? Ed25519SigningKey(*ed25519_seed) : Ed25519SigningKey(),
                std::move(key_id), hybrid);
}

Result<SignedPayload, PqError> Signer::sign(std::span<const std::uint8_t> data) const {
  auto nonce = common::Uuid::new_v4();
  if (!nonce) return fail(PqError::signing("nonce RNG: " + nonce.error().display()));
  return sign_at(data, nonce->to_string(), common::Instant::now());
}

Result<SignedPayload, PqError> Signer::sign_at(std::span<const std::uint8_t> data, std::string nonce,
                                               common::Instant signed_at) const {
  // The nonce form is checked before any signing work, so a nonce a verifier would refuse never
  // produces a signature.
  if (!is_nonce_form(nonce)) return fail(PqError::signing(std::string(kNonceFormRefusal)));
  // Both signatures cover this same message, and the verifier recomposes it from the payload's
  // data, nonce and signed_at.
  const auto message = compose_message(data, nonce, signed_at);
  auto ml_dsa = ml_dsa_.sign(message, "ML-DSA-65: ");
  if (!ml_dsa) return fail(std::move(ml_dsa.error()));
  SignedPayload out;
  // ML-DSA has already succeeded here; if Ed25519 then fails, no partial record is returned.
  if (hybrid_) {
    auto ed = ed25519_.sign(message);
    if (!ed) return fail(std::move(ed.error()));
    out.ed25519_signature.emplace(ed->begin(), ed->end());
  }
  out.data.assign(data.begin(), data.end());
  out.ml_dsa_signature.assign(ml_dsa->begin(), ml_dsa->end());
  out.key_id = key_id_;
  out.signed_at = signed_at;
  out.nonce = std::move(nonce);
  return out;
}

}  // namespace ostrel::pq
