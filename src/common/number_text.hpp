#pragma once
// Number texts for messages. The texts of floats are those of the human-readable limits and
// reasons of the behavioural checks; hosts match them, so their shape is fixed: never an
// exponent, and NaN / inf / -inf for the non-finite values.
#include <charconv>
#include <concepts>
#include <string>

namespace ostrel::common {

// Appends the decimal digits of an integer (with a leading '-' when negative).
template <std::integral Int>
void append_decimal(std::string& out, Int v) {
  char buf[24];  // 20 digits of the largest 64-bit value and a sign
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  // By length, not by iterators: the iterator form goes through replace(), which GCC 12 at -O3
  // reports as a possibly overlapping copy (-Wrestrict) wherever it is inlined.
  out.append(buf, static_cast<std::size_t>(res.ptr - buf));
}

// Shortest decimal that reads back to the same double, in positional notation, without a
// decimal point when the value is integral: 1000.0 -> "1000", 0.5 -> "0.5",
// 1e21 -> "1000000000000000000000", 1e-7 -> "0.0000001".
std::string plain_number_text(double value);

// Positional notation with exactly `decimals` digits after the point, rounded half to even on
// the exact binary value: (2.25, 1) -> "2.2", (100.0, 1) -> "100.0".
std::string fixed_number_text(double value, int decimals);

}  // namespace ostrel::common
