#pragma once
// Python class Verdict: a snapshot of a native verdict and the evaluation that produced it. It
// has no constructor; instances come from verdict_to_py, which Gate.evaluate calls with the
// verdict of an evaluation.
#include <Python.h>

#include <string_view>

#include "common/uuid.hpp"
#include "core/verdict.hpp"
#include "py/bind/types.hpp"

namespace ostrel::py {

// An invalidation scope carries no evaluation id, so the snapshot keeps the context's beside the
// verdict: every verdict names its evaluation.
struct VerdictSnapshot {
  core::Verdict verdict;
  common::Uuid evaluation_id;
};

// A new Verdict object holding `verdict`; nullptr with an error set on failure.
PyObject* verdict_to_py(core::Verdict verdict, const common::Uuid& evaluation_id);

}  // namespace ostrel::py

namespace ostrel::py::bind {
template <>
struct ClassInfo<py::VerdictSnapshot> {
  static constexpr std::string_view name = "Verdict";
  static PyObject* create_type();
};
}  // namespace ostrel::py::bind
