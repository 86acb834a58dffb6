#pragma once
// The signature bytes of a permit token: this record's compact JSON. It names the signing key so
// a verifier can find its public bundle in a directory.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json/schema_error.hpp"

namespace ostrel::pq {

inline constexpr std::string_view kAlgorithmPqOnly = "ml-dsa-65";
inline constexpr std::string_view kAlgorithmHybrid = "ml-dsa-65+ed25519";

struct SignedTokenEnvelope {
  std::string key_id;
  std::string algorithm;  // kAlgorithmPqOnly or kAlgorithmHybrid
  std::vector<std::uint8_t> ml_dsa_signature;
  std::optional<std::vector<std::uint8_t>> ed25519_signature;

  // Compact, keys in field order; a PQ-only envelope has no ed25519_signature key at all.
  [[nodiscard]] std::vector<std::uint8_t> to_json_bytes() const;
  // Any key order, unknown keys ignored; ed25519_signature may be missing or null.
  static common::Result<SignedTokenEnvelope, common::json::SchemaError> from_json(
      std::string_view text);

  friend bool operator==(const SignedTokenEnvelope&, const SignedTokenEnvelope&) = default;
};

// The algorithm check both token verifiers make before anything else (the downgrade guard):
// the text of the refusal, or nothing when `algorithm` is the one the verifier's mode takes.
std::optional<std::string> algorithm_refusal(std::string_view algorithm, bool hybrid);

}  // namespace ostrel::pq
