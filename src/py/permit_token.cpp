/*
 * Exposes core::PermitToken to Python as PermitToken, held by value rather than behind a shared
 * pointer. The constructor reads the six wire fields in parameter order and hands them to
 * PermitToken::from_wire. A rejection from from_wire becomes a Value error carrying the error's
 * display text. After construction the object is read through field properties, canonical_bytes
 * and repr.
 */
#include "py/permit_token.hpp"

#include <string>

#include "py/bind/entry.hpp"

namespace ostrel::py {

namespace {

using core::PermitToken;

constexpr bind::Signature kNew{"PermitToken.__new__()",
                               {bind::required("token_id"), bind::required("evaluation_id"),
                                bind::required("issued_at"), bind::required("expires_at"),
                                bind::required("action_name"), bind::optional("signature")}};

// Arguments are read one at a time in parameter order, and the first conversion failure ends the
// call. For signature, a failed check means the conversion failed. Whether a signature was given
// at all is held by the inner optional.
bind::PyResult<PermitToken> construct(bind::ArgsOf<kNew>& a) {
  auto token_id = a.get<std::string>(0);
  if (!token_id) return bind::pending();
  auto evaluation_id = a.get<std::string>(1);
  if (!evaluation_id) return bind::pending();
  auto issued_at = a.get<std::int64_t>(2);
  if (!issued_at) return bind::pending();
  auto expires_at = a.get<std::int64_t>(3);
  if (!expires_at) return bind::pending();
  auto action_name = a.get<std::string>(4);
  if (!action_name) return bind::pending();
  auto signature = a.get<std::optional<std::vector<std::uint8_t>>>(5);
  if (!signature) return bind::pending();

  // action_name and signature are moved in because they are not read again. token_id is passed as
  // text and comes back as a typed id, which repr turns back into text with to_string.
  auto t = PermitToken::from_wire(*token_id, *evaluation_id, *issued_at, *expires_at, std::move(*action_name),
                                  std::move(*signature));
  // The message is only the error's display text, with no context prefix, unlike the raise calls
  // in the key bindings.
  if (!t) return bind::raise(bind::ErrorKind::Value, t.error().display());
  return std::move(*t);
}

constexpr bind::NoParams kCanonicalBytes{"PermitToken.canonical_bytes()"};

// The byte layout comes entirely from PermitToken::canonical_bytes. Signers and verifiers must
// agree on it, so it must not be reshaped in this binding.
std::vector<std::uint8_t> canonical_bytes(const PermitToken& t) { return t.canonical_bytes(); }

// Reports only whether a signature exists, never its bytes; for example
// "PermitToken(token_id=<id>, action=deploy, signed=true)".
std::string repr_text(const PermitToken& t) {
  std::string out = "PermitToken(token_id=";
  out += t.token_id.to_string();
  out += ", action=";
  out += t.action_name;
  out += t.signature ? ", signed=true)" : ", signed=false)";
  return out;
}

PyMethodDef methods[] = {
    {"canonical_bytes", bind::as_method(&bind::method<PermitToken, kCanonicalBytes, &canonical_bytes>),
     METH_FASTCALL | METH_KEYWORDS,
     "canonical_bytes($self)\n--\n\n"
     "The bytes a token signer signs: token id, evaluation id, issue and expiry seconds "
     "(little-endian), action name."},
    {nullptr, nullptr, 0, nullptr},
};

// Each property maps straight onto a PermitToken member through bind::field.
PyGetSetDef properties[] = {
    bind::property("token_id", &bind::field<&PermitToken::token_id>, "Token id, hyphenated lowercase."),
    bind::property("evaluation_id", &bind::field<&PermitToken::evaluation_id>,
                   "Id of the evaluation that produced the token."),
    bind::property("issued_at", &bind::field<&PermitToken::issued_at>, "Issue time, whole Unix seconds."),
    bind::property("expires_at", &bind::field<&PermitToken::expires_at>, "Expiry time, whole Unix seconds."),
    bind::property("action_name", &bind::field<&PermitToken::action_name>, "The permitted action."),
    bind::property("signature", &bind::field<&PermitToken::signature>, "Signature bytes, or None."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

}  // namespace ostrel::py

// Registers construct as __new__, so calling PermitToken(...) in Python always goes through
// from_wire's checks.
PyObject* ostrel::py::bind::ClassInfo<ostrel::core::PermitToken>::create_type() {
  return make_class<core::PermitToken>({
      .qualified_name = "builtins.PermitToken",
      .doc = "PermitToken(token_id, evaluation_id, issued_at, expires_at, action_name, signature=None)\n--\n\n"
             "Proof that a gate permitted an action; valid for 30 seconds. The constructor rebuilds "
             "a token from its wire fields without minting a new one.",
      .constructor = &constructor<core::PermitToken, py::kNew, &py::construct>,
      .methods = py::methods,
      .getset = py::properties,
      .repr = &repr<core::PermitToken, &py::repr_text>,
  });
}
