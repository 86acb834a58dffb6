#pragma once
// Python class PublicKeyDirectory, over an in-memory or a file backing. The backing is shared
// with every DirectoryTokenVerifier built on the instance, so they see its later changes.
#include <Python.h>

#include <memory>
#include <string_view>

#include "pq/directory/file_public_key_directory.hpp"
#include "pq/directory/in_memory_public_key_directory.hpp"
#include "py/bind/types.hpp"

namespace ostrel::py {

struct DirectoryRef {
  // Exactly one is set.
  std::shared_ptr<pq::InMemoryPublicKeyDirectory> in_memory;
  std::shared_ptr<pq::FilePublicKeyDirectory> file;

  std::shared_ptr<const pq::PublicKeyDirectory> directory() const {
    if (in_memory) return in_memory;
    return file;
  }
};

}  // namespace ostrel::py

namespace ostrel::py::bind {
template <>
struct ClassInfo<py::DirectoryRef> {
  static constexpr std::string_view name = "PublicKeyDirectory";
  static PyObject* create_type();
};
}  // namespace ostrel::py::bind
