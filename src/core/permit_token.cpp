/*
 * Makes, rebuilds and serialises permit tokens. mint draws a fresh token id and stamps a 30-second
 * lifetime from one clock reading. from_wire parses the wire fields in field order and stops at
 * the first bad one. canonical_bytes lays out a fixed 48-byte header followed by the action name,
 * the bytes a signer signs and a verifier can recompute from a rebuilt token.
 */
#include "core/permit_token.hpp"

#include <algorithm>

namespace ostrel::core {

namespace {

void put_i64_le(std::uint8_t* out, std::int64_t v) {
  auto u = static_cast<std::uint64_t>(v);  // two's complement: -1 is eight 0xFF bytes
  // Shifting by 8*i takes byte i from the least significant end, so 0x0102 is written as 02 01 00
  // 00 00 00 00 00.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(u >> (8 * i));
}

}  // namespace

common::Result<PermitToken, common::RandomError> PermitToken::mint(const common::Uuid& evaluation_id,
                                                                   std::string action_name) {
  auto token_id = common::Uuid::new_v4();
  // Drawing a random id can fail; the RandomError is passed up and no token is made.
  if (!token_id) return common::fail(std::move(token_id.error()));
  PermitToken t;
  t.token_id = *token_id;
  t.evaluation_id = evaluation_id;
  t.issued_at = common::Instant::now();
  // Both times come from the single Instant::now() above, so expires_at minus issued_at is always
  // exactly PERMIT_LIFETIME_SECS.
  t.expires_at = t.issued_at.plus_seconds(PERMIT_LIFETIME_SECS);
  t.action_name = std::move(action_name);
  return t;
}

common::Result<PermitToken, PermitWireError> PermitToken::from_wire(
    std::string_view token_id, std::string_view evaluation_id, std::int64_t issued_at, std::int64_t expires_at,
    std::string action_name, std::optional<std::vector<std::uint8_t>> signature) {
  using Kind = PermitWireError::Kind;
  auto tid = common::Uuid::parse(token_id);
  // The UUID error is kept so that display() can say why the text was refused; the time kinds
  // carry none.
  if (!tid) return common::fail(PermitWireError{Kind::TokenId, std::move(tid.error())});
  auto eid = common::Uuid::parse(evaluation_id);
  if (!eid) return common::fail(PermitWireError{Kind::EvaluationId, std::move(eid.error())});
  auto issued = common::Instant::from_unix_seconds(issued_at);
  // from_unix_seconds refuses seconds an Instant cannot hold, and that is the only check here:
  // expires_at before issued_at is rebuilt all the same.
  if (!issued) return common::fail(PermitWireError{Kind::IssuedAt, {}});
  auto expires = common::Instant::from_unix_seconds(expires_at);
  if (!expires) return common::fail(PermitWireError{Kind::ExpiresAt, {}});
  PermitToken t;
  t.token_id = *tid;
  t.evaluation_id = *eid;
  t.issued_at = *issued;
  t.expires_at = *expires;
  t.action_name = std::move(action_name);
  t.signature = std::move(signature);
  return t;
}

std::string PermitWireError::display() const {
  switch (kind) {
    // Dereferences uuid unchecked, so an error of these two kinds must carry a UUID error, as
    // from_wire's always do.
    case Kind::TokenId: return common::with_context("token_id not a UUID", *uuid);
    case Kind::EvaluationId: return common::with_context("evaluation_id not a UUID", *uuid);
    case Kind::IssuedAt: return "issued_at out of range";
    case Kind::ExpiresAt: return "expires_at out of range";
  }
  // Reached only for a kind value outside the enum, which gets an empty message.
  return {};
}

std::vector<std::uint8_t> PermitToken::canonical_bytes() const {
  // Whole seconds only (Instant::seconds is already floored), so a token rebuilt from its
  // integer wire fields signs and verifies like the one that was minted.
  std::vector<std::uint8_t> out(48 + action_name.size());
  std::copy(token_id.bytes.begin(), token_id.bytes.end(), out.begin());
  std::copy(evaluation_id.bytes.begin(), evaluation_id.bytes.end(), out.begin() + 16);
  put_i64_le(out.data() + 32, issued_at.seconds);
  put_i64_le(out.data() + 40, expires_at.seconds);
  // No length prefix: the name is the last field, so its length is the total minus 48.
  std::copy(action_name.begin(), action_name.end(), out.begin() + 48);
  return out;
}

}  // namespace ostrel::core
