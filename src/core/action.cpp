/*
 * Implements the helpers of the action types: principal kind names in both directions through
 * kPrincipalKindNames, typed parameter lookups, haversine distance, and factories that draw random
 * ids. create moves the four parts into a context and then calls assign_evaluation, so a created
 * context and one assembled in place get evaluation_id and timestamp the same way. create,
 * assign_evaluation and new_session all pass on a random-source error rather than yield a value
 * without an id.
 */
#include "core/action.hpp"

#include <array>
#include <cmath>
#include <utility>

namespace ostrel::core {

std::string_view principal_kind_text(PrincipalKind kind) {
  const auto i = static_cast<std::size_t>(kind);
  // A value outside the enumerators maps to index 0, "user".
  return i < kPrincipalKindNames.size() ? kPrincipalKindNames[i] : kPrincipalKindNames[0];
}

std::optional<PrincipalKind> parse_principal_kind(std::string_view text) {
  for (std::size_t i = 0; i < kPrincipalKindNames.size(); ++i) {
    // The index maps back to the enumerator only because the array is in enumerator order.
    if (kPrincipalKindNames[i] == text) return static_cast<PrincipalKind>(i);
  }
  return std::nullopt;
}

std::optional<double> ActionDescriptor::param_as_f64(std::string_view key) const {
  auto it = params.find(key);
  if (it == params.end()) return std::nullopt;
  // An absent key gives empty; a present key of another type is left to as_f64.
  return it->second.as_f64();
}

const std::string* ActionDescriptor::param_as_str(std::string_view key) const {
  auto it = params.find(key);
  if (it == params.end()) return nullptr;
  return it->second.as_string();
}

std::optional<double> GeoLocation::distance_km(const GeoLocation& other) const {
  if (!latitude || !longitude || !other.latitude || !other.longitude) return std::nullopt;
  constexpr double k = 0.017453292519943295;  // pi / 180
  constexpr double earth_radius_km = 6371.0;   // mean radius
  const double dlat = (*other.latitude - *latitude) * k;
  const double dlon = (*other.longitude - *longitude) * k;
  const double s_lat = std::sin(dlat / 2);
  const double s_lon = std::sin(dlon / 2);
  // Worked case: two points one degree of latitude apart on one meridian give dlat = 0.017453, a ≈
  // 7.6e-5, c ≈ 0.017453 rad, about 111.2 km.
  const double a = s_lat * s_lat + std::cos(*latitude * k) * std::cos(*other.latitude * k) * s_lon * s_lon;
  const double c = 2 * std::asin(std::sqrt(a));
  return c * earth_radius_km;
}

common::Result<SessionState, common::RandomError> SessionState::new_session() {
  auto id = common::Uuid::new_v4();
  if (!id) return common::fail(std::move(id.error()));
  SessionState s;
  // action_count stays 0, history empty, not invalidated, and no origin address, device or geo.
  s.session_id = *id;
  s.started_at = common::Instant::now();
  return s;
}

common::Result<ActionContext, common::RandomError> ActionContext::create(Principal principal,
                                                                         ActionDescriptor action,
                                                                         SessionState session,
                                                                         EnvContext env) {
  ActionContext ctx;
  ctx.principal = std::move(principal);
  ctx.action = std::move(action);
  ctx.session = std::move(session);
  ctx.env = std::move(env);
  // On failure the partly built context is discarded with the error.
  if (auto assigned = ctx.assign_evaluation(); !assigned) return common::fail(std::move(assigned.error()));
  return ctx;
}

common::Result<void, common::RandomError> ActionContext::assign_evaluation() {
  auto id = common::Uuid::new_v4();
  if (!id) return common::fail(std::move(id.error()));
  evaluation_id = *id;
  timestamp = common::Instant::now();
  return {};
}

}  // namespace ostrel::core
