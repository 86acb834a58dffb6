#pragma once
// Python class RedisInvalidationBroadcaster: invalidations carried between replicas over a Redis
// channel, shared with every gate and listener set-up it is given to.
#include <Python.h>

#include <memory>
#include <string_view>

#include "py/bind/types.hpp"
#include "redis/invalidation_broadcaster.hpp"

namespace ostrel::py {

struct RedisBroadcasterRef {
  std::shared_ptr<redis::RedisInvalidationBroadcaster> broadcaster;
};

}  // namespace ostrel::py

namespace ostrel::py::bind {
template <>
struct ClassInfo<py::RedisBroadcasterRef> {
  static constexpr std::string_view name = "RedisInvalidationBroadcaster";
  static PyObject* create_type();
};
}  // namespace ostrel::py::bind
