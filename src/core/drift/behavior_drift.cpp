/*
 * Compares a session's average actions per minute against a warning and a violation threshold.
 * detect supplies the current time to signal_at, which does the work for any given time.
 */
#include "core/drift/behavior_drift.hpp"

#include <string>

#include "common/time.hpp"

namespace ostrel::core {

DriftSignal BehaviorDrift::detect(const ActionContext& ctx) const {
  return signal_at(ctx, common::Instant::now());
}

DriftSignal BehaviorDrift::signal_at(const ActionContext& ctx, const common::Instant& now) const {
  std::int64_t minutes = common::whole_seconds_between(ctx.session.started_at, now) / 60;
  // Also covers a session that claims to start in the future.
  if (minutes < 2) minutes = 1;
  // Integer division truncates. The violation test runs first, so a rate above both thresholds
  // yields only the violation.
  const std::uint64_t rate = ctx.session.action_count / static_cast<std::uint64_t>(minutes);
  if (rate > violation_per_min_) {
    return DriftViolation{std::string(kName), "action rate (" + std::to_string(rate) +
                                                  "/min) exceeds violation threshold (" +
                                                  std::to_string(violation_per_min_) + ")"};
  }
  if (rate > warn_per_min_) {
    return DriftWarning{std::string(kName), "elevated action rate: " + std::to_string(rate) + "/min"};
  }
  return NoDrift{};
}

}  // namespace ostrel::core
