/*
 * Tests saturating_add on uint64, which stops at the maximum, and saturating_sub, which takes an
 * unsigned amount from an int64. The subtraction is exact whenever the result fits and clamps to
 * the int64 minimum otherwise.
 */
#include "common/saturating.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace ostrel::common {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::uint64_t kTwoTo63 = std::uint64_t{1} << 63;

TEST(Saturating, AddStopsAtTheLargestValue) {
  EXPECT_EQ(saturating_add(2, 3), 5u);
  EXPECT_EQ(saturating_add(kU64Max - 1, 1), kU64Max);
  EXPECT_EQ(saturating_add(kU64Max - 1, 2), kU64Max);
  EXPECT_EQ(saturating_add(kU64Max, kU64Max), kU64Max);
}

TEST(Saturating, SubtractIsExactWheneverTheDifferenceFits) {
  struct Case {
    std::int64_t a;
    std::uint64_t b;
    std::int64_t expected;
  };
  // Worked values: kMax - 2^63 = (2^63 - 1) - 2^63 = -1, which fits. kMax - kU64Max = (2^63 - 1) -
  // (2^64 - 1) = -2^63, which is exactly kMin.
  const Case cases[] = {
      {1000, 60, 940},
      {-5, 10, -15},
      {kMin + 10, 10, kMin},
      {kMin + 10, 11, kMin},  // below the range
      {kMin, kU64Max, kMin},
      {kMax, kU64Max, kMin},  // exactly the smallest value
      {kMax, kTwoTo63, -1},   // a subtrahend above the signed range, with a difference that fits
      {0, kTwoTo63, kMin},
      {1, kTwoTo63 + 2, kMin},
  };
  for (const Case& c : cases) EXPECT_EQ(saturating_sub(c.a, c.b), c.expected) << c.a << " - " << c.b;
}

}  // namespace
}  // namespace ostrel::common
