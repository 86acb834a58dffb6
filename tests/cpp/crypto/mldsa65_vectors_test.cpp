// Known-answer tests for ML-DSA-65: NIST ACVP key generation, signature generation (from the
// expanded key and from the seed, every pure and internal kind) and verification, and the
// Wycheproof signing vectors with their malformed inputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <vector>

#include "crypto/mldsa65/internal.hpp"
#include "crypto/mldsa65/mldsa65.hpp"
#include "crypto/vectors.hpp"

namespace ostrel::crypto {
namespace {

using testing::bool_field;
using testing::has_field;
using testing::hex_field;
using testing::int_field;
using testing::string_field;
using testing::to_hex;
using Bytes = std::vector<std::uint8_t>;

const Bytes kZeroRnd(32, 0);

// Sized once: growing the two-byte vector with insert() makes GCC 12 at -O3 report a copy out of
// bounds on a growth path that cannot run, which stops a Release build.
Bytes external_message_prime(const Bytes& context, const Bytes& message) {
  Bytes m(2 + context.size() + message.size());
  m[1] = static_cast<std::uint8_t>(context.size());
  const auto after_context = std::copy(context.begin(), context.end(), m.begin() + 2);
  std::copy(message.begin(), message.end(), after_context);
  return m;
}

std::string hex(std::span<const std::uint8_t> b) { return to_hex(b); }

TEST(MlDsa65Vectors, KeyGenFromSeed) {
  auto file = testing::VectorFile::load("mldsa65_keygen.json");
  std::size_t n = 0;
  for (auto c : file.cases()) {
    SCOPED_TRACE("tcId " + std::to_string(int_field(c, "tcId")));
    const Bytes seed = hex_field(c, "seed");
    ASSERT_EQ(seed.size(), 32u);

    // The expanded encoding, which the key objects never keep, through the internal path.
    mldsa65::KeyParts parts;
    auto a_hat = std::make_unique<mldsa65::PolyMatrix>();
    std::array<std::uint8_t, kMlDsa65PublicKeyBytes> pk;
    std::array<std::uint8_t, kMlDsa65SecretKeyBytes> sk;
    mldsa65::keygen_internal(std::span<const std::uint8_t, 32>(seed.data(), 32), parts, *a_hat, pk);
    mldsa65::sk_encode(parts, sk);
    EXPECT_EQ(hex(pk), to_hex(hex_field(c, "pk")));
    EXPECT_EQ(hex(sk), to_hex(hex_field(c, "sk")));

    // The public API agrees, and reading the expanded key back gives the same public key.
    auto key = MlDsa65PrivateKey::from_seed(seed);
    ASSERT_TRUE(key.has_value()) << key.error().display();
    EXPECT_EQ(hex(key->public_key().bytes()), hex(pk));
    ASSERT_TRUE(key->seed().has_value());
    EXPECT_EQ(hex(*key->seed()), hex(seed));
    auto expanded = MlDsa65PrivateKey::from_expanded(sk);
    ASSERT_TRUE(expanded.has_value()) << expanded.error().display();
    EXPECT_EQ(hex(expanded->public_key().bytes()), hex(pk));
    EXPECT_FALSE(expanded->seed().has_value());
    ++n;
  }
  EXPECT_EQ(n, 25u);
}

// Signs one ACVP sigGen case with `key` according to its kind and compares with the expected
// signature; the signature must also verify under the key's own public key.
void check_siggen_case(simdjson::dom::element c, const MlDsa65PrivateKey& key) {
  const bool deterministic = bool_field(c, "deterministic");
  const std::string interface = string_field(c, "signatureInterface");
  const Bytes rnd = deterministic ? kZeroRnd : hex_field(c, "rnd");
  const Bytes expected = hex_field(c, "signature");

  common::Result<MlDsa65Signature, CryptoError> sig =
      common::fail(CryptoError{CryptoError::Kind::Backend, "unset"});
  common::Result<void, CryptoError> verified = common::fail(CryptoError{CryptoError::Kind::Backend, "unset"});
  if (interface == "external") {
    ASSERT_EQ(string_field(c, "preHash"), "pure");
    const Bytes context = hex_field(c, "context");
    const Bytes message = hex_field(c, "message");
    // The deterministic kind goes through the public external interface itself; the hedged
    // kind needs its given rnd, so it formats M' here and signs through the internal one.
    sig = deterministic ? key.sign_deterministic(message, context)
                        : key.sign_internal(external_message_prime(context, message), rnd);
    if (sig) verified = key.public_key().verify(message, *sig, context);
  } else {
    ASSERT_EQ(interface, "internal");
    if (bool_field(c, "externalMu")) {
      const Bytes mu = hex_field(c, "mu");
      sig = key.sign_mu(mu, rnd);
      if (sig) verified = key.public_key().verify_mu(mu, *sig);
    } else {
      const Bytes message = hex_field(c, "message");
      sig = key.sign_internal(message, rnd);
      if (sig) verified = key.public_key().verify_internal(message, *sig);
    }
  }
  ASSERT_TRUE(sig.has_value()) << sig.error().display();
  EXPECT_EQ(hex(*sig), to_hex(expected));
  EXPECT_TRUE(verified.has_value()) << verified.error().display();
}

std::string kind_of(simdjson::dom::element c) {
  std::string k = bool_field(c, "deterministic") ? "deterministic/" : "hedged/";
  k += string_field(c, "signatureInterface");
  if (string_field(c, "signatureInterface") == "external") return k + "/pure";
  return k + (bool_field(c, "externalMu") ? "/externalMu" : "/message");
}

TEST(MlDsa65Vectors, SigGenFromExpandedKey) {
  auto file = testing::VectorFile::load("mldsa65_siggen.json");
  std::map<std::string, int> kinds;
  for (auto c : file.cases()) {
    SCOPED_TRACE("tcId " + std::to_string(int_field(c, "tcId")));
    const std::string kind = kind_of(c);
    EXPECT_EQ(kind, string_field(c, "kind"));
    auto key = MlDsa65PrivateKey::from_expanded(hex_field(c, "sk"));
    ASSERT_TRUE(key.has_value()) << key.error().display();
    check_siggen_case(c, *key);
    ++kinds[kind];
  }
  ASSERT_EQ(kinds.size(), 6u);
  for (const auto& [kind, count] : kinds) EXPECT_EQ(count, 10) << kind;
}

TEST(MlDsa65Vectors, SigGenFromSeed) {
  auto file = testing::VectorFile::load("mldsa65_siggen_seed.json");
  std::map<std::string, int> kinds;
  for (auto c : file.cases()) {
    SCOPED_TRACE("tcId " + std::to_string(int_field(c, "tcId")));
    auto key = MlDsa65PrivateKey::from_seed(hex_field(c, "seed"));
    ASSERT_TRUE(key.has_value()) << key.error().display();
    check_siggen_case(c, *key);
    ++kinds[kind_of(c)];
  }
  ASSERT_EQ(kinds.size(), 6u);
  for (const auto& [kind, count] : kinds) EXPECT_EQ(count, 10) << kind;
}

TEST(MlDsa65Vectors, SigVer) {
  auto file = testing::VectorFile::load("mldsa65_sigver.json");
  int passed = 0, failed = 0;
  for (auto c : file.cases()) {
    SCOPED_TRACE("tcId " + std::to_string(int_field(c, "tcId")) + " " + string_field(c, "reason"));
    auto pk = MlDsa65PublicKey::from_bytes(hex_field(c, "pk"));
    ASSERT_TRUE(pk.has_value()) << pk.error().display();
    const Bytes sig = hex_field(c, "signature");
    const std::string kind = string_field(c, "kind");
    common::Result<void, CryptoError> r;
    if (kind == "external/pure") {
      r = pk->verify(hex_field(c, "message"), sig, hex_field(c, "context"));
    } else if (kind == "internal/externalMu") {
      r = pk->verify_mu(hex_field(c, "mu"), sig);
    } else {
      ASSERT_EQ(kind, "internal/message");
      r = pk->verify_internal(hex_field(c, "message"), sig);
    }
    const bool expected = bool_field(c, "testPassed");
    EXPECT_EQ(r.has_value(), expected) << (r ? std::string("accepted") : r.error().display());
    if (!r) {
      // NIST's modified signatures keep a well-formed hint or break it; either way the
      // failure is one of the two signature failures, never a length or key error.
      EXPECT_TRUE(r.error().kind == CryptoError::Kind::VerificationFailed ||
                  r.error().kind == CryptoError::Kind::InvalidEncoding)
          << r.error().display();
    }
    (expected ? passed : failed)++;
  }
  EXPECT_EQ(passed, 6);
  EXPECT_EQ(failed, 24);
}

// Wycheproof results: "valid" must be reproduced exactly and verify, "invalid" must be
// refused. The file has no "acceptable" case; one would be allowed either outcome, since the
// format reserves it for inputs a conforming implementation may accept or refuse.
TEST(MlDsa65Vectors, WycheproofSignFromSeed) {
  auto file = testing::VectorFile::load("wycheproof/mldsa_65_sign_seed_test.json");
  simdjson::dom::array groups;
  ASSERT_FALSE(file.root()["testGroups"].get(groups));
  std::map<std::string, int> results;
  for (auto g : groups) {
    const Bytes seed = hex_field(g, "privateSeed");
    auto key = MlDsa65PrivateKey::from_seed(seed);
    simdjson::dom::array tests;
    ASSERT_FALSE(g["tests"].get(tests));
    for (auto t : tests) {
      const std::string result = string_field(t, "result");
      SCOPED_TRACE("tcId " + std::to_string(int_field(t, "tcId")) + " " + string_field(t, "comment"));
      ++results[result];
      if (seed.size() != 32) {
        ASSERT_EQ(result, "invalid");
        ASSERT_FALSE(key.has_value());
        EXPECT_EQ(key.error().kind, CryptoError::Kind::InvalidLength);
        EXPECT_EQ(key.error().display(),
                  "invalid length: ML-DSA-65 seed must be 32 bytes, got " + std::to_string(seed.size()));
        continue;
      }
      ASSERT_TRUE(key.has_value()) << key.error().display();
      EXPECT_EQ(hex(key->public_key().bytes()), to_hex(hex_field(g, "publicKey")));

      const Bytes rnd = has_field(t, "rnd") ? hex_field(t, "rnd") : kZeroRnd;
      const Bytes context = has_field(t, "ctx") ? hex_field(t, "ctx") : Bytes{};
      common::Result<MlDsa65Signature, CryptoError> sig;
      if (!has_field(t, "msg")) {
        sig = key->sign_mu(hex_field(t, "mu"), rnd);
      } else if (has_field(t, "rnd")) {
        sig = key->sign_internal(external_message_prime(context, hex_field(t, "msg")), rnd);
      } else {
        sig = key->sign_deterministic(hex_field(t, "msg"), context);
      }
      if (result == "invalid") {
        ASSERT_FALSE(sig.has_value()) << "signed an invalid case";
        EXPECT_EQ(sig.error().kind, CryptoError::Kind::InvalidLength) << sig.error().display();
        continue;
      }
      if (result == "acceptable") continue;
      ASSERT_EQ(result, "valid");
      ASSERT_TRUE(sig.has_value()) << sig.error().display();
      EXPECT_EQ(hex(*sig), to_hex(hex_field(t, "sig")));
      auto ok = key->public_key().verify_mu(hex_field(t, "mu"), *sig);
      EXPECT_TRUE(ok.has_value()) << ok.error().display();
      if (has_field(t, "msg")) {
        ok = key->public_key().verify(hex_field(t, "msg"), *sig, context);
        EXPECT_TRUE(ok.has_value()) << ok.error().display();
      }
    }
  }
  EXPECT_EQ(results["valid"], 101);
  EXPECT_EQ(results["invalid"], 4);
}

}  // namespace
}  // namespace ostrel::crypto
