#pragma once
// Checks permit tokens signed elsewhere: the envelope names the key, a PublicKeyDirectory
// supplies its bundle. A hybrid verifier takes only hybrid envelopes and a PQ-only verifier
// only PQ-only ones, decided before any lookup (the downgrade guard).
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "common/error.hpp"
#include "common/time.hpp"
#include "core/permit_token.hpp"
#include "pq/directory/public_key_directory.hpp"
#include "pq/ml_dsa_keys.hpp"
#include "runtime/task.hpp"

namespace ostrel::pq {

struct DirectoryVerifyError {
  enum class Kind {
    EnvelopeParse,      // "token envelope parse: {}"
    AlgorithmMismatch,  // "algorithm mismatch: {}"
    Directory,          // the directory error's own display
    SignatureInvalid,   // "signature verification failed: {}"
    Expired,            // "keypair expired: bundle '{key id}' expired at {time}"
    TokenExpired,       // "permit token expired: token '{token id}' expired at {time}"
  };
  Kind kind;
  std::string text;  // EnvelopeParse, AlgorithmMismatch, SignatureInvalid; the id for the expiries
  KeyDirectoryError directory{KeyDirectoryError::Kind::Other, {}};
  common::Instant at{};  // the expiries

  std::string display() const;

  static DirectoryVerifyError of(Kind kind, std::string text, common::Instant at = {}) {
    return {kind, std::move(text), {KeyDirectoryError::Kind::Other, {}}, at};
  }
  static DirectoryVerifyError of_directory(KeyDirectoryError e) {
    return {Kind::Directory, {}, std::move(e), {}};
  }
};

class DirectoryTokenVerifier {
 public:
  DirectoryTokenVerifier(std::shared_ptr<const PublicKeyDirectory> directory, bool hybrid)
      : directory_(std::move(directory)), hybrid_(hybrid) {}

  // With enforce_expiry, a bundle whose expires_at is strictly before now refuses, and so does
  // a token whose own expires_at is: a captured token does not verify forever. Without it,
  // neither expiry is looked at. `token` and `signature` must stay valid until the task ends.
  runtime::Task<common::Result<void, DirectoryVerifyError>> verify_with_expiry(
      const core::PermitToken& token, std::span<const std::uint8_t> signature, bool enforce_expiry) const;
  // The same against a given clock, for callers that fix it.
  runtime::Task<common::Result<void, DirectoryVerifyError>> verify_at(const core::PermitToken& token,
                                                                      std::span<const std::uint8_t> signature,
                                                                      bool enforce_expiry,
                                                                      common::Instant now) const;

  bool is_hybrid() const noexcept { return hybrid_; }

 private:
  // Decoded keys of a bundle, kept while the directory serves the same key bytes, so that each
  // check costs the signature arithmetic and not a key expansion.
  struct DecodedKeys {
    std::vector<std::uint8_t> ml_dsa_bytes;
    std::vector<std::uint8_t> ed25519_bytes;
    MlDsaVerifyingKey ml_dsa;
    Ed25519VerifyingKey ed25519;
  };
  std::shared_ptr<const DecodedKeys> keys_for(const PublicKeyBundle& bundle) const;

  std::shared_ptr<const PublicKeyDirectory> directory_;
  bool hybrid_;
  mutable std::mutex cache_mutex_;
  mutable std::map<std::string, std::shared_ptr<const DecodedKeys>, std::less<>> cache_;
};

}  // namespace ostrel::pq
