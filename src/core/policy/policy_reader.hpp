/*
 * Reads a policy document into a PolicySet through any node type N that offers null, string, f64,
 * u32, variant_name, elements, object and variant. read_policy_set walks the top-level record,
 * read_rule each rule, read_condition each one-key map, and read_payload fills the chosen
 * condition alternative. The ObjectSchema constants give each record's field names, required
 * fields and alias spellings, and the object walker hands callbacks a field's index into those
 * name arrays. Each step returns a Status, and a failure is moved up unchanged through store and
 * every enclosing walker.
 */
#pragma once
// The one schema reader of policy documents. It is written once against the interface of the
// JSON reading layer's Node (typed getters that return the standard messages with positions,
// record and one-key-variant walkers), so JSON text and the JSON data model are read by that
// layer directly, and TOML through a node with the same interface. Each value is read once, in
// document order; the first violation aborts the whole read.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "common/json/reader.hpp"
#include "common/json/schema_error.hpp"
#include "core/action.hpp"
#include "core/policy/policy_set.hpp"

namespace ostrel::core::policy_reader {

using common::json::FieldAlias;
using common::json::ObjectSchema;
using common::json::SchemaError;
using common::json::UnknownFields;
using common::json::field_bit;
using Status = common::Result<void, SchemaError>;

// Required is 0, so a document with neither member yields an empty PolicySet.
inline constexpr std::string_view kDocumentFields[] = {"policies", "policy"};
inline constexpr FieldAlias kDocumentAliases[] = {{0, 1}};  // either spelling is the member `policy`
// The order is fixed by read_rule's switch: 0 name, 1 effect, 2 conditions, 3 description,
// anything else priority. Description and priority are optional and keep the Policy defaults
// (unset, DEFAULT_POLICY_PRIORITY) when absent.
inline constexpr std::string_view kRuleFields[] = {"name", "effect", "conditions", "description", "priority"};
// Index 0 becomes Effect::Permit in read_rule and any other index Effect::Refuse, so this order
// must match that test.
inline constexpr std::string_view kEffects[] = {"permit", "refuse"};
inline constexpr std::string_view kParamMaxFields[] = {"field", "max"};
inline constexpr std::string_view kParamMinFields[] = {"field", "min"};
inline constexpr std::string_view kParamInFields[] = {"field", "values"};
inline constexpr std::string_view kRateLimitFields[] = {"max", "window"};

inline constexpr ObjectSchema kDocumentSchema{.expecting = "struct PolicySet",
                                              .fields = kDocumentFields,
                                              .required = 0,
                                              .unknown = UnknownFields::Reject,
                                              .aliases = kDocumentAliases};
inline constexpr ObjectSchema kRuleSchema{.expecting = "struct Policy",
                                          .fields = kRuleFields,
                                          .required = field_bit(0) | field_bit(1) | field_bit(2),
                                          .unknown = UnknownFields::Reject};
// Both fields of each two-field record below are required; a missing one fails the object walk
// after its members are read.
inline constexpr std::uint64_t kBoth = field_bit(0) | field_bit(1);
inline constexpr ObjectSchema kParamMaxSchema{
    .expecting = "struct ParamMax", .fields = kParamMaxFields, .required = kBoth, .unknown = UnknownFields::Reject};
inline constexpr ObjectSchema kParamMinSchema{
    .expecting = "struct ParamMin", .fields = kParamMinFields, .required = kBoth, .unknown = UnknownFields::Reject};
inline constexpr ObjectSchema kParamInSchema{
    .expecting = "struct ParamIn", .fields = kParamInFields, .required = kBoth, .unknown = UnknownFields::Reject};
inline constexpr ObjectSchema kRateLimitSchema{.expecting = "struct RateLimit",
                                               .fields = kRateLimitFields,
                                               .required = kBoth,
                                               .unknown = UnknownFields::Reject};

inline constexpr std::string_view kEffectExpected = "`permit` or `refuse`";
inline constexpr std::string_view kPrincipalKindExpected =
    "one of `user`, `agent`, `service`, `scheduler`, `external`";
inline constexpr std::string_view kConditionExpected = "map with a single key";

// Moves a successful value into out, or forwards the error and leaves out untouched. E only has to
// be assignable to T, so a string result can fill an optional<string> such as Policy::description.
template <class T, class E>
Status store(T& out, common::Result<E, SchemaError>&& r) {
  if (!r) return common::fail(std::move(r.error()));
  out = std::move(*r);
  return {};
}

// The payload of each condition kind; std::visit in read_condition requires one per alternative.
template <class N>
Status read_payload(cond::IdentityRole& c, N& v) {
  return store(c.role, v.string());
}
template <class N>
Status read_payload(cond::IdentityKind& c, N& v) {
  // The index returned is the position in kPrincipalKindNames, and the cast turns index i into the
  // PrincipalKind with value i, so those names must stay in enumerator order.
  auto k = v.variant_name(kPrincipalKindNames, kPrincipalKindExpected);
  if (!k) return common::fail(std::move(k.error()));
  c.kind = static_cast<PrincipalKind>(*k);
  return {};
}
template <class N>
Status read_payload(cond::IdentityId& c, N& v) {
  return store(c.id, v.string());
}
template <class N>
Status read_payload(cond::Action& c, N& v) {
  return store(c.pattern, v.string());
}
template <class N>
Status read_payload(cond::ParamMax& c, N& v) {
  // f is the index into kParamMaxFields: 0 reads the field name, 1 the bound as f64.
  return v.object(kParamMaxSchema, [&](std::size_t f, N& x) -> Status {
    return f == 0 ? store(c.field, x.string()) : store(c.max, x.f64());
  });
}
template <class N>
Status read_payload(cond::ParamMin& c, N& v) {
  return v.object(kParamMinSchema, [&](std::size_t f, N& x) -> Status {
    return f == 0 ? store(c.field, x.string()) : store(c.min, x.f64());
  });
}
template <class N>
Status read_payload(cond::ParamIn& c, N& v) {
  return v.object(kParamInSchema, [&](std::size_t f, N& x) -> Status {
    if (f == 0) return store(c.field, x.string());
    // Values are appended to the blank condition's empty vector in document order; an empty array
    // leaves the list empty.
    return x.elements([&](N& e) -> Status {
      auto str = e.string();
      if (!str) return common::fail(std::move(str.error()));
      c.values.push_back(std::move(*str));
      return {};
    });
  });
}
template <class N>
Status read_payload(cond::RateLimit& c, N& v) {
  return v.object(kRateLimitSchema, [&](std::size_t f, N& x) -> Status {
    return f == 0 ? store(c.max, x.u32()) : store(c.window, x.string());
  });
}
template <class N>
Status read_payload(cond::SessionAgeMax& c, N& v) {
  return store(c.duration, v.string());
}
template <class N>
Status read_payload(cond::Resource& c, N& v) {
  return store(c.pattern, v.string());
}
template <class N>
Status read_payload(cond::TimeWindow& c, N& v) {
  return store(c.window, v.string());
}

// A condition of each kind, empty, by the index of its name.
template <std::size_t... I>
constexpr auto blank_conditions(std::index_sequence<I...>) {
  return std::array<Condition (*)(), sizeof...(I)>{+[] { return Condition(std::in_place_index<I>); }...};
}
// One entry per alternative in variant order, the same order as kConditionKindNames, so the kind
// index that names a key also picks the matching alternative here.
inline constexpr auto kBlankConditions = blank_conditions(std::make_index_sequence<std::variant_size_v<Condition>>{});

template <class N>
common::Result<Condition, SchemaError> read_condition(N& node) {
  // Default-constructed as the first alternative; it is replaced in the callback and returned only
  // when the read succeeds.
  Condition out;
  Status st = node.variant(
      kConditionKindNames,
      [&](std::size_t kind, N& v) -> Status {
        // The alternative has to be switched before visiting: std::visit dispatches on the
        // alternative held, so this selects the read_payload overload for the named kind.
        out = kBlankConditions[kind]();
        return std::visit([&](auto& c) { return read_payload(c, v); }, out);
      },
      kConditionExpected);
  if (!st) return common::fail(std::move(st.error()));
  return out;
}

template <class N>
common::Result<Policy, SchemaError> read_rule(N& node) {
  Policy p;
  Status st = node.object(kRuleSchema, [&](std::size_t field, N& v) -> Status {
    switch (field) {
      case 0: return store(p.name, v.string());
      case 1: {
        auto e = v.variant_name(kEffects, kEffectExpected);
        if (!e) return common::fail(std::move(e.error()));
        p.effect = *e == 0 ? Effect::Permit : Effect::Refuse;
        return {};
      }
      case 2:
        // Each list element must be a one-key map; an empty list is accepted and gives a rule with
        // no conditions.
        return v.elements([&](N& c) -> Status {
          auto condition = read_condition(c);
          if (!condition) return common::fail(std::move(condition.error()));
          p.conditions.push_back(std::move(*condition));
          return {};
        });
      case 3: {
        // An explicit null clears the description, the same as leaving it out; anything else must
        // be a string.
        auto is_null = v.null();
        if (!is_null) return common::fail(std::move(is_null.error()));
        if (*is_null) {
          p.description.reset();
          return {};
        }
        return store(p.description, v.string());
      }
      // Field 4, priority, read as u32 so negative or oversized values are refused by the node.
      default: return store(p.priority, v.u32());
    }
  });
  if (!st) return common::fail(std::move(st.error()));
  return p;
}

template <class N>
common::Result<PolicySet, SchemaError> read_policy_set(N& root) {
  PolicySet set;
  // The field index is ignored because either spelling of the member carries the same rule list,
  // read in document order.
  Status st = root.object(kDocumentSchema, [&](std::size_t, N& v) -> Status {
    return v.elements([&](N& r) -> Status {
      auto rule = read_rule(r);
      if (!rule) return common::fail(std::move(rule.error()));
      set.policies.push_back(std::move(*rule));
      return {};
    });
  });
  if (!st) return common::fail(std::move(st.error()));
  return set;
}

}  // namespace ostrel::core::policy_reader
