#pragma once
// Python class RedisSessionStore: sessions in Redis, for invalidations every replica sees.
#include <Python.h>

#include <memory>
#include <string_view>

#include "py/bind/types.hpp"
#include "redis/session_store.hpp"

namespace ostrel::py {

struct RedisSessionStoreRef {
  std::shared_ptr<redis::RedisSessionStore> store;
};

}  // namespace ostrel::py

namespace ostrel::py::bind {
template <>
struct ClassInfo<py::RedisSessionStoreRef> {
  static constexpr std::string_view name = "RedisSessionStore";
  static PyObject* create_type();
};
}  // namespace ostrel::py::bind
