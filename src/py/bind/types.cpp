#include "py/bind/types.hpp"

#include <structmember.h>

#include <cstring>
#include <vector>

#include "py/bind/refs.hpp"

namespace ostrel::py::bind {

namespace {

PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) {
  std::string message = "No constructor defined for ";
  message += type_name(reinterpret_cast<PyObject*>(type));
  raise(ErrorKind::Type, message);
  return nullptr;
}

}  // namespace

std::string type_name(PyObject* obj) {
  // For a type object, the name of the type itself; for anything else, of its type.
  PyTypeObject* type = PyType_Check(obj) ? reinterpret_cast<PyTypeObject*>(obj) : Py_TYPE(obj);
  Ref name = Ref::steal(PyType_GetName(type));
  if (name) {
    Py_ssize_t n = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(name.get(), &n)) return std::string(utf8, n);
  }
  PyErr_Clear();  // only used to word another error; never replace that error with this one
  return "?";
}

PyObject* make_type(const ClassDef& def, std::size_t basicsize, destructor dealloc) {
  if (std::strncmp(def.qualified_name, "builtins.", 9) != 0) {
    raise(ErrorKind::Fault, "class names are registered under builtins");
    return nullptr;
  }
  const char* bare_name = def.qualified_name + 9;
  // The interpreter files a type created under a name without a module part under no module at all (and
  // warns about it) unless its dict already holds __module__; this placeholder (a member that
  // reads as None, touching no memory) holds the place until the real value replaces it below.
  static PyMemberDef module_placeholder[] = {
      {"__module__", T_NONE, 0, READONLY, nullptr},
      {nullptr, 0, 0, 0, nullptr},
  };
  std::vector<PyType_Slot> slots;
  slots.push_back({Py_tp_doc, const_cast<char*>(def.doc)});
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(dealloc)});
  slots.push_back(
      {Py_tp_new, reinterpret_cast<void*>(def.constructor != nullptr ? def.constructor : &no_constructor)});
  slots.push_back({Py_tp_members, module_placeholder});
  if (def.methods != nullptr) slots.push_back({Py_tp_methods, def.methods});
  if (def.getset != nullptr) slots.push_back({Py_tp_getset, def.getset});
  if (def.repr != nullptr) slots.push_back({Py_tp_repr, reinterpret_cast<void*>(def.repr)});
  if (def.len != nullptr) slots.push_back({Py_sq_length, reinterpret_cast<void*>(def.len)});
  if (def.traverse != nullptr) slots.push_back({Py_tp_traverse, reinterpret_cast<void*>(def.traverse)});
  if (def.clear != nullptr) slots.push_back({Py_tp_clear, reinterpret_cast<void*>(def.clear)});
  slots.push_back({0, nullptr});

  PyType_Spec type_spec{};
  // The bare name, so that repr(X) and the interpreter's own messages ("'X' object has no
  // attribute ...") show "X" alone; __name__ and __qualname__ are "X" too.
  type_spec.name = bare_name;
  type_spec.basicsize = static_cast<int>(basicsize);
  type_spec.itemsize = 0;
  // No Py_TPFLAGS_BASETYPE: Python code cannot subclass. No dict or weaklist offset: no ad-hoc
  // attributes, no weak references. Immutable like the built-in types: no attribute of the class
  // can be set or deleted from Python.
  type_spec.flags =
      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | (def.traverse != nullptr ? Py_TPFLAGS_HAVE_GC : 0);
  type_spec.slots = slots.data();
  Ref type = Ref::steal(PyType_FromSpec(&type_spec));
  if (!type) return nullptr;
  // An immutable type refuses every attribute assignment, __module__ included, so the value goes
  // straight into the type's dict (the object behind its __dict__ proxy), followed by the
  // notification any change of a type's dict needs.
  Ref dict = Ref::steal(PyObject_GenericGetDict(type.get(), nullptr));
  if (!dict) return nullptr;
  if (!PyDict_Check(dict.get())) {
    raise(ErrorKind::Fault, "a class's dict cannot be reached to set its __module__");
    return nullptr;
  }
  Ref module = Ref::steal(PyUnicode_InternFromString("builtins"));
  if (!module || PyDict_SetItemString(dict.get(), "__module__", module.get()) < 0) return nullptr;
  PyType_Modified(reinterpret_cast<PyTypeObject*>(type.get()));
  return type.release();
}

}  // namespace ostrel::py::bind
