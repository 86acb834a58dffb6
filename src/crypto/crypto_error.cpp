/*
 * Formats crypto errors as text, and builds length errors that carry the expected and actual byte
 * counts.
 */
#include "crypto/crypto_error.hpp"

#include "common/number_text.hpp"

namespace ostrel::crypto {

std::string CryptoError::display() const {
  // The random-source text is quoted verbatim by key generation errors above this layer.
  const auto with_detail = [this](std::string text) {
    // With an empty detail only the label remains, e.g. "invalid key".
    if (!detail.empty()) {
      text += ": ";
      text += detail;
    }
    return text;
  };
  switch (kind) {
    case Kind::RandomSource:
      // Unlike the other kinds, the detail is appended even when empty.
      return "OS RNG failed: " + detail;
    case Kind::InvalidLength:
      return with_detail("invalid length");
    case Kind::InvalidKey:
      return with_detail("invalid key");
    case Kind::InvalidEncoding:
      return with_detail("invalid encoding");
    case Kind::VerificationFailed:
      return with_detail("signature verification failed");
    case Kind::DecryptionFailed:
      return with_detail("decryption failed");
    case Kind::Backend:
      return with_detail("cryptographic backend failure");
  }
  // Reached only for a kind outside the named values.
  return with_detail("unknown cryptographic error");
}

// invalid_length("key", 32, 16) stores "key: expected 32 bytes, got 16", which display shows as
// "invalid length: key: expected 32 bytes, got 16".
CryptoError CryptoError::invalid_length(std::string_view what, std::size_t expected,
                                        std::size_t got) {
  std::string detail(what);
  detail += ": expected ";
  common::append_decimal(detail, expected);
  detail += " bytes, got ";
  common::append_decimal(detail, got);
  return CryptoError{Kind::InvalidLength, std::move(detail)};
}

}  // namespace ostrel::crypto
