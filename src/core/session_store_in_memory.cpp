#include "core/session_store_in_memory.hpp"

#include <mutex>

namespace ostrel::core {
namespace {

SessionStoreError poisoned() { return SessionStoreError::other("session lock poisoned"); }

}  // namespace

SessionStore::GetResult InMemorySessionStore::get_now(std::string_view session_id) const {
  std::shared_lock lock(mu_);
  if (broken_) return common::fail(poisoned());
  const auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return std::optional<SessionState>();
  return std::optional<SessionState>(it->second);
}

SessionStore::PutResult InMemorySessionStore::put_now(std::string_view session_id, SessionState state) {
  std::unique_lock lock(mu_);
  if (broken_) return common::fail(poisoned());
  try {
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) {
      sessions_.emplace(std::string(session_id), std::move(state));
    } else {
      it->second = std::move(state);
    }
  } catch (...) {
    broken_ = true;
    throw;
  }
  return {};
}

std::size_t InMemorySessionStore::len() const {
  std::shared_lock lock(mu_);
  return broken_ ? 0 : sessions_.size();
}

runtime::Task<SessionStore::GetResult> InMemorySessionStore::get(std::string_view session_id) {
  return runtime::ready(get_now(session_id));
}

runtime::Task<SessionStore::PutResult> InMemorySessionStore::put(std::string_view session_id,
                                                                 SessionState state) {
  return runtime::ready(put_now(session_id, std::move(state)));
}

}  // namespace ostrel::core
