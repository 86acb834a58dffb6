#include "redis/url.hpp"

#include <charconv>
#include <limits>

namespace ostrel::redis {
namespace {

using common::fail;
using common::Result;

RedisError bad(std::string message) { return RedisError::invalid_url(std::move(message)); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string, RedisError> percent_decode(std::string_view s, std::string_view what) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Two hex digits must follow each '%': "%4" at the end fails because i + 2 reaches the size,
    // while "%41" decodes to 4 * 16 + 1 = 65, 'A'.
    if (i + 2 >= s.size() || hex_value(s[i + 1]) < 0 || hex_value(s[i + 2]) < 0)
      return fail(bad("bad percent-encoding in the " + std::string(what)));
    out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
    i += 2;
  }
  return out;
}

// Redis numbers its databases from 0; the server decides how many exist.
Result<std::int64_t, RedisError> parse_db(std::string_view s) {
  std::int64_t db = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), db);
  // The whole text must be digits: "3x" stops early and fails the end check, "+1" is rejected by
  // from_chars, "-1" parses but is negative, and 2147483648 exceeds the 32-bit bound.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || db < 0 ||
      db > std::numeric_limits<std::int32_t>::max()) {
    return fail(bad("database must be a non-negative integer, got '" + std::string(s) + "'"));
  }
  return db;
}

// ':' is not allowed, so an IPv6 address is accepted only in brackets.
bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

Result<void, RedisError> read_query(std::string_view query, ConnectionInfo& info) {
  while (!query.empty()) {
    // Pairs are split on '&' and empty ones are skipped, so "db=1&&user=u" holds two pairs. A key
    // without '=' gets an empty value. A repeated key overwrites the earlier one, so "db=1&db=2"
    // selects 2.
    const std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    const std::string_view key = pair.substr(0, eq);
    const std::string_view raw = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    // Only the value is percent-decoded; keys are compared exactly as written.
    auto value = percent_decode(raw, "query");
    if (!value) return fail(std::move(value).error());
    if (key == "db") {
      auto db = parse_db(*value);
      if (!db) return fail(std::move(db).error());
      info.db = *db;
    } else if (key == "user") {
      info.username = std::move(*value);
    } else if (key == "pass" || key == "password") {
      info.password = std::move(*value);
    } else {
      return fail(bad("unknown URL parameter '" + std::string(key) + "'"));
    }
  }
  return {};
}

Result<ConnectionInfo, RedisError> parse_unix(std::string_view rest) {
  // rest follows "://": an empty authority, then the absolute path.
  if (rest.empty() || rest.front() != '/')
    return fail(bad("a unix socket URL needs an absolute path (unix:///path)"));
  const std::size_t q = rest.find('?');
  auto path = percent_decode(rest.substr(0, q), "path");
  if (!path) return fail(std::move(path).error());
  // The root alone is refused, as is a path whose decoded form contains a NUL byte (%00).
  if (*path == "/" || path->find('\0') != std::string::npos) return fail(bad("invalid unix socket path"));
  ConnectionInfo info;
  info.address = UnixAddress{std::move(*path)};
  if (q != std::string_view::npos) {
    if (auto r = read_query(rest.substr(q + 1), info); !r) return fail(std::move(r).error());
  }
  return info;
}

Result<ConnectionInfo, RedisError> parse_tcp(std::string_view rest) {
  ConnectionInfo info;
  if (rest.find('?') != std::string_view::npos)
    return fail(bad("query parameters are not supported for redis://"));
  const std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  // A '/' ends the authority, so an unencoded one in a password leaves the rest of the password
  // in the path, where the database message would quote it.
  if (path.find('@') != std::string_view::npos)
    return fail(bad("a '/' in the user name or password must be percent-encoded (%2F)"));
  // A trailing '/' leaves the path empty and db at 0; any other text after it must be the database
  // number.
  if (!path.empty()) {
    auto db = parse_db(path);
    if (!db) return fail(std::move(db).error());
    info.db = *db;
  }

  // The password may itself contain '@' when not encoded: the host starts after the last one.
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    const std::size_t colon = userinfo.find(':');
    auto user = percent_decode(userinfo.substr(0, colon), "user name");
    if (!user) return fail(std::move(user).error());
    if (!user->empty()) info.username = std::move(*user);
    if (colon != std::string_view::npos) {
      auto pass = percent_decode(userinfo.substr(colon + 1), "password");
      if (!pass) return fail(std::move(pass).error());
      info.password = std::move(*pass);
    }
  }

  TcpAddress addr;
  std::string_view port_text;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail(bad("unclosed '[' in the host"));
    const std::string_view v6 = authority.substr(1, close - 1);
    if (v6.empty()) return fail(bad("empty host"));
    for (char c : v6) {
      // Only hex digits, ':' and '.' pass this check; the address is not validated any further.
      if (hex_value(c) < 0 && c != ':' && c != '.')
        return fail(bad("invalid IPv6 host '" + std::string(v6) + "'"));
    }
    addr.host = std::string(v6);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail(bad("unexpected text after the IPv6 host"));
      port_text = after.substr(1);
      if (port_text.empty()) return fail(bad("empty port"));
    }
  } else {
    // Without brackets, the first ':' starts the port.
    const std::size_t colon = authority.find(':');
    const std::string_view host = authority.substr(0, colon);
    if (host.empty()) return fail(bad("missing host"));
    for (char c : host) {
      if (!is_host_char(c)) return fail(bad("invalid character in the host"));
    }
    addr.host = std::string(host);
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      if (port_text.empty()) return fail(bad("empty port"));
    }
  }
  // With no port text, the default 6379 is kept.
  if (!port_text.empty()) {
    std::uint32_t port = 0;
    // Parsed as 32-bit so that a value such as 70000 reaches the range check. Signs, spaces and
    // trailing text fail, and 0 is refused.
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port == 0 || port > 65535) {
      return fail(bad("invalid port '" + std::string(port_text) + "'"));
    }
    addr.port = static_cast<std::uint16_t>(port);
  }
  info.address = std::move(addr);
  return info;
}

}  // namespace

Result<ConnectionInfo, RedisError> parse_url(std::string_view url) {
  const std::size_t sep = url.find("://");
  // The text itself is not repeated in messages: it may hold a password.
  if (sep == std::string_view::npos)
    return fail(bad("not a URL (expected redis://, unix:// or redis+unix://)"));
  // Any '#' in the URL is refused, including one in a password, so a password containing '#' must
  // be percent-encoded as %23.
  if (url.find('#') != std::string_view::npos) return fail(bad("a fragment ('#') has no meaning here"));
  const std::string_view scheme = url.substr(0, sep);
  const std::string_view rest = url.substr(sep + 3);
  if (scheme == "redis") return parse_tcp(rest);
  if (scheme == "unix" || scheme == "redis+unix") return parse_unix(rest);
  if (scheme == "rediss") return fail(bad("TLS (rediss://) is not supported; use redis://"));
  return fail(bad("unsupported scheme '" + std::string(scheme) + "'"));
}

}  // namespace ostrel::redis
