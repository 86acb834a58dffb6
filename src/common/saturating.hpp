#pragma once
// Arithmetic that stops at the end of its range instead of wrapping: for sizes and counts that
// only ever need "at least this much", and for time bounds that may reach past the 64-bit range.
#include <cstdint>
#include <limits>

namespace ostrel::common {

// a + b, or the largest value when the sum does not fit.
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

// a - b, or the smallest value when the difference lies below the range.
constexpr std::int64_t saturating_sub(std::int64_t a, std::uint64_t b) noexcept {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // How far a lies above the smallest value: a + 2^63, which always fits the unsigned range.
  const std::uint64_t above_min = static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(kMin);
  if (b > above_min) return kMin;
  // The difference fits, so the modular one is exact.
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - b);
}

}  // namespace ostrel::common
