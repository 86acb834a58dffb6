#pragma once
// The key material of the signing objects of this layer, decoded and expanded once when the
// object is built, so each signature or check costs only the signature arithmetic. A key that
// cannot be decoded is kept as its error and reported at first use, in the order the checks
// of each operation ask for.
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "common/error.hpp"
#include "crypto/classical/ed25519.hpp"
#include "crypto/mldsa65/mldsa65.hpp"
#include "pq/pq_error.hpp"

namespace ostrel::pq {

// Decodes an ML-DSA-65 verifying key: exactly 1952 bytes, else KeyGeneration
// "invalid ML-DSA VK bytes: could not convert slice to array". Any 1952 bytes decode.
common::Result<crypto::MlDsa65PublicKey, PqError> load_ml_dsa_verifying_key(
    std::span<const std::uint8_t> bytes);

// An ML-DSA-65 signing key expanded from its 32-byte seed.
class MlDsaSigningKey {
 public:
  explicit MlDsaSigningKey(std::span<const std::uint8_t> seed);
  // FIPS 204 ML-DSA.Sign, deterministic (rnd all zeros), empty context, pure. KeyGeneration
  // "ML-DSA seed must be 32 bytes, got {}" for a seed of another length; Signing "{prefix}{}"
  // when the primitive fails.
  common::Result<crypto::MlDsa65Signature, PqError> sign(std::span<const std::uint8_t> message,
                                                                       std::string_view failure_prefix) const;

 private:
  common::Result<crypto::MlDsa65PrivateKey, PqError> key_;
};

// An Ed25519 signing key from its 32-byte secret, or none.
class Ed25519SigningKey {
 public:
  Ed25519SigningKey() = default;  // none: "hybrid signer missing Ed25519 key"
  explicit Ed25519SigningKey(std::span<const std::uint8_t> seed);
  common::Result<crypto::Ed25519Signature, PqError> sign(
      std::span<const std::uint8_t> message) const;

 private:
  std::optional<common::Result<crypto::Ed25519PrivateKey, PqError>> key_;
};

// The texts of the failed checks, which differ between signed payloads and token envelopes.
struct VerifyWording {
  std::string_view ml_dsa_length;       // "{}" + kSliceLengthMismatch
  std::string_view ml_dsa_failed;       // "{}" + the primitive's text
  std::string_view ed25519_key_length;  // "{}" + the found length
  std::string_view ed25519_sig_length;  // "{}" + the found length
};
inline constexpr VerifyWording kPayloadWording{
    .ml_dsa_length = "invalid ML-DSA signature encoding: ",
    .ml_dsa_failed = "ML-DSA: ",
    .ed25519_key_length = "Ed25519 verifying key must be 32 bytes, got ",
    .ed25519_sig_length = "Ed25519 signature must be 64 bytes, got ",
};
inline constexpr VerifyWording kEnvelopeWording{
    .ml_dsa_length = "ML-DSA sig encoding: ",
    .ml_dsa_failed = "ML-DSA-65: ",
    .ed25519_key_length = "Ed25519 VK must be 32 bytes, got ",
    .ed25519_sig_length = "Ed25519 sig must be 64 bytes, got ",
};

// An ML-DSA-65 verifying key decoded once.
class MlDsaVerifyingKey {
 public:
  explicit MlDsaVerifyingKey(std::span<const std::uint8_t> encoded);
  // The key's own decoding error first, then the signature's length (Verification
  // "{wording.ml_dsa_length}could not convert slice to array"), its encoding ("ML-DSA
  // signature decode failed") and the check itself ("{wording.ml_dsa_failed}{}").
  common::Result<void, PqError> verify(std::span<const std::uint8_t> message,
                                                     std::span<const std::uint8_t> signature,
                                                     const VerifyWording& wording) const;

 private:
  common::Result<crypto::MlDsa65PublicKey, PqError> key_;
};

// An Ed25519 verifying key decoded once, or none.
class Ed25519VerifyingKey {
 public:
  Ed25519VerifyingKey() = default;  // none: "hybrid verifier missing Ed25519 key"
  explicit Ed25519VerifyingKey(std::span<const std::uint8_t> encoded);
  // Key present, 32 bytes, a curve point ("Ed25519 VK: {}"); signature 64 bytes; RFC 8032
  // verification ("Ed25519: {}"). All Verification.
  common::Result<void, PqError> verify(std::span<const std::uint8_t> message,
                                                     std::span<const std::uint8_t> signature,
                                                     const VerifyWording& wording) const;

 private:
  struct WrongLength {
    std::size_t found;
  };
  // none, a key of the wrong length, one that is not a curve point, or the imported key
  std::variant<std::monostate, WrongLength, PqError, crypto::Ed25519PublicKey> key_;
};

}  // namespace ostrel::pq
