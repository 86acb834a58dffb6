#include "core/rate_limit.hpp"

namespace ostrel::core {

std::string RateLimitStoreError::display() const {
  switch (kind) {
    case Kind::BackendUnavailable: return "rate-limit backend unavailable: " + message;
    case Kind::Corrupt: return "rate-limit store corruption: " + message;
    case Kind::Other: break;
  }
  return "rate-limit store: " + message;
}

runtime::Task<RateLimitStore::RecordResult> ImmediateRateLimitStore::record(std::string_view key,
                                                                           std::int64_t now) {
  co_return record_now(key, now);
}

runtime::Task<RateLimitStore::CountResult> ImmediateRateLimitStore::count_in_window(std::string_view key,
                                                                                    std::int64_t now,
                                                                                    std::uint64_t window_secs) {
  co_return count_now(key, now, window_secs);
}

std::string rate_limit_key(std::string_view principal_id, std::string_view action_name) {
  std::string key;
  key.reserve(principal_id.size() + 1 + action_name.size());
  key += principal_id;
  key += ':';
  key += action_name;
  return key;
}

}  // namespace ostrel::core
