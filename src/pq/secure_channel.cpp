/*
 * Binds a local keypair and a remote bundle into one channel. The signer and decryptor come from
 * the local keypair, and the verifier and encryptor from the remote bundle, all built in hybrid
 * mode. send_data and receive_data only seal and open. send_signed signs the data, wraps the
 * signature record with two labels as SignedBytes JSON, then seals it. receive_signed reverses
 * those steps in order, checking signatures and nonce before the context.
 */
#include "pq/secure_channel.hpp"

#include "common/caller_text.hpp"
#include "pq/signed_bytes.hpp"

namespace ostrel::pq {

using common::fail;
using common::Result;

namespace {
// These are views, not copies: each result is valid only while the source string or buffer lives.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
std::string_view as_text(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
}  // namespace

SecureChannel::SecureChannel(const OstrelKeyPair& local, const PublicKeyBundle& remote,
                             std::size_t max_tracked_nonces)
    : signer_(Signer::from_keypair(local, true)),
      verifier_(remote, max_tracked_nonces),
      encryptor_(Encryptor::to_bundle(remote, true)),
      decryptor_(Decryptor::from_keypair(local, true)),
      local_key_id_(local.id),
      remote_key_id_(remote.id) {}

Result<EncryptedPayload, PqError> SecureChannel::send_data(std::span<const std::uint8_t> data) const {
  return encryptor_.encrypt(data);
}

Result<std::vector<std::uint8_t>, PqError> SecureChannel::receive_data(
    const EncryptedPayload& payload) const {
  return decryptor_.decrypt(payload);
}

Result<EncryptedPayload, PqError> SecureChannel::send_signed(std::span<const std::uint8_t> data,
                                                             std::string_view context_id,
                                                             std::string_view correlation_id) const {
  auto signed_payload = signer_.sign(data);
  if (!signed_payload) return fail(std::move(signed_payload.error()));
  // The labels sit beside the signed record, not inside it, so only the encryption covers them.
  SignedBytes message{std::move(*signed_payload), std::string(context_id), std::string(correlation_id)};
  auto json = message.to_json();
  if (!json) return fail(std::move(json.error()));
  return encryptor_.encrypt(as_bytes(*json));
}

Result<std::vector<std::uint8_t>, PqError> SecureChannel::receive_signed(
    const EncryptedPayload& payload, std::string_view expected_context_id) {
  // Decryption comes first, so a payload sealed to another key fails before any parsing.
  auto plain = decryptor_.decrypt(payload);
  if (!plain) return fail(std::move(plain.error()));
  auto message = SignedBytes::from_json(as_text(*plain));
  if (!message) return fail(PqError::serialization(message.error().display()));
  // The verifier holds the nonce window, the one state this method changes. That is why
  // receive_signed is not const while receive_data is.
  if (auto r = verifier_.check_signature_and_replay(message->signed_payload); !r)
    return fail(std::move(r.error()));
  if (message->context_id != expected_context_id) {
    std::string text = "signed payload context is '";
    common::append_caller_text(text, message->context_id);
    text += "', expected '";
    common::append_caller_text(text, expected_context_id);
    text += "'";
    return fail(PqError::verification(std::move(text)));
  }
  // Only the data leaves; the nonce, time and key id are dropped with the message.
  return std::move(message->signed_payload.data);
}

}  // namespace ostrel::pq
