#pragma once
// A gate's decisions recorded in a signed audit chain: each DecisionRecord becomes one signed,
// linked AuditEntry, appended (signed outside the chain's lock) before the gate answers.
#include <memory>

#include "common/error.hpp"
#include "core/decision_recorder.hpp"
#include "core/ostrel_error.hpp"
#include "pq/audit/chain.hpp"
#include "pq/audit/entry.hpp"
#include "pq/audit/managed.hpp"

namespace ostrel::pq::audit {

// The entry recording `decision`: a fresh id, the current time, the context's evaluation id,
// principal, action, resource, session and address, and the decision's texts; no snapshot.
// Audit error when no id can be drawn.
common::Result<AuditEntry, core::OstrelError> entry_for(const core::DecisionRecord& decision);

// Recorders appending to a chain they share with whoever else holds it. A failed append (signing,
// a chain that rejects under backpressure) is an Audit error carrying the chain's error text.
std::shared_ptr<core::DecisionRecorder> recorder_for(std::shared_ptr<SignedAuditChain> chain);
std::shared_ptr<core::DecisionRecorder> recorder_for(std::shared_ptr<ManagedAuditChain> chain);

}  // namespace ostrel::pq::audit
