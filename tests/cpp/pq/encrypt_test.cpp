/*
 * Tests hybrid ML-KEM plus X25519 payload encryption and the JSON form of EncryptedPayload.
 * Function-local statics build one encryptor per mode to the shared keypair's bundle and one
 * hybrid decryptor from that keypair; seal encrypts with the hybrid encryptor and throws on error.
 * The tests check field sizes, fresh randomness per call, refusal of every flipped byte, the order
 * in which decrypt validates fields, key validation on both sides, and that each failing random
 * draw becomes an encryption error. They also check the payload's JSON writing and reading rules.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/uuid.hpp"
#include "crypto/rng.hpp"
#include "pq/encrypted_payload.hpp"
#include "pq/hybrid_encryption.hpp"
#include "pq/pq_test_support.hpp"

namespace ostrel::pq {
namespace {

using testing::as_bytes;
using testing::as_text;
using testing::error_text;
using testing::other_keypair;
using testing::shared_keypair;

// Sender side: to the shared keypair's bundle. Receiver side: the shared keypair.
const Encryptor& hybrid_encryptor() {
  // The static is built once on first use and then shared by every test. true selects hybrid mode,
  // which adds an ephemeral X25519 exchange.
  static const Encryptor e = Encryptor::to_bundle(shared_keypair().public_keys(), true);
  return e;
}
const Encryptor& kem_only_encryptor() {
  static const Encryptor e = Encryptor::to_bundle(shared_keypair().public_keys(), false);
  return e;
}
const Decryptor& hybrid_decryptor() {
  static const Decryptor d = Decryptor::from_keypair(shared_keypair(), true);
  return d;
}

EncryptedPayload seal(std::string_view text) {
  auto p = hybrid_encryptor().encrypt(as_bytes(text));
  // Throwing lets callers use seal in initializers; gtest reports an uncaught exception as a test
  // failure.
  if (!p) throw std::runtime_error(p.error().display());
  return std::move(*p);
}

TEST(HybridEncryption, SealsAndOpensWithTheStatedShapes) {
  // Covers an empty, a one-byte and a longer plaintext.
  for (std::string_view text :
       {std::string_view(""), std::string_view("x"), std::string_view("permit request")}) {
    EncryptedPayload p = seal(text);
    // 1088 bytes is the ML-KEM-768 ciphertext size.
    EXPECT_EQ(p.kem_ciphertext.size(), 1088u);
    // The 16-byte AEAD tag is appended to the ciphertext, which is why auth_tag stays empty.
    EXPECT_EQ(p.encrypted_data.size(), text.size() + 16);
    EXPECT_EQ(p.nonce.size(), 12u);
    EXPECT_TRUE(p.auth_tag.empty());
    EXPECT_EQ(p.ephemeral_x25519_pk.size(), 32u);
    EXPECT_EQ(p.recipient_key_id, shared_keypair().id);
    // payload_id must be canonical UUID text: parsing it and printing it back gives the same
    // string.
    auto id = common::Uuid::parse(p.payload_id);
    ASSERT_TRUE(id) << p.payload_id;
    EXPECT_EQ(id->to_string(), p.payload_id);
    auto plain = hybrid_decryptor().decrypt(p);
    ASSERT_TRUE(plain) << plain.error().display();
    EXPECT_EQ(as_text(*plain), text);
  }
}

TEST(HybridEncryption, KemOnlyPayloadsOpenWithAHybridDecryptor) {
  auto p = kem_only_encryptor().encrypt(as_bytes("kem only"));
  ASSERT_TRUE(p) << p.error().display();
  // A KEM-only payload has no ephemeral key, and the hybrid decryptor opens it anyway, so the
  // payload, not the decryptor, chooses the mode.
  EXPECT_TRUE(p->ephemeral_x25519_pk.empty());
  auto plain = hybrid_decryptor().decrypt(*p);
  ASSERT_TRUE(plain) << plain.error().display();
  EXPECT_EQ(as_text(*plain), "kem only");
  auto plain2 = Decryptor::from_keypair(shared_keypair(), false).decrypt(*p);
  ASSERT_TRUE(plain2);
  EXPECT_EQ(as_text(*plain2), "kem only");
}

TEST(HybridEncryption, EqualPlaintextsNeverGiveEqualPayloads) {
  // Two seals of the same text must differ in every random part.
  const EncryptedPayload a = seal("same"), b = seal("same");
  EXPECT_NE(a.kem_ciphertext, b.kem_ciphertext);
  EXPECT_NE(a.encrypted_data, b.encrypted_data);
  EXPECT_NE(a.nonce, b.nonce);
  EXPECT_NE(a.ephemeral_x25519_pk, b.ephemeral_x25519_pk);
  EXPECT_NE(a.payload_id, b.payload_id);
}

TEST(HybridEncryption, EveryFlippedByteOfEveryCryptographicFieldIsRefused) {
  const EncryptedPayload good = seal("sixteen byte msg");
  std::size_t checked = 0;
  // A pointer to member lets one loop visit each byte-vector field in turn.
  const auto flip_all = [&](std::vector<std::uint8_t> EncryptedPayload::* field) {
    for (std::size_t i = 0; i < (good.*field).size(); ++i) {
      EncryptedPayload p = good;
      (p.*field)[i] ^= 0x01;
      auto r = hybrid_decryptor().decrypt(p);
      ASSERT_FALSE(r) << "byte " << i;
      // An ephemeral key whose flip lands on a point of small order is refused by the exchange.
      const std::string text = error_text(r);
      // Most flips break the AEAD. A flipped ephemeral key may instead be refused by the X25519
      // exchange.
      EXPECT_TRUE(text == "decryption failed: AEAD decrypt: decryption failed: authentication tag mismatch" ||
                  text.starts_with("decryption failed: X25519: "))
          << "byte " << i << ": " << text;
      ++checked;
    }
  };
  flip_all(&EncryptedPayload::kem_ciphertext);
  flip_all(&EncryptedPayload::encrypted_data);
  flip_all(&EncryptedPayload::nonce);
  flip_all(&EncryptedPayload::ephemeral_x25519_pk);
  // 1088 + 32 + 12 + 32 = 1164 bytes. The encrypted data is 32 bytes: a 16-byte message plus the
  // 16-byte tag.
  EXPECT_EQ(checked, 1088u + 32u + 12u + 32u);

  // Neither auth_tag nor payload_id takes part.
  EncryptedPayload p = good;
  // Changing these unauthenticated fields must not stop decryption.
  p.auth_tag = {1, 2, 3};
  p.payload_id = "anything";
  EXPECT_TRUE(hybrid_decryptor().decrypt(p));
}

TEST(HybridEncryption, RelabelledAndStrippedPayloadsAreRefused) {
  // Sealed for someone else, then labelled with our id: only the AEAD can tell.
  auto foreign = Encryptor::to_bundle(other_keypair().public_keys(), true).encrypt(as_bytes("m"));
  ASSERT_TRUE(foreign);
  // The relabelled id passes the id check, so the failure comes from the AEAD.
  foreign->recipient_key_id = shared_keypair().id;
  EXPECT_EQ(error_text(hybrid_decryptor().decrypt(*foreign)),
            "decryption failed: AEAD decrypt: decryption failed: authentication tag mismatch");

  // Sealed for us, labelled for someone else.
  EncryptedPayload p = seal("m");
  p.recipient_key_id = "ostrel-key-other";
  EXPECT_EQ(
      error_text(hybrid_decryptor().decrypt(p)),
      "decryption failed: recipient key id mismatch: payload targeted 'ostrel-key-other', decryptor holds '" +
          shared_keypair().id + "'");
  // A trailing space is enough to fail, so the id comparison is exact.
  p.recipient_key_id = shared_keypair().id + " ";
  EXPECT_TRUE(
      error_text(hybrid_decryptor().decrypt(p)).starts_with("decryption failed: recipient key id mismatch"));

  // A hybrid payload stripped down to ML-KEM: the key derivation differs.
  p = seal("m");
  // With no ephemeral key the decryptor takes the KEM-only path and derives a different key, so
  // the tag check fails.
  p.ephemeral_x25519_pk.clear();
  EXPECT_EQ(error_text(hybrid_decryptor().decrypt(p)),
            "decryption failed: AEAD decrypt: decryption failed: authentication tag mismatch");
}

TEST(HybridEncryption, DecryptChecksRunInTheirOrder) {
  const EncryptedPayload good = seal("order");
  struct Case {
    const char* name;
    void (*edit)(EncryptedPayload&);
    std::string expected;
  };
  // Each case breaks one or two fields; where two are broken, the expected message shows which
  // check runs first. The order is recipient id, KEM ciphertext size, ephemeral key length, its
  // top bit, nonce length, then data against the tag.
  const Case cases[] = {
      {"ciphertext 1087 bytes", [](EncryptedPayload& p) { p.kem_ciphertext.pop_back(); },
       "decryption failed: ML-KEM ciphertext size: could not convert slice to array"},
      {"ciphertext 1089 bytes", [](EncryptedPayload& p) { p.kem_ciphertext.push_back(0); },
       "decryption failed: ML-KEM ciphertext size: could not convert slice to array"},
      {"ciphertext before the ephemeral key",
       [](EncryptedPayload& p) {
         p.kem_ciphertext.clear();
         p.ephemeral_x25519_pk.pop_back();
       },
       "decryption failed: ML-KEM ciphertext size: could not convert slice to array"},
      {"ephemeral key 31 bytes", [](EncryptedPayload& p) { p.ephemeral_x25519_pk.pop_back(); },
       "decryption failed: X25519 public key must be 32 bytes, got 31"},
      {"ephemeral key 33 bytes", [](EncryptedPayload& p) { p.ephemeral_x25519_pk.push_back(0); },
       "decryption failed: X25519 public key must be 32 bytes, got 33"},
      {"ephemeral key with its top bit set",
       [](EncryptedPayload& p) { p.ephemeral_x25519_pk.back() |= 0x80; },
       "decryption failed: X25519 public key must have its top bit clear"},
      {"ephemeral key top bit before the nonce",
       [](EncryptedPayload& p) {
         p.ephemeral_x25519_pk.back() |= 0x80;
         p.nonce.pop_back();
       },
       "decryption failed: X25519 public key must have its top bit clear"},
      {"ephemeral key before the nonce",
       [](EncryptedPayload& p) {
         p.ephemeral_x25519_pk.push_back(0);
         p.nonce.pop_back();
       },
       "decryption failed: X25519 public key must be 32 bytes, got 33"},
      {"nonce 11 bytes", [](EncryptedPayload& p) { p.nonce.pop_back(); },
       "decryption failed: nonce must be 12 bytes, got 11"},
      {"nonce 13 bytes", [](EncryptedPayload& p) { p.nonce.push_back(0); },
       "decryption failed: nonce must be 12 bytes, got 13"},
      {"nonce before the tag",
       [](EncryptedPayload& p) {
         p.nonce.clear();
         p.encrypted_data.clear();
       },
       "decryption failed: nonce must be 12 bytes, got 0"},
      {"data shorter than the tag", [](EncryptedPayload& p) { p.encrypted_data.resize(15); },
       "decryption failed: AEAD decrypt: decryption failed: sealed data shorter than the tag"},
      {"recipient before everything",
       [](EncryptedPayload& p) {
         // The recipient mismatch is reported even though the ciphertext is also empty.
         p.recipient_key_id = "x";
         p.kem_ciphertext.clear();
       },
       "decryption failed: recipient key id mismatch: payload targeted 'x', decryptor holds '" +
           shared_keypair().id + "'"},
  };
  for (const auto& c : cases) {
    EncryptedPayload p = good;
    c.edit(p);
    EXPECT_EQ(error_text(hybrid_decryptor().decrypt(p)), c.expected) << c.name;
  }
}

TEST(HybridEncryption, UnusableKeysAreReportedWhereTheyAreNeeded) {
  const auto& kp = shared_keypair();
  const EncryptedPayload p = seal("keys");
  // The decapsulation seed is one byte shorter than the keypair's.
  const std::vector<std::uint8_t> seed63(kp.ml_kem_decapsulation_key.span().begin(),
                                         kp.ml_kem_decapsulation_key.span().end() - 1);
  const std::vector<std::uint8_t> x31(31, 7);

  // With a matching id, the short seed is reported as a key generation error.
  EXPECT_EQ(error_text(Decryptor(seed63, kp.id, kp.x25519_secret_key.span()).decrypt(p)),
            "key generation failed: invalid ML-KEM DK seed: could not convert slice to array");
  // The id is compared before the seed is looked at.
  EncryptedPayload other = p;
  other.recipient_key_id = "y";
  EXPECT_TRUE(error_text(Decryptor(seed63, kp.id, std::nullopt).decrypt(other))
                  .starts_with("decryption failed: recipient key id mismatch"));
  // A hybrid payload needs an X25519 secret, and a decryptor built without one reports that.
  EXPECT_EQ(error_text(Decryptor(kp.ml_kem_decapsulation_key.span(), kp.id, std::nullopt).decrypt(p)),
            "decryption failed: payload uses hybrid mode but decryptor has no X25519 key");
  // The secret's length is checked when the exchange needs it.
  EXPECT_EQ(error_text(Decryptor(kp.ml_kem_decapsulation_key.span(), kp.id, x31).decrypt(p)),
            "decryption failed: X25519 secret key must be 32 bytes, got 31");
  // An X25519 key that is never needed is never examined.
  auto kem_only = kem_only_encryptor().encrypt(as_bytes("k"));
  ASSERT_TRUE(kem_only);
  // A KEM-only payload needs no X25519 exchange, so the 31-byte secret passes unnoticed.
  EXPECT_TRUE(Decryptor(kp.ml_kem_decapsulation_key.span(), kp.id, x31).decrypt(*kem_only));

  const auto& ek = kp.ml_kem_encapsulation_key;
  // Encapsulation keys one byte short and one byte long; both fail the size conversion.
  const std::vector<std::uint8_t> ek1183(ek.begin(), ek.end() - 1), ek1185 = [&] {
    auto v = ek;
    v.push_back(0);
    return v;
  }();
  for (const auto* bad : {&ek1183, &ek1185}) {
    EXPECT_EQ(error_text(Encryptor(*bad, kp.id, kp.x25519_public_key).encrypt(as_bytes("m"))),
              "key generation failed: invalid ML-KEM EK bytes: could not convert slice to array");
  }
  auto unreduced = ek;
  // Byte 0 set to 0xff with the low nibble of byte 1 set to 0xf gives the coefficient 0xfff =
  // 4095, above the ML-KEM modulus 3329.
  unreduced[0] = 0xff;  // the first 12-bit coefficient becomes 0x?ff with its top nibble set: >= q
  unreduced[1] |= 0x0f;
  EXPECT_TRUE(error_text(Encryptor(unreduced, kp.id, std::nullopt).encrypt(as_bytes("m")))
                  .starts_with("key generation failed: ML-KEM EK init: "));
  // The recipient public key's length is checked before encryption can proceed.
  EXPECT_EQ(error_text(Encryptor(ek, kp.id, x31).encrypt(as_bytes("m"))),
            "decryption failed: X25519 public key must be 32 bytes, got 31");
  // The all-zero public key has small order: its exchange would add nothing to the key.
  const std::vector<std::uint8_t> zero(32, 0);
  // The X25519 error from the all-zero key surfaces as an encryption failure.
  EXPECT_TRUE(error_text(Encryptor(ek, kp.id, zero).encrypt(as_bytes("m")))
                  .starts_with("encryption failed: X25519: "));
  // Sender side: the same small-order key as the ephemeral one of a payload.
  EncryptedPayload small = p;
  // On the receiving side, the same all-zero key placed in a payload fails in the X25519 exchange.
  small.ephemeral_x25519_pk = zero;
  EXPECT_TRUE(error_text(hybrid_decryptor().decrypt(small)).starts_with("decryption failed: X25519: "));
}

TEST(HybridEncryption, EachFailingRandomDrawIsAnEncryptionError) {
  // Built (and its keypair generated) before counting starts, so only encrypt's draws count.
  const Encryptor& encryptor = hybrid_encryptor();
  std::uint64_t draws = 0;
  {
    // Built with 0, the scope only counts draws; the loop below builds it with i and expects the
    // i-th draw to fail.
    common::testing::RandomFailureScope count(0);
    ASSERT_TRUE(encryptor.encrypt(as_bytes("m")));
    draws = count.draws();
  }
  ASSERT_EQ(draws, 4u);  // encapsulation, ephemeral secret, nonce, payload id
  for (std::uint64_t i = 1; i <= draws; ++i) {
    common::testing::RandomFailureScope fail(i);
    auto r = encryptor.encrypt(as_bytes("m"));
    ASSERT_FALSE(r) << "draw " << i;
    // Every failing draw maps to the Encryption kind, whichever step made it.
    EXPECT_EQ(r.error().kind, PqError::Kind::Encryption) << error_text(r);
  }
  // Draw 3 is the nonce in the order given above, and its message says so.
  common::testing::RandomFailureScope fail_nonce(3);
  EXPECT_TRUE(
      error_text(encryptor.encrypt(as_bytes("m"))).starts_with("encryption failed: nonce RNG: "));
}

TEST(EncryptedPayloadJson, WritesTheSevenKeysInOrderAndReadsThemBack) {
  EncryptedPayload p;
  p.kem_ciphertext = {1, 2};
  p.encrypted_data = {255};
  p.nonce = {0};
  p.ephemeral_x25519_pk = {9};
  p.recipient_key_id = "ostrel-key-\"r\"";
  p.payload_id = "7c2f";
  auto json = serialize_encrypted_payload(p);
  ASSERT_TRUE(json);
  // Keys appear in a fixed order, auth_tag is written as an empty array, and the quotes inside the
  // id are escaped.
  EXPECT_EQ(*json, R"({"kem_ciphertext":[1,2],"encrypted_data":[255],"nonce":[0],"auth_tag":[],)"
                   R"("ephemeral_x25519_pk":[9],"recipient_key_id":"ostrel-key-\"r\"","payload_id":"7c2f"})");
  auto back = parse_encrypted_payload(*json);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, p);

  const EncryptedPayload real = seal("real");
  auto real_json = serialize_encrypted_payload(real);
  ASSERT_TRUE(real_json);
  auto real_back = parse_encrypted_payload(*real_json);
  ASSERT_TRUE(real_back);
  EXPECT_EQ(*real_back, real);

  // Serialization refuses an id that is not valid UTF-8 instead of writing it.
  p.recipient_key_id = "\xff";
  EXPECT_EQ(error_text(serialize_encrypted_payload(p)),
            "serialization error: key id or payload id is not valid UTF-8");
}

TEST(EncryptedPayloadJson, ReadingRules) {
  const std::string tail = R"("recipient_key_id":"r","payload_id":"p"})";
  struct Case {
    std::string text;
    std::string expected;  // the error's display, empty when the text reads
  };
  const Case cases[] = {
      // ephemeral_x25519_pk alone may be missing; unknown keys and any order are fine.
      {R"({"payload_id":"p","x":{"y":[1]},"kem_ciphertext":[],"encrypted_data":[],"nonce":[],"auth_tag":[],"recipient_key_id":"r"})",
       ""},
      {R"({"kem_ciphertext":[],"encrypted_data":[],"nonce":[],"ephemeral_x25519_pk":[],)" + tail,
       "missing field `auth_tag`"},
      {R"({"kem_ciphertext":[],"encrypted_data":[],"nonce":[],"auth_tag":[],"recipient_key_id":"r"})",
       "missing field `payload_id`"},
      {R"({"kem_ciphertext":[],"kem_ciphertext":[],"encrypted_data":[],"nonce":[],"auth_tag":[],)" + tail,
       "duplicate field `kem_ciphertext`"},
      {R"({"kem_ciphertext":"AAEC","encrypted_data":[],"nonce":[],"auth_tag":[],)" + tail, "invalid type"},
      {R"({"kem_ciphertext":[256],"encrypted_data":[],"nonce":[],"auth_tag":[],)" + tail, "invalid value"},
      {R"({"kem_ciphertext":[-1],"encrypted_data":[],"nonce":[],"auth_tag":[],)" + tail, "invalid value"},
      {R"({"kem_ciphertext":[1.5],"encrypted_data":[],"nonce":[],"auth_tag":[],)" + tail, "invalid type"},
      {R"({"kem_ciphertext":[],"encrypted_data":[],"nonce":[],"auth_tag":[],"recipient_key_id":7,"payload_id":"p"})",
       "invalid type"},
      {R"({"kem_ciphertext":[],"encrypted_data":[],"nonce":[],"auth_tag":null,)" + tail, "invalid type"},
      {R"([[],[],[],[],[],"r","p"])", "invalid type"},
      {"", ""},
      {"{", ""},
      {R"({"kem_ciphertext":[],"encrypted_data":[],"nonce":[],"auth_tag":[],)" + tail + "x", ""},
  };
  // Only the first case, the one starting with {"payload_id", is expected to parse. Every other
  // case must fail, and an empty expected text matches any error prefix.
  for (const auto& c : cases) {
    auto r = parse_encrypted_payload(c.text);
    if (c.expected.empty() && c.text.starts_with("{\"payload_id\"")) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().display();
      EXPECT_TRUE(r->ephemeral_x25519_pk.empty());
      continue;
    }
    ASSERT_FALSE(r) << c.text;
    // An empty expected prefix makes starts_with true for any error text.
    EXPECT_TRUE(r.error().display().starts_with(c.expected)) << c.text << ": " << r.error().display();
  }
}

}  // namespace
}  // namespace ostrel::pq
