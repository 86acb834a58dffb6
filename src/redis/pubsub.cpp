/*
 * Reads a subscribed Redis connection. open() bounds subscribe() by one timeout, and subscribe()
 * connects, sends SUBSCRIBE and accepts only a three-element "subscribe" confirmation. next()
 * loops over read_reply() and keeps only "message" payloads. read_reply() takes replies already
 * buffered before it reads the socket, and it waits through await_readable(), which sends a PING
 * once the socket has been quiet.
 */
#include "redis/pubsub.hpp"

#include <asio/write.hpp>

#include "runtime/timeout.hpp"
#include "runtime/use_task.hpp"

namespace ostrel::redis {
namespace {

using common::fail;
using common::Result;

// A push of `size` elements whose first is the string `kind`, such as ["message", channel,
// payload] with size 3.
bool is_push(const Reply& r, std::string_view kind, std::size_t size) {
  return r.type == Reply::Type::Array && r.elements.size() == size &&
         r.elements[0].type == Reply::Type::String && r.elements[0].text == kind;
}

// Waiting for readability consumes nothing, so it can be given up at a time limit without losing
// bytes or the stream's place (a read cut short could have taken bytes with it).
runtime::Task<std::error_code> readable(Socket& socket) {
  co_return co_await socket.async_wait(Socket::wait_read, runtime::use_task);
}

}  // namespace

std::string duration_text(std::chrono::milliseconds d) {
  // For example, 5000 ms gives "5s" and 1500 ms gives "1500ms"; zero gives "0s".
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

runtime::Task<Result<void, RedisError>> Subscription::await_readable() {
  // An empty result means the quiet period passed with nothing to read; otherwise it holds the
  // wait's error code, which is zero once the socket is readable.
  auto quiet = co_await runtime::with_timeout(*rt_, liveness_.quiet, readable(socket_));
  if (quiet) {
    if (*quiet) co_return fail(io_error(*quiet));
    co_return Result<void, RedisError>{};
  }
  // Subscribed, the server answers a PING with a "pong" push, which next() skips.
  std::string ping;
  // Any bytes that arrive within reply_wait count as the answer, whether or not they are the pong
  // itself.
  append_command(ping, {"PING"});
  auto [ec, written] = co_await asio::async_write(socket_, asio::buffer(ping), runtime::use_task);
  (void)written;
  if (ec) co_return fail(io_error(ec));
  auto answered = co_await runtime::with_timeout(*rt_, liveness_.reply_wait, readable(socket_));
  // With a reply_wait of 5000 ms, the message reads "redis did not answer a PING within 5s".
  if (!answered) {
    co_return fail(
        RedisError::timeout("redis did not answer a PING within " + duration_text(liveness_.reply_wait)));
  }
  if (*answered) co_return fail(io_error(*answered));
  co_return Result<void, RedisError>{};
}

runtime::Task<Result<std::optional<Reply>, RedisError>> Subscription::read_reply() {
  for (;;) {
    // Buffered replies come first, so several replies that arrived in one read are returned
    // without waiting on the socket.
    auto next = reader_.next();
    if (!next) co_return fail(std::move(next).error());
    if (*next) co_return std::move(*next);
    auto ready = co_await await_readable();
    if (!ready) co_return fail(std::move(ready).error());
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(*buf_), runtime::use_task);
    // End of stream is no reply rather than an error; callers read it as the server closing the
    // connection.
    if (ec == asio::error::eof) co_return std::optional<Reply>();
    if (ec) co_return fail(io_error(ec));
    // Set on every read that returns data, before parsing, so a partial reply also counts as
    // hearing from the server.
    last_heard_ = std::chrono::steady_clock::now();
    if (auto fed = reader_.feed(std::span<const char>(buf_->data(), n)); !fed)
      co_return fail(std::move(fed).error());
  }
}

runtime::Task<Result<Subscription, RedisError>> Subscription::subscribe(runtime::Runtime& rt,
                                                                        const ConnectionInfo& info,
                                                                        std::string channel,
                                                                        Liveness liveness) {
  auto socket = co_await open_socket(rt, info);
  if (!socket) co_return fail(std::move(socket).error());
  // Built before the write so the confirmation is read through the same reader, with the same
  // liveness checks.
  Subscription sub(rt, std::move(*socket), liveness);
  std::string bytes;
  append_command(bytes, {"SUBSCRIBE", channel});
  auto [ec, written] = co_await asio::async_write(sub.socket_, asio::buffer(bytes), runtime::use_task);
  (void)written;
  if (ec) co_return fail(io_error(ec));
  auto confirmed = co_await sub.read_reply();
  if (!confirmed) co_return fail(std::move(confirmed).error());
  if (!*confirmed) co_return fail(RedisError::closed("connection closed by the server"));
  const Reply& r = **confirmed;
  if (r.type == Reply::Type::Error) co_return fail(RedisError::error_reply(r.text));
  if (!is_push(r, "subscribe", 3))
    co_return fail(RedisError::unexpected_reply("SUBSCRIBE answered " + r.describe()));
  co_return std::move(sub);
}

runtime::Task<Result<Subscription, RedisError>> Subscription::open(runtime::Runtime& rt,
                                                                   const ConnectionInfo& info,
                                                                   std::string channel,
                                                                   std::chrono::seconds timeout,
                                                                   Liveness liveness) {
  auto bounded =
      co_await runtime::with_timeout(rt, timeout, subscribe(rt, info, std::move(channel), liveness));
  if (!bounded) co_return fail(RedisError::timeout(connect_timeout_text(timeout)));
  co_return std::move(*bounded);
}

runtime::Task<Result<std::optional<std::string>, RedisError>> Subscription::next() {
  for (;;) {
    auto reply = co_await read_reply();
    if (!reply) co_return fail(std::move(reply).error());
    if (!*reply) co_return std::optional<std::string>();
    Reply& r = **reply;
    // The payload is element 2; a push whose payload is not a string is skipped like any other
    // non-message.
    if (is_push(r, "message", 3) && r.elements[2].type == Reply::Type::String) {
      co_return std::optional<std::string>(std::move(r.elements[2].text));
    }
    // An error reply ends next() with an error instead of being skipped.
    if (r.type == Reply::Type::Error) co_return fail(RedisError::error_reply(r.text));
    // Anything else a subscribed connection may carry (a pong, a repeated confirmation) is not a
    // message.
  }
}

}  // namespace ostrel::redis
