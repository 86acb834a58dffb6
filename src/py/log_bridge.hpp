#pragma once
// The bridge from the engine's log events to Python's logging, installed on request by the
// package (ostrel.install_logging) and absent by default.
//
// Events are raised on any thread, often under an engine lock or on a runtime worker, where
// calling Python could deadlock (a handler that calls back into the engine) or stall the engine.
// So the collector only copies each event into a bounded queue; the queue is handed to a Python
// dispatch function on a thread that holds the interpreter lock and no engine lock: right after
// the Python call that raised the events (Gate.evaluate, Gate.reload), or else by a delivery
// thread of the bridge. A full queue drops events and counts them; the count travels with the
// next delivery.
#include <Python.h>

#include <atomic>

namespace ostrel::py::log_bridge {

namespace detail {
extern std::atomic<bool> installed;
extern thread_local bool caller_delivers;
void deliver_after_call() noexcept;
}  // namespace detail

// Around a Python entry point whose native work may emit events: while it runs, the events of
// this thread do not wake the delivery thread, and when it ends (after the result was built)
// they are delivered on this thread, so the host's handlers see them in the caller's thread and
// context. With the bridge off this is one relaxed load.
class CallerDelivers {
 public:
  CallerDelivers() noexcept : active_(detail::installed.load(std::memory_order_relaxed)) {
    if (active_) {
      previous_ = detail::caller_delivers;
      detail::caller_delivers = true;
    }
  }
  ~CallerDelivers() {
    if (active_) {
      detail::caller_delivers = previous_;
      detail::deliver_after_call();
    }
  }
  CallerDelivers(const CallerDelivers&) = delete;
  CallerDelivers& operator=(const CallerDelivers&) = delete;

 private:
  bool active_;
  bool previous_ = false;
};

// The private module functions of the bridge: _log_bridge_install(dispatch, min_level,
// capacity), _log_bridge_remove(), _log_bridge_flush(). New references, or nullptr with an error.
PyObject* install_function();
PyObject* remove_function();
PyObject* flush_function();

}  // namespace ostrel::py::log_bridge
