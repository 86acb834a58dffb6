#pragma once
#include <cstddef>
#include <cstdint>
#include <limits>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/rate_limit.hpp"

namespace ostrel::core {

// How long the in-memory store keeps a key's timestamps, measured back from the timestamp
// just recorded for that key.
inline constexpr std::int64_t RATE_LIMIT_RETENTION_SECS = 86400;

// Counts in process, at a cost that does not grow with a key's history: each key keeps its
// timestamps in ascending order, `record` prunes that key's entries older than the retention
// from the front, and a count is two binary searches. Keys whose newest timestamp has left the
// retention are dropped by a sweep over a few hash buckets on each `record` (no timer, no
// thread), so memory comes back once traffic has moved on to other keys.
// Answers on the spot.
class InMemoryRateLimitStore final : public RateLimitStore {
 public:
  InMemoryRateLimitStore() = default;

  runtime::Eventual<RecordResult> record(std::string_view key, std::int64_t now) override;
  runtime::Eventual<CountResult> count_in_window(std::string_view key, std::int64_t now,
                                                 std::uint64_t window_secs) override;

 private:
  // One key's timestamps, ascending. Those before `head` are pruned; they are moved out once they
  // make up half of the vector, so pruning from the front costs a constant amount per entry.
  struct History {
    std::vector<std::int64_t> times;
    std::size_t head = 0;

    std::span<const std::int64_t> live() const noexcept { return std::span(times).subspan(head); }
    std::size_t size() const noexcept { return times.size() - head; }
    void add(std::int64_t t);
    void prune_through(std::int64_t bound);
  };

  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  using Map = std::unordered_map<std::string, History, KeyHash, std::equal_to<>>;

  // Drops the keys of the next few buckets whose newest timestamp is at or before `bound`.
  void sweep(std::int64_t bound);

  mutable std::shared_mutex mu_;
  // Set when an update was interrupted (an exception while the map was being changed): the
  // counts can no longer be trusted, so every later call fails instead of answering.
  bool broken_ = false;
  Map counts_;
  // The timestamp of the last record, whatever its key.
  std::int64_t previous_now_ = std::numeric_limits<std::int64_t>::min();
  std::size_t sweep_cursor_ = 0;  // the next bucket to sweep
};

}  // namespace ostrel::core
