#include "py/interpreter_lock.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "py/bind/errors.hpp"
#include "py/bind/refs.hpp"

namespace ostrel::py {

namespace {

// Set once by the exit function, before it waits; never cleared (the process is ending).
std::atomic<bool> exiting{false};
// Threads between deciding to take the lock and having it (taking it back after native work), or
// holding it for a PythonCall. The exit function waits for them to leave. Both counters and the
// flag use sequentially consistent operations: a thread either sees `exiting` before it enters, or
// the exit function sees it counted.
std::atomic<int> inside{0};
// Only to sleep on while waiting for `inside` to drop. Never destroyed, and replaced in a forked
// child (another thread may have held the mutex at the fork).
std::mutex* mu = new std::mutex;
std::condition_variable* idle = new std::condition_variable;

// PythonCalls in progress on this thread: such a thread is counted in `inside` and waited for, so
// it may always take the lock back; an exit started from inside one (a callback that runs the
// exit functions itself) does not wait for itself.
thread_local int depth = 0;
// True on the thread that runs the exit function: the interpreter lets the finalizing thread take
// the lock at any time, and it must never be suspended.
thread_local bool exit_thread = false;

std::vector<void (*)()> exit_actions;  // only touched with the interpreter lock held
bool registered = false;               // only touched with the interpreter lock held

bool must_not_retake() noexcept { return exiting.load() && !exit_thread && depth == 0; }

// Counts the thread in; false (not counted) once the interpreter is exiting.
bool enter() noexcept {
  inside.fetch_add(1);
  if (!exiting.load()) return true;
  inside.fetch_sub(1);
  std::lock_guard lock(*mu);
  idle->notify_all();
  return false;
}

void leave() noexcept {
  inside.fetch_sub(1);
  if (!exiting.load()) return;
  std::lock_guard lock(*mu);
  idle->notify_all();
}

// The process is exiting and this thread may not take the lock again: the interpreter would end
// it with an unwind our frames cannot pass. Nothing on this thread runs again; it holds no lock
// of ours (the native work has returned) and goes with the process.
[[noreturn]] void suspend_for_good() noexcept {
  for (;;) ::pause();
}

// A forked child has only the thread that forked: the others' counts and the mutex they may have
// held stay behind.
void on_fork_child() {
  mu = new std::mutex;
  idle = new std::condition_variable;
  inside.store(depth);
}

// Stops further retakes and calls into Python from other threads, then lets those in progress
// finish.
void stop_other_threads() {
  exiting.store(true);
  ReleasedLock released;  // the threads waited for may be waiting for this lock
  std::unique_lock lock(*mu);
  idle->wait(lock, [] { return inside.load() == depth; });
}

PyObject* exit_function(PyObject*, PyObject*) {
  exit_thread = true;
  bool ok = true;
  try {
    for (auto* action : exit_actions) action();
  } catch (...) {
    bind::set_from_current_exception();
    ok = false;
  }
  stop_other_threads();
  return ok ? bind::none() : nullptr;
}

PyMethodDef exit_function_def = {"_ostrel_at_exit", &exit_function, METH_NOARGS,
                                 "Finishes the engine's work and stops its threads' use of the "
                                 "interpreter before the interpreter finalizes."};

}  // namespace

PyThreadState* release_lock() noexcept {
  if (must_not_retake()) return nullptr;
  return PyEval_SaveThread();
}

void retake_lock(PyThreadState* saved) noexcept {
  if (saved == nullptr) return;
  if (exit_thread || depth > 0) {
    PyEval_RestoreThread(saved);
    return;
  }
  if (!enter()) suspend_for_good();
  PyEval_RestoreThread(saved);
  leave();
}

ReleasedLock::ReleasedLock() noexcept : saved_(release_lock()) {}
ReleasedLock::~ReleasedLock() { retake_lock(saved_); }

PythonCall::PythonCall() noexcept {
  if (!enter()) return;
  ++depth;
  entered_ = true;
  state_ = PyGILState_Ensure();
}

PythonCall::~PythonCall() {
  if (!entered_) return;
  PyGILState_Release(state_);
  --depth;
  leave();
}

WorkerSafeRef::~WorkerSafeRef() {
  if (obj_ == nullptr) return;
  PythonCall call;
  if (call.entered()) Py_DECREF(obj_);
}

bool register_exit_function() {
  if (registered) return true;
  static const bool fork_handler = pthread_atfork(nullptr, nullptr, &on_fork_child) == 0;
  if (!fork_handler) {
    PyErr_SetString(PyExc_RuntimeError, "cannot register the engine's fork handler");
    return false;
  }
  bind::Ref atexit = bind::Ref::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return false;
  bind::Ref function = bind::Ref::steal(PyCFunction_NewEx(&exit_function_def, nullptr, nullptr));
  if (!function) return false;
  bind::Ref done = bind::Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", function.get()));
  if (!done) return false;
  registered = true;
  return true;
}

void run_at_interpreter_exit(void (*action)()) {
  for (auto* known : exit_actions) {
    if (known == action) return;
  }
  exit_actions.push_back(action);
}

}  // namespace ostrel::py
