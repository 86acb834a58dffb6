#pragma once
// Python class SignedAuditChain, with the static checks of exported logs.
#include <Python.h>

#include <memory>
#include <string_view>

#include "pq/audit/chain.hpp"
#include "py/bind/types.hpp"

namespace ostrel::py {

struct AuditChainRef {
  std::shared_ptr<pq::audit::SignedAuditChain> chain;
  bool hybrid = true;
};

// JSONL text as a Python bytes object; nullptr with an error set.
PyObject* jsonl_to_py(const std::string& text);

// The private `_check_audit_segments` function of the command line.
PyObject* check_audit_segments_function();

}  // namespace ostrel::py

namespace ostrel::py::bind {
template <>
struct ClassInfo<py::AuditChainRef> {
  static constexpr std::string_view name = "SignedAuditChain";
  static PyObject* create_type();
};
}  // namespace ostrel::py::bind
