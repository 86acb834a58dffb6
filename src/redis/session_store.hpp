#pragma once
// Sessions in Redis, shared by every replica: one string per session, "ostrel:session:{id}",
// holding the session's JSON, with a time to live that every write sets anew.
#include <cstdint>
#include <memory>
#include <string_view>

#include "common/error.hpp"
#include "core/session_store.hpp"
#include "redis/blocking_connection.hpp"
#include "redis/connection.hpp"

namespace ostrel::redis {

class RedisSessionStore final : public core::SessionStore {
 public:
  static constexpr std::string_view KEY_PREFIX = "ostrel:session:";
  static constexpr std::uint64_t DEFAULT_TTL_SECS = 86400;

  // Parses the URL (BackendUnavailable), refuses a ttl of 0 without connecting (Other), then
  // connects within the connect timeout (BackendUnavailable).
  static runtime::Task<common::Result<std::shared_ptr<RedisSessionStore>, core::SessionStoreError>> connect(
      runtime::Runtime& rt, std::string_view url, std::uint64_t ttl_secs = DEFAULT_TTL_SECS);

  RedisSessionStore(Connection conn, ConnectionInfo info, std::uint64_t ttl_secs)
      : conn_(std::move(conn)), blocking_(std::move(info)), ttl_secs_(ttl_secs) {}

  // GET; a value that is not a session's JSON is Corrupt, any Redis failure BackendUnavailable.
  runtime::Eventual<GetResult> get(std::string_view session_id) override;
  // SETEX with the store's time to live.
  runtime::Eventual<PutResult> put(std::string_view session_id, core::SessionState state) override;

  // The same operations without the runtime, waiting on a connection of their own: for callers
  // on a runtime worker, which must not wait on the runtime they drive.
  GetResult get_blocking(std::string_view session_id);
  PutResult put_blocking(std::string_view session_id, const core::SessionState& state);

  std::uint64_t ttl_secs() const noexcept { return ttl_secs_; }

 private:
  Connection conn_;
  BlockingConnection blocking_;
  std::uint64_t ttl_secs_;
};

}  // namespace ostrel::redis
