#pragma once
// The public half of a keypair: what verifiers and senders who encrypt to the key holder get.
// A plain value, copied whenever it is handed on.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json/reader.hpp"
#include "common/json/schema_error.hpp"
#include "common/json/writer.hpp"
#include "common/time.hpp"
#include "pq/pq_error.hpp"

namespace ostrel::pq {

// "OTPB" then the format version.
inline constexpr std::uint8_t kPublicBundleMagic[4] = {'O', 'T', 'P', 'B'};
inline constexpr std::uint8_t kBlobVersion = 1;
inline constexpr std::size_t kBlobHeaderBytes = 5;

struct PublicKeyBundle {
  std::string id;
  std::vector<std::uint8_t> ml_dsa_verifying_key;
  std::vector<std::uint8_t> ml_kem_encapsulation_key;
  std::vector<std::uint8_t> ed25519_verifying_key;
  std::vector<std::uint8_t> x25519_public_key;
  common::Instant created_at;
  std::optional<common::Instant> expires_at;

  // The bundle JSON: a compact object with the seven fields in this order.
  void write_json(common::json::Writer& w) const;
  // Serialization "{context}: ..." only when the id is not UTF-8 (the writer would have to
  // alter it, and a reader would then see another id).
  common::Result<std::string, PqError> to_json() const;
  // Any key order, unknown keys ignored, `expires_at` optional; also a seven-element array of
  // the values in field order.
  static common::Result<PublicKeyBundle, common::json::SchemaError> from_json(
      std::string_view text);
  static common::Result<void, common::json::SchemaError> read_json(common::json::Node& node,
                                                                                 PublicKeyBundle& out);

  // The "OTPB" blob: magic, version 1, the bundle JSON.
  common::Result<std::vector<std::uint8_t>, PqError> to_bytes() const;
  static common::Result<PublicKeyBundle, PqError> from_bytes(
      std::span<const std::uint8_t> blob);

  friend bool operator==(const PublicKeyBundle&, const PublicKeyBundle&) = default;
};

// A JSON array of bundle objects, compact: the unsigned directory file and a manifest's content.
common::Result<std::string, PqError> bundles_to_json(std::span<const PublicKeyBundle> bundles);
common::Result<std::vector<PublicKeyBundle>, common::json::SchemaError> bundles_from_json(
    std::string_view text);

}  // namespace ostrel::pq
