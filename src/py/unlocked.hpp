#pragma once
// Runs native work on values the call owns or keeps alive (its arguments stay referenced by the
// caller's frame, its instance borrowed) without the interpreter lock, so other Python threads
// run meanwhile. For work that waits on the system (file I/O), where that wait dwarfs the cost
// of letting the lock go.
#include <Python.h>

#include <utility>

namespace ostrel::py {

template <class F>
auto unlocked(F&& work) {
  struct Reacquire {
    PyThreadState* state;
    ~Reacquire() { PyEval_RestoreThread(state); }
  } reacquire{PyEval_SaveThread()};
  return std::forward<F>(work)();
}

}  // namespace ostrel::py
