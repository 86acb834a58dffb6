#pragma once
// Where and how to reach a Redis server, read from a URL:
//
//   redis://[[user][:password]@]host[:port][/db]      TCP; host may be [IPv6]; port 6379, db 0
//   unix:///path/to/socket[?db=N&user=U&pass=P]       a Unix-domain socket
//   redis+unix:///path/to/socket[?db=N&user=U&pass=P]
//
// User, password, path and query values are percent-decoded. TLS (rediss://) is refused: this
// client has no TLS. Anything else that cannot be used exactly as written is refused rather than
// guessed at, so a mistyped URL never connects somewhere unintended.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.hpp"
#include "redis/redis_error.hpp"

namespace ostrel::redis {

struct TcpAddress {
  std::string host;  // a name or an address; IPv6 without its brackets
  std::uint16_t port = 6379;
  friend bool operator==(const TcpAddress&, const TcpAddress&) = default;
};

struct UnixAddress {
  std::string path;
  friend bool operator==(const UnixAddress&, const UnixAddress&) = default;
};

struct ConnectionInfo {
  std::variant<TcpAddress, UnixAddress> address;
  std::int64_t db = 0;
  std::optional<std::string> username;
  std::optional<std::string> password;
  friend bool operator==(const ConnectionInfo&, const ConnectionInfo&) = default;
};

// Reads a URL; fails with an InvalidUrl error naming what is wrong. Accepts any bytes.
common::Result<ConnectionInfo, RedisError> parse_url(std::string_view url);

}  // namespace ostrel::redis
