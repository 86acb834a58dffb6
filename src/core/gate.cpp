#include "core/gate.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/log.hpp"
#include "core/invalidation/noop_broadcaster.hpp"
#include "core/ostrel_error.hpp"

namespace ostrel::core {
namespace {

using common::log::Level;

constexpr std::string_view kLogTarget = "ostrel_core::gate";
constexpr std::string_view kLogFile = "core/src/gate";
constexpr std::string_view kGateName = "gate";

// Event helpers: callers test common::log::enabled(level) first, so that no field text is built
// for events nobody collects.

void log_started(const ActionContext& ctx) {
  const std::string id = ctx.evaluation_id.to_string();
  common::log::emit(Level::Info, kLogTarget, kLogFile, "gate evaluation started",
                    {{"evaluation_id", std::string_view(id)},
                     {"principal", std::string_view(ctx.principal.id)},
                     {"action", std::string_view(ctx.action.name)}});
}

void log_running(const Evaluator& e) {
  common::log::emit(Level::Debug, kLogTarget, kLogFile, "running evaluator",
                    {{"evaluator", e.name()}, {"priority", static_cast<std::uint64_t>(e.priority())}});
}

void log_permits(const Evaluator& e) {
  common::log::emit(Level::Debug, kLogTarget, kLogFile, "evaluator permits", {{"evaluator", e.name()}});
}

void log_refused(const Evaluator& e, const Refuse& r) {
  const std::string reason = r.reason.display();
  common::log::emit(Level::Warn, kLogTarget, kLogFile, "action refused",
                    {{"evaluator", e.name()}, {"reason", std::string_view(reason)}});
}

void log_invalidated(const Evaluator& e, const InvalidationScope& scope) {
  const std::string text = scope.display();
  common::log::emit(Level::Error, kLogTarget, kLogFile, "authority invalidated",
                    {{"evaluator", e.name()}, {"scope", std::string_view(text)}});
}

void log_broadcast_failed(const BroadcastError& error, const InvalidationScope& scope) {
  const std::string error_text = error.display();
  const std::string scope_text = scope.display();
  common::log::emit(Level::Warn, kLogTarget, kLogFile, "invalidation broadcast failed, local verdict unaffected",
                    {{"error", std::string_view(error_text)}, {"scope", std::string_view(scope_text)}});
}

void log_permitted(const ActionContext& ctx) {
  const std::string id = ctx.evaluation_id.to_string();
  common::log::emit(Level::Info, kLogTarget, kLogFile, "all evaluators passed, action permitted",
                    {{"evaluation_id", std::string_view(id)}});
}

void log_would_block(const ActionContext& ctx) {
  const std::string id = ctx.evaluation_id.to_string();
  common::log::emit(Level::Info, kLogTarget, kLogFile, "observe-only: would have blocked this action",
                    {{"evaluation_id", std::string_view(id)}, {"action", std::string_view(ctx.action.name)}});
}

Verdict session_invalid(const ActionContext& ctx) {
  return Refuse{RefuseReason{std::string(kGateName), "session has been invalidated", ctx.evaluation_id,
                             RefuseCode::SESSION_INVALID}};
}

// A permit carries a token; when no token id can be drawn there is no permit to give, so the
// action is refused like one whose token cannot be signed.
Verdict unmintable(const ActionContext& ctx, const common::RandomError& cause) {
  const std::string error = OstrelError::execution(cause.display()).display();
  common::log::emit(Level::Error, kLogTarget, kLogFile, "token minting failed, refusing action (fail-closed)",
                    {{"error", std::string_view(error)}});
  return Refuse{RefuseReason{std::string(kGateName), "token minting failed: " + error, ctx.evaluation_id,
                             RefuseCode::IDENTITY_FAILED}};
}

Verdict fresh_permit(const ActionContext& ctx) {
  auto token = PermitToken::mint(ctx.evaluation_id, ctx.action.name);
  if (!token) return unmintable(ctx, token.error());
  return Permit{std::move(*token)};
}

// A copy for the broadcaster: the verdict returned to the caller keeps its own scope.
InvalidationScope scope_of(const Verdict& v) { return std::get<Invalidate>(v).scope; }

// The end of a chain that permitted: a token, signed when a signer is set. A token that should
// be signed and is not never leaves the gate.
Verdict mint_permit(const ActionContext& ctx, const TokenSigner* signer) {
  auto minted = PermitToken::mint(ctx.evaluation_id, ctx.action.name);
  if (!minted) return unmintable(ctx, minted.error());
  PermitToken& token = *minted;
  if (signer != nullptr) {
    auto signature = signer->sign(token);
    if (!signature) {
      const std::string error = signature.error().display();
      common::log::emit(Level::Error, kLogTarget, kLogFile, "token signing failed, refusing action (fail-closed)",
                        {{"error", std::string_view(error)}});
      return Refuse{RefuseReason{std::string(kGateName), "token signing failed: " + error, ctx.evaluation_id,
                                 RefuseCode::IDENTITY_FAILED}};
    }
    token.signature = std::move(*signature);
  }
  if (common::log::enabled(Level::Info)) log_permitted(ctx);
  return Permit{std::move(token)};
}

// What the gate does with one evaluator's decision: nothing for a pass (the chain goes on), else
// the verdict that ends the chain.
std::optional<Verdict> conclude(const Evaluator& evaluator, Decision decision) {
  if (std::holds_alternative<Pass>(decision)) {
    if (common::log::enabled(Level::Debug)) log_permits(evaluator);
    return std::nullopt;
  }
  if (auto* refuse = std::get_if<Refuse>(&decision)) {
    if (common::log::enabled(Level::Warn)) log_refused(evaluator, *refuse);
    return Verdict{std::move(*refuse)};
  }
  auto& invalidate = std::get<Invalidate>(decision);
  if (common::log::enabled(Level::Error)) log_invalidated(evaluator, invalidate.scope);
  return Verdict{std::move(invalidate)};
}

void note_publication(const InvalidationBroadcaster::PublishResult& published, const Verdict& invalidation) {
  if (!published && common::log::enabled(Level::Warn)) {
    log_broadcast_failed(published.error(), std::get<Invalidate>(invalidation).scope);
  }
}

runtime::Task<Verdict> answer_when_published(
    Verdict invalidation, runtime::Eventual<InvalidationBroadcaster::PublishResult> published) {
  note_publication(co_await std::move(published), invalidation);
  co_return std::move(invalidation);
}

void log_unrecorded(std::string_view message, const ActionContext& ctx, const OstrelError& error) {
  if (!common::log::enabled(Level::Error)) return;
  const std::string id = ctx.evaluation_id.to_string();
  const std::string text = error.display();
  common::log::emit(Level::Error, kLogTarget, kLogFile, message,
                    {{"evaluation_id", std::string_view(id)}, {"error", std::string_view(text)}});
}

}  // namespace

Gate::Gate(std::vector<std::shared_ptr<Evaluator>> evaluators, bool observe_only,
           std::shared_ptr<InvalidationBroadcaster> broadcaster)
    : evaluators_(std::move(evaluators)), observe_only_(observe_only), broadcaster_(std::move(broadcaster)) {}

Gate Gate::create(std::vector<std::shared_ptr<Evaluator>> evaluators, bool observe_only) {
  std::erase(evaluators, nullptr);
  std::stable_sort(evaluators.begin(), evaluators.end(),
                   [](const auto& a, const auto& b) { return a->priority() < b->priority(); });
  return Gate(std::move(evaluators), observe_only, std::make_shared<NoopInvalidationBroadcaster>());
}

Gate Gate::with_broadcaster(std::shared_ptr<InvalidationBroadcaster> broadcaster) && {
  if (!broadcaster) broadcaster = std::make_shared<NoopInvalidationBroadcaster>();
  broadcaster_ = std::move(broadcaster);
  return std::move(*this);
}

Gate Gate::with_token_signer(std::shared_ptr<TokenSigner> signer) && {
  token_signer_ = std::move(signer);
  return std::move(*this);
}

Gate Gate::with_recorder(std::shared_ptr<DecisionRecorder> recorder) && {
  recorder_ = std::move(recorder);
  return std::move(*this);
}

runtime::Eventual<Verdict> Gate::decide_and_record(const ActionContext& ctx) const {
  runtime::Eventual<Verdict> decided = decide(ctx);
  if (decided.ready()) return recorded(ctx, std::move(decided).take());
  return record_when_done(ctx, std::move(decided));
}

runtime::Task<Verdict> Gate::record_when_done(const ActionContext& ctx,
                                              runtime::Eventual<Verdict> decided) const {
  Verdict verdict = co_await std::move(decided);
  co_return recorded(ctx, std::move(verdict));
}

// A verdict whose record is missing cannot be proven later, so it does not leave the gate as a
// permit: like a permit that cannot be signed, it becomes the gate's own refusal. A refusal is
// replaced too, so that the host learns that this one went unrecorded. An invalidation has
// already been published to the other replicas and stays: refusing here instead would leave this
// replica alone in trusting the withdrawn authority.
Verdict Gate::recorded(const ActionContext& ctx, Verdict verdict) const {
  auto done = recorder_->record(describe_decision(ctx, verdict));
  if (done) return verdict;
  if (std::holds_alternative<Invalidate>(verdict)) {
    log_unrecorded("decision recording failed, invalidation stands", ctx, done.error());
    return verdict;
  }
  log_unrecorded("decision recording failed, refusing action (fail-closed)", ctx, done.error());
  return Refuse{RefuseReason{std::string(kGateName),
                             "decision could not be recorded: " + done.error().display(), ctx.evaluation_id,
                             RefuseCode::IDENTITY_FAILED}};
}

runtime::Eventual<Verdict> Gate::decide(const ActionContext& ctx) const {
  if (common::log::enabled(Level::Info)) log_started(ctx);
  if (ctx.session.invalidated) return session_invalid(ctx);

  for (std::size_t i = 0; i < evaluators_.size(); ++i) {
    const Evaluator& evaluator = *evaluators_[i];
    if (common::log::enabled(Level::Debug)) log_running(evaluator);
    runtime::Eventual<Decision> pending = evaluator.evaluate(ctx);
    if (!pending.ready()) return finish_waiting(ctx, i, std::move(pending));
    std::optional<Verdict> verdict = conclude(evaluator, std::move(pending.value()));
    if (!verdict) continue;
    if (std::holds_alternative<Invalidate>(*verdict)) return publish_and_answer(std::move(*verdict));
    return std::move(*verdict);
  }
  return mint_permit(ctx, token_signer_.get());
}

runtime::Task<Verdict> Gate::finish_waiting(const ActionContext& ctx, std::size_t next,
                                            runtime::Eventual<Decision> pending) const {
  for (;;) {
    Decision decision = co_await std::move(pending);
    std::optional<Verdict> verdict = conclude(*evaluators_[next], std::move(decision));
    if (verdict) {
      if (std::holds_alternative<Invalidate>(*verdict)) co_return co_await publish_and_answer(std::move(*verdict));
      co_return std::move(*verdict);
    }
    if (++next == evaluators_.size()) co_return mint_permit(ctx, token_signer_.get());
    if (common::log::enabled(Level::Debug)) log_running(*evaluators_[next]);
    pending = evaluators_[next]->evaluate(ctx);
  }
}

runtime::Eventual<Verdict> Gate::publish_and_answer(Verdict invalidation) const {
  runtime::Eventual<InvalidationBroadcaster::PublishResult> published =
      broadcaster_->publish(scope_of(invalidation));
  if (!published.ready()) return answer_when_published(std::move(invalidation), std::move(published));
  note_publication(published.value(), invalidation);
  return invalidation;
}

runtime::Eventual<Verdict> Gate::evaluate_observe_only(const ActionContext& ctx) const {
  runtime::Eventual<Verdict> full = decide(ctx);
  if (full.ready()) return observed(ctx, full.value());
  return observe_when_done(ctx, std::move(full));
}

runtime::Task<Verdict> Gate::observe_when_done(const ActionContext& ctx,
                                               runtime::Eventual<Verdict> full) const {
  const Verdict verdict = co_await std::move(full);
  co_return observed(ctx, verdict);
}

// Whatever the chain decided, and even if it signed a token: observing never enforces, and an
// observe-only token is never signed, so it cannot pass for a real permit elsewhere. Only a token
// that cannot be minted refuses: there is no permit without one. The record names the outcome the
// chain reached; failing to write it is logged and enforces nothing either.
Verdict Gate::observed(const ActionContext& ctx, const Verdict& outcome) const {
  if (!std::holds_alternative<Permit>(outcome) && common::log::enabled(Level::Info)) log_would_block(ctx);
  Verdict returned = fresh_permit(ctx);
  if (recorder_) {
    auto done = recorder_->record(describe_observed(ctx, outcome, returned));
    if (!done) log_unrecorded("observe-only: decision recording failed, action permitted", ctx, done.error());
  }
  return returned;
}

}  // namespace ostrel::core
