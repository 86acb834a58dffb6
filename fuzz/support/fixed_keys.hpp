#pragma once
// One keypair per fuzz process, derived from fixed seeds, so that the signed and sealed objects a
// target builds from it at start-up are the same bytes in every run: an input that libFuzzer saved
// from one process must mean the same in the replay of another. Never a key to use for anything
// but fuzzing.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/secure_bytes.hpp"
#include "common/time.hpp"
#include "crypto/classical/ed25519.hpp"
#include "crypto/classical/x25519.hpp"
#include "crypto/mldsa65/mldsa65.hpp"
#include "crypto/mlkem768/mlkem768.hpp"
#include "pq/ostrel_key_pair.hpp"
#include "support/check.hpp"

namespace ostrel::fuzz {

// 2025-01-02T03:04:05.123456789Z: a fraction, so the timestamp's longest form is in every object.
inline constexpr common::Instant kFixedTime{1735787045, 123456789};
inline constexpr std::string_view kFixedNonce = "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0";

// Bytes first + i for i = 0, 1, ..., so the four seeds differ.
template <std::size_t N>
std::array<std::uint8_t, N> counting_bytes(std::uint8_t first) {
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

inline pq::OstrelKeyPair make_fixed_keypair(std::string_view id) {
  pq::OstrelKeyPair kp;
  kp.id = std::string(id);
  kp.created_at = common::Instant{1735787045, 0};

  const auto ml_dsa_seed = counting_bytes<crypto::kMlDsa65SeedBytes>(1);
  auto ml_dsa = crypto::MlDsa65PrivateKey::from_seed(ml_dsa_seed);
  OSTREL_FUZZ_CHECK(ml_dsa.has_value(), "fixed ML-DSA key");
  const auto& vk = ml_dsa->public_key().bytes();
  kp.ml_dsa_verifying_key.assign(vk.begin(), vk.end());
  kp.ml_dsa_signing_key = common::SecureBytes(std::span<const std::uint8_t>(ml_dsa_seed));

  const auto ml_kem_seed = counting_bytes<crypto::mlkem768::kSeedBytes>(64);
  auto dk = crypto::mlkem768::DecapsulationKey::from_seed(ml_kem_seed);
  OSTREL_FUZZ_CHECK(dk.has_value(), "fixed ML-KEM key");
  const auto ek = dk->encapsulation_key().bytes();
  kp.ml_kem_encapsulation_key.assign(ek.begin(), ek.end());
  kp.ml_kem_decapsulation_key = common::SecureBytes(std::span<const std::uint8_t>(ml_kem_seed));

  const auto ed_seed = counting_bytes<crypto::kEd25519SeedSize>(160);
  auto ed = crypto::Ed25519PrivateKey::from_seed(ed_seed);
  OSTREL_FUZZ_CHECK(ed.has_value(), "fixed Ed25519 key");
  kp.ed25519_verifying_key.assign(ed->public_key().begin(), ed->public_key().end());
  kp.ed25519_signing_key = common::SecureBytes(std::span<const std::uint8_t>(ed_seed));

  const auto x_secret = counting_bytes<crypto::kX25519KeySize>(200);
  auto x = crypto::X25519PrivateKey::from_bytes(x_secret);
  OSTREL_FUZZ_CHECK(x.has_value(), "fixed X25519 key");
  kp.x25519_public_key.assign(x->public_key().begin(), x->public_key().end());
  kp.x25519_secret_key = common::SecureBytes(std::span<const std::uint8_t>(x_secret));
  return kp;
}

// The process's keypair, built on first use.
inline const pq::OstrelKeyPair& fixed_keypair() {
  static const pq::OstrelKeyPair kp = make_fixed_keypair("ostrel-key-0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0");
  return kp;
}

inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view text_of(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace ostrel::fuzz
