#pragma once
// The error of the post-quantum layer: keys, signatures, tokens, encryption, the channel and
// the audit chain all report through it, one kind per failure area.
#include <cstdint>
#include <string>

#include "crypto/crypto_error.hpp"

namespace ostrel::pq {

struct PqError {
  enum class Kind {
    KeyGeneration,  // "key generation failed: {}"
    Signing,        // "signing failed: {}"
    Verification,   // "signature verification failed: {}"
    Encryption,     // "encryption failed: {}"
    Decryption,     // "decryption failed: {}"
    Encapsulation,  // "key encapsulation failed: {}"
    Decapsulation,  // "key decapsulation failed: {}"
    Channel,        // "channel error: {}"
    KeyNotFound,    // "key not found: {}"
    KeyExpired,     // "key expired: {}"
    ChainBroken,    // "audit chain broken at entry {index}: {}"
    Serialization,  // "serialization error: {}"
    Replay,         // "replay detected: nonce {} already seen"
  };
  Kind kind;
  std::string text;
  std::uint64_t index = 0;  // ChainBroken only

  std::string display() const;

  static PqError key_generation(std::string t) { return {Kind::KeyGeneration, std::move(t)}; }
  static PqError signing(std::string t) { return {Kind::Signing, std::move(t)}; }
  static PqError verification(std::string t) { return {Kind::Verification, std::move(t)}; }
  static PqError encryption(std::string t) { return {Kind::Encryption, std::move(t)}; }
  static PqError decryption(std::string t) { return {Kind::Decryption, std::move(t)}; }
  static PqError encapsulation(std::string t) { return {Kind::Encapsulation, std::move(t)}; }
  static PqError decapsulation(std::string t) { return {Kind::Decapsulation, std::move(t)}; }
  static PqError channel(std::string t) { return {Kind::Channel, std::move(t)}; }
  static PqError key_not_found(std::string t) { return {Kind::KeyNotFound, std::move(t)}; }
  static PqError key_expired(std::string t) { return {Kind::KeyExpired, std::move(t)}; }
  static PqError chain_broken(std::uint64_t index, std::string t) {
    return {Kind::ChainBroken, std::move(t), index};
  }
  static PqError serialization(std::string t) { return {Kind::Serialization, std::move(t)}; }
  static PqError replay(std::string nonce) { return {Kind::Replay, std::move(nonce)}; }
};

// The fixed text of a fixed-size input of another size, where the primitive's own wording is
// not what callers are promised.
inline constexpr const char* kSliceLengthMismatch = "could not convert slice to array";

// "{prefix}{n}", for the "... must be 32 bytes, got {}" texts.
std::string with_number(std::string_view prefix, std::uint64_t n);

}  // namespace ostrel::pq
