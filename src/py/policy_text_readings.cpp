/*
 * Publishes two free functions, not a class, which run the engine's own duration and time-window
 * parsers over a text. Each PyMethodDef is turned into a builtin function by make_function and
 * attributed to the _ostrel_engine module.
 */
#include "py/policy_text_readings.hpp"

#include <optional>
#include <string>

#include "core/policy/duration.hpp"
#include "core/policy/time_window.hpp"
#include "py/bind/entry.hpp"

namespace ostrel::py {

namespace {

constexpr bind::Signature kDuration{"_parse_duration_secs()", {bind::required("text")}};
constexpr bind::Signature kTimeWindow{"_time_window_error()", {bind::required("text")}};

// Returns the parser's optional as it is; an empty optional reaches Python as None.
bind::PyResult<std::optional<std::uint64_t>> duration(bind::ArgsOf<kDuration>& a) {
  auto text = a.get<std::string>(0);
  if (!text) return bind::pending();
  return core::parse_duration_secs(*text);
}

// The result is inverted on purpose: a successful parse gives an empty optional (None), and a
// failure gives the error's display text. The parsed window itself is discarded.
bind::PyResult<std::optional<std::string>> time_window(bind::ArgsOf<kTimeWindow>& a) {
  auto text = a.get<std::string>(0);
  if (!text) return bind::pending();
  auto window = core::parse_time_window(*text);
  if (window) return std::optional<std::string>();
  return std::optional<std::string>(std::string(window.error().display()));
}

PyMethodDef duration_def = {
    "_parse_duration_secs", bind::as_method(&bind::function<kDuration, &duration>),
    METH_FASTCALL | METH_KEYWORDS,
    "_parse_duration_secs(text)\n--\n\n"
    "Private to the policy checker: the seconds of a duration as the policy engine reads it, or None."};
PyMethodDef time_window_def = {
    "_time_window_error", bind::as_method(&bind::function<kTimeWindow, &time_window>),
    METH_FASTCALL | METH_KEYWORDS,
    "_time_window_error(text)\n--\n\n"
    "Private to the policy checker: None when the policy engine reads the time window (zone "
    "included), else the warning its evaluation logs."};

// PyCFunction_NewEx keeps its own reference to the module name, so dropping the Ref on return is
// fine. A failed name allocation returns null with the Python error already set.
PyObject* make_function(PyMethodDef* def) {
  bind::Ref module_name = bind::Ref::steal(PyUnicode_FromString("_ostrel_engine"));
  if (!module_name) return nullptr;
  return PyCFunction_NewEx(def, nullptr, module_name.get());
}

}  // namespace

PyObject* parse_duration_secs_function() { return make_function(&duration_def); }
PyObject* time_window_error_function() { return make_function(&time_window_def); }

}  // namespace ostrel::py
