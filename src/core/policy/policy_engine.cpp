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
class NoRateLimitStore final : public ImmediateRateLimitStore {
 public:
  RecordResult record_now(std::string_view, std::int64_t) override { return common::fail(unavailable()); }
  CountResult count_now(std::string_view, std::int64_t, std::uint64_t) const override {
    return common::fail(unavailable());
  }

 private:
  static RateLimitStoreError unavailable() {
    return RateLimitStoreError::backend_unavailable("no rate-limit store configured");
  }
};

Decision refuse(const ActionContext& ctx, std::string reason, RefuseCode code) {
  return Refuse{RefuseReason{std::string(PolicyEngine::NAME), std::move(reason), ctx.evaluation_id, code}};
}

void warn_store(std::string_view message, const RateLimitStoreError& e, std::string_view key) {
  if (!log::enabled(log::Level::Warn)) return;
  const std::string error = e.display();
  log::emit(log::Level::Warn, kTarget, kFile, message, {{"error", error}, {"key", key}});
}

Decision record_failed(const ActionContext& ctx, const RateLimitStoreError& e, std::string_view key) {
  warn_store("rate-limit store record failed, refusing action", e, key);
  return refuse(ctx, "rate-limit backend unavailable", RefuseCode::POLICY_DENIED);
}

// A count the store could not establish fails the condition.
bool within_limit(const RateLimitStore::CountResult& n, std::uint64_t max, std::string_view key) {
  if (!n) {
    warn_store("rate-limit store error, failing closed", n.error(), key);
    return false;
  }
  return *n <= max;
}

}  // namespace

PolicyEngine::PolicyEngine(PolicySet policies)
    : PolicyEngine(std::move(policies), std::make_shared<InMemoryRateLimitStore>()) {}

PolicyEngine::PolicyEngine(PolicySet policies, std::shared_ptr<RateLimitStore> rate_store)
    : rate_store_(rate_store ? std::move(rate_store) : std::make_shared<NoRateLimitStore>()),
      immediate_store_(dynamic_cast<ImmediateRateLimitStore*>(rate_store_.get())),
      active_(std::make_shared<const CompiledPolicySet>(std::move(policies))) {}

void PolicyEngine::reload(PolicySet policies) {
  auto compiled = std::make_shared<const CompiledPolicySet>(std::move(policies));
  const std::size_t n = compiled->rules().size();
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

  static Holds holds(bool b) { return b ? Holds::Yes : Holds::No; }

  Holds operator()(const cond::IdentityRole& c) const {
    const auto& roles = ctx.principal.roles;
    return holds(std::find(roles.begin(), roles.end(), c.role) != roles.end());
  }
  Holds operator()(const cond::IdentityKind& c) const { return holds(ctx.principal.kind == c.kind); }
  Holds operator()(const cond::IdentityId& c) const { return holds(ctx.principal.id == c.id); }
  Holds operator()(const cond::Action& c) const { return holds(pattern_matches(c.pattern, ctx.action.name)); }
  Holds operator()(const cond::ParamMax& c) const {
    const auto v = ctx.action.param_as_f64(c.field);
    return holds(v && *v <= c.max);  // false for NaN on either side
  }
  Holds operator()(const cond::ParamMin& c) const {
    const auto v = ctx.action.param_as_f64(c.field);
    return holds(v && *v >= c.min);
  }
  Holds operator()(const cond::ParamIn& c) const {
    const std::string* s = ctx.action.param_as_str(c.field);
    return holds(s != nullptr && std::find(c.values.begin(), c.values.end(), *s) != c.values.end());
  }
  Holds operator()(const cond::RateLimit&) const { return Holds::AskStore; }
  Holds operator()(const cond::SessionAgeMax&) const {
    const std::uint64_t limit = std::get<std::uint64_t>(prepared);
    // Wall-clock time now, not the evaluation's start: the session keeps ageing.
    const std::int64_t age = common::whole_seconds_between(ctx.session.started_at, common::Instant::now());
    return holds(age < 0 || static_cast<std::uint64_t>(age) <= limit);
  }
  Holds operator()(const cond::Resource& c) const {
    return holds(ctx.action.resource.has_value() && pattern_matches(c.pattern, *ctx.action.resource));
  }
  Holds operator()(const cond::TimeWindow& c) const {
    if (const auto* w = std::get_if<TimeWindow>(&prepared)) return holds(w->contains(ctx.timestamp));
    const auto& e = std::get<TimeWindowError>(prepared);
    if (log::enabled(log::Level::Warn)) {
      if (e.kind == TimeWindowError::Kind::UnknownZone) {
        log::emit(log::Level::Warn, kTarget, kFile, e.display(), {{"window", c.window}, {"tz", e.zone}});
      } else {
        log::emit(log::Level::Warn, kTarget, kFile, e.display(), {{"window", c.window}});
      }
    }
    return Holds::No;
  }
};

PolicyEngine::Holds PolicyEngine::check(const Condition& c, const PreparedCondition& p, const ActionContext& ctx) {
  return std::visit(ConditionCheck{p, ctx}, c);
}

Decision PolicyEngine::decide(const CompiledRule* matched, const ActionContext& ctx) const {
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

template <class AskStore>
const CompiledRule* PolicyEngine::first_match(const CompiledPolicySet& set, const ActionContext& ctx,
                                              AskStore&& ask_store) const {
  for (const CompiledRule& rule : set.rules()) {
    const auto& conds = rule.policy.conditions;
    std::size_t i = 0;
    for (; i < conds.size(); ++i) {
      const Holds h = check(conds[i], rule.prepared[i], ctx);
      if (h == Holds::No || (h == Holds::AskStore && !ask_store(rule, i))) break;
    }
    if (i == conds.size()) return &rule;
  }
  return nullptr;
}

runtime::Eventual<Decision> PolicyEngine::evaluate(const ActionContext& ctx) const {
  std::shared_ptr<const CompiledPolicySet> set = active_.load(std::memory_order_acquire);
  if (!set->has_rate_limit()) {
    return decide(first_match(*set, ctx, [](const CompiledRule&, std::size_t) { return false; }), ctx);
  }
  const std::int64_t now = common::Instant::now().seconds;
  if (immediate_store_ == nullptr) return evaluate_waiting(std::move(set), ctx, now);
  const std::string key = rate_limit_key(ctx.principal.id, ctx.action.name);
  if (auto recorded = immediate_store_->record_now(key, now); !recorded) {
    return record_failed(ctx, recorded.error(), key);
  }
  const auto within = [&](const CompiledRule& rule, std::size_t i) {
    const auto window = std::get<std::uint64_t>(rule.prepared[i]);
    return within_limit(immediate_store_->count_now(key, now, window),
                        std::get<cond::RateLimit>(rule.policy.conditions[i]).max, key);
  };
  return decide(first_match(*set, ctx, within), ctx);
}

runtime::Task<Decision> PolicyEngine::evaluate_waiting(std::shared_ptr<const CompiledPolicySet> set,
                                                       const ActionContext& ctx, std::int64_t now) const {
  const std::string key = rate_limit_key(ctx.principal.id, ctx.action.name);
  if (auto recorded = co_await rate_store_->record(key, now); !recorded) {
    co_return record_failed(ctx, recorded.error(), key);
  }
  const CompiledRule* matched = nullptr;
  for (const CompiledRule& rule : set->rules()) {
    const auto& conds = rule.policy.conditions;
    bool all = true;
    for (std::size_t i = 0; all && i < conds.size(); ++i) {
      Holds h = check(conds[i], rule.prepared[i], ctx);
      if (h == Holds::AskStore) {
        const auto window = std::get<std::uint64_t>(rule.prepared[i]);
        const auto n = co_await rate_store_->count_in_window(key, now, window);
        h = within_limit(n, std::get<cond::RateLimit>(conds[i]).max, key) ? Holds::Yes : Holds::No;
      }
      all = h == Holds::Yes;
    }
    if (all) {
      matched = &rule;
      break;
    }
  }
  co_return decide(matched, ctx);
}

}  // namespace ostrel::core
