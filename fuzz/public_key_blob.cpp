// The "OTPB" public bundle blob (magic, version, the bundle JSON). Properties: a blob that reads
// is written back as a blob that reads to an equal bundle, and writing that one gives the same
// bytes; the bundle's JSON alone reads to the same bundle.
#include <cstddef>
#include <cstdint>

#include "pq/public_key_bundle.hpp"
#include "support/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using ostrel::pq::PublicKeyBundle;
  const auto first = PublicKeyBundle::from_bytes({data, size});
  if (!first) {
    OSTREL_FUZZ_CHECK(!first.error().display().empty(), "a refusal without a text");
    return 0;
  }
  // The reader takes only UTF-8 text, so nothing it read can be refused by the writer.
  const auto blob = first->to_bytes();
  OSTREL_FUZZ_CHECK(blob.has_value(), "a bundle that read cannot be written");
  const auto second = PublicKeyBundle::from_bytes(*blob);
  OSTREL_FUZZ_CHECK(second.has_value(), "written blob refused");
  OSTREL_FUZZ_CHECK(*second == *first, "written blob reads back different");
  const auto again = second->to_bytes();
  OSTREL_FUZZ_CHECK(again && *again == *blob, "writing not stable");
  const auto json = first->to_json();
  OSTREL_FUZZ_CHECK(json.has_value(), "a bundle that read cannot be written as JSON");
  const auto from_json = PublicKeyBundle::from_json(*json);
  OSTREL_FUZZ_CHECK(from_json && *from_json == *first, "the bundle JSON reads back different");
  return 0;
}
