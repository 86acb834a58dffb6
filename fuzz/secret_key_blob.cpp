// The "OTSK" secret keypair blob (magic, version, the SecretKeyPairWire JSON), as key files hold
// it. Properties: a blob that reads is written back (within the writer's reserved buffer) as a
// blob that reads to the same keypair, whose own blob is the same bytes; its public half goes
// through the "OTPB" blob unchanged.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "pq/ostrel_key_pair.hpp"
#include "support/check.hpp"

namespace {

using ostrel::pq::OstrelKeyPair;

bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

bool same(const OstrelKeyPair& a, const OstrelKeyPair& b) {
  return a.id == b.id && a.created_at == b.created_at && a.expires_at == b.expires_at &&
         same_bytes(a.ml_dsa_signing_key.span(), b.ml_dsa_signing_key.span()) &&
         a.ml_dsa_verifying_key == b.ml_dsa_verifying_key &&
         same_bytes(a.ml_kem_decapsulation_key.span(), b.ml_kem_decapsulation_key.span()) &&
         a.ml_kem_encapsulation_key == b.ml_kem_encapsulation_key &&
         same_bytes(a.ed25519_signing_key.span(), b.ed25519_signing_key.span()) &&
         a.ed25519_verifying_key == b.ed25519_verifying_key &&
         same_bytes(a.x25519_secret_key.span(), b.x25519_secret_key.span()) &&
         a.x25519_public_key == b.x25519_public_key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto first = OstrelKeyPair::from_secret_bytes({data, size});
  if (!first) {
    OSTREL_FUZZ_CHECK(!first.error().display().empty(), "a refusal without a text");
    return 0;
  }
  // The reader takes only UTF-8 text, so nothing it read can be refused by the writer.
  const auto blob = first->to_secret_bytes();
  OSTREL_FUZZ_CHECK(blob.has_value(), "a keypair that read cannot be written");
  const auto second = OstrelKeyPair::from_secret_bytes(blob->span());
  OSTREL_FUZZ_CHECK(second.has_value(), "written blob refused");
  OSTREL_FUZZ_CHECK(same(*first, *second), "written blob reads back different");
  const auto again = second->to_secret_bytes();
  OSTREL_FUZZ_CHECK(again && same_bytes(again->span(), blob->span()), "writing not stable");

  const auto bundle = first->public_keys();
  const auto public_blob = bundle.to_bytes();
  OSTREL_FUZZ_CHECK(public_blob.has_value(), "the public half cannot be written");
  const auto public_again = ostrel::pq::PublicKeyBundle::from_bytes(*public_blob);
  OSTREL_FUZZ_CHECK(public_again && *public_again == bundle, "the public half reads back different");
  return 0;
}
