// The wire constructor of permit tokens. Input, one field a line: token id, evaluation id,
// issued_at and expires_at as decimal Unix seconds, action name, then (optionally) the
// signature bytes as the rest of the input.
// Properties: a token is rebuilt exactly when both ids are UUIDs and both times are in the
// calendar range; a rebuilt token carries the fields it was given, and sending it again (ids
// printed, times as seconds) rebuilds an equal token with the same canonical bytes, laid out as
// the signer expects.
#include "core/permit_token.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/time.hpp"
#include "common/uuid.hpp"
#include "support/check.hpp"
#include "support/fields.hpp"

namespace {

using ostrel::common::Instant;
using ostrel::common::Uuid;
using ostrel::core::PermitToken;

std::int64_t i64_le(const std::uint8_t* p) {
  std::uint64_t u = 0;
  for (int i = 7; i >= 0; --i) u = u << 8 | p[i];
  return static_cast<std::int64_t>(u);
}

bool same(const PermitToken& a, const PermitToken& b) {
  return a.token_id == b.token_id && a.evaluation_id == b.evaluation_id && a.issued_at == b.issued_at &&
         a.expires_at == b.expires_at && a.action_name == b.action_name && a.signature == b.signature;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ostrel::fuzz::Fields in({reinterpret_cast<const char*>(data), size});
  const std::string_view token_id = in.line();
  const std::string_view evaluation_id = in.line();
  const auto issued_at = in.i64();
  const auto expires_at = in.i64();
  if (!issued_at || !expires_at) return 0;
  const std::string action_name(in.line());
  std::optional<std::vector<std::uint8_t>> signature;
  if (!in.done()) {
    const std::string_view rest = in.rest();
    signature.emplace(rest.begin(), rest.end());
  }

  const auto token =
      PermitToken::from_wire(token_id, evaluation_id, *issued_at, *expires_at, action_name, signature);
  const bool expected = Uuid::try_parse(token_id) && Uuid::try_parse(evaluation_id) &&
                        Instant::in_range(*issued_at) && Instant::in_range(*expires_at);
  OSTREL_FUZZ_CHECK(token.has_value() == expected, "acceptance differs from the fields' own readers");
  if (!token) {
    OSTREL_FUZZ_CHECK(!token.error().display().empty(), "a refusal without a text");
    return 0;
  }
  OSTREL_FUZZ_CHECK(token->token_id == *Uuid::try_parse(token_id) &&
                        token->evaluation_id == *Uuid::try_parse(evaluation_id),
                    "ids differ from their text");
  OSTREL_FUZZ_CHECK(token->issued_at.seconds == *issued_at && token->issued_at.nanos == 0 &&
                        token->expires_at.seconds == *expires_at && token->expires_at.nanos == 0,
                    "times differ from their seconds");
  OSTREL_FUZZ_CHECK(token->action_name == action_name && token->signature == signature,
                    "action or signature altered");

  const auto bytes = token->canonical_bytes();
  OSTREL_FUZZ_CHECK(bytes.size() == 48 + action_name.size(), "canonical bytes of the wrong length");
  OSTREL_FUZZ_CHECK(std::memcmp(bytes.data(), token->token_id.bytes.data(), 16) == 0 &&
                        std::memcmp(bytes.data() + 16, token->evaluation_id.bytes.data(), 16) == 0 &&
                        i64_le(bytes.data() + 32) == *issued_at && i64_le(bytes.data() + 40) == *expires_at &&
                        std::memcmp(bytes.data() + 48, action_name.data(), action_name.size()) == 0,
                    "canonical bytes not laid out as the signer expects");

  const auto resent = PermitToken::from_wire(token->token_id.to_string(), token->evaluation_id.to_string(),
                                             token->issued_at.seconds, token->expires_at.seconds,
                                             token->action_name, token->signature);
  OSTREL_FUZZ_CHECK(resent && same(*resent, *token), "a rebuilt token sent again differs");
  OSTREL_FUZZ_CHECK(resent->canonical_bytes() == bytes, "a rebuilt token sent again signs different bytes");
  return 0;
}
