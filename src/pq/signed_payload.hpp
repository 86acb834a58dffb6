#pragma once
// A byte string signed with ML-DSA-65, and in hybrid mode also with Ed25519, together with the
// nonce and time bound into the signed message.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "common/time.hpp"

namespace ostrel::pq {

struct SignedPayload {
  std::vector<std::uint8_t> data;
  std::vector<std::uint8_t> ml_dsa_signature;                  // 3309 bytes
  std::optional<std::vector<std::uint8_t>> ed25519_signature;  // 64 bytes, hybrid only
  std::string key_id;                                          // not signed
  common::Instant signed_at;
  std::string nonce;  // a random UUID, hyphenated lowercase

  // Compact object: data, ml_dsa_signature, ed25519_signature (array or null), key_id,
  // signed_at (RFC 3339, "Z"), nonce.
  void write_json(common::json::Writer& w) const;
  [[nodiscard]] std::string to_json() const;
  // Any key order, unknown keys ignored, ed25519_signature optional; for nesting in other records.
  static common::Result<void, common::json::SchemaError> read_json(common::json::Node& node,
                                                                                 SignedPayload& out);
  static common::Result<SignedPayload, common::json::SchemaError> from_json(
      std::string_view text);

  friend bool operator==(const SignedPayload&, const SignedPayload&) = default;
};

// True for the form of a signer's nonce: 36 characters, hyphens at 8, 13, 18 and 23, hex digits
// (of either case) elsewhere. The signed message has no separators, so only this fixed form keeps
// a nonce from taking bytes of the data before it, or the sign and digits of an expanded year
// after it, and passing a signature made over other parts.
[[nodiscard]] bool is_nonce_form(std::string_view nonce) noexcept;
inline constexpr std::string_view kNonceFormRefusal = "nonce is not a 36-character hyphenated UUID";

// The bytes both algorithms sign: data, then the nonce's characters, then signed_at in RFC 3339
// with the offset "+00:00" (fraction only when not zero, 3, 6 or 9 digits). No separators:
// the nonce's fixed length and the timestamp's form keep the parts apart.
[[nodiscard]] std::vector<std::uint8_t> compose_message(std::span<const std::uint8_t> data,
                                                        std::string_view nonce, common::Instant signed_at);

}  // namespace ostrel::pq
