// Redis connection URLs. Properties: a URL that reads names a usable address (a non-empty host of
// plain characters or an IPv6 literal, a port from 1; an absolute socket path without NUL), a
// database from 0 to 2^31-1; written back as a URL (every byte outside the unreserved set
// percent-encoded) it reads to the same connection; a refusal has a text.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <variant>

#include "redis/url.hpp"
#include "support/check.hpp"

namespace {

using ostrel::redis::ConnectionInfo;
using ostrel::redis::TcpAddress;
using ostrel::redis::UnixAddress;

bool unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string encoded(std::string_view s, bool keep_slash = false) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    if (unreserved(c) || (keep_slash && c == '/')) {
      out += c;
    } else {
      const auto u = static_cast<unsigned char>(c);
      out += '%';
      out += hex[u >> 4];
      out += hex[u & 15];
    }
  }
  return out;
}

std::string url_of(const ConnectionInfo& info) {
  if (const auto* tcp = std::get_if<TcpAddress>(&info.address)) {
    std::string url = "redis://";
    if (info.username || info.password) {
      if (info.username) url += encoded(*info.username);
      if (info.password) url += ":" + encoded(*info.password);
      url += "@";
    }
    url += tcp->host.find(':') != std::string::npos ? "[" + tcp->host + "]" : tcp->host;
    url += ":" + std::to_string(tcp->port) + "/" + std::to_string(info.db);
    return url;
  }
  std::string url = "unix://" + encoded(std::get<UnixAddress>(info.address).path, true);
  url += "?db=" + std::to_string(info.db);
  if (info.username) url += "&user=" + encoded(*info.username);
  if (info.password) url += "&pass=" + encoded(*info.password);
  return url;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view url(reinterpret_cast<const char*>(data), size);
  const auto info = ostrel::redis::parse_url(url);
  if (!info) {
    OSTREL_FUZZ_CHECK(!info.error().display().empty(), "a refusal without a text");
    return 0;
  }
  OSTREL_FUZZ_CHECK(info->db >= 0 && info->db <= std::numeric_limits<std::int32_t>::max(),
                    "a database outside 0 to 2^31-1");
  if (const auto* tcp = std::get_if<TcpAddress>(&info->address)) {
    OSTREL_FUZZ_CHECK(!tcp->host.empty() && tcp->port != 0, "a TCP address without host or port");
    OSTREL_FUZZ_CHECK(url.find(tcp->host) != std::string_view::npos, "a host that is not in the URL");
  } else {
    const auto& path = std::get<UnixAddress>(info->address).path;
    OSTREL_FUZZ_CHECK(path.size() > 1 && path.front() == '/' && path.find('\0') == std::string::npos,
                      "an unusable socket path");
  }
  const std::string written = url_of(*info);
  const auto again = ostrel::redis::parse_url(written);
  OSTREL_FUZZ_CHECK(again.has_value(), "written URL refused");
  OSTREL_FUZZ_CHECK(*again == *info, "written URL reads back different");
  return 0;
}
