#pragma once
// Letting go of the interpreter lock, taking it from threads the interpreter did not start, and
// the interpreter's exit: the one place that releases or takes the lock.
//
// Native work on values the call owns or keeps alive (its arguments stay referenced by the
// caller's frame, its instance borrowed) runs without the lock, so other Python threads run
// meanwhile; runtime workers and native callbacks take the lock around each call into Python.
// Both must survive the interpreter's exit. Once the interpreter has begun finalizing (after the
// exit functions ran), CPython 3.11 ends any other thread that takes the lock with pthread_exit,
// a forced unwind: through one of our noexcept frames it terminates the whole process (SIGABRT)
// instead of letting it exit, and the host's own exit work is lost.
//
// So the module registers one exit function with atexit when it is first imported (exit functions
// a host registers later run before it, with everything still working). It first runs the
// module's exit actions (run_at_interpreter_exit), then marks the interpreter as exiting and waits,
// with the lock let go, for the threads that are taking the lock back or hold it for a call into
// Python. From then on, on any thread but the exiting one:
//   - a ReleasedLock keeps the lock (the work runs with it held), since it could not be taken back;
//   - a thread that was outside the lock never takes it back: it stays suspended until the
//     process ends (as newer interpreters do themselves) and its call never returns;
//   - a PythonCall is not entered: the call into Python is skipped, and WorkerSafeRef leaks rather
//     than releases its reference.
// An exit function registered before the module was imported runs after this one: it must not
// wait for a thread that is inside one of the module's calls.
#include <Python.h>

#include <utility>

namespace ostrel::py {

// Lets go of the interpreter lock for its lifetime; construct with the lock held. Exit-safe as
// described above: the destructor may suspend the thread for good instead of returning.
class ReleasedLock {
 public:
  ReleasedLock() noexcept;
  ~ReleasedLock();
  ReleasedLock(const ReleasedLock&) = delete;
  ReleasedLock& operator=(const ReleasedLock&) = delete;

 private:
  PyThreadState* saved_;  // nullptr when the lock was kept
};

// Runs `work` without the interpreter lock and returns its result.
template <class F>
auto unlocked(F&& work) {
  ReleasedLock released;
  return std::forward<F>(work)();
}

// The two halves of ReleasedLock, for a caller that cannot hold a scope (the runtime's wait
// hooks): release_lock answers nullptr when it kept the lock, and retake_lock takes what it
// answered.
PyThreadState* release_lock() noexcept;
void retake_lock(PyThreadState* saved) noexcept;

// Holds the interpreter lock for its lifetime when entered() is true, on a thread that does not
// hold it (a runtime worker, a native callback inside a ReleasedLock) or that already does
// (reentrant). Once the interpreter is exiting nothing is taken and entered() is false.
class PythonCall {
 public:
  PythonCall() noexcept;
  ~PythonCall();
  PythonCall(const PythonCall&) = delete;
  PythonCall& operator=(const PythonCall&) = delete;

  bool entered() const noexcept { return entered_; }

 private:
  bool entered_ = false;
  PyGILState_STATE state_{};
};

// A strong reference that may be released on any thread: it takes the lock to drop the reference
// (or leaks it once the interpreter is exiting).
class WorkerSafeRef {
 public:
  // Takes a new reference to `obj`; call with the lock held.
  explicit WorkerSafeRef(PyObject* obj) noexcept : obj_(obj) { Py_XINCREF(obj_); }
  WorkerSafeRef(WorkerSafeRef&& o) noexcept : obj_(std::exchange(o.obj_, nullptr)) {}
  WorkerSafeRef& operator=(WorkerSafeRef&&) = delete;
  WorkerSafeRef(const WorkerSafeRef&) = delete;
  WorkerSafeRef& operator=(const WorkerSafeRef&) = delete;
  ~WorkerSafeRef();

  // Use only inside an entered PythonCall (or with the lock otherwise held).
  PyObject* get() const noexcept { return obj_; }

 private:
  PyObject* obj_;
};

// Registers the module's exit function with atexit; once per process, by module initialisation,
// with the lock held. False with the error set if registration failed.
bool register_exit_function();

// Adds `action` (once, however often it is asked) to what the exit function runs first, on the
// exiting thread with the lock held and the interpreter still whole; call with the lock held.
// Actions run in the order they were first added.
void run_at_interpreter_exit(void (*action)());

}  // namespace ostrel::py
