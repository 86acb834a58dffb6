/*
 * Exposes a native verdict to Python as a read-only Verdict object. Each property is a free
 * function over the VerdictSnapshot that reads fields from whichever alternative the variant holds
 * (Permit, Refuse or Invalidate) and yields None for the alternatives that lack them. The
 * properties table hands these functions to the binding layer, and create_type registers that
 * table together with a repr built from repr_text. verdict_to_py is the only way to make an
 * instance: it pairs a verdict with the evaluation id kept beside it.
 */
#include "py/verdict.hpp"

#include <string>
#include <type_traits>

#include "py/bind/entry.hpp"
#include "py/permit_token.hpp"

namespace ostrel::py {

namespace {

using core::Verdict;
using Snapshot = VerdictSnapshot;

// The single route to a permit's token. It returns nullptr for a refusal or an invalidation, which
// token_id, permit_token, signature and repr_text turn into None or another branch.
const core::PermitToken* token_of(const Verdict& v) {
  const auto* permit = std::get_if<core::Permit>(&v);
  return permit != nullptr ? &permit->token : nullptr;
}

std::string_view kind(const Snapshot& s) {
  return std::visit(
      [](const auto& alt) -> std::string_view {
        using A = std::decay_t<decltype(alt)>;
        if constexpr (std::is_same_v<A, core::Permit>) {
          return "permit";
        } else if constexpr (std::is_same_v<A, core::Refuse>) {
          return "refuse";
        } else {
          // The else branch covers every alternative other than Permit and Refuse, so any such
          // alternative reads as "invalidate".
          return "invalidate";
        }
      },
      s.verdict);
}

std::optional<std::string_view> evaluator(const Snapshot& s) {
  const Verdict& v = s.verdict;
  // A refusal keeps its evaluator and reason in its reason record, while an invalidation keeps
  // them in its scope. That is why each property checks both alternatives.
  if (const auto* r = std::get_if<core::Refuse>(&v)) return r->reason.evaluator;
  if (const auto* i = std::get_if<core::Invalidate>(&v)) return i->scope.evaluator;
  return std::nullopt;
}

std::optional<std::string_view> reason(const Snapshot& s) {
  const Verdict& v = s.verdict;
  if (const auto* r = std::get_if<core::Refuse>(&v)) return r->reason.reason;
  if (const auto* i = std::get_if<core::Invalidate>(&v)) return i->scope.reason;
  return std::nullopt;
}

std::optional<std::string_view> code(const Snapshot& s) {
  const Verdict& v = s.verdict;
  // Only refusals carry a code, shown in the text form from refuse_code_text. Invalidations give
  // None here, just as permits do.
  if (const auto* r = std::get_if<core::Refuse>(&v)) return core::refuse_code_text(r->reason.code);
  return std::nullopt;
}

std::optional<common::Uuid> token_id(const Snapshot& s) {
  const Verdict& v = s.verdict;
  if (const auto* t = token_of(v)) return t->token_id;
  return std::nullopt;
}

bool is_permit(const Snapshot& s) { return std::holds_alternative<core::Permit>(s.verdict); }
bool is_refuse(const Snapshot& s) { return std::holds_alternative<core::Refuse>(s.verdict); }
bool is_invalidate(const Snapshot& s) { return std::holds_alternative<core::Invalidate>(s.verdict); }

common::Uuid evaluation_id(const Snapshot& s) { return s.evaluation_id; }

// A new PermitToken object on every access, so that nothing handed out aliases the snapshot.
std::optional<core::PermitToken> permit_token(const Snapshot& s) {
  const Verdict& v = s.verdict;
  // Returns the token by value, so the PermitToken built from it owns a separate copy.
  if (const auto* t = token_of(v)) return *t;
  return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> signature(const Snapshot& s) {
  const Verdict& v = s.verdict;
  if (const auto* t = token_of(v)) return t->signature;
  return std::nullopt;
}

// Each branch opens its own form and leaves it unclosed. For example, evaluator "rate" and reason
// "limit" give Verdict.Refuse(evaluator=rate, reason=limit), while an invalidation shows only its
// reason.
std::string repr_text(const Snapshot& s) {
  const Verdict& v = s.verdict;
  std::string out;
  if (const auto* t = token_of(v)) {
    out = "Verdict.Permit(token=";
    out += t->token_id.to_string();
  } else if (const auto* r = std::get_if<core::Refuse>(&v)) {
    out = "Verdict.Refuse(evaluator=";
    out += r->reason.evaluator;
    out += ", reason=";
    out += r->reason.reason;
  } else if (const auto* i = std::get_if<core::Invalidate>(&v)) {
    out = "Verdict.Invalidate(reason=";
    out += i->scope.reason;
  }
  // Appended after whichever branch ran, so every form ends with exactly one closing parenthesis.
  out += ')';
  return out;
}

// The table ends with an all-null entry, which CPython uses to find the end of a getset array.
PyGetSetDef properties[] = {
    bind::property("kind", &bind::computed<Snapshot, &kind>, "\"permit\", \"refuse\" or \"invalidate\"."),
    bind::property("evaluator", &bind::computed<Snapshot, &evaluator>,
                   "The refusing or invalidating evaluator; None for a permit."),
    bind::property("reason", &bind::computed<Snapshot, &reason>,
                   "The refusal or invalidation reason; None for a permit."),
    bind::property("code", &bind::computed<Snapshot, &code>, "The refusal code; None unless a refusal."),
    bind::property("token_id", &bind::computed<Snapshot, &token_id>,
                   "The permit token's id; None unless a permit."),
    bind::property("is_permit", &bind::computed<Snapshot, &is_permit>, "Whether this is a permit."),
    bind::property("is_refuse", &bind::computed<Snapshot, &is_refuse>, "Whether this is a refusal."),
    bind::property("is_invalidate", &bind::computed<Snapshot, &is_invalidate>,
                   "Whether this is an invalidation."),
    bind::property("permit_token", &bind::computed<Snapshot, &permit_token>,
                   "A new PermitToken copying the permit's token on every access; None unless a permit."),
    bind::property("signature", &bind::computed<Snapshot, &signature>,
                   "The permit token's signature; None unless a signed permit."),
    bind::property("evaluation_id", &bind::computed<Snapshot, &evaluation_id>,
                   "The evaluation that produced this verdict (the ActionContext's evaluation_id), "
                   "hyphenated lowercase."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// The verdict is taken by value and moved into the snapshot, so the Python object holds its own
// verdict.
PyObject* verdict_to_py(core::Verdict verdict, const common::Uuid& evaluation_id) {
  return bind::wrap(VerdictSnapshot{std::move(verdict), evaluation_id});
}

}  // namespace ostrel::py

// With the module part "builtins", CPython shows the class without a module prefix, as plain
// Verdict.
PyObject* ostrel::py::bind::ClassInfo<ostrel::py::VerdictSnapshot>::create_type() {
  return make_class<py::VerdictSnapshot>({
      .qualified_name = "builtins.Verdict",
      .doc = "The answer of a gate: permit (with a permit token), refuse or invalidate.",
      .getset = py::properties,
      .repr = &repr<py::VerdictSnapshot, &py::repr_text>,
  });
}
