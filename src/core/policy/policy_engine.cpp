/*
 * Decides actions against the active compiled rule set: the first rule whose conditions all hold
 * decides, and when none does the action is refused. evaluate loads the set once. Without rate
 * limits it scans straight through. With them, it first records the action in the rate store and
 * then matches. Matching is one scan over a Cursor of (rule, condition): scan stops at each
 * rate-limit condition, count asks the store, and settle moves the cursor on. When a store answer
 * is not ready, the cursor, the key and a share of the set move into a coroutine that resumes the
 * same scan, so an answer that is ready is never waited on.
 */
#include "core/policy/policy_engine.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "common/caller_text.hpp"
#include "common/log.hpp"
#include "common/time.hpp"
#include "core/policy/pattern.hpp"
#include "core/rate_limit_in_memory.hpp"

namespace ostrel::core {
namespace {

namespace log = common::log;
constexpr std::string_view kTarget = "ostrel_core::policy";
constexpr std::string_view kFile = "core/src/policy";

// Stands in for a missing store so that a set with rate limits fails closed.
class NoRateLimitStore final : public RateLimitStore {
 public:
  runtime::Eventual<RecordResult> record(std::string_view, std::int64_t) override {
    // Every record fails, so evaluate_counted refuses each action of a set with rate limits before
    // any rule is looked at.
    return RecordResult{common::fail(unavailable())};
  }
  runtime::Eventual<CountResult> count_in_window(std::string_view, std::int64_t, std::uint64_t) override {
    return CountResult{common::fail(unavailable())};
  }

 private:
  static RateLimitStoreError unavailable() {
    return RateLimitStoreError::backend_unavailable("no rate-limit store configured");
  }
};

Decision refuse(const ActionContext& ctx, std::string reason, RefuseCode code) {
  // Refusals from here are attributed to "policy" and carry the context's evaluation id.
  return Refuse{RefuseReason{std::string(PolicyEngine::NAME), std::move(reason), ctx.evaluation_id, code}};
}

void warn_store(std::string_view message, const RateLimitStoreError& e, std::string_view key) {
  // The level is checked before display() so that no error text is built while warnings are off.
  if (!log::enabled(log::Level::Warn)) return;
  const std::string error = e.display();
  log::emit(log::Level::Warn, kTarget, kFile, message, {{"error", error}, {"key", key}});
}

Decision record_failed(const ActionContext& ctx, const RateLimitStoreError& e, std::string_view key) {
  warn_store("rate-limit store record failed, refusing action", e, key);
  // The store's error goes only to the log; the caller gets the same code as a refusing rule.
  return refuse(ctx, "rate-limit backend unavailable", RefuseCode::POLICY_DENIED);
}

// A count the store could not establish fails the condition.
bool within_limit(const RateLimitStore::CountResult& n, std::uint64_t max, std::string_view key) {
  if (!n) {
    warn_store("rate-limit store error, failing closed", n.error(), key);
    return false;
  }
  // The action was recorded before this count is asked, so with max 3 the third action in the
  // window holds and the fourth fails.
  return *n <= max;
}

}  // namespace

// A store of its own: counts are not shared with any other engine.
PolicyEngine::PolicyEngine(PolicySet policies)
    : PolicyEngine(std::move(policies), std::make_shared<InMemoryRateLimitStore>()) {}

PolicyEngine::PolicyEngine(PolicySet policies, std::shared_ptr<RateLimitStore> rate_store)
    : rate_store_(rate_store ? std::move(rate_store) : std::make_shared<NoRateLimitStore>()),
      active_(std::make_shared<const CompiledPolicySet>(std::move(policies))) {}

void PolicyEngine::reload(PolicySet policies) {
  auto compiled = std::make_shared<const CompiledPolicySet>(std::move(policies));
  // The rule count is read before the move below empties `compiled`.
  const std::size_t n = compiled->rules().size();
  // Release pairs with the acquire loads in evaluate and active(), so a thread that sees the new
  // set sees it fully built.
  active_.store(std::move(compiled), std::memory_order_release);
  if (log::enabled(log::Level::Info)) {
    std::string message = "policies reloaded: ";
    message += std::to_string(n);
    message += " rules";
    log::emit(log::Level::Info, kTarget, kFile, message);
  }
}

// One overload per condition kind: std::visit refuses to compile a kind without one.
struct PolicyEngine::ConditionCheck {
  const PreparedCondition& prepared;
  const ActionContext& ctx;

  // Only the RateLimit overload returns AskStore; every other condition is settled here.
  static Holds holds(bool b) { return b ? Holds::Yes : Holds::No; }

  Holds operator()(const cond::IdentityRole& c) const {
    const auto& roles = ctx.principal.roles;
    // Holds when any one of the principal's roles equals the condition's role exactly.
    return holds(std::find(roles.begin(), roles.end(), c.role) != roles.end());
  }
  Holds operator()(const cond::IdentityKind& c) const { return holds(ctx.principal.kind == c.kind); }
  Holds operator()(const cond::IdentityId& c) const { return holds(ctx.principal.id == c.id); }
  Holds operator()(const cond::Action& c) const { return holds(pattern_matches(c.pattern, ctx.action.name)); }
  Holds operator()(const cond::ParamMax& c) const {
    const auto v = ctx.action.param_as_f64(c.field);
    // An absent or non-numeric parameter gives no value, and the condition fails.
    return holds(v && *v <= c.max);  // false for NaN on either side
  }
  Holds operator()(const cond::ParamMin& c) const {
    const auto v = ctx.action.param_as_f64(c.field);
    return holds(v && *v >= c.min);
  }
  Holds operator()(const cond::ParamIn& c) const {
    const std::string* s = ctx.action.param_as_str(c.field);
    // The parameter must be present as a string (non-null pointer) and equal one listed value
    // exactly.
    return holds(s != nullptr && std::find(c.values.begin(), c.values.end(), *s) != c.values.end());
  }
  // The count lives in the store, so scan stops here and the caller asks for it.
  Holds operator()(const cond::RateLimit&) const { return Holds::AskStore; }
  Holds operator()(const cond::SessionAgeMax&) const {
    const std::uint64_t limit = std::get<std::uint64_t>(prepared);
    // Wall-clock time now, not the evaluation's start: the session keeps ageing.
    const std::int64_t age = common::whole_seconds_between(ctx.session.started_at, common::Instant::now());
    // A session whose start lies ahead of now (negative age) holds. With limit 60, an age of 60
    // holds and 61 fails.
    return holds(age < 0 || static_cast<std::uint64_t>(age) <= limit);
  }
  Holds operator()(const cond::Resource& c) const {
    return holds(ctx.action.resource.has_value() && pattern_matches(c.pattern, *ctx.action.resource));
  }
  Holds operator()(const cond::TimeWindow& c) const {
    // prepared holds either the compiled window or the error from compiling it.
    if (const auto* w = std::get_if<TimeWindow>(&prepared)) return holds(w->contains(ctx.timestamp));
    const auto& e = std::get<TimeWindowError>(prepared);
    if (log::enabled(log::Level::Warn)) {
      if (e.kind == TimeWindowError::Kind::UnknownZone) {
        log::emit(log::Level::Warn, kTarget, kFile, e.display(), {{"window", c.window}, {"tz", e.zone}});
      } else {
        log::emit(log::Level::Warn, kTarget, kFile, e.display(), {{"window", c.window}});
      }
    }
    // A window that could not be prepared never holds, so its rule can never match; the warning
    // repeats on each check.
    return Holds::No;
  }
};

PolicyEngine::Holds PolicyEngine::check(const Condition& c, const PreparedCondition& p, const ActionContext& ctx) {
  return std::visit(ConditionCheck{p, ctx}, c);
}

runtime::Eventual<Decision> PolicyEngine::decide(const CompiledRule* matched,
                                                 const ActionContext& ctx) const {
  // Null means the scan ran past the last rule without a match.
  if (matched == nullptr) {
    if (log::enabled(log::Level::Debug)) {
      log::emit(log::Level::Debug, kTarget, kFile, "no matching policy (default deny)",
                {{"action", ctx.action.name}});
    }
    std::string reason = "no policy permits '";
    common::append_caller_text(reason, ctx.action.name);
    reason += "' for principal '";
    common::append_caller_text(reason, ctx.principal.id);
    reason += '\'';
    return refuse(ctx, std::move(reason), RefuseCode::NO_POLICY_MATCH);
  }
  const std::string& name = matched->policy.name;
  // Only Refuse refuses; any other effect passes.
  if (matched->policy.effect == Effect::Refuse) {
    log::emit(log::Level::Debug, kTarget, kFile, "policy refuses action", {{"policy", name}});
    std::string reason = "denied by policy '";
    common::append_caller_text(reason, name);
    reason += '\'';
    return refuse(ctx, std::move(reason), RefuseCode::POLICY_DENIED);
  }
  log::emit(log::Level::Debug, kTarget, kFile, "policy permits action", {{"policy", name}});
  return Pass{};
}

// Inlined into each caller so that the cursor stays in registers on the path that never waits.
[[gnu::always_inline]] inline bool PolicyEngine::scan(const CompiledPolicySet& set, const ActionContext& ctx,
                                                      Cursor& at) {
  const CompiledRule* const end = set.rules().data() + set.rules().size();
  // Stepping to the next rule starts again at its first condition.
  for (; at.rule != end; ++at.rule, at.condition = 0) {
    const auto& conds = at.rule->policy.conditions;
    for (; at.condition < conds.size(); ++at.condition) {
      const Holds h = check(conds[at.condition], at.rule->prepared[at.condition], ctx);
      // Returns with `at` still on the rate-limit condition, so settle can read its max.
      if (h == Holds::AskStore) return true;
      if (h == Holds::No) break;
    }
    // Every condition held, so this rule matches and `at` stays on it. A rule with no conditions
    // matches at once.
    if (at.condition == conds.size()) return false;
  }
  return false;
}

[[gnu::always_inline]] inline void PolicyEngine::settle(Cursor& at, const RateLimitStore::CountResult& n,
                                                        std::string_view key) {
  // A count that fails or exceeds max rejects only this rule; a later rule may still match.
  if (within_limit(n, std::get<cond::RateLimit>(at.rule->policy.conditions[at.condition]).max, key)) {
    ++at.condition;
  } else {
    ++at.rule;
    at.condition = 0;
  }
}

[[gnu::always_inline]] inline const CompiledRule* PolicyEngine::matched(const CompiledPolicySet& set,
                                                                        const Cursor& at) noexcept {
  // A cursor past the last rule means no match.
  return at.rule != set.rules().data() + set.rules().size() ? at.rule : nullptr;
}

[[gnu::always_inline]] inline runtime::Eventual<RateLimitStore::CountResult> PolicyEngine::count(
    const Cursor& at, std::string_view key, std::int64_t now) const {
  // The store is asked with the condition's prepared value as its third argument.
  return rate_store_->count_in_window(key, now, std::get<std::uint64_t>(at.rule->prepared[at.condition]));
}

runtime::Eventual<Decision> PolicyEngine::evaluate(const ActionContext& ctx) const {
  // One load per evaluation: the shared_ptr keeps this set alive and in use even if reload swaps
  // in another meanwhile.
  ActiveSet set = active_.load(std::memory_order_acquire);
  if (set->has_rate_limit()) return evaluate_counted(set, ctx);
  Cursor at(*set);
  (void)scan(*set, ctx, at);  // without rate limits it never stops for the store
  return decide(matched(*set, at), ctx);
}

runtime::Eventual<Decision> PolicyEngine::evaluate_counted(const ActiveSet& set,
                                                           const ActionContext& ctx) const {
  // This action counts towards its own limit, whichever rule then decides.
  const std::int64_t now = common::Instant::now().seconds;
  // Counts are kept per principal id and action name.
  std::string key = rate_limit_key(ctx.principal.id, ctx.action.name);
  runtime::Eventual<RateLimitStore::RecordResult> recorded = rate_store_->record(key, now);
  // A record still pending hands the key and a share of the set to a coroutine that finishes the
  // job.
  if (!recorded.ready()) return match_after_record(set, ctx, std::move(key), now, std::move(recorded));
  // A failed record refuses before any rule is matched, even a rule without rate limits.
  if (!recorded.value()) return record_failed(ctx, recorded.value().error(), key);
  return match(set, ctx, key, now);
}

[[gnu::always_inline]] inline runtime::Eventual<Decision> PolicyEngine::match(const ActiveSet& set,
                                                                              const ActionContext& ctx,
                                                                              std::string& key,
                                                                              std::int64_t now) const {
  Cursor at(*set);
  // Each pass stops at one rate-limit condition; ready counts are settled inline without leaving
  // this loop.
  while (scan(*set, ctx, at)) {
    runtime::Eventual<RateLimitStore::CountResult> n = count(at, key, now);
    // The cursor is copied into the task, so the scan resumes exactly where it stopped.
    if (!n.ready()) return match_waiting(set, ctx, std::move(key), now, at, std::move(n));
    settle(at, n.value(), key);
  }
  return decide(matched(*set, at), ctx);
}

runtime::Task<Decision> PolicyEngine::match_waiting(
    ActiveSet set, const ActionContext& ctx, std::string key, std::int64_t now, Cursor at,
    runtime::Eventual<RateLimitStore::CountResult> pending) const {
  for (;;) {
    // Settles the awaited count as match's loop does, then scans on.
    settle(at, co_await std::move(pending), key);
    // The decision is always ready, so take() moves it out without waiting.
    if (!scan(*set, ctx, at)) co_return decide(matched(*set, at), ctx).take();
    pending = count(at, key, now);
  }
}

runtime::Task<Decision> PolicyEngine::match_after_record(
    ActiveSet set, const ActionContext& ctx, std::string key, std::int64_t now,
    runtime::Eventual<RateLimitStore::RecordResult> recorded) const {
  // A failed record refuses, as on the ready path.
  if (auto r = co_await std::move(recorded); !r) co_return record_failed(ctx, r.error(), key);
  // match may itself hand over to match_waiting, so its result is awaited.
  co_return co_await match(set, ctx, key, now);
}

}  // namespace ostrel::core
