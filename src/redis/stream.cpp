/*
 * Opens a socket to a Redis server and completes the connection handshake before returning it.
 * open_socket picks the TCP or Unix-domain connector from the parsed address. It sends all of
 * handshake_for's commands in one write, then reads replies with a ReplyReader until it has
 * counted as many as handshake_for promised. It fails on the first error reply. io_error turns
 * socket errors into RedisError values.
 */
#include "redis/stream.hpp"

#include <array>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <charconv>

#include "redis/reply.hpp"
#include "runtime/runtime.hpp"
#include "runtime/use_task.hpp"

namespace ostrel::redis {
namespace {

using common::fail;
using common::Result;

runtime::Task<Result<Socket, RedisError>> connect_tcp(runtime::Runtime& rt, const TcpAddress& addr) {
  asio::ip::tcp::resolver resolver(rt.executor());
  auto [ec, results] =
      co_await resolver.async_resolve(addr.host, std::to_string(addr.port), runtime::use_task);
  if (ec) co_return fail(RedisError::io("cannot resolve '" + addr.host + "': " + ec.message()));
  // Starts as host-not-found, so a resolution with no entries, which skips the loop, still fails
  // with a reason. Otherwise it ends up holding the last endpoint's connect error.
  std::error_code last = asio::error::host_not_found;
  for (const auto& entry : results) {
    // Endpoints are tried in resolver order, each with a new socket; the first that connects is
    // returned.
    Socket socket(rt.io_context());
    std::error_code connected = co_await socket.async_connect(
        asio::generic::stream_protocol::endpoint(entry.endpoint()), runtime::use_task);
    if (!connected) {
      // Commands are small and answered one round trip at a time: no coalescing delay.
      std::error_code ignored;
      // A failure to set the option is ignored; the connection works without it.
      socket.set_option(asio::ip::tcp::no_delay(true), ignored);
      co_return std::move(socket);
    }
    last = connected;
  }
  co_return fail(io_error(last));
}

runtime::Task<Result<Socket, RedisError>> connect_unix(runtime::Runtime& rt, const UnixAddress& addr) {
  Socket socket(rt.io_context());
  std::error_code ec = co_await socket.async_connect(
      asio::generic::stream_protocol::endpoint(asio::local::stream_protocol::endpoint(addr.path)),
      runtime::use_task);
  if (ec) co_return fail(io_error(ec));
  co_return std::move(socket);
}

}  // namespace

RedisError io_error(const std::error_code& ec) {
  if (ec == asio::error::eof) return RedisError::closed("connection closed by the server");
  return RedisError::io(ec.message());
}

Handshake handshake_for(const ConnectionInfo& info) {
  Handshake h;
  // AUTH uses the two-argument form when a user name is given and the password-only form
  // otherwise; a user name without a password sends no AUTH. Example: user u, password p and db 2
  // give AUTH u p, SELECT 2, PING, with replies set to 3.
  if (info.password) {
    if (info.username) {
      append_command(h.bytes, {"AUTH", *info.username, *info.password});
    } else {
      append_command(h.bytes, {"AUTH", *info.password});
    }
    ++h.replies;
  }
  if (info.db != 0) {
    // 24 bytes hold any 64-bit integer in decimal.
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, info.db).ptr;
    append_command(h.bytes, {"SELECT", std::string_view(digits, static_cast<std::size_t>(end - digits))});
    ++h.replies;
  }
  append_command(h.bytes, {"PING"});
  ++h.replies;
  return h;
}

runtime::Task<Result<Socket, RedisError>> open_socket(runtime::Runtime& rt, const ConnectionInfo& info) {
  Result<Socket, RedisError> opened = fail(RedisError::io("no address"));
  if (const auto* tcp = std::get_if<TcpAddress>(&info.address)) {
    opened = co_await connect_tcp(rt, *tcp);
  } else {
    opened = co_await connect_unix(rt, std::get<UnixAddress>(info.address));
  }
  if (!opened) co_return opened;
  Socket socket = std::move(*opened);

  const Handshake hs = handshake_for(info);
  // All handshake commands go out in one write; their replies are read back in order below.
  auto [wec, written] = co_await asio::async_write(socket, asio::buffer(hs.bytes), runtime::use_task);
  (void)written;
  if (wec) co_return fail(io_error(wec));

  ReplyReader reader;
  std::array<char, 4096> buf;
  std::size_t answered = 0;
  while (answered < hs.replies) {
    auto next = reader.next();
    if (!next) co_return fail(std::move(next).error());
    // An empty result means the reader needs more bytes. The socket is read only then, so replies
    // already buffered are counted first.
    if (*next) {
      if ((*next)->type == Reply::Type::Error) co_return fail(RedisError::error_reply((*next)->text));
      ++answered;
      continue;
    }
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), runtime::use_task);
    if (ec) co_return fail(io_error(ec));
    if (auto fed = reader.feed(std::span<const char>(buf.data(), n)); !fed)
      co_return fail(std::move(fed).error());
  }
  co_return std::move(socket);
}

}  // namespace ostrel::redis
