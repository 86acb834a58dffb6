/*
 * Tests key pair generation, expiry, and the two blob formats, each a five-byte header (four magic
 * bytes, then a version byte) followed by JSON. A secret blob is turned into its JSON text by
 * `secret_json`; the text is edited with string operations and wrapped back into a blob by
 * `secret_blob_of`. This lets each malformed case get past the header checks and reach the record
 * decoder. `expect_error` compares error displays either exactly or by prefix, so cases whose
 * decoder detail varies only pin the start. Most tests reuse the shared key pair from the test
 * support rather than generating their own.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "common/json/reader.hpp"
#include "common/uuid.hpp"
#include "crypto/classical/ed25519.hpp"
#include "crypto/classical/x25519.hpp"
#include "crypto/mldsa65/mldsa65.hpp"
#include "crypto/mlkem768/mlkem768.hpp"
#include "crypto/rng.hpp"
#include "pq/ml_dsa_keys.hpp"
#include "pq/ostrel_key_pair.hpp"
#include "pq/pq_test_support.hpp"

namespace ostrel::pq {
namespace {

using testing::as_bytes;
using testing::as_text;
using testing::error_text;
using testing::shared_keypair;

// Serializes the pair and skips the first `kBlobHeaderBytes` bytes (magic and version), leaving
// only the JSON record as text.
std::string secret_json(const OstrelKeyPair& kp) {
  auto blob = kp.to_secret_bytes();
  EXPECT_TRUE(blob);
  return as_text(blob->span().subspan(kBlobHeaderBytes));
}

// Prepends the secret header "OTSK" plus version 1 to the given JSON, so "{}" becomes a 7-byte
// blob that passes the magic and version checks.
std::vector<std::uint8_t> secret_blob_of(std::string_view json) {
  // Sized once and filled: GCC 12 at -O3 misreads growing a vector made from a braced list
  // (-Warray-bounds).
  constexpr std::uint8_t kHeader[] = {'O', 'T', 'S', 'K', 1};
  std::vector<std::uint8_t> out(sizeof kHeader + json.size());
  std::copy(std::begin(kHeader), std::end(kHeader), out.begin());
  std::copy(json.begin(), json.end(), out.begin() + sizeof kHeader);
  return out;
}

// The id is 47 characters: the 11 of "ostrel-key-" plus a 36-character UUID, which `substr(11)`
// isolates. Each stored secret is a seed, and rederiving from it must reproduce the stored public
// half exactly.
TEST(KeyPair, GeneratedKeysMatchTheirSeeds) {
  const auto& kp = shared_keypair();
  ASSERT_EQ(kp.id.size(), 47u);
  EXPECT_TRUE(kp.id.starts_with("ostrel-key-"));
  EXPECT_TRUE(common::Uuid::parse(kp.id.substr(11)));
  EXPECT_FALSE(kp.expires_at);
  EXPECT_FALSE(kp.is_expired());

  auto ml_dsa = crypto::MlDsa65PrivateKey::from_seed(kp.ml_dsa_signing_key.span());
  ASSERT_TRUE(ml_dsa);
  EXPECT_TRUE(std::ranges::equal(ml_dsa->public_key().bytes(), kp.ml_dsa_verifying_key));
  auto ml_kem = crypto::mlkem768::DecapsulationKey::from_seed(kp.ml_kem_decapsulation_key.span());
  ASSERT_TRUE(ml_kem);
  EXPECT_TRUE(std::ranges::equal(ml_kem->encapsulation_key().bytes(), kp.ml_kem_encapsulation_key));
  auto ed = crypto::Ed25519PrivateKey::from_seed(kp.ed25519_signing_key.span());
  ASSERT_TRUE(ed);
  EXPECT_TRUE(std::ranges::equal(ed->public_key(), kp.ed25519_verifying_key));
  auto x = crypto::X25519PrivateKey::from_bytes(kp.x25519_secret_key.span());
  ASSERT_TRUE(x);
  EXPECT_TRUE(std::ranges::equal(x->public_key(), kp.x25519_public_key));

  auto again = OstrelKeyPair::generate();
  ASSERT_TRUE(again);
  EXPECT_NE(again->id, kp.id);
  EXPECT_FALSE(std::ranges::equal(again->ml_dsa_signing_key.span(), kp.ml_dsa_signing_key.span()));
}

// Expiry is strict: with a zero lifetime `expires_at` equals `created_at`, is not yet expired at
// that instant, and is expired one second later.
TEST(KeyPair, ExpiryFollowsTheLifetime) {
  auto zero = OstrelKeyPair::generate_with_expiry(std::chrono::seconds(0));
  ASSERT_TRUE(zero);
  ASSERT_TRUE(zero->expires_at);
  EXPECT_EQ(*zero->expires_at, zero->created_at);
  EXPECT_FALSE(zero->is_expired_at(zero->created_at));
  EXPECT_TRUE(zero->is_expired_at(zero->created_at.plus_seconds(1)));

  auto past = OstrelKeyPair::generate_with_expiry(std::chrono::seconds(-1));
  ASSERT_TRUE(past);
  EXPECT_TRUE(past->is_expired());

  auto hour = OstrelKeyPair::generate_with_expiry(std::chrono::seconds(3600));
  ASSERT_TRUE(hour);
  EXPECT_EQ(hour->expires_at->seconds - hour->created_at.seconds, 3600);
  EXPECT_FALSE(hour->is_expired());

  // Each of these lifetimes, including the int64 minimum, must be refused as a KeyGeneration
  // error, not wrap around into a plausible timestamp.
  for (std::int64_t s : {std::int64_t{9'223'372'036'854'776}, std::int64_t{-9'223'372'036'854'776},
                         std::numeric_limits<std::int64_t>::min(), std::int64_t{9'000'000'000'000'000}}) {
    auto r = OstrelKeyPair::generate_with_expiry(std::chrono::seconds(s));
    ASSERT_FALSE(r) << s;
    EXPECT_EQ(r.error().kind, PqError::Kind::KeyGeneration);
  }
}

TEST(KeyPair, EachRandomDrawFailingEndsGeneration) {
  std::uint64_t draws = 0;
  {
    // As used here, a scope built with 0 fails no draw and only counts them; a scope built with i
    // makes the i-th draw fail.
    common::testing::RandomFailureScope count(0);
    ASSERT_TRUE(OstrelKeyPair::generate());
    draws = count.draws();
  }
  ASSERT_EQ(draws, 5u);  // the ML-DSA, ML-KEM, Ed25519 and X25519 secrets, then the key id
  // Draws are numbered from 1, so failing each of the five in turn shows that no random draw's
  // failure is ignored.
  for (std::uint64_t i = 1; i <= draws; ++i) {
    common::testing::RandomFailureScope fail_at(i);
    auto r = OstrelKeyPair::generate();
    ASSERT_FALSE(r) << i;
    EXPECT_EQ(r.error().kind, PqError::Kind::KeyGeneration);
    EXPECT_TRUE(r.error().display().starts_with("key generation failed: OS RNG failed: "))
        << r.error().display();
  }
}

TEST(KeyPair, SecretBlobRoundTripsEveryField) {
  auto kp = OstrelKeyPair::generate_with_expiry(std::chrono::seconds(90));
  ASSERT_TRUE(kp);
  // Fractions of a second of every width survive.
  kp->created_at.nanos = 123'456'789;
  kp->expires_at->nanos = 250'000'000;
  auto blob = kp->to_secret_bytes();
  ASSERT_TRUE(blob);
  EXPECT_EQ(as_text(blob->span().first(5)), std::string("OTSK\x01"));
  auto back = OstrelKeyPair::from_secret_bytes(blob->span());
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(back->id, kp->id);
  EXPECT_EQ(back->created_at, kp->created_at);
  EXPECT_EQ(back->expires_at, kp->expires_at);
  EXPECT_TRUE(std::ranges::equal(back->ml_dsa_signing_key.span(), kp->ml_dsa_signing_key.span()));
  EXPECT_TRUE(std::ranges::equal(back->ml_kem_decapsulation_key.span(), kp->ml_kem_decapsulation_key.span()));
  EXPECT_TRUE(std::ranges::equal(back->ed25519_signing_key.span(), kp->ed25519_signing_key.span()));
  EXPECT_TRUE(std::ranges::equal(back->x25519_secret_key.span(), kp->x25519_secret_key.span()));
  EXPECT_EQ(back->public_keys(), kp->public_keys());

  // The wire record's keys, in their order.
  const std::string json = secret_json(*kp);
  // Each key is searched for from where the previous one was found, so a key placed earlier than
  // expected gives npos and fails the order check.
  std::size_t at = 0;
  for (std::string_view key :
       {"\"id\":", "\"created_at\":\"", "\"expires_at\":\"", "\"ml_dsa_signing_key\":[",
        "\"ml_dsa_verifying_key\":[", "\"ml_kem_decapsulation_key\":[", "\"ml_kem_encapsulation_key\":[",
        "\"ed25519_signing_key\":[", "\"ed25519_verifying_key\":[", "\"x25519_secret_key\":[",
        "\"x25519_public_key\":["}) {
    const auto found = json.find(key, at);
    ASSERT_NE(found, std::string::npos) << key;
    at = found;
  }
  EXPECT_NE(json.find("\"created_at\":\"" + common::format_rfc3339(kp->created_at) + "\""),
            std::string::npos);
  // The full nine digits of 123456789 ns appear, so fractions are not rounded to milliseconds in
  // the secret record.
  EXPECT_NE(json.find(".123456789Z"), std::string::npos);
}

// One malformed-input case: a label for failure messages, the bytes to decode, and the expected
// error text.
struct BlobCase {
  const char* name;
  std::vector<std::uint8_t> blob;
  std::string expected;  // the error's display, or its beginning when it ends in "..."
};

// An expectation ending in "..." has those three dots dropped and is matched as a prefix. For
// example, "keypair decode: ..." accepts any decode error, whatever detail follows.
void expect_error(const std::string& got, const std::string& expected, const char* name) {
  if (expected.ends_with("...")) {
    EXPECT_TRUE(got.starts_with(expected.substr(0, expected.size() - 3))) << name << ": " << got;
  } else {
    EXPECT_EQ(got, expected) << name;
  }
}

TEST(KeyPair, MalformedSecretBlobsAreRefusedWithTheirReason) {
  const std::string good = secret_json(shared_keypair());
  const auto public_blob = shared_keypair().public_keys().to_bytes();
  ASSERT_TRUE(public_blob);
  // Replaces the first occurrence of `from` in the good JSON; `from` must occur in it, or `find`
  // gives npos and `replace` throws.
  const auto replace = [&](std::string_view from, std::string_view to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  const std::string prefix = "serialization error: ";
  // The version is checked before the JSON: "version 0" has no body, yet it reports the version
  // rather than a decode error. Five header bytes with an empty body reach the decoder.
  const std::vector<BlobCase> cases = {
      {"empty", {}, prefix + "keypair blob too short for header"},
      {"four bytes", {'O', 'T', 'S', 'K'}, prefix + "keypair blob too short for header"},
      {"header only", {'O', 'T', 'S', 'K', 1}, prefix + "keypair decode: ..."},
      {"public blob", *public_blob, prefix + "keypair magic mismatch (not a OTSK blob)"},
      {"lower-case magic",
       {'o', 'T', 'S', 'K', 1, '{', '}'},
       prefix + "keypair magic mismatch (not a OTSK blob)"},
      {"version 2", {'O', 'T', 'S', 'K', 2, '{', '}'}, prefix + "unsupported keypair version 2, expected 1"},
      {"version 0", {'O', 'T', 'S', 'K', 0}, prefix + "unsupported keypair version 0, expected 1"},
      {"missing id", secret_blob_of(replace("\"id\":", "\"ix\":")),
       prefix + "keypair decode: missing field `id`..."},
      {"byte 256", secret_blob_of(replace("\"ml_dsa_signing_key\":[", "\"ml_dsa_signing_key\":[256,")),
       prefix + "keypair decode: invalid value: integer `256`, expected u8..."},
      {"byte -1", secret_blob_of(replace("\"x25519_secret_key\":[", "\"x25519_secret_key\":[-1,")),
       prefix + "keypair decode: invalid value: integer `-1`, expected u8..."},
      {"byte as string",
       secret_blob_of(replace("\"ed25519_signing_key\":[", "\"ed25519_signing_key\":[\"1\",")),
       prefix + "keypair decode: invalid type: string \"1\", expected u8..."},
      {"key as string",
       secret_blob_of(replace("\"ml_dsa_signing_key\":[", "\"ml_dsa_signing_key\":\"x\",\"_\":[")),
       prefix + "keypair decode: invalid type: string \"x\", expected a byte array..."},
      {"duplicate key", secret_blob_of(replace("\"id\":", "\"id\":\"a\",\"id\":")),
       prefix + "keypair decode: duplicate field `id`..."},
      {"bad timestamp", secret_blob_of(replace("\"created_at\":\"", "\"created_at\":\"x")),
       prefix + "keypair decode: ..."},
      {"trailing", secret_blob_of(good + "x"), prefix + "keypair decode: trailing characters..."},
      {"truncated", secret_blob_of(good.substr(0, good.size() / 2)), prefix + "keypair decode: ..."},
      {"array", secret_blob_of("[]"),
       prefix + "keypair decode: invalid type: sequence, expected struct SecretKeyPairWire..."},
      {"deep", secret_blob_of(std::string(200, '[') + std::string(200, ']')), prefix + "keypair decode: ..."},
      {"invalid UTF-8", secret_blob_of(replace("\"id\":\"", "\"id\":\"\xff")),
       prefix + "keypair decode: ..."},
  };
  // Every case must fail, always with the Serialization kind, whatever the reason text.
  for (const auto& c : cases) {
    auto r = OstrelKeyPair::from_secret_bytes(c.blob);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, PqError::Kind::Serialization) << c.name;
    expect_error(r.error().display(), c.expected, c.name);
  }
}

TEST(KeyPair, SecretRecordReadingIsLenientWhereItMayBe) {
  const std::string good = secret_json(shared_keypair());
  // An unknown key is ignored; a missing expires_at reads as non-expiring; keys in any order.
  std::string extra = good;
  // Inserting at offset 1 puts the unknown key right after the opening brace, ahead of `id`.
  extra.insert(1, "\"comment\":{\"nested\":[1,2,3]},");
  auto r = OstrelKeyPair::from_secret_bytes(secret_blob_of(extra));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->id, shared_keypair().id);

  std::string no_expiry = good;
  // The shared pair has no expiry, so its record carries `"expires_at":null,`; erasing that text
  // drops the field entirely.
  no_expiry.erase(no_expiry.find("\"expires_at\":null,"), std::string_view("\"expires_at\":null,").size());
  auto n = OstrelKeyPair::from_secret_bytes(secret_blob_of(no_expiry));
  ASSERT_TRUE(n) << n.error().display();
  EXPECT_FALSE(n->expires_at);

  // Key lengths are the consumers' business: a short key reads.
  std::string short_key = good;
  // Points just past the opening bracket; erasing up to the next ']' leaves an empty array for the
  // X25519 secret.
  const auto at =
      short_key.find("\"x25519_secret_key\":[") + std::string_view("\"x25519_secret_key\":[").size();
  short_key.erase(at, short_key.find(']', at) - at);
  auto s = OstrelKeyPair::from_secret_bytes(secret_blob_of(short_key));
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_TRUE(s->x25519_secret_key.empty());
}

// The public JSON is compact, starts with the id, and ends with `created_at` and a null
// `expires_at`. Here 5'000'000 ns is written as ".005Z", three fraction digits.
TEST(PublicBundle, JsonIsCompactOrderedAndReadsBack) {
  auto bundle = shared_keypair().public_keys();
  bundle.created_at.nanos = 5'000'000;
  auto json = bundle.to_json();
  ASSERT_TRUE(json);
  EXPECT_TRUE(json->starts_with("{\"id\":\"" + bundle.id + "\",\"ml_dsa_verifying_key\":["))
      << json->substr(0, 80);
  EXPECT_EQ(json->find(' '), std::string::npos);
  EXPECT_TRUE(json->ends_with(",\"created_at\":\"" + common::format_rfc3339(bundle.created_at) +
                              "\",\"expires_at\":null}"));
  EXPECT_NE(json->find(".005Z"), std::string::npos);
  const std::string order[] = {"\"ml_dsa_verifying_key\"", "\"ml_kem_encapsulation_key\"",
                               "\"ed25519_verifying_key\"", "\"x25519_public_key\"", "\"created_at\""};
  // Pairwise comparison of neighbouring positions shows all five keys appear in this order.
  for (std::size_t i = 1; i < std::size(order); ++i)
    EXPECT_LT(json->find(order[i - 1]), json->find(order[i]));

  auto back = PublicKeyBundle::from_json(*json);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, bundle);

  auto blob = bundle.to_bytes();
  ASSERT_TRUE(blob);
  // The public blob has its own magic, "OTPB", with version 1, distinct from the secret "OTSK".
  EXPECT_EQ(as_text(std::span(*blob).first(5)), std::string("OTPB\x01"));
  auto from_blob = PublicKeyBundle::from_bytes(*blob);
  ASSERT_TRUE(from_blob);
  EXPECT_EQ(*from_blob, bundle);
}

TEST(PublicBundle, ReadsArraysOffsetsAndMissingExpiry) {
  // In array form the fields are positional. The offset is folded into UTC: 05:04:05.5 at +02:00
  // becomes 03:04:05.500Z.
  auto seven = PublicKeyBundle::from_json(
      "[\"k\",[1,2],[3],[4],[5],\"2025-01-02T05:04:05.5+02:00\",\"2026-01-01T00:00:00Z\"]");
  ASSERT_TRUE(seven) << seven.error().display();
  EXPECT_EQ(seven->id, "k");
  EXPECT_EQ(seven->ml_dsa_verifying_key, (std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ(common::format_rfc3339(seven->created_at), "2025-01-02T03:04:05.500Z");
  ASSERT_TRUE(seven->expires_at);

  // Six elements are refused, so the array form needs `expires_at` present, while the object form
  // below may omit it.
  auto six = PublicKeyBundle::from_json("[\"k\",[1,2],[3],[4],[5],\"2025-01-02T03:04:05Z\"]");
  ASSERT_FALSE(six);
  EXPECT_TRUE(six.error().display().starts_with("invalid length 6")) << six.error().display();

  // Object keys may come in any order, and an unknown key such as "other" is skipped.
  auto object = PublicKeyBundle::from_json(
      "{\"x25519_public_key\":[],\"created_at\":\"2025-01-02T03:04:05Z\",\"id\":\"k\",\"other\":1,"
      "\"ed25519_verifying_key\":[],\"ml_kem_encapsulation_key\":[],\"ml_dsa_verifying_key\":[]}");
  ASSERT_TRUE(object) << object.error().display();
  EXPECT_FALSE(object->expires_at);

  // The first missing field reported is `ml_dsa_verifying_key`, the field after `id`.
  auto missing = PublicKeyBundle::from_json("{\"id\":\"k\"}");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().display().starts_with("missing field `ml_dsa_verifying_key`"))
      << missing.error().display();
}

TEST(PublicBundle, MalformedBlobsAreRefusedWithTheirReason) {
  const std::string prefix = "serialization error: ";
  std::vector<std::uint8_t> version3 = *shared_keypair().public_keys().to_bytes();
  // Byte 4 is the version byte, right after the four magic bytes.
  version3[4] = 3;
  const std::vector<BlobCase> cases = {
      {"empty", {}, prefix + "public bundle too short for header"},
      {"four bytes", {'O', 'T', 'P', 'B'}, prefix + "public bundle too short for header"},
      {"secret magic",
       {'O', 'T', 'S', 'K', 1, '{', '}'},
       prefix + "public bundle magic mismatch (not a OTPB blob)"},
      {"version 3", version3, prefix + "unsupported public bundle version 3, expected 1"},
      {"header only", {'O', 'T', 'P', 'B', 1}, prefix + "public bundle decode: ..."},
      {"not json", {'O', 'T', 'P', 'B', 1, 'x'}, prefix + "public bundle decode: ..."},
      {"empty object",
       {'O', 'T', 'P', 'B', 1, '{', '}'},
       prefix + "public bundle decode: missing field `id`..."},
  };
  for (const auto& c : cases) {
    auto r = PublicKeyBundle::from_bytes(c.blob);
    ASSERT_FALSE(r) << c.name;
    expect_error(r.error().display(), c.expected, c.name);
  }
}

// Only the length is checked here: 1952 bytes of 0xff decode, while 0, 1951 and 1953 bytes all
// give the same conversion error.
TEST(MlDsaVerifyingKey, OnlyTheExactLengthDecodes) {
  const auto& vk = shared_keypair().ml_dsa_verifying_key;
  for (std::size_t n : {std::size_t{0}, std::size_t{1951}, std::size_t{1953}}) {
    std::vector<std::uint8_t> bytes(n, 7);
    auto r = load_ml_dsa_verifying_key(bytes);
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error().display(),
              "key generation failed: invalid ML-DSA VK bytes: could not convert slice to array");
  }
  EXPECT_TRUE(load_ml_dsa_verifying_key(vk));
  EXPECT_TRUE(load_ml_dsa_verifying_key(std::vector<std::uint8_t>(1952, 0xff)));
}

// Fixed-seed mutations of both blobs: whatever is accepted reads back to the same record, and
// whatever is refused says why; nothing crashes (the sanitizer builds run this too).
TEST(KeyPair, MutatedBlobsNeverCrash) {
  // A fixed seed makes every run apply the same mutations, so any failure can be reproduced.
  std::mt19937_64 rng(0x6b65797321ull);
  const auto secret = shared_keypair().to_secret_bytes();
  const auto pub = shared_keypair().public_keys().to_bytes();
  ASSERT_TRUE(secret && pub);
  // Even iterations mutate the secret blob and odd ones the public blob, matching the branch taken
  // at `i % 2` below.
  const std::vector<std::uint8_t> seeds[] = {
      std::vector<std::uint8_t>(secret->span().begin(), secret->span().end()), *pub};
  static constexpr std::string_view kTokens[] = {
      "\"",       "{",  "}", "[", "]", ",", ":", "\\u", "256", "-1", "1e3", "null", "\xff", "\"id\":\"x\",",
      "[[[[[[[[", "0.5"};
  int accepted = 0;
  for (int i = 0; i < 3000; ++i) {
    std::vector<std::uint8_t> b = seeds[i % 2];
    // One to three edits per input. `at` ranges over 0 to size inclusive, so an insert may append
    // and a truncation to the full size changes nothing.
    for (int e = 0, edits = 1 + static_cast<int>(rng() % 3); e < edits; ++e) {
      const std::size_t at = rng() % (b.size() + 1);
      switch (rng() % 4) {
        case 0:
          // Flips a single random bit of a random byte.
          if (!b.empty()) b[rng() % b.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
          break;
        case 1: {
          const auto t = kTokens[rng() % std::size(kTokens)];
          b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), t.begin(), t.end());
          break;
        }
        case 2:
          // Truncates at `at`, possibly to an empty blob, which then exercises the too-short
          // header path.
          b.resize(at);
          break;
        default:
          // Erasing needs an existing position, so an `at` equal to the size leaves the blob
          // unchanged.
          if (at < b.size()) b.erase(b.begin() + static_cast<std::ptrdiff_t>(at));
          break;
      }
    }
    if (i % 2 == 0) {
      auto r = OstrelKeyPair::from_secret_bytes(b);
      if (r) {
        ++accepted;
        // An accepted secret blob is written out and read again. Its public half must match,
        // showing the decoded record is stable under re-serialization.
        auto again = r->to_secret_bytes();
        ASSERT_TRUE(again);
        auto twice = OstrelKeyPair::from_secret_bytes(again->span());
        ASSERT_TRUE(twice);
        EXPECT_EQ(twice->public_keys(), r->public_keys());
      } else {
        EXPECT_EQ(r.error().kind, PqError::Kind::Serialization);
      }
    } else {
      auto r = PublicKeyBundle::from_bytes(b);
      if (r) {
        ++accepted;
        auto again = r->to_bytes();
        ASSERT_TRUE(again);
        // An accepted public blob must read back equal to itself after re-encoding.
        EXPECT_EQ(*PublicKeyBundle::from_bytes(*again), *r);
      } else {
        EXPECT_EQ(r.error().kind, PqError::Kind::Serialization);
      }
    }
  }
  // At least one mutated input must be accepted, otherwise the round-trip branches were never
  // exercised.
  EXPECT_GT(accepted, 0);
}

}  // namespace
}  // namespace ostrel::pq
