#pragma once
// Python class AuditEntry: one immutable audit record, as a SignedAuditChain or a
// ManagedAuditChain signs it.
#include <Python.h>

#include <string_view>

#include "pq/audit/entry.hpp"
#include "py/bind/types.hpp"

namespace ostrel::py::bind {
template <>
struct ClassInfo<pq::audit::AuditEntry> {
  static constexpr std::string_view name = "AuditEntry";
  static PyObject* create_type();
};
}  // namespace ostrel::py::bind
