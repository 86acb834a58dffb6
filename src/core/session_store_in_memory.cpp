/*
 * Keeps sessions in a map behind a reader-writer lock: get and len take the shared lock and put
 * the exclusive one, and each answers at once. An exception thrown inside put marks the store
 * broken, after which get and put fail with Other and len reports 0.
 */
#include "core/session_store_in_memory.hpp"

#include <mutex>

namespace ostrel::core {
namespace {

SessionStoreError poisoned() { return SessionStoreError::other("session lock poisoned"); }

}  // namespace

runtime::Eventual<SessionStore::GetResult> InMemorySessionStore::get(std::string_view session_id) {
  std::shared_lock lock(mu_);
  if (broken_) return common::fail(poisoned());
  const auto it = sessions_.find(session_id);
  // An unknown id is an empty optional, not an error.
  if (it == sessions_.end()) return GetResult{std::nullopt};
  return GetResult{it->second};
}

runtime::Eventual<SessionStore::PutResult> InMemorySessionStore::put(std::string_view session_id,
                                                                     SessionState state) {
  std::unique_lock lock(mu_);
  if (broken_) return common::fail(poisoned());
  try {
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) {
      // The key becomes an owned string only on insert; lookups hash the string_view through the
      // transparent KeyHash.
      sessions_.emplace(std::string(session_id), std::move(state));
    } else {
      it->second = std::move(state);
    }
  } catch (...) {
    // The map may be half-updated, so later calls refuse it; the exception still reaches the
    // caller.
    broken_ = true;
    throw;
  }
  return PutResult{};
}

std::size_t InMemorySessionStore::len() const {
  std::shared_lock lock(mu_);
  return broken_ ? 0 : sessions_.size();
}

}  // namespace ostrel::core
