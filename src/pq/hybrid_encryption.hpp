#pragma once
// Hybrid public-key encryption to one recipient: ML-KEM-768 (FIPS 203) and, in hybrid mode, an
// X25519 exchange (RFC 7748) with a fresh ephemeral key; both shared secrets go through
// HKDF-SHA-256 (RFC 5869) into a ChaCha20-Poly1305 key (RFC 8439), with the recipient's key id
// as associated data. Confidentiality and integrity towards the recipient; the sender is not
// authenticated (the secure channel signs for that).
//
// Keys are decoded, checked or expanded once when the object is built, so a holder that seals
// or opens many messages pays only the per-message work. A key that cannot be used is kept as
// its error and reported when an operation reaches the step that needs it, so the order of the
// checks is that of a fresh decoding on every call.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "crypto/classical/x25519.hpp"
#include "crypto/mlkem768/mlkem768.hpp"
#include "pq/encrypted_payload.hpp"
#include "pq/ostrel_key_pair.hpp"
#include "pq/pq_error.hpp"
#include "pq/public_key_bundle.hpp"

namespace ostrel::pq {

// HKDF salt and info of the AEAD key; changing either makes every sealed payload unreadable.
inline constexpr std::string_view kHkdfSalt = "morvel-hx-seed-r4";
inline constexpr std::string_view kHkdfInfo = "ostrel-pq-channel-key-v1";
inline constexpr std::size_t kSymmetricKeyBytes = 32;

// The AEAD key from the ML-KEM shared secret and, in hybrid mode, the X25519 one: HKDF-SHA-256
// over their concatenation. The input keying material is wiped.
common::Result<void, PqError> derive_symmetric_key(
    std::span<const std::uint8_t> ml_kem_secret, std::optional<std::span<const std::uint8_t>> x25519_secret,
    std::span<std::uint8_t, kSymmetricKeyBytes> out);

// Decryption "X25519 public key must be 32 bytes, got {}" for any other length.
common::Result<crypto::X25519PublicKey, PqError> to_x25519_pk(
    std::span<const std::uint8_t> bytes);

class Encryptor {
 public:
  // To `recipient`: its encapsulation key, its id and, when `hybrid`, its X25519 public key.
  static Encryptor to_bundle(const PublicKeyBundle& recipient, bool hybrid);
  Encryptor(std::span<const std::uint8_t> encapsulation_key, std::string recipient_key_id,
            std::optional<std::span<const std::uint8_t>> x25519_public_key);

  // A fresh encapsulation, ephemeral X25519 key and nonce on every call, so equal plaintexts
  // never give equal payloads. KeyGeneration for an unusable encapsulation key, Decryption for an
  // X25519 public key of the wrong length, Encryption for the rest.
  common::Result<EncryptedPayload, PqError> encrypt(
      std::span<const std::uint8_t> plaintext) const;

  const std::string& recipient_key_id() const noexcept { return recipient_key_id_; }

 private:
  common::Result<crypto::mlkem768::EncapsulationKey, PqError> ek_;
  std::string recipient_key_id_;
  std::optional<std::vector<std::uint8_t>> x25519_public_key_;
};

class Decryptor {
 public:
  // With the keypair's ML-KEM seed and id and, when `hybrid`, its X25519 secret.
  static Decryptor from_keypair(const OstrelKeyPair& keypair, bool hybrid);
  Decryptor(std::span<const std::uint8_t> ml_kem_seed, std::string key_id,
            std::optional<std::span<const std::uint8_t>> x25519_secret_key);

  // Checks in this order: the recipient id, the seed, the ciphertext's size, the X25519 half
  // (hybrid payloads only), the nonce's size, the AEAD tag. An ML-KEM-only payload is accepted
  // by a hybrid decryptor. No partial plaintext is ever returned.
  common::Result<std::vector<std::uint8_t>, PqError> decrypt(
      const EncryptedPayload& payload) const;

  const std::string& key_id() const noexcept { return key_id_; }

 private:
  struct WrongLength {
    std::size_t found;
  };

  // The expanded decapsulation key, whose secret state is wiped when the decryptor goes.
  common::Result<crypto::mlkem768::DecapsulationKey, PqError> dk_;
  std::string key_id_;
  // none, a secret of the wrong length, one the backend refused, or the imported secret
  std::variant<std::monostate, WrongLength, PqError, crypto::X25519PrivateKey> x25519_;
};

}  // namespace ostrel::pq
