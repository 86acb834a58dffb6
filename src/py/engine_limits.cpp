/*
 * Builds the _limits dict from kLimits. Each entry's name becomes a key and its engine constant
 * becomes a Python int, with every constant widened to int64 first.
 */
#include "py/engine_limits.hpp"

#include <cstdint>

#include "core/policy/compiled_policy_set.hpp"
#include "pq/audit/log_check.hpp"
#include "pq/ostrel_key_pair.hpp"
#include "py/bind/refs.hpp"

namespace ostrel::py {

namespace {

struct Limit {
  const char* name;
  std::int64_t value;
};

constexpr Limit kLimits[] = {
    {"rate_limit_default_window_secs", static_cast<std::int64_t>(core::DEFAULT_RATE_LIMIT_WINDOW_SECS)},
    {"session_age_default_max_secs", static_cast<std::int64_t>(core::DEFAULT_SESSION_AGE_MAX_SECS)},
    {"key_lifetime_max_secs", pq::MAX_KEY_LIFETIME_SECS},
    {"audit_log_line_max_bytes", static_cast<std::int64_t>(pq::audit::LOG_CHECK_MAX_LINE_BYTES)},
};

}  // namespace

PyObject* engine_limits_object() {
  bind::Ref limits = bind::Ref::steal(PyDict_New());
  if (!limits) return nullptr;
  for (const Limit& l : kLimits) {
    bind::Ref value = bind::Ref::steal(PyLong_FromLongLong(l.value));
    // On any failure the Ref frees the partly filled dict, and nullptr is returned with the Python
    // error already set.
    if (!value || PyDict_SetItemString(limits.get(), l.name, value.get()) < 0) return nullptr;
  }
  return limits.release();
}

}  // namespace ostrel::py
