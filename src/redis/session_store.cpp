/*
 * Maps the session store's get and put onto Redis GET and SETEX of a prefixed key, and maps Redis
 * replies to session results. The async methods send on the runtime connection and finish in small
 * coroutines. The blocking ones encode the same commands and send them on a separate blocking
 * connection. Both paths decode through session_of and stored. connect checks the URL and the time
 * to live before any network work, then builds the store from the opened connection and a copy of
 * the connection info.
 */
#include "redis/session_store.hpp"

#include <string>

#include "common/utf8.hpp"

namespace ostrel::redis {
namespace {

using common::fail;
using common::Result;
using core::SessionStore;
using core::SessionStoreError;

SessionStoreError unavailable(const RedisError& e) {
  return SessionStoreError::backend_unavailable(e.display());
}

// Builds the key by appending the id to KEY_PREFIX, reserving once for both parts: id "abc" gives
// "ostrel:session:abc".
std::string full_key(std::string_view id) {
  std::string k;
  k.reserve(RedisSessionStore::KEY_PREFIX.size() + id.size());
  k += RedisSessionStore::KEY_PREFIX;
  k += id;
  return k;
}

// GET's answer: nil for no session, otherwise text that must read as a session.
SessionStore::GetResult session_of(Result<Reply, RedisError> reply) {
  // A command that produced no reply at all is reported as the backend being unavailable, with the
  // connection error's text.
  if (!reply) return fail(unavailable(reply.error()));
  switch (reply->type) {
    case Reply::Type::Nil:
      // Nil is a success with no session: an engaged result holding an empty optional.
      return std::optional<core::SessionState>();
    case Reply::Type::Error:
      return fail(unavailable(RedisError::error_reply(reply->text)));
    case Reply::Type::String:
      break;
    default:
      return fail(unavailable(RedisError::unexpected_reply("GET answered " + reply->describe())));
  }
  // The whole text must be valid UTF-8, so the first invalid position must equal its length.
  // Otherwise the reply counts as unexpected, not as a corrupt session.
  if (common::first_invalid_utf8(reply->text) != reply->text.size()) {
    return fail(unavailable(RedisError::unexpected_reply("the stored value is not valid UTF-8")));
  }
  auto state = core::SessionState::from_json(reply->text);
  // Valid text that does not decode as a session is Corrupt rather than BackendUnavailable, which
  // keeps bad stored data apart from an unreachable server.
  if (!state) return fail(SessionStoreError::corrupt("session decode failed: " + state.error().display()));
  return std::optional<core::SessionState>(std::move(*state));
}

SessionStore::PutResult stored(Result<Reply, RedisError> reply) {
  if (!reply) return fail(unavailable(reply.error()));
  // Any reply other than an error reply counts as stored; its content is not inspected.
  if (reply->type == Reply::Type::Error) return fail(unavailable(RedisError::error_reply(reply->text)));
  return {};
}

runtime::Task<SessionStore::GetResult> finish_get(runtime::Task<Result<Reply, RedisError>> cmd) {
  co_return session_of(co_await std::move(cmd));
}

runtime::Task<SessionStore::PutResult> finish_put(runtime::Task<Result<Reply, RedisError>> cmd) {
  co_return stored(co_await std::move(cmd));
}

using Connected = Result<std::shared_ptr<RedisSessionStore>, SessionStoreError>;

runtime::Task<Connected> finish_connect(runtime::Task<Result<Connection, RedisError>> opening,
                                        ConnectionInfo info, std::uint64_t ttl) {
  auto conn = co_await std::move(opening);
  if (!conn) co_return fail(unavailable(conn.error()));
  co_return std::make_shared<RedisSessionStore>(std::move(*conn), std::move(info), ttl);
}

}  // namespace

runtime::Task<Connected> RedisSessionStore::connect(runtime::Runtime& rt, std::string_view url,
                                                    std::uint64_t ttl_secs) {
  auto info = parse_url(url);
  if (!info) return runtime::ready<Connected>(fail(unavailable(info.error())));
  if (ttl_secs == 0) {
    return runtime::ready<Connected>(
        fail(SessionStoreError::other("ttl_secs must be > 0 (Redis treats 0 as expire-now)")));
  }
  // Connection::open takes its info by move, so a copy is kept for the store's blocking
  // connection.
  ConnectionInfo copy = *info;
  return finish_connect(Connection::open(rt, std::move(*info)), std::move(copy), ttl_secs);
}

runtime::Eventual<SessionStore::GetResult> RedisSessionStore::get(std::string_view session_id) {
  return finish_get(conn_.command({"GET", full_key(session_id)}));
}

runtime::Eventual<SessionStore::PutResult> RedisSessionStore::put(std::string_view session_id,
                                                                  core::SessionState state) {
  const std::string ttl = std::to_string(ttl_secs_);
  return finish_put(conn_.command({"SETEX", full_key(session_id), ttl, state.to_json()}));
}

SessionStore::GetResult RedisSessionStore::get_blocking(std::string_view session_id) {
  std::string bytes;
  append_command(bytes, {"GET", full_key(session_id)});
  return session_of(blocking_.call(bytes));
}

SessionStore::PutResult RedisSessionStore::put_blocking(std::string_view session_id,
                                                        const core::SessionState& state) {
  std::string bytes;
  append_command(bytes, {"SETEX", full_key(session_id), std::to_string(ttl_secs_), state.to_json()});
  return stored(blocking_.call(bytes));
}

}  // namespace ostrel::redis
