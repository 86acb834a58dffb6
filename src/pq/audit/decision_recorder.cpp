/*
 * Connects a gate's decisions to an audit chain. ChainRecorder wraps either chain type behind
 * core::DecisionRecorder. Its record call turns the decision into an AuditEntry through entry_for,
 * appends it, and turns a PqError from the chain into an Audit OstrelError carrying that error's
 * display text. The two recorder_for overloads only choose the template argument, and the recorder
 * shares ownership of the chain.
 */
#include "pq/audit/decision_recorder.hpp"

#include <string>
#include <utility>

namespace ostrel::pq::audit {
namespace {

template <class Chain>
class ChainRecorder final : public core::DecisionRecorder {
 public:
  explicit ChainRecorder(std::shared_ptr<Chain> chain) : chain_(std::move(chain)) {}

  // The method is const, yet append still works because constness of the shared_ptr does not reach
  // the chain it points to. An error from entry_for is already an OstrelError and is passed
  // through unchanged.
  common::Result<void, core::OstrelError> record(const core::DecisionRecord& decision) const override {
    auto entry = entry_for(decision);
    if (!entry) return std::unexpected(std::move(entry.error()));
    auto appended = chain_->append(*entry);
    if (!appended) return common::fail(core::OstrelError::audit(appended.error().display()));
    return {};
  }

 private:
  std::shared_ptr<Chain> chain_;
};

}  // namespace

common::Result<AuditEntry, core::OstrelError> entry_for(const core::DecisionRecord& decision) {
  const core::ActionContext& ctx = decision.context;
  // A failure to draw the id becomes an Audit error before any field is filled.
  auto id = common::Uuid::new_v4();
  if (!id) return common::fail(core::OstrelError::audit(id.error().display()));
  AuditEntry e;
  e.id = *id;
  e.evaluation_id = ctx.evaluation_id;
  e.timestamp = common::Instant::now();
  e.principal_id = ctx.principal.id;
  e.action_name = ctx.action.name;
  e.resource = ctx.action.resource;
  e.verdict = std::string(decision.verdict);
  e.verdict_detail = decision.detail;
  e.decided_by = std::string(decision.decided_by);
  e.session_id = ctx.session.session_id;
  // Without an address, ip stays empty and is written as null. context_snapshot is never set here.
  if (ctx.env.ip) e.ip = ctx.env.ip->to_string();
  return e;
}

std::shared_ptr<core::DecisionRecorder> recorder_for(std::shared_ptr<SignedAuditChain> chain) {
  return std::make_shared<ChainRecorder<SignedAuditChain>>(std::move(chain));
}

std::shared_ptr<core::DecisionRecorder> recorder_for(std::shared_ptr<ManagedAuditChain> chain) {
  return std::make_shared<ChainRecorder<ManagedAuditChain>>(std::move(chain));
}

}  // namespace ostrel::pq::audit
