/*
 * Tests three text forms of numbers. append_decimal appends integers of any width.
 * plain_number_text writes the shortest digits that read back exactly, without an exponent.
 * fixed_number_text writes a fixed count of decimals. Both double forms write NaN of either sign
 * as "NaN" and the infinities as "inf" and "-inf".
 */
#include "common/number_text.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace ostrel::common {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Each call appends to what is already there. The int64 minimum is written whole, and the uint8
// 255 is written as a number, not a character.
TEST(NumberText, DecimalIntegersAreAppendedWhole) {
  std::string out = "n=";
  append_decimal(out, std::numeric_limits<std::int64_t>::min());
  out += ',';
  append_decimal(out, std::numeric_limits<std::uint64_t>::max());
  out += ',';
  append_decimal(out, 0);
  out += ',';
  append_decimal(out, static_cast<std::uint8_t>(255));
  EXPECT_EQ(out, "n=-9223372036854775808,18446744073709551615,0,255");
}

// -0.0 keeps its sign. The literal 9007199254740993.0 is already 2^53 = 9007199254740992 as a
// double, so that is what is printed.
TEST(NumberText, PlainTextIsShortestPositional) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {1000.0, "1000"},
      {100.0, "100"},
      {2.5, "2.5"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {-3.25, "-3.25"},
      {0.0, "0"},
      {-0.0, "-0"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {123456789.125, "123456789.125"},
      // Beyond 2^53 only the shortest digits are written, padded with zeros, not the exact value.
      {1.2345678901234566e25, "12345678901234566000000000"},
      {9007199254740993.0, "9007199254740992"},
      {kNaN, "NaN"},
      {-kNaN, "NaN"},
      {kInf, "inf"},
      {-kInf, "-inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plain_number_text(c.value), c.text) << c.text;
  }
}

TEST(NumberText, PlainTextRoundTripsWithoutExponent) {
  std::mt19937_64 rng(20240611);
  std::vector<double> values = {std::numeric_limits<double>::max(), std::numeric_limits<double>::min(),
                                std::numeric_limits<double>::denorm_min(), -1e300, 5e-324};
  std::uniform_real_distribution<double> mantissa(-10.0, 10.0);
  std::uniform_int_distribution<int> exponent(-320, 305);
  // Mantissas in (-10, 10) scaled by 10^-320 to 10^305 range from subnormals to near the maximum.
  for (int i = 0; i < 2000; ++i) values.push_back(mantissa(rng) * std::pow(10.0, exponent(rng)));
  for (double v : values) {
    const std::string text = plain_number_text(v);
    ASSERT_EQ(text.find_first_of("eE"), std::string::npos) << text;
    double back = 0;
    // from_chars must consume the whole text and give back an equal double.
    const auto res = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(res.ec, std::errc()) << text;
    ASSERT_EQ(res.ptr, text.data() + text.size()) << text;
    EXPECT_EQ(back, v) << text;
    // Integral values carry no decimal point.
    if (std::trunc(v) == v) {
      EXPECT_EQ(text.find('.'), std::string::npos) << text;
    }
  }
  // The largest double is about 1.8e308, so it needs 309 integer digits with no point.
  EXPECT_EQ(plain_number_text(std::numeric_limits<double>::max()).size(), 309u);
}

TEST(NumberText, FixedTextHasExactlyTheRequestedDecimals) {
  EXPECT_EQ(fixed_number_text(100.0, 1), "100.0");
  EXPECT_EQ(fixed_number_text(111.19492664455873, 1), "111.2");
  // Rounded on the binary value: 0.35 is just below the half, 99.95 just above.
  EXPECT_EQ(fixed_number_text(0.35, 1), "0.3");
  EXPECT_EQ(fixed_number_text(99.95, 1), "100.0");
  // 0.25 is an exact binary tie and rounds to the even digit, 0.2.
  EXPECT_EQ(fixed_number_text(0.25, 1), "0.2");
  EXPECT_EQ(fixed_number_text(1e21, 1), "1000000000000000000000.0");
  EXPECT_EQ(fixed_number_text(kNaN, 1), "NaN");
  EXPECT_EQ(fixed_number_text(-kInf, 1), "-inf");
}

}  // namespace
}  // namespace ostrel::common
