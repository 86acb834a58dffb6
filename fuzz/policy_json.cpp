// Policy documents in JSON, read from text and from the data model that Python dicts are
// converted to. Properties: both ways give the same document whenever the text is valid JSON;
// a document that reads is written back as JSON that reads to an equal document, and compiles
// for evaluation (durations and time windows read).
#include "support/policy_json.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json/reader.hpp"
#include "core/policy/compiled_policy_set.hpp"
#include "core/policy/policy_set.hpp"
#include "support/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using ostrel::core::PolicySet;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto set = PolicySet::from_json(text);
  if (const auto value = ostrel::common::json::read_value(text)) {
    const auto from_value = PolicySet::from_value(*value);
    OSTREL_FUZZ_CHECK(from_value.has_value() == set.has_value(), "text and data model differ on acceptance");
    if (set) OSTREL_FUZZ_CHECK(*from_value == *set, "text and data model read different documents");
  } else {
    OSTREL_FUZZ_CHECK(!set, "a document read from text that is not JSON");
  }
  if (!set) {
    OSTREL_FUZZ_CHECK(!set.error().display().empty(), "a refusal without a text");
    return 0;
  }
  const auto again = PolicySet::from_json(ostrel::fuzz::policy_set_json(*set));
  OSTREL_FUZZ_CHECK(again.has_value(), "the document written back is refused");
  OSTREL_FUZZ_CHECK(*again == *set, "the document written back reads different");
  const ostrel::core::CompiledPolicySet compiled(*set);
  OSTREL_FUZZ_CHECK(compiled.rules().size() == set->policies.size(), "rules lost in compiling");
  return 0;
}
