#include "redis/rate_limit.hpp"

#include <charconv>
#include <limits>
#include <string>

#include "common/saturating.hpp"
#include "common/uuid.hpp"

namespace ostrel::redis {
namespace {

using common::fail;
using common::Result;
using core::RateLimitStore;
using core::RateLimitStoreError;

// A score as decimal text; exclusive bounds start with "(".
struct Decimal {
  char buf[24];
  std::size_t len = 0;
  explicit Decimal(std::int64_t v, bool exclusive = false) {
    char* p = buf;
    if (exclusive) *p++ = '(';
    len = static_cast<std::size_t>(std::to_chars(p, buf + sizeof buf, v).ptr - buf);
  }
  std::string_view view() const { return {buf, len}; }
};

std::string full_key(std::string_view key) {
  std::string k;
  k.reserve(RedisRateLimitStore::KEY_PREFIX.size() + key.size());
  k += RedisRateLimitStore::KEY_PREFIX;
  k += key;
  return k;
}

RateLimitStoreError unavailable(const RedisError& e) {
  return RateLimitStoreError::backend_unavailable(e.display());
}

runtime::Task<RateLimitStore::RecordResult> finish_record(runtime::Task<Connection::Replies> tx) {
  auto replies = co_await std::move(tx);
  if (!replies) co_return fail(unavailable(replies.error()));
  co_return RateLimitStore::RecordResult{};
}

runtime::Task<RateLimitStore::CountResult> finish_count(runtime::Task<Result<Reply, RedisError>> cmd) {
  auto reply = co_await std::move(cmd);
  if (!reply) co_return fail(unavailable(reply.error()));
  if (reply->type == Reply::Type::Error) co_return fail(unavailable(RedisError::error_reply(reply->text)));
  if (reply->type != Reply::Type::Integer || reply->integer < 0) {
    co_return fail(unavailable(RedisError::unexpected_reply("ZCOUNT answered " + reply->describe())));
  }
  co_return static_cast<std::uint64_t>(reply->integer);
}

runtime::Task<Result<std::shared_ptr<RedisRateLimitStore>, RateLimitStoreError>> finish_connect(
    runtime::Task<Result<Connection, RedisError>> opening) {
  auto conn = co_await std::move(opening);
  if (!conn) co_return fail(unavailable(conn.error()));
  co_return std::make_shared<RedisRateLimitStore>(std::move(*conn));
}

}  // namespace

runtime::Task<Result<std::shared_ptr<RedisRateLimitStore>, RateLimitStoreError>> RedisRateLimitStore::connect(
    runtime::Runtime& rt, std::string_view url) {
  auto info = parse_url(url);
  if (!info)
    return runtime::ready<Result<std::shared_ptr<RedisRateLimitStore>, RateLimitStoreError>>(
        fail(unavailable(info.error())));
  return finish_connect(Connection::open(rt, std::move(*info)));
}

// The arguments are formatted before this returns, so `key` need not outlive the call.
runtime::Eventual<core::RateLimitStore::RecordResult> RedisRateLimitStore::record(std::string_view key,
                                                                                  std::int64_t now) {
  auto unique = common::Uuid::new_v4();
  if (!unique) return RecordResult{fail(RateLimitStoreError::other(unique.error().display()))};
  const std::string k = full_key(key);
  const Decimal score(now);
  // Unique per call, so that two records in the same second are two members of the set.
  std::string member(score.view());
  member += ':';
  member += unique->to_string();
  // At or before now - retention. Below the 64-bit range nothing can be that old: "(min" then
  // names an empty range.
  std::int64_t oldest = 0;
  const bool underflow = __builtin_sub_overflow(now, RETENTION_SECS, &oldest);
  const Decimal upper = underflow ? Decimal(std::numeric_limits<std::int64_t>::min(), true) : Decimal(oldest);
  const Decimal min_score(std::numeric_limits<std::int64_t>::min());
  const Decimal ttl(RETENTION_SECS);
  const std::vector<std::string_view> commands[] = {
      {"ZADD", k, score.view(), member},
      {"ZREMRANGEBYSCORE", k, min_score.view(), upper.view()},
      {"EXPIRE", k, ttl.view()},
  };
  return finish_record(conn_.transaction(commands));
}

runtime::Eventual<core::RateLimitStore::CountResult> RedisRateLimitStore::count_in_window(
    std::string_view key, std::int64_t now, std::uint64_t window_secs) {
  // now - window_secs, saturating like the in-memory store: a window reaching past the beginning
  // of the 64-bit range counts everything up to now.
  const Decimal lower(common::saturating_sub(now, window_secs), true);
  const Decimal upper(now);
  return finish_count(conn_.command({"ZCOUNT", full_key(key), lower.view(), upper.view()}));
}

}  // namespace ostrel::redis
