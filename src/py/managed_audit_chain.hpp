#pragma once
// Python class ManagedAuditChain: a signed audit chain whose oldest entries a worker thread
// writes to a JSON-lines file and then drops from memory.
#include <Python.h>

#include <memory>
#include <string_view>

#include "pq/audit/managed.hpp"
#include "py/bind/types.hpp"

namespace ostrel::py {

// Releasing the last reference closes the chain (its worker stopped, everything still in
// memory written), which waits on the file system: that happens without the interpreter lock.
struct ManagedChainRef {
  std::shared_ptr<pq::audit::ManagedAuditChain> chain;
  bool hybrid = true;

  ManagedChainRef(std::shared_ptr<pq::audit::ManagedAuditChain> c, bool h) : chain(std::move(c)), hybrid(h) {}
  ManagedChainRef(ManagedChainRef&&) noexcept = default;
  ManagedChainRef& operator=(ManagedChainRef&&) = delete;
  ~ManagedChainRef();
};

}  // namespace ostrel::py

namespace ostrel::py::bind {
template <>
struct ClassInfo<py::ManagedChainRef> {
  static constexpr std::string_view name = "ManagedAuditChain";
  static PyObject* create_type();
};
}  // namespace ostrel::py::bind
