#pragma once
// The one valid signed or sealed object of each kind a target guards, built from the fixed
// keypair with a fixed nonce, time and randomness, so it is the same bytes in every process (the
// seed writer writes these very objects into the corpora). A target's property is that no input
// other than its object, read canonically, passes the check that guards it.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "common/json/value.hpp"
#include "common/uuid.hpp"
#include "core/permit_token.hpp"
#include "crypto/classical/chacha20_poly1305.hpp"
#include "crypto/classical/x25519.hpp"
#include "crypto/mlkem768/mlkem768.hpp"
#include "pq/audit/entry.hpp"
#include "pq/directory/signed_directory_manifest.hpp"
#include "pq/encrypted_payload.hpp"
#include "pq/hybrid_encryption.hpp"
#include "pq/pq_token_signer.hpp"
#include "pq/signed_bytes.hpp"
#include "pq/signer.hpp"
#include "support/check.hpp"
#include "support/fixed_keys.hpp"

namespace ostrel::fuzz {

template <class R>
auto value_of(R r, const char* what) {
  OSTREL_FUZZ_CHECK(r.has_value(), what);
  return std::move(*r);
}

inline pq::SignedPayload signed_payload(std::string_view data, bool hybrid) {
  const auto signer = pq::Signer::from_keypair(fixed_keypair(), hybrid);
  return value_of(signer.sign_at(bytes_of(data), std::string(kFixedNonce), kFixedTime), "fixed payload");
}

// What a verifier's acceptance vouches for: everything but key_id, which nothing binds; the
// Ed25519 half only for a hybrid verifier, the only one that looks at it.
inline bool same_signed_content(const pq::SignedPayload& a, const pq::SignedPayload& b, bool hybrid) {
  return a.data == b.data && a.nonce == b.nonce && a.signed_at == b.signed_at &&
         a.ml_dsa_signature == b.ml_dsa_signature && (!hybrid || a.ed25519_signature == b.ed25519_signature);
}

inline pq::SignedBytes signed_bytes() {
  return pq::SignedBytes{signed_payload("transfer 100 to acct-7", true), "ctx-payments", "corr-0001"};
}

inline core::PermitToken permit_token() {
  return value_of(core::PermitToken::from_wire("6f1c2a3b-4d5e-4f60-8a7b-9c8d7e6f5a4b",
                                               "0a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9", 1735787045, 1735787075,
                                               "payments.transfer", std::nullopt),
                  "fixed token");
}

// The envelope JSON a signer of the fixed keypair gives the fixed token.
inline std::vector<std::uint8_t> token_envelope(bool hybrid) {
  const auto signer = pq::PqTokenSigner::from_keypair(fixed_keypair(), hybrid);
  return value_of(signer->sign(permit_token()), "fixed envelope");
}

// The fixed keypair's bundle and a second one, signed by the fixed keypair's ML-DSA key.
inline std::vector<pq::PublicKeyBundle> manifest_bundles() {
  auto first = fixed_keypair().public_keys();
  auto second = first;
  second.id = "ostrel-key-replica-2";
  second.expires_at = common::Instant{1767323045, 500000000};
  return {first, second};
}
inline pq::SignedDirectoryManifest directory_manifest() {
  const auto bundles = manifest_bundles();
  return value_of(pq::build_signed_manifest(bundles, fixed_keypair().ml_dsa_signing_key.span()),
                  "fixed manifest");
}

// A hybrid chain of three entries, linked from "genesis", as its JSON lines.
inline std::vector<pq::audit::SignedAuditEntry> audit_entries() {
  const auto signer = pq::Signer::from_keypair(fixed_keypair(), true);
  std::vector<pq::audit::SignedAuditEntry> out;
  std::string previous(pq::audit::kGenesis);
  const char* const principals[] = {"alice", "bob", "svc-batch"};
  for (std::uint64_t i = 0; i < 3; ++i) {
    pq::audit::AuditEntry e;
    e.id = *common::Uuid::try_parse("11111111-2222-4333-8444-55555555555" + std::to_string(i));
    e.evaluation_id = *common::Uuid::try_parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeee" + std::to_string(i));
    e.session_id = *common::Uuid::try_parse("99999999-8888-4777-8666-555555555555");
    e.timestamp = kFixedTime.plus_seconds(static_cast<std::int64_t>(i));
    e.principal_id = principals[i];
    e.action_name = "payments.transfer";
    e.resource = i == 1 ? std::optional<std::string>("acct-7") : std::nullopt;
    e.verdict = i == 2 ? "refuse" : "permit";
    e.verdict_detail = "rule r" + std::to_string(i);
    e.decided_by = i == 2 ? std::optional<std::string>("deny-batch") : std::nullopt;
    e.ip = i == 0 ? std::optional<std::string>("192.0.2.10") : std::nullopt;
    const auto json = value_of(e.to_json(), "fixed audit entry");
    std::string nonce(kFixedNonce);
    nonce.back() = static_cast<char>('0' + i);
    auto payload = value_of(signer.sign_at(bytes_of(json), nonce, e.timestamp), "fixed audit payload");
    auto hash = value_of(pq::audit::compute_chain_hash(i, previous, payload), "fixed chain hash");
    out.push_back(
        {.index = i, .previous_hash = previous, .signed_payload = std::move(payload), .entry_hash = hash});
    previous = std::move(hash);
  }
  return out;
}
inline std::string audit_jsonl() { return value_of(pq::audit::export_jsonl(audit_entries()), "fixed log"); }

inline constexpr std::string_view kSealedPlaintext = "{\"op\":\"rotate\",\"key\":\"k-17\"}";

// What Encryptor::encrypt gives for the fixed keypair's bundle in hybrid mode, with the
// encapsulation randomness, the ephemeral X25519 key and the nonce fixed instead of drawn.
inline pq::EncryptedPayload sealed_payload() {
  const auto& kp = fixed_keypair();
  auto ek = value_of(crypto::mlkem768::EncapsulationKey::from_bytes(kp.ml_kem_encapsulation_key), "fixed EK");
  const auto m = counting_bytes<crypto::mlkem768::kMessageBytes>(7);
  const auto enc = ek.encapsulate_internal(m);
  const auto eph_secret = counting_bytes<crypto::kX25519KeySize>(90);
  auto eph = value_of(crypto::X25519PrivateKey::from_bytes(eph_secret), "fixed ephemeral key");
  crypto::X25519PublicKey recipient{};
  std::copy(kp.x25519_public_key.begin(), kp.x25519_public_key.end(), recipient.begin());
  const auto dh = value_of(eph.diffie_hellman(recipient), "fixed exchange");
  std::array<std::uint8_t, pq::kSymmetricKeyBytes> key{};
  OSTREL_FUZZ_CHECK(pq::derive_symmetric_key(enc.shared_secret.span(), dh.span(), key).has_value(),
                    "fixed key derivation");
  const auto nonce = counting_bytes<12>(30);
  auto sealed = value_of(
      crypto::chacha20_poly1305_seal(key, nonce, bytes_of(kSealedPlaintext), bytes_of(kp.id)), "fixed seal");
  pq::EncryptedPayload p;
  p.kem_ciphertext.assign(enc.ciphertext.begin(), enc.ciphertext.end());
  p.encrypted_data = std::move(sealed);
  p.nonce.assign(nonce.begin(), nonce.end());
  p.ephemeral_x25519_pk.assign(eph.public_key().begin(), eph.public_key().end());
  p.recipient_key_id = kp.id;
  p.payload_id = "5e4d3c2b-1a09-4f8e-9d7c-6b5a49382716";
  const auto opened = pq::Decryptor::from_keypair(kp, true).decrypt(p);
  OSTREL_FUZZ_CHECK(opened && text_of(*opened) == kSealedPlaintext, "the fixed payload does not open");
  return p;
}

}  // namespace ostrel::fuzz
