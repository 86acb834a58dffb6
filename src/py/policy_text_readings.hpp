#pragma once
// The engine's own reading of the texts a policy condition carries (durations, time windows
// with their zones), for the package's policy checker: a document may load and still hold a
// window the engine cannot read, and the checker must judge it exactly as evaluation will.
#include <Python.h>

namespace ostrel::py {

// _parse_duration_secs(text): the seconds a duration text stands for, or None when the engine
// does not read it (and falls back to its default).
PyObject* parse_duration_secs_function();
// _time_window_error(text): None when the engine reads the window, else the warning that each
// evaluation of it logs.
PyObject* time_window_error_function();

}  // namespace ostrel::py
