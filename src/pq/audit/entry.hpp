#pragma once
// The records of the signed audit log: the AuditEntry a host writes, the SignedAuditEntry that
// links it into a chain, the chain hash that binds position and predecessor, and the JSON-lines
// form in which chains are exported and read back.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json/reader.hpp"
#include "common/json/value.hpp"
#include "common/json/writer.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "pq/pq_error.hpp"
#include "pq/signed_payload.hpp"

namespace ostrel::pq::audit {

struct AuditEntry {
  common::Uuid id;
  common::Uuid evaluation_id;
  common::Instant timestamp;
  std::string principal_id;
  std::string action_name;
  std::optional<std::string> resource;
  std::string verdict;  // "permit", "refuse" or "invalidate"
  std::string verdict_detail;
  std::optional<std::string> decided_by;
  common::Uuid session_id;
  std::optional<std::string> ip;
  std::optional<common::json::Value> context_snapshot;

  // The bytes that get signed: one compact object with all twelve keys in declaration order,
  // absent optionals as null. Text that is not valid UTF-8 is refused (Serialization) rather
  // than signed in an altered form.
  common::Result<std::string, PqError> to_json() const;
};

inline constexpr std::string_view kGenesis = "genesis";

enum class ChainMode : std::uint8_t { PqOnly, Hybrid };

// "pq-only" or "hybrid".
std::string_view mode_text(ChainMode mode) noexcept;

struct SignedAuditEntry {
  std::uint64_t index = 0;
  std::string previous_hash;  // entry_hash of index - 1, or "genesis" for index 0
  SignedPayload signed_payload;
  std::string entry_hash;  // 64 lowercase hexadecimal characters

  // Hybrid exactly when the payload carries an Ed25519 signature.
  ChainMode mode() const noexcept {
    return signed_payload.ed25519_signature ? ChainMode::Hybrid : ChainMode::PqOnly;
  }
  // What the entry holds in memory, as the chain's running estimate counts it.
  std::uint64_t size_estimate() const noexcept;

  // Compact object: index, previous_hash, signed_payload, entry_hash.
  void write_json(common::json::Writer& w) const;
  // Any key order; unknown keys ignored; all four keys required, none twice.
  static common::Result<void, common::json::SchemaError> read_json(common::json::Node& node,
                                                                                 SignedAuditEntry& out);
  // One line of a JSONL file (JSON whitespace around the object allowed).
  static common::Result<SignedAuditEntry, common::json::SchemaError> from_json(
      std::string_view text);

  friend bool operator==(const SignedAuditEntry&, const SignedAuditEntry&) = default;
};

// SHA-256 over index (8 bytes, little-endian), previous_hash, the payload's data, ML-DSA
// signature, Ed25519 signature when present, nonce and signed_at in RFC 3339 with "+00:00";
// as 64 lowercase hexadecimal characters. key_id is not hashed. Serialization only when the
// hash primitive itself fails.
common::Result<std::string, PqError> compute_chain_hash(std::uint64_t index,
                                                                      std::string_view previous_hash,
                                                                      const SignedPayload& payload);

// One compact JSON line per entry, each ending with a line feed; empty for no entries.
common::Result<std::string, PqError> export_jsonl(std::span<const SignedAuditEntry> entries);

}  // namespace ostrel::pq::audit
