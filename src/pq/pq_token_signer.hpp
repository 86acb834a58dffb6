#pragma once
// The gate's token signer: ML-DSA-65 over a permit token's canonical bytes, optionally with
// Ed25519 beside it, delivered as a SignedTokenEnvelope. It carries both halves of each key pair,
// so the same object signs and verifies. Keys are decoded and expanded once, when the signer is
// built; a key of the wrong length is reported on every use, never at construction.
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/token_signer.hpp"
#include "pq/ml_dsa_keys.hpp"
#include "pq/ostrel_key_pair.hpp"
#include "pq/pq_error.hpp"

namespace ostrel::pq {

class PqTokenSigner final : public core::TokenSigner {
 public:
  struct Keys {
    std::span<const std::uint8_t> ml_dsa_seed;
    std::span<const std::uint8_t> ml_dsa_verifying_key;
    // Both present for a hybrid signer.
    std::optional<std::span<const std::uint8_t>> ed25519_seed;
    std::optional<std::span<const std::uint8_t>> ed25519_verifying_key;
  };
  static std::shared_ptr<PqTokenSigner> from_keys(const Keys& keys, std::string key_id, bool hybrid);
  // The keypair's ML-DSA (and for a hybrid signer Ed25519) keys; the keypair's id unless given.
  static std::shared_ptr<PqTokenSigner> from_keypair(const OstrelKeyPair& keypair, bool hybrid,
                                                     std::optional<std::string> key_id = std::nullopt);

  // The envelope JSON. Deterministic: one token always gives the same bytes.
  common::Result<std::vector<std::uint8_t>, core::OstrelError> sign(
      const core::PermitToken& token) const override;
  // The signer's own keys, whatever key id the envelope names.
  common::Result<void, core::OstrelError> verify(const core::PermitToken& token,
                                                 std::span<const std::uint8_t> signature) const override;

  const std::string& key_id() const noexcept { return key_id_; }
  bool is_hybrid() const noexcept { return hybrid_; }

  PqTokenSigner(const Keys& keys, std::string key_id, bool hybrid);

 private:
  MlDsaSigningKey ml_dsa_signing_;
  MlDsaVerifyingKey ml_dsa_verifying_;
  Ed25519SigningKey ed25519_signing_;
  Ed25519VerifyingKey ed25519_verifying_;
  std::string key_id_;
  bool hybrid_;
};

// Only the PqError's display travels on, as the core error's text.
core::OstrelError to_core_err(const PqError& e);

}  // namespace ostrel::pq
