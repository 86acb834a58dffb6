#include "py/gate.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/drift/drift_evaluator.hpp"
#include "core/invariant/invariant_set.hpp"
#include "core/policy/policy_file.hpp"
#include "core/policy/policy_set.hpp"
#include "pq/audit/decision_recorder.hpp"
#include "py/action_context.hpp"
#include "py/bind/entry.hpp"
#include "py/bind/json_value.hpp"
#include "py/blocking.hpp"
#include "py/interpreter_lock.hpp"
#include "py/invalidation_broadcaster_arg.hpp"
#include "py/pq_token_signer.hpp"
#include "py/redis_rate_limit_store.hpp"
#include "py/log_bridge.hpp"
#include "py/managed_audit_chain.hpp"
#include "py/signed_audit_chain.hpp"
#include "py/verdict.hpp"
#include "runtime/block_on.hpp"

namespace ostrel::py {

namespace {

// The four constructors share every parameter but the first, the policy document.
enum Param : std::size_t {
  kDocument,
  kInvariants,
  kObserveOnly,
  kMaxSessionActions,
  kEnableDrift,
  kTokenSigner,
  kGeoDriftMaxKm,
  kRateStore,
  kBroadcaster,
  kAudit,
};

constexpr bind::Signature<10> constructor_signature(std::string_view function, std::string_view document) {
  return bind::Signature<10>{
      function,
      {bind::required(document), bind::optional("invariants"), bind::optional("observe_only"),
       bind::optional("max_session_actions"), bind::optional("enable_drift"), bind::optional("token_signer"),
       bind::optional("geo_drift_max_km"), bind::optional("rate_store"), bind::optional("broadcaster"),
       bind::optional("audit")}};
}

constexpr auto kNew = constructor_signature("Gate.__new__()", "policy_toml");
constexpr auto kFromDict = constructor_signature("Gate.from_dict()", "policies");
constexpr auto kFromJsonString = constructor_signature("Gate.from_json_string()", "json_string");
constexpr auto kFromJsonFile = constructor_signature("Gate.from_json_file()", "path");

using ConstructorArgs = bind::ArgsOf<kNew>;

// Every keyword, converted before the document is read.
struct Options {
  std::vector<core::ParamLimit> invariants;
  bool observe_only = false;
  std::optional<std::uint64_t> max_session_actions;
  bool enable_drift = true;
  std::optional<double> geo_drift_max_km;
  std::shared_ptr<core::TokenSigner> token_signer;
  PyObject* broadcaster = nullptr;                   // borrowed from the call; nullptr for None or omitted
  std::shared_ptr<core::RateLimitStore> rate_store;  // null: the policy engine's own in-memory store
  std::shared_ptr<core::DecisionRecorder> audit;      // null: decisions are not recorded
};

// The chain of a SignedAuditChain or ManagedAuditChain, shared with that object (its handle is set
// at construction and never replaced, so it is read without a borrow).
bind::PyResult<std::shared_ptr<core::DecisionRecorder>> recorder_from_py(PyObject* obj) {
  if (obj == nullptr || obj == Py_None) return std::shared_ptr<core::DecisionRecorder>();
  if (bind::is_instance<AuditChainRef>(obj)) {
    return pq::audit::recorder_for(bind::instance<AuditChainRef>(obj)->value.chain);
  }
  if (bind::is_instance<ManagedChainRef>(obj)) {
    return pq::audit::recorder_for(bind::instance<ManagedChainRef>(obj)->value.chain);
  }
  bind::wrong_type(obj, "SignedAuditChain or ManagedAuditChain");
  bind::prefix_argument_error("audit");
  return bind::pending();
}

bind::PyResult<Options> load_options(const ConstructorArgs& a) {
  Options o;
  // Not optional: None is a TypeError, as for any value that is not a list.
  auto limits = a.get_or<std::vector<std::tuple<std::string, std::string, double>>>(kInvariants, {});
  if (!limits) return bind::pending();
  o.invariants.reserve(limits->size());
  for (auto& [name, field, max] : *limits) o.invariants.push_back({std::move(name), std::move(field), max});

  auto observe_only = a.get_or<bool>(kObserveOnly, false);
  if (!observe_only) return bind::pending();
  o.observe_only = *observe_only;
  auto max_actions = a.get<std::optional<std::uint64_t>>(kMaxSessionActions);
  if (!max_actions) return bind::pending();
  o.max_session_actions = *max_actions;
  auto enable_drift = a.get_or<bool>(kEnableDrift, true);
  if (!enable_drift) return bind::pending();
  o.enable_drift = *enable_drift;
  auto signer = a.get<std::optional<TokenSignerRef>>(kTokenSigner);
  if (!signer) return bind::pending();
  if (*signer) o.token_signer = std::move((*signer)->signer);
  auto geo = a.get<std::optional<double>>(kGeoDriftMaxKm);
  if (!geo) return bind::pending();
  o.geo_drift_max_km = *geo;
  auto rate_store = a.get<std::optional<RedisRateLimitStoreRef>>(kRateStore);
  if (!rate_store) return bind::pending();
  if (*rate_store) o.rate_store = std::move((*rate_store)->store);
  // Any object at this point; which ones are accepted is checked once the chain is built.
  if (PyObject* b = a.raw(kBroadcaster); b != nullptr && b != Py_None) o.broadcaster = b;
  auto audit = recorder_from_py(a.raw(kAudit));
  if (!audit) return bind::pending();
  o.audit = std::move(*audit);
  // Every comparison with NaN is false, so no move would ever exceed it: each change of address
  // would pass as a mere warning. Refused rather than let the geographic check open up.
  if (o.geo_drift_max_km && std::isnan(*o.geo_drift_max_km)) {
    return bind::raise(bind::ErrorKind::Value, "geo_drift_max_km must not be NaN");
  }
  return o;
}

bind::PyResult<GateHandle> assemble(core::PolicySet policies, const Options& o) {
  auto engine = o.rate_store ? std::make_shared<core::PolicyEngine>(std::move(policies), o.rate_store)
                             : std::make_shared<core::PolicyEngine>(std::move(policies));
  std::vector<std::shared_ptr<core::Evaluator>> chain{engine};
  if (o.enable_drift) chain.push_back(core::make_gate_drift_evaluator(o.geo_drift_max_km));
  if (auto invariants = core::make_gate_invariant_set(o.invariants, o.max_session_actions)) {
    chain.push_back(std::move(invariants));
  }
  core::Gate gate = core::Gate::create(std::move(chain), o.observe_only);
  if (o.token_signer) gate = std::move(gate).with_token_signer(o.token_signer);
  if (o.audit) gate = std::move(gate).with_recorder(o.audit);
  if (o.broadcaster != nullptr) {
    auto broadcaster = invalidation_broadcaster_from_py(o.broadcaster);
    if (!broadcaster) {
      return bind::raise(
          bind::ErrorKind::Value,
          "broadcaster must be RedisInvalidationBroadcaster or InMemoryInvalidationBroadcaster");
    }
    gate = std::move(gate).with_broadcaster(std::move(broadcaster));
  }
  return GateHandle{std::make_shared<const core::Gate>(std::move(gate)), std::move(engine)};
}

bind::PyResult<core::PolicySet> read_toml(std::string_view text) {
  auto set = core::PolicySet::from_toml(text);
  // The error's own text already reads "policy parse error: {}".
  if (!set) return bind::raise(bind::ErrorKind::Value, set.error().display());
  return std::move(*set);
}

bind::PyResult<core::PolicySet> read_json(std::string_view text) {
  auto set = core::PolicySet::from_json(text);
  if (!set) return bind::raise(bind::ErrorKind::Value, "policy JSON parse error", set.error());
  return std::move(*set);
}

// The file is read without the interpreter lock: it calls nothing of Python, and a slow disk must
// not stop the host's other threads.
bind::PyResult<std::string> read_file(const std::string& path) {
  auto text = unlocked([&] { return core::read_policy_file(path); });
  if (!text) return bind::raise(bind::ErrorKind::Value, text.error().display());
  return std::move(*text);
}

// The three text-carried constructors: read the text argument, convert the keywords, then read
// the document, so that a wrong keyword type is reported before a bad document.
template <class Read>
bind::PyResult<GateHandle> build_from_text(const ConstructorArgs& a, Read read) {
  auto text = a.get<std::string>(kDocument);
  if (!text) return bind::pending();
  auto options = load_options(a);
  if (!options) return bind::pending();
  auto set = read(*text);
  if (!set) return bind::pending();
  return assemble(std::move(*set), *options);
}

bind::PyResult<GateHandle> construct(ConstructorArgs& a) { return build_from_text(a, read_toml); }

bind::PyResult<GateHandle> from_json_string(ConstructorArgs& a) { return build_from_text(a, read_json); }

bind::PyResult<GateHandle> from_json_file(ConstructorArgs& a) {
  return build_from_text(a, [](const std::string& path) -> bind::PyResult<core::PolicySet> {
    auto text = read_file(path);
    if (!text) return bind::pending();
    return read_json(*text);
  });
}

bind::PyResult<GateHandle> from_dict(ConstructorArgs& a) {
  auto options = load_options(a);
  if (!options) return bind::pending();
  auto doc = bind::json_from_py(a.raw(kDocument));
  if (!doc) return bind::pending();
  if (!*doc) return bind::raise(bind::ErrorKind::Value, "policy dict parse error", doc->error());
  auto set = core::PolicySet::from_value(**doc);
  if (!set) return bind::raise(bind::ErrorKind::Value, "policy dict parse error", set.error());
  return assemble(std::move(*set), *options);
}

constexpr bind::Signature kEvaluate{"Gate.evaluate()", {bind::required("ctx")}};

// The verdict on the context, read in place under its shared borrow for the whole evaluation.
// With the in-process stores the chain decides on this thread and nothing waits; a chain that
// has to wait (a network store or broadcaster) is driven to its end by wait_on_runtime.
//
// A gate that records its decisions signs an audit entry on every evaluation, which takes far
// longer than letting go of the lock and taking it back: that evaluation runs entirely without
// the lock (the chain never calls Python; its events are queued for the caller), so threads
// sharing one audited gate sign in parallel. Without a recorder the lock stays held, as for any
// short in-process call.
PyObject* evaluate(const GateHandle& self, bind::ArgsOf<kEvaluate>& a) {
  log_bridge::CallerDelivers delivers;
  auto ctx = a.get<bind::Borrowed<core::ActionContext>>(0);
  if (!ctx) return nullptr;
  const core::Gate& gate = *self.gate;
  const core::ActionContext& context = **ctx;
  if (gate.recorder()) {
    auto verdict = unlocked([&] {
      return runtime::block_on(gate.observe_only() ? gate.evaluate_observe_only(context)
                                                   : gate.evaluate(context));
    });
    if (!verdict) {
      bind::raise(bind::ErrorKind::Fault, verdict.error().display());
      return nullptr;
    }
    return verdict_to_py(std::move(*verdict), context.evaluation_id);
  }
  auto pending = gate.observe_only() ? gate.evaluate_observe_only(context) : gate.evaluate(context);
  if (pending.ready()) return verdict_to_py(std::move(pending).take(), context.evaluation_id);
  auto verdict = wait_on_runtime(std::move(pending).task());
  if (!verdict) return nullptr;
  return verdict_to_py(std::move(*verdict), context.evaluation_id);
}

constexpr bind::Signature kReload{"Gate.reload()", {bind::required("policy_toml")}};

bind::PyResult<void> reload(const GateHandle& self, bind::ArgsOf<kReload>& a) {
  log_bridge::CallerDelivers delivers;
  auto text = a.get<std::string>(0);
  if (!text) return bind::pending();
  // Parsed whole before the engine sees it: a bad document leaves the running policies alone.
  auto set = read_toml(*text);
  if (!set) return bind::pending();
  self.engine->reload(std::move(*set));
  return {};
}

std::size_t evaluator_count(const GateHandle& self) { return self.gate->evaluator_count(); }

// The keywords every constructor's text signature ends with.
#define OSTREL_GATE_KEYWORDS                                                                             \
  "invariants=..., observe_only=False, max_session_actions=None, enable_drift=True, token_signer=None, " \
  "geo_drift_max_km=None, rate_store=None, broadcaster=None, audit=None)"

PyMethodDef methods[] = {
    {"from_dict", bind::as_method(&bind::function<kFromDict, &from_dict>),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_dict(policies, " OSTREL_GATE_KEYWORDS "\n--\n\n"
     "A gate whose policy document is Python data: a dict with the key \"policies\" (or \"policy\"), "
     "read with the rules of the JSON form."},
    {"from_json_string", bind::as_method(&bind::function<kFromJsonString, &from_json_string>),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_json_string(json_string, " OSTREL_GATE_KEYWORDS
     "\n--\n\nA gate whose policy document is JSON text."},
    {"from_json_file", bind::as_method(&bind::function<kFromJsonFile, &from_json_file>),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_json_file(path, " OSTREL_GATE_KEYWORDS
     "\n--\n\nA gate whose policy document is the JSON text of a UTF-8 file: a regular file of at most "
     "64 MiB, read without holding the interpreter lock."},
    {"evaluate", bind::as_method(&bind::method<GateHandle, kEvaluate, &evaluate>),
     METH_FASTCALL | METH_KEYWORDS,
     "evaluate($self, ctx)\n--\n\n"
     "The verdict on one ActionContext. Every failure inside the chain is a refusal; an "
     "observe-only gate always answers an unsigned permit."},
    {"reload", bind::as_method(&bind::method<GateHandle, kReload, &reload>), METH_FASTCALL | METH_KEYWORDS,
     "reload($self, policy_toml)\n--\n\n"
     "Replaces the policies with those of a TOML document. A document that does not parse raises "
     "ValueError and the running policies stay. Evaluations already running finish with the old ones."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef properties[] = {
    bind::property("evaluator_count", &bind::computed<GateHandle, &evaluator_count>,
                   "Number of evaluators in the chain: policy, then drift and invariants when configured."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

GateHandle::~GateHandle() {
  // The gate may hold the last reference to a ManagedAuditChain, whose release writes what it
  // still holds and joins its worker: that waits on the file system, without the lock.
  if (gate && gate->recorder()) unlocked([&] { gate.reset(); });
}

}  // namespace ostrel::py

PyObject* ostrel::py::bind::ClassInfo<ostrel::py::GateHandle>::create_type() {
  return make_class<py::GateHandle>({
      .qualified_name = "builtins.Gate",
      .doc = "Gate(policy_toml, " OSTREL_GATE_KEYWORDS "\n--\n\n"
             "The authorization gate: a policy engine, by default a drift evaluator, and the invariants "
             "asked for, run in that order over each ActionContext. Fails closed. With audit= (a "
             "SignedAuditChain or ManagedAuditChain) every evaluation appends one signed AuditEntry "
             "before it returns, and a decision that cannot be recorded refuses.",
      .constructor = &constructor<py::GateHandle, py::kNew, &py::construct>,
      .methods = py::methods,
      .getset = py::properties,
  });
}

#undef OSTREL_GATE_KEYWORDS
