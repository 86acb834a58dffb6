/*
 * Builds, from a PolicySet, JSON in the shape the policy reader takes. Callers need json_can_hold
 * first, because write_condition writes ParamMax and ParamMin bounds as f64 and a non-finite bound
 * has no JSON text. policy_set_json writes one object per policy under a top-level "policy" array
 * and hands each condition to write_condition.
 */
#pragma once
// Writes a policy document as the JSON the policy reader takes, so a target can check that a
// document read from one carrier reads the same from JSON. The product has no such writer:
// documents only come in.
#include <cmath>
#include <string>
#include <type_traits>
#include <variant>

#include "common/json/writer.hpp"
#include "core/action.hpp"
#include "core/policy/policy_set.hpp"

namespace ostrel::fuzz {

// JSON has no form for NaN or the infinities, which TOML floats may hold.
inline bool json_can_hold(const core::PolicySet& set) {
  for (const auto& p : set.policies) {
    for (const auto& c : p.conditions) {
      // get_if gives null for any other kind of condition, so only the two numeric bounds are
      // tested. For example, a ParamMin whose min is -inf makes the whole set unwritable.
      if (const auto* m = std::get_if<core::cond::ParamMax>(&c); m && !std::isfinite(m->max)) return false;
      if (const auto* m = std::get_if<core::cond::ParamMin>(&c); m && !std::isfinite(m->min)) return false;
    }
  }
  return true;
}

inline void write_condition(common::json::Writer& w, const core::Condition& condition) {
  namespace cond = core::cond;
  // Each condition becomes an object with exactly one key, its kind name, whose value is a string
  // or a nested object depending on the kind. A RateLimit of max 5 and window "1m" gives {kind:
  // {"max":5,"window":"1m"}}.
  w.begin_object().key(core::condition_kind_name(condition));
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, cond::IdentityRole>) {
          w.string(c.role);
        } else if constexpr (std::is_same_v<C, cond::IdentityKind>) {
          w.string(core::principal_kind_text(c.kind));
        } else if constexpr (std::is_same_v<C, cond::IdentityId>) {
          w.string(c.id);
        } else if constexpr (std::is_same_v<C, cond::Action> || std::is_same_v<C, cond::Resource>) {
          w.string(c.pattern);
        } else if constexpr (std::is_same_v<C, cond::ParamMax>) {
          w.begin_object().key("field").string(c.field).key("max").f64(c.max).end_object();
        } else if constexpr (std::is_same_v<C, cond::ParamMin>) {
          w.begin_object().key("field").string(c.field).key("min").f64(c.min).end_object();
        } else if constexpr (std::is_same_v<C, cond::ParamIn>) {
          w.begin_object().key("field").string(c.field).key("values").begin_array();
          for (const auto& v : c.values) w.string(v);
          w.end_array().end_object();
        } else if constexpr (std::is_same_v<C, cond::RateLimit>) {
          w.begin_object().key("max").u64(c.max).key("window").string(c.window).end_object();
        } else if constexpr (std::is_same_v<C, cond::SessionAgeMax>) {
          w.string(c.duration);
        } else {
          // This assert makes a new Condition alternative fail to compile here, instead of being
          // written as if it were a TimeWindow.
          static_assert(std::is_same_v<C, cond::TimeWindow>);
          w.string(c.window);
        }
      },
      condition);
  w.end_object();
}

inline std::string policy_set_json(const core::PolicySet& set) {
  common::json::Writer w;
  w.begin_object().key("policy").begin_array();
  // Policies and their conditions are written in stored order, so two equal sets give the same
  // text.
  for (const auto& p : set.policies) {
    w.begin_object();
    w.key("name").string(p.name);
    w.key("effect").string(core::effect_text(p.effect));
    w.key("conditions").begin_array();
    for (const auto& c : p.conditions) write_condition(w, c);
    w.end_array();
    w.key("description").optional_string(p.description);
    w.key("priority").u64(p.priority);
    w.end_object();
  }
  w.end_array().end_object();
  return std::move(w).take();
}

}  // namespace ostrel::fuzz
