#pragma once
// Python class OstrelKeyPair. Instances share one immutable native keypair; its secrets are
// wiped when the last holder lets go.
#include <Python.h>

#include <memory>
#include <string_view>

#include "pq/ostrel_key_pair.hpp"
#include "py/bind/types.hpp"

namespace ostrel::py {

struct KeyPairRef {
  std::shared_ptr<const pq::OstrelKeyPair> keypair;
};

}  // namespace ostrel::py

namespace ostrel::py::bind {
template <>
struct ClassInfo<py::KeyPairRef> {
  static constexpr std::string_view name = "OstrelKeyPair";
  static PyObject* create_type();
};
}  // namespace ostrel::py::bind
