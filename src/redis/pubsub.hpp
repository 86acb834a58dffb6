#pragma once
// A dedicated publish/subscribe connection: once subscribed, a connection only carries messages,
// so it is read by its one consumer rather than shared.
#include <array>
#include <memory>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "redis/redis_error.hpp"
#include "redis/reply.hpp"
#include "redis/stream.hpp"
#include "redis/url.hpp"
#include "runtime/task.hpp"

namespace ostrel::redis {

class Subscription {
 public:
  // Connects (no time limit of its own) and subscribes to `channel`, waiting for the server's
  // confirmation. `info` must outlive the task.
  static runtime::Task<common::Result<Subscription, RedisError>> open(runtime::Runtime& rt,
                                                                      const ConnectionInfo& info,
                                                                      std::string channel);

  // The payload of the next message on the channel, as sent (any bytes); nothing once the server
  // closed the connection. The subscription must outlive the task.
  runtime::Task<common::Result<std::optional<std::string>, RedisError>> next();

 private:
  explicit Subscription(Socket socket)
      : socket_(std::move(socket)), buf_(std::make_unique<std::array<char, 16384>>()) {}

  // A reply from the stream: one already buffered, or read. Nothing at the end of the stream.
  runtime::Task<common::Result<std::optional<Reply>, RedisError>> read_reply();

  Socket socket_;
  ReplyReader reader_;
  std::unique_ptr<std::array<char, 16384>> buf_;
};

}  // namespace ostrel::redis
