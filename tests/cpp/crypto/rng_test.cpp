#include "crypto/rng.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace ostrel::crypto {
namespace {

TEST(RandomBytes, SourceFailureIsARandomSourceErrorWithTheSystemsText) {
  std::array<std::uint8_t, 32> buf{};
  ASSERT_TRUE(random_bytes(buf).has_value());
  EXPECT_FALSE(std::all_of(buf.begin(), buf.end(), [](std::uint8_t b) { return b == 0; }));

  common::testing::RandomFailureScope scope(1);
  auto r = random_bytes(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, CryptoError::Kind::RandomSource);
  EXPECT_EQ(r.error().display(), "OS RNG failed: Input/output error");
  EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](std::uint8_t b) { return b == 0; }));
}

TEST(CryptoErrorDisplay, EveryKindHasItsText) {
  using K = CryptoError::Kind;
  struct Case {
    CryptoError error;
    const char* text;
  };
  const Case cases[] = {
      {{K::RandomSource, "No such device"}, "OS RNG failed: No such device"},
      {{K::InvalidLength, "Ed25519 public key: expected 32 bytes, got 31"},
       "invalid length: Ed25519 public key: expected 32 bytes, got 31"},
      {{K::InvalidKey, ""}, "invalid key"},
      {{K::InvalidEncoding, "hint"}, "invalid encoding: hint"},
      {{K::VerificationFailed, ""}, "signature verification failed"},
      {{K::DecryptionFailed, ""}, "decryption failed"},
      {{K::Backend, "EVP_DigestSign"}, "cryptographic backend failure: EVP_DigestSign"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

}  // namespace
}  // namespace ostrel::crypto
