/*
 * Matches one Python call against a SignatureView, using Python's own rules and TypeError wording.
 * Positional arguments go into `slots` by index, and keywords are found by parameter name. A final
 * pass reports required parameters that are still empty. parse_call serves tuple-and-dict calls
 * and parse_vectorcall serves vectorcall; both share these helpers. `slots` has one entry per
 * parameter and must start all null, because null means "not given". The entries are borrowed and
 * gain no references.
 */
#include "py/bind/args.hpp"

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "common/caller_text.hpp"

namespace ostrel::py::bind {

namespace {

void append_count(std::string& out, std::size_t n) { out += std::to_string(n); }

// Example: three positional parameters, of which only the first is required, and given 4 gives "f
// takes from 1 to 3 positional arguments but 4 were given".
Failed too_many_positional(SignatureView sig, Py_ssize_t given) {
  const std::size_t positional = sig.positional;
  std::size_t required_positional = 0;
  for (std::size_t i = 0; i < positional; ++i) required_positional += sig.params[i].is_required ? 1 : 0;
  std::string message(sig.function);
  message += " takes ";
  if (required_positional != positional) {
    message += "from ";
    append_count(message, required_positional);
    message += " to ";
  }
  append_count(message, positional);
  message += " positional arguments but ";
  append_count(message, static_cast<std::size_t>(given));
  message += given == 1 ? " was given" : " were given";
  return raise(ErrorKind::Type, message);
}

// `what` carries its own leading and trailing spaces; the name is escaped through
// append_caller_text.
Failed keyword_error(SignatureView sig, std::string_view what, std::string_view name) {
  std::string message(sig.function);
  message += what;
  message += "'";
  common::append_caller_text(message, name);
  message += "'";
  return raise(ErrorKind::Type, message);
}

// "'a'", "'a' and 'b'", "'a', 'b' and 'c'"
void append_names(std::string& out, const std::vector<std::string_view>& names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out += i + 1 == names.size() ? " and " : ", ";
    out += "'";
    out += names[i];
    out += "'";
  }
}

bool check_missing(SignatureView sig, PyObject** slots) {
  bool any_missing = false;
  // sig.required has bit i set for each required parameter; rest &= rest - 1 clears the lowest set
  // bit, and countr_zero names it. For 0b101, only slots 0 and 2 are checked.
  for (std::uint64_t rest = sig.required; rest != 0; rest &= rest - 1) {
    any_missing |= slots[std::countr_zero(rest)] == nullptr;
  }
  if (!any_missing) return true;
  // Missing positional arguments are reported first; keyword-only ones only when none is.
  for (bool keyword : {false, true}) {
    std::vector<std::string_view> missing;
    for (std::size_t i = 0; i < sig.params.size(); ++i) {
      const Param& p = sig.params[i];
      // Names are collected in parameter order, so the message lists them as the signature
      // declares them.
      if (p.is_required && p.keyword_only == keyword && slots[i] == nullptr) missing.push_back(p.name);
    }
    if (missing.empty()) continue;
    std::string message(sig.function);
    message += " missing ";
    append_count(message, missing.size());
    message += keyword ? " required keyword " : " required positional ";
    message += missing.size() == 1 ? "argument: " : "arguments: ";
    append_names(message, missing);
    // raise() leaves the TypeError pending; returning false tells the caller to give up.
    raise(ErrorKind::Type, message);
    return false;
  }
  return true;
}

bool place_positional(SignatureView sig, Py_ssize_t nargs, PyObject** slots,
                      PyObject* (*item)(const void*, Py_ssize_t), const void* source) {
  // The count is checked before any slot is written.
  if (nargs > static_cast<Py_ssize_t>(sig.positional)) {
    too_many_positional(sig, nargs);
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = item(source, i);
  return true;
}

// The largest size_t; no parameter index can reach it.
constexpr std::size_t kNoParam = static_cast<std::size_t>(-1);

// The parameter named by the keyword `key`; kNoParam with `text` left empty when the key has no
// UTF-8 form (its error is set), kNoParam with `text` set when no parameter has that name.
std::size_t find_param(SignatureView sig, PyObject* key, std::string_view& text) {
  Py_ssize_t n = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(key, &n);
  // `text` keeps its null data pointer here, which is how place_keyword tells this failure from an
  // unknown name.
  if (utf8 == nullptr) return kNoParam;
  text = std::string_view(utf8, static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < sig.params.size(); ++i) {
    if (sig.params[i].name == text) return i;
  }
  return kNoParam;
}

bool place_keyword(SignatureView sig, PyObject* key, PyObject* value, PyObject** slots) {
  std::string_view text;
  const std::size_t i = find_param(sig, key, text);
  if (i == kNoParam) {
    // The Python error from the UTF-8 conversion is already pending, so none is raised here.
    if (text.data() == nullptr) return false;
    keyword_error(sig, " got an unexpected keyword argument ", text);
    return false;
  }
  // Positional arguments are placed first, so f(1, a=2) for a first parameter a reports multiple
  // values. So does a name that is repeated.
  if (slots[i] != nullptr) {
    keyword_error(sig, " got multiple values for argument ", sig.params[i].name);
    return false;
  }
  slots[i] = value;
  return true;
}

}  // namespace

bool parse_call(SignatureView sig, PyObject* args, PyObject* kwargs, PyObject** slots) {
  // A null args is an empty call; PyTuple_Size returns -1 with an error set when args is no tuple.
  Py_ssize_t nargs = args != nullptr ? PyTuple_Size(args) : 0;
  if (nargs < 0) return false;
  auto tuple_item = [](const void* tuple, Py_ssize_t i) {
    return PyTuple_GetItem(static_cast<PyObject*>(const_cast<void*>(tuple)), i);
  };
  if (!place_positional(sig, nargs, slots, tuple_item, args)) return false;
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    // The first bad keyword stops the loop; slots filled so far keep their values.
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!place_keyword(sig, key, value, slots)) return false;
    }
  }
  return check_missing(sig, slots);
}

bool parse_vectorcall(SignatureView sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                      PyObject** slots) {
  auto array_item = [](const void* array, Py_ssize_t i) {
    return static_cast<PyObject* const*>(array)[i];
  };
  if (!place_positional(sig, nargs, slots, array_item, args)) return false;
  const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_Size(kwnames) : 0;
  for (Py_ssize_t j = 0; j < nkw; ++j) {
    // In vectorcall the keyword values follow the positional ones, so the value for kwnames[j] is
    // args[nargs + j].
    if (!place_keyword(sig, PyTuple_GetItem(kwnames, j), args[nargs + j], slots)) return false;
  }
  return check_missing(sig, slots);
}

}  // namespace ostrel::py::bind
