/*
 * Checks RedisRateLimitStore against a live redis-server. Each test gets a fresh server, a store
 * connected to it, and a raw Connection that reads and plants keys directly under the store's
 * "ostrel:rl:" prefix. record adds a timed member to a sorted set, and count_in_window counts the
 * members inside a window that ends at now. The tests pin the window's bounds, the stored member
 * format, the one-day expiry, the trimming of old members, and the mapping of every failure to
 * BackendUnavailable.
 */
#include "redis/rate_limit.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "common/uuid.hpp"
#include "redis_test_support.hpp"

namespace ostrel::redis {
namespace {

using namespace test_support;

class RedisRateLimit : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = wait(RedisRateLimitStore::connect(rt(), server_.url()));
    ASSERT_TRUE(s.has_value()) << s.error().display();
    store_ = std::move(*s);
    // The raw connection sees the store's keys without going through the store, so tests can check
    // what was written and plant keys it never wrote.
    raw_.emplace(connect(server_.url()));
  }

  void record(std::string_view key, std::int64_t now) {
    auto r = wait(store_->record(key, now));
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }
  std::uint64_t count(std::string_view key, std::int64_t now, std::uint64_t window) {
    auto r = wait(store_->count_in_window(key, now, window));
    EXPECT_TRUE(r.has_value()) << r.error().display();
    // Returns 999 on failure, so a failed count cannot pass a check that expects 0, 1 or 2.
    return r.value_or(999);
  }

  // Declared before store_ and raw_ and started by its own constructor, so SetUp always finds a
  // listening server.
  RedisServer server_;
  std::shared_ptr<RedisRateLimitStore> store_;
  std::optional<Connection> raw_;
};

// The window is (now - window, now]. With one member at 1000, now 1059 and window 60 give (999,
// 1059], which counts it. Now 1060 gives (1000, 1060], which drops it, and now 999 lies before the
// member.
TEST_F(RedisRateLimit, WindowBoundsAsTheContractStates) {
  EXPECT_EQ(count("K", 1000, 60), 0u);
  EXPECT_EQ(call(*raw_, {"EXISTS", "ostrel:rl:K"}).integer, 0);  // counting writes nothing
  record("K", 1000);
  EXPECT_EQ(count("K", 1000, 1), 1u);
  EXPECT_EQ(count("K", 999, 60), 0u);
  EXPECT_EQ(count("K", 1060, 60), 0u);
  EXPECT_EQ(count("K", 1059, 60), 1u);
  // A zero-length window is empty even at the member's own time.
  EXPECT_EQ(count("K", 1000, 0), 0u);
  record("K", 1000);
  EXPECT_EQ(count("K", 1000, 60), 2u);
  // Keys are matched exactly, so a change of case or a trailing space makes another key.
  EXPECT_EQ(count("k", 1000, 60), 0u);
  EXPECT_EQ(count("K ", 1000, 60), 0u);
}

TEST_F(RedisRateLimit, StoresTimedMembersUnderThePrefixedKeyWithADayToLive) {
  record("alice:send_email", 1000);
  record("alice:send_email", 1000);
  // WITHSCORES flattens the reply into member, score pairs, so two records give four elements.
  const Reply members = call(*raw_, {"ZRANGE", "ostrel:rl:alice:send_email", "0", "-1", "WITHSCORES"});
  ASSERT_EQ(members.elements.size(), 4u);
  for (std::size_t i = 0; i < 4; i += 2) {
    const std::string& m = members.elements[i].text;
    // Each member is the time, a colon and a 36-character UUID, so two records in the same second
    // stay distinct set members and both count.
    ASSERT_EQ(m.size(), 5u + 36u) << m;
    EXPECT_EQ(m.substr(0, 5), "1000:");
    EXPECT_TRUE(common::Uuid::try_parse(m.substr(5)).has_value()) << m;
    EXPECT_EQ(members.elements[i + 1].text, "1000");
  }
  EXPECT_NE(members.elements[0].text, members.elements[2].text);
  EXPECT_EQ(call(*raw_, {"TTL", "ostrel:rl:alice:send_email"}).integer, 86400);
  // After the TTL is shortened by hand, the next record sets it back to a full day.
  call(*raw_, {"EXPIRE", "ostrel:rl:alice:send_email", "10"});
  record("alice:send_email", 1001);
  EXPECT_EQ(call(*raw_, {"TTL", "ostrel:rl:alice:send_email"}).integer, 86400);
}

TEST_F(RedisRateLimit, RetentionIsMeasuredFromTheRecordedTime) {
  call(*raw_, {"ZADD", "ostrel:rl:R", "13600", "old", "13601", "kept"});
  // 100000 - 86400 = 13600, so recording at 100000 removes members scored 13600 or lower. "old"
  // goes, and "kept" at 13601 stays beside the new member.
  record("R", 100000);
  const Reply left = call(*raw_, {"ZRANGE", "ostrel:rl:R", "0", "-1"});
  ASSERT_EQ(left.elements.size(), 2u);
  EXPECT_EQ(left.elements[0].text, "kept");
  // Any member under the key counts, whoever wrote it.
  EXPECT_EQ(count("R", 100000, 86400), 2u);
}

TEST_F(RedisRateLimit, NegativeTimesAndExtremeWindows) {
  record("N", -5);
  EXPECT_EQ(count("N", -5, 1), 1u);
  EXPECT_EQ(count("N", 0, 5), 0u);  // "(-5": exclusive
  EXPECT_EQ(count("N", 0, 6), 1u);
  // The widest possible window still counts the member at -5, so the lower bound does not wrap
  // past it.
  EXPECT_EQ(count("N", -5, std::numeric_limits<std::uint64_t>::max()), 1u);
  record("M", std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(count("M", std::numeric_limits<std::int64_t>::min(), 0), 0u);
}

TEST_F(RedisRateLimit, FailuresAreBackendUnavailableNeverAZero) {
  // A plain string under the key makes redis answer WRONGTYPE to the store's sorted-set commands.
  call(*raw_, {"SET", "ostrel:rl:S", "not a sorted set"});
  auto recorded = wait(store_->record("S", 1000));
  ASSERT_FALSE(recorded.has_value());
  EXPECT_EQ(recorded.error().kind, core::RateLimitStoreError::Kind::BackendUnavailable);
  // rfind with position 0 equal to 0 is a prefix test.
  EXPECT_EQ(
      recorded.error().display().rfind("rate-limit backend unavailable: redis error reply: WRONGTYPE", 0), 0u)
      << recorded.error().display();
  auto counted = wait(store_->count_in_window("S", 1000, 60));
  ASSERT_FALSE(counted.has_value());
  EXPECT_EQ(counted.error().kind, core::RateLimitStoreError::Kind::BackendUnavailable);

  server_.stop();
  auto down = wait(store_->count_in_window("K", 1000, 60));
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().kind, core::RateLimitStoreError::Kind::BackendUnavailable);
  // The restarted server keeps no data, and the same store object answers again.
  server_.start();
  EXPECT_EQ(count("K", 1000, 60), 0u);
}

// A malformed URL and a refused connection both come back from connect with the rate-limit prefix.
TEST(RedisRateLimitConnect, SetUpFailuresAreBackendUnavailable) {
  auto bad = wait(RedisRateLimitStore::connect(rt(), "not a url"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().display(),
            "rate-limit backend unavailable: invalid redis URL: not a URL (expected redis://, unix:// or "
            "redis+unix://)");
  // free_port gives a loopback port with no listener, so the connection is refused.
  auto refused = wait(RedisRateLimitStore::connect(rt(), "redis://127.0.0.1:" + std::to_string(free_port())));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "rate-limit backend unavailable: redis I/O error: Connection refused");
}

}  // namespace
}  // namespace ostrel::redis
