#pragma once
// What a signed channel message carries inside its encryption: the signature record over the
// caller's data, and the two labels the caller chose. The labels are not signed; only the
// encryption protects them.
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json/schema_error.hpp"
#include "pq/pq_error.hpp"
#include "pq/signed_payload.hpp"

namespace ostrel::pq {

struct SignedBytes {
  SignedPayload signed_payload;
  std::string context_id;
  std::string correlation_id;

  // Compact object: signed_payload (the nested record), context_id, correlation_id.
  // Serialization when a text is not UTF-8: the writer would have to alter it, and the
  // recipient would then compare another context than the one sent.
  common::Result<std::string, PqError> to_json() const;
  // Any key order, unknown keys ignored, all three keys required.
  static common::Result<SignedBytes, common::json::SchemaError> from_json(
      std::string_view text);

  friend bool operator==(const SignedBytes&, const SignedBytes&) = default;
};

}  // namespace ostrel::pq
