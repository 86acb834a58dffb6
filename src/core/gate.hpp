#pragma once
// The gate: runs the evaluator chain over one action and answers with one verdict, failing
// closed. Built completely (chain, broadcaster, signer) before it is shared, then read-only, so
// any number of evaluations may run on it at once.
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "core/action.hpp"
#include "core/decision_recorder.hpp"
#include "core/evaluator.hpp"
#include "core/invalidation/broadcaster.hpp"
#include "core/token_signer.hpp"
#include "core/verdict.hpp"
#include "runtime/eventual.hpp"
#include "runtime/task.hpp"

namespace ostrel::core {

class Gate {
 public:
  // The chain runs in ascending priority; evaluators of equal priority keep the given order.
  // Invalidations go to a no-op broadcaster and permits are unsigned until the builders below
  // say otherwise. Null evaluators are dropped.
  static Gate create(std::vector<std::shared_ptr<Evaluator>> evaluators, bool observe_only);

  // Builders: they consume the gate, so it is configured completely before anyone shares it.
  // A null broadcaster restores the no-op one; a null signer removes the signer.
  Gate with_broadcaster(std::shared_ptr<InvalidationBroadcaster> broadcaster) &&;
  Gate with_token_signer(std::shared_ptr<TokenSigner> signer) &&;
  // With a recorder, every evaluation records its decision before its verdict is returned. A
  // decision that cannot be recorded refuses (IDENTITY_FAILED, like a permit that cannot be
  // signed: the gate cannot stand behind it), except that an invalidation stands (it has been
  // announced already, and withdrawing it here alone would leave this replica the only one
  // trusting the authority); an observe-only gate permits all the same and logs the failure. A
  // null recorder removes it.
  Gate with_recorder(std::shared_ptr<DecisionRecorder> recorder) &&;

  // The verdict of the chain. An invalidated session is refused before any evaluator runs; the
  // first decision that is not a pass ends the chain (an invalidation is published first, and a
  // failed publication changes nothing); when all pass, the one token of the evaluation is
  // minted and, with a signer, signed; a token that cannot be minted or signed refuses
  // (IDENTITY_FAILED). With a recorder the decision is recorded before it is returned. The
  // verdict is ready on return unless an evaluator, the broadcaster or the recorder's
  // continuation has to wait; the gate and `ctx` must then outlive the
  // returned task.
  // Inline, so that without a recorder a caller pays one test of a pointer on top of the chain.
  runtime::Eventual<Verdict> evaluate(const ActionContext& ctx) const {
    if (recorder_) return decide_and_record(ctx);
    return decide(ctx);
  }
  // Runs the chain completely (events, broadcast, signing), logs what it would have blocked,
  // records the outcome it observed when a recorder is set, and answers a fresh unsigned permit
  // whatever the chain decided, or the refusal of a token that cannot be minted.
  runtime::Eventual<Verdict> evaluate_observe_only(const ActionContext& ctx) const;

  bool observe_only() const noexcept { return observe_only_; }
  std::span<const std::shared_ptr<Evaluator>> evaluators() const noexcept { return evaluators_; }
  std::size_t evaluator_count() const noexcept { return evaluators_.size(); }
  const std::shared_ptr<InvalidationBroadcaster>& broadcaster() const noexcept { return broadcaster_; }
  const std::shared_ptr<TokenSigner>& token_signer() const noexcept { return token_signer_; }
  const std::shared_ptr<DecisionRecorder>& recorder() const noexcept { return recorder_; }

 private:
  Gate(std::vector<std::shared_ptr<Evaluator>> evaluators, bool observe_only,
       std::shared_ptr<InvalidationBroadcaster> broadcaster);

  // The chain's verdict, unrecorded.
  runtime::Eventual<Verdict> decide(const ActionContext& ctx) const;
  runtime::Eventual<Verdict> decide_and_record(const ActionContext& ctx) const;
  runtime::Task<Verdict> record_when_done(const ActionContext& ctx, runtime::Eventual<Verdict> decided) const;
  runtime::Task<Verdict> observe_when_done(const ActionContext& ctx, runtime::Eventual<Verdict> full) const;
  Verdict recorded(const ActionContext& ctx, Verdict verdict) const;
  Verdict observed(const ActionContext& ctx, const Verdict& outcome) const;

  // The chain from evaluator `next` on, once that evaluator has chosen to wait.
  runtime::Task<Verdict> finish_waiting(const ActionContext& ctx, std::size_t next,
                                        runtime::Eventual<Decision> pending) const;
  // The invalidation, once the broadcaster has taken it (on the spot when it does not wait).
  runtime::Eventual<Verdict> publish_and_answer(Verdict invalidation) const;

  std::vector<std::shared_ptr<Evaluator>> evaluators_;
  bool observe_only_;
  std::shared_ptr<InvalidationBroadcaster> broadcaster_;
  std::shared_ptr<TokenSigner> token_signer_;
  std::shared_ptr<DecisionRecorder> recorder_;
};

}  // namespace ostrel::core
