/*
 * Gives Python the class RedisInvalidationBroadcaster, made only through the class method
 * from_url. from_url reads the URL and the channel and creates the native broadcaster on the
 * shared runtime. It waits for the result and wraps the native object in a RedisBroadcasterRef,
 * which the instance then shares with the gates and listener set-ups it is handed to.
 */
#include "py/redis_invalidation_broadcaster.hpp"

#include "py/bind/entry.hpp"
#include "py/blocking.hpp"

namespace ostrel::py {

namespace {

constexpr bind::Signature kFromUrl{"RedisInvalidationBroadcaster.from_url()",
                                   {bind::required("url"), bind::required("channel")}};

// Waits on: RedisInvalidationBroadcaster::create (URL and the publishing connection, at most 5 s);
// the bridge goes on connecting in the background.
bind::PyResult<RedisBroadcasterRef> from_url(bind::ArgsOf<kFromUrl>& a) {
  auto url = a.get<std::string>(0);
  if (!url) return bind::pending();
  // The channel is moved into create because nothing here reads it afterwards; the URL is only
  // read.
  auto channel = a.get<std::string>(1);
  if (!channel) return bind::pending();
  runtime::Runtime* rt = shared_runtime();
  if (rt == nullptr) return bind::pending();
  auto created = wait_on_runtime(redis::RedisInvalidationBroadcaster::create(*rt, *url, std::move(*channel)));
  // The result has two layers. An empty outer one means the wait itself failed, and that failure
  // is passed on through bind::pending(). An error in the inner one is the broadcaster's own
  // refusal, raised as ValueError under the method's name.
  if (!created) return bind::pending();
  if (!*created)
    return bind::raise(bind::ErrorKind::Value, "RedisInvalidationBroadcaster::from_url", created->error());
  return RedisBroadcasterRef{std::move(**created)};
}

PyMethodDef methods[] = {
    {"from_url", bind::as_method(&bind::function<kFromUrl, &from_url>),
     METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     "from_url($cls, url, channel)\n--\n\n"
     "Connects to Redis and starts relaying the invalidations published on `channel` (by any replica) to "
     "this process's listeners."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

}  // namespace ostrel::py

PyObject* ostrel::py::bind::ClassInfo<ostrel::py::RedisBroadcasterRef>::create_type() {
  return make_class<py::RedisBroadcasterRef>({
      .qualified_name = "builtins.RedisInvalidationBroadcaster",
      .doc = "Announces invalidations to every replica over a Redis publish/subscribe channel. Built with "
             "from_url(url, channel); give it to a Gate as `broadcaster` and to spawn_invalidation_listener.",
      .methods = py::methods,
  });
}
