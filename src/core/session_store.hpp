#pragma once
// Where sessions are kept so that a session marked invalidated is refused by every component
// that consults the store: in process, or shared by replicas through a service.
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "core/action.hpp"
#include "runtime/eventual.hpp"

namespace ostrel::core {

struct SessionStoreError {
  enum class Kind { BackendUnavailable, Corrupt, Other };
  Kind kind;
  std::string message;

  static SessionStoreError backend_unavailable(std::string m) {
    return {Kind::BackendUnavailable, std::move(m)};
  }
  static SessionStoreError corrupt(std::string m) { return {Kind::Corrupt, std::move(m)}; }
  static SessionStoreError other(std::string m) { return {Kind::Other, std::move(m)}; }

  // "session backend unavailable: {}", "session store corruption: {}", "session store: {}"
  std::string display() const;
};

// The session id is an opaque key: not parsed, normalised, or compared with the record's own
// session_id. Shared between threads; every implementation allows concurrent calls. Callers treat
// an error as a refusal. A store in process answers on the spot, one on the network with a task.
class SessionStore {
 public:
  using GetResult = common::Result<std::optional<SessionState>, SessionStoreError>;
  using PutResult = common::Result<void, SessionStoreError>;

  virtual ~SessionStore() = default;

  // Both copy what they need from their arguments before returning.
  virtual runtime::Eventual<GetResult> get(std::string_view session_id) = 0;
  // Replaces any record under that id.
  virtual runtime::Eventual<PutResult> put(std::string_view session_id, SessionState state) = 0;
};

// The record `invalidate` writes: `existing` with its flag set, or, for a session never stored, a
// new one (a poison pill) whose session_id is `session_id` when that reads as a UUID, else a
// random one: Other when none can be drawn.
common::Result<SessionState, SessionStoreError> invalidated_record(std::optional<SessionState> existing,
                                                                   std::string_view session_id);

}  // namespace ostrel::core
