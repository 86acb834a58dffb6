#pragma once
// Signs byte strings into SignedPayload records: ML-DSA-65 always, Ed25519 too in hybrid mode.
// The keys are expanded when the signer is built and kept (wiped) for its life. Immutable and
// safe to share between threads.
#include <span>
#include <string>

#include "common/error.hpp"
#include "pq/ml_dsa_keys.hpp"
#include "pq/ostrel_key_pair.hpp"
#include "pq/pq_error.hpp"
#include "pq/signed_payload.hpp"

namespace ostrel::pq {

class Signer {
 public:
  // Never fails: a key that cannot be used is reported by sign().
  static Signer from_keypair(const OstrelKeyPair& keypair, bool hybrid);
  // From raw keys: a 32-byte ML-DSA seed and, for a hybrid signer, a 32-byte Ed25519 secret
  // (nullptr-like empty optional: "hybrid signer missing Ed25519 key" at sign time).
  static Signer from_keys(std::span<const std::uint8_t> ml_dsa_seed,
                          std::optional<std::span<const std::uint8_t>> ed25519_seed, std::string key_id,
                          bool hybrid);

  // A fresh nonce and the current time bound into the message; deterministic signatures.
  // KeyGeneration for a seed that is not 32 bytes; Signing for the Ed25519 key or a primitive.
  common::Result<SignedPayload, PqError> sign(std::span<const std::uint8_t> data) const;
  // The same with the nonce and time given, for callers that fix them (and for tests); Signing
  // for a nonce not in the form is_nonce_form takes, which no verifier would accept.
  common::Result<SignedPayload, PqError> sign_at(std::span<const std::uint8_t> data,
                                                               std::string nonce,
                                                               common::Instant signed_at) const;

  const std::string& key_id() const noexcept { return key_id_; }
  bool is_hybrid() const noexcept { return hybrid_; }

 private:
  Signer(MlDsaSigningKey ml_dsa, Ed25519SigningKey ed25519, std::string key_id, bool hybrid)
      : ml_dsa_(std::move(ml_dsa)),
        ed25519_(std::move(ed25519)),
        key_id_(std::move(key_id)),
        hybrid_(hybrid) {}

  MlDsaSigningKey ml_dsa_;
  Ed25519SigningKey ed25519_;
  std::string key_id_;
  bool hybrid_;
};

}  // namespace ostrel::pq
