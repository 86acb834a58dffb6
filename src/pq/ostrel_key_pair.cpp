/*
 * Builds keypairs from fresh randomness and converts them to and from the "OTSK" blob.
 * generate_with_expiry checks the lifetime, then for each of the four schemes draws a seed,
 * derives the public key from it and stores the seed as the secret; the first failure returns an
 * error and no keypair. to_secret_bytes writes the SecretKeyPairWire JSON into a buffer sized by
 * json_bound and puts the header before it. from_secret_bytes checks the header and hands the
 * remaining bytes to SecretKeyPairWire::read.
 */
#include "pq/ostrel_key_pair.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "common/uuid.hpp"
#include "crypto/classical/ed25519.hpp"
#include "crypto/classical/x25519.hpp"
#include "crypto/mldsa65/mldsa65.hpp"
#include "crypto/mlkem768/mlkem768.hpp"
#include "crypto/rng.hpp"
#include "pq/record_fields.hpp"

namespace ostrel::pq {

namespace json = common::json;
using common::fail;
using common::Result;
using common::SecureBytes;
using json::Node;
using json::SchemaError;

namespace {

// Fills n bytes from the system random source directly inside a SecureBytes; a failing source
// becomes KeyGeneration carrying the source's own text.
Result<SecureBytes, PqError> draw(std::size_t n) {
  SecureBytes out(n);
  if (auto r = crypto::random_bytes(out.span()); !r)
    return fail(PqError::key_generation(r.error().display()));
  return out;
}

PqError key_generation(const crypto::CryptoError& e) { return PqError::key_generation(e.display()); }

template <std::size_t N>
std::vector<std::uint8_t> to_vector(std::span<const std::uint8_t, N> s) {
  return {s.begin(), s.end()};
}

// The index of each name here is the field number that kWireSchema's required bits and the switch
// in read use, so reordering this array changes which member each JSON key fills.
constexpr std::string_view kWireFields[] = {
    "id",
    "created_at",
    "expires_at",
    "ml_dsa_signing_key",
    "ml_dsa_verifying_key",
    "ml_kem_decapsulation_key",
    "ml_kem_encapsulation_key",
    "ed25519_signing_key",
    "ed25519_verifying_key",
    "x25519_secret_key",
    "x25519_public_key",
};
// Every index except 2 (expires_at) is required, so a record without expires_at reads with no
// expiry, while one missing any other key fails.
constexpr json::ObjectSchema kWireSchema{
    .expecting = "struct SecretKeyPairWire",
    .fields = kWireFields,
    .required = json::field_bit(0) | json::field_bit(1) | json::field_bit(3) | json::field_bit(4) |
                json::field_bit(5) | json::field_bit(6) | json::field_bit(7) | json::field_bit(8) |
                json::field_bit(9) | json::field_bit(10),
};

}  // namespace

Result<OstrelKeyPair, PqError> OstrelKeyPair::generate() { return generate_with_expiry(std::nullopt); }

Result<OstrelKeyPair, PqError> OstrelKeyPair::generate_with_expiry(
    std::optional<std::chrono::seconds> lifetime) {
  OstrelKeyPair kp;
  kp.created_at = common::Instant::now();
  if (lifetime) {
    // A negative lifetime is accepted and gives a keypair that is already expired; the magnitude
    // is capped first, then created_at plus the lifetime must still be a representable Instant.
    const std::int64_t s = lifetime->count();
    if (s > MAX_KEY_LIFETIME_SECS || s < -MAX_KEY_LIFETIME_SECS ||
        !common::Instant::in_range(kp.created_at.seconds + s)) {
      return fail(PqError::key_generation("lifetime of " + std::to_string(s) + " seconds out of range"));
    }
  }

  // The ML-DSA-65 seed and its verifying key.
  auto ml_dsa_seed = draw(crypto::kMlDsa65SeedBytes);
  if (!ml_dsa_seed) return fail(std::move(ml_dsa_seed.error()));
  {
    // The verifying key is derived while the seed is still held in ml_dsa_seed, and the seed moves
    // into the keypair only after derivation succeeds.
    auto sk = crypto::MlDsa65PrivateKey::from_seed(ml_dsa_seed->span());
    if (!sk) return fail(key_generation(sk.error()));
    const auto& vk = sk->public_key().bytes();
    kp.ml_dsa_verifying_key.assign(vk.begin(), vk.end());
  }
  kp.ml_dsa_signing_key = std::move(*ml_dsa_seed);

  // The ML-KEM-768 seed d || z and its encapsulation key.
  auto ml_kem_seed = draw(crypto::mlkem768::kSeedBytes);
  if (!ml_kem_seed) return fail(std::move(ml_kem_seed.error()));
  {
    auto dk = crypto::mlkem768::DecapsulationKey::from_seed(ml_kem_seed->span());
    if (!dk) return fail(key_generation(dk.error()));
    // Only the encapsulation key's bytes are kept; the expanded decapsulation key is dropped at
    // the end of this block, and the 64-byte seed stands in for it.
    kp.ml_kem_encapsulation_key = to_vector(dk->encapsulation_key().bytes());
  }
  kp.ml_kem_decapsulation_key = std::move(*ml_kem_seed);

  // Ed25519.
  auto ed_seed = draw(crypto::kEd25519SeedSize);
  if (!ed_seed) return fail(std::move(ed_seed.error()));
  {
    auto sk = crypto::Ed25519PrivateKey::from_seed(ed_seed->span());
    if (!sk) return fail(key_generation(sk.error()));
    kp.ed25519_verifying_key.assign(sk->public_key().begin(), sk->public_key().end());
  }
  kp.ed25519_signing_key = std::move(*ed_seed);

  // X25519.
  auto x_secret = draw(crypto::kX25519KeySize);
  if (!x_secret) return fail(std::move(x_secret.error()));
  {
    // The drawn bytes are used unchanged as the X25519 secret, and the public key is computed from
    // them.
    auto sk = crypto::X25519PrivateKey::from_bytes(x_secret->span());
    if (!sk) return fail(key_generation(sk.error()));
    kp.x25519_public_key.assign(sk->public_key().begin(), sk->public_key().end());
  }
  kp.x25519_secret_key = std::move(*x_secret);

  auto id = common::Uuid::new_v4();
  if (!id) return fail(PqError::key_generation(id.error().display()));
  // The id is the prefix followed by the text of a random version-4 UUID.
  kp.id = std::string(kKeyIdPrefix) + id->to_string();
  // Uses the same created_at and lifetime that passed the range check above, so the expiry lies
  // within the calendar range.
  if (lifetime) kp.expires_at = kp.created_at.plus_seconds(lifetime->count());
  return kp;
}

bool OstrelKeyPair::is_expired() const { return is_expired_at(common::Instant::now()); }

PublicKeyBundle OstrelKeyPair::public_keys() const {
  return PublicKeyBundle{
      .id = id,
      .ml_dsa_verifying_key = ml_dsa_verifying_key,
      .ml_kem_encapsulation_key = ml_kem_encapsulation_key,
      .ed25519_verifying_key = ed25519_verifying_key,
      .x25519_public_key = x25519_public_key,
      .created_at = created_at,
      .expires_at = expires_at,
  };
}

// ---- SecretKeyPairWire ----

std::size_t SecretKeyPairWire::json_bound(const OstrelKeyPair& kp) {
  // Sums the worst-case encoded size of each value with a fixed 256 bytes; both timestamps are
  // counted at kTimestampBound even when expires_at is null, so a keypair without expiry is still
  // covered.
  return 256 + string_bound(kp.id.size()) + 2 * kTimestampBound +
         byte_array_bound(kp.ml_dsa_signing_key.size()) + byte_array_bound(kp.ml_dsa_verifying_key.size()) +
         byte_array_bound(kp.ml_kem_decapsulation_key.size()) +
         byte_array_bound(kp.ml_kem_encapsulation_key.size()) +
         byte_array_bound(kp.ed25519_signing_key.size()) + byte_array_bound(kp.ed25519_verifying_key.size()) +
         byte_array_bound(kp.x25519_secret_key.size()) + byte_array_bound(kp.x25519_public_key.size());
}

void SecretKeyPairWire::write(json::Writer& w, const OstrelKeyPair& kp) {
  // Keys are written in the order of kWireFields, and a missing expiry is written as JSON null
  // rather than left out.
  w.begin_object().key("id").string(kp.id).key("created_at").string(common::format_rfc3339(kp.created_at));
  w.key("expires_at");
  if (kp.expires_at) {
    w.string(common::format_rfc3339(*kp.expires_at));
  } else {
    w.null();
  }
  w.key("ml_dsa_signing_key");
  w.bytes(kp.ml_dsa_signing_key.span());
  w.key("ml_dsa_verifying_key");
  w.bytes(kp.ml_dsa_verifying_key);
  w.key("ml_kem_decapsulation_key");
  w.bytes(kp.ml_kem_decapsulation_key.span());
  w.key("ml_kem_encapsulation_key");
  w.bytes(kp.ml_kem_encapsulation_key);
  w.key("ed25519_signing_key");
  w.bytes(kp.ed25519_signing_key.span());
  w.key("ed25519_verifying_key");
  w.bytes(kp.ed25519_verifying_key);
  w.key("x25519_secret_key");
  w.bytes(kp.x25519_secret_key.span());
  w.key("x25519_public_key");
  w.bytes(kp.x25519_public_key);
  w.end_object();
}

Result<OstrelKeyPair, SchemaError> SecretKeyPairWire::read(std::string_view text) {
  OstrelKeyPair kp;
  // The inner callback runs once for each recognized key, with that key's index in kWireFields. On
  // any failure the partly filled kp is dropped and only the error is returned.
  auto r = json::read_sensitive_document(text, [&](Node& root) {
    return root.object(kWireSchema, [&](std::size_t field, Node& v) -> Result<void, SchemaError> {
      switch (field) {
        case 0:
          return json::assign(kp.id, v.string());
        case 1:
          return read_instant(v, kp.created_at);
        case 2:
          return read_optional_instant(v, kp.expires_at);
        case 3:
          return json::assign(kp.ml_dsa_signing_key, v.secret_bytes());
        case 4:
          return json::assign(kp.ml_dsa_verifying_key, v.bytes());
        case 5:
          return json::assign(kp.ml_kem_decapsulation_key, v.secret_bytes());
        case 6:
          return json::assign(kp.ml_kem_encapsulation_key, v.bytes());
        case 7:
          return json::assign(kp.ed25519_signing_key, v.secret_bytes());
        case 8:
          return json::assign(kp.ed25519_verifying_key, v.bytes());
        case 9:
          return json::assign(kp.x25519_secret_key, v.secret_bytes());
        // Reached only for index 10, x25519_public_key, the last of the eleven fields.
        default:
          return json::assign(kp.x25519_public_key, v.bytes());
      }
    });
  });
  if (!r) return fail(std::move(r.error()));
  return kp;
}

// ---- blobs ----

Result<SecureBytes, PqError> OstrelKeyPair::to_secret_bytes() const {
  const std::size_t bound = SecretKeyPairWire::json_bound(*this);
  json::Writer w(bound);
  SecretKeyPairWire::write(w, *this);
  const bool replaced = w.replaced_invalid_utf8();
  std::string text = std::move(w).take();
  // The bound is what keeps the writer from reallocating: a reallocation would have released
  // an unwiped copy of the secrets.
  struct Wipe {
    std::string& s;
    ~Wipe() { common::secure_wipe(s.data(), s.capacity()); }
  } wipe{text};
  // A capacity below the bound, or a text longer than it, means the writer may have reallocated
  // and freed a copy of the secrets without wiping it, so no blob is returned.
  if (text.capacity() < bound || text.size() > bound) {
    return fail(PqError::serialization("keypair encode: JSON buffer outgrew its reservation"));
  }
  // The writer replaced invalid UTF-8 in the id, so the id would read back differently, and
  // encoding fails rather than store it.
  if (replaced) return fail(PqError::serialization("keypair encode: key id is not valid UTF-8"));
  // Layout: the four magic bytes, the version at byte 4, then the JSON starting at
  // kBlobHeaderBytes.
  SecureBytes blob(kBlobHeaderBytes + text.size());
  std::memcpy(blob.data(), kSecretKeyPairMagic, 4);
  blob[4] = kBlobVersion;
  std::memcpy(blob.data() + kBlobHeaderBytes, text.data(), text.size());
  return blob;
}

Result<OstrelKeyPair, PqError> OstrelKeyPair::from_secret_bytes(std::span<const std::uint8_t> blob) {
  // Checked first, because the magic comparison and the version read at byte 4 both index into the
  // header.
  if (blob.size() < kBlobHeaderBytes)
    return fail(PqError::serialization("keypair blob too short for header"));
  if (!std::equal(blob.begin(), blob.begin() + 4, kSecretKeyPairMagic)) {
    return fail(PqError::serialization("keypair magic mismatch (not a OTSK blob)"));
  }
  if (blob[4] != kBlobVersion) {
    // With the version 1 that the header names, a blob carrying 2 gives "unsupported keypair
    // version 2, expected 1".
    return fail(PqError::serialization(
        with_number(with_number("unsupported keypair version ", blob[4]) + ", expected ", kBlobVersion)));
  }
  const auto rest = blob.subspan(kBlobHeaderBytes);
  // The JSON is read through a view over the blob's own bytes rather than from a copied string.
  auto kp =
      SecretKeyPairWire::read(std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()));
  // A schema failure becomes Serialization "keypair decode: " followed by the schema error's
  // display text.
  if (!kp) return fail(PqError::serialization("keypair decode: " + kp.error().display()));
  return std::move(*kp);
}

}  // namespace ostrel::pq
