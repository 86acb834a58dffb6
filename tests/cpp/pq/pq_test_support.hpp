#pragma once
// Shared by the pq tests: one generated keypair per test program (generation is the slow part),
// byte helpers and the text of a Result's error.
#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pq/ostrel_key_pair.hpp"

namespace ostrel::testing {

inline const pq::OstrelKeyPair& shared_keypair() {
  static const pq::OstrelKeyPair kp = [] {
    auto r = pq::OstrelKeyPair::generate();
    if (!r) throw std::runtime_error(r.error().display());
    return std::move(*r);
  }();
  return kp;
}

inline const pq::OstrelKeyPair& other_keypair() {
  static const pq::OstrelKeyPair kp = [] {
    auto r = pq::OstrelKeyPair::generate();
    if (!r) throw std::runtime_error(r.error().display());
    return std::move(*r);
  }();
  return kp;
}

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string as_text(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// The display text of a failed result ("<success>" when it succeeded, so a comparison fails).
template <class R>
std::string error_text(const R& r) {
  return r ? std::string("<success>") : r.error().display();
}

}  // namespace ostrel::testing
