/*
 * Renders store errors as text with one prefix per kind, and builds the record that invalidation
 * writes: an existing session with its flag set, or a new one keyed by the given id when that
 * parses as a UUID.
 */
#include "core/session_store.hpp"

namespace ostrel::core {

std::string SessionStoreError::display() const {
  switch (kind) {
    case Kind::BackendUnavailable:
      return "session backend unavailable: " + message;
    case Kind::Corrupt:
      return "session store corruption: " + message;
    case Kind::Other:
      break;
  }
  // Reached for Other and for any value outside the three named kinds.
  return "session store: " + message;
}

common::Result<SessionState, SessionStoreError> invalidated_record(std::optional<SessionState> existing,
                                                                   std::string_view session_id) {
  SessionState state;
  if (existing) {
    state = std::move(*existing);
  } else if (auto id = common::Uuid::try_parse(session_id)) {
    state.session_id = *id;
    state.started_at = common::Instant::now();
  } else {
    auto fresh = SessionState::new_session();
    // A failure to create a session becomes Other, carrying the inner error's text.
    if (!fresh) return common::fail(SessionStoreError::other(fresh.error().display()));
    state = std::move(*fresh);
  }
  // Set on every path, so whichever record is built is refused once stored.
  state.invalidated = true;
  return state;
}

}  // namespace ostrel::core
