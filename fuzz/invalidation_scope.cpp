// InvalidationScope JSON, as broadcasters carry it between processes. Properties: a scope that
// reads is written back as JSON that reads to an equal scope, and writing that one gives the
// same text.
#include "core/invalidation_scope.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using ostrel::core::InvalidationScope;
  const auto first = InvalidationScope::from_json({reinterpret_cast<const char*>(data), size});
  if (!first) {
    OSTREL_FUZZ_CHECK(!first.error().display().empty(), "a refusal without a text");
    return 0;
  }
  const std::string written = first->to_json();
  const auto second = InvalidationScope::from_json(written);
  OSTREL_FUZZ_CHECK(second.has_value(), "written scope refused");
  OSTREL_FUZZ_CHECK(*second == *first, "written scope reads back different");
  OSTREL_FUZZ_CHECK(second->to_json() == written, "writing not stable");
  OSTREL_FUZZ_CHECK(!first->display().empty(), "a scope without a display text");
  return 0;
}
