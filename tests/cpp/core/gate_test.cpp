/*
 * Exercises Gate, which sorts its evaluators by priority and runs them in turn until one does not
 * pass. A pass at the end mints a permit token, signs it when a signer is set and records the
 * decision. A refusal is returned as it came, and an invalidation is published to the broadcaster.
 * Scripted evaluators, signers, broadcasters and recorders answer in fixed ways, so each test can
 * see call order, log events, and what was signed, published or recorded. Observe-only evaluation
 * runs the same full path but always answers with a fresh unsigned permit. Signing, minting and
 * recording failures are checked to refuse, while an invalidation stands.
 */
#include "core/gate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "common/random.hpp"
#include "core/invalidation/in_memory_broadcaster.hpp"
#include "log_capture.hpp"
#include "runtime/block_on.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sleep.hpp"

namespace ostrel::core {
namespace {

using namespace std::chrono_literals;
using common::log::Level;
using common::log::OwnedEvent;

// The one session id carried by every scripted invalidation, so the expected display texts can be
// written out in full.
const common::Uuid kSession = common::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8").value();

// Same shape as the drift tests' context, with the action name chosen by the caller so log fields
// can be checked.
ActionContext make_ctx(std::string action = "transfer") {
  ActionDescriptor descriptor;
  descriptor.name = std::move(action);
  return ActionContext::create(Principal{"agent-7", PrincipalKind::Agent, {}}, std::move(descriptor),
                               SessionState::new_session().value(), EnvContext{})
      .value();
}

// Blocks until the gate's verdict is ready and unwraps it; value() assumes the evaluation itself
// did not fail.
Verdict run(const Gate& gate, const ActionContext& ctx) {
  return runtime::block_on(gate.evaluate(ctx)).value();
}
// Same as run, but through evaluate_observe_only.
Verdict run_observe(const Gate& gate, const ActionContext& ctx) {
  return runtime::block_on(gate.evaluate_observe_only(ctx)).value();
}

// Names of the evaluators called, in call order, shared by the evaluators of one gate.
struct CallLog {
  std::mutex mu;
  std::vector<std::string> names;
  // Locked because evaluators may resume on a runtime worker, and one test drives a shared gate
  // from four threads at once.
  void add(std::string_view n) {
    std::lock_guard lock(mu);
    names.emplace_back(n);
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return names;
  }
};

enum class Answer { Permit, Refuse, Invalidate };

// Answers the same way every time and notes each call. With `suspend`, it first waits on a
// runtime timer, so the gate resumes on a worker in the middle of its chain.
class ScriptedEvaluator final : public Evaluator {
 public:
  ScriptedEvaluator(std::string name, std::uint32_t priority, Answer answer, std::shared_ptr<CallLog> log,
                    bool suspend = false)
      : name_(std::move(name)),
        priority_(priority),
        answer_(answer),
        log_(std::move(log)),
        suspend_(suspend) {}

  std::string_view name() const override { return name_; }
  std::uint32_t priority() const override { return priority_; }
  runtime::Eventual<Decision> evaluate(const ActionContext& ctx) const override {
    // Logs the call before answering or suspending, so the log shows the order of calls, not the
    // order of completion.
    log_->add(name_);
    if (!suspend_) return answer(ctx);
    // The coroutine holds references to the evaluator and the context, so both must outlive the
    // task. In these tests the caller blocks until the task is done.
    return [](const ScriptedEvaluator& self, const ActionContext& c) -> runtime::Task<Decision> {
      // The timer is created on the process runtime and then awaited, so the rest of the task runs
      // when that runtime resumes it, about 1 ms later.
      auto wait = runtime::sleep_for(**runtime::runtime(), 1ms);
      co_await std::move(wait);
      co_return self.answer(c);
    }(*this, ctx);
  }

 private:
  // A refusal carries this evaluator's name and the context's evaluation id. An invalidation
  // always targets kSession with the text "device changed" and names this evaluator as its source.
  // Invalidate breaks out of the switch so that every path returns.
  Decision answer(const ActionContext& ctx) const {
    switch (answer_) {
      case Answer::Permit:
        return Pass{};
      case Answer::Refuse:
        return Refuse{RefuseReason{name_, "not on my watch", ctx.evaluation_id, RefuseCode::POLICY_DENIED}};
      case Answer::Invalidate:
        break;
    }
    return Invalidate{InvalidationScope{SessionTarget{kSession}, "device changed", name_}};
  }

  std::string name_;
  std::uint32_t priority_;
  Answer answer_;
  std::shared_ptr<CallLog> log_;
  bool suspend_;
};

// The signature is a fixed two-byte prefix followed by the token's first four canonical bytes,
// which lets a test confirm it was made over the returned token. This assumes the canonical bytes
// are at least four long. verify accepts anything, and calls counts signings.
class FixedSigner final : public TokenSigner {
 public:
  common::Result<std::vector<std::uint8_t>, OstrelError> sign(const PermitToken& token) const override {
    ++calls;
    std::vector<std::uint8_t> sig{0xAB, 0xCD};
    const auto bytes = token.canonical_bytes();
    sig.insert(sig.end(), bytes.begin(), bytes.begin() + 4);
    return sig;
  }
  common::Result<void, OstrelError> verify(const PermitToken&, std::span<const std::uint8_t>) const override {
    return {};
  }
  // Mutable and atomic because sign is const and can be called from several threads of one shared
  // gate.
  mutable std::atomic<int> calls{0};
};

// Both operations fail with the same serialization error, whose text the gate copies into its
// refusal reason.
class FailingSigner final : public TokenSigner {
 public:
  common::Result<std::vector<std::uint8_t>, OstrelError> sign(const PermitToken&) const override {
    return common::fail(OstrelError::serialization("signing key unavailable"));
  }
  common::Result<void, OstrelError> verify(const PermitToken&, std::span<const std::uint8_t>) const override {
    return common::fail(OstrelError::serialization("signing key unavailable"));
  }
};

// Keeps what it is asked to publish, and fails every publication when `fail` is set. It answers
// with a task, as a broadcaster on the network does.
class RecordingBroadcaster final : public InvalidationBroadcaster {
 public:
  explicit RecordingBroadcaster(bool fail) : fail_(fail) {}
  // The scope is recorded before the result is chosen, so even a failing publication is kept and
  // can be asserted.
  runtime::Eventual<PublishResult> publish(InvalidationScope scope) override {
    record(std::move(scope));
    return runtime::ready(result());
  }
  InvalidationSubscription subscribe() override { return sender_.subscribe(); }
  std::vector<InvalidationScope> published() {
    std::lock_guard lock(mu_);
    return published_;
  }

 private:
  void record(InvalidationScope scope) {
    std::lock_guard lock(mu_);
    published_.push_back(std::move(scope));
  }
  PublishResult result() const {
    if (fail_) return common::fail(BroadcastError::backend_unavailable("connection refused"));
    return {};
  }

  bool fail_;
  runtime::BroadcastSender<InvalidationScope> sender_{1};
  std::mutex mu_;
  std::vector<InvalidationScope> published_;
};

// Drains the collector and keeps only the gate's own events, so events from other targets do not
// shift the indices. Each call sees only what was logged since the previous drain.
std::vector<OwnedEvent> gate_events(common::log::CapturingCollector& c) {
  std::vector<OwnedEvent> out;
  for (auto& e : c.take()) {
    if (e.target == "ostrel_core::gate") out.push_back(std::move(e));
  }
  return out;
}

std::vector<std::string> messages(const std::vector<OwnedEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.message);
  return out;
}

// A missing field reads as "<absent>", so a mismatch shows up in the failure message instead of
// dereferencing null.
std::string field(const OwnedEvent& e, std::string_view name) {
  const auto* f = e.field(name);
  return f != nullptr ? f->text() : "<absent>";
}

// Every evaluator made by one fixture writes to the same CallLog, so the log records the order
// across the whole chain.
struct Fixture {
  std::shared_ptr<CallLog> calls = std::make_shared<CallLog>();
  std::shared_ptr<Evaluator> make(std::string name, std::uint32_t priority, Answer a = Answer::Permit,
                                  bool suspend = false) {
    return std::make_shared<ScriptedEvaluator>(std::move(name), priority, a, calls, suspend);
  }
};

// An empty chain passes. The token carries the evaluation id and the action name and expires 30 s
// after issue to the nanosecond. With no signer the signature stays empty; with a signer it is
// signed exactly once.
TEST(Gate, EmptyChainPermitsWithAnUnsignedThirtySecondTokenOrASignedOne) {
  const ActionContext ctx = make_ctx();
  // The second argument of create is the observe-only flag; false gives normal enforcing
  // evaluation.
  const Gate unsigned_gate = Gate::create({}, false);
  const Verdict v = run(unsigned_gate, ctx);
  ASSERT_TRUE(std::holds_alternative<Permit>(v));
  const PermitToken& t = std::get<Permit>(v).token;
  EXPECT_EQ(t.evaluation_id, ctx.evaluation_id);
  EXPECT_EQ(t.action_name, "transfer");
  EXPECT_EQ(t.expires_at.seconds - t.issued_at.seconds, 30);
  EXPECT_EQ(t.expires_at.nanos, t.issued_at.nanos);
  EXPECT_FALSE(t.signature.has_value());

  auto signer = std::make_shared<FixedSigner>();
  const Gate signed_gate = Gate::create({}, false).with_token_signer(signer);
  const Verdict s = run(signed_gate, ctx);
  ASSERT_TRUE(std::holds_alternative<Permit>(s));
  const PermitToken& st = std::get<Permit>(s).token;
  // The signature is over this very token: its canonical bytes start the signer's output.
  const auto bytes = st.canonical_bytes();
  EXPECT_EQ(st.signature, (std::vector<std::uint8_t>{0xAB, 0xCD, bytes[0], bytes[1], bytes[2], bytes[3]}));
  EXPECT_EQ(signer->calls.load(), 1);
}

// Priorities 10, 50, 100, 150 and three at 200 sort to early, policy, drift, invariants, then
// late-a, late-b and late-c in the order given, so the sort is stable. Evaluation calls them in
// exactly that sorted order.
TEST(Gate, ChainRunsInAscendingPriorityAndEqualPrioritiesKeepTheirOrder) {
  Fixture f;
  const Gate gate =
      Gate::create({f.make("invariants", 150), f.make("policy", 50), f.make("drift", 100),
                    f.make("late-a", 200), f.make("early", 10), f.make("late-b", 200), f.make("late-c", 200)},
                   false);
  std::vector<std::string> order;
  for (const auto& e : gate.evaluators()) order.emplace_back(e->name());
  const std::vector<std::string> want{"early", "policy", "drift", "invariants", "late-a", "late-b", "late-c"};
  EXPECT_EQ(order, want);
  EXPECT_TRUE(std::holds_alternative<Permit>(run(gate, make_ctx())));
  EXPECT_EQ(f.calls->get(), want);
}

// In the first case second refuses, so third's invalidation never runs and nothing is published.
// In the second case second invalidates, third's refusal never runs, and the scope is published
// once, unchanged. In Verdict, index 1 is Refuse and index 2 is Invalidate.
TEST(Gate, FirstVerdictThatIsNotAPermitEndsTheChainUnchanged) {
  struct Case {
    const char* label;
    Answer second;
    Answer third;
    std::size_t want_index;
  };
  for (const Case c : {Case{"refusal", Answer::Refuse, Answer::Invalidate, 1},
                       Case{"invalidation", Answer::Invalidate, Answer::Refuse, 2}}) {
    SCOPED_TRACE(c.label);
    Fixture f;
    auto broadcaster = std::make_shared<RecordingBroadcaster>(false);
    const Gate gate =
        Gate::create({f.make("first", 1), f.make("second", 2, c.second), f.make("third", 3, c.third)}, false)
            .with_broadcaster(broadcaster);
    const ActionContext ctx = make_ctx();
    const Verdict v = run(gate, ctx);
    ASSERT_EQ(v.index(), c.want_index);
    EXPECT_EQ(f.calls->get(), (std::vector<std::string>{"first", "second"}));
    if (const auto* r = std::get_if<Refuse>(&v)) {
      EXPECT_EQ(r->reason.display(), "[POLICY_DENIED] second: not on my watch");
      EXPECT_EQ(r->reason.evaluation_id, ctx.evaluation_id);
      EXPECT_TRUE(broadcaster->published().empty());
    } else {
      const auto& scope = std::get<Invalidate>(v).scope;
      EXPECT_EQ(scope.display(),
                "invalidate Session(67e55044-10b1-426f-9247-bb680e5fe0c8) by second: device changed");
      EXPECT_EQ(broadcaster->published(), std::vector<InvalidationScope>{scope});
    }
  }
}

// An invalidated session is refused with SESSION_INVALID by the gate itself, before any evaluator
// or the signer is called. Only the start event is logged.
TEST(Gate, InvalidatedSessionIsRefusedBeforeAnyEvaluator) {
  Fixture f;
  auto signer = std::make_shared<FixedSigner>();
  const Gate gate =
      Gate::create({f.make("policy", 50), f.make("drift", 100)}, false).with_token_signer(signer);
  ActionContext ctx = make_ctx();
  ctx.session.invalidated = true;
  common::log::ScopedCapture capture;
  const Verdict v = run(gate, ctx);
  ASSERT_TRUE(std::holds_alternative<Refuse>(v));
  const RefuseReason& r = std::get<Refuse>(v).reason;
  EXPECT_EQ(r.display(), "[SESSION_INVALID] gate: session has been invalidated");
  EXPECT_EQ(r.code, RefuseCode::SESSION_INVALID);
  EXPECT_EQ(r.evaluation_id, ctx.evaluation_id);
  EXPECT_TRUE(f.calls->get().empty());
  EXPECT_EQ(signer->calls.load(), 0);
  EXPECT_EQ(messages(gate_events(capture.collector())), std::vector<std::string>{"gate evaluation started"});
}

// The publication fails, yet the verdict stays the invalidation. The broadcaster still received
// the scope, the chain stopped at drift, and the log shows the invalidation at Error followed by
// the broadcast failure at Warn with the error text.
TEST(Gate, FailingBroadcastIsLoggedAndLeavesTheInvalidationStanding) {
  Fixture f;
  auto broadcaster = std::make_shared<RecordingBroadcaster>(true);
  const Gate gate = Gate::create({f.make("drift", 100, Answer::Invalidate), f.make("invariants", 150)}, false)
                        .with_broadcaster(broadcaster);
  const ActionContext ctx = make_ctx();
  common::log::ScopedCapture capture;
  const Verdict v = run(gate, ctx);
  ASSERT_TRUE(std::holds_alternative<Invalidate>(v));
  const InvalidationScope want{SessionTarget{kSession}, "device changed", "drift"};
  EXPECT_EQ(std::get<Invalidate>(v).scope, want);
  EXPECT_EQ(broadcaster->published(), std::vector<InvalidationScope>{want});
  EXPECT_EQ(f.calls->get(), std::vector<std::string>{"drift"});

  const auto events = gate_events(capture.collector());
  ASSERT_EQ(messages(events),
            (std::vector<std::string>{"gate evaluation started", "running evaluator", "authority invalidated",
                                      "invalidation broadcast failed, local verdict unaffected"}));
  const std::string scope_text =
      "invalidate Session(67e55044-10b1-426f-9247-bb680e5fe0c8) by drift: device changed";
  EXPECT_EQ(events[2].level, Level::Error);
  EXPECT_EQ(field(events[2], "evaluator"), "drift");
  EXPECT_EQ(field(events[2], "scope"), scope_text);
  EXPECT_EQ(events[3].level, Level::Warn);
  EXPECT_EQ(field(events[3], "error"), "invalidation broadcast backend unavailable: connection refused");
  EXPECT_EQ(field(events[3], "scope"), scope_text);
}

// A subscription made before evaluation receives the published scope. Index 0 of try_recv's result
// holds the received value.
TEST(Gate, InvalidationReachesSubscribersOfAnInMemoryBroadcaster) {
  Fixture f;
  auto broadcaster = InMemoryInvalidationBroadcaster::with_capacity();
  auto subscription = broadcaster->subscribe();
  const Gate gate =
      Gate::create({f.make("drift", 100, Answer::Invalidate)}, false).with_broadcaster(broadcaster);
  const Verdict v = run(gate, make_ctx());
  auto got = subscription.try_recv();
  ASSERT_EQ(got.index(), 0u);
  EXPECT_EQ(std::get<0>(got), std::get<Invalidate>(v).scope);
}

// Every evaluator permits, but the signer fails, so the gate refuses with IDENTITY_FAILED under
// its own name. The reason is "token signing failed: " followed by the signer's error, also logged
// at Error.
TEST(Gate, FailingSignerTurnsThePermitIntoAnIdentityRefusal) {
  Fixture f;
  const Gate gate =
      Gate::create({f.make("policy", 50)}, false).with_token_signer(std::make_shared<FailingSigner>());
  const ActionContext ctx = make_ctx();
  common::log::ScopedCapture capture;
  const Verdict v = run(gate, ctx);
  ASSERT_TRUE(std::holds_alternative<Refuse>(v));
  const RefuseReason& r = std::get<Refuse>(v).reason;
  EXPECT_EQ(r.code, RefuseCode::IDENTITY_FAILED);
  EXPECT_EQ(r.evaluator, "gate");
  EXPECT_EQ(r.reason, "token signing failed: serialization error: signing key unavailable");
  EXPECT_EQ(r.evaluation_id, ctx.evaluation_id);

  const auto events = gate_events(capture.collector());
  ASSERT_EQ(messages(events),
            (std::vector<std::string>{"gate evaluation started", "running evaluator", "evaluator permits",
                                      "token signing failed, refusing action (fail-closed)"}));
  EXPECT_EQ(events[3].level, Level::Error);
  EXPECT_EQ(field(events[3], "error"), "serialization error: signing key unavailable");
}

// The start event is at Info with evaluation id, principal and action. Each evaluator gets a Debug
// "running evaluator" event with its name and integer priority, then a Debug "evaluator permits".
// A final Info event carries the evaluation id. A refusal is logged at Warn with the reason's
// display text.
TEST(Gate, EveryEventOfAPermitAndARefusalWithItsFields) {
  Fixture f;
  const Gate permitting = Gate::create({f.make("policy", 50), f.make("drift", 100)}, false);
  const Gate refusing = Gate::create({f.make("policy", 50, Answer::Refuse)}, false);
  const ActionContext ctx = make_ctx("wire_funds");
  const std::string id = ctx.evaluation_id.to_string();

  common::log::ScopedCapture capture;
  (void)run(permitting, ctx);
  auto events = gate_events(capture.collector());
  ASSERT_EQ(messages(events),
            (std::vector<std::string>{"gate evaluation started", "running evaluator", "evaluator permits",
                                      "running evaluator", "evaluator permits",
                                      "all evaluators passed, action permitted"}));
  for (const auto& e : events) {
    // Every gate event carries the same fixed file label.
    EXPECT_EQ(e.file, "core/src/gate");
  }
  EXPECT_EQ(events[0].level, Level::Info);
  EXPECT_EQ(field(events[0], "evaluation_id"), id);
  EXPECT_EQ(field(events[0], "principal"), "agent-7");
  EXPECT_EQ(field(events[0], "action"), "wire_funds");
  EXPECT_EQ(events[1].level, Level::Debug);
  EXPECT_EQ(field(events[1], "evaluator"), "policy");
  ASSERT_NE(events[1].field("priority"), nullptr);
  // The priority is logged as an unsigned integer value; field() prints it as "50".
  EXPECT_TRUE(std::holds_alternative<std::uint64_t>(events[1].field("priority")->value))
      << "an integer, not text";
  EXPECT_EQ(field(events[1], "priority"), "50");
  EXPECT_EQ(events[2].level, Level::Debug);
  EXPECT_EQ(field(events[2], "evaluator"), "policy");
  EXPECT_EQ(field(events[3], "priority"), "100");
  EXPECT_EQ(field(events[4], "evaluator"), "drift");
  EXPECT_EQ(events[5].level, Level::Info);
  EXPECT_EQ(field(events[5], "evaluation_id"), id);

  (void)run(refusing, ctx);
  events = gate_events(capture.collector());
  ASSERT_EQ(messages(events),
            (std::vector<std::string>{"gate evaluation started", "running evaluator", "action refused"}));
  EXPECT_EQ(events[2].level, Level::Warn);
  EXPECT_EQ(field(events[2], "evaluator"), "policy");
  EXPECT_EQ(field(events[2], "reason"), "[POLICY_DENIED] policy: not on my watch");
}

// Observe-only runs the chain as a full run does, so the refusing policy evaluator stops it and
// drift is never called. The refusal is logged, then an Info "would have blocked" event with
// evaluation id and action. The answer is an unsigned permit for this evaluation.
TEST(Gate, ObserveOnlyRunsEverythingAndAnswersAFreshUnsignedPermit) {
  Fixture f;
  auto signer = std::make_shared<FixedSigner>();
  auto broadcaster = std::make_shared<RecordingBroadcaster>(false);
  const Gate refusing = Gate::create({f.make("policy", 50, Answer::Refuse), f.make("drift", 100)}, true)
                            .with_token_signer(signer)
                            .with_broadcaster(broadcaster);
  EXPECT_TRUE(refusing.observe_only());
  const ActionContext ctx = make_ctx();
  common::log::ScopedCapture capture;

  const Verdict v = run_observe(refusing, ctx);
  ASSERT_TRUE(std::holds_alternative<Permit>(v));
  EXPECT_FALSE(std::get<Permit>(v).token.signature.has_value());
  EXPECT_EQ(std::get<Permit>(v).token.evaluation_id, ctx.evaluation_id);
  EXPECT_EQ(f.calls->get(), std::vector<std::string>{"policy"});
  auto events = gate_events(capture.collector());
  ASSERT_EQ(messages(events),
            (std::vector<std::string>{"gate evaluation started", "running evaluator", "action refused",
                                      "observe-only: would have blocked this action"}));
  EXPECT_EQ(events[3].level, Level::Info);
  EXPECT_EQ(field(events[3], "evaluation_id"), ctx.evaluation_id.to_string());
  EXPECT_EQ(field(events[3], "action"), "transfer");

  // An invalidating chain is still announced.
  const Gate invalidating =
      Gate::create({f.make("drift", 100, Answer::Invalidate)}, true).with_broadcaster(broadcaster);
  // Observing still publishes the invalidation, so the broadcaster now holds exactly one scope.
  EXPECT_TRUE(std::holds_alternative<Permit>(run_observe(invalidating, ctx)));
  EXPECT_EQ(broadcaster->published().size(), 1u);
  EXPECT_EQ(messages(gate_events(capture.collector())).back(),
            "observe-only: would have blocked this action");

  // A permitting chain signs its own token (signing is part of the full run), yet the answer is
  // a different, unsigned token, and nothing "would have been blocked".
  const Gate permitting = Gate::create({f.make("policy", 50)}, true).with_token_signer(signer);
  // The permitting chain's own token is signed once more, while the token returned has no
  // signature.
  const int signed_before = signer->calls.load();
  const Verdict p = run_observe(permitting, ctx);
  ASSERT_TRUE(std::holds_alternative<Permit>(p));
  EXPECT_FALSE(std::get<Permit>(p).token.signature.has_value());
  EXPECT_EQ(signer->calls.load(), signed_before + 1);
  EXPECT_EQ(messages(gate_events(capture.collector())).back(), "all evaluators passed, action permitted");
}

// Signing fails inside the full run, which logs the fail-closed refusal, yet observe-only still
// answers an unsigned permit and logs that it would have blocked.
TEST(Gate, ObserveOnlyWithAFailingSignerStillPermits) {
  Fixture f;
  const Gate gate =
      Gate::create({f.make("policy", 50)}, true).with_token_signer(std::make_shared<FailingSigner>());
  common::log::ScopedCapture capture;
  const Verdict v = run_observe(gate, make_ctx());
  ASSERT_TRUE(std::holds_alternative<Permit>(v));
  EXPECT_FALSE(std::get<Permit>(v).token.signature.has_value());
  const auto events = gate_events(capture.collector());
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2].message, "token signing failed, refusing action (fail-closed)");
  EXPECT_EQ(events.back().message, "observe-only: would have blocked this action");
}

// The token's id is the one random draw of an evaluation (two in observe-only: the chain's token
// and the fresh one returned). Each failing in turn: without the returned token there is no
// permit, so the gate refuses, nothing is signed, and the process carries on.
TEST(Gate, ATokenIdThatCannotBeDrawnRefusesTheAction) {
  // fail_at picks which random draw, counted from 1, is made to fail. refused is the verdict
  // expected.
  struct Case {
    bool observe_only;
    bool suspend;
    std::uint64_t fail_at;
    bool refused;
  };
  // A normal run fails its only draw, with or without suspension. Observe-only failing draw 1, the
  // chain's token, still permits; failing draw 2, the returned token, refuses.
  const Case cases[] = {
      {false, false, 1, true}, {false, true, 1, true},
      {true, false, 1, false},  // the chain's token; observing permits all the same
      {true, false, 2, true},  {true, true, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "observe_only " << c.observe_only << ", suspend " << c.suspend
                                    << ", failing draw " << c.fail_at);
    Fixture f;
    auto signer = std::make_shared<FixedSigner>();
    const Gate gate = Gate::create({f.make("policy", 50, Answer::Permit, c.suspend)}, c.observe_only)
                          .with_token_signer(signer);
    const ActionContext ctx = make_ctx();
    common::log::ScopedCapture capture;
    std::optional<Verdict> v;
    {
      // The failure scope closes before the events are read, and its count shows one draw per
      // normal run and two per observe-only run.
      common::testing::RandomFailureScope fail(c.fail_at);
      v = c.observe_only ? run_observe(gate, ctx) : run(gate, ctx);
      EXPECT_EQ(fail.draws(), c.observe_only ? 2u : 1u);
    }
    const auto events = gate_events(capture.collector());
    const auto logged = messages(events);
    const auto failed_at =
        std::find(logged.begin(), logged.end(), "token minting failed, refusing action (fail-closed)");
    ASSERT_NE(failed_at, logged.end());
    const OwnedEvent& event = events[static_cast<std::size_t>(failed_at - logged.begin())];
    // The minting failure is logged at Error with the error text, and the refusal reason repeats
    // it after "token minting failed: ".
    EXPECT_EQ(event.level, Level::Error);
    EXPECT_EQ(field(event, "error"), "execution error: OS RNG failed: Input/output error");
    if (!c.refused) {
      ASSERT_TRUE(std::holds_alternative<Permit>(*v));
      EXPECT_FALSE(std::get<Permit>(*v).token.signature.has_value());
      EXPECT_EQ(logged.back(), "observe-only: would have blocked this action");
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<Refuse>(*v));
    const RefuseReason& r = std::get<Refuse>(*v).reason;
    EXPECT_EQ(r.code, RefuseCode::IDENTITY_FAILED);
    EXPECT_EQ(r.evaluator, "gate");
    EXPECT_EQ(r.reason, "token minting failed: execution error: OS RNG failed: Input/output error");
    EXPECT_EQ(r.evaluation_id, ctx.evaluation_id);
    // Observe-only signs the chain's token, never the one it returns.
    EXPECT_EQ(signer->calls.load(), c.observe_only ? 1 : 0);
  }
}

// Two evaluations of the same context share the evaluation id but receive different token ids, so
// the token is minted per evaluation, not per context.
TEST(Gate, TheGateMintsItsOwnTokenPerEvaluation) {
  Fixture f;
  const Gate gate = Gate::create({f.make("policy", 50)}, false);
  const ActionContext ctx = make_ctx();
  const Verdict a = run(gate, ctx);
  const Verdict b = run(gate, ctx);
  ASSERT_TRUE(std::holds_alternative<Permit>(a));
  ASSERT_TRUE(std::holds_alternative<Permit>(b));
  EXPECT_EQ(std::get<Permit>(a).token.evaluation_id, ctx.evaluation_id);
  EXPECT_EQ(std::get<Permit>(b).token.evaluation_id, ctx.evaluation_id);
  EXPECT_NE(std::get<Permit>(a).token.token_id, std::get<Permit>(b).token.token_id);
}

// Every evaluator suspends on a timer, yet they are called a, b, c by priority, and the refusal
// comes from c.
TEST(Gate, EvaluatorsThatWaitOnTheRuntimeKeepTheChainInOrder) {
  Fixture f;
  const Gate gate = Gate::create({f.make("c", 3, Answer::Refuse, true), f.make("a", 1, Answer::Permit, true),
                                  f.make("b", 2, Answer::Permit, true)},
                                 false);
  const Verdict v = run(gate, make_ctx());
  ASSERT_TRUE(std::holds_alternative<Refuse>(v));
  EXPECT_EQ(std::get<Refuse>(v).reason.evaluator, "c");
  EXPECT_EQ(f.calls->get(), (std::vector<std::string>{"a", "b", "c"}));
}

// ready() tells whether evaluate finished without suspending. An all-immediate chain, or a refusal
// before the waiting evaluator, is ready, while a later waiting evaluator leaves it pending. The
// gate's default broadcaster publishes on the spot; RecordingBroadcaster is expected to leave the
// result pending. In every case, observe-only over an immediate refusal is ready with a permit.
TEST(Gate, DecidesOnTheSpotUnlessSomethingInTheChainWaits) {
  Fixture f;
  const ActionContext ctx = make_ctx();
  struct Case {
    const char* label;
    std::vector<std::shared_ptr<Evaluator>> chain;
    bool ready;
    std::shared_ptr<InvalidationBroadcaster> broadcaster = nullptr;  // the gate's default when null
  };
  Case cases[] = {
      {"every evaluator answers at once", {f.make("policy", 50), f.make("drift", 100)}, true},
      {"a refusal at once",
       {f.make("policy", 50, Answer::Refuse), f.make("drift", 100, Answer::Permit, true)},
       true},
      {"the second evaluator waits",
       {f.make("policy", 50), f.make("drift", 100, Answer::Permit, true)},
       false},
      {"an invalidation published on the spot", {f.make("policy", 50, Answer::Invalidate)}, true},
      {"an invalidation whose publication waits",
       {f.make("policy", 50, Answer::Invalidate)},
       false,
       std::make_shared<RecordingBroadcaster>(false)},
  };
  for (auto& c : cases) {
    // The chain is moved out of the case, which is why the loop takes cases by non-const
    // reference.
    const Gate gate = Gate::create(std::move(c.chain), false).with_broadcaster(c.broadcaster);
    auto pending = gate.evaluate(ctx);
    EXPECT_EQ(pending.ready(), c.ready) << c.label;
    EXPECT_TRUE(runtime::block_on(std::move(pending)).has_value()) << c.label;
    const Gate observing = Gate::create({f.make("policy", 50, Answer::Refuse)}, true);
    auto observed = observing.evaluate_observe_only(ctx);
    ASSERT_TRUE(observed.ready());
    EXPECT_TRUE(std::holds_alternative<Permit>(observed.value()));
  }
}

// Four threads each evaluate 50 fresh contexts through one shared gate whose second evaluator
// suspends. All 200 evaluations must end as signed permits, with the signer called 200 times.
TEST(Gate, ManyThreadsShareOneGate) {
  Fixture f;
  auto signer = std::make_shared<FixedSigner>();
  const Gate gate = Gate::create({f.make("policy", 50), f.make("drift", 100, Answer::Permit, true)}, false)
                        .with_token_signer(signer);
  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  std::atomic<int> permits{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < kEach; ++j) {
        const ActionContext ctx = make_ctx();
        auto v = runtime::block_on(gate.evaluate(ctx));
        if (v && std::holds_alternative<Permit>(*v) && std::get<Permit>(*v).token.signature) ++permits;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(permits.load(), kThreads * kEach);
  EXPECT_EQ(signer->calls.load(), kThreads * kEach);
}

// Null evaluators are dropped, leaving 1 of 3. A null broadcaster leaves a default one in place,
// while a null signer leaves no signer. The invalidation still goes through the default
// broadcaster.
TEST(Gate, NullCollaboratorsFallBackToTheDefaults) {
  Fixture f;
  const Gate gate = Gate::create({nullptr, f.make("policy", 50, Answer::Invalidate), nullptr}, false)
                        .with_broadcaster(nullptr)
                        .with_token_signer(nullptr);
  EXPECT_EQ(gate.evaluator_count(), 1u);
  ASSERT_NE(gate.broadcaster(), nullptr);
  EXPECT_EQ(gate.token_signer(), nullptr);
  EXPECT_TRUE(std::holds_alternative<Invalidate>(run(gate, make_ctx())));
}

// Keeps a copy of every record (from any thread), or refuses every one when `fail` is set.
class ListRecorder final : public DecisionRecorder {
 public:
  struct Kept {
    common::Uuid evaluation_id;
    std::string principal_id;
    std::string verdict;
    std::string decided_by;
    std::string detail;
  };
  explicit ListRecorder(bool fail = false) : fail_(fail) {}
  // A failing recorder returns before taking the lock, so it keeps nothing. Fields are copied out
  // of the record, so Kept stays valid after the DecisionRecord is gone.
  common::Result<void, OstrelError> record(const DecisionRecord& d) const override {
    if (fail_) return common::fail(OstrelError::audit("append rejected"));
    std::lock_guard lock(mu_);
    kept_.push_back({d.context.evaluation_id, d.context.principal.id, std::string(d.verdict),
                     std::string(d.decided_by), d.detail});
    return {};
  }
  std::vector<Kept> kept() const {
    std::lock_guard lock(mu_);
    return kept_;
  }

 private:
  bool fail_;
  mutable std::mutex mu_;
  // Mutable so that the const record and kept can share the lock and the list.
  mutable std::vector<Kept> kept_;
};

// Each outcome is recorded exactly once. The verdict is stored as text, and decided_by is "gate"
// for permits and the session check but the evaluator otherwise. The detail is "token " plus the
// token id for a signed permit, the reason display for refusals and the scope display for
// invalidations. Suspending before answering changes nothing.
TEST(GateRecorder, EachEvaluationRecordsItsDecisionOnceWithItsTexts) {
  struct Case {
    const char* name;
    Answer answer;
    bool suspend;
    bool invalidated_session;
    const char* verdict;
    const char* decided_by;
    std::string detail;  // empty: "token {the permit's token id}"
  };
  const std::string scope_text =
      "invalidate Session(67e55044-10b1-426f-9247-bb680e5fe0c8) by drift: device changed";
  const Case cases[] = {
      {"permit", Answer::Permit, false, false, "permit", "gate", ""},
      {"permit after a wait", Answer::Permit, true, false, "permit", "gate", ""},
      {"refusal", Answer::Refuse, false, false, "refuse", "drift", "[POLICY_DENIED] drift: not on my watch"},
      {"refusal after a wait", Answer::Refuse, true, false, "refuse", "drift",
       "[POLICY_DENIED] drift: not on my watch"},
      {"invalidation", Answer::Invalidate, false, false, "invalidate", "drift", scope_text},
      {"invalidated session", Answer::Permit, false, true, "refuse", "gate",
       "[SESSION_INVALID] gate: session has been invalidated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto recorder = std::make_shared<ListRecorder>();
    const Gate gate = Gate::create({f.make("drift", 100, c.answer, c.suspend)}, false)
                          .with_token_signer(std::make_shared<FixedSigner>())
                          .with_recorder(recorder);
    ActionContext ctx = make_ctx();
    ctx.session.invalidated = c.invalidated_session;
    const Verdict v = run(gate, ctx);
    const auto kept = recorder->kept();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].evaluation_id, ctx.evaluation_id);
    EXPECT_EQ(kept[0].principal_id, "agent-7");
    EXPECT_EQ(kept[0].verdict, c.verdict);
    EXPECT_EQ(kept[0].decided_by, c.decided_by);
    if (c.detail.empty()) {
      ASSERT_TRUE(std::holds_alternative<Permit>(v));
      EXPECT_TRUE(std::get<Permit>(v).token.signature.has_value());
      EXPECT_EQ(kept[0].detail, "token " + std::get<Permit>(v).token.token_id.to_string());
    } else {
      EXPECT_EQ(kept[0].detail, c.detail);
    }
  }
}

// A failing recorder turns a permit or a refusal into a gate refusal with IDENTITY_FAILED and the
// recorder's error, logged at Error with the evaluation id. For an invalidation the verdict stays,
// the scope is still published, and a separate message is logged.
TEST(GateRecorder, ADecisionThatCannotBeRecordedRefusesButAnInvalidationStands) {
  Fixture f;
  auto failing = std::make_shared<ListRecorder>(true);
  const ActionContext ctx = make_ctx();
  common::log::ScopedCapture capture;
  for (Answer answer : {Answer::Permit, Answer::Refuse}) {
    const Gate gate = Gate::create({f.make("policy", 50, answer)}, false).with_recorder(failing);
    const Verdict v = run(gate, ctx);
    ASSERT_TRUE(std::holds_alternative<Refuse>(v));
    const RefuseReason& r = std::get<Refuse>(v).reason;
    EXPECT_EQ(r.evaluator, "gate");
    EXPECT_EQ(r.code, RefuseCode::IDENTITY_FAILED);
    EXPECT_EQ(r.reason, "decision could not be recorded: audit error: append rejected");
    EXPECT_EQ(r.evaluation_id, ctx.evaluation_id);
    const auto events = gate_events(capture.collector());
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().message, "decision recording failed, refusing action (fail-closed)");
    EXPECT_EQ(events.back().level, Level::Error);
    EXPECT_EQ(field(events.back(), "error"), "audit error: append rejected");
    EXPECT_EQ(field(events.back(), "evaluation_id"), ctx.evaluation_id.to_string());
  }
  auto broadcaster = std::make_shared<RecordingBroadcaster>(false);
  const Gate invalidating = Gate::create({f.make("drift", 100, Answer::Invalidate)}, false)
                                .with_broadcaster(broadcaster)
                                .with_recorder(failing);
  EXPECT_TRUE(std::holds_alternative<Invalidate>(run(invalidating, ctx)));
  EXPECT_EQ(broadcaster->published().size(), 1u);
  EXPECT_EQ(messages(gate_events(capture.collector())).back(),
            "decision recording failed, invalidation stands");
}

// Observe-only records what the chain decided, prefixed with "observe-only: ". A refusal is
// recorded with its reason, and a permit with the id of the token returned to the caller. With a
// failing recorder it still answers an unsigned permit and logs the failure at Error.
TEST(GateRecorder, ObserveOnlyRecordsTheOutcomeItObservedAndPermitsWhenRecordingFails) {
  Fixture f;
  const ActionContext ctx = make_ctx();
  auto recorder = std::make_shared<ListRecorder>();
  const Gate refusing = Gate::create({f.make("policy", 50, Answer::Refuse)}, true).with_recorder(recorder);
  ASSERT_TRUE(std::holds_alternative<Permit>(run_observe(refusing, ctx)));
  const Gate permitting = Gate::create({f.make("policy", 50)}, true)
                              .with_token_signer(std::make_shared<FixedSigner>())
                              .with_recorder(recorder);
  const Verdict p = run_observe(permitting, ctx);
  ASSERT_TRUE(std::holds_alternative<Permit>(p));
  const auto kept = recorder->kept();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].verdict, "refuse");
  EXPECT_EQ(kept[0].decided_by, "policy");
  EXPECT_EQ(kept[0].detail, "observe-only: [POLICY_DENIED] policy: not on my watch");
  // The chain's own signed token is discarded; the record names the one the host received.
  EXPECT_EQ(kept[1].verdict, "permit");
  EXPECT_EQ(kept[1].detail, "observe-only: token " + std::get<Permit>(p).token.token_id.to_string());

  common::log::ScopedCapture capture;
  const Gate failing = Gate::create({f.make("policy", 50, Answer::Refuse)}, true)
                           .with_recorder(std::make_shared<ListRecorder>(true));
  const Verdict v = run_observe(failing, ctx);
  ASSERT_TRUE(std::holds_alternative<Permit>(v));
  EXPECT_FALSE(std::get<Permit>(v).token.signature.has_value());
  const auto events = gate_events(capture.collector());
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().message, "observe-only: decision recording failed, action permitted");
  EXPECT_EQ(events.back().level, Level::Error);
  EXPECT_EQ(field(events.back(), "error"), "audit error: append rejected");
}

}  // namespace
}  // namespace ostrel::core
