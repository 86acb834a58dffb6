/*
 * Renders a PqError as text. Most kinds put a fixed head before the stored text. ChainBroken puts
 * the entry index before the text instead, and Replay quotes the nonce through caller_text.
 */
#include "pq/pq_error.hpp"

#include "common/caller_text.hpp"
#include "common/number_text.hpp"

namespace ostrel::pq {

// with_number("got ", 31) gives "got 31"; the number is always written in decimal.
std::string with_number(std::string_view prefix, std::uint64_t n) {
  std::string out(prefix);
  common::append_decimal(out, n);
  return out;
}

std::string PqError::display() const {
  const auto around = [this](std::string_view head) {
    std::string out(head);
    out += text;
    return out;
  };
  switch (kind) {
    case Kind::KeyGeneration:
      return around("key generation failed: ");
    case Kind::Signing:
      return around("signing failed: ");
    case Kind::Verification:
      return around("signature verification failed: ");
    case Kind::Encryption:
      return around("encryption failed: ");
    case Kind::Decryption:
      return around("decryption failed: ");
    case Kind::Encapsulation:
      return around("key encapsulation failed: ");
    case Kind::Decapsulation:
      return around("key decapsulation failed: ");
    case Kind::Channel:
      return around("channel error: ");
    case Kind::KeyNotFound:
      return around("key not found: ");
    case Kind::KeyExpired:
      return around("key expired: ");
    case Kind::ChainBroken: {
      // Index 7 with text "hash mismatch" gives "audit chain broken at entry 7: hash mismatch".
      std::string out = with_number("audit chain broken at entry ", index);
      out += ": ";
      out += text;
      return out;
    }
    case Kind::Serialization:
      return around("serialization error: ");
    case Kind::Replay:
      // Only the nonce is passed through common::caller_text; every other kind inserts its text as
      // stored.
      return "replay detected: nonce " + common::caller_text(text) + " already seen";
  }
  // Reached only when kind holds a value outside the listed enumerators, since every enumerator
  // returns above.
  return around("post-quantum error: ");
}

}  // namespace ostrel::pq
