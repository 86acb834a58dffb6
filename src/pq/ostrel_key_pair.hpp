#pragma once
// A keypair: four independent key pairs (ML-DSA-65, ML-KEM-768, Ed25519, X25519) generated
// together under one id. Secret keys are stored as the seeds they are derived from, never
// expanded. Immutable once built; holders share it (std::shared_ptr<const OstrelKeyPair>), and
// the four secret fields are wiped when the last holder lets go.
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/secure_bytes.hpp"
#include "common/time.hpp"
#include "pq/pq_error.hpp"
#include "pq/public_key_bundle.hpp"

namespace ostrel::pq {

inline constexpr std::uint8_t kSecretKeyPairMagic[4] = {'O', 'T', 'S', 'K'};
inline constexpr std::string_view kKeyIdPrefix = "ostrel-key-";
// The longest lifetime either way: it is held as signed 64-bit milliseconds.
inline constexpr std::int64_t MAX_KEY_LIFETIME_SECS = std::numeric_limits<std::int64_t>::max() / 1000;

struct OstrelKeyPair {
  std::string id;
  common::SecureBytes ml_dsa_signing_key;              // the 32-byte seed xi (FIPS 204, Algorithm 6)
  std::vector<std::uint8_t> ml_dsa_verifying_key;      // 1952 bytes
  common::SecureBytes ml_kem_decapsulation_key;        // d || z, 64 bytes (FIPS 203, Algorithm 16)
  std::vector<std::uint8_t> ml_kem_encapsulation_key;  // 1184 bytes
  common::SecureBytes ed25519_signing_key;             // the 32-byte secret key of RFC 8032
  std::vector<std::uint8_t> ed25519_verifying_key;
  common::SecureBytes x25519_secret_key;  // as drawn; clamped inside X25519
  std::vector<std::uint8_t> x25519_public_key;
  common::Instant created_at;
  std::optional<common::Instant> expires_at;

  // A fresh keypair without expiry. KeyGeneration "OS RNG failed: {}" when the random source fails.
  static common::Result<OstrelKeyPair, PqError> generate();
  // Expiring `lifetime` after creation (negative: already expired). A lifetime beyond
  // +-9,223,372,036,854,775 seconds, or one that leaves the calendar range, is KeyGeneration.
  static common::Result<OstrelKeyPair, PqError> generate_with_expiry(
      std::optional<std::chrono::seconds> lifetime);

  // True only when expires_at is strictly earlier than now.
  [[nodiscard]] bool is_expired() const;
  [[nodiscard]] bool is_expired_at(common::Instant now) const { return expires_at && *expires_at < now; }

  [[nodiscard]] PublicKeyBundle public_keys() const;

  // The "OTSK" blob: magic, version 1, the SecretKeyPairWire JSON. Every intermediate buffer is
  // wiped; the result wipes itself.
  common::Result<common::SecureBytes, PqError> to_secret_bytes() const;
  static common::Result<OstrelKeyPair, PqError> from_secret_bytes(
      std::span<const std::uint8_t> blob);

  // Replaces the key file atomically (common::replace_file): the previous file is untouched until
  // the new one is complete, and a crash leaves no copy of the secret beside it. A path with a
  // NUL byte and an existing target that is not a regular file (a device, a FIFO) are refused;
  // a symbolic link to a regular file is kept. New files are owner-only; an existing one keeps at
  // most its owner read and write bits.
  common::Result<void, PqError> save_to_file(const std::string& path) const;
  static common::Result<OstrelKeyPair, PqError> load_from_file(const std::string& path);
};

// The JSON record of a whole keypair: 11 keys, id, created_at, expires_at, then each key pair
// secret first. Reading: any key order, unknown keys ignored, expires_at optional.
struct SecretKeyPairWire {
  // Writes into a buffer reserved up front (see json_bound), so no unwiped copy is left behind.
  static void write(common::json::Writer& w, const OstrelKeyPair& kp);
  // An upper bound of the JSON length of `kp`.
  static std::size_t json_bound(const OstrelKeyPair& kp);
  // The reader's working copies are wiped.
  static common::Result<OstrelKeyPair, common::json::SchemaError> read(std::string_view text);
};

}  // namespace ostrel::pq
