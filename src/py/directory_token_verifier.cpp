/*
 * Binds the Python class DirectoryTokenVerifier. construct borrows a PublicKeyDirectory instance
 * and builds a shared const verifier over its directory, with hybrid defaulting to true. verify
 * converts the token, the signature bytes and enforce_expiry, then drives verify_with_expiry
 * through wait_on_runtime. The method table and create_type register the class under builtins with
 * its bare name.
 */
#include "py/directory_token_verifier.hpp"

#include "py/bind/entry.hpp"
#include "py/blocking.hpp"
#include "py/permit_token.hpp"
#include "py/public_key_directory.hpp"

namespace ostrel::py {

namespace {

constexpr bind::Signature kNew{"DirectoryTokenVerifier.__new__()",
                               {bind::required("directory"), bind::optional("hybrid")}};
constexpr bind::Signature kVerify{
    "DirectoryTokenVerifier.verify()",
    {bind::required("token"), bind::required("signature"), bind::keyword_optional("enforce_expiry")}};

bind::PyResult<DirectoryVerifierRef> construct(bind::ArgsOf<kNew>& a) {
  // Each failed conversion leaves its Python exception set; returning pending() passes that
  // exception on unchanged.
  auto directory = a.get<bind::Borrowed<DirectoryRef>>(0);
  if (!directory) return bind::pending();
  auto hybrid = a.get_or<bool>(1, true);
  if (!hybrid) return bind::pending();
  return DirectoryVerifierRef{
      std::make_shared<const pq::DirectoryTokenVerifier>(directory->get().directory(), *hybrid)};
}

// Waits on: DirectoryTokenVerifier::verify_with_expiry, whose one suspension point is the
// directory's fetch (answered from memory by both backings).
bind::PyResult<void> verify(const DirectoryVerifierRef& self, bind::ArgsOf<kVerify>& a) {
  auto token = a.get<core::PermitToken>(0);
  if (!token) return bind::pending();
  auto signature = a.get<std::vector<std::uint8_t>>(1);
  if (!signature) return bind::pending();
  auto enforce = a.get_or<bool>(2, true);
  if (!enforce) return bind::pending();
  // r holds two layers. If r is false, a runtime fault was already raised as the internal fault.
  // Otherwise *r is the verification outcome, and its error is chained onto the ValueError below.
  auto r = wait_on_runtime(self.verifier->verify_with_expiry(*token, *signature, *enforce));
  if (!r) return bind::pending();
  if (!*r) return bind::raise(bind::ErrorKind::Value, "verify failed", r->error());
  return {};
}

PyMethodDef methods[] = {
    {"verify", bind::as_method(&bind::method<DirectoryVerifierRef, kVerify, &verify>),
     METH_FASTCALL | METH_KEYWORDS,
     "verify($self, token, signature, *, enforce_expiry=True)\n--\n\n"
     "Checks a token's signature envelope against the signer's bundle in the directory; raises ValueError "
     "when it does not verify. With enforce_expiry, an expired bundle or token is refused too."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

}  // namespace ostrel::py

PyObject* ostrel::py::bind::ClassInfo<ostrel::py::DirectoryVerifierRef>::create_type() {
  return make_class<py::DirectoryVerifierRef>({
      .qualified_name = "builtins.DirectoryTokenVerifier",
      .doc =
          "DirectoryTokenVerifier(directory, hybrid=True)\n--\n\n"
          "Verifies permit tokens signed elsewhere, finding the signer's keys in a PublicKeyDirectory. A "
          "hybrid verifier accepts only ML-DSA-65 plus Ed25519 envelopes; a PQ-only one only ML-DSA-65 ones.",
      .constructor = &constructor<py::DirectoryVerifierRef, py::kNew, &py::construct>,
      .methods = py::methods,
  });
}
