#pragma once
#include <string_view>

namespace ostrel::core {

// Action and resource patterns. "p.*" and "p*" match every name that begins with p (so
// "payments.*" also matches "paymentsx": the dot is not a separator); "*" matches everything;
// any other pattern must equal the name. Case-sensitive, byte for byte.
constexpr bool pattern_matches(std::string_view pattern, std::string_view name) noexcept {
  if (pattern.ends_with(".*")) return name.starts_with(pattern.substr(0, pattern.size() - 2));
  if (pattern.ends_with('*')) return name.starts_with(pattern.substr(0, pattern.size() - 1));
  return name == pattern;
}

}  // namespace ostrel::core
