#pragma once
// toml++ builds the tables named by a dotted key or a table header by recursion, one level per
// component, and frees a tree the same way: a long enough key exhausts the stack of whatever
// thread reads it. A TOML document's nesting is therefore measured first, by a scan that does
// not recurse, and a document nesting deeper than the JSON reader's limit is refused before
// toml++ sees it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ostrel::core {

struct TomlNestingExcess {
  std::size_t line;    // 1-based
  std::size_t column;  // 1-based, in code points
};

// The place where the document first nests deeper than `limit` levels, counting each key
// component, each array and each inline table (a table header's components count twice: any of
// them may name an array of tables, whose element is one level more). Over-counting only ever
// refuses a document that is within a few levels of the limit; strings and comments are read
// over, so the dots and brackets inside them count for nothing. Malformed text is scanned on a
// line at a time: toml++ refuses it anyway, and nothing after it can go unmeasured.
std::optional<TomlNestingExcess> find_toml_nesting_excess(std::string_view text, std::uint32_t limit);

}  // namespace ostrel::core
