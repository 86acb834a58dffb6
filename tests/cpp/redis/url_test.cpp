#include "redis/url.hpp"

#include <gtest/gtest.h>

namespace ostrel::redis {
namespace {

TEST(RedisUrl, ReadsEveryAcceptedForm) {
  struct Case {
    const char* url;
    ConnectionInfo want;
  };
  // Defaults are port 6379, database 0, and no user or password. Percent-escapes are decoded, so
  // %40 gives '@' and %20 a space. When there are two '@', the last one ends the userinfo, so
  // "a:p@ss@h" has the password "p@ss". IPv6 hosts lose their brackets, and unix socket URLs take
  // db, user, and pass or password as query parameters.
  const Case cases[] = {
      {"redis://localhost", {TcpAddress{"localhost", 6379}, 0, {}, {}}},
      {"redis://127.0.0.1:7000", {TcpAddress{"127.0.0.1", 7000}, 0, {}, {}}},
      {"redis://127.0.0.1:7000/", {TcpAddress{"127.0.0.1", 7000}, 0, {}, {}}},
      {"redis://h/3", {TcpAddress{"h", 6379}, 3, {}, {}}},
      {"redis://:secret@h:1/2", {TcpAddress{"h", 1}, 2, {}, "secret"}},
      {"redis://alice:s3cr%40t@h", {TcpAddress{"h", 6379}, 0, "alice", "s3cr@t"}},
      {"redis://alice@h", {TcpAddress{"h", 6379}, 0, "alice", {}}},
      {"redis://a:p@ss@h", {TcpAddress{"h", 6379}, 0, "a", "p@ss"}},
      {"redis://[::1]:6380/1", {TcpAddress{"::1", 6380}, 1, {}, {}}},
      {"redis://[::1]", {TcpAddress{"::1", 6379}, 0, {}, {}}},
      {"unix:///tmp/redis.sock", {UnixAddress{"/tmp/redis.sock"}, 0, {}, {}}},
      {"redis+unix:///tmp/r%20s.sock?db=4&pass=pw&user=u", {UnixAddress{"/tmp/r s.sock"}, 4, "u", "pw"}},
      {"unix:///tmp/r.sock?password=pw", {UnixAddress{"/tmp/r.sock"}, 0, {}, "pw"}},
  };
  for (const Case& c : cases) {
    auto info = parse_url(c.url);
    ASSERT_TRUE(info.has_value()) << c.url << ": " << info.error().display();
    // ConnectionInfo is compared whole, so any wrong field fails the case.
    EXPECT_EQ(*info, c.want) << c.url;
  }
}

TEST(RedisUrl, RefusesWhatItCannotUseExactly) {
  struct Case {
    const char* url;
    const char* message;
  };
  const Case cases[] = {
      {"", "invalid redis URL: not a URL (expected redis://, unix:// or redis+unix://)"},
      {"not a url", "invalid redis URL: not a URL (expected redis://, unix:// or redis+unix://)"},
      {"localhost:6379", "invalid redis URL: not a URL (expected redis://, unix:// or redis+unix://)"},
      {"rediss://h:6380", "invalid redis URL: TLS (rediss://) is not supported; use redis://"},
      {"http://h", "invalid redis URL: unsupported scheme 'http'"},
      {"REDIS://h", "invalid redis URL: unsupported scheme 'REDIS'"},
      {"redis://", "invalid redis URL: missing host"},
      {"redis://:6379", "invalid redis URL: missing host"},
      {"redis://h:", "invalid redis URL: empty port"},
      {"redis://h:0", "invalid redis URL: invalid port '0'"},
      {"redis://h:65536", "invalid redis URL: invalid port '65536'"},
      {"redis://h:12ab", "invalid redis URL: invalid port '12ab'"},
      {"redis://h:-1", "invalid redis URL: invalid port '-1'"},
      {"redis://h/x", "invalid redis URL: database must be a non-negative integer, got 'x'"},
      {"redis://h/-1", "invalid redis URL: database must be a non-negative integer, got '-1'"},
      {"redis://h/1/2", "invalid redis URL: database must be a non-negative integer, got '1/2'"},
      {"redis://h/99999999999",
       "invalid redis URL: database must be a non-negative integer, got '99999999999'"},
      {"redis://h?db=1", "invalid redis URL: query parameters are not supported for redis://"},
      {"redis://h#f", "invalid redis URL: a fragment ('#') has no meaning here"},
      {"redis://h st", "invalid redis URL: invalid character in the host"},
      {"redis://[::1", "invalid redis URL: unclosed '[' in the host"},
      {"redis://[]:1", "invalid redis URL: empty host"},
      {"redis://[::1]x", "invalid redis URL: unexpected text after the IPv6 host"},
      {"redis://[zz]", "invalid redis URL: invalid IPv6 host 'zz'"},
      {"redis://u:%zz@h", "invalid redis URL: bad percent-encoding in the password"},
      {"redis://%4@h", "invalid redis URL: bad percent-encoding in the user name"},
      {"unix://relative", "invalid redis URL: a unix socket URL needs an absolute path (unix:///path)"},
      {"unix:///", "invalid redis URL: invalid unix socket path"},
      {"unix:///a%00b", "invalid redis URL: invalid unix socket path"},
      {"unix:///s?db=x", "invalid redis URL: database must be a non-negative integer, got 'x'"},
      {"unix:///s?timeout=1", "invalid redis URL: unknown URL parameter 'timeout'"},
  };
  for (const Case& c : cases) {
    auto info = parse_url(c.url);
    ASSERT_FALSE(info.has_value()) << c.url;
    // Messages are compared whole, so the wording is fixed.
    EXPECT_EQ(info.error().display(), c.message) << c.url;
  }
}

TEST(RedisUrl, MessagesNeverRepeatAPassword) {
  // A bare string, a bad port, a bad database, and passwords holding a '/' that ends the host part
  // early all fail to parse, and none of their messages may contain the password.
  for (const char* url :
       {"secret-password", "redis://u:secret-password@h:bad", "redis://u:secret-password@h/x",
        "redis://u:pass/secret-password@h/0", "redis://u:pa/ss/secret-password@h"}) {
    auto info = parse_url(url);
    ASSERT_FALSE(info.has_value()) << url;
    EXPECT_EQ(info.error().display().find("secret-password"), std::string::npos) << info.error().display();
  }
}

}  // namespace
}  // namespace ostrel::redis
