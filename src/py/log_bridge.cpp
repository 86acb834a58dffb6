#include "py/log_bridge.hpp"

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/log.hpp"
#include "py/bind/entry.hpp"
#include "py/bind/refs.hpp"
#include "py/interpreter_lock.hpp"

namespace ostrel::py::log_bridge {

namespace log = common::log;

namespace detail {
std::atomic<bool> installed{false};
thread_local bool caller_delivers = false;
}  // namespace detail

namespace {

// Python's level numbers for TRACE, DEBUG, INFO, WARN, ERROR; TRACE sits below DEBUG.
constexpr int kPythonLevel[] = {5, 10, 20, 30, 40};
static_assert(std::size(kPythonLevel) == static_cast<std::size_t>(log::Level::Error) + 1);

struct QueuedField {
  std::string name;
  std::variant<std::string, std::int64_t, std::uint64_t, double, bool> value;
};

struct QueuedEvent {
  log::Level level;
  std::string target;
  std::string file;
  std::string message;
  std::vector<QueuedField> fields;
};

// Process-wide and never freed: emits on runtime workers may outlive static destruction.
struct State {
  // The lock, the condition variable and the queue are replaced, never destroyed, in a forked
  // child (see on_fork_child).
  std::mutex* mu = new std::mutex;
  std::condition_variable* wake = new std::condition_variable;
  std::deque<QueuedEvent>* queue = new std::deque<QueuedEvent>;  // guarded by mu
  std::size_t capacity = 0;                                      // guarded by mu
  std::uint64_t dropped = 0;                                     // guarded by mu
  std::uint64_t wakeups = 0;    // guarded by mu; bumped by each event the delivery thread must see
  bool thread_running = false;  // guarded by mu

  // Guarded by the interpreter lock.
  PyObject* dispatch = nullptr;
  bool delivering = false;
};

State& state() {
  static State* const s = new State;
  return *s;
}

// Set with each queued event, cleared when a delivery takes the queue: lets the end of a Python
// call skip the lock when there is nothing to deliver.
std::atomic<bool> g_pending{false};

QueuedEvent copy_event(const log::Event& e) {
  QueuedEvent q{e.level, std::string(e.target), std::string(e.file), std::string(e.message), {}};
  q.fields.reserve(e.fields.size());
  for (const log::Field& f : e.fields) {
    QueuedField qf{std::string(f.name), {}};
    std::visit(
        [&qf](const auto& v) {
          if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string_view>) {
            qf.value = std::string(v);
          } else {
            qf.value = v;
          }
        },
        f.value);
    q.fields.push_back(std::move(qf));
  }
  return q;
}

class QueueingCollector final : public log::Collector {
 public:
  void collect(const log::Event& event) noexcept override {
    State& s = state();
    std::optional<QueuedEvent> copy;
    try {
      copy.emplace(copy_event(event));
    } catch (...) {  // out of memory: the event is lost like one that finds the queue full
    }
    bool wake = false;
    {
      std::lock_guard lock(*s.mu);
      bool queued = false;
      if (copy && s.queue->size() < s.capacity) {
        try {
          s.queue->push_back(std::move(*copy));
          queued = true;
        } catch (...) {
        }
      }
      if (!queued) ++s.dropped;
      g_pending.store(true, std::memory_order_relaxed);
      if (!detail::caller_delivers) {
        ++s.wakeups;
        wake = s.thread_running;
      }
    }
    if (wake) s.wake->notify_one();
  }
};

QueueingCollector& collector() {
  static auto* const c = new QueueingCollector;
  return *c;
}

bind::Ref field_value(const QueuedField& f) {
  return std::visit(
      [](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return bind::Ref::steal(
              PyUnicode_DecodeUTF8(v.data(), static_cast<Py_ssize_t>(v.size()), "replace"));
        } else if constexpr (std::is_same_v<T, bool>) {
          return bind::Ref::steal(PyBool_FromLong(v ? 1 : 0));
        } else if constexpr (std::is_same_v<T, double>) {
          return bind::Ref::steal(PyFloat_FromDouble(v));
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return bind::Ref::steal(PyLong_FromLongLong(v));
        } else {
          return bind::Ref::steal(PyLong_FromUnsignedLongLong(v));
        }
      },
      f.value);
}

bind::Ref text(const std::string& s) {
  return bind::Ref::steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
}

// (levelno, target, file, message, fields) for the dispatch function.
bind::Ref event_tuple(const QueuedEvent& e) {
  bind::Ref fields = bind::Ref::steal(PyDict_New());
  if (!fields) return {};
  for (const QueuedField& f : e.fields) {
    bind::Ref value = field_value(f);
    if (!value || PyDict_SetItemString(fields.get(), f.name.c_str(), value.get()) < 0) return {};
  }
  bind::Ref level = bind::Ref::steal(PyLong_FromLong(kPythonLevel[static_cast<std::size_t>(e.level)]));
  bind::Ref target = text(e.target);
  bind::Ref file = text(e.file);
  bind::Ref message = text(e.message);
  if (!level || !target || !file || !message) return {};
  return bind::Ref::steal(
      PyTuple_Pack(5, level.get(), target.get(), file.get(), message.get(), fields.get()));
}

// With the interpreter lock held. One thread delivers at a time, so records keep the order in
// which the events were queued even when a handler lets go of the lock; a thread that finds a
// delivery in progress leaves the queue to it, since that one runs until the queue is empty.
void deliver() noexcept {
  State& s = state();
  if (s.delivering) return;
  s.delivering = true;
  for (;;) {
    std::deque<QueuedEvent> batch;
    std::uint64_t dropped = 0;
    {
      std::lock_guard lock(*s.mu);
      batch.swap(*s.queue);
      dropped = std::exchange(s.dropped, 0);
      g_pending.store(false, std::memory_order_relaxed);
    }
    if (batch.empty() && dropped == 0) break;
    bind::Ref dispatch = bind::Ref::borrow(s.dispatch);
    if (!dispatch) continue;  // removed meanwhile: what was queued goes with it
    bind::Ref events = bind::Ref::steal(PyList_New(0));
    bool built = static_cast<bool>(events);
    for (const QueuedEvent& e : batch) {
      if (!built) break;
      bind::Ref item = event_tuple(e);
      built = item && PyList_Append(events.get(), item.get()) == 0;
    }
    bind::Ref result;
    if (built) {
      bind::Ref count = bind::Ref::steal(PyLong_FromUnsignedLongLong(dropped));
      if (count)
        result = bind::Ref::steal(
            PyObject_CallFunctionObjArgs(dispatch.get(), events.get(), count.get(), nullptr));
    }
    // The host's logging must not turn into an exception of the call that raised the events,
    // except for an interrupt (Ctrl-C inside a handler), which is raised again at the
    // interpreter's next check instead of being lost.
    if (!result) {
      if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) != 0) {
        PyErr_Clear();
        PyErr_SetInterrupt();
      } else {
        PyErr_WriteUnraisable(dispatch.get());
      }
    }
  }
  s.delivering = false;
}

void run_delivery_thread() noexcept {
  State& s = state();
  std::uint64_t seen = 0;
  {
    // Events queued before this thread started get one delivery pass.
    std::lock_guard lock(*s.mu);
    seen = s.queue->empty() ? s.wakeups : s.wakeups - 1;
  }
  for (;;) {
    {
      std::unique_lock lock(*s.mu);
      // Only events that no Python call will deliver wake this thread, so that it does not
      // compete for the interpreter lock with a caller about to deliver its own.
      s.wake->wait(lock, [&] { return s.wakeups != seen; });
      seen = s.wakeups;
    }
    PythonCall call;
    if (!call.entered()) break;  // the interpreter is exiting: nothing may be handed to it now
    deliver();
  }
  std::lock_guard lock(*s.mu);
  s.thread_running = false;
}

// A forked child has no delivery thread, and the parent's queue is the parent's business. Any
// parent thread may have held the lock, been waiting on the condition variable or been changing
// the queue at the fork; none of them exists in the child, which therefore takes new ones (the
// old ones are left as they are). Nothing is locked across the fork, like the facade's own lock:
// a fork would otherwise wait for whatever emit holds it, however long that one waits in turn.
void on_fork_child() {
  State& s = state();
  s.mu = new std::mutex;
  s.wake = new std::condition_variable;
  s.queue = new std::deque<QueuedEvent>;
  s.dropped = 0;
  s.thread_running = false;
  s.delivering = false;
  g_pending.store(false, std::memory_order_relaxed);
}

// Starts the delivery thread unless it runs; false with an error set if it cannot start.
bool ensure_delivery_thread() {
  State& s = state();
  std::lock_guard lock(*s.mu);
  if (s.thread_running) return true;
  try {
    std::thread(run_delivery_thread).detach();
  } catch (const std::system_error& e) {
    PyErr_Format(PyExc_RuntimeError, "cannot start the log delivery thread: %s", e.what());
    return false;
  }
  s.thread_running = true;
  return true;
}

constexpr bind::Signature kInstall{
    "_log_bridge_install()",
    {bind::required("dispatch"), bind::required("min_level"), bind::required("capacity")}};

// Installs the collector, or updates the settings of the one installed. dispatch(events,
// dropped) receives lists of (levelno, target, file, message, fields) tuples; events below the
// Python level min_level are not queued at all.
bind::PyResult<void> install(bind::ArgsOf<kInstall>& a) {
  PyObject* dispatch = a.raw(0);
  if (PyCallable_Check(dispatch) == 0) return bind::raise(bind::ErrorKind::Type, "dispatch must be callable");
  auto min_level = a.get<std::int64_t>(1);
  if (!min_level) return bind::pending();
  auto capacity = a.get<std::uint64_t>(2);
  if (!capacity) return bind::pending();
  if (*capacity == 0) return bind::raise(bind::ErrorKind::Value, "capacity must be at least 1");

  static const bool fork_handlers = [] { return pthread_atfork(nullptr, nullptr, &on_fork_child) == 0; }();
  if (!fork_handlers)
    return bind::raise(bind::ErrorKind::Runtime, "cannot register the log bridge's fork handlers");
  if (!ensure_delivery_thread()) return bind::pending();

  std::optional<log::Level> lowest;  // none: min_level is above every level of the engine
  for (std::size_t i = 0; i < std::size(kPythonLevel); ++i) {
    if (kPythonLevel[i] >= *min_level) {
      lowest = static_cast<log::Level>(i);
      break;
    }
  }
  State& s = state();
  Py_INCREF(dispatch);
  PyObject* previous = std::exchange(s.dispatch, dispatch);
  Py_XDECREF(previous);
  {
    std::lock_guard lock(*s.mu);
    s.capacity = static_cast<std::size_t>(*capacity);
  }
  // The facade checks the level before an event is built, so events below it cost the emitting
  // thread one load; with nothing to pass, no collector is needed at all.
  log::set_collector(lowest ? &collector() : nullptr, lowest.value_or(log::Level::Trace));
  detail::installed.store(true, std::memory_order_relaxed);
  return {};
}

constexpr bind::NoParams kRemove{"_log_bridge_remove()"};
constexpr bind::NoParams kFlush{"_log_bridge_flush()"};

// Removes the collector (returning once no emit still uses it), delivers what was queued, then
// lets go of the dispatch function. The delivery thread stays parked for a later install.
bind::PyResult<void> remove_bridge(bind::ArgsOf<kRemove>&) {
  if (detail::installed.load(std::memory_order_relaxed)) {
    log::set_collector(nullptr);
    detail::installed.store(false, std::memory_order_relaxed);
  }
  deliver();
  Py_CLEAR(state().dispatch);
  return {};
}

bind::PyResult<void> flush_bridge(bind::ArgsOf<kFlush>&) {
  deliver();
  return {};
}

}  // namespace

namespace detail {
void deliver_after_call() noexcept {
  if (!g_pending.load(std::memory_order_relaxed)) return;
  // The call's own result or exception stays as it is.
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  deliver();
  PyErr_Restore(type, value, traceback);
}
}  // namespace detail

namespace {

PyObject* make_function(PyMethodDef* def) {
  bind::Ref module_name = bind::Ref::steal(PyUnicode_FromString("_ostrel_engine"));
  if (!module_name) return nullptr;
  return PyCFunction_NewEx(def, nullptr, module_name.get());
}

PyMethodDef install_def = {
    "_log_bridge_install", bind::as_method(&bind::function<kInstall, &install>),
    METH_FASTCALL | METH_KEYWORDS,
    "_log_bridge_install(dispatch, min_level, capacity)\n--\n\n"
    "Private to ostrel.install_logging: queues the engine's log events at or above the Python level "
    "min_level (at most capacity of them) and hands them to dispatch(events, dropped) on a thread "
    "that holds the interpreter lock."};
PyMethodDef remove_def = {
    "_log_bridge_remove", bind::as_method(&bind::function<kRemove, &remove_bridge>),
    METH_FASTCALL | METH_KEYWORDS,
    "_log_bridge_remove()\n--\n\n"
    "Private to ostrel.remove_logging: stops queueing events and delivers those queued."};
PyMethodDef flush_def = {"_log_bridge_flush", bind::as_method(&bind::function<kFlush, &flush_bridge>),
                         METH_FASTCALL | METH_KEYWORDS,
                         "_log_bridge_flush()\n--\n\nDelivers the queued log events on this thread now."};

}  // namespace

PyObject* install_function() { return make_function(&install_def); }
PyObject* remove_function() { return make_function(&remove_def); }
PyObject* flush_function() { return make_function(&flush_def); }

}  // namespace ostrel::py::log_bridge
