// SignedBytes JSON, what a signed channel message carries inside its encryption. Properties: a
// message that reads is written back as JSON that reads to an equal message, and writing that
// one gives the same text; a message whose signature record a verifier of the fixed key accepts
// carries exactly the content signed in the fixed message.
#include "pq/signed_bytes.hpp"

#include <cstddef>
#include <cstdint>

#include "pq/verifier.hpp"
#include "support/check.hpp"
#include "support/signed_objects.hpp"

namespace {

using ostrel::pq::SignedBytes;
using ostrel::pq::Verifier;

struct Fixture {
  SignedBytes original = ostrel::fuzz::signed_bytes();
  Verifier pq_only = Verifier::from_bundle(ostrel::fuzz::fixed_keypair().public_keys(), false);
  Verifier hybrid = Verifier::from_bundle(ostrel::fuzz::fixed_keypair().public_keys(), true);
  // A property over accepted messages means nothing unless the fixed one is accepted.
  Fixture() {
    OSTREL_FUZZ_CHECK(hybrid.verify(original.signed_payload).has_value(),
                      "the fixed message does not verify");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Fixture fx;
  const auto first = SignedBytes::from_json({reinterpret_cast<const char*>(data), size});
  if (!first) {
    OSTREL_FUZZ_CHECK(!first.error().display().empty(), "a refusal without a text");
    return 0;
  }
  // The reader takes only UTF-8 text, so nothing it read can be refused by the writer.
  const auto written = first->to_json();
  OSTREL_FUZZ_CHECK(written.has_value(), "a message that read cannot be written");
  const auto second = SignedBytes::from_json(*written);
  OSTREL_FUZZ_CHECK(second.has_value(), "written message refused");
  OSTREL_FUZZ_CHECK(*second == *first, "written message reads back different");
  const auto again = second->to_json();
  OSTREL_FUZZ_CHECK(again && *again == *written, "writing not stable");

  if (!fx.pq_only.verify(first->signed_payload)) return 0;
  OSTREL_FUZZ_CHECK(
      ostrel::fuzz::same_signed_content(first->signed_payload, fx.original.signed_payload, false),
      "a message with altered content verifies (PQ-only)");
  if (fx.hybrid.verify(first->signed_payload)) {
    OSTREL_FUZZ_CHECK(
        ostrel::fuzz::same_signed_content(first->signed_payload, fx.original.signed_payload, true),
        "a message with altered content verifies (hybrid)");
  }
  return 0;
}
