/*
 * Python class InMemorySessionStore over a shared core in-memory store. invalidate reads the
 * session's current record, builds an invalidated one with core::invalidated_record and writes it
 * back. is_invalidated reads the record and answers from its invalidated flag, and len reads the
 * count directly. Each store call is waited on through wait_on_runtime, and a store error becomes
 * a RuntimeError naming the method.
 */
#include "py/in_memory_session_store.hpp"

#include "py/bind/entry.hpp"
#include "py/blocking.hpp"

namespace ostrel::py {

namespace {

constexpr bind::NoParams kNew{"InMemorySessionStore.__new__()"};

// Each Python instance owns a fresh empty store held by shared_ptr.
bind::PyResult<InMemorySessionStoreRef> construct(bind::ArgsOf<kNew>&) {
  return InMemorySessionStoreRef{std::make_shared<core::InMemorySessionStore>()};
}

constexpr bind::Signature kInvalidate{"InMemorySessionStore.invalidate()", {bind::required("session_id")}};
constexpr bind::Signature kIsInvalidated{"InMemorySessionStore.is_invalidated()",
                                         {bind::required("session_id")}};

// Waits on: SessionStore::get and put, which answer on the spot for this class, so a listener
// callback on a runtime worker can use them too.
bind::PyResult<void> invalidate(const InMemorySessionStoreRef& self, bind::ArgsOf<kInvalidate>& a) {
  // The id is kept as an owned string because it is used three times: for the get, the new record
  // and the put.
  auto id = a.get<std::string>(0);
  if (!id) return bind::pending();
  // A failed wait ends the call through bind::pending(), while an error from the store itself
  // raises.
  auto existing = wait_on_runtime(self.store->get(*id));
  if (!existing) return bind::pending();
  if (!*existing)
    return bind::raise(bind::ErrorKind::Runtime, "InMemorySessionStore::invalidate", existing->error());
  // **existing is the possibly empty record from get, and it is handed to invalidated_record
  // either way, so a session never stored is not an error at this step.
  auto record = core::invalidated_record(std::move(**existing), *id);
  if (!record)
    return bind::raise(bind::ErrorKind::Runtime, "InMemorySessionStore::invalidate", record.error());
  auto put = wait_on_runtime(self.store->put(*id, std::move(*record)));
  if (!put) return bind::pending();
  if (!*put) return bind::raise(bind::ErrorKind::Runtime, "InMemorySessionStore::invalidate", put->error());
  return {};
}

// Waits on: SessionStore::get, which answers on the spot for this class.
bind::PyResult<bool> is_invalidated(const InMemorySessionStoreRef& self, bind::ArgsOf<kIsInvalidated>& a) {
  // A view is enough here, because the id is only passed to get.
  auto id = a.get<std::string_view>(0);
  if (!id) return bind::pending();
  auto state = wait_on_runtime(self.store->get(*id));
  if (!state) return bind::pending();
  if (!*state)
    return bind::raise(bind::ErrorKind::Runtime, "InMemorySessionStore::is_invalidated", state->error());
  // The outer ** unwraps the store result and the inner one the optional record, so an unknown id
  // gives False rather than an error.
  return **state && (**state)->invalidated;
}

// Read without waiting on the runtime.
std::uint64_t len(const InMemorySessionStoreRef& self) { return self.store->len(); }

PyMethodDef methods[] = {
    {"invalidate", bind::as_method(&bind::method<InMemorySessionStoreRef, kInvalidate, &invalidate>),
     METH_FASTCALL | METH_KEYWORDS,
     "invalidate($self, session_id)\n--\n\n"
     "Marks the session invalidated; a session never stored gets a record that says so."},
    {"is_invalidated",
     bind::as_method(&bind::method<InMemorySessionStoreRef, kIsInvalidated, &is_invalidated>),
     METH_FASTCALL | METH_KEYWORDS,
     "is_invalidated($self, session_id)\n--\n\nWhether the session is marked invalidated (False when "
     "unknown)."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef properties[] = {
    bind::property("len", &bind::computed<InMemorySessionStoreRef, &len>, "Number of session records."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

}  // namespace ostrel::py

PyObject* ostrel::py::bind::ClassInfo<ostrel::py::InMemorySessionStoreRef>::create_type() {
  return make_class<py::InMemorySessionStoreRef>({
      .qualified_name = "builtins.InMemorySessionStore",
      .doc = "InMemorySessionStore()\n--\n\n"
             "Sessions kept in this process (lost on restart, not shared between replicas), for marking "
             "sessions invalidated and asking whether they are.",
      .constructor = &constructor<py::InMemorySessionStoreRef, py::kNew, &py::construct>,
      .methods = py::methods,
      .getset = py::properties,
  });
}
