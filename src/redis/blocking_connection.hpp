#pragma once
// A connection driven by the calling thread alone, with plain blocking sockets: for the few calls
// made where waiting on the runtime is not allowed (a runtime worker, which may be the very thread
// the runtime needs to finish the wait). Calls are serialised on one socket, connected on first
// use and again after any failure. The connect timeout bounds each call as a whole (connecting,
// sending and the reply), so a call never holds its thread longer than that.
#include <chrono>
#include <mutex>
#include <string_view>

#include "common/error.hpp"
#include "redis/connection.hpp"
#include "redis/redis_error.hpp"
#include "redis/reply.hpp"
#include "redis/url.hpp"

namespace ostrel::redis {

class BlockingConnection {
 public:
  explicit BlockingConnection(ConnectionInfo info, std::chrono::seconds timeout = CONNECT_TIMEOUT)
      : info_(std::move(info)), timeout_(timeout) {}
  ~BlockingConnection();
  BlockingConnection(const BlockingConnection&) = delete;
  BlockingConnection& operator=(const BlockingConnection&) = delete;

  // Sends one formatted command and returns its reply (an error reply is a value).
  common::Result<Reply, RedisError> call(std::string_view command);

 private:
  using Deadline = std::chrono::steady_clock::time_point;
  common::Result<void, RedisError> connect_locked(Deadline deadline);
  common::Result<void, RedisError> send_locked(std::string_view bytes, Deadline deadline);
  common::Result<Reply, RedisError> receive_locked(Deadline deadline);
  void close_locked() noexcept;

  const ConnectionInfo info_;
  const std::chrono::seconds timeout_;
  std::mutex mu_;
  int fd_ = -1;
  std::optional<ReplyReader> reader_;
};

}  // namespace ostrel::redis
