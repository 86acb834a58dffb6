// RFC 3339 instants. An accepted text is a valid instant (nanoseconds below one second) that
// formats to UTC text, which reads back to the same instant and formats the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/time.hpp"
#include "support/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel::common;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = parse_rfc3339(text);
  if (!parsed) {
    OSTREL_FUZZ_CHECK(!parsed.error().display().empty(), "a refusal without a text");
    return 0;
  }
  OSTREL_FUZZ_CHECK(parsed->nanos < 1'000'000'000u, "nanoseconds past one second");
  OSTREL_FUZZ_CHECK(Instant::in_range(parsed->seconds), "accepted an instant outside the calendar range");
  const std::string printed = format_rfc3339(*parsed);
  const auto again = parse_rfc3339(printed);
  OSTREL_FUZZ_CHECK(again.has_value(), "formatted instant refused");
  OSTREL_FUZZ_CHECK(*again == *parsed, "formatted instant reads back different");
  OSTREL_FUZZ_CHECK(format_rfc3339(*again) == printed, "format not stable");
  return 0;
}
