// Policy evaluation: rule order, every condition kind, rate limits over a store that can fail,
// time windows at the context's timestamp, the log events, and reload.
#include <atomic>
#include <cmath>
#include <coroutine>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.hpp"
#include "log_capture.hpp"
#include "core/policy/policy_engine.hpp"
#include "core/policy_run_task.hpp"
#include "core/rate_limit_in_memory.hpp"

namespace ostrel::core {
namespace {

using common::json::Value;
using testing::run_now;
namespace log = common::log;

// Parses TOML into a PolicySet. A parse error records a non-fatal failure that carries the error
// text, then returns an empty PolicySet so the test keeps running. An empty set refuses every
// action with NO_POLICY_MATCH, as VerdictsAndTheirEvents shows.
PolicySet toml(const std::string& text) {
  auto s = PolicySet::from_toml(text);
  // The ternary calls error() only when parsing failed, so a success never reads the error side.
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().text);
  return s ? std::move(*s) : PolicySet{};
}

// One permit rule named "rule" with the given conditions (TOML inline tables).
PolicySet permit_if(const std::string& conditions) {
  // The caller's text goes verbatim between the brackets. permit_if("") therefore gives a rule
  // with no conditions, which permits every action. Several conditions are passed as one
  // comma-separated string.
  return toml("[[policy]]\nname = \"rule\"\neffect = \"permit\"\nconditions = [" + conditions + "]\n");
}

// Builds the context that all condition cases start from: an Agent principal with roles "reader"
// and "ops", no resource, empty params, a fresh session and a default EnvContext. Each result is
// unwrapped with value(). Conditions such as identity_role = "ops" or identity_kind = "agent" hold
// against these defaults.
ActionContext context(std::string principal = "alice", std::string action = "read") {
  return ActionContext::create(Principal{std::move(principal), PrincipalKind::Agent, {"reader", "ops"}},
                               ActionDescriptor{std::move(action), std::nullopt, {}},
                               SessionState::new_session().value(), EnvContext{})
      .value();
}

// Runs the evaluation to completion and reports only whether it passed. Any refusal, whatever its
// code, gives false.
bool permits(const PolicyEngine& e, const ActionContext& ctx) {
  return std::holds_alternative<Pass>(run_now(e.evaluate(ctx)));
}

// The returned reference points into v, so the caller must keep the decision alive.
// refusal(run_now(...)).reason is fine because the temporary lives to the end of the full
// expression. For a non-refusal the static default gives later EXPECTs an object to compare
// instead of a dangling reference.
const RefuseReason& refusal(const Decision& v) {
  static const RefuseReason none{};
  if (const auto* r = std::get_if<Refuse>(&v)) return r->reason;
  ADD_FAILURE() << "not a refusal";
  return none;
}

// take() hands over everything collected so far. Each call therefore sees only the events since
// the previous call, which is why the per-verdict checks below each expect exactly one event.
// Events from other targets are dropped.
std::vector<log::OwnedEvent> policy_events(log::ScopedCapture& cap) {
  std::vector<log::OwnedEvent> out;
  for (auto& e : cap.collector().take()) {
    if (e.target == "ostrel_core::policy") out.push_back(std::move(e));
  }
  return out;
}

// "policy" is also the evaluator name that refusals carry.
TEST(PolicyEngine, Identity) {
  const PolicyEngine e(PolicySet{});
  EXPECT_EQ(e.name(), "policy");
  EXPECT_EQ(e.priority(), 50u);
}

// Rules are sorted by ascending priority number, and document order breaks ties. The first rule
// whose conditions all hold decides, and no later rule is consulted.
TEST(PolicyEngine, LowerPriorityNumberDecidesAndTiesKeepDocumentOrder) {
  const PolicyEngine e(toml(R"(
[[policy]]
name = "late refuse"
effect = "refuse"
priority = 10
conditions = []
[[policy]]
name = "early permit"
effect = "permit"
priority = 5
conditions = []
)"));
  // The priority-5 permit is examined before the priority-10 refuse, even though it comes second
  // in the text.
  EXPECT_TRUE(permits(e, context()));

  const PolicyEngine tie(toml(R"(
[[policy]]
name = "first"
effect = "refuse"
priority = 7
conditions = []
[[policy]]
name = "second"
effect = "permit"
priority = 7
conditions = []
[[policy]]
name = "default priority"
effect = "permit"
conditions = []
)"));
  // "first" and "second" tie at 7, so document order puts the refusing "first" ahead and it
  // decides.
  const auto v = run_now(tie.evaluate(context()));
  EXPECT_EQ(refusal(v).reason, "denied by policy 'first'");
  // active() exposes the compiled set, whose rules keep the sorted order. The rule without a
  // priority lands third, after both rules at 7.
  const auto active = tie.active();
  ASSERT_EQ(active->rules().size(), 3u);
  EXPECT_EQ(active->rules()[0].policy.name, "first");
  EXPECT_EQ(active->rules()[1].policy.name, "second");
  EXPECT_EQ(active->rules()[2].policy.name, "default priority");
  // False because no condition in this set is a rate_limit.
  EXPECT_FALSE(active->has_rate_limit());
}

// Each verdict emits exactly one event under the policy target. The Debug level is checked for
// default deny and for permit.
TEST(PolicyEngine, VerdictsAndTheirEvents) {
  log::ScopedCapture cap;
  const auto ctx = context("agent-9", "payments.refund");

  // With no rules the default deny applies. Its reason names both the action and the principal,
  // and the evaluation id is copied from the context.
  const PolicyEngine empty(PolicySet{});
  const auto none = run_now(empty.evaluate(ctx));
  EXPECT_EQ(refusal(none).evaluator, "policy");
  EXPECT_EQ(refusal(none).reason, "no policy permits 'payments.refund' for principal 'agent-9'");
  EXPECT_EQ(refusal(none).code, RefuseCode::NO_POLICY_MATCH);
  EXPECT_EQ(refusal(none).evaluation_id, ctx.evaluation_id);
  auto events = policy_events(cap);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Debug);
  EXPECT_EQ(events[0].message, "no matching policy (default deny)");
  ASSERT_NE(events[0].field("action"), nullptr);
  EXPECT_EQ(events[0].field("action")->text(), "payments.refund");

  // A matching refuse rule gives POLICY_DENIED, whereas default deny gives NO_POLICY_MATCH.
  // display() formats the refusal as "[CODE] evaluator: reason".
  const PolicyEngine refuser(toml("[[policy]]\nname = \"no refunds\"\neffect = \"refuse\"\nconditions = []\n"));
  const auto denied = run_now(refuser.evaluate(ctx));
  EXPECT_EQ(refusal(denied).reason, "denied by policy 'no refunds'");
  EXPECT_EQ(refusal(denied).code, RefuseCode::POLICY_DENIED);
  EXPECT_EQ(refusal(denied).display(), "[POLICY_DENIED] policy: denied by policy 'no refunds'");
  events = policy_events(cap);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "policy refuses action");
  EXPECT_EQ(events[0].field("policy")->text(), "no refunds");

  const PolicyEngine permitter(toml("[[policy]]\nname = \"all\"\neffect = \"permit\"\nconditions = []\n"));
  const auto ok = run_now(permitter.evaluate(ctx));
  // A pass carries no token of its own: the gate mints the one token of an evaluation.
  ASSERT_TRUE(std::holds_alternative<Pass>(ok));
  events = policy_events(cap);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Debug);
  EXPECT_EQ(events[0].message, "policy permits action");
  EXPECT_EQ(events[0].field("policy")->text(), "all");
}

// One row of the condition table: the condition text, a function that alters the default context
// before evaluation, and whether the single permit rule should then permit.
struct ConditionCase {
  const char* condition;  // a TOML inline table
  // The captureless lambdas in the table convert to this plain function pointer.
  void (*adjust)(ActionContext&);
  bool holds;
};

void nothing(ActionContext&) {}
// Assigns by key, replacing any earlier value. Value is built here from doubles, signed and
// unsigned integers, strings, bools and nullptr.
void set_param(ActionContext& c, const char* k, Value v) { c.action.params[k] = std::move(v); }

// A caller's ten megabytes of action name or principal id must not come back as twenty in the
// reason; each is cut to its first 1024 characters and its length.
TEST(PolicyEngine, ReasonsRepeatCallerTextOnlyUpToTheLimit) {
  // Worked example: a 10,000,000-character action comes back as its first 1024 characters plus
  // "...[10000000 characters in all]". A 3000-character principal comes back as 1024 plus
  // "...[3000 characters in all]".
  const std::string action(10'000'000, 'a');
  const std::string principal(3000, 'p');
  const std::string cut_action = std::string(1024, 'a') + "...[10000000 characters in all]";
  const std::string cut_principal = std::string(1024, 'p') + "...[3000 characters in all]";
  const PolicyEngine empty(PolicySet{});
  EXPECT_EQ(refusal(run_now(empty.evaluate(context(principal, action)))).reason,
            "no policy permits '" + cut_action + "' for principal '" + cut_principal + "'");
  // Policy names get the same cut: 2000 characters become 1024 plus "...[2000 characters in all]".
  const std::string name(2000, 'n');
  const PolicyEngine refuse(
      toml("[[policy]]\nname = \"" + name + "\"\neffect = \"refuse\"\nconditions = []\n"));
  EXPECT_EQ(refusal(run_now(refuse.evaluate(context()))).reason,
            "denied by policy '" + std::string(1024, 'n') + "...[2000 characters in all]'");
}

TEST(PolicyEngine, EveryConditionKind) {
  // Identity matches are exact and case-sensitive. "ops" is in the role list, while "Ops" and the
  // prefix "op" are not. The pattern "payments.*" holds for "payments", "payments.refund" and even
  // "paymentsx", but not for "payment". So only the text before ".*" must open the name. "*"
  // matches any action, and "" matches only an empty name. A resource condition fails whenever the
  // action has no resource, even with "*".
  const ConditionCase cases[] = {
      {"{ identity_role = \"ops\" }", nothing, true},
      {"{ identity_role = \"Ops\" }", nothing, false},
      {"{ identity_role = \"op\" }", nothing, false},
      {"{ identity_kind = \"agent\" }", nothing, true},
      {"{ identity_kind = \"user\" }", nothing, false},
      {"{ identity_id = \"alice\" }", nothing, true},
      {"{ identity_id = \"Alice\" }", nothing, false},
      {"{ action = \"payments.*\" }", [](ActionContext& c) { c.action.name = "payments"; }, true},
      {"{ action = \"payments.*\" }", [](ActionContext& c) { c.action.name = "payments.refund"; }, true},
      {"{ action = \"payments.*\" }", [](ActionContext& c) { c.action.name = "paymentsx"; }, true},
      {"{ action = \"payments.*\" }", [](ActionContext& c) { c.action.name = "payment"; }, false},
      {"{ action = \"payments\" }", [](ActionContext& c) { c.action.name = "payments.refund"; }, false},
      {"{ action = \"*\" }", nothing, true},
      {"{ action = \"\" }", nothing, false},
      {"{ action = \"\" }", [](ActionContext& c) { c.action.name = ""; }, true},
      {"{ resource = \"*\" }", nothing, false},  // an action without resource never matches
      {"{ resource = \"db/*\" }", [](ActionContext& c) { c.action.resource = "db/users"; }, true},
      {"{ resource = \"db/*\" }", [](ActionContext& c) { c.action.resource = "fs/users"; }, false},
      {"{ param_max = { field = \"amount\", max = 100 } }", [](ActionContext& c) { set_param(c, "amount", 100.0); },
       true},
      {"{ param_max = { field = \"amount\", max = 100 } }",
       [](ActionContext& c) { set_param(c, "amount", std::uint64_t{100}); }, true},
      {"{ param_max = { field = \"amount\", max = 100 } }",
       [](ActionContext& c) { set_param(c, "amount", std::int64_t{-5}); }, true},
      {"{ param_max = { field = \"amount\", max = 100 } }", [](ActionContext& c) { set_param(c, "amount", 100.5); },
       false},
      {"{ param_max = { field = \"amount\", max = 100 } }", nothing, false},
      {"{ param_max = { field = \"amount\", max = 100 } }", [](ActionContext& c) { set_param(c, "amount", "50"); },
       false},
      {"{ param_max = { field = \"amount\", max = 100 } }", [](ActionContext& c) { set_param(c, "amount", true); },
       false},
      {"{ param_max = { field = \"amount\", max = 100 } }",
       [](ActionContext& c) { set_param(c, "amount", nullptr); }, false},
      {"{ param_max = { field = \"amount\", max = 100 } }",
       [](ActionContext& c) { set_param(c, "amount", std::nan("")); }, false},
      {"{ param_max = { field = \"amount\", max = nan } }", [](ActionContext& c) { set_param(c, "amount", 1.0); },
       false},
      {"{ param_max = { field = \"amount\", max = inf } }", [](ActionContext& c) { set_param(c, "amount", 1e308); },
       true},
      {"{ param_min = { field = \"amount\", min = 10 } }", [](ActionContext& c) { set_param(c, "amount", 10.0); },
       true},
      {"{ param_min = { field = \"amount\", min = 10 } }", [](ActionContext& c) { set_param(c, "amount", 9.99); },
       false},
      {"{ param_min = { field = \"amount\", min = 10 } }",
       [](ActionContext& c) { set_param(c, "amount", std::nan("")); }, false},
      {"{ param_in = { field = \"cur\", values = [\"EUR\", \"USD\"] } }",
       [](ActionContext& c) { set_param(c, "cur", "USD"); }, true},
      {"{ param_in = { field = \"cur\", values = [\"EUR\", \"USD\"] } }",
       [](ActionContext& c) { set_param(c, "cur", "usd"); }, false},
      {"{ param_in = { field = \"n\", values = [\"5\"] } }", [](ActionContext& c) { set_param(c, "n", 5.0); },
       false},
      {"{ param_in = { field = \"cur\", values = [] } }", [](ActionContext& c) { set_param(c, "cur", ""); }, false},
      {"{ param_in = { field = \"cur\", values = [\"EUR\"] } }", nothing, false},
      {"{ session_age_max = \"1h\" }",
       [](ActionContext& c) { c.session.started_at = common::Instant::now().plus_seconds(-3600); }, true},
      {"{ session_age_max = \"1h\" }",
       [](ActionContext& c) { c.session.started_at = common::Instant::now().plus_seconds(-3601); }, false},
      {"{ session_age_max = \"1h\" }",
       [](ActionContext& c) { c.session.started_at = common::Instant::now().plus_seconds(86400 * 365); }, true},
      // An unreadable duration means a day.
      {"{ session_age_max = \"soon\" }",
       [](ActionContext& c) { c.session.started_at = common::Instant::now().plus_seconds(-86400 + 60); }, true},
      {"{ session_age_max = \"soon\" }",
       [](ActionContext& c) { c.session.started_at = common::Instant::now().plus_seconds(-86401); }, false},
      {"{ session_age_max = \"0\" }", [](ActionContext& c) { c.session.started_at = common::Instant::now(); }, true},
  };
  // Each row gets a fresh engine and a fresh context. In the param rows, integers and doubles
  // compare numerically with inclusive bounds: 100, 100.0 and -5 pass max 100, while 100.5 fails.
  // A missing field, a string, a bool, null or NaN fails, and so does any value against max = nan.
  // param_in compares strings exactly, so 5.0 never equals "5" and an empty list never holds.
  // session_age_max passes at 3600 seconds for "1h" and fails at 3601. A start in the future
  // passes, and "soon" falls back to 86400 seconds.
  for (const auto& c : cases) {
    const PolicyEngine e(permit_if(c.condition));
    auto ctx = context();
    c.adjust(ctx);
    EXPECT_EQ(permits(e, ctx), c.holds) << c.condition;
  }
}

// Conditions are examined in order, and a rule stops at its first failing condition. For alice the
// identity check fails, so the bad window is never read and only the default-deny event appears.
// For bob the window is examined: it warns, and then default deny follows, giving two events.
TEST(PolicyEngine, ConditionsAreExaminedInOrderAndStopAtTheFirstFailure) {
  // A time window that cannot be read warns when examined; after a failing condition it is not.
  log::ScopedCapture cap;
  const PolicyEngine e(permit_if("{ identity_id = \"bob\" }, { time_window = \"bad\" }"));
  EXPECT_FALSE(permits(e, context("alice")));
  auto events = policy_events(cap);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "no matching policy (default deny)");
  EXPECT_FALSE(permits(e, context("bob")));
  events = policy_events(cap);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "TimeWindow: malformed (missing '-'), refusing");
}

// The constant is a UTC midnight in seconds since the epoch. h, m and s are added to it, and nanos
// go straight into the Instant.
common::Instant at_utc(int h, int m, int s, std::uint32_t nanos = 0) {
  constexpr std::int64_t k2024_01_15 = 1705276800;
  return common::Instant{k2024_01_15 + h * 3600 + m * 60 + s, nanos};
}

// Both ends of a window are inclusive, down to the nanosecond. 17:00:00 holds, but 17:00:01 and
// 17:00:00 plus 1 ns do not. "22:00-06:00" wraps past midnight, so 23:30 and 05:59 hold and noon
// does not. On this day Berlin is one hour ahead of UTC: 16:00 UTC is 17:00 local and holds, and
// 07:59 UTC is 08:59 local and fails.
TEST(PolicyEngine, TimeWindowsExamineTheContextTimestamp) {
  const PolicyEngine office(permit_if("{ time_window = \"09:00-17:00\" }"));
  const PolicyEngine night(permit_if("{ time_window = \"22:00-06:00\" }"));
  const PolicyEngine berlin(permit_if("{ time_window = \"09:00-17:00 Europe/Berlin\" }"));
  struct Case {
    const PolicyEngine* engine;
    common::Instant t;
    bool holds;
  };
  const Case cases[] = {
      {&office, at_utc(17, 0, 0), true},  {&office, at_utc(17, 0, 1), false}, {&office, at_utc(17, 0, 0, 1), false},
      {&office, at_utc(9, 0, 0), true},   {&office, at_utc(8, 59, 59), false}, {&night, at_utc(23, 30, 0), true},
      {&night, at_utc(5, 59, 0), true},   {&night, at_utc(12, 0, 0), false},   {&berlin, at_utc(16, 0, 0), true},
      {&berlin, at_utc(16, 0, 1), false}, {&berlin, at_utc(8, 0, 0), true},    {&berlin, at_utc(7, 59, 0), false},
  };
  for (const auto& c : cases) {
    auto ctx = context();
    // Windows are judged at the context's timestamp, not at the wall clock, so overwriting it here
    // controls the outcome.
    ctx.timestamp = c.t;
    // On failure the message shows seconds and nanos, since the nanosecond cases differ only
    // there.
    EXPECT_EQ(permits(*c.engine, ctx), c.holds) << c.t.seconds << "." << c.t.nanos;
  }
}

// Each unreadable window gives one Warn event with a "window" field. A "tz" field is present only
// when the timezone is unknown. The default-deny event follows, so every case expects two events.
// "24:00" is not accepted as an end.
TEST(PolicyEngine, UnreadableTimeWindowsWarnAndFail) {
  struct Case {
    const char* window;
    const char* message;
    const char* tz;
  };
  const Case cases[] = {
      {"09:00 - 17:00", "TimeWindow: malformed (missing '-'), refusing", nullptr},
      {"9am-17:00", "TimeWindow: malformed start HH:MM, refusing", nullptr},
      {"09:00-24:00", "TimeWindow: malformed end HH:MM, refusing", nullptr},
      {"09:00-17:00 Europe/Atlantis", "TimeWindow: unknown timezone, refusing", "Europe/Atlantis"},
  };
  log::ScopedCapture cap;
  for (const auto& c : cases) {
    const PolicyEngine e(permit_if(std::string("{ time_window = \"") + c.window + "\" }"));
    EXPECT_FALSE(permits(e, context())) << c.window;
    auto events = policy_events(cap);
    ASSERT_EQ(events.size(), 2u) << c.window;
    EXPECT_EQ(events[0].level, log::Level::Warn);
    EXPECT_EQ(events[0].message, c.message);
    ASSERT_NE(events[0].field("window"), nullptr);
    EXPECT_EQ(events[0].field("window")->text(), c.window);
    if (c.tz) {
      ASSERT_NE(events[0].field("tz"), nullptr);
      EXPECT_EQ(events[0].field("tz")->text(), c.tz);
    } else {
      EXPECT_EQ(events[0].field("tz"), nullptr);
    }
    // A refuse rule whose window does not read does not match either.
    const PolicyEngine r(toml(std::string("[[policy]]\nname=\"night\"\neffect=\"refuse\"\nconditions=[{time_window=\"") +
                              c.window + "\"}]\n[[policy]]\nname=\"all\"\neffect=\"permit\"\nconditions=[]\n"));
    EXPECT_TRUE(permits(r, context())) << c.window;
    // Drops the events of the refuse-rule evaluation so the next case counts from zero.
    cap.collector().clear();
  }
}

// A store that records its calls and fails on request. It answers with tasks, as a store on the
// network does, unless told to answer an operation on the spot.
class ScriptedStore final : public RateLimitStore {
 public:
  // One recorded store call. window is 0 for record, which takes no window.
  struct Call {
    std::string op;
    std::string key;
    std::int64_t now;
    std::uint64_t window;
  };
  // When set, the matching operation returns this error instead of the inner store's answer. The
  // call is still recorded.
  bool fail_record = false;
  bool fail_count = false;
  // When set, the answer is wrapped with runtime::ready into a task the evaluation must await.
  // When cleared, the plain result is returned and is ready on the spot.
  bool record_waits = true;
  bool count_waits = true;
  std::vector<Call> calls;
  InMemoryRateLimitStore inner;

  // The call is logged before the failure flag is checked, so failed records appear in calls as
  // well. The inner store is always run to completion first; only the way the answer is delivered
  // varies.
  runtime::Eventual<RecordResult> record(std::string_view key, std::int64_t now) override {
    calls.push_back({"record", std::string(key), now, 0});
    RecordResult r =
        fail_record
            ? RecordResult{common::fail(RateLimitStoreError::backend_unavailable("connection refused"))}
            : run_now(inner.record(key, now));
    if (!record_waits) return r;
    return runtime::ready(std::move(r));
  }
  // Mirrors record: it logs the call, then either fails with a corrupt-store error or asks the
  // inner store.
  runtime::Eventual<CountResult> count_in_window(std::string_view key, std::int64_t now,
                                                 std::uint64_t window) override {
    calls.push_back({"count", std::string(key), now, window});
    CountResult r = fail_count ? CountResult{common::fail(RateLimitStoreError::corrupt("bad member"))}
                               : run_now(inner.count_in_window(key, now, window));
    if (!count_waits) return r;
    return runtime::ready(std::move(r));
  }
};

// The action under evaluation counts against its own limit. With max 2, the first two "alice:pay"
// actions pass and the third fails. A max of 0 therefore refuses even the first action. Counts are
// kept per principal and action pair, so bob's "pay" and alice's "read" start fresh.
TEST(PolicyEngine, RateLimitCountsThisActionAndIsPerPrincipalAndAction) {
  const PolicyEngine e(permit_if("{ rate_limit = { max = 2, window = \"1m\" } }"));
  EXPECT_TRUE(e.active()->has_rate_limit());
  EXPECT_TRUE(permits(e, context("alice", "pay")));
  EXPECT_TRUE(permits(e, context("alice", "pay")));
  const auto third = run_now(e.evaluate(context("alice", "pay")));
  // A limit that is exceeded only fails the condition. No rule matches, so the code is
  // NO_POLICY_MATCH, not POLICY_DENIED.
  EXPECT_EQ(refusal(third).code, RefuseCode::NO_POLICY_MATCH);  // an exceeded limit is just a failed condition
  EXPECT_TRUE(permits(e, context("bob", "pay")));
  EXPECT_TRUE(permits(e, context("alice", "read")));

  const PolicyEngine zero(permit_if("{ rate_limit = { max = 0, window = \"1m\" } }"));
  EXPECT_FALSE(permits(zero, context()));
}

// Trace for principal "ag:ent" and action "a:b". record runs once, before any rule, under the key
// "ag:ent:a:b", with colons joined unescaped. "bob only" fails at identity_id, so its limit is
// never counted. "limited" counts twice: "lots" falls back to 3600 seconds, then "30s" asks for
// 30. That gives three calls, all sharing one key and one now.
TEST(PolicyEngine, RateLimitUsesOneKeyAndOneNowAndOnlyAsksWhenReached) {
  auto store = std::make_shared<ScriptedStore>();
  const PolicyEngine e(toml(R"(
[[policy]]
name = "bob only"
effect = "permit"
conditions = [{ identity_id = "bob" }, { rate_limit = { max = 9, window = "2m" } }]
[[policy]]
name = "limited"
effect = "permit"
conditions = [{ rate_limit = { max = 9, window = "lots" } }, { rate_limit = { max = 9, window = "30s" } }]
)"),
                       store);
  EXPECT_TRUE(permits(e, context("ag:ent", "a:b")));
  ASSERT_EQ(store->calls.size(), 3u);  // the first rule stops at identity_id: no count for it
  EXPECT_EQ(store->calls[0].op, "record");
  EXPECT_EQ(store->calls[0].key, "ag:ent:a:b");
  EXPECT_EQ(store->calls[1].op, "count");
  EXPECT_EQ(store->calls[1].window, 3600u);  // "lots" does not read
  EXPECT_EQ(store->calls[2].window, 30u);
  for (const auto& c : store->calls) {
    EXPECT_EQ(c.key, "ag:ent:a:b");
    EXPECT_EQ(c.now, store->calls[0].now);
  }
  // A key longer than the inline buffer reaches the store intact.
  store->calls.clear();
  // A 300-character principal yields the key "ppp…p:act", 304 characters, which reaches the store
  // unchanged.
  const std::string long_principal(300, 'p');
  EXPECT_TRUE(permits(e, context(long_principal, "act")));
  EXPECT_EQ(store->calls.at(0).key, long_principal + ":act");
}

// The store would fail any record, but with no rate_limit condition in the set it is never called
// and the read is permitted.
TEST(PolicyEngine, SetsWithoutRateLimitsNeverTouchTheStore) {
  auto store = std::make_shared<ScriptedStore>();
  store->fail_record = true;
  const PolicyEngine e(permit_if("{ action = \"read\" }"), store);
  EXPECT_TRUE(permits(e, context()));
  EXPECT_TRUE(store->calls.empty());
}

// A failed record refuses the whole evaluation before any rule is examined. Even "read", which the
// first rule would permit freely, gets POLICY_DENIED with the short reason "rate-limit backend
// unavailable". The single Warn event carries the full error and the key.
TEST(PolicyEngine, FailedRecordRefusesEveryActionOfARateLimitedSet) {
  log::ScopedCapture cap;
  auto store = std::make_shared<ScriptedStore>();
  store->fail_record = true;
  const PolicyEngine e(toml(R"(
[[policy]]
name = "free reads"
effect = "permit"
conditions = [{ action = "read" }]
[[policy]]
name = "limited writes"
effect = "permit"
conditions = [{ action = "write" }, { rate_limit = { max = 100, window = "1m" } }]
)"),
                       store);
  const auto ctx = context("alice", "read");
  const auto v = run_now(e.evaluate(ctx));
  EXPECT_EQ(refusal(v).reason, "rate-limit backend unavailable");
  EXPECT_EQ(refusal(v).code, RefuseCode::POLICY_DENIED);
  EXPECT_EQ(refusal(v).evaluation_id, ctx.evaluation_id);
  EXPECT_EQ(store->calls.size(), 1u);
  const auto events = policy_events(cap);
  ASSERT_EQ(events.size(), 1u);  // no rule was examined
  EXPECT_EQ(events[0].level, log::Level::Warn);
  EXPECT_EQ(events[0].message, "rate-limit store record failed, refusing action");
  EXPECT_EQ(events[0].field("error")->text(), "rate-limit backend unavailable: connection refused");
  EXPECT_EQ(events[0].field("key")->text(), "alice:read");
}

// A failed count fails only its own condition, and a later rule still decides: here the "fallback"
// refusal. The events are the store warning followed by the refusal.
TEST(PolicyEngine, FailedCountFailsOnlyThatCondition) {
  log::ScopedCapture cap;
  auto store = std::make_shared<ScriptedStore>();
  store->fail_count = true;
  const PolicyEngine e(toml(R"(
[[policy]]
name = "limited"
effect = "permit"
conditions = [{ rate_limit = { max = 100, window = "1m" } }]
[[policy]]
name = "fallback"
effect = "refuse"
conditions = []
)"),
                       store);
  const auto v = run_now(e.evaluate(context()));
  EXPECT_EQ(refusal(v).reason, "denied by policy 'fallback'");
  const auto events = policy_events(cap);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "rate-limit store error, failing closed");
  EXPECT_EQ(events[0].field("error")->text(), "rate-limit store corruption: bad member");
  EXPECT_EQ(events[0].field("key")->text(), "alice:read");
  EXPECT_EQ(events[1].message, "policy refuses action");
}

// ready() reports whether evaluate finished without waiting. A set without limits, the in-memory
// store and a missing store all finish at once.
TEST(PolicyEngine, DecidesOnTheSpotUnlessTheStoreWaits) {
  const PolicySet limited = permit_if("{ rate_limit = { max = 100, window = \"1m\" } }");
  const auto ctx = context();
  EXPECT_TRUE(PolicyEngine(permit_if("")).evaluate(ctx).ready());
  EXPECT_TRUE(PolicyEngine(limited).evaluate(ctx).ready());         // in-memory store
  EXPECT_TRUE(PolicyEngine(limited, nullptr).evaluate(ctx).ready());  // no store: refused at once
  // A store that answers with tasks is awaited, with the same answers.
  auto store = std::make_shared<ScriptedStore>();
  const PolicyEngine waiting(limited, store);
  // The default ScriptedStore answers with tasks, so the evaluation stays pending until run_now
  // drives it. It asks record and then one count, and it passes.
  auto pending = waiting.evaluate(ctx);
  EXPECT_FALSE(pending.ready());
  EXPECT_TRUE(std::holds_alternative<Pass>(run_now(std::move(pending))));
  EXPECT_EQ(store->calls.size(), 2u);
}

// Whichever of the store's answers come on the spot and whichever come as tasks, the evaluation
// asks the same questions and decides the same; it is ready only when no answer had to wait. The
// key outgrows the inline buffer, so a waiting evaluation that lost its key would show here.
TEST(PolicyEngine, ReadyAndWaitingStoreAnswersDecideAlike) {
  // A 300-character principal makes the key longer than the inline buffer.
  const std::string principal(300, 'p');
  const PolicySet set = toml(
      "[[policy]]\nname = \"writes\"\neffect = \"permit\"\n"
      "conditions = [{ action = \"write\" }, { rate_limit = { max = 9, window = \"2m\" } }]\n"
      "[[policy]]\nname = \"two limits\"\neffect = \"permit\"\n"
      "conditions = [{ rate_limit = { max = 2, window = \"1h\" } }, { rate_limit = { max = 9, window = "
      "\"30s\" } }]\n");
  // Covers all four mixes of on-the-spot and task answers for record and count.
  for (const bool record_waits : {false, true}) {
    for (const bool count_waits : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "record_waits=" << record_waits << " count_waits=" << count_waits);
      auto store = std::make_shared<ScriptedStore>();
      store->record_waits = record_waits;
      store->count_waits = count_waits;
      const PolicyEngine e(set, store);
      std::vector<bool> passed;
      // Trace: "writes" fails at action = "write", so it never counts. In "two limits", the 1h
      // count reaches 1 and then 2, both within max 2, and 30s stays within 9, so both pass. The
      // third action's 1h count is 3, which is above 2. The rule fails there, and the result is
      // default deny.
      for (int i = 0; i < 3; ++i) {
        const auto ctx = context(principal, "act");
        auto pending = e.evaluate(ctx);
        // The evaluation is ready only when neither operation had to be awaited.
        EXPECT_EQ(pending.ready(), !record_waits && !count_waits);
        passed.push_back(std::holds_alternative<Pass>(run_now(std::move(pending))));
      }
      EXPECT_EQ(passed, (std::vector<bool>{true, true, false}));
      std::vector<std::string> ops;
      for (const auto& c : store->calls) {
        ops.push_back(c.op + " " + std::to_string(c.window));
        EXPECT_EQ(c.key, principal + ":act");
      }
      // The third action exceeds the first limit, so its rule's second condition is never asked.
      EXPECT_EQ(ops, (std::vector<std::string>{"record 0", "count 3600", "count 30", "record 0", "count 3600",
                                               "count 30", "record 0", "count 3600"}));
    }
  }
}

// With no store, a set that needs rate limits is refused with the backend-unavailable reason. A
// set without limits never needs the store and permits.
TEST(PolicyEngine, NullStoreFailsClosed) {
  const PolicyEngine e(permit_if("{ rate_limit = { max = 100, window = \"1m\" } }"), nullptr);
  EXPECT_EQ(refusal(run_now(e.evaluate(context()))).reason, "rate-limit backend unavailable");
  const PolicyEngine plain(permit_if(""), nullptr);
  EXPECT_TRUE(permits(plain, context()));
}

// Reload swaps the rules but keeps the same store object, so counts carry over. Two actions pass
// under max 2. After the reload to max 3, alice's third action passes (count 3) and her fourth
// fails (count 4).
TEST(PolicyEngine, ReloadChangesTheNextEvaluationAndKeepsCounts) {
  log::ScopedCapture cap;
  PolicyEngine e(permit_if("{ rate_limit = { max = 2, window = \"1h\" } }"));
  const auto store_before = e.rate_store();
  EXPECT_TRUE(permits(e, context()));
  EXPECT_TRUE(permits(e, context()));
  cap.collector().clear();

  e.reload(toml(R"(
[[policy]]
name = "limited"
effect = "permit"
priority = 20
conditions = [{ rate_limit = { max = 3, window = "1h" } }]
[[policy]]
name = "stop bob"
effect = "refuse"
priority = 10
conditions = [{ identity_id = "bob" }]
)"));
  // A reload emits one Info event that gives the rule count in its message and has no fields.
  const auto events = policy_events(cap);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Info);
  EXPECT_EQ(events[0].message, "policies reloaded: 2 rules");
  EXPECT_TRUE(events[0].fields.empty());
  EXPECT_EQ(e.rate_store(), store_before);

  // "stop bob", at priority 10, is examined before the priority-20 limit and refuses bob outright.
  EXPECT_EQ(refusal(run_now(e.evaluate(context("bob")))).reason, "denied by policy 'stop bob'");
  EXPECT_TRUE(permits(e, context()));   // third action of alice: the two before the reload count
  EXPECT_FALSE(permits(e, context()));  // fourth

  cap.collector().clear();
  // Reloading an empty set refuses every later action with NO_POLICY_MATCH.
  e.reload(PolicySet{});  // kill switch
  EXPECT_EQ(refusal(run_now(e.evaluate(context()))).code, RefuseCode::NO_POLICY_MATCH);
  EXPECT_EQ(policy_events(cap).front().message, "policies reloaded: 0 rules");
}

// A store whose record suspends until the test resumes it, to hold an evaluation mid-way.
class GatedStore final : public RateLimitStore {
 public:
  // Handle of the suspended record coroutine, set by Park and resumed by the test.
  std::coroutine_handle<> parked;
  InMemoryRateLimitStore inner;

  // await_ready is false, so the coroutine always suspends. await_suspend returns void and only
  // stores the handle, so nothing resumes the coroutine until the test does.
  struct Park {
    GatedStore* s;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) noexcept { s->parked = h; }
    void await_resume() const noexcept {}
  };
  runtime::Eventual<RecordResult> record(std::string_view key, std::int64_t now) override {
    // The key is copied into a std::string because the coroutine frame outlives this call, and the
    // string_view's target may not live that long.
    return parked_record(std::string(key), now);
  }
  runtime::Eventual<CountResult> count_in_window(std::string_view key, std::int64_t now,
                                                 std::uint64_t w) override {
    // Counts are answered directly by the inner store, so only record pauses the evaluation.
    return inner.count_in_window(key, now, w);
  }

 private:
  // Takes the key by value so the frame owns it across the suspension.
  runtime::Task<RecordResult> parked_record(std::string key, std::int64_t now) {
    co_await Park{this};
    co_return run_now(inner.record(key, now));
  }
};

// A fire-and-forget coroutine type: it starts running at once and frees its own frame at the end.
// The test therefore needs no handle to it. An exception terminates the process.
struct Detached {
  struct promise_type {
    Detached get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };
};

TEST(PolicyEngine, EvaluationInProgressFinishesWithTheSetItStartedWith) {
  auto store = std::make_shared<GatedStore>();
  PolicyEngine e(toml("[[policy]]\nname=\"old\"\neffect=\"permit\"\nconditions=[{rate_limit={max=5,window=\"1m\"}}]\n"),
                 store);
  const auto ctx = context();
  std::optional<Decision> result;
  // The lambda captures nothing, because a capturing lambda coroutine would read its captures from
  // a lambda object destroyed at the end of this statement. Its reference parameters point to
  // locals that outlive the coroutine.
  [](const PolicyEngine& eng, const ActionContext& c, std::optional<Decision>& out) -> Detached {
    out.emplace(co_await eng.evaluate(c));
  }(e, ctx, result);
  // The evaluation is now suspended inside record, holding the "old" set it started with.
  ASSERT_FALSE(result.has_value());
  ASSERT_TRUE(store->parked);

  e.reload(toml("[[policy]]\nname=\"new\"\neffect=\"refuse\"\nconditions=[]\n"));
  // Clearing parked before resuming keeps the stored handle from pointing at a frame that finishes
  // during resume().
  std::exchange(store->parked, {}).resume();
  ASSERT_TRUE(result.has_value());
  // The suspended evaluation finished with the set it started with, so "old" permitted despite the
  // reload. Only new evaluations see "new".
  EXPECT_TRUE(std::holds_alternative<Pass>(*result));  // the old set decided

  EXPECT_EQ(refusal(run_now(e.evaluate(context()))).reason, "denied by policy 'new'");
}

TEST(PolicyEngine, AReplacedSetIsFreedOnceNobodyHoldsIt) {
  PolicyEngine e(permit_if(""));
  // The engine's reference to the compiled set is dropped on reload, so with no other holder the
  // set is freed at once.
  std::weak_ptr<const CompiledPolicySet> first = e.active();
  e.reload(permit_if(""));
  EXPECT_TRUE(first.expired());

  // A shared_ptr taken from active() keeps that set alive across any number of reloads. It is
  // freed only when the last holder releases it.
  std::shared_ptr<const CompiledPolicySet> held = e.active();
  std::weak_ptr<const CompiledPolicySet> second = held;
  e.reload(permit_if(""));
  e.reload(permit_if(""));
  EXPECT_FALSE(second.expired());  // a holder keeps the set it took
  EXPECT_EQ(held->rules().size(), 1u);
  held.reset();
  EXPECT_TRUE(second.expired());
}

TEST(PolicyEngine, ConcurrentEvaluationsSeeWholeSetsAcrossReloads) {
  // Two sets that differ in every rule: any verdict must come from one of them entirely.
  auto make = [](const char* tag, bool limited) {
    std::string text;
    for (int i = 0; i < 50; ++i) {
      text += "[[policy]]\nname=\"" + std::string(tag) + std::to_string(i) +
              "\"\neffect=\"refuse\"\nconditions=[{identity_id=\"nobody-" + tag + "\"}]\n";
    }
    text += "[[policy]]\nname=\"" + std::string(tag) + "-last\"\neffect=\"refuse\"\nconditions=[";
    text += limited ? "{rate_limit={max=1000000000,window=\"1m\"}}" : "";
    text += "]\n";
    return text;
  };
  const PolicySet a = toml(make("a", false));
  const PolicySet b = toml(make("b", true));
  PolicyEngine e(a);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::atomic<long> done{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; ++t) {
    // Each reader builds its own context and evaluates in a loop until stop is set, counting
    // verdicts from neither last rule in bad.
    readers.emplace_back([&] {
      const auto ctx = context();
      while (!stop.load()) {
        const auto v = run_now(e.evaluate(ctx));
        const auto* r = std::get_if<Refuse>(&v);
        if (r == nullptr || (r->reason.reason != "denied by policy 'a-last'" &&
                             r->reason.reason != "denied by policy 'b-last'")) {
          ++bad;
        }
        ++done;
      }
    });
  }
  // 400 reloads alternate between the two sets, starting with b when i is 0, while the readers
  // keep evaluating.
  for (int i = 0; i < 400; ++i) e.reload(i % 2 ? a : b);
  while (done.load() < 2000) std::this_thread::yield();
  stop = true;
  for (auto& th : readers) th.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace ostrel::core
