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
  return "session store: " + message;
}

SessionState invalidated_record(std::optional<SessionState> existing, std::string_view session_id) {
  SessionState state;
  if (existing) {
    state = std::move(*existing);
  } else {
    state = SessionState::new_session();
    if (auto id = common::Uuid::try_parse(session_id)) state.session_id = *id;
  }
  state.invalidated = true;
  return state;
}

}  // namespace ostrel::core
