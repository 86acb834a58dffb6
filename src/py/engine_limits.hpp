#pragma once
// The engine's own fallbacks and bounds, for the package's command line: it tells a user what
// the engine will do with a policy or a key option, and must say the engine's numbers, not
// copies of them that could drift.
#include <Python.h>

namespace ostrel::py {

// _limits: a dict of the engine's numbers, keyed by what they bound.
PyObject* engine_limits_object();

}  // namespace ostrel::py
