#pragma once
// A directory file signed by a root authority: the bundle array kept as the exact text that was
// signed, and the root's ML-DSA-65 signature over its UTF-8 bytes.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json/schema_error.hpp"
#include "pq/pq_error.hpp"
#include "pq/public_key_bundle.hpp"

namespace ostrel::pq {

struct SignedDirectoryManifest {
  std::string bundles_json;
  std::vector<std::uint8_t> signature;  // 3309 bytes

  // {"bundles_json":"<escaped array>","signature":[...]}, compact.
  [[nodiscard]] std::string to_json() const;
  // Both keys required, unknown keys ignored.
  static common::Result<SignedDirectoryManifest, common::json::SchemaError> from_json(
      std::string_view text);

  friend bool operator==(const SignedDirectoryManifest&, const SignedDirectoryManifest&) = default;
};

// Writes the bundles as a compact array and signs it with the 32-byte ML-DSA-65 seed,
// deterministically: the same bundles and seed always give the same manifest. Serialization
// "bundles: {}", KeyGeneration "ML-DSA seed must be 32 bytes, got {}", Signing "ML-DSA manifest: {}".
common::Result<SignedDirectoryManifest, PqError> build_signed_manifest(
    std::span<const PublicKeyBundle> bundles, std::span<const std::uint8_t> ml_dsa_seed);

}  // namespace ostrel::pq
