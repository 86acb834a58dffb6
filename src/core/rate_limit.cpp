#include "core/rate_limit.hpp"

#include <cstring>

namespace ostrel::core {

std::string RateLimitStoreError::display() const {
  switch (kind) {
    case Kind::BackendUnavailable: return "rate-limit backend unavailable: " + message;
    case Kind::Corrupt: return "rate-limit store corruption: " + message;
    case Kind::Other: break;
  }
  return "rate-limit store: " + message;
}

std::string rate_limit_key(std::string_view principal_id, std::string_view action_name) {
  // Built on every evaluation of a rate-limited set: one sizing and two copies, without the
  // capacity checks of appending piece by piece.
  // The operation returns `size`, not the length it is handed: libstdc++ 12 hands it the whole
  // capacity once the key outgrows the inline buffer, which would keep uninitialised bytes.
  const std::size_t size = principal_id.size() + 1 + action_name.size();
  std::string key;
  key.resize_and_overwrite(size, [&](char* out, std::size_t) {
    std::memcpy(out, principal_id.data(), principal_id.size());
    out[principal_id.size()] = ':';
    std::memcpy(out + principal_id.size() + 1, action_name.data(), action_name.size());
    return size;
  });
  return key;
}

}  // namespace ostrel::core
