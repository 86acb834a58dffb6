// Policy documents in TOML. Properties: a document that reads also reads, written as JSON, to
// an equal document through the JSON carrier (one schema, two carriers), and compiles for
// evaluation (durations and time windows read); a refused one says why within a bounded text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/policy/compiled_policy_set.hpp"
#include "core/policy/policy_set.hpp"
#include "support/check.hpp"
#include "support/policy_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using ostrel::core::PolicySet;
  const auto set = PolicySet::from_toml({reinterpret_cast<const char*>(data), size});
  if (!set) {
    OSTREL_FUZZ_CHECK(!set.error().display().empty(), "a refusal without a text");
    return 0;
  }
  if (ostrel::fuzz::json_can_hold(*set)) {
    const auto as_json = PolicySet::from_json(ostrel::fuzz::policy_set_json(*set));
    OSTREL_FUZZ_CHECK(as_json.has_value(), "the document written as JSON is refused");
    OSTREL_FUZZ_CHECK(*as_json == *set, "the document reads different from JSON");
  }
  const ostrel::core::CompiledPolicySet compiled(*set);
  OSTREL_FUZZ_CHECK(compiled.rules().size() == set->policies.size(), "rules lost in compiling");
  return 0;
}
