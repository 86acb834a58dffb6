/*
 * Tests the invariant checks and the InvariantSet evaluator that applies them. An Invariant pairs
 * a check variant with a name and a description: parameter bounds, session action count or age,
 * action allow or block lists, or a shared predicate function. holds and holds_at decide that
 * check against an ActionContext built by the helpers below. InvariantSet runs its invariants in
 * order through the asynchronous evaluate, which block_on drives to completion. It refuses at the
 * first broken invariant with a reason built from its name and description, and logs one error
 * event. gate_invariants and make_gate_invariant_set build such sets from parameter limits and an
 * optional session limit.
 */
#include "core/invariant/invariant.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "log_capture.hpp"
#include "core/invariant/invariant_set.hpp"
#include "runtime/block_on.hpp"

namespace ostrel::core {
namespace {

using common::json::Value;

// Builds a context for principal "agent-7" of kind Agent, with a fresh session and a default
// environment. Both create and new_session return results that are unwrapped with value() and
// never checked, so every test here assumes building a context succeeds.
ActionContext make_ctx(std::string action = "transfer") {
  ActionDescriptor descriptor;
  descriptor.name = std::move(action);
  return ActionContext::create(Principal{"agent-7", PrincipalKind::Agent, {}}, std::move(descriptor),
                               SessionState::new_session().value(), EnvContext{})
      .value();
}

// Starts from the default "transfer" context and sets one parameter. insert_or_assign replaces any
// existing entry under the same key rather than keeping the old one.
ActionContext with_param(std::string key, Value value) {
  ActionContext ctx = make_ctx();
  ctx.action.params.insert_or_assign(std::move(key), std::move(value));
  return ctx;
}

// Drives the evaluator's asynchronous evaluate to completion through block_on, then unwraps the
// result. An evaluation error therefore shows up at value() and never as a Decision the caller
// could inspect.
Decision run(const Evaluator& evaluator, const ActionContext& ctx) {
  return runtime::block_on(evaluator.evaluate(ctx)).value();
}

// Yields the refusal reason, or a fixed marker when the decision is not a Refuse. A comparison
// against an expected reason then fails with readable text when the set passed instead of
// refusing.
std::string refusal_text(const Decision& v) {
  const auto* r = std::get_if<Refuse>(&v);
  return r ? r->reason.reason : std::string("<not a refusal>");
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// An absent parameter satisfies the bound; a present one must be a finite number within it.
// Anything else (what a NaN or infinite float became when the context was built, a numeric
// string) breaks it: passing it as absent let any value through the hard limit.
TEST(InvariantParamBounds, AtMostHoldsOnlyForAbsentOrFiniteNumbersWithinTheBound) {
  // The description is generated from the parameter and the bound, and 1000.0 prints as "1000"
  // with no decimal part.
  const Invariant inv = Invariant::param_at_most("max_amount", "amount", 1000.0);
  EXPECT_EQ(inv.description, "parameter 'amount' must be at most 1000");
  // Each case has a label that is streamed on failure, a context, and the expected result. "1000
  // unsigned" shows the bound is inclusive and that integer values compare like floats. "other
  // parameter" shows that only the exact key "amount" is read.
  const struct {
    const char* label;
    ActionContext ctx;
    bool holds;
  } cases[] = {
      {"999.5", with_param("amount", Value(999.5)), true},
      {"1000 unsigned", with_param("amount", Value(std::uint64_t{1000})), true},
      {"-5 signed", with_param("amount", Value(std::int64_t{-5})), true},
      {"1000.01", with_param("amount", Value(1000.01)), false},
      {"1001 unsigned", with_param("amount", Value(std::uint64_t{1001})), false},
      {"absent", make_ctx(), true},
      {"other parameter", with_param("amount_usd", Value(5000.0)), true},
      {"string 5000", with_param("amount", Value("5000")), false},
      {"null", with_param("amount", Value(nullptr)), false},
      {"boolean", with_param("amount", Value(true)), false},
      {"array", with_param("amount", Value(common::json::Array{Value(5000.0)})), false},
      {"string 5", with_param("amount", Value("5")), false},
      // A NaN that reached the map raw compares false with everything: broken, not skipped.
      {"raw NaN", with_param("amount", Value(kNaN)), false},
      {"infinity", with_param("amount", Value(kInf)), false},
      {"-infinity", with_param("amount", Value(-kInf)), false},
  };
  // The label is streamed into each expectation, so a failing row names itself.
  for (const auto& c : cases) EXPECT_EQ(inv.holds(c.ctx), c.holds) << c.label;
}

TEST(InvariantParamBounds, AtLeastAndNaNBounds) {
  // Built directly from ParamAtLeast, so name and description are the given strings rather than
  // generated text.
  const Invariant at_least{ParamAtLeast{"qty", 1.0}, "min_qty", "qty at least 1"};
  // The lower bound is inclusive: exactly 1.0 holds, and 0.999 below it breaks.
  EXPECT_TRUE(at_least.holds(with_param("qty", Value(1.0))));
  EXPECT_TRUE(at_least.holds(with_param("qty", Value(std::uint64_t{7}))));
  EXPECT_FALSE(at_least.holds(with_param("qty", Value(0.999))));
  EXPECT_FALSE(at_least.holds(with_param("qty", Value(std::int64_t{-1}))));
  // With no "qty" parameter the lower bound holds, just as the upper bound does.
  EXPECT_TRUE(at_least.holds(make_ctx()));
  // A numeric string breaks the bound; it is never parsed as a number.
  EXPECT_FALSE(at_least.holds(with_param("qty", Value("0"))));
  EXPECT_FALSE(at_least.holds(with_param("qty", Value(nullptr))));
  EXPECT_FALSE(at_least.holds(with_param("qty", Value(kInf))));

  // A NaN bound breaks the invariant for every present number, but an absent one still passes.
  const Invariant nan_max = Invariant::param_at_most("cap", "amount", kNaN);
  // A NaN bound prints as "NaN" in the generated description.
  EXPECT_EQ(nan_max.description, "parameter 'amount' must be at most NaN");
  // Every comparison against a NaN bound is false, so even 0.0 breaks it.
  EXPECT_FALSE(nan_max.holds(with_param("amount", Value(0.0))));
  EXPECT_TRUE(nan_max.holds(make_ctx()));
  const Invariant nan_min{ParamAtLeast{"amount", kNaN}, "floor", "floor"};
  // A NaN lower bound breaks in the same way as a NaN upper bound.
  EXPECT_FALSE(nan_min.holds(with_param("amount", Value(0.0))));

  // Infinite bounds print as "inf" and "-inf".
  EXPECT_EQ(Invariant::param_at_most("c", "x", kInf).description, "parameter 'x' must be at most inf");
  EXPECT_EQ(Invariant::param_at_most("c", "x", -kInf).description, "parameter 'x' must be at most -inf");
  // A tiny bound such as 1e-7 is written in fixed notation, never in exponent form, so
  // descriptions stay readable.
  EXPECT_EQ(Invariant::param_at_most("c", "x", 1e-7).description,
            "parameter 'x' must be at most 0.0000001");
}

TEST(InvariantSessionLimits, MaxActionsPerSession) {
  // The factory supplies the fixed name "max_session_actions" and a description built from the
  // limit.
  const Invariant inv = Invariant::max_session_actions(3);
  EXPECT_EQ(inv.name, "max_session_actions");
  EXPECT_EQ(inv.description, "maximum 3 actions per session");
  ActionContext ctx = make_ctx();
  // Counts 0 and 3 both hold against a limit of 3, so the limit is inclusive, and the next check
  // shows that 4 breaks it.
  for (std::uint64_t count : {0u, 3u}) {
    ctx.session.action_count = count;
    EXPECT_TRUE(inv.holds(ctx)) << count;
  }
  ctx.session.action_count = 4;
  EXPECT_FALSE(inv.holds(ctx));

  // The largest uint64 prints with all its digits. A count equal to it still holds, so the
  // comparison stays inclusive at the very top of the range.
  const Invariant unlimited = Invariant::max_session_actions(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(unlimited.description, "maximum 18446744073709551615 actions per session");
  ctx.session.action_count = std::numeric_limits<std::uint64_t>::max();
  EXPECT_TRUE(unlimited.holds(ctx));
}

TEST(InvariantSessionLimits, MaxSessionAgeTruncatesTowardZero) {
  // MaxSessionAge{100} allows a session at most 100 seconds old; started_at below is 1,000,000.5
  // s.
  const Invariant inv{MaxSessionAge{100}, "age", "at most 100 s old"};
  ActionContext ctx = make_ctx();
  ctx.session.started_at = common::Instant{1'000'000, 500'000'000};
  const struct {
    common::Instant now;
    bool holds;
  } cases[] = {
      {{1'000'100, 500'000'000}, true},   // exactly 100 s
      {{1'000'101, 0}, true},             // 100.5 s counts as 100
      {{1'000'101, 499'999'999}, true},   // 100.999999999 s
      {{1'000'101, 500'000'000}, false},  // 101 s
      {{999'000, 0}, true},               // started in the future: negative age
  };
  // holds_at takes the current time as an argument. Age is whole seconds truncated toward zero: at
  // 1,000,101.0 the age is 100.5 s, which counts as 100 and holds. At 1,000,101.5 the age is
  // exactly 101 and breaks. A start after now gives a negative age, which holds.
  for (const auto& c : cases) EXPECT_EQ(inv.holds_at(ctx, c.now), c.holds) << c.now.seconds;

  // holds() reads the clock itself.
  ctx.session.started_at = common::Instant::now().plus_seconds(-10);
  // A session 10 s old is well inside the limit and one 7200 s old is far beyond it. These wide
  // margins keep the checks that read the real clock independent of test timing.
  EXPECT_TRUE(inv.holds(ctx));
  ctx.session.started_at = common::Instant::now().plus_seconds(-7200);
  EXPECT_FALSE(inv.holds(ctx));
}

// Names are compared exactly and case-sensitively, so "Read" and "Delete" do not match. An empty
// allow list refuses every action and an empty block list refuses none, including the empty action
// name.
TEST(InvariantActionLists, AllowAndBlockListsMatchNamesExactly) {
  const Invariant allow{ActionAllowList{{"read", "list"}}, "allow", "read-only actions"};
  const Invariant block{ActionBlockList{{"delete"}}, "block", "no deletes"};
  const Invariant allow_none{ActionAllowList{}, "allow_none", "nothing allowed"};
  const Invariant block_none{ActionBlockList{}, "block_none", "nothing blocked"};
  const struct {
    const char* action;
    bool allow, block;
  } cases[] = {
      {"read", true, true},   {"list", true, true},     {"Read", false, true},
      {"delete", false, false}, {"Delete", false, true}, {"", false, true},
  };
  // The same four invariants are checked against each action name, so one row covers both lists
  // and both empty lists.
  for (const auto& c : cases) {
    const ActionContext ctx = make_ctx(c.action);
    EXPECT_EQ(allow.holds(ctx), c.allow) << c.action;
    EXPECT_EQ(block.holds(ctx), c.block) << c.action;
    EXPECT_FALSE(allow_none.holds(ctx)) << c.action;
    EXPECT_TRUE(block_none.holds(ctx)) << c.action;
  }
}

TEST(InvariantPredicate, CallsTheFunctionAndFailsClosed) {
  // The lambda compares the optional resource with "ledger". An unset resource compares unequal,
  // so the fresh context breaks the invariant.
  auto only_ledger = std::make_shared<const PredicateFn>(
      [](const ActionContext& ctx) { return ctx.action.resource == std::optional<std::string>("ledger"); });
  const Invariant inv{Predicate{only_ledger}, "ledger_only", "only the ledger"};
  ActionContext ctx = make_ctx();
  EXPECT_FALSE(inv.holds(ctx));
  ctx.action.resource = "ledger";
  EXPECT_TRUE(inv.holds(ctx));

  // Copies share the one function.
  const Invariant copy = inv;
  // Copying an Invariant copies the shared_ptr, so both copies point at the same function object.
  EXPECT_EQ(std::get<Predicate>(copy.check).fn.get(), only_ledger.get());

  // A predicate that throws counts as broken: holds returns false, and the exception never reaches
  // the caller.
  const Invariant throws{Predicate{std::make_shared<const PredicateFn>([](const ActionContext&) -> bool {
                           throw std::runtime_error("backend down");
                         })},
                         "throws", "throws"};
  EXPECT_FALSE(throws.holds(ctx));
  // A null function pointer and an empty function both count as broken rather than passing.
  EXPECT_FALSE((Invariant{Predicate{nullptr}, "null", "null"}.holds(ctx)));
  EXPECT_FALSE((Invariant{Predicate{std::make_shared<const PredicateFn>()}, "empty", "empty"}.holds(ctx)));
}

TEST(InvariantSetEvaluate, PassesWithoutLogging) {
  // The set reports the name "invariants" and priority 150; both are checked below.
  const InvariantSet set({Invariant::param_at_most("max_amount", "amount", 1000.0)});
  EXPECT_EQ(set.name(), "invariants");
  EXPECT_EQ(set.priority(), 150u);
  // The capture collects log events emitted while it is in scope; a passing evaluation must leave
  // it empty.
  common::log::ScopedCapture capture;
  const ActionContext ctx = with_param("amount", Value(1000.0));
  // A pass carries no token of its own: the gate mints the one token of an evaluation.
  EXPECT_TRUE(std::holds_alternative<Pass>(run(set, ctx)));
  // A pass is silent: only a refusal logs anything.
  EXPECT_TRUE(capture.collector().events().empty());
  // An empty set (possible when built directly) permits.
  EXPECT_TRUE(std::holds_alternative<Pass>(run(InvariantSet({}), ctx)));
}

TEST(InvariantSetEvaluate, RefusesAtTheFirstBrokenInvariantAndLogsItOnce) {
  const InvariantSet set({
      Invariant{ActionBlockList{{"wire"}}, "no_wire", "wires are blocked"},
      Invariant::param_at_most("max_amount", "amount", 1000.0),
      Invariant::max_session_actions(3),
  });
  // "transfer" is not on the block list, so the first invariant holds. The amount 1000.01 breaks
  // the second, so the refusal names max_amount even though the count of 4 also breaks the third.
  ActionContext ctx = with_param("amount", Value(1000.01));
  ctx.session.action_count = 4;  // also breaks the third invariant

  // The capture starts only now, so the one event counted below comes from this evaluation alone.
  common::log::ScopedCapture capture;
  const Decision v = run(set, ctx);
  const auto* refuse = std::get_if<Refuse>(&v);
  ASSERT_NE(refuse, nullptr);
  EXPECT_EQ(refuse->reason.evaluator, "invariants");
  EXPECT_EQ(refuse->reason.reason,
            "invariant 'max_amount' violated: parameter 'amount' must be at most 1000");
  EXPECT_EQ(refuse->reason.code, RefuseCode::INVARIANT_VIOLATION);
  // The refusal carries the evaluation id of the context it judged.
  EXPECT_EQ(refuse->reason.evaluation_id, ctx.evaluation_id);

  const auto events = capture.collector().events();
  // Exactly one event, because evaluation stops at the first violation and never logs the third
  // invariant. Its two fields, in order, are the invariant name and its description.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, common::log::Level::Error);
  EXPECT_EQ(events[0].target, "ostrel_core::invariant");
  EXPECT_EQ(events[0].message, "invariant violation");
  ASSERT_EQ(events[0].fields.size(), 2u);
  EXPECT_EQ(events[0].fields[0].name, "invariant");
  EXPECT_EQ(events[0].fields[0].text(), "max_amount");
  EXPECT_EQ(events[0].fields[1].name, "description");
  EXPECT_EQ(events[0].fields[1].text(), "parameter 'amount' must be at most 1000");

  // With no parameters the amount is absent and its bound holds, so the next broken invariant, the
  // action count, is the one reported.
  ctx.action.params.clear();
  EXPECT_EQ(refusal_text(run(set, ctx)),
            "invariant 'max_session_actions' violated: maximum 3 actions per session");
}

TEST(InvariantSetEvaluate, ANonNumberIsRefusedWithAReasonSayingSo) {
  // A non-number breaks a bound as it does in holds, but the refusal reason gets a suffix saying
  // the value is not a number.
  const InvariantSet set({Invariant::param_at_most("cap", "amount", 200.0),
                          Invariant{ParamAtLeast{"qty", 1.0}, "min_qty", "qty at least 1"}});
  // A string, null, infinity, NaN and a boolean each give the same suffixed reason.
  for (const Value& v : {Value("5000"), Value(nullptr), Value(kInf), Value(kNaN), Value(false)}) {
    EXPECT_EQ(refusal_text(run(set, with_param("amount", v))),
              "invariant 'cap' violated: parameter 'amount' must be at most 200 (the value is not a number)");
  }
  // For a directly built invariant the suffix follows its given description, not generated text.
  EXPECT_EQ(refusal_text(run(set, with_param("qty", Value("10")))),
            "invariant 'min_qty' violated: qty at least 1 (the value is not a number)");
  // A number beyond the bound keeps the plain reason; an absent parameter passes.
  EXPECT_EQ(refusal_text(run(set, with_param("amount", Value(5000.0)))),
            "invariant 'cap' violated: parameter 'amount' must be at most 200");
  // An absent parameter satisfies both bounds, so the whole set passes.
  EXPECT_TRUE(std::holds_alternative<Pass>(run(set, make_ctx())));
}

TEST(InvariantGateKeywords, BuildsParamLimitsThenSessionLimitInOrder) {
  const std::vector<ParamLimit> limits = {{"cap", "amount", 100.0}, {"fee_cap", "fee", 2.5}};
  // Each parameter limit becomes a param_at_most invariant in the given order, followed by one
  // max_session_actions invariant for the limit 10, giving three in all.
  const auto invariants = gate_invariants(limits, 10);
  ASSERT_EQ(invariants.size(), 3u);
  EXPECT_EQ(invariants[0].name, "cap");
  EXPECT_EQ(invariants[0].description, "parameter 'amount' must be at most 100");
  EXPECT_EQ(invariants[1].name, "fee_cap");
  EXPECT_EQ(invariants[1].description, "parameter 'fee' must be at most 2.5");
  EXPECT_EQ(invariants[2].name, "max_session_actions");
  EXPECT_EQ(invariants[2].description, "maximum 10 actions per session");
  ASSERT_TRUE(std::holds_alternative<MaxActionsPerSession>(invariants[2].check));
  EXPECT_EQ(std::get<MaxActionsPerSession>(invariants[2].check).limit, 10u);

  // With no parameter limits and no session limit there is nothing to check, so no set is built
  // and a null pointer is returned.
  EXPECT_EQ(make_gate_invariant_set({}, std::nullopt), nullptr);
  // A session limit alone is enough to build a set.
  const auto only_sessions = make_gate_invariant_set({}, 10);
  ASSERT_NE(only_sessions, nullptr);
  ActionContext ctx = make_ctx();
  // The limit is inclusive: a count of 10 passes and 11 is refused.
  ctx.session.action_count = 10;
  EXPECT_TRUE(std::holds_alternative<Pass>(run(*only_sessions, ctx)));
  ctx.session.action_count = 11;
  EXPECT_EQ(refusal_text(run(*only_sessions, ctx)),
            "invariant 'max_session_actions' violated: maximum 10 actions per session");
}

}  // namespace
}  // namespace ostrel::core
