/*
 * Implements the hybrid sealing declared in the header. Encryptor and Decryptor decode their keys
 * in the constructor and store any failure, which encrypt or decrypt return when they reach that
 * step. Both sides pass the ML-KEM shared secret, plus the X25519 secret in hybrid mode, through
 * derive_symmetric_key. They use the 32-byte result with ChaCha20-Poly1305 and the recipient key
 * id as associated data. Intermediate secrets sit in wiped buffers and are cleared once the key
 * exists. The receiver treats a payload as hybrid only when it carries an ephemeral key.
 */
#include "pq/hybrid_encryption.hpp"

#include <algorithm>

#include "common/caller_text.hpp"
#include "common/secure_bytes.hpp"
#include "common/uuid.hpp"
#include "crypto/classical/chacha20_poly1305.hpp"
#include "crypto/classical/hkdf_sha256.hpp"
#include "crypto/rng.hpp"

namespace ostrel::pq {

namespace mlkem = crypto::mlkem768;
using common::fail;
using common::Result;

namespace {

// Views the characters as bytes without copying, so the span is valid only while the string's
// storage is.
std::span<const std::uint8_t> ascii(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string with_text(std::string_view prefix, std::string_view text) {
  std::string out(prefix);
  out += text;
  return out;
}

// The length is checked before the backend call, so a wrong size gets the shared slice-length
// wording; both failures are KeyGeneration errors.
Result<mlkem::EncapsulationKey, PqError> load_encapsulation_key(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != mlkem::kEncapsulationKeyBytes)
    return fail(PqError::key_generation(with_text("invalid ML-KEM EK bytes: ", kSliceLengthMismatch)));
  auto ek = mlkem::EncapsulationKey::from_bytes(bytes);
  if (!ek) return fail(PqError::key_generation(with_text("ML-KEM EK init: ", ek.error().display())));
  return std::move(*ek);
}

// Expands the decapsulation key from its seed. A seed of another length, or one the backend
// refuses, becomes a KeyGeneration error.
Result<mlkem::DecapsulationKey, PqError> load_decapsulation_key(std::span<const std::uint8_t> seed) {
  if (seed.size() != mlkem::kSeedBytes)
    return fail(PqError::key_generation(with_text("invalid ML-KEM DK seed: ", kSliceLengthMismatch)));
  auto dk = mlkem::DecapsulationKey::from_seed(seed);
  if (!dk) return fail(PqError::key_generation(with_text("invalid ML-KEM DK seed: ", dk.error().display())));
  return std::move(*dk);
}

}  // namespace

Result<void, PqError> derive_symmetric_key(std::span<const std::uint8_t> ml_kem_secret,
                                           std::optional<std::span<const std::uint8_t>> x25519_secret,
                                           std::span<std::uint8_t, kSymmetricKeyBytes> out) {
  // The ML-KEM secret, then the X25519 one when there is one.
  std::array<std::uint8_t, 2 * 32> ikm{};
  // The wipe runs on every return, including the length refusal below.
  common::WipeOnExit wipe(ikm);
  const std::size_t x_len = x25519_secret ? x25519_secret->size() : 0;
  // For example, a 32-byte ML-KEM secret and a 32-byte X25519 secret fill ikm exactly. Anything
  // longer is refused before any copy.
  if (ml_kem_secret.size() + x_len > ikm.size())
    return fail(PqError::encryption("HKDF: shared secrets longer than 64 bytes"));
  std::copy(ml_kem_secret.begin(), ml_kem_secret.end(), ikm.begin());
  // The X25519 secret goes right after the ML-KEM one, and only that used prefix reaches HKDF, not
  // the zero tail. With no X25519 secret, the ML-KEM secret alone is the input.
  if (x25519_secret)
    std::copy(x25519_secret->begin(), x25519_secret->end(), ikm.begin() + ml_kem_secret.size());
  // Extract with the salt, expand with the info.
  auto r = crypto::hkdf_sha256(std::span(ikm.data(), ml_kem_secret.size() + x_len), ascii(kHkdfSalt),
                               ascii(kHkdfInfo), out);
  if (!r) return fail(PqError::encryption(with_text("HKDF: ", r.error().display())));
  return {};
}

// Only the length is checked here; decrypt applies its own top-bit check afterwards.
Result<crypto::X25519PublicKey, PqError> to_x25519_pk(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != crypto::kX25519KeySize)
    return fail(PqError::decryption(with_number("X25519 public key must be 32 bytes, got ", bytes.size())));
  crypto::X25519PublicKey pk;
  std::copy(bytes.begin(), bytes.end(), pk.begin());
  return pk;
}

// The X25519 key is passed only in hybrid mode; leaving it out makes every payload from this
// Encryptor ML-KEM-only.
Encryptor Encryptor::to_bundle(const PublicKeyBundle& recipient, bool hybrid) {
  return Encryptor(
      recipient.ml_kem_encapsulation_key, recipient.id,
      hybrid ? std::optional(std::span<const std::uint8_t>(recipient.x25519_public_key)) : std::nullopt);
}

Encryptor::Encryptor(std::span<const std::uint8_t> encapsulation_key, std::string recipient_key_id,
                     std::optional<std::span<const std::uint8_t>> x25519_public_key)
    : ek_(load_encapsulation_key(encapsulation_key)), recipient_key_id_(std::move(recipient_key_id)) {
  // The peer key is copied into the Encryptor's own vector unchecked; a wrong length is reported
  // by to_x25519_pk on each encrypt call, as a Decryption error.
  if (x25519_public_key) x25519_public_key_.emplace(x25519_public_key->begin(), x25519_public_key->end());
}

Result<EncryptedPayload, PqError> Encryptor::encrypt(std::span<const std::uint8_t> plaintext) const {
  // A stored key-load error is returned before any randomness is drawn.
  if (!ek_) return fail(ek_.error());
  auto encapsulation = ek_->encapsulate();
  if (!encapsulation)
    return fail(PqError::encryption(with_text("ML-KEM encapsulation: ", encapsulation.error().display())));

  EncryptedPayload out;
  common::SecureBytes x25519_secret;
  if (x25519_public_key_) {
    auto peer = to_x25519_pk(*x25519_public_key_);
    if (!peer) return fail(std::move(peer.error()));
    auto ephemeral = crypto::X25519PrivateKey::generate();
    if (!ephemeral)
      return fail(PqError::encryption(with_text("ephemeral X25519 key: ", ephemeral.error().display())));
    auto shared = ephemeral->diffie_hellman(*peer);
    // Only a recipient key of small order fails here; its all-zero secret would add nothing
    // to the key, so it is refused rather than used.
    if (!shared) return fail(PqError::encryption(with_text("X25519: ", shared.error().display())));
    x25519_secret = std::move(*shared);
    const auto& pk = ephemeral->public_key();
    // The ephemeral public key written here is what marks the payload as hybrid to the decryptor.
    out.ephemeral_x25519_pk.assign(pk.begin(), pk.end());
  }

  std::array<std::uint8_t, kSymmetricKeyBytes> key{};
  common::WipeOnExit wipe_key(key);
  // The X25519 secret is passed only when the Encryptor holds a peer key, matching the hybrid test
  // decrypt makes on the payload.
  if (auto r = derive_symmetric_key(encapsulation->shared_secret.span(),
                                    x25519_public_key_
                                        ? std::optional(std::span<const std::uint8_t>(x25519_secret.span()))
                                        : std::nullopt,
                                    key);
      !r) {
    return fail(std::move(r.error()));
  }
  // Both shared secrets are cleared once the key exists; wipe_key clears the key itself on every
  // exit.
  x25519_secret.clear();
  encapsulation->shared_secret.clear();

  // The nonce is 12 random bytes drawn for every message.
  out.nonce.resize(crypto::kChaCha20Poly1305NonceSize);
  if (auto r = crypto::random_bytes(out.nonce); !r)
    return fail(PqError::encryption("nonce RNG: " + r.error().detail));

  // The recipient key id is the associated data, so opening under any other id fails the tag
  // check.
  auto sealed = crypto::chacha20_poly1305_seal(key, out.nonce, plaintext, ascii(recipient_key_id_));
  if (!sealed) return fail(PqError::encryption(with_text("AEAD encrypt: ", sealed.error().display())));

  // The payload is filled only after sealing succeeds. The payload id is drawn last, and if it
  // fails, no payload is returned.
  out.kem_ciphertext.assign(encapsulation->ciphertext.begin(), encapsulation->ciphertext.end());
  out.encrypted_data = std::move(*sealed);
  out.recipient_key_id = recipient_key_id_;
  auto payload_id = common::Uuid::new_v4();
  if (!payload_id) return fail(PqError::encryption("payload id RNG: " + payload_id.error().display()));
  out.payload_id = payload_id->to_string();
  return out;
}

Decryptor Decryptor::from_keypair(const OstrelKeyPair& keypair, bool hybrid) {
  return Decryptor(keypair.ml_kem_decapsulation_key.span(), keypair.id,
                   hybrid ? std::optional(keypair.x25519_secret_key.span()) : std::nullopt);
}

Decryptor::Decryptor(std::span<const std::uint8_t> ml_kem_seed, std::string key_id,
                     std::optional<std::span<const std::uint8_t>> x25519_secret_key)
    : dk_(load_decapsulation_key(ml_kem_seed)), key_id_(std::move(key_id)) {
  // With no X25519 secret, x25519_ stays monostate, and only a hybrid payload later fails on it.
  if (!x25519_secret_key) return;
  // The wrong length is stored rather than reported, so decrypt quotes it only when a hybrid
  // payload needs the key.
  if (x25519_secret_key->size() != crypto::kX25519KeySize) {
    x25519_.emplace<WrongLength>(x25519_secret_key->size());
    return;
  }
  auto sk = crypto::X25519PrivateKey::from_bytes(*x25519_secret_key);
  if (sk) {
    x25519_.emplace<crypto::X25519PrivateKey>(std::move(*sk));
  } else {
    x25519_.emplace<PqError>(PqError::decryption(with_text("X25519 secret key: ", sk.error().display())));
  }
}

Result<std::vector<std::uint8_t>, PqError> Decryptor::decrypt(const EncryptedPayload& payload) const {
  // The recipient id is compared before any key work. Both ids are appended through
  // append_caller_text rather than inserted raw.
  if (payload.recipient_key_id != key_id_) {
    std::string text = "recipient key id mismatch: payload targeted '";
    common::append_caller_text(text, payload.recipient_key_id);
    text += "', decryptor holds '";
    common::append_caller_text(text, key_id_);
    text += "'";
    return fail(PqError::decryption(std::move(text)));
  }
  if (!dk_) return fail(dk_.error());
  // Any decapsulation failure is reported here as a ciphertext size mismatch.
  auto ml_kem_secret = dk_->decapsulate(payload.kem_ciphertext);
  if (!ml_kem_secret)
    return fail(PqError::decryption(with_text("ML-KEM ciphertext size: ", kSliceLengthMismatch)));

  // The payload alone decides the mode. An empty ephemeral key means ML-KEM only, even for a
  // decryptor holding an X25519 key.
  const bool hybrid = !payload.ephemeral_x25519_pk.empty();
  common::SecureBytes x25519_secret;
  if (hybrid) {
    const crypto::X25519PrivateKey* sk = nullptr;
    // The visit turns each stored state into its error or, for an imported key, points sk at it;
    // sk is non-null only when r succeeds.
    if (auto r = std::visit(
            [&](const auto& held) -> Result<void, PqError> {
              using H = std::decay_t<decltype(held)>;
              if constexpr (std::is_same_v<H, std::monostate>) {
                return fail(PqError::decryption("payload uses hybrid mode but decryptor has no X25519 key"));
              } else if constexpr (std::is_same_v<H, WrongLength>) {
                return fail(
                    PqError::decryption(with_number("X25519 secret key must be 32 bytes, got ", held.found)));
              } else if constexpr (std::is_same_v<H, PqError>) {
                return fail(held);
              } else {
                sk = &held;
                return {};
              }
            },
            x25519_);
        !r) {
      return fail(std::move(r.error()));
    }
    auto peer = to_x25519_pk(payload.ephemeral_x25519_pk);
    if (!peer) return fail(std::move(peer.error()));
    // X25519 ignores the top bit of the last byte, so a key with it set would agree on the same
    // secret as the key without it: a copy of a genuine payload with that one bit flipped would
    // open to the same data and use up a signed message's nonce before the genuine one arrives.
    // Every conforming sender clears the bit, so a key with it set is refused.
    if (((*peer)[crypto::kX25519KeySize - 1] & 0x80) != 0)
      return fail(PqError::decryption("X25519 public key must have its top bit clear"));
    // By this point sk points at the imported key and the peer key has its top bit clear.
    auto shared = sk->diffie_hellman(*peer);
    if (!shared) return fail(PqError::decryption(with_text("X25519: ", shared.error().display())));
    x25519_secret = std::move(*shared);
  }

  std::array<std::uint8_t, kSymmetricKeyBytes> key{};
  common::WipeOnExit wipe_key(key);
  // The same derivation as encrypt, in the same order, so both sides reach the same key only when
  // both used or both skipped X25519.
  if (auto r = derive_symmetric_key(
          ml_kem_secret->span(),
          hybrid ? std::optional(std::span<const std::uint8_t>(x25519_secret.span())) : std::nullopt, key);
      !r) {
    return fail(std::move(r.error()));
  }
  x25519_secret.clear();
  ml_kem_secret->clear();

  // The nonce size is checked after key derivation, so a payload with a bad nonce still reports
  // earlier failures first.
  if (payload.nonce.size() != crypto::kChaCha20Poly1305NonceSize)
    return fail(PqError::decryption(with_number("nonce must be 12 bytes, got ", payload.nonce.size())));

  // The associated data is the payload's id, which the first check has already made equal to
  // key_id_. A failed tag returns an error and no bytes.
  auto plain = crypto::chacha20_poly1305_open(key, payload.nonce, payload.encrypted_data,
                                              ascii(payload.recipient_key_id));
  if (!plain) return fail(PqError::decryption(with_text("AEAD decrypt: ", plain.error().display())));
  return std::move(*plain);
}

}  // namespace ostrel::pq
