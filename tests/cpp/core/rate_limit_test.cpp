#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/heap_probe.hpp"
#include "core/policy_run_task.hpp"
#include "core/rate_limit_in_memory.hpp"

namespace ostrel::core {
namespace {

using testing::live_heap_bytes;
using testing::run_now;

std::uint64_t count(InMemoryRateLimitStore& s, std::string_view key, std::int64_t now, std::uint64_t window) {
  auto r = run_now(s.count_in_window(key, now, window));
  EXPECT_TRUE(r.has_value());
  return r.value_or(999);
}
void record(InMemoryRateLimitStore& s, std::string_view key, std::int64_t now) {
  ASSERT_TRUE(run_now(s.record(key, now)).has_value());
}
// Every timestamp the store keeps for `key`, whatever its age.
std::uint64_t kept(InMemoryRateLimitStore& s, std::string_view key) {
  return count(s, key, std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::uint64_t>::max());
}

TEST(RateLimitStore, ErrorTexts) {
  EXPECT_EQ(RateLimitStoreError::backend_unavailable("refused").display(), "rate-limit backend unavailable: refused");
  EXPECT_EQ(RateLimitStoreError::corrupt("bad member").display(), "rate-limit store corruption: bad member");
  EXPECT_EQ(RateLimitStoreError::other("x").display(), "rate-limit store: x");
  EXPECT_EQ(rate_limit_key("agent:7", "pay:out"), "agent:7:pay:out");
  EXPECT_EQ(rate_limit_key("", ""), ":");
}

TEST(RateLimitStore, UnknownKeysCountZero) {
  InMemoryRateLimitStore s;
  EXPECT_EQ(count(s, "k", 1000, 60), 0u);
  record(s, "other", 1000);
  EXPECT_EQ(count(s, "k", 1000, 60), 0u);
}

TEST(RateLimitStore, WindowIsOpenBelowAndClosedAbove) {
  InMemoryRateLimitStore s;
  record(s, "K", 1000);
  struct Case {
    std::int64_t now;
    std::uint64_t window;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {1000, 1, 1}, {999, 60, 0},  // the entry lies after now
      {1060, 60, 0},               // lower bound exclusive
      {1059, 60, 1}, {1000, 0, 0}, {5000, 0, 0},
      {1000, std::numeric_limits<std::uint64_t>::max(), 1},  // a window reaching past the epoch range
      {std::numeric_limits<std::int64_t>::min(), 10, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(count(s, "K", c.now, c.window), c.expected) << c.now << " " << c.window;
  }
}

TEST(RateLimitStore, EqualTimestampsCountOnceEach) {
  InMemoryRateLimitStore s;
  record(s, "K", 500);
  record(s, "K", 500);
  EXPECT_EQ(count(s, "K", 500, 10), 2u);
}

TEST(RateLimitStore, KeysDifferingInOneCharacterOrCaseAreSeparate) {
  InMemoryRateLimitStore s;
  record(s, "alice:pay", 10);
  record(s, "alice:pay", 10);
  record(s, "Alice:pay", 10);
  record(s, "alice:paY", 10);
  EXPECT_EQ(count(s, "alice:pay", 10, 60), 2u);
  EXPECT_EQ(count(s, "Alice:pay", 10, 60), 1u);
  EXPECT_EQ(count(s, "alice:paY", 10, 60), 1u);
  EXPECT_EQ(count(s, "alice:pa", 10, 60), 0u);
}

TEST(RateLimitStore, RecordPrunesOnlyItsKeyRelativeToTheNewTimestamp) {
  InMemoryRateLimitStore s;
  record(s, "K", 13600);
  record(s, "K", 13601);
  record(s, "J", 13600);
  record(s, "K", 100000);  // 100000 - 86400 = 13600: that entry goes, 13601 stays
  EXPECT_EQ(kept(s, "K"), 2u);
  EXPECT_EQ(count(s, "K", 100000, 200000), 2u);
  EXPECT_EQ(kept(s, "J"), 1u);  // another key is untouched

  // A late timestamp older than the retention is appended and dropped at once; the pruning
  // bound is the timestamp just recorded, not the newest one kept.
  record(s, "K", 1);
  EXPECT_EQ(kept(s, "K"), 3u);  // nothing is older than 1 - 86400
  record(s, "K", 200000);                // 200000 - 86400 = 113600 drops 1, 13601, 100000
  EXPECT_EQ(kept(s, "K"), 1u);
  // Counting never prunes, and a long window never sees beyond what pruning kept.
  EXPECT_EQ(count(s, "K", 200000, 10'000'000), 1u);
  EXPECT_EQ(count(s, "K", 200000, 10'000'000), 1u);
}

TEST(RateLimitStore, LateTimestampsTakeTheirPlaceInTheOrder) {
  InMemoryRateLimitStore s;
  for (const std::int64_t t : {100, 50, 75, 100, 60, 200}) record(s, "K", t);
  struct Case {
    std::int64_t now;
    std::uint64_t window;
    std::uint64_t expected;
  };
  const Case cases[] = {{200, 1000, 6}, {100, 1000, 5}, {75, 25, 2}, {75, 26, 3}, {99, 39, 1}, {100, 0, 0}};
  for (const auto& c : cases) EXPECT_EQ(count(s, "K", c.now, c.window), c.expected) << c.now << " " << c.window;
  // Pruning from the front still finds every old entry, wherever it arrived.
  record(s, "K", 86460);  // drops 50 and 60 (at or before 60)
  EXPECT_EQ(kept(s, "K"), 5u);
  EXPECT_EQ(count(s, "K", 86460, 1'000'000), 5u);
}

TEST(RateLimitStore, AHotKeyKeepsOnlyItsRetainedHistory) {
  const std::int64_t before = live_heap_bytes();
  InMemoryRateLimitStore s;
  for (std::int64_t t = 0; t < 100'000; ++t) record(s, "hot", t * 10);  // 1,000,000 s of one key
  EXPECT_EQ(kept(s, "hot"), 8640u);                                    // one day at one every ten seconds
  EXPECT_EQ(count(s, "hot", 999'990, 3600), 360u);
  // What is kept, not all that was ever recorded.
  EXPECT_LE(live_heap_bytes() - before, std::int64_t{4 * 8640 * 8 + 4096});
  // Calm again: the history shrinks, and so does its memory.
  record(s, "hot", 999'990 + 86400);
  EXPECT_EQ(kept(s, "hot"), 1u);
  EXPECT_LE(live_heap_bytes() - before, std::int64_t{64 * 8 + 4096});
}

TEST(RateLimitStore, KeysWhoseTimesAllLeftTheRetentionAreDropped) {
  const std::int64_t before = live_heap_bytes();
  InMemoryRateLimitStore s;
  constexpr std::int64_t t0 = 1'000'000;
  constexpr int kKeys = 20000;
  for (int i = 0; i < kKeys; ++i) record(s, "principal-" + std::to_string(i) + ":pay", t0);
  record(s, "recent", t0);
  record(s, "recent", t0 + 10);
  const std::int64_t full = live_heap_bytes() - before;
  // A sweep goes round the bucket array, at least one bucket per record; the array holds at most
  // about two buckets per key.
  const int turn = 2 * (kKeys + 1);

  // Up to the end of the retention every key stays, however much the sweep goes round.
  for (int i = 0; i < turn; ++i) record(s, "hot", t0 + RATE_LIMIT_RETENTION_SECS - 1);
  EXPECT_EQ(kept(s, "principal-7:pay"), 1u);
  EXPECT_EQ(kept(s, "principal-19999:pay"), 1u);
  EXPECT_GE(live_heap_bytes() - before, full);

  // Past it, a bounded sweep per record gets round to every stale key within one turn, and the
  // memory of the 20000 keys (entries and bucket array alike) comes back.
  for (int i = 0; i <= turn; ++i) record(s, "hot", t0 + RATE_LIMIT_RETENTION_SECS);
  const std::int64_t hot = 16 * static_cast<std::int64_t>(kept(s, "hot"));  // its vector, at most half used
  EXPECT_LT(live_heap_bytes() - before - hot, full / 8);
  EXPECT_EQ(kept(s, "recent"), 2u);  // a key with a time still retained keeps all of them
  EXPECT_EQ(count(s, "principal-7:pay", t0 + RATE_LIMIT_RETENTION_SECS, 1'000'000), 0u);
  EXPECT_EQ(count(s, "recent", t0 + 10, 60), 2u);
  record(s, "principal-7:pay", t0 + RATE_LIMIT_RETENTION_SECS);  // a dropped key starts afresh
  EXPECT_EQ(count(s, "principal-7:pay", t0 + RATE_LIMIT_RETENTION_SECS, 60), 1u);
}

TEST(RateLimitStore, OneTimeFromAClockSetAheadDoesNotAgeOutOtherKeys) {
  InMemoryRateLimitStore s;
  for (int i = 0; i < 100; ++i) record(s, "k" + std::to_string(i), 1000);
  record(s, "ahead", 1000 + 10 * RATE_LIMIT_RETENTION_SECS);
  record(s, "k0", 1001);  // the clock is back
  for (int i = 0; i < 1000; ++i) record(s, "k1", 1002);
  EXPECT_EQ(kept(s, "k0"), 2u);
  EXPECT_EQ(kept(s, "k1"), 1001u);
  for (int i = 2; i < 100; ++i) EXPECT_EQ(kept(s, "k" + std::to_string(i)), 1u) << i;
}

TEST(RateLimitStore, ExtremeTimestampsDoNotOverflow) {
  InMemoryRateLimitStore s;
  const auto lo = std::numeric_limits<std::int64_t>::min();
  const auto hi = std::numeric_limits<std::int64_t>::max();
  record(s, "K", lo);
  record(s, "K", lo + 1);
  EXPECT_EQ(kept(s, "K"), 1u);  // lo itself lies below every window's exclusive lower bound
  EXPECT_EQ(count(s, "K", lo + 1, 1), 1u);
  record(s, "K", hi);  // everything older than hi - 86400 goes
  EXPECT_EQ(kept(s, "K"), 1u);
  EXPECT_EQ(count(s, "K", hi, 1), 1u);
  EXPECT_EQ(count(s, "K", hi, std::numeric_limits<std::uint64_t>::max()), 1u);
}

TEST(RateLimitStore, BrokenLockFailsEveryLaterCall) {
  InMemoryRateLimitStore s;
  record(s, "K", 10);
  // An update interrupted by a failed allocation leaves counts that can no longer be trusted.
  testing::fail_next_allocation();
  EXPECT_THROW((void)s.record("J", 10), std::bad_alloc);
  for (int i = 0; i < 2; ++i) {
    const auto r = run_now(s.record("K", 11));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, RateLimitStoreError::Kind::Other);
    EXPECT_EQ(r.error().display(), "rate-limit store: rate-limit lock poisoned");
    const auto c = run_now(s.count_in_window("K", 11, 60));
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().kind, RateLimitStoreError::Kind::Other);
    EXPECT_EQ(c.error().message, "rate-limit lock poisoned");
    const auto unknown = run_now(s.count_in_window("never", 11, 60));
    EXPECT_FALSE(unknown.has_value());  // a broken store never answers 0 for an unknown key
  }
}

TEST(RateLimitStore, ConcurrentRecordsAreAllCounted) {
  auto s = std::make_shared<InMemoryRateLimitStore>();
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        ASSERT_TRUE(run_now(s->record("shared", 1000)).has_value());
        ASSERT_TRUE(run_now(s->record("own" + std::to_string(t), 1000)).has_value());
        ASSERT_TRUE(run_now(s->count_in_window("shared", 1000, 60)).has_value());
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(count(*s, "shared", 1000, 60), std::uint64_t{kThreads * kPerThread});
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(count(*s, "own" + std::to_string(t), 1000, 60), std::uint64_t{kPerThread});
}

}  // namespace
}  // namespace ostrel::core
