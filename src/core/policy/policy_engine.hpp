#pragma once
// The policy evaluator: the first rule (in priority order) whose conditions all hold decides;
// when none does, the action is refused. Rate limits count in a shared store and fail closed.
// The rules can be replaced while evaluations run: each evaluation works on the set that was
// active when it started, which it keeps by reference count.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/evaluator.hpp"
#include "core/policy/compiled_policy_set.hpp"
#include "core/policy/policy_set.hpp"
#include "core/rate_limit.hpp"

namespace ostrel::core {

class PolicyEngine final : public Evaluator {
 public:
  static constexpr std::string_view NAME = "policy";
  static constexpr std::uint32_t PRIORITY = 50;

  // Counts in a new in-memory store of its own.
  explicit PolicyEngine(PolicySet policies);
  // Counts in the given store, which others may share. A null store fails every evaluation
  // of a set with rate limits, as an unreachable backend would.
  PolicyEngine(PolicySet policies, std::shared_ptr<RateLimitStore> rate_store);

  std::string_view name() const override { return NAME; }
  std::uint32_t priority() const override { return PRIORITY; }
  // Decides on the spot unless the set counts rate limits in a store that waits; `ctx` must then
  // outlive the returned task.
  runtime::Eventual<Decision> evaluate(const ActionContext& ctx) const override;

  // Swaps in the new rules; cannot fail. Evaluations already running finish with the old ones.
  // Rate-limit counts are kept.
  void reload(PolicySet policies);

  std::shared_ptr<const CompiledPolicySet> active() const { return active_.load(std::memory_order_acquire); }
  const std::shared_ptr<RateLimitStore>& rate_store() const noexcept { return rate_store_; }

 private:
  enum class Holds : std::uint8_t { No, Yes, AskStore };
  struct ConditionCheck;
  // Where the search for the first matching rule stands: the rule and the condition it checks next.
  struct Cursor {
    explicit Cursor(const CompiledPolicySet& set) noexcept : rule(set.rules().data()) {}
    const CompiledRule* rule;
    std::size_t condition = 0;
  };
  using ActiveSet = std::shared_ptr<const CompiledPolicySet>;

  static Holds check(const Condition& c, const PreparedCondition& p, const ActionContext& ctx);
  // The one matching loop. Checks conditions from `at` on until a rule has all of them hold (false,
  // `at` on that rule), none is left (false, `at` past the last rule), or a rate-limit condition
  // needs the store's count (true, `at` on that condition; settle it, then scan on).
  static bool scan(const CompiledPolicySet& set, const ActionContext& ctx, Cursor& at);
  // Moves `at` past the rate-limit condition it is on: to the next condition when the count is
  // within the limit, else to the next rule.
  static void settle(Cursor& at, const RateLimitStore::CountResult& n, std::string_view key);
  static const CompiledRule* matched(const CompiledPolicySet& set, const Cursor& at) noexcept;
  // Always ready: built in the caller's result, so the path that never waits moves no decision.
  runtime::Eventual<Decision> decide(const CompiledRule* matched, const ActionContext& ctx) const;

  // A set with rate limits: this action is recorded, then matched.
  runtime::Eventual<Decision> evaluate_counted(const ActiveSet& set, const ActionContext& ctx) const;
  // Once this action is recorded: the scan, asking the store for each rate-limit condition it
  // reaches. A count that is not there yet hands a share of `set`, the key and the cursor over to
  // match_waiting, which carries on with the same scan.
  runtime::Eventual<Decision> match(const ActiveSet& set, const ActionContext& ctx, std::string& key,
                                    std::int64_t now) const;
  runtime::Eventual<RateLimitStore::CountResult> count(const Cursor& at, std::string_view key,
                                                       std::int64_t now) const;
  runtime::Task<Decision> match_waiting(ActiveSet set, const ActionContext& ctx, std::string key,
                                        std::int64_t now, Cursor at,
                                        runtime::Eventual<RateLimitStore::CountResult> pending) const;
  runtime::Task<Decision> match_after_record(ActiveSet set, const ActionContext& ctx, std::string key,
                                             std::int64_t now,
                                             runtime::Eventual<RateLimitStore::RecordResult> recorded) const;

  std::shared_ptr<RateLimitStore> rate_store_;
  std::atomic<std::shared_ptr<const CompiledPolicySet>> active_;
};

}  // namespace ostrel::core
