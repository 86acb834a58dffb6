#pragma once
// The managed connection every Redis backend shares: one socket per handle, on which any number
// of concurrent commands are pipelined (written as they come, replies matched in order). When the
// connection fails, the commands waiting on it fail with the error and the next command connects
// again, so a store built on it never has to be rebuilt. The connect timeout bounds each
// connection attempt (connect and handshake) and each call as a whole, from the moment it is made
// to its last reply, connecting included: when the oldest call waiting on a connection has waited
// that long, whether the server is silent or answers too slowly, the connection is dropped and
// the calls waiting on it fail ("redis did not answer within {n}s").
#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "redis/redis_error.hpp"
#include "redis/reply.hpp"
#include "redis/url.hpp"
#include "runtime/task.hpp"

namespace ostrel::runtime {
class Runtime;
}

namespace ostrel::redis {

inline constexpr std::chrono::seconds CONNECT_TIMEOUT{5};

namespace detail {
class ConnectionCore;
struct ConnectionOwner;
}  // namespace detail

// A handle to one managed connection; copies share it. The connection closes when the last copy
// is gone (commands still waiting then fail).
class Connection {
 public:
  using Replies = common::Result<std::vector<Reply>, RedisError>;

  // Connects (connect, handshake and a PING, within `timeout`) and returns the handle, or the
  // error: "redis connect timed out after {n}s" when the timeout is reached.
  static runtime::Task<common::Result<Connection, RedisError>> open(
      runtime::Runtime& rt, ConnectionInfo info, std::chrono::seconds timeout = CONNECT_TIMEOUT);

  // One command; an error reply is a value here (Reply::Type::Error), not a failure. Arguments
  // are copied before this returns. GCC 12 rejects the braced list inside a co_await expression
  // ("array used as initializer"): create the task first, then co_await it.
  runtime::Task<common::Result<Reply, RedisError>> command(
      std::initializer_list<std::string_view> args) const;
  // Sends already formatted commands (append_command) in one write and completes with their
  // `count` replies, in order.
  runtime::Task<Replies> pipeline(std::string bytes, std::size_t count) const;
  // MULTI, the commands, EXEC, in one round trip. Completes with EXEC's replies; an error reply
  // to any command (queued or executed) fails the whole with ErrorReply.
  runtime::Task<Replies> transaction(std::span<const std::vector<std::string_view>> commands) const;

 private:
  explicit Connection(std::shared_ptr<detail::ConnectionOwner> owner) : owner_(std::move(owner)) {}
  std::shared_ptr<detail::ConnectionOwner> owner_;
};

// The text of a connect timeout: "redis connect timed out after {n}s".
std::string connect_timeout_text(std::chrono::seconds timeout);

}  // namespace ostrel::redis
