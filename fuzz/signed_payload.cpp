// SignedPayload JSON, the signature record of audit entries and channel messages. Properties: a
// record that reads is written back as JSON that reads to an equal record, and writing that one
// gives the same text; a record that a PQ-only or a hybrid verifier of the fixed key accepts
// carries exactly the content signed in the fixed record (key_id aside, which is not signed).
#include "pq/signed_payload.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pq/verifier.hpp"
#include "support/check.hpp"
#include "support/signed_objects.hpp"

namespace {

using ostrel::pq::SignedPayload;
using ostrel::pq::Verifier;

struct Fixture {
  SignedPayload original = ostrel::fuzz::signed_payload("{\"amount\":100,\"to\":\"acct-7\"}", true);
  Verifier pq_only = Verifier::from_bundle(ostrel::fuzz::fixed_keypair().public_keys(), false);
  Verifier hybrid = Verifier::from_bundle(ostrel::fuzz::fixed_keypair().public_keys(), true);
  // A property over accepted records means nothing unless the fixed one is accepted.
  Fixture() { OSTREL_FUZZ_CHECK(hybrid.verify(original).has_value(), "the fixed record does not verify"); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Fixture fx;
  const auto first = SignedPayload::from_json({reinterpret_cast<const char*>(data), size});
  if (!first) {
    OSTREL_FUZZ_CHECK(!first.error().display().empty(), "a refusal without a text");
    return 0;
  }
  const std::string written = first->to_json();
  const auto second = SignedPayload::from_json(written);
  OSTREL_FUZZ_CHECK(second.has_value(), "written record refused");
  OSTREL_FUZZ_CHECK(*second == *first, "written record reads back different");
  OSTREL_FUZZ_CHECK(second->to_json() == written, "writing not stable");

  // Both verifiers take the ML-DSA half the same way; the hybrid one only adds the Ed25519 half.
  if (!fx.pq_only.verify(*first)) return 0;
  OSTREL_FUZZ_CHECK(ostrel::fuzz::same_signed_content(*first, fx.original, false),
                    "a record with altered content verifies (PQ-only)");
  if (fx.hybrid.verify(*first)) {
    OSTREL_FUZZ_CHECK(ostrel::fuzz::same_signed_content(*first, fx.original, true),
                      "a record with altered content verifies (hybrid)");
  }
  return 0;
}
