/*
 * Checks the text forms, derived values and byte layouts that the core record types promise. Each
 * test builds values directly and compares them with literal expected texts, numbers or bytes, so
 * any change to a display format, to the signed token layout or to the parsing rules fails here.
 * The random-source test depends on `common::testing::RandomFailureScope`, which makes a scoped
 * draw fail, counts draws, and lets a later call within the same scope succeed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/random.hpp"
#include "core/action.hpp"
#include "core/invalidation_scope.hpp"
#include "core/ostrel_error.hpp"
#include "core/permit_token.hpp"
#include "core/verdict.hpp"

namespace ostrel::core {
namespace {

// Unwraps the parse result with no check, so every literal passed in must be a well-formed UUID.
common::Uuid uuid(std::string_view text) { return common::Uuid::parse(text).value(); }

// Rebuilds a signed 64-bit value from eight little-endian bytes. The loop starts at the most
// significant byte, at + 7, and shifts each lower byte in beneath it, so the bytes 08 07 06 05 04
// 03 02 01 give 0x0102030405060708. There is no bounds check, so the caller must ensure that at +
// 8 <= b.size().
std::int64_t read_i64_le(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::uint64_t u = 0;
  for (int i = 7; i >= 0; --i) u = (u << 8) | b[at + static_cast<std::size_t>(i)];
  return static_cast<std::int64_t>(u);
}

TEST(PrincipalKind, TextsRoundTripAndMatchExactly) {
  const std::pair<PrincipalKind, std::string_view> table[] = {
      {PrincipalKind::User, "user"},           {PrincipalKind::Agent, "agent"},
      {PrincipalKind::Service, "service"},     {PrincipalKind::Scheduler, "scheduler"},
      {PrincipalKind::External, "external"},
  };
  // Checking both directions for each pair keeps the text and the parser from drifting apart.
  for (const auto& [kind, text] : table) {
    EXPECT_EQ(principal_kind_text(kind), text);
    EXPECT_EQ(parse_principal_kind(text), kind);
  }
  // Parsing is exact: wrong case, a leading or trailing space, empty text and unknown names are
  // all rejected.
  for (std::string_view bad : {"User", "AGENT", " user", "user ", "", "admin"}) {
    EXPECT_FALSE(parse_principal_kind(bad).has_value()) << bad;
  }
}

// Signed and unsigned integers both convert to double, but a numeric string, a boolean, a NaN and
// a missing key all yield no value.
TEST(ActionDescriptor, ParamLookupsDistinguishNumbersFromStrings) {
  ActionDescriptor a;
  a.params.emplace("f", common::json::Value(2.5));
  a.params.emplace("u", common::json::Value(std::uint64_t{7}));
  a.params.emplace("i", common::json::Value(std::int64_t{-3}));
  a.params.emplace("s", common::json::Value("5"));
  a.params.emplace("nan", common::json::Value::number(std::nan("")));
  a.params.emplace("b", common::json::Value(true));

  EXPECT_EQ(a.param_as_f64("f"), 2.5);
  EXPECT_EQ(a.param_as_f64("u"), 7.0);
  EXPECT_EQ(a.param_as_f64("i"), -3.0);
  EXPECT_FALSE(a.param_as_f64("s").has_value());    // a numeric string is not a number
  EXPECT_FALSE(a.param_as_f64("nan").has_value());  // NaN was stored as null
  EXPECT_FALSE(a.param_as_f64("b").has_value());
  EXPECT_FALSE(a.param_as_f64("missing").has_value());

  // `param_as_str` returns a pointer that is null for a missing key or a non-string value, so the
  // assertion guards the dereference that follows.
  ASSERT_NE(a.param_as_str("s"), nullptr);
  EXPECT_EQ(*a.param_as_str("s"), "5");
  EXPECT_EQ(a.param_as_str("f"), nullptr);
  EXPECT_EQ(a.param_as_str("missing"), nullptr);
}

// On the equator one degree of longitude at a radius of 6371 km is 6371 * pi / 180 ≈ 111.195 km,
// which lies within the 0.005 tolerance of 111.19.
TEST(GeoLocation, HaversineDistance) {
  GeoLocation origin{"XX", {}, {}, 0.0, 0.0};
  GeoLocation east{"XX", {}, {}, 0.0, 1.0};
  auto d = origin.distance_km(east);
  ASSERT_TRUE(d.has_value());
  EXPECT_NEAR(*d, 111.19, 0.005);
  // A location's distance to itself is exactly zero, and swapping the arguments gives the same
  // result.
  EXPECT_EQ(origin.distance_km(origin), 0.0);
  EXPECT_DOUBLE_EQ(*east.distance_km(origin), *d);

  // Denver to New York, by the stated formula (radius 6371 km).
  GeoLocation denver{"US", "CO", "Denver", 39.7392, -104.9903};
  GeoLocation new_york{"US", "NY", "New York", 40.7128, -74.0060};
  EXPECT_NEAR(*denver.distance_km(new_york), 2618.5, 1.0);

  // Antipodes: c = pi.
  GeoLocation north{"XX", {}, {}, 90.0, 0.0};
  GeoLocation south{"XX", {}, {}, -90.0, 0.0};
  // From pole to pole the central angle is pi, so the expected distance is half the circumference,
  // about 20015.09 km. The tight tolerance requires the formula to hold almost exactly.
  EXPECT_NEAR(*north.distance_km(south), 6371.0 * M_PI, 1e-6);

  // A missing latitude, longitude or both makes the result empty in either argument order; an
  // absent coordinate is not treated as zero.
  for (auto missing : {GeoLocation{"US", {}, {}, {}, 1.0}, GeoLocation{"US", {}, {}, 1.0, {}},
                       GeoLocation{"US", {}, {}, {}, {}}}) {
    EXPECT_FALSE(missing.distance_km(origin).has_value());
    EXPECT_FALSE(origin.distance_km(missing).has_value());
  }
}

TEST(SessionState, NewSessionIsFreshAndEmpty) {
  // Taking `Instant::now()` before and after shows that `started_at` is read from the same clock
  // while `new_session` runs.
  const auto before = common::Instant::now();
  auto a = SessionState::new_session().value();
  auto b = SessionState::new_session().value();
  const auto after = common::Instant::now();
  EXPECT_NE(a.session_id, b.session_id);
  // In a version 4 UUID the high nibble of byte 6 is 4, so this shows the session id is drawn at
  // random.
  EXPECT_EQ(a.session_id.bytes[6] >> 4, 4);  // version 4
  EXPECT_LE(before, a.started_at);
  EXPECT_LE(a.started_at, after);
  EXPECT_EQ(a.action_count, 0u);
  EXPECT_TRUE(a.action_history.empty());
  EXPECT_FALSE(a.invalidated);
  EXPECT_FALSE(a.origin_ip || a.origin_device || a.origin_geo);
}

TEST(ActionContext, CreateAssignsIdAndTimeOnly) {
  Principal p{"alice", PrincipalKind::Agent, {"ops", "ops"}};
  ActionDescriptor act{"transfer", "acct:1", {}};
  auto session = SessionState::new_session().value();
  session.action_count = 4;
  // Each `create` draws its own evaluation id but copies the principal, the action and the session
  // unchanged.
  auto c1 = ActionContext::create(p, act, session, {}).value();
  auto c2 = ActionContext::create(p, act, session, {}).value();
  EXPECT_NE(c1.evaluation_id, c2.evaluation_id);
  // The duplicate role survives, so `create` neither removes duplicates nor sorts roles.
  EXPECT_EQ(c1.principal.roles, (std::vector<std::string>{"ops", "ops"}));
  EXPECT_EQ(c1.session, session);
  EXPECT_LE(session.started_at, c1.timestamp);
}

// The signed layout is token id (bytes 0–15), evaluation id (16–31), issued_at seconds (32–39) and
// expires_at seconds (40–47), both little-endian, followed by the raw action name with no length
// prefix or terminator.
TEST(PermitToken, CanonicalBytesLayout) {
  PermitToken t;
  t.token_id = uuid("67e55044-10b1-426f-9247-bb680e5fe0c8");
  t.evaluation_id = uuid("00112233-4455-6677-8899-aabbccddeeff");
  t.issued_at = {0x0102030405060708, 999'999'999};  // the fraction never enters
  t.expires_at = {-1, 0};
  t.action_name = "wire_€";  // UTF-8, 8 bytes
  t.signature = std::vector<std::uint8_t>{1, 2, 3};  // not part of the bytes

  auto b = t.canonical_bytes();
  ASSERT_EQ(b.size(), 48u + 8u);
  EXPECT_EQ(std::vector<std::uint8_t>(b.begin(), b.begin() + 16),
            std::vector<std::uint8_t>(t.token_id.bytes.begin(), t.token_id.bytes.end()));
  EXPECT_EQ(b[0], 0x67);
  EXPECT_EQ(b[15], 0xc8);
  EXPECT_EQ(b[16], 0x00);
  EXPECT_EQ(b[31], 0xff);
  const std::vector<std::uint8_t> issued{0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
  EXPECT_EQ(std::vector<std::uint8_t>(b.begin() + 32, b.begin() + 40), issued);
  // A seconds value of -1 in two's complement is eight 0xFF bytes.
  EXPECT_EQ(std::vector<std::uint8_t>(b.begin() + 40, b.begin() + 48), std::vector<std::uint8_t>(8, 0xFF));
  EXPECT_EQ(std::string(b.begin() + 48, b.end()), "wire_€");

  // With an empty action name only the fixed 48-byte part remains.
  t.action_name.clear();
  EXPECT_EQ(t.canonical_bytes().size(), 48u);
}

TEST(PermitToken, MintedTokenLivesThirtySecondsAndSignsWholeSeconds) {
  auto eval = common::Uuid::new_v4().value();
  auto a = PermitToken::mint(eval, "read").value();
  auto b = PermitToken::mint(eval, "read").value();
  EXPECT_NE(a.token_id, b.token_id);
  EXPECT_EQ(a.evaluation_id, eval);
  EXPECT_EQ(a.expires_at.seconds - a.issued_at.seconds, 30);
  EXPECT_EQ(a.expires_at.nanos, a.issued_at.nanos);
  EXPECT_FALSE(a.signature.has_value());

  // Rebuilt from whole seconds, as a verifier does from the wire fields.
  PermitToken rebuilt = a;
  rebuilt.issued_at.nanos = 0;
  rebuilt.expires_at.nanos = 0;
  EXPECT_EQ(rebuilt.canonical_bytes(), a.canonical_bytes());

  auto b_bytes = a.canonical_bytes();
  // Reading the seconds back at offsets 32 and 40 confirms that the expiry field holds issued_at
  // plus 30.
  EXPECT_EQ(read_i64_le(b_bytes, 32), a.issued_at.seconds);
  EXPECT_EQ(read_i64_le(b_bytes, 40), a.issued_at.seconds + 30);
}

// Every value that draws a fresh identifier reports a failing random source as its error, and
// a context that fails to get a new evaluation keeps the one it had.
TEST(Records, FreshIdentifiersReportAFailingRandomSource) {
  // These draws happen before any failure scope exists, so they are expected to succeed and serve
  // as fixtures.
  const common::Uuid eval = common::Uuid::new_v4().value();
  ActionContext ctx = ActionContext::create({}, {}, SessionState::new_session().value(), {}).value();
  // The copy lets the test confirm later that the successful `assign_evaluation` call in the cases
  // really replaced the id.
  const ActionContext before = ctx;
  struct Case {
    const char* what;
    std::function<std::optional<common::RandomError>()> draw;
  };
  // Reduces any result type to its error or nullopt, so all four cases share one function
  // signature.
  const auto error_of = [](const auto& r) { return r ? std::nullopt : std::optional(r.error()); };
  const Case cases[] = {
      {"PermitToken::mint", [&] { return error_of(PermitToken::mint(eval, "read")); }},
      {"SessionState::new_session", [&] { return error_of(SessionState::new_session()); }},
      {"ActionContext::create", [&] { return error_of(ActionContext::create({}, {}, SessionState{}, {})); }},
      {"ActionContext::assign_evaluation", [&] { return error_of(ctx.assign_evaluation()); }},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh scope. Its first call must fail with the OS error text after exactly
    // one counted draw, and a second call inside the same scope must succeed.
    common::testing::RandomFailureScope fail(1);
    const auto error = c.draw();
    ASSERT_TRUE(error.has_value()) << c.what;
    EXPECT_EQ(error->display(), "OS RNG failed: Input/output error") << c.what;
    EXPECT_EQ(fail.draws(), 1u) << c.what;
    EXPECT_FALSE(c.draw().has_value()) << c.what << ": the next draw succeeds";
  }
  // The `assign_evaluation` case's second, successful call is what changed `ctx`.
  EXPECT_NE(ctx.evaluation_id, before.evaluation_id);  // from the successful second call
  // With a new failing scope, a failed assignment must leave the existing evaluation id in place.
  common::testing::RandomFailureScope fail(1);
  const common::Uuid kept = ctx.evaluation_id;
  ASSERT_FALSE(ctx.assign_evaluation().has_value());
  EXPECT_EQ(ctx.evaluation_id, kept);
}

TEST(Verdict, RefuseCodeTextsAndReasonDisplay) {
  const char* names[] = {"IDENTITY_FAILED",     "POLICY_DENIED",   "NO_POLICY_MATCH",
                         "RATE_LIMIT_EXCEEDED", "SESSION_INVALID", "INVARIANT_VIOLATION",
                         "DRIFT_DETECTED",      "PERMIT_EXPIRED"};
  // The cast relies on codes 0 to 7 following the order of `names`.
  for (std::uint8_t i = 0; i < 8; ++i) EXPECT_EQ(refuse_code_text(static_cast<RefuseCode>(i)), names[i]);

  // The display format is "[CODE] source: message"; the evaluation id never appears in it.
  RefuseReason r{"policy", "denied by rule x", common::Uuid::new_v4().value(), static_cast<RefuseCode>(1)};
  EXPECT_EQ(r.display(), "[POLICY_DENIED] policy: denied by rule x");
  RefuseReason s{"gate", "session has been invalidated", {}, RefuseCode::SESSION_INVALID};
  EXPECT_EQ(s.display(), "[SESSION_INVALID] gate: session has been invalidated");
}

TEST(InvalidationScope, DisplayAndTargetDebugForms) {
  // Parsing accepts uppercase hex digits, and the display writes the id in lowercase.
  InvalidationScope s{SessionTarget{uuid("67E55044-10B1-426F-9247-BB680E5FE0C8")}, "device changed", "drift"};
  EXPECT_EQ(s.display(), "invalidate Session(67e55044-10b1-426f-9247-bb680e5fe0c8) by drift: device changed");

  const std::pair<InvalidationTarget, std::string> table[] = {
      {PrincipalTarget{"alice"}, R"(Principal("alice"))"},
      {RoleTarget{"admin"}, R"(Role("admin"))"},
      {RoleTarget{""}, R"(Role(""))"},
      {PrincipalTarget{"a\"b\\c"}, R"(Principal("a\"b\\c"))"},
      {PrincipalTarget{"x\ny\rz\t"}, R"(Principal("x\ny\rz\t"))"},
      {PrincipalTarget{std::string("nul\0", 4)}, R"(Principal("nul\0"))"},
      {PrincipalTarget{"esc\x1b\x7f"}, R"(Principal("esc\u{1b}\u{7f}"))"},
      {PrincipalTarget{"c1\xc2\x85"}, R"(Principal("c1\u{85}"))"},
      {RoleTarget{"r\xc3\xa9le €"}, "Role(\"r\xc3\xa9le €\")"},  // printable non-ASCII kept
  };
  for (const auto& [target, expected] : table) EXPECT_EQ(target_debug(target), expected);

  InvalidationScope p{PrincipalTarget{"bob"}, "too fast", "drift"};
  // A scope's display embeds the target's debug form, including its quotes.
  EXPECT_EQ(p.display(), R"(invalidate Principal("bob") by drift: too fast)");
}

TEST(OstrelError, DisplayTexts) {
  using PK = PolicyError::Kind;
  using IK = IdentityError::Kind;
  // Each error kind formats its optional fields its own way: Conflict joins two names with "and",
  // ContextMismatch reads "expected x, got y", and kinds without fields print a fixed phrase.
  const std::pair<OstrelError, std::string> table[] = {
      {OstrelError::policy({PK::Parse, "bad toml", {}}), "policy error: policy parse error: bad toml"},
      {OstrelError::policy({PK::UnknownCondition, "moon_phase", {}}),
       "policy error: unknown condition type: moon_phase"},
      {OstrelError::policy({PK::Conflict, "a", "b"}), "policy error: conflicting policies: a and b"},
      {OstrelError::identity({IK::CredentialsMissing, {}, {}}), "identity error: credentials missing"},
      {OstrelError::identity({IK::CredentialsExpired, "2024-01-01T00:00:00Z", {}}),
       "identity error: credentials expired at 2024-01-01T00:00:00Z"},
      {OstrelError::identity({IK::PrincipalNotRecognized, "eve", {}}),
       "identity error: principal not recognized: eve"},
      {OstrelError::identity({IK::ContextMismatch, "x", "y"}), "identity error: context mismatch: expected x, got y"},
      {OstrelError::identity({IK::DeviceFingerprintMismatch, {}, {}}),
       "identity error: device fingerprint mismatch"},
      {OstrelError::config("c"), "config error: c"},
      {OstrelError::execution("e"), "execution error: e"},
      {OstrelError::audit("a"), "audit error: a"},
      {OstrelError::invariant_violation("cap", "amount 200 > 100"), "invariant violation: cap, amount 200 > 100"},
      {OstrelError::io("No such file or directory"), "io error: No such file or directory"},
      {OstrelError::serialization("bad key"), "serialization error: bad key"},
  };
  for (const auto& [error, text] : table) EXPECT_EQ(error.display(), text);
}

}  // namespace
}  // namespace ostrel::core
