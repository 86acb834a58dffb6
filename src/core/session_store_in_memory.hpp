#pragma once
#include <cstddef>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/session_store.hpp"

namespace ostrel::core {

// Sessions in process: lost on restart, not shared between replicas, never expired. Answers on
// the spot, so even a caller that cannot wait on the runtime (a listener callback on a runtime
// worker) can use it.
class InMemorySessionStore final : public SessionStore {
 public:
  InMemorySessionStore() = default;

  runtime::Eventual<GetResult> get(std::string_view session_id) override;
  runtime::Eventual<PutResult> put(std::string_view session_id, SessionState state) override;
  // 0 when the lock is broken.
  std::size_t len() const;

 private:
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };

  mutable std::shared_mutex mu_;
  // Set when an update was interrupted: the map can no longer be trusted.
  bool broken_ = false;
  std::unordered_map<std::string, SessionState, KeyHash, std::equal_to<>> sessions_;
};

}  // namespace ostrel::core
