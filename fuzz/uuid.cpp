// UUID text in every accepted form. Properties: the worded and the silent parser agree; an
// accepted text prints in the hyphenated lowercase form, which reads back to the same UUID.
#include "common/uuid.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "support/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using ostrel::common::Uuid;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = Uuid::parse(text);
  const auto silent = Uuid::try_parse(text);
  OSTREL_FUZZ_CHECK(parsed.has_value() == silent.has_value(), "parse and try_parse disagree on acceptance");
  if (!parsed) {
    OSTREL_FUZZ_CHECK(!parsed.error().display().empty(), "a refusal without a text");
    return 0;
  }
  OSTREL_FUZZ_CHECK(*parsed == *silent, "parse and try_parse read different UUIDs");
  const std::string printed = parsed->to_string();
  OSTREL_FUZZ_CHECK(printed.size() == 36, "hyphenated form not 36 characters");
  char direct[36];
  parsed->write_hyphenated(direct);
  OSTREL_FUZZ_CHECK(std::string_view(direct, 36) == printed, "write_hyphenated differs from to_string");
  for (std::size_t i = 0; i < printed.size(); ++i) {
    const char c = printed[i];
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    OSTREL_FUZZ_CHECK(hyphen_place ? c == '-' : ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')),
                      "hyphenated form not lowercase 8-4-4-4-12");
  }
  const auto again = Uuid::parse(printed);
  OSTREL_FUZZ_CHECK(again && *again == *parsed, "printed UUID does not read back");
  return 0;
}
