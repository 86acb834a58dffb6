// Public key bundle JSON: one bundle (an object, or the array of its seven values) and the bundle
// array of an unsigned directory file, both read from every input. Properties: what reads is
// written back as JSON that reads to an equal value, and writing that one gives the same text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pq/public_key_bundle.hpp"
#include "support/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using ostrel::pq::PublicKeyBundle;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (const auto first = PublicKeyBundle::from_json(text); !first) {
    OSTREL_FUZZ_CHECK(!first.error().display().empty(), "a refusal without a text");
  } else {
    const auto written = first->to_json();
    OSTREL_FUZZ_CHECK(written.has_value(), "a bundle that read cannot be written");
    const auto second = PublicKeyBundle::from_json(*written);
    OSTREL_FUZZ_CHECK(second.has_value(), "written bundle refused");
    OSTREL_FUZZ_CHECK(*second == *first, "written bundle reads back different");
    const auto again = second->to_json();
    OSTREL_FUZZ_CHECK(again && *again == *written, "writing not stable");
  }

  if (const auto first = ostrel::pq::bundles_from_json(text); !first) {
    OSTREL_FUZZ_CHECK(!first.error().display().empty(), "a refusal without a text");
  } else {
    const auto written = ostrel::pq::bundles_to_json(*first);
    OSTREL_FUZZ_CHECK(written.has_value(), "bundles that read cannot be written");
    const auto second = ostrel::pq::bundles_from_json(*written);
    OSTREL_FUZZ_CHECK(second.has_value(), "written bundles refused");
    OSTREL_FUZZ_CHECK(*second == *first, "written bundles read back different");
    const auto again = ostrel::pq::bundles_to_json(*second);
    OSTREL_FUZZ_CHECK(again && *again == *written, "writing not stable");
  }
  return 0;
}
