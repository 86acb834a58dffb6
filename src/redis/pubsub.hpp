#pragma once
// A dedicated publish/subscribe connection: once subscribed, a connection only carries messages,
// so it is read by its one consumer rather than shared.
//
// Nothing on a subscribed connection says that it still works: behind a peer that vanished
// without a reset (a host gone, a proxy that stopped), reads just never complete. So the
// subscription checks: after a quiet period it sends the server a PING, and anything that arrives
// within the bound answers it; silence fails the read.
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "redis/connection.hpp"
#include "redis/redis_error.hpp"
#include "redis/reply.hpp"
#include "redis/stream.hpp"
#include "redis/url.hpp"
#include "runtime/task.hpp"

namespace ostrel::redis {

// How a subscription makes sure its connection is alive.
struct Liveness {
  std::chrono::milliseconds quiet;       // nothing received this long: PING the server
  std::chrono::milliseconds reply_wait;  // after which something must arrive this soon
};

class Subscription {
 public:
  // Connects and subscribes to `channel`, waiting for the server's confirmation, all within
  // `timeout` ("redis connect timed out after {n}s"). `info` must outlive the task.
  static runtime::Task<common::Result<Subscription, RedisError>> open(runtime::Runtime& rt,
                                                                      const ConnectionInfo& info,
                                                                      std::string channel,
                                                                      std::chrono::seconds timeout,
                                                                      Liveness liveness);

  // The payload of the next message on the channel, as sent (any bytes); nothing once the server
  // closed the connection. A PING left unanswered fails it ("redis did not answer a PING within
  // {d}"). The subscription must outlive the task.
  runtime::Task<common::Result<std::optional<std::string>, RedisError>> next();

  // When something last arrived from the server.
  std::chrono::steady_clock::time_point last_heard() const noexcept { return last_heard_; }

 private:
  Subscription(runtime::Runtime& rt, Socket socket, Liveness liveness)
      : rt_(&rt),
        socket_(std::move(socket)),
        buf_(std::make_unique<std::array<char, 16384>>()),
        liveness_(liveness),
        last_heard_(std::chrono::steady_clock::now()) {}

  static runtime::Task<common::Result<Subscription, RedisError>> subscribe(runtime::Runtime& rt,
                                                                           const ConnectionInfo& info,
                                                                           std::string channel,
                                                                           Liveness liveness);
  // A reply from the stream: one already buffered, or read. Nothing at the end of the stream.
  runtime::Task<common::Result<std::optional<Reply>, RedisError>> read_reply();
  // Until the socket has something to read, pinging the server when it stays quiet.
  runtime::Task<common::Result<void, RedisError>> await_readable();

  runtime::Runtime* rt_;
  Socket socket_;
  ReplyReader reader_;
  std::unique_ptr<std::array<char, 16384>> buf_;
  Liveness liveness_;
  std::chrono::steady_clock::time_point last_heard_;
};

// A duration as the messages write it: whole seconds as "5s", anything else in milliseconds.
std::string duration_text(std::chrono::milliseconds d);

}  // namespace ostrel::redis
