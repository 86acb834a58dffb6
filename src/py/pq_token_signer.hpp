#pragma once
// Python class PqTokenSigner. The instance shares its native signer with every gate it is given
// to (token_signer=).
#include <Python.h>

#include <memory>
#include <string_view>

#include "pq/pq_token_signer.hpp"
#include "py/bind/types.hpp"

namespace ostrel::py {

struct TokenSignerRef {
  std::shared_ptr<pq::PqTokenSigner> signer;
};

}  // namespace ostrel::py

namespace ostrel::py::bind {
template <>
struct ClassInfo<py::TokenSignerRef> {
  static constexpr std::string_view name = "PqTokenSigner";
  static PyObject* create_type();
};
}  // namespace ostrel::py::bind
