// The signed token envelope, the signature bytes of a permit token. Properties: an envelope that
// reads is written back as JSON that reads to an equal envelope, and writing that one gives the
// same bytes; an envelope that a verifier of the fixed key accepts for the fixed token, through a
// directory (PQ-only or hybrid) or the signer itself, is the fixed envelope in what that verifier
// looks at: key id (the directory only), algorithm, the ML-DSA signature, the Ed25519 signature
// when hybrid.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "pq/directory/in_memory_public_key_directory.hpp"
#include "pq/directory_token_verifier.hpp"
#include "pq/signed_token_envelope.hpp"
#include "runtime/block_on.hpp"
#include "support/check.hpp"
#include "support/signed_objects.hpp"

namespace {

using ostrel::pq::DirectoryTokenVerifier;
using ostrel::pq::SignedTokenEnvelope;

struct Fixture {
  ostrel::core::PermitToken token = ostrel::fuzz::permit_token();
  SignedTokenEnvelope original =
      *SignedTokenEnvelope::from_json(ostrel::fuzz::text_of(ostrel::fuzz::token_envelope(true)));
  std::shared_ptr<ostrel::pq::PqTokenSigner> signer_pq_only =
      ostrel::pq::PqTokenSigner::from_keypair(ostrel::fuzz::fixed_keypair(), false);
  std::shared_ptr<ostrel::pq::PqTokenSigner> signer_hybrid =
      ostrel::pq::PqTokenSigner::from_keypair(ostrel::fuzz::fixed_keypair(), true);
  std::shared_ptr<ostrel::pq::InMemoryPublicKeyDirectory> directory = [] {
    const std::vector bundles{ostrel::fuzz::fixed_keypair().public_keys()};
    return ostrel::pq::InMemoryPublicKeyDirectory::from_bundles(bundles);
  }();
  DirectoryTokenVerifier pq_only{directory, false};
  DirectoryTokenVerifier hybrid{directory, true};
  // A property over accepted envelopes means nothing unless the fixed one is accepted.
  Fixture() {
    const auto bytes = ostrel::fuzz::token_envelope(true);
    const auto r = ostrel::runtime::block_on(hybrid.verify_at(token, bytes, false, ostrel::fuzz::kFixedTime));
    OSTREL_FUZZ_CHECK(r && r->has_value(), "the fixed envelope does not verify");
  }
};

bool directory_accepts(const Fixture& fx, const DirectoryTokenVerifier& verifier,
                       std::span<const std::uint8_t> bytes) {
  // The in-memory directory answers without waiting, so this never leaves the thread.
  auto r = ostrel::runtime::block_on(verifier.verify_at(fx.token, bytes, false, ostrel::fuzz::kFixedTime));
  OSTREL_FUZZ_CHECK(r.has_value(), "the verification task failed");
  return r->has_value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Fixture fx;
  const std::span<const std::uint8_t> bytes(data, size);
  const auto first = SignedTokenEnvelope::from_json(ostrel::fuzz::text_of(bytes));
  if (!first) {
    OSTREL_FUZZ_CHECK(!first.error().display().empty(), "a refusal without a text");
    return 0;
  }
  const auto written = first->to_json_bytes();
  const auto second = SignedTokenEnvelope::from_json(ostrel::fuzz::text_of(written));
  OSTREL_FUZZ_CHECK(second.has_value(), "written envelope refused");
  OSTREL_FUZZ_CHECK(*second == *first, "written envelope reads back different");
  OSTREL_FUZZ_CHECK(second->to_json_bytes() == written, "writing not stable");

  const auto& o = fx.original;
  const bool same_pq_half = first->ml_dsa_signature == o.ml_dsa_signature;
  const bool same_ed_half = first->ed25519_signature == o.ed25519_signature;
  // The algorithm decides which verifier does any cryptography at all.
  if (first->algorithm == ostrel::pq::kAlgorithmPqOnly) {
    if (directory_accepts(fx, fx.pq_only, bytes)) {
      OSTREL_FUZZ_CHECK(first->key_id == o.key_id && same_pq_half, "an altered envelope verifies (PQ-only)");
    }
    if (fx.signer_pq_only->verify(fx.token, bytes)) {
      OSTREL_FUZZ_CHECK(same_pq_half, "an altered envelope verifies with the signer (PQ-only)");
    }
  } else {
    if (directory_accepts(fx, fx.hybrid, bytes)) {
      OSTREL_FUZZ_CHECK(
          first->key_id == o.key_id && first->algorithm == o.algorithm && same_pq_half && same_ed_half,
          "an altered envelope verifies (hybrid)");
    }
    if (fx.signer_hybrid->verify(fx.token, bytes)) {
      OSTREL_FUZZ_CHECK(first->algorithm == o.algorithm && same_pq_half && same_ed_half,
                        "an altered envelope verifies with the signer (hybrid)");
    }
  }
  return 0;
}
