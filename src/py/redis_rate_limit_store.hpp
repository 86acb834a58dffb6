#pragma once
// Python class RedisRateLimitStore: a connected Redis rate-limit store, shared with every gate it
// is given to as `rate_store`.
#include <Python.h>

#include <memory>
#include <string_view>

#include "py/bind/types.hpp"
#include "redis/rate_limit.hpp"

namespace ostrel::py {

struct RedisRateLimitStoreRef {
  std::shared_ptr<redis::RedisRateLimitStore> store;
};

}  // namespace ostrel::py

namespace ostrel::py::bind {
template <>
struct ClassInfo<py::RedisRateLimitStoreRef> {
  static constexpr std::string_view name = "RedisRateLimitStore";
  static PyObject* create_type();
};
}  // namespace ostrel::py::bind
