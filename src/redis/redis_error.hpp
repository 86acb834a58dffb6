#pragma once
#include <string>

namespace ostrel::redis {

// A failure of the Redis client: a URL it cannot use, a connection that failed or timed out, a
// server that answered with an error or with something the command does not produce.
struct RedisError {
  enum class Kind { InvalidUrl, Io, Timeout, Protocol, ErrorReply, UnexpectedReply, Closed };
  Kind kind;
  std::string message;

  static RedisError invalid_url(std::string m) { return {Kind::InvalidUrl, std::move(m)}; }
  static RedisError io(std::string m) { return {Kind::Io, std::move(m)}; }
  static RedisError timeout(std::string m) { return {Kind::Timeout, std::move(m)}; }
  static RedisError protocol(std::string m) { return {Kind::Protocol, std::move(m)}; }
  static RedisError error_reply(std::string m) { return {Kind::ErrorReply, std::move(m)}; }
  static RedisError unexpected_reply(std::string m) { return {Kind::UnexpectedReply, std::move(m)}; }
  static RedisError closed(std::string m) { return {Kind::Closed, std::move(m)}; }

  // "invalid redis URL: {}", "redis I/O error: {}", the timeout's own text ("redis connect timed
  // out after 5s"), "redis protocol error: {}", "redis error reply: {}", "unexpected redis reply:
  // {}", "redis connection closed: {}"
  std::string display() const;
};

}  // namespace ostrel::redis
