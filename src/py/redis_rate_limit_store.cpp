/*
 * Gives Python RedisRateLimitStore, made only through the class method from_url. from_url connects
 * on the shared runtime and wraps the resulting native store in a RedisRateLimitStoreRef, which
 * every gate given the instance shares.
 */
#include "py/redis_rate_limit_store.hpp"

#include "py/bind/entry.hpp"
#include "py/blocking.hpp"

namespace ostrel::py {

namespace {

constexpr bind::Signature kFromUrl{"RedisRateLimitStore.from_url()", {bind::required("url")}};

// Waits on: RedisRateLimitStore::connect (URL, first connection and handshake, at most 5 s).
bind::PyResult<RedisRateLimitStoreRef> from_url(bind::ArgsOf<kFromUrl>& a) {
  auto url = a.get<std::string>(0);
  if (!url) return bind::pending();
  runtime::Runtime* rt = shared_runtime();
  // Without a runtime there is nothing to wait on, so the call ends through bind::pending(), as it
  // does for a failed argument.
  if (rt == nullptr) return bind::pending();
  auto store = wait_on_runtime(redis::RedisRateLimitStore::connect(*rt, *url));
  // An empty result is a failed wait. A filled one that holds an error is a refused URL or
  // connection, raised as ValueError.
  if (!store) return bind::pending();
  if (!*store) return bind::raise(bind::ErrorKind::Value, "RedisRateLimitStore::from_url", store->error());
  return RedisRateLimitStoreRef{std::move(**store)};
}

PyMethodDef methods[] = {
    {"from_url", bind::as_method(&bind::function<kFromUrl, &from_url>),
     METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     "from_url($cls, url)\n--\n\n"
     "Connects to Redis (redis://[user:password@]host[:port][/db] or unix:///path) and returns a store "
     "that counts rate limits there, shared by every gate and replica that uses the same server."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

}  // namespace ostrel::py

PyObject* ostrel::py::bind::ClassInfo<ostrel::py::RedisRateLimitStoreRef>::create_type() {
  return make_class<py::RedisRateLimitStoreRef>({
      .qualified_name = "builtins.RedisRateLimitStore",
      .doc =
          "Rate-limit counts kept in Redis sorted sets (ostrel:rl:{principal}:{action}), so that limits hold "
          "across replicas. Built with RedisRateLimitStore.from_url(url); give it to a Gate as `rate_store`.",
      .methods = py::methods,
  });
}
