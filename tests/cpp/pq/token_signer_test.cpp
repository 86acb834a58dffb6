/*
 * Checks PqTokenSigner, which signs a PermitToken's canonical bytes and returns a JSON
 * SignedTokenEnvelope as bytes, and verifies such bytes against a token. Tests cover the
 * envelope's field order and algorithm names, refusal of algorithm mismatches in either direction,
 * tampering with the envelope or the token, unparsable input, and key-length errors. Every error
 * is wrapped with a "serialization error: " prefix. Key problems are reported only when sign or
 * verify runs, not at construction.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/permit_token.hpp"
#include "crypto/mldsa65/mldsa65.hpp"
#include "pq/pq_test_support.hpp"
#include "pq/pq_token_signer.hpp"
#include "pq/signed_token_envelope.hpp"

namespace ostrel::pq {
namespace {

using testing::as_text;
using testing::error_text;
using testing::other_keypair;
using testing::shared_keypair;

// Each call mints a token with a new random v4 UUID, so tests never share token bytes.
core::PermitToken token(std::string action = "deploy") {
  return core::PermitToken::mint(common::Uuid::new_v4().value(), std::move(action)).value();
}

TEST(PqTokenSigner, EnvelopesHaveTheirKeysInOrder) {
  // The key id defaults to the keypair's id; the hybrid signer here is given "custom-id" instead.
  auto pq = PqTokenSigner::from_keypair(shared_keypair(), false);
  auto hybrid = PqTokenSigner::from_keypair(shared_keypair(), true, "custom-id");
  const auto t = token();
  auto pq_sig = pq->sign(t);
  ASSERT_TRUE(pq_sig);
  const std::string pq_json = as_text(*pq_sig);
  EXPECT_TRUE(pq_json.starts_with("{\"key_id\":\"" + shared_keypair().id +
                                  "\",\"algorithm\":\"ml-dsa-65\",\"ml_dsa_signature\":["));
  // A PQ-only envelope has no Ed25519 key at all, where SignedPayload writes a null.
  EXPECT_EQ(pq_json.find("ed25519"), std::string::npos);
  auto envelope = SignedTokenEnvelope::from_json(pq_json);
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->ml_dsa_signature.size(), 3309u);

  auto hy_sig = hybrid->sign(t);
  ASSERT_TRUE(hy_sig);
  const std::string hy_json = as_text(*hy_sig);
  EXPECT_TRUE(hy_json.starts_with(
      "{\"key_id\":\"custom-id\",\"algorithm\":\"ml-dsa-65+ed25519\",\"ml_dsa_signature\":["));
  EXPECT_NE(hy_json.find("],\"ed25519_signature\":["), std::string::npos);
  EXPECT_TRUE(hy_json.ends_with("]}"));
  EXPECT_EQ(hybrid->key_id(), "custom-id");
  EXPECT_TRUE(hybrid->is_hybrid());

  // Deterministic, and over exactly the canonical bytes.
  EXPECT_EQ(*hybrid->sign(t), *hy_sig);
  // The envelope's ML-DSA signature must equal a direct deterministic signature over
  // canonical_bytes, so no other framing is signed.
  auto sk = crypto::MlDsa65PrivateKey::from_seed(shared_keypair().ml_dsa_signing_key.span());
  ASSERT_TRUE(sk);
  auto direct = sk->sign_deterministic(t.canonical_bytes());
  ASSERT_TRUE(direct);
  EXPECT_TRUE(std::ranges::equal(*direct, SignedTokenEnvelope::from_json(hy_json)->ml_dsa_signature));

  EXPECT_TRUE(pq->verify(t, *pq_sig));
  EXPECT_TRUE(hybrid->verify(t, *hy_sig));
}

TEST(PqTokenSigner, VerifyRefusesDowngradesTamperingAndGarbage) {
  auto pq = PqTokenSigner::from_keypair(shared_keypair(), false);
  auto hybrid = PqTokenSigner::from_keypair(shared_keypair(), true);
  const auto t = token();
  const auto pq_sig = *pq->sign(t);
  const auto hy_sig = *hybrid->sign(t);

  // The algorithm name is checked before any signature. A hybrid verifier refuses "ml-dsa-65", and
  // a PQ-only verifier refuses the hybrid name.
  EXPECT_EQ(error_text(hybrid->verify(t, pq_sig)),
            "serialization error: hybrid verifier rejects non-hybrid algorithm 'ml-dsa-65'");
  EXPECT_EQ(error_text(pq->verify(t, hy_sig)),
            "serialization error: PQ-only verifier expected 'ml-dsa-65', got 'ml-dsa-65+ed25519'");

  // Parses the hybrid envelope, applies one change and writes it back, so each case differs from a
  // valid envelope in one field.
  auto edit = [&](auto change) {
    auto e = *SignedTokenEnvelope::from_json(as_text(hy_sig));
    change(e);
    return e.to_json_bytes();
  };
  EXPECT_EQ(error_text(hybrid->verify(t, edit([](auto& e) { e.ed25519_signature.reset(); }))),
            "serialization error: hybrid envelope missing Ed25519 signature");
  // The algorithm name is compared case-sensitively.
  EXPECT_EQ(error_text(hybrid->verify(t, edit([](auto& e) { e.algorithm = "ML-DSA-65+ED25519"; }))),
            "serialization error: hybrid verifier rejects non-hybrid algorithm 'ML-DSA-65+ED25519'");
  // A wrong signature length is an encoding error, raised before verification.
  EXPECT_EQ(error_text(hybrid->verify(t, edit([](auto& e) { e.ml_dsa_signature.pop_back(); }))),
            "serialization error: signature verification failed: ML-DSA sig encoding: could not convert "
            "slice to array");
  EXPECT_TRUE(error_text(hybrid->verify(t, edit([](auto& e) { e.ml_dsa_signature[7] ^= 1; })))
                  .starts_with("serialization error: signature verification failed: ML-DSA"));
  EXPECT_EQ(error_text(hybrid->verify(t, edit([](auto& e) { e.ed25519_signature->push_back(0); }))),
            "serialization error: signature verification failed: Ed25519 sig must be 64 bytes, got 65");
  EXPECT_TRUE(error_text(hybrid->verify(t, edit([](auto& e) { (*e.ed25519_signature)[1] ^= 1; })))
                  .starts_with("serialization error: signature verification failed: Ed25519: "));
  // The envelope's key id is not the signer's business.
  EXPECT_TRUE(hybrid->verify(t, edit([](auto& e) { e.key_id = "another"; })));

  // Every field of the canonical bytes.
  const auto tampered = [&](auto change) {
    auto u = t;
    change(u);
    return error_text(hybrid->verify(u, hy_sig));
  };
  // Each change alters a copy of the token and checks it against the original envelope, so every
  // canonical field must be covered by the signature.
  const std::string ml_dsa_failure = "serialization error: signature verification failed: ML-DSA-65: ";
  EXPECT_TRUE(tampered([](auto& u) { u.token_id.bytes[15] ^= 1; }).starts_with(ml_dsa_failure));
  EXPECT_TRUE(tampered([](auto& u) { u.evaluation_id.bytes[0] ^= 1; }).starts_with(ml_dsa_failure));
  EXPECT_TRUE(tampered([](auto& u) { u.issued_at.seconds += 1; }).starts_with(ml_dsa_failure));
  EXPECT_TRUE(tampered([](auto& u) { u.expires_at.seconds += 3600; }).starts_with(ml_dsa_failure));
  EXPECT_TRUE(tampered([](auto& u) { u.action_name += "!"; }).starts_with(ml_dsa_failure));
  // Sub-second digits are not signed.
  EXPECT_EQ(tampered([](auto& u) { u.issued_at.nanos = 0; }), "<success>");

  // A signature by another key.
  auto other = PqTokenSigner::from_keypair(other_keypair(), true);
  // A signature by another keypair fails at ML-DSA.
  EXPECT_TRUE(error_text(hybrid->verify(t, *other->sign(t))).starts_with(ml_dsa_failure));

  // Empty and non-JSON text, wrong shapes, missing fields, a wrong type, a repeated key, a byte
  // value above 255, a fraction and invalid UTF-8 all fail while parsing.
  const std::string prefix = "serialization error: token envelope parse: ";
  for (std::string_view garbage :
       {"", "not json", "{}", "[]", "{\"key_id\":\"k\",\"algorithm\":\"ml-dsa-65\"}",
        "{\"key_id\":1,\"algorithm\":\"ml-dsa-65\",\"ml_dsa_signature\":[]}",
        "{\"key_id\":\"k\",\"key_id\":\"k\",\"algorithm\":\"ml-dsa-65\",\"ml_dsa_signature\":[]}",
        "{\"key_id\":\"k\",\"algorithm\":\"ml-dsa-65\",\"ml_dsa_signature\":[256]}",
        "{\"key_id\":\"k\",\"algorithm\":\"ml-dsa-65\",\"ml_dsa_signature\":[1.5]}",
        "{\"key_id\":\"\xff\",\"algorithm\":\"ml-dsa-65\",\"ml_dsa_signature\":[]}"}) {
    auto r = pq->verify(t, testing::as_bytes(garbage));
    EXPECT_TRUE(error_text(r).starts_with(prefix)) << garbage << ": " << error_text(r);
  }
}

// from_keys takes the ML-DSA seed, the ML-DSA verifying key, the Ed25519 seed and the Ed25519
// verifying key, in that order.
TEST(PqTokenSigner, WrongKeyLengthsShowOnEveryUse) {
  const auto& kp = shared_keypair();
  const std::vector<std::uint8_t> seed31(31, 1), key31(31, 1);
  const std::vector<std::uint8_t> vk1951(kp.ml_dsa_verifying_key.begin(), kp.ml_dsa_verifying_key.end() - 1);
  const auto t = token();

  auto bad_seed =
      PqTokenSigner::from_keys({seed31, kp.ml_dsa_verifying_key, std::nullopt, std::nullopt}, "k", false);
  EXPECT_EQ(error_text(bad_seed->sign(t)),
            "serialization error: key generation failed: ML-DSA seed must be 32 bytes, got 31");
  // The same error comes back on every call.
  EXPECT_EQ(error_text(bad_seed->sign(t)), error_text(bad_seed->sign(t)));

  const auto good_sig = *PqTokenSigner::from_keypair(kp, true)->sign(t);
  auto bad_vk = PqTokenSigner::from_keys({kp.ml_dsa_signing_key.span(), vk1951, kp.ed25519_signing_key.span(),
                                          std::span<const std::uint8_t>(kp.ed25519_verifying_key)},
                                         "k", true);
  EXPECT_TRUE(bad_vk->sign(t));  // signing does not need the verifying key
  EXPECT_EQ(error_text(bad_vk->verify(t, good_sig)),
            "serialization error: key generation failed: invalid ML-DSA VK bytes: could not convert slice to "
            "array");

  // Signing reports the short Ed25519 seed; verifying reports the short Ed25519 verifying key.
  auto bad_ed = PqTokenSigner::from_keys(
      {kp.ml_dsa_signing_key.span(), kp.ml_dsa_verifying_key, seed31, std::span<const std::uint8_t>(key31)},
      "k", true);
  EXPECT_EQ(error_text(bad_ed->sign(t)),
            "serialization error: signing failed: Ed25519 seed must be 32 bytes, got 31");
  EXPECT_EQ(error_text(bad_ed->verify(t, good_sig)),
            "serialization error: signature verification failed: Ed25519 VK must be 32 bytes, got 31");

  auto no_ed = PqTokenSigner::from_keys(
      {kp.ml_dsa_signing_key.span(), kp.ml_dsa_verifying_key, std::nullopt, std::nullopt}, "k", true);
  // A hybrid signer without Ed25519 keys fails both signing and verifying.
  EXPECT_EQ(error_text(no_ed->sign(t)),
            "serialization error: signing failed: hybrid signer missing Ed25519 key");
  EXPECT_EQ(error_text(no_ed->verify(t, good_sig)),
            "serialization error: signature verification failed: hybrid verifier missing Ed25519 key");
}

}  // namespace
}  // namespace ostrel::pq
