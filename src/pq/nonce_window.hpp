#pragma once
// The replay memory of a receiver of signed messages: the nonces of the most recently accepted
// messages, at most `capacity` of them.
//
// A window that simply forgot its nonces when full would accept every earlier message again,
// so whoever recorded the traffic could replay all of it once enough new messages had passed.
// Instead the oldest nonce (in acceptance order) is evicted one at a time, and the latest
// signing time among the evicted ones is kept as a watermark: a message signed no later than it
// cannot be told apart from a replay of an evicted one, and is refused as one.
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "common/error.hpp"
#include "common/time.hpp"
#include "pq/pq_error.hpp"

namespace ostrel::pq {

class NonceWindow {
 public:
  static constexpr std::size_t kDefaultCapacity = 100'000;

  explicit NonceWindow(std::size_t capacity = kDefaultCapacity);
  NonceWindow(const NonceWindow&) = delete;
  NonceWindow& operator=(const NonceWindow&) = delete;

  // Accepts the message and records its nonce, or refuses it with Replay "{nonce}" when the
  // nonce is remembered or `signed_at` is not later than the watermark. Look-up, insertion and
  // eviction happen under one lock, so of two concurrent deliveries of one message exactly one
  // is accepted. The first eviction emits a WARN event (target ostrel_pq::verdict).
  common::Result<void, PqError> admit(std::string_view nonce, common::Instant signed_at);

  std::size_t capacity() const noexcept { return capacity_; }
  std::size_t size() const;
  // The latest signing time among the evicted nonces; empty until the first eviction.
  std::optional<common::Instant> watermark() const;

 private:
  struct Entry {
    std::string nonce;
    common::Instant signed_at;
  };

  const std::size_t capacity_;
  mutable std::mutex mu_;
  // Acceptance order, oldest first. A deque never moves its elements when growing at the back or
  // shrinking at the front, so the views in `seen_` stay valid.
  std::deque<Entry> order_;
  std::unordered_set<std::string_view> seen_;
  std::optional<common::Instant> watermark_;
};

}  // namespace ostrel::pq
