#pragma once
// Checks SignedPayload records against a bundle's keys, decoded once when the verifier is
// built. A hybrid verifier requires both signatures. Immutable and safe to share between threads.
#include "common/error.hpp"
#include "pq/ml_dsa_keys.hpp"
#include "pq/pq_error.hpp"
#include "pq/public_key_bundle.hpp"
#include "pq/signed_payload.hpp"

namespace ostrel::pq {

class Verifier {
 public:
  // Never fails; keys are checked when used.
  static Verifier from_bundle(const PublicKeyBundle& bundle, bool hybrid);
  static Verifier from_keys(std::span<const std::uint8_t> ml_dsa_verifying_key,
                            std::optional<std::span<const std::uint8_t>> ed25519_verifying_key, bool hybrid);

  // Neither the age of signed_at, nor key_id, nor the nonce's novelty is checked here; only the
  // nonce's form (is_nonce_form), first.
  common::Result<void, PqError> verify(const SignedPayload& payload) const;

  bool is_hybrid() const noexcept { return hybrid_; }

 private:
  Verifier(MlDsaVerifyingKey ml_dsa, Ed25519VerifyingKey ed25519, bool hybrid)
      : ml_dsa_(std::move(ml_dsa)), ed25519_(std::move(ed25519)), hybrid_(hybrid) {}

  MlDsaVerifyingKey ml_dsa_;
  Ed25519VerifyingKey ed25519_;
  bool hybrid_;
};

}  // namespace ostrel::pq
