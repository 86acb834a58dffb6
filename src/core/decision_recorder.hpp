#pragma once
// What a gate keeps of its own decisions: one record per evaluation, handed to a recorder before
// the verdict leaves the gate. The gate knows the decision and its texts; where the record goes
// (a signed audit chain, a test's list) is the recorder's business, so the core stays free of
// what signs and stores it.
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "core/action.hpp"
#include "core/ostrel_error.hpp"
#include "core/verdict.hpp"

namespace ostrel::core {

// One evaluation's decision as it is recorded. `context` is the evaluated context (its
// evaluation_id, principal, action, resource, session and address identify the record).
struct DecisionRecord {
  const ActionContext& context;
  std::string_view verdict;  // "permit", "refuse" or "invalidate"
  std::string_view decided_by;
  // The refusal's display text ("[CODE] evaluator: reason"), "token {token_id}" for a permit,
  // or the invalidation scope's display text; prefixed with "observe-only: " when the gate only
  // observes, where it names the outcome the chain reached rather than the permit returned.
  std::string detail;
};

// The record of `verdict` on `ctx`. For an observe-only gate `outcome` is what the chain decided
// and `returned` the token handed back, whose id is what the host can match a permit with.
DecisionRecord describe_decision(const ActionContext& ctx, const Verdict& verdict);
DecisionRecord describe_observed(const ActionContext& ctx, const Verdict& outcome, const Verdict& returned);

// Where a gate records its decisions. Called on whichever thread finishes the evaluation, by any
// number of evaluations at once; the record is durable (as far as the recorder promises) when
// record() returns success. An error (of kind Audit) means nothing was recorded.
class DecisionRecorder {
 public:
  virtual ~DecisionRecorder() = default;
  virtual common::Result<void, OstrelError> record(const DecisionRecord& decision) const = 0;
};

}  // namespace ostrel::core
