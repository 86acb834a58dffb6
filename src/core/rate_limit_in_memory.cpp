#include "core/rate_limit_in_memory.hpp"

#include <algorithm>
#include <mutex>

#include "common/saturating.hpp"

namespace ostrel::core {
namespace {

// Buckets examined per record: with the map's load factor at most one, a handful of keys.
constexpr std::size_t kSweepBucketsPerRecord = 4;

RateLimitStoreError poisoned() { return RateLimitStoreError::other("rate-limit lock poisoned"); }

}  // namespace

void InMemoryRateLimitStore::History::add(std::int64_t t) {
  // Times come from one clock, so this is nearly always an append; a time that arrives late
  // (the clock was set back) takes its place in the order.
  if (times.size() == head || times.back() <= t) {
    times.push_back(t);
  } else {
    times.insert(std::upper_bound(times.begin() + static_cast<std::ptrdiff_t>(head), times.end(), t), t);
  }
}

void InMemoryRateLimitStore::History::prune_through(std::int64_t bound) {
  const auto live_begin = times.begin() + static_cast<std::ptrdiff_t>(head);
  head = static_cast<std::size_t>(std::upper_bound(live_begin, times.end(), bound) - times.begin());
  if (head * 2 < times.size()) return;
  times.erase(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(head));
  head = 0;
  // A key that was hot and has calmed down gives its memory back.
  if (times.capacity() > 64 && times.size() * 4 < times.capacity()) times.shrink_to_fit();
}

void InMemoryRateLimitStore::sweep(std::int64_t bound) {
  for (std::size_t step = 0; step < kSweepBucketsPerRecord; ++step) {
    const std::size_t bucket = sweep_cursor_++ % counts_.bucket_count();
    for (auto it = counts_.begin(bucket); it != counts_.end(bucket);) {
      if (it->second.times.back() > bound) {
        ++it;
        continue;
      }
      counts_.erase(counts_.find(it->first));
      it = counts_.begin(bucket);
    }
  }
  // After a burst of keys has aged out, the bucket array shrinks with them.
  if (counts_.bucket_count() > 1024 && counts_.size() * 8 < counts_.bucket_count()) counts_.rehash(0);
}

runtime::Eventual<RateLimitStore::RecordResult> InMemoryRateLimitStore::record(std::string_view key,
                                                                               std::int64_t now) {
  std::unique_lock lock(mu_);
  if (broken_) return common::fail(poisoned());
  try {
    // Measured from the earlier of this time and the previous record's, so that one time from a
    // clock set far ahead cannot on its own age out the keys it did not touch.
    std::int64_t stale = 0;
    if (!__builtin_sub_overflow(std::min(previous_now_, now), RATE_LIMIT_RETENTION_SECS, &stale)) sweep(stale);
    previous_now_ = now;

    auto it = counts_.find(key);
    if (it == counts_.end()) it = counts_.try_emplace(std::string(key)).first;
    History& history = it->second;
    history.add(now);
    // Entries at or before now - retention go; when that bound lies below the 64-bit range
    // nothing can be that old.
    std::int64_t oldest_dropped = 0;
    if (!__builtin_sub_overflow(now, RATE_LIMIT_RETENTION_SECS, &oldest_dropped)) {
      history.prune_through(oldest_dropped);
    }
  } catch (...) {
    broken_ = true;
    throw;
  }
  return RecordResult{};
}

runtime::Eventual<RateLimitStore::CountResult> InMemoryRateLimitStore::count_in_window(
    std::string_view key, std::int64_t now, std::uint64_t window_secs) {
  std::shared_lock lock(mu_);
  if (broken_) return common::fail(poisoned());
  const auto it = counts_.find(key);
  if (it == counts_.end()) return CountResult{0};
  const auto live = it->second.live();
  // A window reaching past the beginning of the 64-bit range counts everything up to now.
  const std::int64_t lower = common::saturating_sub(now, window_secs);
  const auto first = std::upper_bound(live.begin(), live.end(), lower);
  const auto last = std::upper_bound(first, live.end(), now);
  return CountResult{static_cast<std::uint64_t>(last - first)};
}

}  // namespace ostrel::core
