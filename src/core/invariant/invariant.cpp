/*
 * Tests one invariant against an action context by dispatching on the kind of check it holds.
 * Parameter bounds accept an absent parameter but break on one that is not a finite number. The
 * session age check alone reads the clock, and a predicate that is missing or throws counts as
 * broken. The factory functions pair each check with a generated description.
 */
#include "core/invariant/invariant.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>
#include <type_traits>

#include "common/number_text.hpp"
#include "common/time.hpp"

namespace ostrel::core {
namespace {

bool listed(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool predicate_holds(const Predicate& p, const ActionContext& ctx) {
  // An absent or empty function breaks the invariant rather than passing it.
  if (!p.fn || !*p.fn) return false;
  // The evaluator contract has no failure path, so a throwing check must become a refusal here
  // rather than escape into the gate's chain.
  try {
    return (*p.fn)(ctx);
  } catch (...) {
    return false;
  }
}

// The bounded parameter: absent, a finite number, or present with another value.
struct BoundedParam {
  // True when the parameter exists, even if its value is not a usable number.
  bool present = false;
  std::optional<double> number;  // finite numbers only
};

BoundedParam bounded_param(const ActionContext& ctx, const std::string& field) {
  const auto it = ctx.action.params.find(field);
  if (it == ctx.action.params.end()) return {};
  const auto v = it->second.as_f64();
  // A value as_f64 rejects, or NaN or infinity, is present with no number, so it fails both the
  // upper and the lower bound.
  if (!v || !std::isfinite(*v)) return {true, std::nullopt};
  return {true, v};
}

const std::string* bound_field(const InvariantCheck& check) {
  if (const auto* c = std::get_if<ParamAtMost>(&check)) return &c->field;
  if (const auto* c = std::get_if<ParamAtLeast>(&check)) return &c->field;
  return nullptr;
}

}  // namespace

// Lets a caller tell a bound broken by a non-number apart from one broken by size. It is always
// false for checks that are not bounds.
bool Invariant::breaks_on_non_number(const ActionContext& ctx) const {
  const std::string* field = bound_field(check);
  if (field == nullptr) return false;
  const BoundedParam p = bounded_param(ctx, *field);
  return p.present && !p.number;
}

bool Invariant::holds(const ActionContext& ctx) const {
  // The other checks ignore `now`, so only the age check pays for reading the clock.
  if (std::holds_alternative<MaxSessionAge>(check)) return holds_at(ctx, common::Instant::now());
  return holds_at(ctx, common::Instant{});
}

bool Invariant::holds_at(const ActionContext& ctx, const common::Instant& now) const {
  return std::visit(
      [&](const auto& c) -> bool {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, ParamAtMost>) {
          const BoundedParam p = bounded_param(ctx, c.field);
          // For example, with a maximum of 10, an absent parameter holds, 10 holds, and 12 breaks.
          return !p.present || (p.number && *p.number <= c.max);
        } else if constexpr (std::is_same_v<C, ParamAtLeast>) {
          const BoundedParam p = bounded_param(ctx, c.field);
          return !p.present || (p.number && *p.number >= c.min);
        } else if constexpr (std::is_same_v<C, MaxActionsPerSession>) {
          // The limit is inclusive: a limit of 3 still allows a count of 3.
          return ctx.session.action_count <= c.limit;
        } else if constexpr (std::is_same_v<C, MaxSessionAge>) {
          // Age is counted in whole seconds, and an age equal to the limit holds.
          return common::whole_seconds_between(ctx.session.started_at, now) <= c.limit_secs;
        } else if constexpr (std::is_same_v<C, ActionAllowList>) {
          return listed(c.names, ctx.action.name);
        } else if constexpr (std::is_same_v<C, ActionBlockList>) {
          return !listed(c.names, ctx.action.name);
        } else {
          static_assert(std::is_same_v<C, Predicate>);
          return predicate_holds(c, ctx);
        }
      },
      check);
}

Invariant Invariant::param_at_most(std::string name, std::string field, double max) {
  std::string description = "parameter '";
  description += field;
  description += "' must be at most ";
  // The bound is written with plain_number_text, giving text like "parameter 'amount' must be at
  // most " followed by that number.
  description += common::plain_number_text(max);
  return Invariant{ParamAtMost{std::move(field), max}, std::move(name), std::move(description)};
}

// The name is fixed; a limit of 3 gives the description "maximum 3 actions per session".
Invariant Invariant::max_session_actions(std::uint64_t limit) {
  std::string description = "maximum ";
  description += std::to_string(limit);
  description += " actions per session";
  return Invariant{MaxActionsPerSession{limit}, "max_session_actions", std::move(description)};
}

}  // namespace ostrel::core
