#pragma once
// Splits a fuzz input into the fields of a call that takes several values: one field a line,
// the last field taking the rest of the input. Seeds stay readable and editable as text.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ostrel::fuzz {

class Fields {
 public:
  explicit Fields(std::string_view input) : rest_(input) {}

  // The next line, without its newline; the whole rest when it has none.
  std::string_view line() {
    const std::size_t end = rest_.find('\n');
    const std::string_view out = rest_.substr(0, end);
    rest_ = end == std::string_view::npos ? std::string_view{} : rest_.substr(end + 1);
    return out;
  }
  // The next line as a decimal integer; empty when it is not one (so the input is uninteresting).
  std::optional<std::int64_t> i64() {
    const std::string_view text = line();
    std::int64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return v;
  }
  bool done() const { return rest_.empty(); }
  std::string_view rest() {
    const std::string_view out = rest_;
    rest_ = {};
    return out;
  }

 private:
  std::string_view rest_;
};

}  // namespace ostrel::fuzz
