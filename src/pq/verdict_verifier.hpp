#pragma once
// The receiving half of signed channel messages: a hybrid verifier of the peer's signatures and
// the window of nonces already accepted.
#include <cstddef>

#include "common/error.hpp"
#include "pq/nonce_window.hpp"
#include "pq/pq_error.hpp"
#include "pq/public_key_bundle.hpp"
#include "pq/signed_payload.hpp"
#include "pq/verifier.hpp"

namespace ostrel::pq {

class VerdictVerifier {
 public:
  VerdictVerifier(const PublicKeyBundle& peer, std::size_t max_tracked_nonces)
      : verifier_(Verifier::from_bundle(peer, true)), nonces_(max_tracked_nonces) {}

  // Both signatures first, outside any lock, so a message that fails them records nothing;
  // then the replay check, which records the nonce of an accepted message.
  common::Result<void, PqError> check_signature_and_replay(const SignedPayload& payload) {
    if (auto r = verifier_.verify(payload); !r) return r;
    return nonces_.admit(payload.nonce, payload.signed_at);
  }

  const NonceWindow& nonces() const noexcept { return nonces_; }

 private:
  Verifier verifier_;
  NonceWindow nonces_;
};

}  // namespace ostrel::pq
