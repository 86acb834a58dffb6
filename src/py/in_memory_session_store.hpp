#pragma once
// Python class InMemorySessionStore: sessions in this process.
#include <Python.h>

#include <memory>
#include <string_view>

#include "core/session_store_in_memory.hpp"
#include "py/bind/types.hpp"

namespace ostrel::py {

struct InMemorySessionStoreRef {
  std::shared_ptr<core::InMemorySessionStore> store;
};

}  // namespace ostrel::py

namespace ostrel::py::bind {
template <>
struct ClassInfo<py::InMemorySessionStoreRef> {
  static constexpr std::string_view name = "InMemorySessionStore";
  static PyObject* create_type();
};
}  // namespace ostrel::py::bind
