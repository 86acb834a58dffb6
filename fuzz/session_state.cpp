// SessionState JSON, as the session stores keep it. Properties: a record that reads is written
// back as JSON that reads to an equal record, and writing that one gives the same text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/action.hpp"
#include "support/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using ostrel::core::SessionState;
  const auto first = SessionState::from_json({reinterpret_cast<const char*>(data), size});
  if (!first) {
    OSTREL_FUZZ_CHECK(!first.error().display().empty(), "a refusal without a text");
    return 0;
  }
  const std::string written = first->to_json();
  const auto second = SessionState::from_json(written);
  OSTREL_FUZZ_CHECK(second.has_value(), "written record refused");
  OSTREL_FUZZ_CHECK(*second == *first, "written record reads back different");
  OSTREL_FUZZ_CHECK(second->to_json() == written, "writing not stable");
  return 0;
}
