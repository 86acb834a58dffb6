#pragma once
// How a synchronous Python method waits for asynchronous core work: it runs the operation to
// completion on the calling thread. Anything the operation hands to the runtime's workers
// (network I/O, timers) runs there meanwhile; the shared runtime is created by whatever first
// needs a worker, not by the wait.
//
// While the calling thread really sleeps on a worker, the interpreter lock is let go so that
// listener callbacks (which need the lock on a worker thread) cannot deadlock with the waiting
// call. The call's arguments stay referenced by the caller's frame and its instance borrows stay
// held for the whole wait, so nothing it uses can be freed or changed under it. An operation
// that never suspends (every in-process store) never lets go of the lock. Letting go and taking
// back go through py/interpreter_lock.hpp, which makes them safe at interpreter exit.
#include <utility>

#include "py/bind/errors.hpp"
#include "runtime/block_on.hpp"
#include "runtime/eventual.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace ostrel::py {

// The shared runtime; nullptr with the internal fault raised if it cannot be created (the next
// call tries again).
runtime::Runtime* shared_runtime();

namespace detail {
// Marks the calling thread as a Python thread holding the interpreter lock for the duration of a
// block_on, so that the runtime's wait hooks may release and retake the lock on it.
class LockReleasePermit {
 public:
  LockReleasePermit() noexcept;
  ~LockReleasePermit();
  LockReleasePermit(const LockReleasePermit&) = delete;
  LockReleasePermit& operator=(const LockReleasePermit&) = delete;

 private:
  bool previous_;
};
}  // namespace detail

// Runs `task` to completion. A runtime fault (a call from one of the runtime's own worker
// threads, an exception escaping the task) is raised as the internal fault.
template <class T>
bind::PyResult<T> wait_on_runtime(runtime::Task<T> task) {
  auto result = [&] {
    detail::LockReleasePermit permit;
    return runtime::block_on(std::move(task));
  }();
  if (!result) return bind::raise(bind::ErrorKind::Fault, result.error().display());
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// The value of an operation that may answer on the spot: a ready value is returned as it is, on
// any thread (a listener callback on a runtime worker included) and without letting go of the
// lock; only a task goes through the runtime.
template <class T>
bind::PyResult<T> wait_on_runtime(runtime::Eventual<T> eventual) {
  if (eventual.ready()) return bind::PyResult<T>(std::in_place, std::move(eventual).take());
  return wait_on_runtime(std::move(eventual).task());
}

// Installs the runtime's wait hooks; called once by module initialisation.
void install_blocking_hooks() noexcept;

}  // namespace ostrel::py
