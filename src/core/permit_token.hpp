#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"

namespace ostrel::core {

inline constexpr std::int64_t PERMIT_LIFETIME_SECS = 30;

// Why a token's wire fields were refused, the first bad field in field order.
struct PermitWireError {
  enum class Kind { TokenId, EvaluationId, IssuedAt, ExpiresAt };
  Kind kind;
  std::optional<common::UuidError> uuid;  // TokenId, EvaluationId: why the text is not a UUID
  // "token_id not a UUID: {uuid error}", "evaluation_id not a UUID: {uuid error}",
  // "issued_at out of range", "expires_at out of range"
  std::string display() const;
};

struct PermitToken {
  common::Uuid token_id;
  common::Uuid evaluation_id;
  common::Instant issued_at;
  common::Instant expires_at;
  std::string action_name;
  std::optional<std::vector<std::uint8_t>> signature;

  // Fresh token id, issued now, expiring 30 seconds later, unsigned; an error when no token id
  // can be drawn.
  static common::Result<PermitToken, common::RandomError> mint(const common::Uuid& evaluation_id,
                                                               std::string action_name);

  // Rebuilds a token received over a wire: ids as UUID text, times as whole Unix seconds. Expiry
  // against the clock is the verifier's business, so an expired token is rebuilt all the same.
  static common::Result<PermitToken, PermitWireError> from_wire(
      std::string_view token_id, std::string_view evaluation_id, std::int64_t issued_at,
      std::int64_t expires_at, std::string action_name, std::optional<std::vector<std::uint8_t>> signature);

  // The bytes a signer signs: token_id (16) | evaluation_id (16) | issued_at secs (i64 LE) |
  // expires_at secs (i64 LE) | action_name (UTF-8). The signature is not included.
  std::vector<std::uint8_t> canonical_bytes() const;
};

}  // namespace ostrel::core
