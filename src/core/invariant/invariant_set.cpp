/*
 * Builds the invariants a gate asks for and checks them. gate_invariants turns each parameter
 * limit into a ParamAtMost invariant and then appends the session-action limit.
 * make_gate_invariant_set wraps a non-empty list in an InvariantSet. evaluate walks that list in
 * order, then logs and refuses at the first invariant that does not hold.
 */
#include "core/invariant/invariant_set.hpp"

#include "common/caller_text.hpp"
#include "common/log.hpp"

namespace ostrel::core {
namespace {

constexpr std::string_view kLogTarget = "ostrel_core::invariant";
constexpr std::string_view kLogFile = "core/src/invariant";

}  // namespace

runtime::Eventual<Decision> InvariantSet::evaluate(const ActionContext& ctx) const {
  for (const Invariant& inv : invariants_) {
    if (inv.holds(ctx)) continue;
    common::log::emit(common::log::Level::Error, kLogTarget, kLogFile, "invariant violation",
                      {{"invariant", std::string_view(inv.name)},
                       {"description", std::string_view(inv.description)}});
    std::string reason = "invariant '";
    // Name and description pass through append_caller_text rather than plain concatenation,
    // because the name and the field quoted in the description come from the gate's keywords.
    common::append_caller_text(reason, inv.name);
    reason += "' violated: ";
    common::append_caller_text(reason, inv.description);
    // The suffix tells a present but non-numeric value apart from one above the bound. For
    // example, the string "5000" against a max of 1000 gets it, but the number 5000 does not.
    if (inv.breaks_on_non_number(ctx)) reason += " (the value is not a number)";
    return Refuse{RefuseReason{std::string(kName), std::move(reason), ctx.evaluation_id,
                               RefuseCode::INVARIANT_VIOLATION}};
  }
  return Pass{};
}

std::vector<Invariant> gate_invariants(std::span<const ParamLimit> limits,
                                       std::optional<std::uint64_t> max_session_actions) {
  std::vector<Invariant> out;
  // One extra slot only when a session limit is given: three limits plus a session limit reserve
  // 4.
  out.reserve(limits.size() + (max_session_actions ? 1 : 0));
  for (const ParamLimit& l : limits) out.push_back(Invariant::param_at_most(l.name, l.field, l.max));
  if (max_session_actions) out.push_back(Invariant::max_session_actions(*max_session_actions));
  return out;
}

std::shared_ptr<InvariantSet> make_gate_invariant_set(std::span<const ParamLimit> limits,
                                                      std::optional<std::uint64_t> max_session_actions) {
  auto invariants = gate_invariants(limits, max_session_actions);
  // Null rather than an empty set, so that the gate gets no invariant evaluator at all.
  if (invariants.empty()) return nullptr;
  return std::make_shared<InvariantSet>(std::move(invariants));
}

}  // namespace ostrel::core
