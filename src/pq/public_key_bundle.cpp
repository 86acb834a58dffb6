/*
 * Encodes a public key bundle as compact JSON and reads it back. It also wraps that JSON in a
 * five-byte header for the blob form, and does the same JSON work for arrays of bundles.
 * write_json is the one writer shared by the single-bundle path and the array path. read_json is
 * the one field reader for a bundle object, used by from_json and by bundles_from_json for each
 * element. Writers are sized up front from byte_array_bound and string_bound. Every JSON output is
 * refused when the writer had to replace invalid UTF-8 in the id.
 */
#include "pq/public_key_bundle.hpp"

#include <algorithm>
#include <cstring>

#include "pq/record_fields.hpp"

namespace ostrel::pq {

namespace json = common::json;
using common::fail;
using common::Result;
using json::Node;
using json::SchemaError;

namespace {

// Field indexes follow this order. The schema's required bits and the switch in read_json name
// fields by position, so any reorder here must be matched in both. The array form of a bundle
// lists its values in this same order.
constexpr std::string_view kBundleFields[] = {"id",
                                              "ml_dsa_verifying_key",
                                              "ml_kem_encapsulation_key",
                                              "ed25519_verifying_key",
                                              "x25519_public_key",
                                              "created_at",
                                              "expires_at"};
// Bits 0 to 5 are required, so every field except expires_at (index 6) must appear. accept_array
// lets a bundle also arrive as an array of values in field order.
constexpr json::ObjectSchema kBundleSchema{
    .expecting = "struct PublicKeyBundle",
    .fields = kBundleFields,
    .required = json::field_bit(0) | json::field_bit(1) | json::field_bit(2) | json::field_bit(3) |
                json::field_bit(4) | json::field_bit(5),
    .accept_array = true,
};

}  // namespace

void PublicKeyBundle::write_json(json::Writer& w) const {
  w.begin_object().key("id").string(id).key("ml_dsa_verifying_key");
  w.bytes(ml_dsa_verifying_key);
  w.key("ml_kem_encapsulation_key");
  w.bytes(ml_kem_encapsulation_key);
  w.key("ed25519_verifying_key");
  w.bytes(ed25519_verifying_key);
  w.key("x25519_public_key");
  w.bytes(x25519_public_key);
  w.key("created_at").string(common::format_rfc3339(created_at)).key("expires_at");
  // A bundle with no expiry still writes the key, with the value null, which read_optional_instant
  // reads back as absent.
  if (expires_at) {
    w.string(common::format_rfc3339(*expires_at));
  } else {
    w.null();
  }
  w.end_object();
}

Result<std::string, PqError> PublicKeyBundle::to_json() const {
  // The bound covers every key byte written as an array, the id as an escaped string, and 256 for
  // keys, punctuation and both timestamps. For keys totalling 100 bytes and a 10-byte id, that is
  // 402 + 62 + 256 = 720.
  json::Writer w(byte_array_bound(ml_dsa_verifying_key.size() + ml_kem_encapsulation_key.size() +
                                  ed25519_verifying_key.size() + x25519_public_key.size()) +
                 string_bound(id.size()) + 256);
  write_json(w);
  // The writer substitutes invalid UTF-8 instead of stopping. This check after writing is what
  // turns an altered id into an error instead of a different id on the reader's side.
  if (w.replaced_invalid_utf8()) return fail(PqError::serialization("key id is not valid UTF-8"));
  return std::move(w).take();
}

Result<void, SchemaError> PublicKeyBundle::read_json(Node& node, PublicKeyBundle& out) {
  return node.object(kBundleSchema, [&](std::size_t field, Node& v) -> Result<void, SchemaError> {
    switch (field) {
      case 0:
        return json::assign(out.id, v.string());
      case 1:
        return json::assign(out.ml_dsa_verifying_key, v.bytes());
      case 2:
        return json::assign(out.ml_kem_encapsulation_key, v.bytes());
      case 3:
        return json::assign(out.ed25519_verifying_key, v.bytes());
      case 4:
        return json::assign(out.x25519_public_key, v.bytes());
      case 5:
        // read_instant takes an RFC 3339 string with any offset and stores it converted to UTC.
        return read_instant(v, out.created_at);
      default:
        // The last field, expires_at, where null reads as absent.
        return read_optional_instant(v, out.expires_at);
    }
  });
}

Result<PublicKeyBundle, SchemaError> PublicKeyBundle::from_json(std::string_view text) {
  return json::read_record<PublicKeyBundle>(text, read_json);
}

Result<std::vector<std::uint8_t>, PqError> PublicKeyBundle::to_bytes() const {
  auto text = to_json();
  if (!text) return fail(PqError::serialization("public bundle encode: " + text.error().text));
  // Bytes 0 to 3 hold the magic and byte 4 holds the version. The JSON follows from offset 5
  // (kBlobHeaderBytes), with no terminator.
  std::vector<std::uint8_t> out(kBlobHeaderBytes + text->size());
  std::memcpy(out.data(), kPublicBundleMagic, 4);
  out[4] = kBlobVersion;
  std::memcpy(out.data() + kBlobHeaderBytes, text->data(), text->size());
  return out;
}

Result<PublicKeyBundle, PqError> PublicKeyBundle::from_bytes(std::span<const std::uint8_t> blob) {
  // This check comes before the magic and version are indexed, so a blob shorter than five bytes
  // is refused before any read past its end.
  if (blob.size() < kBlobHeaderBytes)
    return fail(PqError::serialization("public bundle too short for header"));
  if (!std::equal(blob.begin(), blob.begin() + 4, kPublicBundleMagic)) {
    return fail(PqError::serialization("public bundle magic mismatch (not a OTPB blob)"));
  }
  // Only version 1 is accepted. A blob whose byte 4 is 2 is refused with a message naming both
  // numbers, 2 and the expected 1.
  if (blob[4] != kBlobVersion) {
    return fail(PqError::serialization(with_number(
        with_number("unsupported public bundle version ", blob[4]) + ", expected ", kBlobVersion)));
  }
  const auto rest = blob.subspan(kBlobHeaderBytes);
  // The rest of the blob is viewed in place as the JSON text, without copying it.
  auto b = from_json(std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()));
  if (!b) return fail(PqError::serialization("public bundle decode: " + b.error().display()));
  return std::move(*b);
}

Result<std::string, PqError> bundles_to_json(std::span<const PublicKeyBundle> bundles) {
  // The initial 2 covers the array brackets. Each bundle then adds the same per-bundle bound that
  // to_json uses.
  std::size_t bound = 2;
  for (const auto& b : bundles) {
    bound += byte_array_bound(b.ml_dsa_verifying_key.size() + b.ml_kem_encapsulation_key.size() +
                              b.ed25519_verifying_key.size() + b.x25519_public_key.size()) +
             string_bound(b.id.size()) + 256;
  }
  json::Writer w(bound);
  w.begin_array();
  for (const auto& b : bundles) b.write_json(w);
  w.end_array();
  // This is the same check as in to_json: any bundle whose id needed replacing fails the whole
  // array.
  if (w.replaced_invalid_utf8()) return fail(PqError::serialization("key id is not valid UTF-8"));
  return std::move(w).take();
}

Result<std::vector<PublicKeyBundle>, SchemaError> bundles_from_json(std::string_view text) {
  std::vector<PublicKeyBundle> out;
  // read_document hands over the root, and elements walks it as an array. Each element is read
  // with the same read_json as a lone bundle, so entries follow the same rules, including the
  // array form.
  auto r = json::read_document(text, [&](Node& root) {
    return root.elements([&](Node& e) -> Result<void, SchemaError> {
      PublicKeyBundle b;
      if (auto r = PublicKeyBundle::read_json(e, b); !r) return r;
      out.push_back(std::move(b));
      return {};
    });
  });
  // On any failure, only the error is returned; bundles already read are dropped with out.
  if (!r) return fail(std::move(r.error()));
  return out;
}

}  // namespace ostrel::pq
