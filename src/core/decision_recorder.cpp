/*
 * Turns a verdict on a context into a DecisionRecord. describe_decision maps each Verdict
 * alternative to its verdict text, decider and detail. describe_observed reuses it for an
 * observe-only gate, swapping in the returned permit's token and prefixing the detail.
 */
#include "core/decision_recorder.hpp"

#include <type_traits>
#include <variant>

namespace ostrel::core {
namespace {

constexpr std::string_view kGateName = "gate";

std::string token_detail(const PermitToken& token) { return "token " + token.token_id.to_string(); }

}  // namespace

DecisionRecord describe_decision(const ActionContext& ctx, const Verdict& verdict) {
  // Permit and Refuse are matched explicitly; every other alternative takes the invalidation
  // branch.
  return std::visit(
      [&](const auto& alt) -> DecisionRecord {
        using A = std::decay_t<decltype(alt)>;
        if constexpr (std::is_same_v<A, Permit>) {
          // The record keeps a reference to ctx, so it must not outlive the context.
          return {ctx, "permit", kGateName, token_detail(alt.token)};
        } else if constexpr (std::is_same_v<A, Refuse>) {
          return {ctx, "refuse", alt.reason.evaluator, alt.reason.display()};
        } else {
          return {ctx, "invalidate", alt.scope.evaluator, alt.scope.display()};
        }
      },
      verdict);
}

DecisionRecord describe_observed(const ActionContext& ctx, const Verdict& outcome, const Verdict& returned) {
  DecisionRecord record = describe_decision(ctx, outcome);
  // The chain's own token is discarded unseen; the one returned is the token the host holds.
  if (std::holds_alternative<Permit>(outcome)) {
    // The detail is replaced only when both outcome and returned are permits; the "observe-only: "
    // prefix is added in every case.
    if (const auto* permit = std::get_if<Permit>(&returned)) record.detail = token_detail(permit->token);
  }
  record.detail.insert(0, "observe-only: ");
  return record;
}

}  // namespace ostrel::core
