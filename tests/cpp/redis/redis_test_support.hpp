#pragma once
// What the Redis tests share: the runtime, a blocking call of a task, a raw command helper.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "redis/connection.hpp"
#include "redis_server.hpp"
#include "runtime/block_on.hpp"
#include "runtime/runtime.hpp"

namespace ostrel::redis::test_support {

inline runtime::Runtime& rt() {
  auto r = runtime::runtime();
  if (!r) throw std::runtime_error(r.error().display());
  return **r;
}

template <class T>
T wait(runtime::Task<T> task) {
  auto r = runtime::block_on(std::move(task));
  if (!r) throw std::runtime_error(r.error().display());
  return std::move(*r);
}

template <class T>
T wait(runtime::Eventual<T> eventual) {
  auto r = runtime::block_on(std::move(eventual));
  if (!r) throw std::runtime_error(r.error().display());
  return std::move(*r);
}

inline Connection connect(const std::string& url) {
  auto info = parse_url(url);
  if (!info) throw std::runtime_error(info.error().display());
  auto conn = wait(Connection::open(rt(), std::move(*info)));
  if (!conn) throw std::runtime_error(conn.error().display());
  return std::move(*conn);
}

// The reply to one command, which must not fail.
inline Reply call(const Connection& c, std::initializer_list<std::string_view> args) {
  auto r = wait(c.command(args));
  if (!r) throw std::runtime_error(r.error().display());
  return std::move(*r);
}

}  // namespace ostrel::redis::test_support
