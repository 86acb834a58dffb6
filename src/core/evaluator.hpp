#pragma once
#include <cstdint>
#include <string_view>
#include <variant>

#include "core/action.hpp"
#include "core/verdict.hpp"
#include "runtime/eventual.hpp"

namespace ostrel::core {

// An evaluator lets the action on to the rest of the chain, or ends the chain with a refusal or an
// invalidation. It never mints a permit token: only the gate does, once the whole chain has passed.
struct Pass {};
using Decision = std::variant<Pass, Refuse, Invalidate>;

// One link of the gate's chain. Implementations are shared between threads and must allow
// concurrent evaluate() calls. evaluate never fails: an evaluator turns its own errors into a
// Refuse, so the chain fails closed.
class Evaluator {
 public:
  virtual ~Evaluator() = default;
  // A short constant name, used in log events and as the evaluator of its own verdicts.
  virtual std::string_view name() const = 0;
  // The decision, made on the spot by an evaluator that needs nothing outside the process, or a
  // task that makes it once what it waits for (a store on the network) has answered. `ctx` must
  // outlive a returned task.
  virtual runtime::Eventual<Decision> evaluate(const ActionContext& ctx) const = 0;
  // Position in the chain: lower runs earlier.
  virtual std::uint32_t priority() const = 0;
};

}  // namespace ostrel::core
