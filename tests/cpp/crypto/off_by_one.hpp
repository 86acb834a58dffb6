#pragma once
#include <cstdint>
#include <vector>

namespace ostrel::testing {

// The bytes one shorter (delta -1), unchanged (0) or one zero byte longer (+1), for the n-1 / n /
// n+1 tests of fixed-length inputs. Without `resize(size() + delta)`, whose length wraps for an
// empty vector: GCC's optimiser follows that path and reports a memset of 2^64-1 bytes.
inline std::vector<std::uint8_t> off_by_one(std::vector<std::uint8_t> bytes, int delta) {
  if (delta < 0) bytes.pop_back();
  if (delta > 0) bytes.push_back(0);
  return bytes;
}

}  // namespace ostrel::testing
