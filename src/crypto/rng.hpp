#pragma once
// Randomness for keys, nonces and signing randomness, from the one source in common/random,
// with its failure as a primitive's error.
#include <cstdint>
#include <span>
#include <utility>

#include "common/error.hpp"
#include "common/random.hpp"
#include "crypto/crypto_error.hpp"

namespace ostrel::crypto {

// Fills `out` entirely from the operating system's random source. On failure `out` is wiped and
// the error is RandomSource with the system's error text.
inline common::Result<void, CryptoError> random_bytes(std::span<std::uint8_t> out) {
  if (auto drawn = common::random_bytes(out); !drawn) {
    return common::fail(CryptoError{CryptoError::Kind::RandomSource, std::move(drawn.error().detail)});
  }
  return {};
}

}  // namespace ostrel::crypto
