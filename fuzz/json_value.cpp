// Any JSON text into the data model, the layer under every record reader and the form action
// parameters take. Properties: a value that reads is written as JSON that reads to an equal
// value, and writing that one gives the same text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json/reader.hpp"
#include "common/json/writer.hpp"
#include "support/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace json = ostrel::common::json;
  const auto first = json::read_value({reinterpret_cast<const char*>(data), size});
  if (!first) {
    OSTREL_FUZZ_CHECK(!first.error().display().empty(), "a refusal without a text");
    return 0;
  }
  const std::string written = json::to_json(*first);
  const auto second = json::read_value(written);
  OSTREL_FUZZ_CHECK(second.has_value(), "written value refused");
  OSTREL_FUZZ_CHECK(*second == *first, "written value reads back different");
  OSTREL_FUZZ_CHECK(json::to_json(*second) == written, "writing not stable");
  return 0;
}
