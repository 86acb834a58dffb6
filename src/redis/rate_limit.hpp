#pragma once
// Rate-limit counts in Redis, shared by every replica: one sorted set per key, "ostrel:rl:{key}",
// whose members "{now}:{uuid}" are scored by their time.
#include <memory>
#include <string_view>

#include "common/error.hpp"
#include "core/rate_limit.hpp"
#include "core/rate_limit_in_memory.hpp"
#include "redis/connection.hpp"

namespace ostrel::redis {

class RedisRateLimitStore final : public core::RateLimitStore {
 public:
  static constexpr std::string_view KEY_PREFIX = "ostrel:rl:";
  // The contract's retention, also each key's time to live.
  static constexpr std::int64_t RETENTION_SECS = core::RATE_LIMIT_RETENTION_SECS;

  // Parses the URL and connects (within the connect timeout); every failure is BackendUnavailable
  // with the client's text.
  static runtime::Task<common::Result<std::shared_ptr<RedisRateLimitStore>, core::RateLimitStoreError>>
  connect(runtime::Runtime& rt, std::string_view url);

  explicit RedisRateLimitStore(Connection conn) : conn_(std::move(conn)) {}

  // ZADD, ZREMRANGEBYSCORE of everything at or before now - 86400, EXPIRE 86400: one transaction.
  runtime::Eventual<RecordResult> record(std::string_view key, std::int64_t now) override;
  // ZCOUNT with an exclusive lower bound.
  runtime::Eventual<CountResult> count_in_window(std::string_view key, std::int64_t now,
                                                 std::uint64_t window_secs) override;

 private:
  Connection conn_;
};

}  // namespace ostrel::redis
