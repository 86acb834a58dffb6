#pragma once
// A byte string sealed for one recipient by the hybrid encryption (hybrid_encryption.hpp), and
// its JSON form: the "sealed" bytes the secure channel hands out and takes back.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json/schema_error.hpp"
#include "common/json/writer.hpp"
#include "pq/pq_error.hpp"

namespace ostrel::pq {

struct EncryptedPayload {
  std::vector<std::uint8_t> kem_ciphertext;       // ML-KEM-768, 1088 bytes
  std::vector<std::uint8_t> encrypted_data;       // ChaCha20-Poly1305 ciphertext || 16-byte tag
  std::vector<std::uint8_t> nonce;                // the AEAD nonce, 12 bytes
  std::vector<std::uint8_t> auth_tag;             // always written empty, never read
  std::vector<std::uint8_t> ephemeral_x25519_pk;  // 32 bytes when hybrid, else empty
  std::string recipient_key_id;                   // also the AEAD's associated data
  std::string payload_id;                         // a random UUID; no part of the cryptography

  // Compact object with the seven keys in field order, byte strings as arrays of integers.
  void write_json(common::json::Writer& w) const;

  friend bool operator==(const EncryptedPayload&, const EncryptedPayload&) = default;
};

// The JSON form. Serialization only when a text field is not UTF-8 (the writer would have to
// alter it, and the recipient would then read another key id than the one bound by the AEAD).
common::Result<std::string, PqError> serialize_encrypted_payload(const EncryptedPayload& p);
// Any key order, unknown keys ignored, a repeated key refused; every key required except
// ephemeral_x25519_pk, which reads as empty when missing.
common::Result<EncryptedPayload, common::json::SchemaError> parse_encrypted_payload(
    std::string_view text);

}  // namespace ostrel::pq
