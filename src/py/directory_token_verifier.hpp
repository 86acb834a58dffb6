#pragma once
// Python class DirectoryTokenVerifier: checks permit tokens against a PublicKeyDirectory.
#include <Python.h>

#include <memory>
#include <string_view>

#include "pq/directory_token_verifier.hpp"
#include "py/bind/types.hpp"

namespace ostrel::py {

struct DirectoryVerifierRef {
  std::shared_ptr<const pq::DirectoryTokenVerifier> verifier;
};

}  // namespace ostrel::py

namespace ostrel::py::bind {
template <>
struct ClassInfo<py::DirectoryVerifierRef> {
  static constexpr std::string_view name = "DirectoryTokenVerifier";
  static PyObject* create_type();
};
}  // namespace ostrel::py::bind
