/*
 * Defines the Python type AuditEntry. The constructor converts all nine arguments in parameter
 * order, checks the verdict text and resolves the evaluation and session ids. It then stamps the
 * record with a fresh id and the current time. The type's properties expose the id and three text
 * fields, and its repr shows principal, action and verdict.
 */
#include "py/audit_entry.hpp"

#include <optional>
#include <string>

#include "common/caller_text.hpp"
#include "py/bind/entry.hpp"

namespace ostrel::py {

namespace {

using pq::audit::AuditEntry;

constexpr bind::Signature kNew{
    "AuditEntry.__new__()",
    {bind::required("principal_id"), bind::required("action_name"), bind::required("verdict"),
     bind::required("verdict_detail"), bind::optional("resource"), bind::optional("decided_by"),
     bind::optional("ip"), bind::optional("evaluation_id"), bind::optional("session_id")}};

// When no text was given, the result is a fresh random v4 UUID. Given text must parse, or a
// ValueError is raised with `context` as its prefix; a failing random source raises a
// RuntimeError.
bind::PyResult<common::Uuid> uuid_or_fresh(const std::optional<std::string>& text, std::string_view context) {
  if (!text) {
    auto fresh = common::Uuid::new_v4();
    if (!fresh) return bind::raise(bind::ErrorKind::Runtime, "AuditEntry", fresh.error());
    return *fresh;
  }
  auto u = common::Uuid::parse(*text);
  if (!u) return bind::raise(bind::ErrorKind::Value, context, u.error());
  return *u;
}

bind::PyResult<AuditEntry> construct(bind::ArgsOf<kNew>& a) {
  AuditEntry e;
  // A pointer table fills the four required texts in kNew order, so index i here is parameter i:
  // principal_id, action_name, verdict, verdict_detail.
  std::string* texts[] = {&e.principal_id, &e.action_name, &e.verdict, &e.verdict_detail};
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    auto text = a.get<std::string>(i);
    if (!text) return bind::pending();
    *texts[i] = std::move(*text);
  }
  // The optional texts follow the required ones: index 4 + i, so resource is 4, decided_by 5 and
  // ip 6.
  std::optional<std::string>* optional_texts[] = {&e.resource, &e.decided_by, &e.ip};
  for (std::size_t i = 0; i < std::size(optional_texts); ++i) {
    auto text = a.get<std::optional<std::string>>(std::size(texts) + i);
    if (!text) return bind::pending();
    *optional_texts[i] = std::move(*text);
  }
  // These indices are written as numbers and must be kept in step with kNew's order.
  auto evaluation_id = a.get<std::optional<std::string>>(7);
  if (!evaluation_id) return bind::pending();
  auto session_id = a.get<std::optional<std::string>>(8);
  if (!session_id) return bind::pending();

  // The verdict is checked only after every argument has converted, so a wrong argument type is
  // reported before a bad verdict value. The value is echoed through caller_text.
  if (e.verdict != "permit" && e.verdict != "refuse" && e.verdict != "invalidate") {
    return bind::raise(bind::ErrorKind::Value, "verdict must be 'permit'|'refuse'|'invalidate', got '" +
                                                   common::caller_text(e.verdict) + "'");
  }
  // evaluation_id is resolved before session_id, so when both are malformed the evaluation_id
  // error is the one raised.
  auto eval = uuid_or_fresh(*evaluation_id, "evaluation_id not a UUID");
  if (!eval) return bind::pending();
  auto session = uuid_or_fresh(*session_id, "session_id not a UUID");
  if (!session) return bind::pending();
  e.evaluation_id = *eval;
  e.session_id = *session;
  // No argument can set the record's own id; it is always drawn here, after all the checks have
  // passed.
  auto id = common::Uuid::new_v4();
  if (!id) return bind::raise(bind::ErrorKind::Runtime, "AuditEntry", id.error());
  e.id = *id;
  e.timestamp = common::Instant::now();
  return e;
}

std::string id(const AuditEntry& e) { return e.id.to_string(); }

// Only three fields appear in the repr; verdict_detail, resource and the ids are left out.
std::string repr_text(const AuditEntry& e) {
  return "AuditEntry(principal=" + e.principal_id + ", action=" + e.action_name + ", verdict=" + e.verdict +
         ")";
}

PyGetSetDef properties[] = {
    bind::property("id", &bind::computed<AuditEntry, &id>, "Id of this record, hyphenated lowercase."),
    bind::property("principal_id", &bind::field<&AuditEntry::principal_id>, "Who acted."),
    bind::property("action_name", &bind::field<&AuditEntry::action_name>, "What was attempted."),
    bind::property("verdict", &bind::field<&AuditEntry::verdict>,
                   "\"permit\", \"refuse\" or \"invalidate\"."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

}  // namespace ostrel::py

PyObject* ostrel::py::bind::ClassInfo<ostrel::pq::audit::AuditEntry>::create_type() {
  return make_class<pq::audit::AuditEntry>({
      .qualified_name = "builtins.AuditEntry",
      .doc = "AuditEntry(principal_id, action_name, verdict, verdict_detail, resource=None, decided_by=None, "
             "ip=None, evaluation_id=None, session_id=None)\n--\n\n"
             "One audit record of a decision. A fresh id and the current UTC time are assigned; "
             "evaluation_id and session_id default to fresh random UUIDs. Immutable.",
      .constructor = &constructor<pq::audit::AuditEntry, py::kNew, &py::construct>,
      .getset = py::properties,
      .repr = &repr<pq::audit::AuditEntry, &py::repr_text>,
  });
}
