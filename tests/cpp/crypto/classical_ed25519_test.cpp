/*
 * Tests Ed25519 key creation, signing and verification against fixed known answers, a public
 * vector file, exact length checks, canonical point encoding, single-bit tampering, key copies,
 * concurrent signing and random-source failure. Ed25519PrivateKey is built from a 32-byte seed or
 * generated; it signs to a 64-byte Ed25519Signature and hands out a verifying_key.
 * Ed25519PublicKey is read from 32 bytes and verifies. Failures come back as CryptoError kinds:
 * InvalidLength for wrong sizes, InvalidEncoding for bad public keys, VerificationFailed for bad
 * signatures and RandomSource when generation cannot draw randomness.
 */
#include "crypto/classical/ed25519.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "crypto/classical_wycheproof.hpp"
#include "crypto/off_by_one.hpp"
#include "crypto/rng.hpp"
#include "crypto/vectors.hpp"

namespace ostrel::crypto {
namespace {

using ostrel::testing::from_hex;
using ostrel::testing::openssl_error_queue_empty;
using Kind = CryptoError::Kind;

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// RFC 8032, section 7.1, TEST 1 to 3.
struct Rfc8032Case {
  // Each field is hex; the first message is empty and decodes to zero bytes.
  const char* seed;
  const char* public_key;
  const char* message;
  const char* signature;
};
constexpr Rfc8032Case kRfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Ed25519, Rfc8032KnownAnswers) {
  for (const auto& c : kRfc8032) {
    // The public key derived from the seed must match the listed one byte for byte.
    auto key = Ed25519PrivateKey::from_seed(from_hex(c.seed));
    ASSERT_TRUE(key.has_value()) << key.error().display();
    EXPECT_EQ(std::vector<std::uint8_t>(key->public_key().begin(), key->public_key().end()),
              from_hex(c.public_key));
    const auto msg = from_hex(c.message);
    auto sig = key->sign(msg);
    ASSERT_TRUE(sig.has_value()) << sig.error().display();
    // The signature is compared against the exact expected bytes, not just verified.
    EXPECT_EQ(std::vector<std::uint8_t>(sig->begin(), sig->end()), from_hex(c.signature));

    auto pub = Ed25519PublicKey::from_bytes(from_hex(c.public_key));
    ASSERT_TRUE(pub.has_value()) << pub.error().display();
    EXPECT_TRUE(pub->verify(msg, *sig).has_value());
    // Both the separately parsed key and the private key's verifying_key must accept.
    EXPECT_TRUE(key->verifying_key().verify(msg, *sig).has_value());
  }
}

// Every valid signature is accepted and every invalid one refused. The file has no
// "acceptable" cases; one would fail here until its handling is decided and written down.
TEST(Ed25519, Wycheproof) {
  const auto file = ostrel::testing::VectorFile::load("wycheproof/ed25519_test.json");
  std::size_t valid = 0, invalid = 0;
  const auto n = ostrel::testing::for_each_wycheproof_case(file, [&](const auto& c) {
    // The public key sits in each group's publicKey object; simdjson's get returns an error code,
    // so false means the lookup succeeded.
    simdjson::dom::element pk_obj;
    ASSERT_FALSE(c.group["publicKey"].get(pk_obj));
    auto pub = Ed25519PublicKey::from_bytes(ostrel::testing::hex_field(pk_obj, "pk"));
    // Every group key must parse, so a case can only be counted invalid because of its signature.
    ASSERT_TRUE(pub.has_value()) << c.label() << ": " << pub.error().display();
    const auto msg = ostrel::testing::hex_field(c.test, "msg");
    const auto sig = ostrel::testing::hex_field(c.test, "sig");
    auto r = pub->verify(msg, sig);
    if (c.result == "valid") {
      ++valid;
      EXPECT_TRUE(r.has_value()) << c.label() << ": " << r.error().display();
    } else {
      ASSERT_EQ(c.result, "invalid") << c.label();
      ++invalid;
      ASSERT_FALSE(r.has_value()) << c.label();
      // Signatures of the wrong size must be refused by length, and those of the right size by
      // verification.
      const auto expected = sig.size() == kEd25519SignatureSize ? Kind::VerificationFailed : Kind::InvalidLength;
      EXPECT_EQ(r.error().kind, expected) << c.label();
    }
    EXPECT_TRUE(openssl_error_queue_empty()) << c.label();
  });
  // Pinned totals make a changed or truncated vector file fail.
  EXPECT_EQ(n, 151u);
  EXPECT_EQ(valid, 88u);
  EXPECT_EQ(invalid, 63u);
}

TEST(Ed25519, FixedLengthsAreCheckedAtTheBoundary) {
  auto key = Ed25519PrivateKey::generate();
  ASSERT_TRUE(key.has_value());
  const auto msg = bytes_of("message");
  auto sig = key->sign(msg);
  ASSERT_TRUE(sig.has_value());
  const auto& pk = key->public_key();
  const auto seed = key->seed();
  ASSERT_TRUE(seed.has_value());

  for (int delta : {-1, 0, 1}) {
    SCOPED_TRACE(delta);
    // Copies shortened or lengthened by one byte: 31, 32 or 33 bytes for the seed and key, and 63,
    // 64 or 65 for the signature.
    const auto s = ostrel::testing::off_by_one({seed->span().begin(), seed->span().end()}, delta);
    const auto p = ostrel::testing::off_by_one({pk.begin(), pk.end()}, delta);
    const auto g = ostrel::testing::off_by_one({sig->begin(), sig->end()}, delta);
    auto rs = Ed25519PrivateKey::from_seed(s);
    auto rp = Ed25519PublicKey::from_bytes(p);
    auto rg = key->verifying_key().verify(msg, g);
    EXPECT_EQ(rs.has_value(), delta == 0);
    EXPECT_EQ(rp.has_value(), delta == 0);
    EXPECT_EQ(rg.has_value(), delta == 0);
    if (delta != 0) {
      EXPECT_EQ(rs.error().kind, Kind::InvalidLength);
      EXPECT_EQ(rp.error().kind, Kind::InvalidLength);
      EXPECT_EQ(rg.error().kind, Kind::InvalidLength);
      // The message carries the received length, for example 63 when delta is -1.
      EXPECT_EQ(rg.error().display(), "invalid length: Ed25519 signature: expected 64 bytes, got " +
                                          std::to_string(64 + delta));
    }
  }
}

TEST(Ed25519, PublicKeyMustBeACanonicalCurvePoint) {
  struct Case {
    const char* what;
    std::string hex;
    bool ok;
  };
  // 60 hex digits are 30 zero bytes, so with the first and last byte each case is 32 bytes. The
  // encoding is little-endian y with x's sign in the top bit of the last byte: `01…00` is y = 1,
  // and `01…80` is the same y with the sign set.
  const std::string zeros30(60, '0');
  const Case cases[] = {
      {"identity (y = 1)", "01" + zeros30 + "00", true},
      {"y = 3 is on the curve", "03" + zeros30 + "00", true},
      {"y = 2 has no x", "02" + zeros30 + "00", false},
      {"x = 0 with the sign bit set", "01" + zeros30 + "80", false},
      {"y = p", "ed" + std::string(60, 'f') + "7f", false},
      {"y = p + 1, non-canonical identity", "ee" + std::string(60, 'f') + "7f", false},
      {"RFC 8032 TEST 1 key", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", true},
  };
  for (const auto& c : cases) {
    auto r = Ed25519PublicKey::from_bytes(from_hex(c.hex));
    EXPECT_EQ(r.has_value(), c.ok) << c.what;
    // Kind is checked only when a bad key was rejected as expected; an accepted bad key has
    // already failed the line above.
    if (!c.ok && !r.has_value()) {
      EXPECT_EQ(r.error().kind, Kind::InvalidEncoding) << c.what;
    }
    EXPECT_TRUE(openssl_error_queue_empty()) << c.what;
  }
}

TEST(Ed25519, AnyBitFlipBreaksTheSignature) {
  auto key = Ed25519PrivateKey::generate();
  ASSERT_TRUE(key.has_value());
  const auto msg = bytes_of("pay 10 to alice");
  auto sig = key->sign(msg);
  ASSERT_TRUE(sig.has_value());
  const auto& verifier = key->verifying_key();
  ASSERT_TRUE(verifier.verify(msg, *sig).has_value());

  // All 512 signature bits are flipped in turn, and each flip must fail as VerificationFailed, not
  // as a length or encoding error.
  for (std::size_t bit = 0; bit < sig->size() * 8; ++bit) {
    auto bad = *sig;
    bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    auto r = verifier.verify(msg, bad);
    ASSERT_FALSE(r.has_value()) << "signature bit " << bit;
    EXPECT_EQ(r.error().kind, Kind::VerificationFailed);
  }
  // The 15-byte message gives 120 flips; only the refusal is checked here, not its kind.
  for (std::size_t bit = 0; bit < msg.size() * 8; ++bit) {
    auto bad = msg;
    bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(verifier.verify(bad, *sig).has_value()) << "message bit " << bit;
  }
  // Another key's verifier, and a message with a byte appended.
  auto other = Ed25519PrivateKey::generate();
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(other->verifying_key().verify(msg, *sig).has_value());
  auto longer = msg;
  longer.push_back(0);
  EXPECT_FALSE(verifier.verify(longer, *sig).has_value());
  EXPECT_TRUE(openssl_error_queue_empty());
}

TEST(Ed25519, SeedRoundTripsAndCopiesShareTheKey) {
  auto key = Ed25519PrivateKey::generate();
  ASSERT_TRUE(key.has_value());
  auto seed = key->seed();
  ASSERT_TRUE(seed.has_value());
  auto again = Ed25519PrivateKey::from_seed(seed->span());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->public_key(), key->public_key());

  const auto msg = bytes_of("m");
  std::optional<Ed25519PublicKey> verifier;
  Ed25519Signature sig{};
  {
    Ed25519PrivateKey copy = *key;  // outlives nothing: the original is destroyed below
    // Replacing key with an error destroys the original key while the copy is still used to sign.
    key = common::fail(CryptoError{Kind::Backend, "released"});
    auto s = copy.sign(msg);
    ASSERT_TRUE(s.has_value());
    sig = *s;
    verifier = copy.verifying_key();
  }
  // The copy's signature must equal one from the key rebuilt from the seed, showing the copy kept
  // the same key.
  EXPECT_EQ(sig, *again->sign(msg));  // deterministic
  EXPECT_TRUE(verifier->verify(msg, sig).has_value());
}

// One kept key used by several threads at once gives the same signatures as one thread.
TEST(Ed25519, ConcurrentUseOfOneKey) {
  auto key = Ed25519PrivateKey::generate();
  ASSERT_TRUE(key.has_value());
  // 4 threads of 64 messages each; all 256 signatures are first computed on one thread as the
  // reference.
  constexpr int kThreads = 4, kPerThread = 64;
  std::vector<Ed25519Signature> expected(kThreads * kPerThread);
  for (int i = 0; i < kThreads * kPerThread; ++i) {
    const auto msg = bytes_of("message " + std::to_string(i));
    expected[i] = *key->sign(msg);
  }
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread writes only its own failures slot and only reads key and expected.
    threads.emplace_back([&, t] {
      for (int j = 0; j < kPerThread; ++j) {
        const int i = t * kPerThread + j;
        const auto msg = bytes_of("message " + std::to_string(i));
        auto sig = key->sign(msg);
        // A missing signature, a different signature or a failed verification each count as a
        // failure.
        if (!sig || *sig != expected[i] || !key->verifying_key().verify(msg, *sig)) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

TEST(Ed25519, GenerateReportsRandomSourceFailure) {
  std::uint64_t draws = 0;
  {
    // The scope built with 0 lets generation succeed and counts how many random draws it takes.
    common::testing::RandomFailureScope count(0);
    ASSERT_TRUE(Ed25519PrivateKey::generate().has_value());
    draws = count.draws();
  }
  ASSERT_GE(draws, 1u);
  // Each draw number from 1 to that count then gets its own scope, and generation must fail with
  // RandomSource every time.
  for (std::uint64_t i = 1; i <= draws; ++i) {
    common::testing::RandomFailureScope fail(i);
    auto r = Ed25519PrivateKey::generate();
    ASSERT_FALSE(r.has_value()) << "draw " << i;
    EXPECT_EQ(r.error().kind, Kind::RandomSource);
    // rfind at position 0 returning 0 checks that the message starts with this prefix.
    EXPECT_EQ(r.error().display().rfind("OS RNG failed: ", 0), 0u);
  }
}

}  // namespace
}  // namespace ostrel::crypto
