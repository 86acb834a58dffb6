/*
 * Serialises audit records and computes chain hashes. AuditEntry::to_json produces the bytes a
 * signer signs. SignedAuditEntry's write_json and read_json give the compact line form used by
 * export_jsonl and from_json. compute_chain_hash digests the index, the predecessor's hash and the
 * payload into the hex string that links each entry to the next. Text the writer had to replace as
 * invalid UTF-8 fails as Serialization instead of being emitted.
 */
#include "pq/audit/entry.hpp"

#include <array>

#include "common/saturating.hpp"
#include "crypto/classical/sha256.hpp"
#include "pq/record_fields.hpp"

namespace ostrel::pq::audit {

namespace json = common::json;
using common::fail;
using common::Result;

namespace {

constexpr std::string_view kEntryFields[] = {"index", "previous_hash", "signed_payload", "entry_hash"};
// Bits 0 to 3 mark all four fields as required. The field number passed to read_json's callback is
// the field's position in kEntryFields.
constexpr json::ObjectSchema kEntrySchema{
    .expecting = "struct SignedAuditEntry",
    .fields = kEntryFields,
    .required = json::field_bit(0) | json::field_bit(1) | json::field_bit(2) | json::field_bit(3),
};

constexpr std::string_view kInvalidUtf8 = "text is not valid UTF-8";

std::span<const std::uint8_t> text_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

void write_uuid(json::Writer& w, const common::Uuid& u) {
  // A hyphenated UUID is exactly 36 characters with no terminator, so the view covers the whole
  // array.
  char text[36];
  u.write_hyphenated(text);
  w.string(std::string_view(text, sizeof text));
}

}  // namespace

std::string_view mode_text(ChainMode mode) noexcept {
  switch (mode) {
    case ChainMode::PqOnly:
      return "pq-only";
    case ChainMode::Hybrid:
      return "hybrid";
  }
  // This line is reached only by a value outside the two enumerators.
  return "hybrid";
}

Result<std::string, PqError> AuditEntry::to_json() const {
  json::Writer w(128);
  w.begin_object().key("id");
  write_uuid(w, id);
  w.key("evaluation_id");
  write_uuid(w, evaluation_id);
  w.key("timestamp").string(common::format_rfc3339(timestamp));
  w.key("principal_id").string(principal_id);
  w.key("action_name").string(action_name);
  w.key("resource").optional_string(resource);
  w.key("verdict").string(verdict);
  w.key("verdict_detail").string(verdict_detail);
  w.key("decided_by").optional_string(decided_by);
  w.key("session_id");
  write_uuid(w, session_id);
  w.key("ip").optional_string(ip);
  w.key("context_snapshot");
  if (context_snapshot) {
    w.value(*context_snapshot);
  } else {
    w.null();
  }
  w.end_object();
  // A single check after the whole object covers every string field written above.
  if (w.replaced_invalid_utf8()) return fail(PqError::serialization(std::string(kInvalidUtf8)));
  return std::move(w).take();
}

std::uint64_t SignedAuditEntry::size_estimate() const noexcept {
  const SignedPayload& p = signed_payload;
  // The estimate starts from a fixed 96 and adds each variable-length field. key_id is counted
  // here even though the chain hash skips it.
  std::uint64_t n = 96;
  for (std::uint64_t part :
       {std::uint64_t{previous_hash.size()}, std::uint64_t{p.data.size()},
        std::uint64_t{p.ml_dsa_signature.size()},
        std::uint64_t{p.ed25519_signature ? p.ed25519_signature->size() : 0}, std::uint64_t{p.key_id.size()},
        std::uint64_t{p.nonce.size()}, std::uint64_t{entry_hash.size()}}) {
    n = common::saturating_add(n, part);
  }
  return n;
}

void SignedAuditEntry::write_json(json::Writer& w) const {
  w.begin_object().key("index").u64(index);
  w.key("previous_hash").string(previous_hash);
  w.key("signed_payload");
  signed_payload.write_json(w);
  w.key("entry_hash").string(entry_hash).end_object();
}

Result<void, json::SchemaError> SignedAuditEntry::read_json(json::Node& node, SignedAuditEntry& out) {
  return node.object(kEntrySchema, [&](std::size_t field, json::Node& v) -> Result<void, json::SchemaError> {
    switch (field) {
      case 0:
        return json::assign(out.index, v.u64());
      case 1:
        return json::assign(out.previous_hash, v.string());
      case 2:
        return SignedPayload::read_json(v, out.signed_payload);
      // Only field 3, entry_hash, remains among the schema's four indices.
      default:
        return json::assign(out.entry_hash, v.string());
    }
  });
}

Result<SignedAuditEntry, json::SchemaError> SignedAuditEntry::from_json(std::string_view text) {
  return json::read_record<SignedAuditEntry>(text, read_json);
}

Result<std::string, PqError> compute_chain_hash(std::uint64_t index, std::string_view previous_hash,
                                                const SignedPayload& payload) {
  auto hasher = crypto::Sha256::create();
  if (!hasher) return fail(PqError::serialization("chain hash: " + hasher.error().display()));
  std::array<std::uint8_t, 8> le{};
  // Byte i takes bits 8i to 8i+7 of the index. For example, index 258 becomes 02 01 00 00 00 00 00
  // 00.
  for (std::size_t i = 0; i < le.size(); ++i) le[i] = static_cast<std::uint8_t>(index >> (8 * i));
  const std::string when = rfc3339_with_offset(payload.signed_at);
  // The parts are fed back to back with no lengths or separators. An absent Ed25519 signature
  // contributes an empty span.
  const std::span<const std::uint8_t> parts[] = {
      le,
      text_bytes(previous_hash),
      payload.data,
      payload.ml_dsa_signature,
      payload.ed25519_signature ? std::span<const std::uint8_t>(*payload.ed25519_signature)
                                : std::span<const std::uint8_t>(),
      text_bytes(payload.nonce),
      text_bytes(when),
  };
  for (auto part : parts) {
    if (auto r = hasher->update(part); !r)
      return fail(PqError::serialization("chain hash: " + r.error().display()));
  }
  auto digest = hasher->finish();
  if (!digest) return fail(PqError::serialization("chain hash: " + digest.error().display()));
  static constexpr char hex[] = "0123456789abcdef";
  // Each of the 32 digest bytes becomes two characters, high nibble first. For example, 0xa3
  // becomes "a3".
  std::string out(64, '\0');
  for (std::size_t i = 0; i < digest->size(); ++i) {
    out[2 * i] = hex[(*digest)[i] >> 4];
    out[2 * i + 1] = hex[(*digest)[i] & 0xf];
  }
  return out;
}

Result<std::string, PqError> export_jsonl(std::span<const SignedAuditEntry> entries) {
  std::string out;
  // 256 bytes per entry is only a starting reservation, and the string grows past it as needed.
  out.reserve(256 * entries.size());
  for (const SignedAuditEntry& e : entries) {
    json::Writer w(
        byte_array_bound(e.signed_payload.data.size() + e.signed_payload.ml_dsa_signature.size() + 64) +
        e.signed_payload.key_id.size() + 384);
    e.write_json(w);
    // One bad entry fails the whole export, and no partial text is returned.
    if (w.replaced_invalid_utf8())
      return fail(PqError::serialization("export: " + std::string(kInvalidUtf8)));
    out += w.str();
    out += '\n';
  }
  return out;
}

}  // namespace ostrel::pq::audit
