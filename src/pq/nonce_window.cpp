/*
 * Implements the replay window under one mutex. admit refuses a nonce that is already remembered
 * or signed no later than the watermark. Otherwise it appends the nonce to the deque and the set,
 * and once the deque exceeds capacity it evicts the front entry and raises the watermark to that
 * entry's signing time. The one-time warning is logged after the lock is released.
 */
#include "pq/nonce_window.hpp"

#include <algorithm>

#include "common/log.hpp"

namespace ostrel::pq {

using common::fail;
using common::Result;

// A capacity of zero is raised to one, so the window always remembers at least the last accepted
// nonce.
NonceWindow::NonceWindow(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

Result<void, PqError> NonceWindow::admit(std::string_view nonce, common::Instant signed_at) {
  bool first_eviction = false;
  {
    std::lock_guard lock(mu_);
    if ((watermark_ && signed_at <= *watermark_) || seen_.contains(nonce))
      return fail(PqError::replay(std::string(nonce)));
    order_.push_back(Entry{std::string(nonce), signed_at});
    seen_.insert(order_.back().nonce);
    if (order_.size() > capacity_) {
      // True only on the eviction that first sets the watermark, so the warning is emitted once
      // per window.
      first_eviction = !watermark_.has_value();
      const Entry& oldest = order_.front();
      // Eviction follows acceptance order, not signing order, so std::max keeps the watermark from
      // moving back: with watermark 10 and an evicted entry signed at 7, it stays 10.
      watermark_ = watermark_ ? std::max(*watermark_, oldest.signed_at) : oldest.signed_at;
      seen_.erase(oldest.nonce);
      order_.pop_front();
    }
  }
  if (first_eviction) {
    common::log::emit(common::log::Level::Warn, "ostrel_pq::verdict", "pq/src/verdict",
                      "nonce cache full: the oldest nonces are now evicted, and messages signed no later "
                      "than the newest evicted one are refused as replays");
  }
  return {};
}

std::size_t NonceWindow::size() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

std::optional<common::Instant> NonceWindow::watermark() const {
  std::lock_guard lock(mu_);
  return watermark_;
}

}  // namespace ostrel::pq
