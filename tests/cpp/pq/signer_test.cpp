/*
 * Checks the pq Signer, Verifier, compose_message and SignedPayload JSON against one shared
 * keypair. Function-local statics build one hybrid and one PQ-only signer and verifier once, and
 * every test reuses them. A signed message is the data bytes, the nonce and the UTC time written
 * one after another. Verifiers check the nonce form, then ML-DSA-65, then, in hybrid mode,
 * Ed25519. Most tests sign a payload, change a copy and compare the whole error text, or its
 * start, through error_text.
 */
#include "pq/signer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "common/time.hpp"
#include "common/uuid.hpp"
#include "crypto/mldsa65/mldsa65.hpp"
#include "pq/pq_test_support.hpp"
#include "pq/verifier.hpp"

namespace ostrel::pq {
namespace {

using testing::as_bytes;
using testing::error_text;
using testing::other_keypair;
using testing::shared_keypair;

// `true` makes the signer attach an Ed25519 signature beside the ML-DSA one; the PQ-only signer
// below leaves that field empty.
const Signer& hybrid_signer() {
  static const Signer s = Signer::from_keypair(shared_keypair(), true);
  return s;
}
const Signer& pq_signer() {
  static const Signer s = Signer::from_keypair(shared_keypair(), false);
  return s;
}
// Both verifiers take the same public keys. The hybrid one demands a valid Ed25519 signature,
// while the PQ-only one accepts a payload on ML-DSA alone.
const Verifier& hybrid_verifier() {
  static const Verifier v = Verifier::from_bundle(shared_keypair().public_keys(), true);
  return v;
}
const Verifier& pq_verifier() {
  static const Verifier v = Verifier::from_bundle(shared_keypair().public_keys(), false);
  return v;
}

// The time is written with a +00:00 offset, not the trailing Z that format_rfc3339 uses. The
// fraction keeps only as many digits as needed: 123'000'000 ns becomes ".123", 0 ns writes no
// fraction, and 1 ns needs all nine digits.
TEST(ComposeMessage, ConcatenatesDataNonceAndOffsetTime) {
  const common::Instant t{1735787045, 123'000'000};  // 2025-01-02T03:04:05.123Z
  const auto m = compose_message(as_bytes("ab"), "67e55044-10b1-426f-9247-bb680e5fe0c8", t);
  EXPECT_EQ(testing::as_text(m), "ab67e55044-10b1-426f-9247-bb680e5fe0c82025-01-02T03:04:05.123+00:00");
  EXPECT_EQ(testing::as_text(compose_message({}, "n", common::Instant{0, 0})), "n1970-01-01T00:00:00+00:00");
  // compose_message itself accepts an empty nonce; only sign_at and the verifiers enforce the UUID
  // form.
  EXPECT_EQ(testing::as_text(compose_message({}, "", common::Instant{0, 1})),
            "1970-01-01T00:00:00.000000001+00:00");
}

TEST(Signer, HybridPayloadVerifiesUnderBothVerifiers) {
  auto p = hybrid_signer().sign(as_bytes("audit entry"));
  ASSERT_TRUE(p) << p.error().display();
  // 3309 bytes is the ML-DSA-65 signature length and 64 bytes the Ed25519 length. The nonce is a
  // freshly generated 36-character UUID.
  EXPECT_EQ(p->ml_dsa_signature.size(), 3309u);
  ASSERT_TRUE(p->ed25519_signature);
  EXPECT_EQ(p->ed25519_signature->size(), 64u);
  EXPECT_EQ(p->key_id, shared_keypair().id);
  EXPECT_EQ(p->nonce.size(), 36u);
  EXPECT_TRUE(common::Uuid::parse(p->nonce));
  EXPECT_TRUE(hybrid_verifier().verify(*p));
  EXPECT_TRUE(pq_verifier().verify(*p));  // on the strength of ML-DSA alone
}

TEST(Signer, PqOnlyPayloadIsRefusedByAHybridVerifier) {
  auto p = pq_signer().sign(as_bytes("x"));
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->ed25519_signature);
  // An absent Ed25519 signature is still written, as an explicit null, which differs from the
  // token envelope.
  EXPECT_NE(p->to_json().find("\"ed25519_signature\":null"), std::string::npos);
  EXPECT_TRUE(pq_verifier().verify(*p));
  EXPECT_EQ(error_text(hybrid_verifier().verify(*p)),
            "signature verification failed: hybrid mode requires Ed25519 signature");
}

// sign_at fixes the nonce and the time, so two calls must give identical payloads.
TEST(Signer, SignaturesAreTheDeterministicMlDsaOfTheComposedMessage) {
  const common::Instant t{1735787045, 0};
  const std::string nonce = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  auto a = hybrid_signer().sign_at(as_bytes("d"), nonce, t);
  auto b = hybrid_signer().sign_at(as_bytes("d"), nonce, t);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  // The primitive's deterministic signing is checked against the ACVP vectors in the crypto tests.
  auto sk = crypto::MlDsa65PrivateKey::from_seed(shared_keypair().ml_dsa_signing_key.span());
  ASSERT_TRUE(sk);
  auto expected = sk->sign_deterministic(compose_message(as_bytes("d"), nonce, t));
  ASSERT_TRUE(expected);
  EXPECT_TRUE(std::ranges::equal(*expected, a->ml_dsa_signature));

  // sign draws a new nonce on each call, so the same data signed twice gives different messages
  // and signatures.
  auto c = hybrid_signer().sign(as_bytes("d"));
  auto d = hybrid_signer().sign(as_bytes("d"));
  ASSERT_TRUE(c && d);
  EXPECT_NE(c->nonce, d->nonce);
  EXPECT_NE(c->ml_dsa_signature, d->ml_dsa_signature);
  EXPECT_TRUE(hybrid_verifier().verify(*c));
  EXPECT_TRUE(hybrid_verifier().verify(*d));

  auto empty = hybrid_signer().sign({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(hybrid_verifier().verify(*empty));
}

// Data, nonce and time edits fail at the ML-DSA check, before Ed25519 is looked at, so ML-DSA is
// checked first. Wrong lengths are refused before any verification. key_id is not part of the
// message, so changing it still verifies.
TEST(Verifier, TamperingWithAnySignedFieldFails) {
  auto good = hybrid_signer().sign(as_bytes("payload bytes"));
  ASSERT_TRUE(good);
  struct Case {
    const char* name;
    void (*edit)(SignedPayload&);
    const char* expected;  // beginning of the display; nullptr: still verifies
  };
  // nanos ^= 1000 changes a digit of the written fraction, and so the message.
  const Case cases[] = {
      {"data byte", [](SignedPayload& p) { p.data[0] ^= 1; }, "signature verification failed: ML-DSA: "},
      {"data appended", [](SignedPayload& p) { p.data.push_back(0); },
       "signature verification failed: ML-DSA: "},
      {"nonce", [](SignedPayload& p) { p.nonce[0] = p.nonce[0] == 'a' ? 'b' : 'a'; },
       "signature verification failed: ML-DSA: "},
      {"signed_at fraction", [](SignedPayload& p) { p.signed_at.nanos ^= 1000; },
       "signature verification failed: ML-DSA: "},
      {"signed_at second", [](SignedPayload& p) { p.signed_at.seconds += 1; },
       "signature verification failed: ML-DSA: "},
      {"ml-dsa signature", [](SignedPayload& p) { p.ml_dsa_signature[100] ^= 1; },
       "signature verification failed: ML-DSA"},
      {"ml-dsa 3308 bytes", [](SignedPayload& p) { p.ml_dsa_signature.pop_back(); },
       "signature verification failed: invalid ML-DSA signature encoding: could not convert slice to array"},
      {"ml-dsa 3310 bytes", [](SignedPayload& p) { p.ml_dsa_signature.push_back(0); },
       "signature verification failed: invalid ML-DSA signature encoding: could not convert slice to array"},
      {"ed25519 signature", [](SignedPayload& p) { (*p.ed25519_signature)[0] ^= 1; },
       "signature verification failed: Ed25519: "},
      {"ed25519 63 bytes", [](SignedPayload& p) { p.ed25519_signature->pop_back(); },
       "signature verification failed: Ed25519 signature must be 64 bytes, got 63"},
      {"ed25519 stripped", [](SignedPayload& p) { p.ed25519_signature.reset(); },
       "signature verification failed: hybrid mode requires Ed25519 signature"},
      {"key_id", [](SignedPayload& p) { p.key_id = "someone else"; }, nullptr},
  };
  for (const auto& c : cases) {
    // Each case edits its own copy of the good payload.
    SignedPayload p = *good;
    c.edit(p);
    auto r = hybrid_verifier().verify(p);
    if (c.expected == nullptr) {
      EXPECT_TRUE(r) << c.name << ": " << error_text(r);
    } else {
      EXPECT_TRUE(error_text(r).starts_with(c.expected)) << c.name << ": " << error_text(r);
    }
  }
  // A signature from another key.
  auto foreign = Signer::from_keypair(other_keypair(), true).sign(as_bytes("payload bytes"));
  ASSERT_TRUE(foreign);
  // A payload signed by another keypair fails at ML-DSA, the first signature checked.
  EXPECT_TRUE(
      error_text(hybrid_verifier().verify(*foreign)).starts_with("signature verification failed: ML-DSA: "));
}

// The signed message has no separators, so a nonce of any other form could take bytes from the
// data before it, or an expanded year's sign and digits from the time after it, and leave the
// message, and so both signatures, unchanged.
TEST(Verifier, BytesMovedAcrossTheNonceBoundaryDoNotVerify) {
  constexpr std::string_view nonce = "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0";
  const common::Instant year_2025{1735787045, 0};     // 2025-01-02T03:04:05Z
  const common::Instant year_12025{317305307045, 0};  // +012025-01-02T03:04:05Z
  ASSERT_EQ(common::format_rfc3339(year_12025), "+012025-01-02T03:04:05Z");

  auto p = hybrid_signer().sign_at(as_bytes("amount=100"), std::string(nonce), year_2025);
  ASSERT_TRUE(p);
  // "amount=100" ends in '0', so moving that byte to the front of the nonce leaves the message
  // bytes identical. The 37-character nonce is then refused on form alone.
  SignedPayload into_nonce = *p;  // the data's last byte taken by the nonce
  into_nonce.data.pop_back();
  into_nonce.nonce = "0" + into_nonce.nonce;
  auto q = hybrid_signer().sign_at(as_bytes("amount=100"), std::string(nonce), year_12025);
  ASSERT_TRUE(q);
  // Year 12025 is written "+012025-…". Moving "+01" to the end of the nonce, and the nonce's first
  // three characters onto the data, gives the same bytes as a year-2025 payload.
  SignedPayload year_into_nonce = *q;  // "+01" of the year taken by a 36-character nonce
  year_into_nonce.data.insert(year_into_nonce.data.end(), nonce.begin(), nonce.begin() + 3);
  year_into_nonce.nonce = std::string(nonce.substr(3)) + "+01";
  year_into_nonce.signed_at = year_2025;

  for (const SignedPayload* shifted : {&into_nonce, &year_into_nonce}) {
    // The messages really are equal, so only the nonce-form check can tell the payloads apart.
    ASSERT_EQ(compose_message(shifted->data, shifted->nonce, shifted->signed_at),
              shifted == &into_nonce ? compose_message(p->data, p->nonce, p->signed_at)
                                     : compose_message(q->data, q->nonce, q->signed_at));
    for (const Verifier* v : {&hybrid_verifier(), &pq_verifier()}) {
      EXPECT_EQ(error_text(v->verify(*shifted)),
                "signature verification failed: nonce is not a 36-character hyphenated UUID")
          << shifted->nonce;
    }
  }
  // Nor does a signer sign a message whose parts could be told apart another way.
  EXPECT_EQ(error_text(hybrid_signer().sign_at(as_bytes("d"), "n", year_2025)),
            "signing failed: nonce is not a 36-character hyphenated UUID");
  // Upper-case hex digits are the same form.
  auto upper = hybrid_signer().sign_at(as_bytes("d"), "0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0", year_2025);
  ASSERT_TRUE(upper) << error_text(upper);
  EXPECT_TRUE(hybrid_verifier().verify(*upper));
}

// from_keys does not check key lengths; errors appear when signing. A bad ML-DSA seed is reported
// as key generation, ahead of any Ed25519 problem. A missing or short Ed25519 seed is reported as
// a signing failure.
TEST(Signer, UnusableKeysAreReportedWhenSigning) {
  const auto& kp = shared_keypair();
  const std::vector<std::uint8_t> seed31(31, 1), seed33(33, 1);
  EXPECT_EQ(error_text(Signer::from_keys(seed31, std::nullopt, "k", false).sign({})),
            "key generation failed: ML-DSA seed must be 32 bytes, got 31");
  EXPECT_EQ(error_text(Signer::from_keys(seed33, kp.ed25519_signing_key.span(), "k", true).sign({})),
            "key generation failed: ML-DSA seed must be 32 bytes, got 33");
  EXPECT_EQ(error_text(Signer::from_keys(kp.ml_dsa_signing_key.span(), std::nullopt, "k", true).sign({})),
            "signing failed: hybrid signer missing Ed25519 key");
  EXPECT_EQ(error_text(Signer::from_keys(kp.ml_dsa_signing_key.span(), seed31, "k", true).sign({})),
            "signing failed: Ed25519 seed must be 32 bytes, got 31");
  // A PQ-only signer never looks at an Ed25519 key.
  EXPECT_TRUE(Signer::from_keys(kp.ml_dsa_signing_key.span(), seed31, "k", false).sign({}));
}

// The ML-DSA key length is checked first, then the presence of the Ed25519 key, its length and its
// point decoding. Each case fixes all earlier checks so that it reaches the one it targets.
TEST(Verifier, UnusableKeysAreReportedInCheckOrder) {
  auto p = hybrid_signer().sign(as_bytes("x"));
  ASSERT_TRUE(p);
  const auto& vk = shared_keypair().ml_dsa_verifying_key;
  const auto& ed = shared_keypair().ed25519_verifying_key;
  const std::vector<std::uint8_t> short_vk(vk.begin(), vk.end() - 1), ed31(ed.begin(), ed.end() - 1);
  EXPECT_EQ(error_text(Verifier::from_keys(short_vk, ed, true).verify(*p)),
            "key generation failed: invalid ML-DSA VK bytes: could not convert slice to array");
  EXPECT_EQ(error_text(Verifier::from_keys(vk, std::nullopt, true).verify(*p)),
            "signature verification failed: hybrid verifier missing Ed25519 key");
  EXPECT_EQ(error_text(Verifier::from_keys(vk, ed31, true).verify(*p)),
            "signature verification failed: Ed25519 verifying key must be 32 bytes, got 31");
  // y = p (2^255 - 19) is not a canonical encoding of a point.
  std::vector<std::uint8_t> not_point(32, 0xff);
  not_point[0] = 0xed;
  not_point[31] = 0x7f;
  EXPECT_TRUE(error_text(Verifier::from_keys(vk, not_point, true).verify(*p))
                  .starts_with("signature verification failed: Ed25519 VK: "))
      << error_text(Verifier::from_keys(vk, not_point, true).verify(*p));
}

TEST(SignedPayload, JsonRoundTripsAndOffsetsStillVerify) {
  auto p = hybrid_signer().sign(as_bytes("json"));
  ASSERT_TRUE(p);
  const std::string json = p->to_json();
  // Fields are written in a fixed order, with data as an array of byte values: "json" becomes
  // 106,115,111,110.
  EXPECT_TRUE(json.starts_with("{\"data\":[106,115,111,110],\"ml_dsa_signature\":["));
  EXPECT_NE(json.find("\"key_id\":\"" + p->key_id + "\",\"signed_at\":\"" +
                      common::format_rfc3339(p->signed_at) + "\",\"nonce\":\"" + p->nonce + "\"}"),
            std::string::npos);
  auto back = SignedPayload::from_json(json);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, *p);

  // The same instant written with another offset: the message uses the UTC rendering.
  common::Instant t = p->signed_at;
  // With zero nanos the UTC text ends in a bare Z. Replacing that Z with "+02:00" on the time two
  // hours later names the same instant.
  t.nanos = 0;
  auto fixed = hybrid_signer().sign_at(as_bytes("json"), p->nonce, t);
  ASSERT_TRUE(fixed);
  std::string shifted = fixed->to_json();
  const std::string utc = "\"signed_at\":\"" + common::format_rfc3339(t) + "\"";
  common::Instant two_hours_later = t.plus_seconds(7200);
  std::string local = common::format_rfc3339(two_hours_later);
  local.back() = '+';
  local += "02:00";
  shifted.replace(shifted.find(utc), utc.size(), "\"signed_at\":\"" + local + "\"");
  auto read = SignedPayload::from_json(shifted);
  ASSERT_TRUE(read) << read.error().display();
  // from_json reads the offset time back to the same instant, and the message is rebuilt from its
  // UTC rendering, so the signature still holds.
  EXPECT_TRUE(hybrid_verifier().verify(*read));

  // Missing ed25519_signature reads as absent; the others are required.
  std::string no_ed = pq_signer().sign(as_bytes("j"))->to_json();
  no_ed.erase(no_ed.find("\"ed25519_signature\":null,"),
              std::string_view("\"ed25519_signature\":null,").size());
  auto r = SignedPayload::from_json(no_ed);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_FALSE(r->ed25519_signature);
  // Renaming each required key in turn must be reported as that field missing.
  for (std::string_view field : {"data", "ml_dsa_signature", "key_id", "signed_at", "nonce"}) {
    std::string text = json;
    const std::string key = "\"" + std::string(field) + "\":";
    text.replace(text.find(key), key.size(), "\"_" + std::string(field) + "\":");
    auto m = SignedPayload::from_json(text);
    ASSERT_FALSE(m) << field;
    EXPECT_TRUE(m.error().display().starts_with("missing field `" + std::string(field) + "`"))
        << m.error().display();
  }
}

}  // namespace
}  // namespace ostrel::pq
