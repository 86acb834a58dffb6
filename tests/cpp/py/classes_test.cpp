// The classes' native side: what an ActionContext built from Python holds, the Verdict
// conversion Gate.evaluate uses, and the borrow guard.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "common/random.hpp"
#include "embedded_python.hpp"
#include "py/action_context.hpp"
#include "py/bind/borrow.hpp"
#include "py/bind/convert.hpp"
#include "py/geo_location.hpp"
#include "py/verdict.hpp"

namespace ostrel::py {
namespace {

using testing::eval;
using testing::eval_str;
using testing::exec;

// Fetches the native ActionContext stored inside the Python object. The reference points into the
// object's own storage, so it is only usable while obj keeps that object alive.
const core::ActionContext& context_of(const bind::Ref& obj) {
  EXPECT_TRUE(bind::is_instance<core::ActionContext>(obj.get()));
  return bind::instance<core::ActionContext>(obj.get())->value;
}

// Evaluates a constructor expression and returns the new object. On failure, take_error consumes
// the pending Python error and attaches its text to the failed expectation, so the caller receives
// an empty Ref and the interpreter holds no leftover error.
bind::Ref context(std::string_view expr) {
  bind::Ref obj = eval(expr);
  EXPECT_TRUE(obj) << testing::take_error();
  return obj;
}

TEST(ActionContextFromPython, EveryArgumentLandsInItsField) {
  // Edge values are chosen on purpose. The roles repeat 'b', two params are non-finite,
  // session_started_at lies before the epoch, and action_count is 2**64 - 1, the largest value a
  // uint64 can hold.
  bind::Ref obj = context(
      "ActionContext('alice', 'scheduler', 'transfer', roles=('b', 'a', 'b'), resource='acct:1', "
      "params={'amount': 12.5, 'count': 3, 'bad': float('nan'), 'inf': float('-inf')}, ip='10.0.0.1', "
      "session_id='{67E55044-10B1-426F-9247-BB680E5FE0C8}', "
      "current_geo=GeoLocation('US', 'CO', 'Denver', 39.7, -104.9), origin_geo=GeoLocation('CA'), "
      "device=DeviceFingerprint('d1'), origin_device=DeviceFingerprint('d0', 'laptop'), "
      "session_started_at=-1, action_count=2**64 - 1)");
  const auto& c = context_of(obj);
  EXPECT_EQ(c.principal.id, "alice");
  EXPECT_EQ(c.principal.kind, core::PrincipalKind::Scheduler);
  // Roles are kept exactly as given, in their order and with the duplicate 'b'.
  EXPECT_EQ(c.principal.roles, (std::vector<std::string>{"b", "a", "b"}));
  EXPECT_EQ(c.action.name, "transfer");
  EXPECT_EQ(c.action.resource, "acct:1");
  EXPECT_EQ(c.action.param_as_f64("amount"), 12.5);
  EXPECT_EQ(c.action.param_as_f64("count"), 3.0);
  // A non-finite number keeps its key but is stored as null, so param_as_f64 reports no value for
  // it.
  ASSERT_EQ(c.action.params.count("bad"), 1u);
  EXPECT_TRUE(c.action.params.at("bad").is_null());
  EXPECT_TRUE(c.action.params.at("inf").is_null());
  EXPECT_FALSE(c.action.param_as_f64("bad").has_value());
  EXPECT_EQ(c.env.ip->to_string(), "10.0.0.1");
  // No origin_ip was passed, so the session's origin address takes the value of ip.
  EXPECT_EQ(c.session.origin_ip, c.env.ip);
  // The braced, upper-case text parses, and it prints back in lower case without braces.
  EXPECT_EQ(c.session.session_id.to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
  EXPECT_EQ(c.env.current_geo, (core::GeoLocation{"US", "CO", "Denver", 39.7, -104.9}));
  // A GeoLocation built from the country code alone leaves the other four fields empty.
  EXPECT_EQ(c.session.origin_geo, (core::GeoLocation{"CA", {}, {}, {}, {}}));
  EXPECT_EQ(c.env.device, (core::DeviceFingerprint{"d1", {}}));
  EXPECT_EQ(c.session.origin_device, (core::DeviceFingerprint{"d0", "laptop"}));
  // Instant holds seconds and nanoseconds, so -1 becomes {-1, 0}.
  EXPECT_EQ(c.session.started_at, (common::Instant{-1, 0}));
  EXPECT_EQ(c.session.action_count, UINT64_MAX);
  EXPECT_TRUE(c.session.action_history.empty());
  EXPECT_FALSE(c.session.invalidated);
  // The high nibble of byte 6 is the UUID version field. A value of 4 shows that the evaluation id
  // was drawn at random rather than left zeroed.
  EXPECT_EQ(c.evaluation_id.bytes[6] >> 4, 4);
}

TEST(ActionContextFromPython, Defaults) {
  // The two clock readings bracket both constructions, so the default started_at and timestamp can
  // be checked to fall between them.
  const auto before = common::Instant::now();
  bind::Ref a = context("ActionContext('p', 'user', 'read')");
  bind::Ref b = context("ActionContext('p', 'user', 'read')");
  const auto after = common::Instant::now();
  const auto& c = context_of(a);
  EXPECT_TRUE(c.principal.roles.empty());
  EXPECT_FALSE(c.action.resource.has_value());
  EXPECT_TRUE(c.action.params.empty());
  EXPECT_FALSE(c.env.ip || c.env.current_geo || c.env.device);
  EXPECT_FALSE(c.session.origin_ip || c.session.origin_geo || c.session.origin_device);
  EXPECT_EQ(c.session.action_count, 0u);
  EXPECT_LE(before, c.session.started_at);
  // The session start is taken no later than the context's own timestamp.
  EXPECT_LE(c.session.started_at, c.timestamp);
  EXPECT_LE(c.timestamp, after);
  // Each construction draws its own session id and evaluation id, and the two ids are never the
  // same draw.
  EXPECT_NE(c.session.session_id, context_of(b).session.session_id);
  EXPECT_NE(c.evaluation_id, context_of(b).evaluation_id);
  EXPECT_NE(c.evaluation_id, c.session.session_id);
}

TEST(ActionContextFromPython, AddressesAndOrigins) {
  struct Case {
    const char* args;
    const char* ip;
    const char* origin_ip;
  };
  // An address that does not parse becomes absent rather than raising. origin_ip falls back to ip
  // only when origin_ip is not passed at all. In the second case it is passed but unparsable, so
  // it stays empty instead of copying 10.0.0.1. IPv6 input prints in its compressed, lower-case
  // form.
  const Case cases[] = {
      {"ip='10.0.0.1'", "10.0.0.1", "10.0.0.1"},
      {"ip='10.0.0.1', origin_ip='not an address'", "10.0.0.1", ""},
      {"ip='10.0.0.1', origin_ip='192.168.1.1'", "10.0.0.1", "192.168.1.1"},
      {"ip='bogus', origin_ip='::1'", "", "::1"},
      {"ip='2001:DB8:0:0:0:0:0:1'", "2001:db8::1", "2001:db8::1"},
      {"origin_ip='10.0.0.2'", "", "10.0.0.2"},
      {"ip=None, origin_ip=None", "", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.args);
    bind::Ref obj = context(std::string("ActionContext('p', 'user', 'read', ") + k.args + ")");
    const auto& c = context_of(obj);
    // An absent address is printed as an empty string, so every case compares as plain text.
    EXPECT_EQ(c.env.ip ? c.env.ip->to_string() : "", k.ip);
    EXPECT_EQ(c.session.origin_ip ? c.session.origin_ip->to_string() : "", k.origin_ip);
  }
}

// params as the native map: each kind of key and value, exact or not, by the direct and the
// careful way alike; the refusals name the parameter.
TEST(ActionContextFromPython, ParamsOfEveryKind) {
  // These helpers exercise the conversion. Distinct gives two keys with equal text different
  // hashes, so both can live in one dict. Growing's __float__ inserts into the dict that is being
  // converted.
  exec(
      "class Key(str):\n"
      "    pass\n"
      "class Distinct(str):\n"
      "    def __hash__(self):\n"
      "        return id(self)\n"
      "    def __eq__(self, other):\n"
      "        return self is other\n"
      "class Number(float):\n"
      "    pass\n"
      "class Params(dict):\n"
      "    pass\n"
      "class Growing:\n"
      "    def __float__(self):\n"
      "        growing['later'] = 1.0\n"
      "        return 2.0\n"
      "growing = {'a': 1.0, 'b': Growing()}\n");
  struct Case {
    const char* params;
    const char* expected;  // "key=value ..." in key order, null as "null"; or the error
  };
  // Worked values: 2**53 + 1 has no exact double and converts to 2**53, which is 9007199254740992.
  // -0.0 keeps its sign. True becomes 1, and the Fraction becomes 0.25 through its float value.
  // Refusals of a type carry the "argument 'params'" prefix, while overflow, encoding and mutation
  // errors do not.
  const Case cases[] = {
      {"{}", ""},
      {"{'b': 2.5, 'a': -1, 'c': 2**53 + 1}", "a=-1 b=2.5 c=9007199254740992"},
      {"{'n': float('nan'), 'i': float('inf'), 'm': -float('inf'), 'z': -0.0}", "i=null m=null n=null z=-0"},
      {"{Key('k'): 1.5, 'j': Number(0.25), 'b': True, 'f': __import__('fractions').Fraction(1, 4)}",
       "b=1 f=0.25 j=0.25 k=1.5"},
      // Distinct keys with the same text: the last one in the dict's order wins.
      {"{Distinct('same'): 1.0, 'same': 2.0}", "same=2"},
      {"{'same': 2.0, Distinct('same'): 1.0}", "same=1"},
      {"Params(x=3, y=4.5)", "x=3 y=4.5"},
      {"{'\\u00fc': 1}", "\xc3\xbc=1"},
      {"{'a': 1, 'b': 'x'}", "TypeError: argument 'params': must be real number, not str"},
      {"{'a': 1, 2: 1.0}", "TypeError: argument 'params': 'int' object cannot be converted to 'str'"},
      {"{'a': 2**1024}", "OverflowError: int too large to convert to float"},
      {"{'\\ud800': 1.0}", "UnicodeEncodeError"},
      {"growing", "RuntimeError: dictionary changed size during iteration"},
      {"[('a', 1.0)]", "TypeError: argument 'params': 'list' object cannot be converted to 'dict'"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.params);
    bind::Ref obj = eval(std::string("ActionContext('p', 'user', 'read', params=") + k.params + ")");
    std::string got;
    // A failed conversion makes the error text the outcome. For UnicodeEncodeError only the class
    // name is compared, so the interpreter's detailed message does not matter.
    if (!obj) {
      got = testing::take_error();
      if (got.rfind("UnicodeEncodeError", 0) == 0) got = "UnicodeEncodeError";
    } else {
      // The map is walked in key order, which is why each expected string lists its keys sorted.
      for (const auto& [key, value] : context_of(obj).action.params) {
        if (!got.empty()) got += ' ';
        got += key + "=";
        if (value.is_null()) {
          got += "null";
        } else {
          char buf[32];
          // %.17g gives enough digits to tell any two doubles apart. It prints 2.5 as "2.5" and
          // -0.0 as "-0".
          std::snprintf(buf, sizeof buf, "%.17g", *value.as_f64());
          got += buf;
        }
      }
    }
    EXPECT_EQ(got, k.expected);
  }
}

// An unparsable session id is not an error. Each context gets a fresh random v4 id, so two
// identical calls differ.
TEST(ActionContextFromPython, UnparsableSessionIdGetsAFreshOne) {
  bind::Ref a = context("ActionContext('p', 'user', 'read', session_id='not-a-uuid')");
  bind::Ref b = context("ActionContext('p', 'user', 'read', session_id='not-a-uuid')");
  EXPECT_NE(context_of(a).session.session_id, context_of(b).session.session_id);
  EXPECT_EQ(context_of(a).session.session_id.bytes[6] >> 4, 4);
}

// Each identifier a context draws when it is built failing in turn is a RuntimeError, never the
// end of the process; a gate whose token id cannot be drawn answers a refusal without a token.
TEST(ActionContextFromPython, FailingRandomSourceRaisesAndTheGateRefuses) {
  struct Case {
    const char* expr;
    // Draw counts: without session_id the session id is the first draw and the evaluation id the
    // second; with session_id only the evaluation id is drawn.
    std::uint64_t draws;  // the session id unless one is given, then the evaluation id
  };
  const Case cases[] = {
      {"ActionContext('a', 'agent', 'read')", 2},
      {"ActionContext('a', 'agent', 'read', session_id='67e55044-10b1-426f-9247-bb680e5fe0c8')", 1},
  };
  for (const Case& c : cases) {
    {
      // A scope built with 0 lets construction succeed and only counts the draws. This confirms
      // how many draws the expression makes before each draw is made to fail in turn.
      common::testing::RandomFailureScope count(0);
      EXPECT_TRUE(context(c.expr));
      ASSERT_EQ(count.draws(), c.draws) << c.expr;
    }
    // Each draw is failed in turn. Every failure must surface as the same RuntimeError from the
    // constructor rather than ending the process.
    for (std::uint64_t i = 1; i <= c.draws; ++i) {
      common::testing::RandomFailureScope fail(i);
      EXPECT_EQ(eval_str(c.expr), "<raised RuntimeError: ActionContext: OS RNG failed: Input/output error>")
          << c.expr << ", draw " << i;
    }
  }

  // The gate has a single policy that permits everything, and drift is disabled. summary flattens
  // a verdict into a tuple so its fields can be compared as text.
  exec(
      "gate = Gate('[[policy]]\\nname = \"all\"\\neffect = \"permit\"\\nconditions = []\\n', "
      "enable_drift=False)\n"
      "ctx = ActionContext('a', 'agent', 'read')\n"
      "summary = lambda v: (v.kind, v.evaluator, v.code, v.reason, v.permit_token)");
  // With a working source the gate permits, which shows that a refusal below can only come from
  // the failed draw.
  EXPECT_EQ(eval_str("summary(gate.evaluate(ctx))[0]"), "permit");
  // The context already exists, so the first draw during evaluate is the token id. Failing it
  // turns the permit into a gate refusal with code IDENTITY_FAILED and no permit_token.
  common::testing::RandomFailureScope fail(1);
  EXPECT_EQ(eval_str("summary(gate.evaluate(ctx))"),
            "('refuse', 'gate', 'IDENTITY_FAILED', "
            "'token minting failed: execution error: OS RNG failed: Input/output error', None)");
}

TEST(ActionContextFromPython, WithParamRules) {
  bind::Ref obj = context("ActionContext('p', 'user', 'read', params={'limit': 1})");
  PyDict_SetItemString(testing::globals(), "ctx", obj.get());
  const auto id = context_of(obj).evaluation_id;
  // The values cover each storage path. ints, bools and __index__ objects become numbers, NaN
  // becomes null, str stays text, and None, lists and ints too large for a double are stored as
  // their str() text.
  exec(
      "ctx.with_param('limit', 5)\n"
      "ctx.with_param('text', '5')\n"
      "ctx.with_param('yes', True)\n"
      "ctx.with_param('no', False)\n"
      "ctx.with_param('nan', float('nan'))\n"
      "ctx.with_param('none', None)\n"
      "ctx.with_param('list', [1, 2])\n"
      "ctx.with_param('huge', 10**400)\n"
      "class Indexable:\n"
      "    def __index__(self): return 7\n"
      "ctx.with_param('index', Indexable())\n");
  const auto& p = context_of(obj).action;
  EXPECT_EQ(p.param_as_f64("limit"), 5.0);
  // A number is not readable as text, and text is not readable as a number (checked below).
  EXPECT_EQ(p.param_as_str("limit"), nullptr);
  EXPECT_FALSE(p.param_as_f64("text").has_value());
  ASSERT_NE(p.param_as_str("text"), nullptr);
  EXPECT_EQ(*p.param_as_str("text"), "5");
  EXPECT_EQ(p.param_as_f64("yes"), 1.0);
  EXPECT_EQ(p.param_as_f64("no"), 0.0);
  EXPECT_TRUE(p.params.at("nan").is_null());
  EXPECT_EQ(*p.param_as_str("none"), "None");
  EXPECT_EQ(*p.param_as_str("list"), "[1, 2]");
  // 10**400 exceeds the double range, so it is kept as its 401 decimal digits.
  EXPECT_EQ(p.param_as_str("huge")->size(), 401u);
  EXPECT_EQ(p.param_as_f64("index"), 7.0);
  // with_param changes the context in place and does not draw a new evaluation id.
  EXPECT_EQ(context_of(obj).evaluation_id, id);

  // If __str__ raises, the exception propagates out of with_param, and the earlier value under
  // 'limit' must survive.
  exec(
      "class Unprintable:\n"
      "    def __str__(self): raise LookupError('no')\n"
      "try:\n"
      "    ctx.with_param('limit', Unprintable())\n"
      "except LookupError:\n"
      "    pass\n");
  EXPECT_EQ(context_of(obj).action.param_as_f64("limit"), 5.0);  // nothing stored
}

TEST(ActionContextFromPython, CopiesAreIndependentOfTheObject) {
  bind::Ref obj = context("ActionContext('p', 'user', 'read')");
  // from_py builds a separate native copy. A later with_param on the Python object must not reach
  // it, while the ids match because they were copied.
  auto copy = bind::from_py<core::ActionContext>(obj.get());
  ASSERT_TRUE(copy);
  PyDict_SetItemString(testing::globals(), "ctx", obj.get());
  exec("ctx.with_param('k', 1)\n");
  EXPECT_TRUE(copy->action.params.empty());
  EXPECT_EQ(copy->evaluation_id, context_of(obj).evaluation_id);
}

core::PermitToken sample_token(bool signed_token) {
  // The token is minted for a fresh evaluation id and the action "transfer". The signed variant
  // gets a three-byte signature so that bytes-valued properties have something to show.
  core::PermitToken t = core::PermitToken::mint(common::Uuid::new_v4().value(), "transfer").value();
  if (signed_token) t.signature = std::vector<std::uint8_t>{1, 2, 3};
  return t;
}

TEST(VerdictToPython, EveryAlternative) {
  const auto permit_token = sample_token(true);
  const auto unsigned_token = sample_token(false);
  const auto tid = permit_token.token_id.to_string();
  struct Case {
    core::Verdict verdict;
    std::vector<std::pair<const char*, std::string>> expected;
  };
  // One case per Verdict alternative, plus an unsigned permit. Each pair is a Python expression
  // and the text it must evaluate to. Fields that do not apply to an alternative read as None.
  const Case cases[] = {
      {core::Permit{permit_token},
       {{"v.kind", "permit"},
        {"v.evaluator", "None"},
        {"v.reason", "None"},
        {"v.code", "None"},
        {"v.token_id", tid},
        {"(v.is_permit, v.is_refuse, v.is_invalidate)", "(True, False, False)"},
        {"v.signature", "b'\\x01\\x02\\x03'"},
        {"v.permit_token.token_id == v.token_id", "True"},
        {"v.permit_token.expires_at - v.permit_token.issued_at", "30"},
        {"v.permit_token.signature", "b'\\x01\\x02\\x03'"},
        {"repr(v)", "Verdict.Permit(token=" + tid + ")"}}},
      {core::Permit{unsigned_token},
       {{"v.signature", "None"}, {"v.permit_token.signature", "None"}, {"v.is_permit", "True"}}},
      {core::Refuse{
           {"policy", "denied by rule r1", common::Uuid::new_v4().value(), core::RefuseCode::POLICY_DENIED}},
       {{"v.kind", "refuse"},
        {"v.evaluator", "policy"},
        {"v.reason", "denied by rule r1"},
        {"v.code", "POLICY_DENIED"},
        {"v.token_id", "None"},
        {"(v.is_permit, v.is_refuse, v.is_invalidate)", "(False, True, False)"},
        {"v.permit_token", "None"},
        {"v.signature", "None"},
        {"repr(v)", "Verdict.Refuse(evaluator=policy, reason=denied by rule r1)"}}},
      {core::Invalidate{{core::PrincipalTarget{"bob"}, "too fast", "drift"}},
       {{"v.kind", "invalidate"},
        {"v.evaluator", "drift"},
        {"v.reason", "too fast"},
        {"v.code", "None"},
        {"v.token_id", "None"},
        {"(v.is_permit, v.is_refuse, v.is_invalidate)", "(False, False, True)"},
        {"v.permit_token", "None"},
        {"v.signature", "None"},
        {"repr(v)", "Verdict.Invalidate(reason=too fast)"}}},
  };
  const common::Uuid evaluation = common::Uuid::new_v4().value();
  for (const Case& c : cases) {
    // verdict_to_py returns a new reference, and steal takes ownership of it so it is released at
    // the end of each iteration.
    bind::Ref v = bind::Ref::steal(verdict_to_py(c.verdict, evaluation));
    ASSERT_TRUE(v) << testing::take_error();
    PyDict_SetItemString(testing::globals(), "v", v.get());
    EXPECT_EQ(eval_str("type(v) is Verdict"), "True");
    // The verdict's evaluation_id is the one passed to verdict_to_py, not the one the permit token
    // was minted with.
    EXPECT_EQ(eval_str("v.evaluation_id"), evaluation.to_string());
    for (const auto& [expr, text] : c.expected) EXPECT_EQ(eval_str(expr), text) << expr;
  }
}

TEST(VerdictToPython, PermitTokenIsANewObjectOnEveryAccess) {
  bind::Ref v =
      bind::Ref::steal(verdict_to_py(core::Permit{sample_token(true)}, common::Uuid::new_v4().value()));
  PyDict_SetItemString(testing::globals(), "v", v.get());
  // Each access builds a new PermitToken object, yet its canonical bytes and every field stay
  // equal across accesses.
  EXPECT_EQ(eval_str("v.permit_token is not v.permit_token"), "True");
  EXPECT_EQ(eval_str("v.permit_token.canonical_bytes() == v.permit_token.canonical_bytes()"), "True");
  EXPECT_EQ(eval_str("[getattr(v.permit_token, f) == getattr(v.permit_token, f) for f in "
                     "('token_id', 'evaluation_id', 'issued_at', 'expires_at', 'action_name', 'signature')]"),
            "[True, True, True, True, True, True]");
}

TEST(VerdictToPython, MintedTokenRebuiltFromItsPropertiesSignsTheSameBytes) {
  // issued_at carries nanoseconds here; only whole seconds enter the canonical bytes.
  auto token = sample_token(false);
  // Sub-second parts are added to both instants. The Python-side properties expose whole seconds,
  // and canonical_bytes must ignore the nanoseconds for a rebuilt token to match.
  token.issued_at.nanos = 987'654'321;
  token.expires_at.nanos = 987'654'321;
  bind::Ref v = bind::Ref::steal(verdict_to_py(core::Permit{token}, token.evaluation_id));
  PyDict_SetItemString(testing::globals(), "v", v.get());
  EXPECT_EQ(eval_str("(lambda t: PermitToken(t.token_id, t.evaluation_id, t.issued_at, t.expires_at, "
                     "t.action_name).canonical_bytes() == t.canonical_bytes())(v.permit_token)"),
            "True");
}

TEST(Borrow, ConflictsAreRefusedWithTheirMessages) {
  bind::Ref geo = eval("GeoLocation('US', latitude=1, longitude=2)");
  bind::Ref ctx = context("ActionContext('p', 'user', 'read')");
  PyDict_SetItemString(testing::globals(), "geo", geo.get());
  PyDict_SetItemString(testing::globals(), "ctx", ctx.get());
  {
    // A native exclusive borrow blocks every read. That covers attribute access, repr, passing the
    // object to a method, and passing it to a constructor.
    auto held = bind::ExclusiveBorrow::acquire(bind::instance<core::GeoLocation>(geo.get())->borrow);
    ASSERT_TRUE(held);
    EXPECT_EQ(eval_str("geo.country_code"), "<raised RuntimeError: Already mutably borrowed>");
    EXPECT_EQ(eval_str("repr(geo)"), "<raised RuntimeError: Already mutably borrowed>");
    EXPECT_EQ(eval_str("GeoLocation('X').distance_km(geo)"), "<raised RuntimeError: Already mutably borrowed>");
    EXPECT_EQ(eval_str("ActionContext('p', 'user', 'x', current_geo=geo)"),
              "<raised RuntimeError: Already mutably borrowed>");
  }
  // Dropping the exclusive borrow at the end of the block makes the object readable again.
  EXPECT_EQ(eval_str("geo.country_code"), "US");
  {
    // A shared borrow blocks mutation through with_param, but a second shared borrow is still
    // granted.
    auto reader = bind::SharedBorrow::acquire(bind::instance<core::ActionContext>(ctx.get())->borrow);
    ASSERT_TRUE(reader);
    EXPECT_EQ(eval_str("ctx.with_param('k', 1)"), "<raised RuntimeError: Already borrowed>");
    auto second = bind::SharedBorrow::acquire(bind::instance<core::ActionContext>(ctx.get())->borrow);
    EXPECT_TRUE(second);  // readers share
  }
  EXPECT_EQ(eval_str("ctx.with_param('k', 1)"), "None");
}

TEST(Borrow, ReentrantReadDuringAMutationIsRefused) {
  bind::Ref ctx = context("ActionContext('p', 'user', 'read')");
  PyDict_SetItemString(testing::globals(), "ctx", ctx.get());
  // Peek's __str__ runs while with_param holds ctx exclusively. The fresh context and the
  // GeoLocations are separate objects and succeed. Only the copy of ctx itself is refused, which
  // is why exactly one message is recorded.
  exec(
      "seen = []\n"
      "class Peek:\n"
      "    def __str__(self):\n"
      "        try:\n"
      "            ActionContext('q', 'user', 'x', current_geo=None).with_param('k', 1)\n"
      "            GeoLocation('US').distance_km(GeoLocation('US'))\n"
      "            engine_copy(ctx)\n"
      "        except RuntimeError as e:\n"
      "            seen.append(str(e))\n"
      "        return 'peek'\n");
  // engine_copy reads the context the way Gate.evaluate will (a copy under a shared borrow).
  static PyMethodDef copy_def = {
      "engine_copy",
      [](PyObject*, PyObject* arg) -> PyObject* {
        // from_py reads under a shared borrow. On a conflict it returns empty with the
        // RuntimeError already set, and returning nullptr passes that error to Python.
        auto copy = bind::from_py<core::ActionContext>(arg);
        if (!copy) return nullptr;
        return bind::none();
      },
      METH_O, nullptr};
  // PyCFunction_New keeps a pointer to the method definition, so copy_def is static and outlives
  // the function object.
  bind::Ref fn = bind::Ref::steal(PyCFunction_New(&copy_def, nullptr));
  PyDict_SetItemString(testing::globals(), "engine_copy", fn.get());
  exec("ctx.with_param('k', Peek())\n");
  EXPECT_EQ(eval_str("seen"), "['Already mutably borrowed']");
}

}  // namespace
}  // namespace ostrel::py
