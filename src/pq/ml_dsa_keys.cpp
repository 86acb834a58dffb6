/*
 * Wraps ML-DSA-65 and Ed25519 keys so each is decoded or expanded once in its constructor. Any
 * failure is kept and returned by every later sign or verify call. Verifiers take their error
 * texts from a caller-supplied VerifyWording, so callers choose how length and failure errors
 * read. The Ed25519 verifying key keeps a variant of missing key, wrong length, decode error or
 * decoded key. The other wrappers keep a Result.
 */
#include "pq/ml_dsa_keys.hpp"

#include <string>

namespace ostrel::pq {

using common::fail;
using common::Result;
using crypto::CryptoError;

// The length is checked before the backend. Both failures are KeyGeneration errors with the same
// prefix.
Result<crypto::MlDsa65PublicKey, PqError> load_ml_dsa_verifying_key(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != crypto::kMlDsa65PublicKeyBytes) {
    return fail(PqError::key_generation(std::string("invalid ML-DSA VK bytes: ") + kSliceLengthMismatch));
  }
  auto key = crypto::MlDsa65PublicKey::from_bytes(bytes);
  if (!key) return fail(PqError::key_generation("invalid ML-DSA VK bytes: " + key.error().display()));
  return std::move(*key);
}

namespace {

Result<crypto::MlDsa65PrivateKey, PqError> expand_ml_dsa(std::span<const std::uint8_t> seed) {
  if (seed.size() != crypto::kMlDsa65SeedBytes) {
    // ML-DSA seed problems are KeyGeneration errors, whereas Ed25519 seed problems below are
    // Signing errors.
    return fail(PqError::key_generation(with_number("ML-DSA seed must be 32 bytes, got ", seed.size())));
  }
  auto key = crypto::MlDsa65PrivateKey::from_seed(seed);
  if (!key) return fail(PqError::key_generation(key.error().display()));
  return std::move(*key);
}

Result<crypto::Ed25519PrivateKey, PqError> import_ed25519(std::span<const std::uint8_t> seed) {
  if (seed.size() != crypto::kEd25519SeedSize) {
    return fail(PqError::signing(with_number("Ed25519 seed must be 32 bytes, got ", seed.size())));
  }
  auto key = crypto::Ed25519PrivateKey::from_seed(seed);
  if (!key) return fail(PqError::signing("Ed25519: " + key.error().display()));
  return std::move(*key);
}

}  // namespace

// A bad seed does not fail construction; it surfaces on each sign call.
MlDsaSigningKey::MlDsaSigningKey(std::span<const std::uint8_t> seed) : key_(expand_ml_dsa(seed)) {}

Result<crypto::MlDsa65Signature, PqError> MlDsaSigningKey::sign(std::span<const std::uint8_t> message,
                                                                std::string_view failure_prefix) const {
  if (!key_) return fail(key_.error());
  // Deterministic signing: the same key and message always give the same signature. A failure is
  // prefixed with the caller's failure_prefix.
  auto sig = key_->sign_deterministic(message);
  if (!sig) return fail(PqError::signing(std::string(failure_prefix) + sig.error().display()));
  return *sig;
}

Ed25519SigningKey::Ed25519SigningKey(std::span<const std::uint8_t> seed) : key_(import_ed25519(seed)) {}

Result<crypto::Ed25519Signature, PqError> Ed25519SigningKey::sign(
    std::span<const std::uint8_t> message) const {
  // An empty optional means no Ed25519 key was given; an engaged error is returned as stored.
  if (!key_) return fail(PqError::signing("hybrid signer missing Ed25519 key"));
  if (!*key_) return fail(key_->error());
  auto sig = (*key_)->sign(message);
  if (!sig) return fail(PqError::signing("Ed25519: " + sig.error().display()));
  return *sig;
}

MlDsaVerifyingKey::MlDsaVerifyingKey(std::span<const std::uint8_t> encoded)
    : key_(load_ml_dsa_verifying_key(encoded)) {}

Result<void, PqError> MlDsaVerifyingKey::verify(std::span<const std::uint8_t> message,
                                                std::span<const std::uint8_t> signature,
                                                const VerifyWording& wording) const {
  // Order of checks: stored key error, then signature length, then verification. An unusable key
  // is therefore reported even when the signature is malformed.
  if (!key_) return fail(key_.error());
  if (signature.size() != crypto::kMlDsa65SignatureBytes) {
    return fail(PqError::verification(std::string(wording.ml_dsa_length) + kSliceLengthMismatch));
  }
  auto r = key_->verify(message, signature);
  if (r) return {};
  // A decode failure gets fixed text whatever the wording; any other failure uses
  // wording.ml_dsa_failed plus the backend's text.
  if (r.error().kind == CryptoError::Kind::InvalidEncoding) {
    return fail(PqError::verification("ML-DSA signature decode failed"));
  }
  return fail(PqError::verification(std::string(wording.ml_dsa_failed) + r.error().display()));
}

// A wrong length keeps the size found and a decode failure keeps a Verification error; both are
// reported only when verify is called.
Ed25519VerifyingKey::Ed25519VerifyingKey(std::span<const std::uint8_t> encoded) {
  if (encoded.size() != crypto::kEd25519PublicKeySize) {
    key_ = WrongLength{encoded.size()};
    return;
  }
  auto key = crypto::Ed25519PublicKey::from_bytes(encoded);
  if (!key) {
    key_ = PqError::verification("Ed25519 VK: " + key.error().display());
  } else {
    key_ = std::move(*key);
  }
}

Result<void, PqError> Ed25519VerifyingKey::verify(std::span<const std::uint8_t> message,
                                                  std::span<const std::uint8_t> signature,
                                                  const VerifyWording& wording) const {
  // Order of checks: missing key, key length, key decode error, then signature length, before any
  // arithmetic.
  if (std::holds_alternative<std::monostate>(key_)) {
    return fail(PqError::verification("hybrid verifier missing Ed25519 key"));
  }
  if (const auto* wrong = std::get_if<WrongLength>(&key_)) {
    return fail(PqError::verification(with_number(wording.ed25519_key_length, wrong->found)));
  }
  if (const auto* error = std::get_if<PqError>(&key_)) return fail(*error);
  if (signature.size() != crypto::kEd25519SignatureSize) {
    return fail(PqError::verification(with_number(wording.ed25519_sig_length, signature.size())));
  }
  // Every other alternative has returned above, so only the decoded key remains here.
  auto r = std::get<crypto::Ed25519PublicKey>(key_).verify(message, signature);
  if (!r) return fail(PqError::verification("Ed25519: " + r.error().display()));
  return {};
}

}  // namespace ostrel::pq
