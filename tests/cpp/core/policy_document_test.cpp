// Reading policy documents: the vocabulary, and every strictness rule at every level with the
// exact message an operator sees, in each carrier.
#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json/value.hpp"
#include "core/policy/policy_set.hpp"
#include "core/policy/toml_nesting.hpp"

namespace ostrel::core {
namespace {

using common::json::Array;
using common::json::Object;
using common::json::Value;

// Three rules that together use every condition kind. The second omits priority and description,
// so the default 100 and an absent description apply. The third has an empty condition list and
// the largest u32 priority, 4294967295.
constexpr const char* kFullToml = R"(
[[policy]]
name = "admins"
effect = "permit"
description = "admins may do anything in office hours"
priority = 5
conditions = [
  { identity_role = "admin" },
  { identity_kind = "user" },
  { time_window = "09:00-17:00 Europe/Berlin" },
]

[[policy]]
name = "payments"
effect = "refuse"
conditions = [
  { identity_id = "agent-7" },
  { action = "payments.*" },
  { param_max = { field = "amount", max = 100 } },
  { param_min = { field = "amount", min = -2.5 } },
  { param_in = { field = "currency", values = ["EUR", "USD"] } },
  { rate_limit = { max = 5, window = "1m" } },
  { session_age_max = "1h" },
  { resource = "db/*" },
]

[[policy]]
name = "empty"
effect = "refuse"
conditions = []
priority = 4294967295
)";

// The set kFullToml must read into, with rules and conditions in document order. The priority of
// 100 given to "payments" is the default it receives when the document omits it.
PolicySet full_set() {
  PolicySet s;
  s.policies.push_back(Policy{"admins",
                              Effect::Permit,
                              {cond::IdentityRole{"admin"}, cond::IdentityKind{PrincipalKind::User},
                               cond::TimeWindow{"09:00-17:00 Europe/Berlin"}},
                              "admins may do anything in office hours",
                              5});
  s.policies.push_back(Policy{"payments",
                              Effect::Refuse,
                              {cond::IdentityId{"agent-7"}, cond::Action{"payments.*"},
                               cond::ParamMax{"amount", 100.0}, cond::ParamMin{"amount", -2.5},
                               cond::ParamIn{"currency", {"EUR", "USD"}}, cond::RateLimit{5, "1m"},
                               cond::SessionAgeMax{"1h"}, cond::Resource{"db/*"}},
                              std::nullopt,
                              100});
  s.policies.push_back(Policy{"empty", Effect::Refuse, {}, std::nullopt, 4294967295u});
  return s;
}

// The same document as a data model value under the key "policies". "payments" gives description
// as null, which must read as absent. The int64 100 as param_max must read as 100.0, just as the
// TOML integer does.
Value full_value() {
  // Wraps one condition as an object with a single key, the shape every condition must have.
  auto cond1 = [](const char* k, Value v) { return Value(Object{{k, std::move(v)}}); };
  Array rules;
  rules.push_back(Object{
      {"name", "admins"},
      {"effect", "permit"},
      {"description", "admins may do anything in office hours"},
      {"priority", std::uint64_t{5}},
      {"conditions", Array{cond1("identity_role", "admin"), cond1("identity_kind", "user"),
                           cond1("time_window", "09:00-17:00 Europe/Berlin")}},
  });
  rules.push_back(Object{
      {"name", "payments"},
      {"effect", "refuse"},
      {"description", nullptr},
      {"conditions",
       Array{cond1("identity_id", "agent-7"), cond1("action", "payments.*"),
             cond1("param_max", Object{{"field", "amount"}, {"max", std::int64_t{100}}}),
             cond1("param_min", Object{{"field", "amount"}, {"min", -2.5}}),
             cond1("param_in", Object{{"field", "currency"}, {"values", Array{"EUR", "USD"}}}),
             cond1("rate_limit", Object{{"max", std::uint64_t{5}}, {"window", "1m"}}),
             cond1("session_age_max", "1h"), cond1("resource", "db/*")}},
  });
  rules.push_back(Object{{"name", "empty"},
                         {"effect", "refuse"},
                         {"conditions", Array{}},
                         {"priority", std::uint64_t{4294967295u}}});
  // "policies" is the key here while kFullToml uses "policy", so both spellings are exercised.
  return Object{{"policies", std::move(rules)}};
}

TEST(PolicyDocument, TomlReadsEveryConditionKind) {
  const auto set = PolicySet::from_toml(kFullToml);
  ASSERT_TRUE(set.has_value()) << set.error().text;
  // Reading compares equal to the built set, so every field and every condition must match.
  EXPECT_EQ(*set, full_set());
}

TEST(PolicyDocument, EveryKindIsReadFromTheNameThatShowsIt) {
  // The documents above hold every condition kind, so the carrier tests read each by its name.
  std::vector<bool> seen(std::variant_size_v<Condition>);
  for (const Policy& p : full_set().policies) {
    for (const Condition& c : p.conditions) {
      seen[c.index()] = true;
      // The kind name must equal the table entry at the same variant index, so kConditionKindNames
      // must follow the variant's alternative order.
      EXPECT_EQ(condition_kind_name(c), kConditionKindNames[c.index()]);
    }
  }
  // Every flag is set, so full_set uses each kind at least once. A new kind added to the variant
  // but left out of these documents fails here.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), static_cast<long>(seen.size()));
  // Each principal kind, in and out of a document.
  for (std::size_t i = 0; i < kPrincipalKindNames.size(); ++i) {
    // The cast assumes enumerator i matches kPrincipalKindNames[i]. Each kind must survive text
    // round trip and a one-rule TOML document.
    const auto kind = static_cast<PrincipalKind>(i);
    EXPECT_EQ(parse_principal_kind(principal_kind_text(kind)), kind);
    const auto read = PolicySet::from_toml("[[policy]]\nname = \"n\"\neffect = \"permit\"\nconditions = [{ identity_kind = \"" +
                                           std::string(kPrincipalKindNames[i]) + "\" }]\n");
    ASSERT_TRUE(read.has_value()) << kPrincipalKindNames[i];
    EXPECT_EQ(read->policies[0].conditions[0], Condition(cond::IdentityKind{kind}));
  }
}

TEST(PolicyDocument, ValueReadsTheSameVocabulary) {
  // The data model reader accepts the same vocabulary and yields the same set as TOML.
  const auto set = PolicySet::from_value(full_value());
  ASSERT_TRUE(set.has_value()) << set.error().display();
  EXPECT_EQ(*set, full_set());
}

TEST(PolicyDocument, EmptyDocumentsHaveNoRules) {
  // Empty text, a comment alone, and either key with an empty array all read as a set with no
  // rules.
  for (const char* text : {"", "\n# nothing\n", "policy = []", "policies = []"}) {
    const auto set = PolicySet::from_toml(text);
    ASSERT_TRUE(set.has_value()) << text;
    EXPECT_TRUE(set->policies.empty());
  }
  // An empty object is likewise an empty set.
  const auto v = PolicySet::from_value(Object{});
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->policies.empty());
}

TEST(PolicyDocument, BothSpellingsAndBothTomlFormsAreAccepted) {
  // An array of tables under "policies" and an inline array under "policy" are equivalent forms.
  const auto a = PolicySet::from_toml("[[policies]]\nname = \"a\"\neffect = \"permit\"\nconditions = []\n");
  const auto b = PolicySet::from_toml("policy = [{ name = \"a\", effect = \"permit\", conditions = [] }]\n");
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*a, *b);
  // An omitted priority defaults to 100, and an omitted description stays absent.
  EXPECT_EQ(a->policies.at(0).priority, 100u);
  EXPECT_FALSE(a->policies.at(0).description.has_value());
}

TEST(PolicyDocument, IntegerAndFloatBoundsReadAlike) {
  const auto i = PolicySet::from_toml(
      "[[policy]]\nname=\"n\"\neffect=\"permit\"\nconditions=[{param_max={field=\"a\",max=100}}]\n");
  const auto f = PolicySet::from_toml(
      "[[policy]]\nname=\"n\"\neffect=\"permit\"\nconditions=[{param_max={field=\"a\",max=100.0}}]\n");
  ASSERT_TRUE(i.has_value());
  ASSERT_TRUE(f.has_value());
  // An integer bound and a float bound with the same value read to equal conditions.
  EXPECT_EQ(*i, *f);
}

// One rule with the given extra TOML lines.
std::string rule(const std::string& body) { return "[[policy]]\n" + body; }
const std::string kOk = "name = \"r\"\neffect = \"permit\"\n";

// One failing TOML document, with the expected standard message and its 1-based line and column.
struct TomlCase {
  std::string text;
  std::string message;  // the standard text
  std::size_t line;
  std::size_t column;
};

TEST(PolicyDocument, TomlStrictnessAtEveryLevel) {
  // The expected lists follow the order in which the reader names alternatives, so any reordering
  // changes the messages.
  const std::string kinds =
      "one of `identity_role`, `identity_kind`, `identity_id`, `action`, `param_max`, `param_min`, "
      "`param_in`, `rate_limit`, `session_age_max`, `resource`, `time_window`";
  const std::string rule_fields = "one of `name`, `effect`, `conditions`, `description`, `priority`";
  const std::string principal_kinds = "one of `user`, `agent`, `service`, `scheduler`, `external`";
  const TomlCase cases[] = {
      // document
      {"version = 1\n", "unknown field `version`, expected `policies` or `policy`", 1, 1},
      {rule(kOk + "conditions = []\n") + "\n[[policies]]\n" + kOk + "conditions = []\n",
       "duplicate field `policy`", 6, 3},
      {"policies = []\npolicy = []\n", "duplicate field `policy`", 2, 1},
      {"policy = \"x\"\n", "invalid type: string \"x\", expected a sequence", 1, 10},
      {"policy = [\"x\"]\n", "invalid type: string \"x\", expected struct Policy", 1, 11},
      // rule
      {rule("effect = \"permit\"\nconditions = []\n"), "missing field `name`", 1, 1},
      {rule("name = \"r\"\nconditions = []\n"), "missing field `effect`", 1, 1},
      {rule(kOk), "missing field `conditions`", 1, 1},
      {rule(kOk + "conditions = []\nnme = \"x\"\n"), "unknown field `nme`, expected " + rule_fields, 5, 1},
      {rule(kOk + "conditions = []\nversion = 2\nalso = 3\n"), "unknown field `version`, expected " + rule_fields,
       5, 1},
      {rule("name = 5\neffect = \"permit\"\nconditions = []\n"), "invalid type: integer `5`, expected a string", 2,
       8},
      {rule("name = 1979-05-27\neffect = \"permit\"\nconditions = []\n"),
       "invalid type: date, expected a string", 2, 8},
      {rule("name = \"r\"\neffect = \"Permit\"\nconditions = []\n"),
       "unknown variant `Permit`, expected `permit` or `refuse`", 3, 10},
      {rule("name = \"r\"\neffect = \"deny\"\nconditions = []\n"),
       "unknown variant `deny`, expected `permit` or `refuse`", 3, 10},
      {rule("name = \"r\"\neffect = true\nconditions = []\n"),
       "invalid type: boolean `true`, expected `permit` or `refuse`", 3, 10},
      {rule(kOk + "conditions = {}\n"), "invalid type: map, expected a sequence", 4, 14},
      {rule(kOk + "conditions = []\ndescription = 5\n"), "invalid type: integer `5`, expected a string", 5, 15},
      {rule(kOk + "conditions = []\npriority = -1\n"), "invalid value: integer `-1`, expected u32", 5, 12},
      {rule(kOk + "conditions = []\npriority = 4294967296\n"),
       "invalid value: integer `4294967296`, expected u32", 5, 12},
      {rule(kOk + "conditions = []\npriority = 10.0\n"), "invalid type: floating point `10.0`, expected u32", 5,
       12},
      {rule(kOk + "conditions = []\npriority = 1e3\n"), "invalid type: floating point `1000.0`, expected u32", 5,
       12},
      {rule(kOk + "conditions = []\npriority = \"10\"\n"), "invalid type: string \"10\", expected u32", 5, 12},
      // condition tables
      {rule(kOk + "conditions = [\"action\"]\n"),
       "invalid type: string \"action\", expected map with a single key", 4, 15},
      {rule(kOk + "conditions = [{}]\n"), "invalid value: empty map, expected map with a single key", 4, 15},
      {rule(kOk + "conditions = [{ action = \"a\", resource = \"b\" }]\n"),
       "invalid value: map with more than one key, expected map with a single key", 4, 31},
      {rule(kOk + "conditions = [{ identity_kinds = \"user\" }]\n"),
       "unknown variant `identity_kinds`, expected " + kinds, 4, 17},
      {rule(kOk + "conditions = [{ Action = \"a\" }]\n"), "unknown variant `Action`, expected " + kinds, 4, 17},
      {rule(kOk + "conditions = [{ identity_kind = \"robot\" }]\n"),
       "unknown variant `robot`, expected " + principal_kinds, 4, 33},
      {rule(kOk + "conditions = [{ identity_kind = \"User\" }]\n"),
       "unknown variant `User`, expected " + principal_kinds, 4, 33},
      {rule(kOk + "conditions = [{ identity_kind = 1 }]\n"),
       "invalid type: integer `1`, expected " + principal_kinds, 4, 33},
      {rule(kOk + "conditions = [{ identity_role = [\"a\"] }]\n"),
       "invalid type: sequence, expected a string", 4, 33},
      {rule(kOk + "conditions = [{ time_window = 9 }]\n"), "invalid type: integer `9`, expected a string", 4, 31},
      {rule(kOk + "conditions = [{ session_age_max = 3600 }]\n"),
       "invalid type: integer `3600`, expected a string", 4, 35},
      // payload tables
      {rule(kOk + "conditions = [{ param_max = { field = \"a\", max = 1, min = 0 } }]\n"),
       "unknown field `min`, expected `field` or `max`", 4, 53},
      {rule(kOk + "conditions = [{ param_max = { field = \"a\" } }]\n"), "missing field `max`", 4, 29},
      {rule(kOk + "conditions = [{ param_max = { max = 1 } }]\n"), "missing field `field`", 4, 29},
      {rule(kOk + "conditions = [{ param_max = { field = \"a\", max = \"100\" } }]\n"),
       "invalid type: string \"100\", expected f64", 4, 50},
      {rule(kOk + "conditions = [{ param_max = 100 }]\n"),
       "invalid type: integer `100`, expected struct ParamMax", 4, 29},
      {rule(kOk + "conditions = [{ param_min = { field = 1, min = 1 } }]\n"),
       "invalid type: integer `1`, expected a string", 4, 39},
      {rule(kOk + "conditions = [{ param_min = { field = \"a\", max = 1 } }]\n"),
       "unknown field `max`, expected `field` or `min`", 4, 44},
      {rule(kOk + "conditions = [{ param_in = { field = \"a\", values = \"EUR\" } }]\n"),
       "invalid type: string \"EUR\", expected a sequence", 4, 52},
      {rule(kOk + "conditions = [{ param_in = { field = \"a\", values = [\"EUR\", 1] } }]\n"),
       "invalid type: integer `1`, expected a string", 4, 60},
      {rule(kOk + "conditions = [{ param_in = { field = \"a\", value = [] } }]\n"),
       "unknown field `value`, expected `field` or `values`", 4, 43},
      {rule(kOk + "conditions = [{ rate_limit = { max = -1, window = \"1m\" } }]\n"),
       "invalid value: integer `-1`, expected u32", 4, 38},
      {rule(kOk + "conditions = [{ rate_limit = { max = 1.5, window = \"1m\" } }]\n"),
       "invalid type: floating point `1.5`, expected u32", 4, 38},
      {rule(kOk + "conditions = [{ rate_limit = { max = 1, window = 60 } }]\n"),
       "invalid type: integer `60`, expected a string", 4, 50},
      {rule(kOk + "conditions = [{ rate_limit = { max = 1 } }]\n"), "missing field `window`", 4, 30},
      {rule(kOk + "conditions = [{ rate_limit = { window = \"1m\", per = \"user\" } }]\n"),
       "unknown field `per`, expected `max` or `window`", 4, 47},
  };
  // Every case must fail with a Parse error.
  for (const auto& c : cases) {
    const auto set = PolicySet::from_toml(c.text);
    ASSERT_FALSE(set.has_value()) << c.text;
    EXPECT_EQ(set.error().kind, PolicyError::Kind::Parse);
    const std::string expected =
        c.message + " at line " + std::to_string(c.line) + " column " + std::to_string(c.column) + "\n";
    // Only a prefix is compared: the message, its position and a newline, because a snippet of the
    // offending line follows in the text.
    EXPECT_EQ(set.error().text.substr(0, expected.size()), expected) << c.text << "\n--- got:\n" << set.error().text;
  }
}

// After the message the text shows the offending line behind a gutter with its number, and a caret
// line beneath it.
TEST(PolicyDocument, TomlErrorsShowTheOffendingLine) {
  const auto set = PolicySet::from_toml(rule(kOk + "conditions = []\nnme = \"x\"\n"));
  ASSERT_FALSE(set.has_value());
  const std::string& t = set.error().text;
  EXPECT_NE(t.find("\n  5 | nme = \"x\"\n    | ^"), std::string::npos) << t;
}

TEST(PolicyDocument, TomlSyntaxErrorsAndRepeatedKeysCarryTheParserText) {
  const auto dup = PolicySet::from_toml("[[policy]]\nname = \"a\"\nname = \"b\"\n");
  ASSERT_FALSE(dup.has_value());
  EXPECT_NE(dup.error().text.find("at line 3 column"), std::string::npos) << dup.error().text;
  EXPECT_NE(dup.error().text.find("name"), std::string::npos) << dup.error().text;

  // Unclosed headers and arrays, unterminated strings, a missing key, a repeated key, invalid
  // bytes and a stray line break all fail with a position.
  for (const char* bad : {"[[policy]\n", "policy = [", "x = \"unterminated\n", "= 1", "a = 1\na = 2",
                          "\xff\xfe = 1", "policy = [{ name = \"a\" \n }]"}) {
    const auto set = PolicySet::from_toml(bad);
    ASSERT_FALSE(set.has_value()) << bad;
    EXPECT_NE(set.error().text.find(" at line "), std::string::npos) << set.error().text;
  }
}

TEST(PolicyDocument, ValueStrictnessUsesTheSameMessages) {
  // doc wraps one rule object in a document, and base makes a valid rule whose priority is the
  // given value.
  auto doc = [](Object rule_obj) { return Value(Object{{"policies", Array{Value(std::move(rule_obj))}}}); };
  auto base = [](Value priority) {
    return Object{{"name", "r"}, {"effect", "permit"}, {"conditions", Array{}}, {"priority", std::move(priority)}};
  };
  struct Case {
    Value doc;
    std::string message;
  };
  // Errors from the data model have no position, so display is exactly the bare message. Each
  // level is covered, from the document to a condition payload.
  const Case cases[] = {
      {Object{{"version", std::uint64_t{1}}}, "unknown field `version`, expected `policies` or `policy`"},
      {Object{{"policy", Array{}}, {"policies", Array{}}}, "duplicate field `policy`"},
      {Array{}, "invalid type: sequence, expected struct PolicySet"},
      {doc(base(10.0)), "invalid type: floating point `10.0`, expected u32"},
      {doc(base(std::int64_t{-1})), "invalid value: integer `-1`, expected u32"},
      {doc(base(std::uint64_t{4294967296})), "invalid value: integer `4294967296`, expected u32"},
      {doc(base(nullptr)), "invalid type: null, expected u32"},
      {doc(Object{{"name", "r"}, {"effect", "permit"}}), "missing field `conditions`"},
      {doc(Object{{"name", "r"}, {"effect", "permit"}, {"conditions", Array{Value(Object{})}}}),
       "invalid value: empty map, expected map with a single key"},
      {doc(Object{{"name", "r"},
                  {"effect", "permit"},
                  {"conditions", Array{Value(Object{{"param_max", Object{{"field", "a"}, {"max", nullptr}}}})}}}),
       "invalid type: null, expected f64"},
  };
  for (const auto& c : cases) {
    const auto set = PolicySet::from_value(c.doc);
    ASSERT_FALSE(set.has_value()) << c.message;
    EXPECT_EQ(set.error().display(), c.message);
  }
  // 0 and the largest u32 are the accepted ends of the priority range.
  for (std::uint64_t ok : {std::uint64_t{0}, std::uint64_t{4294967295}}) {
    const auto set = PolicySet::from_value(doc(base(ok)));
    ASSERT_TRUE(set.has_value());
    EXPECT_EQ(set->policies.at(0).priority, ok);
  }
  // A signed integer in range reads as a priority just as an unsigned one does.
  const auto signed_ok = PolicySet::from_value(doc(base(std::int64_t{7})));
  ASSERT_TRUE(signed_ok.has_value());
  EXPECT_EQ(signed_ok->policies.at(0).priority, 7u);
}

TEST(PolicyDocument, DescriptionsOfFoundValues) {
  // Reads a one-rule document whose priority is the given TOML text and returns the error text.
  auto priority_error = [](const char* value) {
    return PolicySet::from_toml(rule(kOk + "conditions = []\npriority = " + value + "\n")).error().text;
  };
  // Found floats are rendered as `NaN`, `-inf` and `0.1`. The substring lengths cover the message
  // up to " at".
  EXPECT_EQ(priority_error("nan").substr(0, 51), "invalid type: floating point `NaN`, expected u32 at");
  EXPECT_EQ(priority_error("-inf").substr(0, 52), "invalid type: floating point `-inf`, expected u32 at");
  EXPECT_EQ(priority_error("0.1").substr(0, 51), "invalid type: floating point `0.1`, expected u32 at");
  EXPECT_EQ(priority_error("\"a\\\"b\\\\c\\n\\u0001\"").substr(0, 51),
            "invalid type: string \"a\\\"b\\\\c\\n\\u{1}\", expected u32");
}


// The same content as kFullJson in JSON. Members appear in varying order, such as min before field
// and priority first, to show that order within an object does not matter.
constexpr const char* kFullJson = R"({"policies": [
  {"name": "admins", "effect": "permit", "description": "admins may do anything in office hours",
   "priority": 5, "conditions": [
     {"identity_role": "admin"}, {"identity_kind": "user"}, {"time_window": "09:00-17:00 Europe/Berlin"}]},
  {"name": "payments", "effect": "refuse", "description": null, "conditions": [
     {"identity_id": "agent-7"}, {"action": "payments.*"},
     {"param_max": {"field": "amount", "max": 100}}, {"param_min": {"min": -2.5, "field": "amount"}},
     {"param_in": {"field": "currency", "values": ["EUR", "USD"]}},
     {"rate_limit": {"max": 5, "window": "1m"}}, {"session_age_max": "1h"}, {"resource": "db/*"}]},
  {"priority": 4294967295, "conditions": [], "effect": "refuse", "name": "empty"}
]})";

TEST(PolicyDocument, JsonReadsTheSameVocabulary) {
  const auto set = PolicySet::from_json(kFullJson);
  ASSERT_TRUE(set.has_value()) << set.error().display();
  EXPECT_EQ(*set, full_set());
  // "{}" is an empty set, and "policy" is accepted as a key in JSON too.
  const auto empty = PolicySet::from_json("{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->policies.empty());
  const auto single = PolicySet::from_json(R"({"policy": []})");
  ASSERT_TRUE(single.has_value());
}

TEST(PolicyDocument, JsonStrictnessAtEveryLevel) {
  // with_rule adds members after name and effect; with_condition puts one condition in the
  // conditions array.
  auto with_rule = [](const std::string& rule_members) {
    return "{\"policies\": [{\"name\": \"r\", \"effect\": \"permit\"" + rule_members + "}]}";
  };
  auto with_condition = [&](const std::string& c) { return with_rule(", \"conditions\": [" + c + "]"); };
  struct Case {
    std::string text;
    std::string message;  // empty: a syntax error of the JSON reader
    std::string at;       // the error is positioned at the last occurrence of this text
  };
  const std::string kinds =
      "one of `identity_role`, `identity_kind`, `identity_id`, `action`, `param_max`, `param_min`, "
      "`param_in`, `rate_limit`, `session_age_max`, `resource`, `time_window`";
  // Duplicates of "policy" and "policies", in any order, report `policy` at the second key. A
  // message left empty marks a JSON syntax error, whose exact text is not checked.
  const Case cases[] = {
      {R"({"version": 1})", "unknown field `version`, expected `policies` or `policy`", "\"version\""},
      {R"({"policy": [], "policies": []})", "duplicate field `policy`", "\"policies\""},
      {R"({"policies": [], "policy": []})", "duplicate field `policy`", "\"policy\""},
      {R"({"policies": [], "policies": []})", "duplicate field `policy`", "\"policies\""},
      {R"([])", "invalid type: sequence, expected struct PolicySet", "["},
      {R"({"policies": {}})", "invalid type: map, expected a sequence", "{}"},
      {R"({"policies": [7]})", "invalid type: integer `7`, expected struct Policy", "7"},
      {with_rule(""), "missing field `conditions`", "{\"name\""},
      {with_rule(", \"conditions\": [], \"name\": \"again\""), "duplicate field `name`", "\"name\""},
      {with_rule(", \"conditions\": [], \"nme\": 1"),
       "unknown field `nme`, expected one of `name`, `effect`, `conditions`, `description`, `priority`", "\"nme\""},
      {with_rule(", \"conditions\": [], \"priority\": 10.0"), "invalid type: floating point `10.0`, expected u32",
       "10.0"},
      {with_rule(", \"conditions\": [], \"priority\": -1"), "invalid value: integer `-1`, expected u32", "-1"},
      {with_rule(", \"conditions\": [], \"priority\": 4294967296"),
       "invalid value: integer `4294967296`, expected u32", "4294967296"},
      {with_rule(", \"conditions\": [], \"priority\": 1e2"), "invalid type: floating point `100.0`, expected u32",
       "1e2"},
      {with_rule(", \"conditions\": [], \"description\": 3"), "invalid type: integer `3`, expected a string", "3"},
      {with_rule(", \"conditions\": [], \"effect\": \"refuse\""), "duplicate field `effect`", "\"effect\""},
      {"{\"policies\": [{\"name\": \"r\", \"effect\": \"Permit\", \"conditions\": []}]}",
       "unknown variant `Permit`, expected `permit` or `refuse`", "\"Permit\""},
      {with_condition("\"action\""), "invalid type: string \"action\", expected map with a single key",
       "\"action\""},
      {with_condition("{}"), "invalid value: empty map, expected map with a single key", "{}"},
      {with_condition(R"({"action": "a", "resource": "b"})"),
       "invalid value: map with more than one key, expected map with a single key", "\"resource\""},
      {with_condition(R"({"identity_kinds": "user"})"), "unknown variant `identity_kinds`, expected " + kinds,
       "\"identity_kinds\""},
      {with_condition(R"({"identity_kind": "robot"})"),
       "unknown variant `robot`, expected one of `user`, `agent`, `service`, `scheduler`, `external`",
       "\"robot\""},
      {with_condition(R"({"param_max": {"field": "a", "max": 1, "min": 0}})"),
       "unknown field `min`, expected `field` or `max`", "\"min\""},
      {with_condition(R"({"param_max": {"field": "a", "max": "100"}})"), "invalid type: string \"100\", expected f64",
       "\"100\""},
      {with_condition(R"({"param_in": {"field": "a", "values": [1]}})"), "invalid type: integer `1`, expected a string",
       "1]"},
      {with_condition(R"({"rate_limit": {"max": 2}})"), "missing field `window`", "{\"max\""},
      {with_condition(R"({"rate_limit": {"max": 2.0, "window": "1m"}})"),
       "invalid type: floating point `2.0`, expected u32", "2.0"},
      {R"({"policies": [)", "", ""},
      {"{\"policies\": []} x", "", ""},
      {"{\"policies\": [], }", "", ""},
      {"{\"policies\": \"\xff\"}", "", ""},
      {"{\"policies\": [], \"policies\" []}", "", ""},
  };
  for (const auto& c : cases) {
    const auto set = PolicySet::from_json(c.text);
    ASSERT_FALSE(set.has_value()) << c.text;
    // Syntax errors have kind Syntax and some non-empty display text.
    if (c.message.empty()) {
      EXPECT_EQ(set.error().kind, common::json::SchemaError::Kind::Syntax) << c.text;
      EXPECT_FALSE(set.error().display().empty());
      continue;
    }
    // Each document is one line, so the column is the 1-based offset of the last occurrence of at.
    // For {"version": 1} the text "\"version\"" starts at offset 1, which gives column 2.
    const std::size_t column = c.text.rfind(c.at) + 1;
    EXPECT_EQ(set.error().display(), c.message + " at line 1 column " + std::to_string(column)) << c.text;
  }
}

TEST(PolicyDocument, TheThreeCarriersAgreeOnMessages) {
  // The same mistake in each carrier gives the same standard text (positions aside).
  const auto t = PolicySet::from_toml("[[policy]]\nname=\"r\"\neffect=\"permit\"\nconditions=[{param_max={field=\"a\",max=1,min=0}}]");
  const auto j = PolicySet::from_json(
      R"({"policy":[{"name":"r","effect":"permit","conditions":[{"param_max":{"field":"a","max":1,"min":0}}]}]})");
  Object payload{{"field", "a"}, {"max", std::uint64_t{1}}, {"min", std::uint64_t{0}}};
  const auto v = PolicySet::from_value(Object{
      {"policy", Array{Value(Object{{"name", "r"},
                                    {"effect", "permit"},
                                    {"conditions", Array{Value(Object{{"param_max", std::move(payload)}})}}})}}});
  ASSERT_FALSE(t.has_value());
  ASSERT_FALSE(j.has_value());
  ASSERT_FALSE(v.has_value());
  const std::string text = "unknown field `min`, expected `field` or `max`";
  EXPECT_EQ(t.error().text.substr(0, text.size()), text);
  // The JSON error keeps the message apart from its position, so message alone equals the standard
  // text.
  EXPECT_EQ(j.error().message, text);
  EXPECT_EQ(v.error().display(), text);  // no position for the data model
}

// Random byte mutations of valid documents: every result is a whole set or an error with a
// message, never a crash, a hang or a partial read (the sanitizer build runs this too).
TEST(PolicyDocument, MutatedDocumentsNeverBreakTheReaders) {
  // A fixed seed makes every run apply the same mutations, so a failure can be reproduced.
  std::mt19937 rng(20240611);
  const std::string seeds[] = {kFullToml, kFullJson};
  const std::string alphabet = "{}[]\",:=.-+01e \n\t\\'#\x00\xff\xc3\xa9zpolicy";
  int accepted = 0;
  // Even rounds mutate the TOML seed and odd rounds the JSON seed, 1500 of each.
  for (int round = 0; round < 3000; ++round) {
    const bool is_toml = round % 2 == 0;
    std::string text = seeds[is_toml ? 0 : 1];
    // Each round applies one to four edits.
    const int edits = 1 + static_cast<int>(rng() % 4);
    // The check on text.empty() keeps rng() % text.size() from dividing by zero after erasures.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const std::size_t pos = rng() % text.size();
      // The edits replace one character, erase one to eight characters, insert one character, or
      // repeat a slice of up to 40 characters.
      switch (rng() % 4) {
        case 0: text[pos] = alphabet[rng() % alphabet.size()]; break;
        case 1: text.erase(pos, 1 + rng() % 8); break;
        case 2: text.insert(pos, 1, alphabet[rng() % alphabet.size()]); break;
        default: {  // repeat a slice, which duplicates keys and rules
          // The slice is clamped to end at the end of the text.
          const std::size_t len = std::min<std::size_t>(1 + rng() % 40, text.size() - pos);
          text.insert(pos, text.substr(pos, len));
        }
      }
    }
    // An accepted text must read to an equal set a second time; a rejected one must have non-empty
    // error text.
    if (is_toml) {
      const auto set = PolicySet::from_toml(text);
      if (set) {
        ++accepted;
        // Reading is deterministic: the same text gives the same set.
        EXPECT_EQ(*set, *PolicySet::from_toml(text));
      } else {
        EXPECT_FALSE(set.error().text.empty());
      }
    } else {
      const auto set = PolicySet::from_json(text);
      if (set) {
        ++accepted;
        EXPECT_EQ(*set, *PolicySet::from_json(text));
      } else {
        EXPECT_FALSE(set.error().display().empty());
      }
    }
  }
  // Some mutations (inside strings, whitespace) keep documents valid; most do not.
  EXPECT_GT(accepted, 0);
  // Some mutations must fail and some must succeed, so the readers neither accept nor reject
  // everything.
  EXPECT_LT(accepted, 3000);
}


TEST(PolicyDocument, DeepNestingIsRefusedWithoutExhaustingTheStack) {
  // 100000 nested arrays in TOML must be refused with an error rather than exhausting the stack.
  const std::string deep_toml = "policy = " + std::string(100000, '[') + std::string(100000, ']');
  const auto t = PolicySet::from_toml(deep_toml);
  ASSERT_FALSE(t.has_value());
  const std::string deep_inline = "a = " + [] {
    std::string s;
    // 5000 nested inline tables must be refused in the same way.
    for (int i = 0; i < 5000; ++i) s += "{b = ";
    s += "1";
    s += std::string(5000, '}');
    return s;
  }();
  EXPECT_FALSE(PolicySet::from_toml(deep_inline).has_value());
  // The JSON reader refuses 100000 nested arrays with a message.
  const std::string deep_json = "{\"policies\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
  const auto j = PolicySet::from_json(deep_json);
  ASSERT_FALSE(j.has_value());
  EXPECT_FALSE(j.error().display().empty());
  // Nested where the schema does not look first, the reader's depth limit refuses it.
  const std::string deep_name = "{\"policies\": [{\"name\": " + std::string(100000, '[') + "]}]}";
  // Deep nesting inside the value of "name" is refused as well.
  const auto n = PolicySet::from_json(deep_name);
  ASSERT_FALSE(n.has_value());
}

// Concatenates piece n times; the nesting tests use it to build long keys and deep values.
std::string repeated(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// Dotted keys and table headers nest one level per component; toml++ recursed once per
// component and a long key exhausted the stack. Refused before toml++ reads them, at their line.
TEST(PolicyDocument, DeepKeysAndHeadersAreRefusedAtTheirLine) {
  // One key of 40001 dotted components.
  const std::string deep = "a" + repeated(".a", 40000);
  const struct {
    std::string text;
    int line;
  } cases[] = {
      {deep + " = 1", 1},
      {"[" + deep + "]\n", 1},
      {"[[" + deep + "]]\n", 1},
      {"[policy]\n" + deep + " = 1", 2},
      {"x = 1\ny = { " + deep + " = 1 }", 2},
      {"x = [\n  1,\n  { " + deep + " = true },\n]", 3},
      // No key is long, but together they are deep: header, key, inline tables and arrays.
      {"[" + repeated("h.", 59) + "h]\n" + repeated("k.", 9) + "k = 1", 2},
      {"a = " + repeated("{ b.c.d = ", 50) + "1" + repeated(" }", 50), 1},
      {"a = " + repeated("[{ b = ", 70) + "1" + repeated(" }]", 70), 1},
  };
  // Each case must be refused before schema checks, with the depth message at the line where the
  // deep part starts. The scan counts nesting across headers, keys, inline tables and arrays
  // together.
  for (const auto& c : cases) {
    const auto set = PolicySet::from_toml(c.text);
    ASSERT_FALSE(set.has_value()) << c.text.substr(0, 80);
    const std::string head =
        "policy parse error: nesting deeper than 128 levels at line " + std::to_string(c.line) + " ";
    EXPECT_EQ(set.error().display().substr(0, head.size()), head) << c.text.substr(0, 80);
  }
  // The limit itself is allowed: 128 components reach the schema, which names the unknown key.
  const auto at_limit = PolicySet::from_toml("a" + repeated(".a", 127) + " = 1");
  // 128 components are within the limit, so the text reaches the schema, which names `a` as an
  // unknown field.
  ASSERT_FALSE(at_limit.has_value());
  EXPECT_NE(at_limit.error().display().find("unknown field `a`"), std::string::npos);
  // 129 components exceed it. Component k starts at column 2k - 1, so the 129th, the first beyond
  // the limit, is at column 257.
  const auto beyond = PolicySet::from_toml("a" + repeated(".a", 128) + " = 1");
  ASSERT_FALSE(beyond.has_value());
  EXPECT_NE(beyond.error().display().find("nesting deeper than 128 levels at line 1 column 257"),
            std::string::npos)
      << beyond.error().display();
}

// Dots and brackets inside strings, quoted keys and comments are not structure.
TEST(PolicyDocument, TextInsideStringsAndCommentsDoesNotNest) {
  // ".[{" repeated 5000 times would be far too deep if read as structure. It appears in a comment,
  // in basic, literal and multi-line strings, and in a quoted key.
  const std::string dots = repeated(".[{", 5000);
  const std::string text = "# " + dots + "\n" +                                      //
                           "[[policy]] # " + dots + "\n" +                            //
                           "name = \"" + dots + "\\\"" + dots + "\"\n" +              //
                           "effect = 'permit'\n" +                                    //
                           "description = \"\"\"\n" + dots + "\n\"\"" + dots + "\"\"\"\"\"\n" +
                           "conditions = [ { action = '''" + dots + "\n''''' }, # " + dots + "\n" +
                           "  { \"resource\" = '" + dots + "' } ]\n";
  // The document is accepted whole: one rule, two conditions.
  const auto set = PolicySet::from_toml(text);
  ASSERT_TRUE(set.has_value()) << set.error().display().substr(0, 300);
  ASSERT_EQ(set->policies.size(), 1u);
  EXPECT_EQ(set->policies[0].conditions.size(), 2u);
  // In the multi-line string the newline right after the opening quotes is dropped. Quotes just
  // before the closing delimiter belong to the content, so the text ends in two quotes.
  EXPECT_EQ(set->policies[0].description, dots + "\n\"\"" + dots + "\"\"");
  // A quoted key is a single component however many dots it holds. It is still refused, but not
  // for nesting.
  const auto quoted = PolicySet::from_toml("\"a" + repeated(".a", 40000) + "\" = 1");
  ASSERT_FALSE(quoted.has_value());
  EXPECT_EQ(quoted.error().display().find("nesting"), std::string::npos);
}

// Malformed text neither stops the scan in a loop nor makes it misfire: every mutation of a
// shallow document still measures as shallow.
TEST(PolicyDocument, NestingScanSurvivesMalformedText) {
  std::mt19937 rng(7);
  const std::string alphabet = "{}[]\"',.=# \n\r\\";
  // Each round makes one to four single-character replacements or insertions in kFullToml. A few
  // added brackets cannot lift the shallow seed anywhere near 128 levels, so the scan must always
  // report no excess.
  for (int round = 0; round < 3000; ++round) {
    std::string text = kFullToml;
    for (int e = 0; e < 1 + static_cast<int>(rng() % 4); ++e) {
      const std::size_t pos = rng() % text.size();
      if (rng() % 2 == 0) {
        text[pos] = alphabet[rng() % alphabet.size()];
      } else {
        text.insert(pos, 1, alphabet[rng() % alphabet.size()]);
      }
    }
    // This calls the nesting scan directly with the same limit of 128 that reading uses.
    EXPECT_FALSE(find_toml_nesting_excess(text, 128).has_value()) << text;
  }
}

TEST(PolicyDocument, LargeDocumentsAreReadWhole) {
  std::string conditions;
  // 20000 conditions in one inline array, with a trailing comma after the last.
  for (int i = 0; i < 20000; ++i) conditions += "{ action = \"a" + std::to_string(i) + "\" },";
  const auto set = PolicySet::from_toml("policy = [{ name = \"x\", effect = \"permit\", conditions = [" + conditions + "] }]");
  ASSERT_TRUE(set.has_value());
  // Every condition is kept; reading a large array neither truncates it nor fails.
  EXPECT_EQ(set->policies.at(0).conditions.size(), 20000u);
}

}  // namespace
}  // namespace ostrel::core
