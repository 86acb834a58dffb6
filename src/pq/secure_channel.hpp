#pragma once
// A channel between two services, each holding its own keypair and the other's bundle. No
// handshake and nothing on the wire but the sealed payloads: each message stands alone.
// Encryption only (send_data / receive_data), or sign-then-encrypt with replay protection and
// a context check (send_signed / receive_signed).
//
// Every key is decoded or expanded once, when the channel is built, and the secret ones are
// wiped when it goes. Safe for any number of concurrent senders and receivers: the only mutable
// state is the receiving nonce window, which has its own lock.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "pq/encrypted_payload.hpp"
#include "pq/hybrid_encryption.hpp"
#include "pq/nonce_window.hpp"
#include "pq/ostrel_key_pair.hpp"
#include "pq/pq_error.hpp"
#include "pq/public_key_bundle.hpp"
#include "pq/signer.hpp"
#include "pq/verdict_verifier.hpp"

namespace ostrel::pq {

class SecureChannel {
 public:
  // Checks nothing: key lengths are checked on use, and the bundle's expiry is not examined.
  SecureChannel(const OstrelKeyPair& local, const PublicKeyBundle& remote,
                std::size_t max_tracked_nonces = NonceWindow::kDefaultCapacity);
  SecureChannel(const SecureChannel&) = delete;
  SecureChannel& operator=(const SecureChannel&) = delete;

  common::Result<EncryptedPayload, PqError> send_data(std::span<const std::uint8_t> data) const;
  common::Result<std::vector<std::uint8_t>, PqError> receive_data(
      const EncryptedPayload& payload) const;

  // Signs the data (fresh nonce, current time, ML-DSA-65 and Ed25519), wraps the record and the
  // two labels as SignedBytes JSON and seals that.
  common::Result<EncryptedPayload, PqError> send_signed(std::span<const std::uint8_t> data,
                                                                      std::string_view context_id,
                                                                      std::string_view correlation_id) const;
  // Decrypts, parses, verifies both signatures, checks the nonce window, then the context. The
  // nonce of a message refused for its context is already recorded, so the same bytes are a
  // replay afterwards whatever context is expected. Returns the signed data only.
  common::Result<std::vector<std::uint8_t>, PqError> receive_signed(
      const EncryptedPayload& payload, std::string_view expected_context_id);

  const std::string& local_key_id() const noexcept { return local_key_id_; }
  const std::string& remote_key_id() const noexcept { return remote_key_id_; }
  const NonceWindow& nonces() const noexcept { return verifier_.nonces(); }

 private:
  Signer signer_;
  VerdictVerifier verifier_;
  Encryptor encryptor_;
  Decryptor decryptor_;
  std::string local_key_id_;
  std::string remote_key_id_;
};

}  // namespace ostrel::pq
