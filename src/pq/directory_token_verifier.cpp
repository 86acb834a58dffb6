/*
 * Verifies a permit token's signature envelope. It parses the envelope from the signature bytes,
 * refuses an algorithm the hybrid setting does not allow, and fetches the signer's bundle from the
 * directory. It then checks bundle and token expiry when asked, and verifies ML-DSA-65 over the
 * token's canonical bytes, then Ed25519 as well in hybrid mode. Decoded keys are cached per bundle
 * id and reused only while the bundle's key bytes still match. verify_with_expiry is verify_at at
 * the current time.
 */
#include "pq/directory_token_verifier.hpp"

#include <algorithm>

#include "common/caller_text.hpp"
#include "pq/record_fields.hpp"
#include "pq/signed_token_envelope.hpp"

namespace ostrel::pq {

using common::fail;
using common::Result;
using Error = DirectoryVerifyError;

namespace {

// A decoded ML-DSA key holds its expanded matrix (about 30 KiB). Enough for the signers a
// verifier meets in practice (a few gate replicas); past it the cache starts again rather than
// grow with whatever ids a directory serves.
constexpr std::size_t kMaxCachedKeys = 64;

}  // namespace

std::string DirectoryVerifyError::display() const {
  switch (kind) {
    case Kind::EnvelopeParse:
      return "token envelope parse: " + text;
    case Kind::AlgorithmMismatch:
      return "algorithm mismatch: " + text;
    case Kind::Directory:
      // A directory failure keeps the directory's own message, without a prefix.
      return directory.display();
    case Kind::SignatureInvalid:
      return "signature verification failed: " + text;
    case Kind::Expired:
      return "keypair expired: bundle '" + common::caller_text(text) + "' expired at " + utc_display(at);
    case Kind::TokenExpired:
      break;
  }
  return "permit token expired: token '" + common::caller_text(text) + "' expired at " + utc_display(at);
}

std::shared_ptr<const DirectoryTokenVerifier::DecodedKeys> DirectoryTokenVerifier::keys_for(
    const PublicKeyBundle& bundle) const {
  {
    std::lock_guard lock(cache_mutex_);
    // A hit also needs both key byte arrays to match, so a key rotated under the same id is
    // decoded afresh.
    if (auto it = cache_.find(bundle.id); it != cache_.end() &&
                                          it->second->ml_dsa_bytes == bundle.ml_dsa_verifying_key &&
                                          it->second->ed25519_bytes == bundle.ed25519_verifying_key) {
      return it->second;
    }
  }
  // Decoding happens outside the lock. Two threads missing together may both decode, and the later
  // insert wins.
  auto keys = std::make_shared<const DecodedKeys>(DecodedKeys{
      .ml_dsa_bytes = bundle.ml_dsa_verifying_key,
      .ed25519_bytes = bundle.ed25519_verifying_key,
      .ml_dsa = MlDsaVerifyingKey(bundle.ml_dsa_verifying_key),
      .ed25519 = Ed25519VerifyingKey(bundle.ed25519_verifying_key),
  });
  std::lock_guard lock(cache_mutex_);
  // At 64 entries, the whole cache is cleared rather than one entry evicted. Callers holding a
  // shared_ptr keep their keys alive.
  if (cache_.size() >= kMaxCachedKeys) cache_.clear();
  cache_.insert_or_assign(bundle.id, keys);
  return keys;
}

runtime::Task<Result<void, Error>> DirectoryTokenVerifier::verify_with_expiry(
    const core::PermitToken& token, std::span<const std::uint8_t> signature, bool enforce_expiry) const {
  co_return co_await verify_at(token, signature, enforce_expiry, common::Instant::now());
}

runtime::Task<Result<void, Error>> DirectoryTokenVerifier::verify_at(const core::PermitToken& token,
                                                                     std::span<const std::uint8_t> signature,
                                                                     bool enforce_expiry,
                                                                     common::Instant now) const {
  auto envelope = SignedTokenEnvelope::from_json(
      std::string_view(reinterpret_cast<const char*>(signature.data()), signature.size()));
  if (!envelope) co_return fail(Error::of(Error::Kind::EnvelopeParse, envelope.error().display()));
  if (auto refusal = algorithm_refusal(envelope->algorithm, hybrid_)) {
    co_return fail(Error::of(Error::Kind::AlgorithmMismatch, std::move(*refusal)));
  }
  // envelope lives in this coroutine frame across the await, so the key_id view stays valid until
  // fetch completes.
  auto bundle = co_await directory_->fetch(envelope->key_id);
  if (!bundle) co_return fail(Error::of_directory(std::move(bundle.error())));
  if (enforce_expiry) {  // a bundle expiring exactly now still passes
    // A bundle with no expires_at never expires here.
    if (bundle->expires_at && *bundle->expires_at < now) {
      co_return fail(Error::of(Error::Kind::Expired, envelope->key_id, *bundle->expires_at));
    }
    // The token's own expiry is checked only when enforce_expiry is set, like the bundle's.
    if (token.expires_at < now) {
      co_return fail(Error::of(Error::Kind::TokenExpired, token.token_id.to_string(), token.expires_at));
    }
  }
  const auto keys = keys_for(*bundle);
  // Both signatures are checked over these same canonical bytes.
  const auto message = token.canonical_bytes();
  if (auto r = keys->ml_dsa.verify(message, envelope->ml_dsa_signature, kEnvelopeWording); !r) {
    co_return fail(Error::of(Error::Kind::SignatureInvalid, "ML-DSA-65: " + r.error().display()));
  }
  // A non-hybrid verifier accepts once ML-DSA passes, without looking at any Ed25519 signature.
  if (!hybrid_) co_return Result<void, Error>{};
  if (!envelope->ed25519_signature) {
    co_return fail(Error::of(Error::Kind::SignatureInvalid, "hybrid envelope missing Ed25519 signature"));
  }
  if (auto r = keys->ed25519.verify(message, *envelope->ed25519_signature, kEnvelopeWording); !r) {
    co_return fail(Error::of(Error::Kind::SignatureInvalid, "Ed25519: " + r.error().display()));
  }
  co_return Result<void, Error>{};
}

}  // namespace ostrel::pq
