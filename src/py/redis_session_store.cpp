/*
 * Gives Python RedisSessionStore. Two class methods open a connection through the shared helper
 * open: from_url uses the store's default time to live and from_url_with_ttl uses the caller's.
 * Two instance methods work on records: invalidate reads the stored record, turns it into an
 * invalidated one with core::invalidated_record and writes it back, while is_invalidated only
 * reads. Both go through get and put, which choose between waiting on the runtime and the store's
 * own blocking calls, depending on the thread they run on.
 */
#include "py/redis_session_store.hpp"

#include "py/bind/entry.hpp"
#include "py/blocking.hpp"
#include "py/interpreter_lock.hpp"

namespace ostrel::py {

namespace {

constexpr bind::Signature kFromUrl{"RedisSessionStore.from_url()", {bind::required("url")}};
constexpr bind::Signature kFromUrlWithTtl{"RedisSessionStore.from_url_with_ttl()",
                                          {bind::required("url"), bind::required("ttl_secs")}};
constexpr bind::Signature kInvalidate{"RedisSessionStore.invalidate()", {bind::required("session_id")}};
constexpr bind::Signature kIsInvalidated{"RedisSessionStore.is_invalidated()",
                                         {bind::required("session_id")}};

// Waits on: RedisSessionStore::connect (URL, ttl check, first connection within 5 s).
bind::PyResult<RedisSessionStoreRef> open(std::string_view context, const std::string& url,
                                          std::uint64_t ttl) {
  runtime::Runtime* rt = shared_runtime();
  if (rt == nullptr) return bind::pending();
  auto store = wait_on_runtime(redis::RedisSessionStore::connect(*rt, url, ttl));
  if (!store) return bind::pending();
  // context names the Python method, so the ValueError says which constructor failed, e.g.
  // "RedisSessionStore::from_url".
  if (!*store) return bind::raise(bind::ErrorKind::Value, context, store->error());
  return RedisSessionStoreRef{std::move(**store)};
}

bind::PyResult<RedisSessionStoreRef> from_url(bind::ArgsOf<kFromUrl>& a) {
  auto url = a.get<std::string>(0);
  if (!url) return bind::pending();
  // Takes the same path as from_url_with_ttl, with the store's default time to live in place of a
  // caller's value.
  return open("RedisSessionStore::from_url", *url, redis::RedisSessionStore::DEFAULT_TTL_SECS);
}

bind::PyResult<RedisSessionStoreRef> from_url_with_ttl(bind::ArgsOf<kFromUrlWithTtl>& a) {
  auto url = a.get<std::string>(0);
  if (!url) return bind::pending();
  // Read as an unsigned 64-bit count of seconds and handed to connect unchanged.
  auto ttl = a.get<std::uint64_t>(1);
  if (!ttl) return bind::pending();
  return open("RedisSessionStore::from_url_with_ttl", *url, *ttl);
}

// On a runtime worker (a listener callback) the store cannot be waited on through the runtime:
// the wait could need this very thread. There it uses its own blocking connection instead,
// bounded in time and independent of the runtime, with the interpreter lock let go meanwhile.
bool on_worker() { return runtime::detail::on_runtime_worker(); }

// Waits on: SessionStore::get (GET).
bind::PyResult<core::SessionStore::GetResult> get(redis::RedisSessionStore& store, const std::string& id) {
  // Both branches yield the same GetResult inside a PyResult, so invalidate and is_invalidated
  // need not know which path ran.
  if (on_worker()) return unlocked([&] { return store.get_blocking(id); });
  return wait_on_runtime(store.get(id));
}

// Waits on: SessionStore::put (SETEX).
bind::PyResult<core::SessionStore::PutResult> put(redis::RedisSessionStore& store, const std::string& id,
                                                  core::SessionState state) {
  if (on_worker()) return unlocked([&] { return store.put_blocking(id, state); });
  // Only the runtime path moves the state. The blocking path passes it as an lvalue, which this
  // frame keeps alive for the whole unlocked call.
  return wait_on_runtime(store.put(id, std::move(state)));
}

bind::PyResult<void> invalidate(const RedisSessionStoreRef& self, bind::ArgsOf<kInvalidate>& a) {
  auto id = a.get<std::string>(0);
  if (!id) return bind::pending();
  // invalidate is a read followed by a write, two separate store calls. The current record is
  // fetched first so that invalidated_record can build on it.
  auto existing = get(*self.store, *id);
  if (!existing) return bind::pending();
  if (!*existing)
    return bind::raise(bind::ErrorKind::Runtime, "RedisSessionStore::invalidate", existing->error());
  // The fetched value may be empty; is_invalidated treats that as an unknown session. It goes to
  // invalidated_record either way, and a refusal from invalidated_record is raised as
  // RuntimeError.
  auto record = core::invalidated_record(std::move(**existing), *id);
  if (!record) return bind::raise(bind::ErrorKind::Runtime, "RedisSessionStore::invalidate", record.error());
  auto stored = put(*self.store, *id, std::move(*record));
  // Failures after the arguments were read are RuntimeError, not ValueError: the input was
  // accepted and the store or the record failed.
  if (!stored) return bind::pending();
  if (!*stored)
    return bind::raise(bind::ErrorKind::Runtime, "RedisSessionStore::invalidate", stored->error());
  return {};
}

bind::PyResult<bool> is_invalidated(const RedisSessionStoreRef& self, bind::ArgsOf<kIsInvalidated>& a) {
  auto id = a.get<std::string>(0);
  if (!id) return bind::pending();
  auto state = get(*self.store, *id);
  if (!state) return bind::pending();
  if (!*state)
    return bind::raise(bind::ErrorKind::Runtime, "RedisSessionStore::is_invalidated", state->error());
  // An empty value, i.e. an unknown session, answers False before the flag is read. A never-stored
  // id gives False; a stored and invalidated one gives True.
  return **state && (**state)->invalidated;
}

PyMethodDef methods[] = {
    {"from_url", bind::as_method(&bind::function<kFromUrl, &from_url>),
     METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     "from_url($cls, url)\n--\n\nConnects to Redis; records are kept for 86400 seconds after their last "
     "write."},
    {"from_url_with_ttl", bind::as_method(&bind::function<kFromUrlWithTtl, &from_url_with_ttl>),
     METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     "from_url_with_ttl($cls, url, ttl_secs)\n--\n\n"
     "Connects to Redis; records are kept for ttl_secs (> 0) seconds after their last write."},
    {"invalidate", bind::as_method(&bind::method<RedisSessionStoreRef, kInvalidate, &invalidate>),
     METH_FASTCALL | METH_KEYWORDS,
     "invalidate($self, session_id)\n--\n\n"
     "Marks the session invalidated for every replica; a session never stored gets a record that says so. "
     "Usable from an invalidation listener's callback."},
    {"is_invalidated", bind::as_method(&bind::method<RedisSessionStoreRef, kIsInvalidated, &is_invalidated>),
     METH_FASTCALL | METH_KEYWORDS,
     "is_invalidated($self, session_id)\n--\n\nWhether the session is marked invalidated (False when "
     "unknown)."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

}  // namespace ostrel::py

PyObject* ostrel::py::bind::ClassInfo<ostrel::py::RedisSessionStoreRef>::create_type() {
  return make_class<py::RedisSessionStoreRef>({
      .qualified_name = "builtins.RedisSessionStore",
      .doc = "Sessions kept in Redis (ostrel:session:{id}, as JSON with a time to live), so that a session "
             "invalidated on one replica is refused on all. Built with from_url or from_url_with_ttl.",
      .methods = py::methods,
  });
}
