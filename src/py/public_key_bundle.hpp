#pragma once
// Python class PublicKeyBundle, wrapping pq::PublicKeyBundle (a plain value, copied when passed on).
#include <Python.h>

#include <span>
#include <string_view>

#include "pq/public_key_bundle.hpp"
#include "py/bind/errors.hpp"
#include "py/bind/types.hpp"

namespace ostrel::py {

// A parameter that must be a Python bytes object, read in place for the call.
bind::PyResult<std::span<const std::uint8_t>> exact_bytes_argument(PyObject* obj, std::string_view param);

}  // namespace ostrel::py

namespace ostrel::py::bind {
template <>
struct ClassInfo<pq::PublicKeyBundle> {
  static constexpr std::string_view name = "PublicKeyBundle";
  static PyObject* create_type();
};
}  // namespace ostrel::py::bind
