// IP address text. The parser takes only the standard forms, the same set the C library's
// inet_pton takes, so that is the oracle for acceptance and for the address read. An accepted
// address prints in its canonical form, which reads back to the same address and prints the same.
#include "common/ip.hpp"

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "support/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using ostrel::common::IpAddr;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = IpAddr::parse(text);

  // inet_pton reads a C string: text with a NUL inside has no counterpart there.
  if (text.find('\0') == std::string_view::npos) {
    const std::string c_text(text);
    unsigned char v4[4];
    unsigned char v6[16];
    const bool as_v4 = inet_pton(AF_INET, c_text.c_str(), v4) == 1;
    const bool as_v6 = !as_v4 && inet_pton(AF_INET6, c_text.c_str(), v6) == 1;
    OSTREL_FUZZ_CHECK(parsed.has_value() == (as_v4 || as_v6), "acceptance differs from inet_pton");
    if (as_v4) {
      OSTREL_FUZZ_CHECK(parsed->family == IpAddr::Family::V4 && std::memcmp(parsed->bytes.data(), v4, 4) == 0,
                        "IPv4 address differs from inet_pton");
    }
    if (as_v6) {
      OSTREL_FUZZ_CHECK(
          parsed->family == IpAddr::Family::V6 && std::memcmp(parsed->bytes.data(), v6, 16) == 0,
          "IPv6 address differs from inet_pton");
    }
  }
  if (!parsed) return 0;

  const std::string printed = parsed->to_string();
  const auto again = IpAddr::parse(printed);
  OSTREL_FUZZ_CHECK(again && *again == *parsed, "printed address does not read back");
  OSTREL_FUZZ_CHECK(again->to_string() == printed, "canonical form not stable");
  return 0;
}
