#include "redis/pubsub.hpp"

#include <asio/write.hpp>

#include "runtime/use_task.hpp"

namespace ostrel::redis {
namespace {

using common::fail;
using common::Result;

bool is_push(const Reply& r, std::string_view kind, std::size_t size) {
  return r.type == Reply::Type::Array && r.elements.size() == size &&
         r.elements[0].type == Reply::Type::String && r.elements[0].text == kind;
}

}  // namespace

runtime::Task<Result<std::optional<Reply>, RedisError>> Subscription::read_reply() {
  for (;;) {
    auto next = reader_.next();
    if (!next) co_return fail(std::move(next).error());
    if (*next) co_return std::move(*next);
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(*buf_), runtime::use_task);
    if (ec == asio::error::eof) co_return std::optional<Reply>();
    if (ec) co_return fail(io_error(ec));
    if (auto fed = reader_.feed(std::span<const char>(buf_->data(), n)); !fed)
      co_return fail(std::move(fed).error());
  }
}

runtime::Task<Result<Subscription, RedisError>> Subscription::open(runtime::Runtime& rt,
                                                                   const ConnectionInfo& info,
                                                                   std::string channel) {
  auto socket = co_await open_socket(rt, info);
  if (!socket) co_return fail(std::move(socket).error());
  Subscription sub(std::move(*socket));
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

runtime::Task<Result<std::optional<std::string>, RedisError>> Subscription::next() {
  for (;;) {
    auto reply = co_await read_reply();
    if (!reply) co_return fail(std::move(reply).error());
    if (!*reply) co_return std::optional<std::string>();
    Reply& r = **reply;
    if (is_push(r, "message", 3) && r.elements[2].type == Reply::Type::String) {
      co_return std::optional<std::string>(std::move(r.elements[2].text));
    }
    if (r.type == Reply::Type::Error) co_return fail(RedisError::error_reply(r.text));
    // Anything else a subscribed connection may carry (a pong, a repeated confirmation) is not a
    // message.
  }
}

}  // namespace ostrel::redis
