#pragma once
// Python class SecureChannel: one service's end of a channel to another, from its own keypair
// and the other's bundle. Instances share one native channel, whose nonce window is the only
// state that changes.
#include <Python.h>

#include <memory>
#include <string_view>

#include "pq/secure_channel.hpp"
#include "py/bind/types.hpp"

namespace ostrel::py {

struct SecureChannelRef {
  std::shared_ptr<pq::SecureChannel> channel;
};

}  // namespace ostrel::py

namespace ostrel::py::bind {
template <>
struct ClassInfo<py::SecureChannelRef> {
  static constexpr std::string_view name = "SecureChannel";
  static PyObject* create_type();
};
}  // namespace ostrel::py::bind
