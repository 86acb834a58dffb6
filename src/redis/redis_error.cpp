/*
 * Turns a RedisError into text by putting a prefix for its kind before the message; Timeout has no
 * prefix because its message is already the whole text.
 */
#include "redis/redis_error.hpp"

namespace ostrel::redis {

std::string RedisError::display() const {
  switch (kind) {
    case Kind::InvalidUrl:
      return "invalid redis URL: " + message;
    case Kind::Io:
      return "redis I/O error: " + message;
    case Kind::Timeout:
      return message;
    case Kind::Protocol:
      return "redis protocol error: " + message;
    case Kind::ErrorReply:
      return "redis error reply: " + message;
    case Kind::UnexpectedReply:
      return "unexpected redis reply: " + message;
    case Kind::Closed:
      return "redis connection closed: " + message;
  }
  // Reached only for a kind outside the enumerators, which gets its bare message.
  return message;
}

}  // namespace ostrel::redis
