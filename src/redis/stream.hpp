#pragma once
// Opening a connection to a Redis server: resolve, connect, then the handshake the URL asks for
// (AUTH, SELECT) and a PING, so that a peer that accepts connections but does not answer as
// Redis does is noticed here rather than by the first command.
#include <asio/generic/stream_protocol.hpp>
#include <string>
#include <system_error>

#include "common/error.hpp"
#include "redis/redis_error.hpp"
#include "redis/url.hpp"
#include "runtime/task.hpp"

namespace ostrel::runtime {
class Runtime;
}

namespace ostrel::redis {

// TCP and Unix-domain sockets alike.
using Socket = asio::generic::stream_protocol::socket;

// The handshake's commands for `info`, ending with PING, and how many replies they produce.
struct Handshake {
  std::string bytes;
  std::size_t replies = 0;
};
Handshake handshake_for(const ConnectionInfo& info);

// A connected socket on `rt`'s io_context, handshake done, nothing else sent. No time limit of
// its own: callers bound it. `info` must outlive the task.
runtime::Task<common::Result<Socket, RedisError>> open_socket(runtime::Runtime& rt,
                                                              const ConnectionInfo& info);

// An I/O failure in the client's words; end of stream reads as the server closing.
RedisError io_error(const std::error_code& ec);

}  // namespace ostrel::redis
